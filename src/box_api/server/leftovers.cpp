#include "box_api/server/leftovers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "boxes/store.hpp"
#include "bundle/extract.hpp"
#include "host/log_event.hpp"
#include "host/uuid.hpp"

namespace tavrok::box_api::server {
namespace {

namespace fs = std::filesystem;

// The file names of what the daemon replaces through a temporary sibling.
constexpr std::string_view kAdminRegistryName = "registry.json";
constexpr std::string_view kCredentialRegistryName = "credentials.json";
constexpr std::string_view kDiskName = "workspace.raw";
constexpr std::string_view kLineageHeadName = "head.json";
constexpr std::string_view kCheckpointRecordName = "record.json";
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 16;

bool all_of_set(std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

bool is_decimal(std::string_view text) { return all_of_set(text, "0123456789"); }

// "<base>.tmp-" and 16 lower-case hexadecimal digits.
bool is_temporary_of(std::string_view name, std::string_view base) {
    if (!name.starts_with(base)) return false;
    name.remove_prefix(base.size());
    if (!name.starts_with(kTemporaryMark)) return false;
    name.remove_prefix(kTemporaryMark.size());
    return name.size() == kTemporarySuffixLength && all_of_set(name, "0123456789abcdef");
}

// A BOX id, or a checkpoint id, exactly as the daemon writes one: lower-case and hyphenated.
bool is_generated_id(std::string_view name) {
    const auto id = host::Uuid::parse(name);
    return id && id->hyphenated() == name;
}

// "<box id>.json.<pid>.<n>.tmp", or the record's temporary in the form of every other file.
bool is_record_temporary(std::string_view name) {
    constexpr std::size_t kIdLength = 36;
    if (name.size() <= kIdLength || !is_generated_id(name.substr(0, kIdLength))) return false;
    name.remove_prefix(kIdLength);
    if (is_temporary_of(name, ".json")) return true;
    constexpr std::string_view kLead = ".json.";
    constexpr std::string_view kTail = ".tmp";
    // ".json.tmp" has both marks overlapping: too short to hold a pid and a count between them.
    if (name.size() < kLead.size() + kTail.size() || !name.starts_with(kLead) || !name.ends_with(kTail))
        return false;
    name.remove_prefix(kLead.size());
    name.remove_suffix(kTail.size());
    const auto dot = name.find('.');
    return dot != std::string_view::npos && is_decimal(name.substr(0, dot)) &&
           is_decimal(name.substr(dot + 1));
}

struct Entry {
    fs::path path;
    std::string name;
    fs::file_type type;
};

// The entries of a directory, links not followed; a directory that is missing or cannot be read
// has none.
std::vector<Entry> entries_of(const fs::path& directory) {
    std::vector<Entry> entries;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code status_error;
        const auto status = it->symlink_status(status_error);
        if (status_error) continue;
        entries.push_back({it->path(), it->path().filename().string(), status.type()});
    }
    return entries;
}

class Reclaimer {
public:
    void remove(const fs::path& path) {
        std::error_code error;
        fs::remove_all(path, error);
        if (error) {
            host::log_event("daemon", fmt::format("could not remove leftover path={} error={}", path.string(),
                                                  error.message()));
            return;
        }
        host::log_event("daemon", fmt::format("removed leftover path={}", path.string()));
        removed_.push_back(path);
    }

    // The temporaries of the files named `bases` in `directory`.
    void temporaries(const fs::path& directory, std::initializer_list<std::string_view> bases) {
        for (const auto& entry : entries_of(directory)) {
            if (entry.type != fs::file_type::regular) continue;
            const bool ours =
                std::ranges::any_of(bases, [&](auto base) { return is_temporary_of(entry.name, base); });
            if (ours) remove(entry.path);
        }
    }

    std::vector<fs::path> take() { return std::move(removed_); }

private:
    std::vector<fs::path> removed_;
};

// The BOX ids that have a record; none when any record cannot be listed, read or decoded, or when
// there is no registry at all (every start-up makes one, so such folders are not a daemon's).
std::optional<std::set<std::string>> recorded_box_ids(const fs::path& state_dir) {
    std::error_code error;
    if (!fs::is_directory(boxes::box_registry_dir(state_dir), error)) return std::nullopt;
    auto records = boxes::list_box_records(state_dir);
    if (!records) {
        host::log_event("daemon",
                        fmt::format("keeping BOX folders without a record: {}", records.error().text()));
        return std::nullopt;
    }
    std::set<std::string> ids;
    for (const auto& record : *records) ids.insert(record.box_id.hyphenated());
    return ids;
}

}  // namespace

std::vector<fs::path> reclaim_leftovers(const fs::path& state_dir, const fs::path& bundle_dir) {
    Reclaimer reclaimer;
    reclaimer.temporaries(state_dir / "admins", {kAdminRegistryName});
    reclaimer.temporaries(bundle_dir, {bundle::kKernelAssetName, bundle::kRootFileSystemAssetName});
    for (const auto& entry : entries_of(boxes::box_registry_dir(state_dir))) {
        if (entry.type != fs::file_type::regular) continue;
        if (is_temporary_of(entry.name, kCredentialRegistryName) || is_record_temporary(entry.name))
            reclaimer.remove(entry.path);
    }

    // Read after the temporaries are gone, and before anything writes a record.
    const auto recorded = recorded_box_ids(state_dir);
    const auto unrecorded = [&](const Entry& entry) { return recorded && !recorded->contains(entry.name); };
    for (const auto& entry : entries_of(state_dir / "workspaces")) {
        if (entry.type != fs::file_type::directory || !is_generated_id(entry.name)) continue;
        if (unrecorded(entry)) {
            reclaimer.remove(entry.path);
        } else {
            reclaimer.temporaries(entry.path, {kDiskName});
        }
    }
    for (const auto& lineage : entries_of(state_dir / "checkpoints")) {
        if (lineage.type != fs::file_type::directory || !is_generated_id(lineage.name)) continue;
        if (unrecorded(lineage)) {
            reclaimer.remove(lineage.path);
            continue;
        }
        reclaimer.temporaries(lineage.path, {kLineageHeadName});
        for (const auto& checkpoint : entries_of(lineage.path)) {
            if (checkpoint.type != fs::file_type::directory || !is_generated_id(checkpoint.name)) continue;
            // The record is written last and removed first: a folder without one is no checkpoint.
            std::error_code error;
            const auto record = fs::symlink_status(checkpoint.path / kCheckpointRecordName, error);
            if (record.type() == fs::file_type::not_found) {
                reclaimer.remove(checkpoint.path);
            } else {
                reclaimer.temporaries(checkpoint.path, {kDiskName, kCheckpointRecordName});
            }
        }
    }
    return reclaimer.take();
}

}  // namespace tavrok::box_api::server

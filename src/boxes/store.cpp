/*
 * Keeps one JSON file per BOX in a `boxes` directory under the state directory, named by the BOX's
 * id. Saving encodes the record and replaces its file as a whole; listing scans the directory for
 * names that parse as ids and loads the files found. There is no locking and no cache here, so
 * callers must keep a load and the save that follows it from interleaving with others. The calls
 * block and belong on a thread that may wait for the disk.
 */
#include "boxes/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "base/file.hpp"
#include "host/file.hpp"

namespace tavrok::boxes {

namespace {

using host::IoError;

}  // namespace

std::filesystem::path box_registry_dir(const std::filesystem::path& state_dir) { return state_dir / "boxes"; }

std::filesystem::path box_record_path(const std::filesystem::path& state_dir, const Uuid& box_id) {
    // The hyphenated id plus ".json" is also the form that list_box_record_files parses back, so
    // the two must change together.
    return box_registry_dir(state_dir) / (box_id.hyphenated() + ".json");
}

Result<void> ensure_box_registry_dir(const std::filesystem::path& state_dir) {
    const auto error = base::create_private_directories(box_registry_dir(state_dir));
    if (error) return host::io_failure("creating BOX registry directory", IoError::from_error_code(error));
    return {};
}

Result<void> save_box_record(const std::filesystem::path& state_dir, const BoxRecord& record,
                             Durability durability) {
    // Done on each save, so the first one works in a fresh state directory without a separate
    // setup step.
    TRY(ensure_box_registry_dir(state_dir));
    const auto target = box_record_path(state_dir, record.box_id);
    // Encoded in full before any file is touched, so a record that cannot be encoded leaves the
    // stored one as it was.
    const auto text = TRY(host::with_json_context(host::encode_box_record(record, host::json::Layout::Pretty),
                                                  "encoding BOX registry entry"));
    // Synced before the rename: a crash leaves the old record or the new one, never an empty or
    // torn file; a lasting save syncs the directory after it too.
    auto replaced = base::replace_file(
        target, base::temporary_sibling(target), text, 0600, base::Permissions::Exact,
        durability == Durability::Lasting ? base::SyncDirectory::Yes : base::SyncDirectory::No);
    if (!replaced) {
        // The failed step picks the wording. When only the directory sync failed, the rename has
        // already happened, so an error from this function does not prove that the old record is
        // still in place.
        const auto step = replaced.error().step;
        const bool replacing = step == base::ReplaceStep::Rename || step == base::ReplaceStep::SyncDirectory;
        return host::replace_failure(
            replacing ? "replacing BOX registry entry" : "writing BOX registry entry", replaced.error());
    }
    return {};
}

Result<BoxRecord> load_box_record(const std::filesystem::path& path) {
    // Passes the path's own string on to the overload below, which the listing calls directly with
    // the text it has built.
    return load_box_record(path.native());
}

Result<BoxRecord> load_box_record(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from leaking into programs the daemon starts. A missing file
    // fails here with ENOENT, which is what is_missing_record looks for.
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return host::io_failure("reading BOX registry entry", IoError::last_os_error());
    std::string text;
    if (const int error = base::read_all(fd.get(), text); error != 0)
        return host::io_failure("reading BOX registry entry", error);
    return host::with_json_context(host::decode_box_record(text), "decoding BOX registry entry");
}

Result<bool> box_record_exists(const std::filesystem::path& state_dir, const Uuid& box_id) {
    return host::path_exists(box_record_path(state_dir, box_id), "checking BOX registry entry");
}

Result<void> delete_box_record(const std::filesystem::path& state_dir, const Uuid& box_id) {
    // Gives an unknown id a not-found error. A file that vanishes between this test and the unlink
    // is reported as an I/O failure instead.
    if (!TRY(box_record_exists(state_dir, box_id))) {
        return std::unexpected(host::not_found_error(fmt::format("unknown BOX {}", box_id.hyphenated())));
    }
    if (::unlink(box_record_path(state_dir, box_id).c_str()) != 0) {
        return host::io_failure("removing BOX registry entry", IoError::last_os_error());
    }
    return {};
}

Result<std::vector<RecordFile>> list_box_record_files(const std::filesystem::path& state_dir) {
    // Plain readdir: the names are tested as text, and a path is made only for a record's file.
    const auto directory = box_registry_dir(state_dir);
    // The stream is closed on every return path; unique_ptr does not call closedir for a null
    // stream.
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(directory.c_str()), ::closedir);
    std::string prefix = directory.native();
    if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
    if (!stream) return host::io_failure("reading BOX registry directory", IoError::last_os_error());
    constexpr std::string_view kExtension = ".json";
    std::vector<RecordFile> files;
    for (;;) {
        // readdir returns null both at the end and on failure and leaves errno alone at the end,
        // so errno must be cleared before each call to tell the two apart.
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0)
                return host::io_failure("iterating BOX registry directory", IoError::last_os_error());
            break;
        }
        // No UUID text starts with a dot, so a hidden name's lack of an extension needs no test.
        const std::string_view name = entry->d_name;
        // The size test drops a file named just ".json", whose stem would be empty.
        if (name.size() <= kExtension.size() || !name.ends_with(kExtension)) continue;
        const auto stem = name.substr(0, name.size() - kExtension.size());
        const auto id = Uuid::parse(stem);
        // Other files in the directory are skipped silently: "notes.json" passes the extension
        // test, but its stem is no UUID.
        if (!id) continue;
        std::string path = prefix;
        path += name;
        files.push_back({*id, std::move(path)});
    }
    return files;
}

bool is_missing_record(const host::HostError& error) {
    // An error that is not an I/O error has no source to ask and counts as not missing.
    const auto* io = error.as_io();
    return io != nullptr && io->source.os_error() == ENOENT;
}

void sort_box_records(std::vector<BoxRecord>& records) {
    // Oldest first, with equal times ordered by id; list_boxes sorts by the same rule, and the two
    // should stay in step.
    std::ranges::stable_sort(records, [](const BoxRecord& a, const BoxRecord& b) {
        if (a.created_at_ms != b.created_at_ms) return a.created_at_ms < b.created_at_ms;
        return a.box_id < b.box_id;
    });
}

Result<std::vector<BoxRecord>> list_box_records(const std::filesystem::path& state_dir) {
    const auto files = TRY(list_box_record_files(state_dir));
    std::vector<BoxRecord> records;
    records.reserve(files.size());
    // The first record that fails to load ends the listing with its error, so a result is never
    // partial.
    for (const auto& file : files) records.push_back(TRY(load_box_record(file.path)));
    sort_box_records(records);
    return records;
}

}  // namespace tavrok::boxes

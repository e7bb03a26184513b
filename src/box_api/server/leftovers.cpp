#include "box_api/server/leftovers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fd.hpp"
#include "boxes/store.hpp"
#include "bundle/extract.hpp"
#include "host/log_event.hpp"
#include "host/uuid.hpp"
#include "runtime/backend.hpp"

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

constexpr std::string_view kRunnerArgument = "__libzerp-runner";
constexpr std::string_view kRunnerConfigName = "libzerp-runner.json";
// How long a runner may take to end after SIGKILL before its run root is left alone: only a
// process stuck in the kernel takes longer.
constexpr int kRunnerEndBoundMs = 10000;

// The whole of a file of /proc/<pid>; none when it cannot be read. A process may end at any
// point of the scan: between the opening and the reading, the read fails (ESRCH).
std::optional<std::string> read_process_file(pid_t pid, std::string_view name) {
    const base::Fd file(::open(fmt::format("/proc/{}/{}", pid, name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    std::string text;
    if (base::read_all(file.get(), text) != 0) return std::nullopt;
    return text;
}

// The argument words of a process; none when they cannot be read (it ended, or is not ours).
std::optional<std::vector<std::string>> command_line_of(pid_t pid) {
    const auto read = read_process_file(pid, "cmdline");
    if (!read) return std::nullopt;
    const std::string& text = *read;
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// The path with links and dot-dots resolved as far as it exists, without a trailing separator.
fs::path comparable(const fs::path& path) {
    std::error_code error;
    auto resolved = fs::weakly_canonical(path, error);
    if (error) resolved = path.lexically_normal();
    if (!resolved.has_filename() && resolved != resolved.root_path()) resolved = resolved.parent_path();
    return resolved;
}

// The parent of a process, from /proc/<pid>/stat (the field after the state, past the command
// name in parentheses, which may itself hold blanks); none when it cannot be read.
std::optional<pid_t> parent_of(pid_t pid) {
    const auto read = read_process_file(pid, "stat");
    if (!read) return std::nullopt;
    const std::string& text = *read;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return std::nullopt;
    return static_cast<pid_t>(parent);
}

// Whether the runner's parent is a daemon that still runs: a runner stays with the daemon that
// started it until that daemon ends, so such a runner belongs to a live daemon of this same state
// directory (`tavrok daemon` run by hand beside it), not to an earlier one.
std::optional<pid_t> live_daemon_of(const LeftoverRunner& runner) {
    const auto parent = parent_of(runner.pid);
    if (!parent || *parent <= 1) return std::nullopt;
    const auto words = command_line_of(*parent);
    if (!words || words->size() != 2 || (*words)[1] != "daemon") return std::nullopt;
    return parent;
}

// Ends one runner: SIGKILL through a pidfd, so that the signal cannot reach a process that took
// over a recycled pid, then waits for its end. False when it is still there.
bool end_runner(const LeftoverRunner& runner, const fs::path& runs_dir) {
    const base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, runner.pid, 0)));
    if (!pidfd.valid()) {
        const int error = errno;
        if (error == ESRCH) return true;  // already gone
        host::log_event("daemon", fmt::format("could not open leftover runner pid={} error={}", runner.pid,
                                              std::error_code(error, std::generic_category()).message()));
        return false;
    }
    // Still the same process now that the pidfd holds it.
    const auto again = find_runners_of(runs_dir);
    const bool same = std::ranges::any_of(again, [&](const LeftoverRunner& found) {
        return found.pid == runner.pid && found.run_root_name == runner.run_root_name;
    });
    if (!same) return true;
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
        host::log_event("daemon", fmt::format("could not end leftover runner pid={} error={}", runner.pid,
                                              std::error_code(errno, std::generic_category()).message()));
        return false;
    }
    pollfd ended{pidfd.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&ended, 1, kRunnerEndBoundMs);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) {
        host::log_event("daemon", fmt::format("leftover runner did not end pid={}", runner.pid));
        return false;
    }
    host::log_event("daemon", fmt::format("ended leftover runner pid={} run_root={}", runner.pid,
                                          (runs_dir / runner.run_root_name).string()));
    return true;
}

}  // namespace

std::vector<LeftoverRunner> find_runners_of(const fs::path& runs_dir) {
    std::vector<LeftoverRunner> runners;
    const auto runs = comparable(runs_dir);
    const pid_t self = ::getpid();
    for (const auto& entry : entries_of("/proc")) {
        if (!is_decimal(entry.name)) continue;
        const auto pid = static_cast<pid_t>(std::stol(entry.name));
        if (pid == self) continue;
        const auto words = command_line_of(pid);
        if (!words || words->size() != 3 || (*words)[1] != kRunnerArgument) continue;
        fs::path config((*words)[2]);
        if (config.filename() != kRunnerConfigName) continue;
        if (config.is_relative()) {
            std::error_code error;
            const auto cwd = fs::read_symlink(fmt::format("/proc/{}/cwd", pid), error);
            if (error) continue;
            config = cwd / config;
        }
        const auto run_root = config.parent_path();
        if (comparable(run_root.parent_path()) != runs) continue;
        runners.push_back({pid, run_root.filename().string()});
    }
    return runners;
}

std::vector<fs::path> reclaim_leftovers(const fs::path& state_dir, const fs::path& bundle_dir,
                                        const std::optional<fs::path>& cgroup_parent) {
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

    // Runs last: a runner still running from a run root is ended before its folder goes.
    const fs::path runs_dir = state_dir / "runs";
    std::set<std::string> still_running;
    for (const auto& runner : find_runners_of(runs_dir)) {
        if (const auto daemon = live_daemon_of(runner)) {
            host::log_event("daemon",
                            fmt::format("keeping the runner of a running daemon pid={} daemon_pid={}",
                                        runner.pid, *daemon));
            still_running.insert(runner.run_root_name);
            continue;
        }
        if (!end_runner(runner, runs_dir)) still_running.insert(runner.run_root_name);
    }
    for (const auto& run_root : entries_of(runs_dir)) {
        if (run_root.type != fs::file_type::directory || !is_generated_id(run_root.name)) continue;
        if (still_running.contains(run_root.name)) continue;
        const auto sandbox_id = host::Uuid::parse(run_root.name);
        // A bridge socket outside the run root (a long state directory's) is named by the id.
        const auto socket = runtime::bridge_socket_path_for(run_root.path, *sandbox_id);
        std::error_code error;
        if (socket.parent_path() != run_root.path && fs::is_socket(fs::symlink_status(socket, error)))
            reclaimer.remove(socket);
        if (cgroup_parent) {
            // Empty once its runner has ended; a cgroup with processes in it refuses the removal.
            const auto cgroup = *cgroup_parent / run_root.name;
            if (::rmdir(cgroup.c_str()) == 0) {
                host::log_event("daemon", fmt::format("removed leftover path={}", cgroup.string()));
            } else if (errno != ENOENT) {
                host::log_event("daemon",
                                fmt::format("could not remove leftover path={} error={}", cgroup.string(),
                                            std::error_code(errno, std::generic_category()).message()));
            }
        }
        reclaimer.remove(run_root.path);
    }
    return reclaimer.take();
}

}  // namespace tavrok::box_api::server

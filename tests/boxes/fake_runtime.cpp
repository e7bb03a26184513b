/*
 * Answers the runtime calls of a BOX service from an in-memory table of sandboxes, while disks and
 * checkpoints go through the workspace stores. A launch or an adoption enters a sandbox in the
 * table with the inode and modification time of its disk; later calls look it up there, and
 * destroy compares that identity with the disk before it drops the entry. One mutex guards the
 * table, the call log, the scripted errors and the observed values, and it is not held across a
 * co_await. Operations that write to the call log do so before they check anything, so refused
 * calls appear there too.
 */
#include "fake_runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "workspace/checkpoints.hpp"
#include "workspace/lineage.hpp"

namespace tavrok::boxes::testing {

namespace asio = host::asio;

// Inode and modification time together catch both kinds of change: a file renamed over the disk
// brings another inode, a rewrite in place moves the time. A disk that cannot be read by stat
// yields {0, 0}, so one that disappears after launch also compares as changed.
FakeRuntime::DiskIdentity FakeRuntime::identify(const std::filesystem::path& disk) {
    struct stat metadata {};
    if (::stat(disk.c_str(), &metadata) != 0) return {};
    // The cast comes before the multiplication so that the product is 64 bits wide; 2 s and 5 ns
    // become 2'000'000'005.
    return {metadata.st_ino,
            static_cast<std::int64_t>(metadata.st_mtim.tv_sec) * 1'000'000'000 + metadata.st_mtim.tv_nsec};
}

Result<void> FakeRuntime::stamp_disk(const std::filesystem::path& disk, std::string_view marker) {
    // Without O_CREAT a missing disk is an error instead of a new file, and without O_TRUNC the
    // rest of the image stays as it is.
    const int fd = ::open(disk.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(host::io_error_with_context("stamping disk", host::IoError::last_os_error()));
    struct stat metadata {};
    ::fstat(fd, &metadata);
    // On a 64 MiB image (67'108'864 bytes) the marker starts at 67'104'768. Markers must stay
    // within 4096 bytes, since a longer one would make the file grow.
    const auto written = ::pwrite(fd, marker.data(), marker.size(), metadata.st_size - 4096);
    ::close(fd);
    if (written != static_cast<ssize_t>(marker.size())) {
        return std::unexpected(host::io_error_with_context("stamping disk", host::IoError::last_os_error()));
    }
    return {};
}

// Reads from the same offset stamp_disk writes to, so the caller passes the length of the marker
// it expects. A disk that cannot be opened gives "<missing>", a failed read an empty string.
std::string FakeRuntime::read_stamp(const std::filesystem::path& disk, std::size_t size) {
    const int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    struct stat metadata {};
    ::fstat(fd, &metadata);
    std::string text(size, '\0');
    const auto got = ::pread(fd, text.data(), size, metadata.st_size - 4096);
    ::close(fd);
    // Cuts the text to what was really read: asking for 5000 bytes returns 4096, because the file
    // ends there.
    text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return text;
}

Task<void> FakeRuntime::yield_a_little() {
    auto executor = co_await asio::this_coro::executor;
    // Each post queues the rest of this coroutine behind handlers that are already waiting, so
    // others get a turn three times without any real delay.
    for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
}

// Takes the mutex itself, so it must not be called from inside with_lock: std::mutex is not
// recursive.
void FakeRuntime::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

// Returns a copy, so callers can suspend or touch the disk without the lock while another task
// erases the entry. Changes to the copy do not reach active_, but the permits pointer is shared
// with the table's entry.
Result<FakeRuntime::Sandbox> FakeRuntime::find(const Uuid& sandbox_id, std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    const auto it = active_.find(sandbox_id);
    if (it == active_.end()) return std::unexpected(runtime::unknown_active_sandbox_error(sandbox_id));
    return it->second;
}

// Leaves no call log line and does no disk check; an unknown id is ignored.
void FakeRuntime::forget_sandbox(const Uuid& sandbox_id) {
    with_lock([&] { active_.erase(sandbox_id); });
}

// Neither creates the disk nor counts as a launch, and does not check whether the workspace
// already has a sandbox. The identity is taken now, so a disk created afterwards would count as
// changed.
Uuid FakeRuntime::adopt_sandbox(std::string workspace_id) {
    Sandbox sandbox;
    sandbox.summary.sandbox_id = Uuid::new_v4();
    sandbox.summary.workspace_id = workspace_id;
    sandbox.disk = workspace::workspace_disk_path(store_, workspace_id);
    sandbox.identity = identify(sandbox.disk);
    // Copied out first because the sandbox is moved into the table on the next line.
    const Uuid id = sandbox.summary.sandbox_id;
    with_lock([&] { active_.emplace(id, std::move(sandbox)); });
    return id;
}

std::vector<std::string> FakeRuntime::calls() const {
    return with_lock([&] { return calls_; });
}

// Can hold more than one id, since adopt_sandbox accepts a workspace that is already in use.
// restore_checkpoint relies on an empty result to mean that the workspace is free.
std::vector<Uuid> FakeRuntime::active_sandboxes(const std::string& workspace_id) const {
    return with_lock([&] {
        std::vector<Uuid> ids;
        for (const auto& [id, sandbox] : active_) {
            if (sandbox.summary.workspace_id == workspace_id) ids.push_back(id);
        }
        return ids;
    });
}

// Counts only launches that entered the table; failed and refused ones show up in calls() alone.
std::size_t FakeRuntime::launch_count() const {
    return with_lock([&] { return launches_; });
}

std::vector<std::string> FakeRuntime::violations() const {
    return with_lock([&] { return violations_; });
}

std::vector<std::string> FakeRuntime::check_running_disks() const {
    return with_lock([&] {
        // Works on a copy, so repeated calls do not pile up the same finding in violations_.
        auto found = violations_;
        for (const auto& [id, sandbox] : active_) {
            if (identify(sandbox.disk) != sandbox.identity) {
                found.push_back(fmt::format("disk of {} changed under running sandbox {}",
                                            sandbox.summary.workspace_id, id.hyphenated()));
            }
        }
        return found;
    });
}

std::vector<std::uint8_t> FakeRuntime::last_written() const {
    return with_lock([&] { return last_written_; });
}

std::optional<guest_rpc::GuestExecRequest> FakeRuntime::last_exec() const {
    return with_lock([&] { return last_exec_; });
}

// The flag has no effect because destroyed sandboxes are erased from the table. This call is not
// logged either.
Task<Result<std::vector<runtime::SandboxSummary>>> FakeRuntime::list_sandboxes(bool) {
    co_return with_lock([&] {
        std::vector<runtime::SandboxSummary> list;
        for (const auto& [id, sandbox] : active_) list.push_back(sandbox.summary);
        return list;
    });
}

Task<Result<runtime::SandboxSummary>> FakeRuntime::launch(runtime::SandboxLaunchRequest request) {
    record(fmt::format("launch {} cpu={} memory={} processes={} network={} timeout={}", request.workspace_id,
                       request.limits.cpu_cores, request.limits.memory_mb, request.limits.max_processes,
                       request.limits.network_enabled,
                       request.limits.timeout_ms ? std::to_string(*request.limits.timeout_ms) : "none"));
    // Raised before the gate, so a test can poll launches_waiting() to learn that a launch has
    // arrived before it acts and releases it.
    ++launches_waiting_;
    // Polls with a 1 ms timer, which leaves the thread free for other coroutines while launches
    // are held.
    while (launches_held_) {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
    --launches_waiting_;
    co_await yield_a_little();
    // Read after the wait, so an error scripted while a launch is held still applies to it, and no
    // disk has been touched yet.
    if (auto error = with_lock([&] { return launch_error_; })) co_return std::unexpected(std::move(*error));

    // Runs before the identity is taken below, so what the restore does to the disk belongs to the
    // sandbox's starting state.
    if (request.restore_checkpoint_id) {
        CO_TRY_VOID(co_await workspace::restore_workspace_checkpoint(pool_, store_, request.workspace_id,
                                                                     *request.restore_checkpoint_id));
    }
    CO_TRY(const auto lease, co_await workspace::ensure_workspace_disk(pool_, store_, request.workspace_id));
    Sandbox sandbox;
    sandbox.summary.limits = request.limits;
    sandbox.summary.workspace_id = request.workspace_id;
    sandbox.summary.sandbox_id = Uuid::new_v4();
    // Start is fixed at 1 and destroy sets the stop time to 2, which keeps results independent of
    // the clock.
    sandbox.summary.started_at_ms = 1;
    sandbox.disk = lease.disk_path;
    sandbox.identity = identify(sandbox.disk);
    // Needed after the sandbox has been moved into the table, both as its key and as the result.
    const auto summary = sandbox.summary;
    // The check and the insertion share one lock because two launches of a workspace can both get
    // this far after suspending above. The first is entered; the second finds it, gets the error,
    // and launches_ stays at 1.
    const bool attached = with_lock([&] {
        for (const auto& [id, other] : active_) {
            if (other.summary.workspace_id == request.workspace_id) return true;
        }
        active_.emplace(summary.sandbox_id, std::move(sandbox));
        ++launches_;
        return false;
    });
    if (attached) {
        co_return std::unexpected(host::invalid_configuration_error(
            fmt::format("workspace {} already has an active sandbox", request.workspace_id)));
    }
    co_return summary;
}

Task<Result<runtime::DestroyedSandbox>> FakeRuntime::destroy(Uuid sandbox_id) {
    record("destroy " + sandbox_id.hyphenated());
    co_await yield_a_little();
    co_return with_lock([&]() -> Result<runtime::DestroyedSandbox> {
        const auto it = active_.find(sandbox_id);
        if (it == active_.end()) return std::unexpected(runtime::unknown_active_sandbox_error(sandbox_id));
        // Returned as a copy, so the script stays in force, and the sandbox remains active and can
        // be destroyed once the error is cleared. An unknown id is reported ahead of it.
        if (destroy_error_) return std::unexpected(*destroy_error_);
        // A changed disk does not fail the call. It is noted for good here because
        // check_running_disks can no longer examine the sandbox once its entry is gone.
        if (identify(it->second.disk) != it->second.identity) {
            violations_.push_back(fmt::format("disk of {} changed under running sandbox {}",
                                              it->second.summary.workspace_id, sandbox_id.hyphenated()));
        }
        runtime::DestroyedSandbox destroyed{it->second.summary, {}};
        destroyed.summary.state = runtime::SandboxState::Stopped;
        destroyed.summary.stopped_at_ms = 2;
        // Invalidates the iterator, so the summary is copied into the result beforehand.
        active_.erase(it);
        return destroyed;
    });
}

Task<Result<std::vector<host::FileNode>>> FakeRuntime::list_files(Uuid sandbox_id, std::string path) {
    // An unknown sandbox ends the call here, ahead of any scripted guest error.
    CO_TRY_VOID(find(sandbox_id, "list_files " + path));
    if (auto error = with_lock([&] { return guest_error_; })) co_return std::unexpected(std::move(*error));
    co_return std::vector<host::FileNode>{
        host::FileNode{path + "/notes.txt", host::FileKind::File, 5, "d", {}}};
}

Task<Result<host::ReadFileResult>> FakeRuntime::read_file(Uuid sandbox_id, std::string path,
                                                          std::uint64_t limit) {
    CO_TRY_VOID(find(sandbox_id, fmt::format("read_file {} {}", path, limit)));
    if (auto error = with_lock([&] { return guest_error_; })) co_return std::unexpected(std::move(*error));
    const std::string content = "hello world";
    // A limit of 5 gives "hello" with the last field true; a limit of 11 or more gives all 11
    // bytes and false.
    const auto size = std::min<std::uint64_t>(limit, content.size());
    co_return host::ReadFileResult{path, std::vector<std::uint8_t>(content.begin(), content.begin() + size),
                                   size < content.size()};
}

// The bytes are only remembered for last_written(), except that the path "/stamp" also puts them
// on the workspace disk.
Task<Result<void>> FakeRuntime::write_file(Uuid sandbox_id, std::string path, std::vector<std::uint8_t> data,
                                           bool create_parents) {
    CO_TRY(const auto sandbox, find(sandbox_id, fmt::format("write_file {} {}", path, create_parents)));
    if (auto error = with_lock([&] { return guest_error_; })) co_return std::unexpected(std::move(*error));
    if (path == "/stamp") {
        // A guest write: the disk changes while the sandbox owns it, which is its right.
        CO_TRY_VOID(stamp_disk(sandbox.disk, std::string(data.begin(), data.end())));
        // find returned a copy, so the new identity has to be stored in the table's entry, or the
        // guest's own write would count as a violation. The entry is looked up again because it
        // may have been removed meanwhile.
        with_lock([&] {
            if (const auto it = active_.find(sandbox_id); it != active_.end())
                it->second.identity = identify(sandbox.disk);
        });
    }
    with_lock([&] { last_written_ = data; });
    co_return Result<void>{};
}

Task<Result<void>> FakeRuntime::make_dir(Uuid sandbox_id, std::string path, bool recursive) {
    // The flag is visible only in the log, as in "make_dir /a/b true".
    CO_TRY_VOID(find(sandbox_id, fmt::format("make_dir {} {}", path, recursive)));
    if (auto error = with_lock([&] { return guest_error_; })) co_return std::unexpected(std::move(*error));
    co_return Result<void>{};
}

Task<Result<void>> FakeRuntime::remove_path(Uuid sandbox_id, std::string path, bool recursive) {
    CO_TRY_VOID(find(sandbox_id, fmt::format("remove_path {} {}", path, recursive)));
    if (auto error = with_lock([&] { return guest_error_; })) co_return std::unexpected(std::move(*error));
    co_return Result<void>{};
}

Task<Result<runtime::ExecEventStream>> FakeRuntime::exec(Uuid sandbox_id,
                                                         guest_rpc::GuestExecRequest request) {
    CO_TRY(const auto sandbox, find(sandbox_id, "exec " + request.program));
    // The permit moves into the returned stream, so it stays taken for as long as the stream holds
    // it and not just for this call.
    auto permit = sandbox.permits->try_acquire();
    if (!permit)
        co_return std::unexpected(host::conflict_error("parallel exec is not supported for a running BOX"));
    // Stored after the permit check, so a refused exec leaves the earlier request in last_exec().
    with_lock([&] { last_exec_ = request; });
    auto queue = runtime::make_exec_event_queue(executor_);
    // Both events are queued before the stream is returned: the reader gets "hi" on stdout, then
    // exit code 3.
    queue.sender.try_send(runtime::exec_event::Output{{'h', 'i'}, host::ExecStream::Stdout});
    queue.sender.try_send(runtime::exec_event::Exit{host::ExecStatus::exit_code(3)});
    co_return runtime::ExecEventStream(std::move(queue.receiver), std::move(permit));
}

Task<Result<runtime::OpenedShell>> FakeRuntime::open_shell(Uuid sandbox_id,
                                                           guest_rpc::GuestShellRequest request) {
    CO_TRY_VOID(find(sandbox_id, "open_shell " + request.program));
    auto queue = runtime::make_shell_event_queue(executor_);
    // Only a "$ " prompt is queued, with no exit event; input sent through the driver is accepted
    // and dropped.
    queue.sender.try_send(runtime::shell_event::Output{{'$', ' '}});
    co_return runtime::OpenedShell{Uuid::new_v4(), std::move(queue.receiver),
                                   std::make_shared<FakeShellDriver>()};
}

Task<Result<host::BoxRuntimeUsage>> FakeRuntime::runtime_stats(Uuid sandbox_id) {
    CO_TRY_VOID(find(sandbox_id, "runtime_stats " + sandbox_id.hyphenated()));
    // Has its own script, so statistics can fail while guest operations still succeed.
    if (auto error = with_lock([&] { return stats_error_; })) co_return std::unexpected(std::move(*error));
    co_return kUsage;
}

Task<Result<void>> FakeRuntime::sync_workspace(Uuid sandbox_id) {
    CO_TRY_VOID(find(sandbox_id, "sync_workspace"));
    co_return Result<void>{};
}

Task<Result<host::WorkspaceCheckpointRecord>> FakeRuntime::checkpoint(Uuid sandbox_id,
                                                                      std::optional<std::string> name,
                                                                      host::json::StringMap metadata) {
    CO_TRY(const auto sandbox, find(sandbox_id, "checkpoint"));
    const std::string workspace_id = sandbox.summary.workspace_id;
    // Read before the new checkpoint is made, so the record names the previous head as its source.
    CO_TRY(auto head, co_await workspace::read_lineage_head(pool_, store_.checkpoints_root, workspace_id));
    host::WorkspaceCheckpointRecord record;
    record.summary.checkpoint_id = Uuid::new_v4().hyphenated();
    record.summary.workspace_id = workspace_id;
    record.summary.name = std::move(name);
    record.summary.metadata = std::move(metadata);
    // With times {50, 40} scripted, the next checkpoints get 50, 40, 1000 and 1001: scripted
    // values do not advance the counter, and they may repeat or run backwards.
    record.summary.created_at_ms = with_lock([&] {
        if (!checkpoint_times_.empty()) {
            const auto time = checkpoint_times_.front();
            checkpoint_times_.erase(checkpoint_times_.begin());
            return time;
        }
        return next_checkpoint_time_++;
    });
    record.source_checkpoint_id = std::move(head);
    workspace::WorkspaceLease lease{workspace_id, sandbox.disk};
    CO_TRY_VOID(
        co_await workspace::create_checkpoint(pool_, store_.checkpoints_root, std::move(lease), record));
    // Moves the head only after the checkpoint was created, so a failed creation leaves the
    // lineage where it was.
    CO_TRY_VOID(co_await workspace::set_lineage_head(pool_, store_.checkpoints_root, workspace_id,
                                                     record.summary.checkpoint_id));
    co_return record;
}

// Refuses while a sandbox of the workspace is active. A launch that restores calls the store
// directly, so it leaves no "restore_checkpoint" line in the log.
Task<Result<host::WorkspaceCheckpointRecord>> FakeRuntime::restore_checkpoint(std::string workspace_id,
                                                                              std::string checkpoint_id) {
    record("restore_checkpoint " + workspace_id);
    if (!active_sandboxes(workspace_id).empty()) {
        co_return std::unexpected(host::invalid_configuration_error(
            fmt::format("workspace {} is currently attached to an active sandbox", workspace_id)));
    }
    co_return co_await workspace::restore_workspace_checkpoint(pool_, store_, std::move(workspace_id),
                                                               std::move(checkpoint_id));
}

}  // namespace tavrok::boxes::testing

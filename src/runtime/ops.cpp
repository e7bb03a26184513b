// The guest operations of a running sandbox: files, stats, sync, exec, shells and checkpoints.

#include <fmt/format.h>

#include <boost/asio/detached.hpp>

#include "host/log_event.hpp"
#include "runtime/runtime_service.hpp"
#include "workspace/lineage.hpp"

namespace tavrok::runtime {
namespace {

// Copies events from the guest's stream to the caller's queue. It ends when the input closes, when
// the output no longer accepts events, or right after the exit event has been passed on.
Task<void> relay_exec_events(ExecEventStream input, base::QueueSender<ExecEvent> output) {
    for (;;) {
        auto event = co_await input.recv();
        if (!event) co_return;
        // The kind is read before the event is moved into the queue; afterwards its contents could
        // no longer be relied on.
        const bool is_exit = std::holds_alternative<exec_event::Exit>(*event);
        if (!co_await output.send(std::move(*event))) co_return;
        if (is_exit) co_return;
    }
}

}  // namespace

ExecEventStream forward_exec_events(asio::any_io_executor executor, ExecEventStream input,
                                    ExecPermit permit) {
    auto queue = make_exec_event_queue(executor);
    asio::co_spawn(executor, relay_exec_events(std::move(input), std::move(queue.sender)), asio::detached);
    // The permit travels with the returned stream and not with the relay task, so the right to run
    // a command is tied to what the caller holds.
    return ExecEventStream(std::move(queue.receiver), std::move(permit));
}

Task<Result<std::vector<FileNode>>> SandboxRuntime::list_files(Uuid sandbox_id, std::string path) {
    CO_TRY(auto entry, registry_->active_sandbox(sandbox_id));
    // A default TimeLimit sets no time-out for the call. As with the baseline snapshot, a guest
    // that falls silent is left to the silence limit given to the client at launch. The other file
    // operations below do the same.
    guest_rpc::TimeLimit unbounded;
    co_return co_await entry->client.list_files(std::move(path), std::move(unbounded));
}

Task<Result<ReadFileResult>> SandboxRuntime::read_file(Uuid sandbox_id, std::string path,
                                                       std::uint64_t limit) {
    CO_TRY(auto entry, registry_->active_sandbox(sandbox_id));
    guest_rpc::TimeLimit unbounded;
    co_return co_await entry->client.read_file(std::move(path), limit, std::move(unbounded));
}

Task<Result<void>> SandboxRuntime::write_file(Uuid sandbox_id, std::string path,
                                              std::vector<std::uint8_t> data, bool create_parents) {
    CO_TRY(auto entry, registry_->active_sandbox(sandbox_id));
    guest_rpc::TimeLimit unbounded;
    // Path and data are moved along, so a large file is not copied again on its way to the client.
    co_return co_await entry->client.write_file(std::move(path), std::move(data), create_parents,
                                                std::move(unbounded));
}

Task<Result<void>> SandboxRuntime::make_dir(Uuid sandbox_id, std::string path, bool recursive) {
    CO_TRY(auto entry, registry_->active_sandbox(sandbox_id));
    guest_rpc::TimeLimit unbounded;
    co_return co_await entry->client.make_dir(std::move(path), recursive, std::move(unbounded));
}

Task<Result<void>> SandboxRuntime::remove_path(Uuid sandbox_id, std::string path, bool recursive) {
    CO_TRY(auto entry, registry_->active_sandbox(sandbox_id));
    guest_rpc::TimeLimit unbounded;
    co_return co_await entry->client.remove_path(std::move(path), recursive, std::move(unbounded));
}

Task<Result<BoxRuntimeUsage>> SandboxRuntime::runtime_stats(Uuid sandbox_id) {
    CO_TRY(auto entry, registry_->active_sandbox(sandbox_id));
    // Bounded: the BOX service asks for stats while listing BOXes, and one guest that stays
    // connected without answering must not hold up every listing.
    guest_rpc::TimeLimit limit =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(guest_step_timeout_);
    // A time-out or another failure returns from here, so the caller gets either a complete set of
    // figures or an error.
    CO_TRY(auto stats, co_await entry->client.runtime_stats(std::move(limit)));
    BoxRuntimeUsage usage;
    usage.cpu_millicores = stats.cpu_millicores;
    usage.memory_used_mib = stats.memory_used_mib;
    usage.fs_used_mib = stats.fs_used_mib;
    usage.process_count = stats.process_count;
    co_return usage;
}

Task<Result<void>> SandboxRuntime::sync_workspace(Uuid sandbox_id) {
    CO_TRY(auto entry, registry_->active_sandbox(sandbox_id));
    guest_rpc::TimeLimit unbounded;
    co_return co_await entry->client.guest_sync_workspace(std::move(unbounded));
}

Task<Result<ExecEventStream>> SandboxRuntime::exec(Uuid sandbox_id, guest_rpc::GuestExecRequest request) {
    CO_TRY(auto entry, registry_->active_sandbox(sandbox_id));
    // try_acquire does not wait: a second exec during a running one fails at once with a conflict.
    // The permit is taken before the guest is asked, so two concurrent calls cannot both start a
    // command.
    auto permit = entry->exec_permits->try_acquire();
    if (!permit)
        co_return std::unexpected(host::conflict_error("parallel exec is not supported for a running BOX"));
    // Filled in only when the request names no time-out of its own.
    if (!request.timeout_ms) request.timeout_ms = entry->default_timeout_ms();
    CO_TRY(auto started, co_await entry->client.start_exec(std::move(request)));
    auto executor = co_await asio::this_coro::executor;
    ExecEventStream input(std::move(started.events));
    // The guest's events go through a second queue, so that the stream handed out can carry the
    // permit.
    co_return forward_exec_events(executor, std::move(input), std::move(*permit));
}

Task<Result<OpenedShell>> SandboxRuntime::open_shell(Uuid sandbox_id, guest_rpc::GuestShellRequest request) {
    CO_TRY(auto entry, registry_->active_sandbox(sandbox_id));
    guest_rpc::TimeLimit unbounded;
    // No exec permit is taken here, so a shell can be opened while a command is running.
    co_return co_await entry->client.open_shell(std::move(request), std::move(unbounded));
}

Task<Result<WorkspaceCheckpointRecord>> SandboxRuntime::checkpoint(Uuid sandbox_id,
                                                                   std::optional<std::string> name,
                                                                   host::json::StringMap metadata) {
    CO_TRY(auto entry, registry_->active_sandbox(sandbox_id));
    {
        guest_rpc::TimeLimit unbounded;
        // The guest syncs before the snapshot and again after it, the second time just before the
        // host works on the disk image. A failure in either sync ends the checkpoint before
        // anything is stored.
        CO_TRY_VOID(co_await entry->client.guest_sync_workspace(std::move(unbounded)));
    }
    guest_rpc::TimeLimit unbounded;
    CO_TRY(auto snapshot, co_await entry->client.guest_snapshot_workspace(std::move(unbounded)));
    {
        guest_rpc::TimeLimit again;
        CO_TRY_VOID(co_await entry->client.guest_sync_workspace(std::move(again)));
    }
    WorkspaceCheckpointRecord record;
    // The baseline stays the one from launch and is not moved forward by a checkpoint. A file
    // added before the first checkpoint, and still there, is listed by the second one too.
    record.changes = host::diff_workspace_snapshots(entry->baseline, snapshot);
    record.summary.checkpoint_id = Uuid::new_v4().hyphenated();
    std::string workspace_id = entry->workspace_id;
    // Read before the head is changed, so the new record names its predecessor: with head A, a new
    // checkpoint B stores A as its source, and the head then becomes B.
    CO_TRY(auto source,
           co_await workspace::read_lineage_head(pool_, workspaces_.checkpoints_root, workspace_id));
    record.source_checkpoint_id = std::move(source);
    record.summary.workspace_id = entry->workspace_id;
    record.summary.name = std::move(name);
    record.summary.metadata = std::move(metadata);
    record.summary.created_at_ms = host::unix_time_ms(std::chrono::system_clock::now());

    // The lease is filled from the active entry, because the running sandbox already holds the
    // workspace and its image path is known.
    workspace::WorkspaceLease lease;
    lease.workspace_id = entry->workspace_id;
    lease.disk_path = entry->workspace_image;
    // create_checkpoint consumes its record, so it gets a copy and the original is returned to the
    // caller.
    WorkspaceCheckpointRecord stored = record;
    CO_TRY_VOID(co_await workspace::create_checkpoint(pool_, workspaces_.checkpoints_root, std::move(lease),
                                                      std::move(stored)));
    std::optional<std::string> head = record.summary.checkpoint_id;
    // The head moves last. If storing the checkpoint fails, the function has already returned and
    // the head still names the earlier one.
    CO_TRY_VOID(co_await workspace::set_lineage_head(pool_, workspaces_.checkpoints_root,
                                                     std::move(workspace_id), std::move(head)));
    co_return record;
}

}  // namespace tavrok::runtime

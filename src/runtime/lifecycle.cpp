// Launch and destroy of sandboxes, and the guard that keeps a workspace claimed while a VM may
// still have its image open.

#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <system_error>

#include "guest_transport/bridge.hpp"
#include "host/log_event.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/runtime_service.hpp"
#include "workspace/checkpoints.hpp"

namespace tavrok::runtime {
namespace {

std::uint64_t now_ms() { return host::unix_time_ms(std::chrono::system_clock::now()); }

// A launch's claim on its workspace; released on every way out unless handed on.
class WorkspaceClaim {
public:
    // The constructor reserves nothing. Build a claim only after reserve_workspace has succeeded,
    // or the destructor would release a workspace that belongs to another launch.
    WorkspaceClaim(std::shared_ptr<RuntimeRegistry> registry, std::string workspace_id)
        : registry_(std::move(registry)), workspace_id_(std::move(workspace_id)) {}
    // Two copies would release the same workspace twice, and the second release could free a claim
    // that another launch had taken in between.
    WorkspaceClaim(const WorkspaceClaim&) = delete;
    WorkspaceClaim& operator=(const WorkspaceClaim&) = delete;
    ~WorkspaceClaim() {
        if (registry_) registry_->release_workspace(workspace_id_);
    }
    // Afterwards the destructor does nothing, so the duty to release must already have a new
    // owner: the active entry or retire_instance.
    void hand_on() { registry_.reset(); }

private:
    std::shared_ptr<RuntimeRegistry> registry_;
    std::string workspace_id_;
};

// Keeps the workspace claimed until the runner has really ended.
Task<void> release_when_ended(std::shared_ptr<BackendInstance> instance,
                              std::shared_ptr<RuntimeRegistry> registry, std::string workspace_id,
                              Uuid sandbox_id) {
    // This coroutine runs detached and outlives its caller, so it takes the instance, the registry
    // and the id by value. The wait has no limit: a runner that does not end keeps its workspace
    // claimed.
    co_await instance->wait_ended();
    host::log_event("runtime", fmt::format("runner ended sandbox_id={} workspace_id={}",
                                           sandbox_id.hyphenated(), workspace_id));
    registry->release_workspace(workspace_id);
}

Result<bool> path_exists(const std::filesystem::path& path, std::string_view context) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as existing. A missing path
    // may set an error code too; that case is let through and comes out as false, while other
    // errors are reported.
    const auto status = std::filesystem::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return host::io_failure(context, host::IoError::from_errno(error.value()));
    return std::filesystem::exists(status);
}

}  // namespace

// Takes over the release of the workspace, so the caller must hand on its own claim first. The
// release happens at once after a good stop, or in the background when the runner ends. A failed
// stop is only logged, which leaves the caller free to report the error that led here.
Task<void> SandboxRuntime::retire_instance(std::shared_ptr<BackendInstance> instance,
                                           std::string workspace_id, std::string_view reason,
                                           Uuid sandbox_id) {
    auto stopped = co_await instance->stop();
    if (stopped) {
        registry_->release_workspace(workspace_id);
        co_return;
    }
    host::log_event("runtime",
                    fmt::format("stopping sandbox after {} failed sandbox_id={} workspace_id={} error={}",
                                reason, sandbox_id.hyphenated(), workspace_id, stopped.error().text()));
    // The wait is spawned instead of awaited, so the caller can report its failure without waiting
    // for a runner that would not stop.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor,
                   release_when_ended(std::move(instance), registry_, std::move(workspace_id), sandbox_id),
                   asio::detached);
}

Task<Result<SandboxPaths>> SandboxRuntime::prepare_run_root() {
    auto recycled = registry_->take_recycled_paths();
    // A reused run root still gets a fresh id, since every path and log line of a run is tied to
    // its own sandbox id.
    const Uuid sandbox_id = Uuid::new_v4();
    SandboxPaths paths = sandbox_paths_for(workspaces_.state_dir, sandbox_id);

    // The lambda owns copies of both path sets and touches the file system only on the blocking
    // pool, which keeps slow disk calls off the coroutine's executor.
    auto work = [recycled = std::move(recycled), paths]() -> Result<void> {
        if (!recycled) {
            TRY(workspace::ensure_private_dir_sync(paths.run_root));
            TRY(workspace::ensure_private_dir_sync(paths.runtime_dir));
            return {};
        }
        const bool root_exists = TRY(path_exists(recycled->run_root, "checking recycled run root"));
        if (root_exists) {
            std::error_code error;
            // The directory is renamed, not copied: runs/<old id> becomes runs/<new id> with its
            // contents. The target must not be in use, which the fresh id takes care of.
            std::filesystem::rename(recycled->run_root, paths.run_root, error);
            if (error)
                return host::io_failure("recycling run root", host::IoError::from_errno(error.value()));
            TRY(workspace::ensure_private_dir_sync(paths.runtime_dir));
        } else {
            TRY(workspace::ensure_private_dir_sync(paths.run_root));
            TRY(workspace::ensure_private_dir_sync(paths.runtime_dir));
        }
        // A socket that lies outside the run root did not move with the rename, so it is deleted
        // under its old name. When the old path no longer exists there is nothing to do.
        if (recycled->bridge_socket_path.compare(paths.bridge_socket_path) != 0) {
            const bool socket_exists =
                TRY(path_exists(recycled->bridge_socket_path, "checking recycled vsock socket path"));
            if (socket_exists) {
                std::error_code error;
                std::filesystem::remove(recycled->bridge_socket_path, error);
                if (error)
                    return host::io_failure("removing recycled vsock socket path",
                                            host::IoError::from_errno(error.value()));
            }
        }
        return {};
    };
    CO_TRY_VOID(co_await host::run_blocking(pool_, "preparing sandbox run root", std::move(work)));
    co_return paths;
}

Task<Result<SandboxSummary>> SandboxRuntime::launch_sandbox(SandboxLaunchRequest request) {
    // Checked before anything is claimed or created, so this refusal has nothing to undo.
    if (config_.isolation_mode == IsolationMode::Secure && request.limits.network_enabled)
        co_return std::unexpected(
            host::invalid_configuration_error("networking is unsupported in secure isolation mode"));
    // Checking and claiming in one step keeps two concurrent launches of one workspace apart.
    if (!registry_->reserve_workspace(request.workspace_id))
        co_return std::unexpected(host::invalid_configuration_error(
            fmt::format("workspace {} already has an active sandbox", request.workspace_id)));
    // Must follow the reservation directly. From here on an early return releases the workspace
    // through the destructor, until hand_on passes that duty along.
    WorkspaceClaim claim(registry_, request.workspace_id);

    // The restore comes before the disk is looked up and the VM started, since a running VM would
    // have the image open. Only its failure matters here; the returned record is not used.
    if (request.restore_checkpoint_id) {
        CO_TRY(auto restored, co_await workspace::restore_workspace_checkpoint(
                                  pool_, workspaces_, request.workspace_id, *request.restore_checkpoint_id));
        (void)restored;
    }
    CO_TRY(auto lease, co_await workspace::ensure_workspace_disk(pool_, workspaces_, request.workspace_id));
    CO_TRY(auto paths, co_await prepare_run_root());
    const Uuid sandbox_id = paths.sandbox_id;

    host::log_event(
        "runtime",
        fmt::format("launching sandbox_id={} workspace_id={} run_root={} runner_log={} guest_console_log={}",
                    sandbox_id.hyphenated(), lease.workspace_id, paths.run_root.string(),
                    paths.runner_log_path.string(), paths.guest_console_log_path.string()));

    // The wait for a boot slot is not part of the boot: the boot time-out starts after it.
    auto boot_slot = boot_slots_->try_acquire();
    // A slot is tried for first so that the log line appears only when the launch really has to
    // wait. The workspace stays claimed during the wait, so a second launch of it is refused and
    // does not queue.
    if (!boot_slot.owns_lock()) {
        host::log_event("runtime", fmt::format("launch waiting for a boot slot sandbox_id={} workspace_id={}",
                                               sandbox_id.hyphenated(), lease.workspace_id));
        boot_slot = co_await boot_slots_->acquire();
    }

    BackendLaunchSpec spec;
    spec.sandbox_id = sandbox_id;
    spec.limits = request.limits;
    // Copied and not moved, because the paths are needed again for the diagnosis of a failure and
    // for the active entry.
    spec.paths = paths;
    spec.guest = config_.guest;
    spec.workspace_image = lease.disk_path;
    spec.cgroup_parent = config_.cgroup_parent;
    spec.runner_log_limit_bytes = config_.runner_log_limit_bytes;
    spec.isolation_mode = config_.isolation_mode;
    auto launched = co_await backend_->launch(std::move(spec));
    if (!launched) {
        // The error is enriched before it is logged, so the daemon log and the caller see the same
        // text. No instance was handed back, so there is nothing to retire and the claim's
        // destructor releases the workspace.
        auto error = enrich_launch_error(paths, "backend launch", std::move(launched).error());
        log_launch_failure(lease.workspace_id, paths, "backend launch", error);
        co_return std::unexpected(std::move(error));
    }
    auto instance = launched->instance;

    guest_rpc::GuestRpcLimits limits;
    // Without a configured silence limit, the default of GuestRpcLimits stays in force.
    if (config_.guest.silence_limit)
        limits.silence_limit =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(*config_.guest.silence_limit);
    auto connected = co_await guest_transport::connect_guest_rpc(
        pool_, launched->bridge_socket_path, config_.guest.boot_timeout, std::move(limits));
    // The slot is given back as soon as the connect attempt ends, whether it worked or not.
    // Stopping a failed VM or hashing a large workspace then does not keep other launches from
    // booting.
    boot_slot.unlock();
    if (!connected) {
        auto error = enrich_launch_error(paths, "guest connect", std::move(connected).error());
        log_launch_failure(lease.workspace_id, paths, "guest connect", error);
        // The runner may hold the workspace image open: stop it before the failure is reported,
        // and keep the workspace claimed until it is gone.
        claim.hand_on();
        co_await retire_instance(std::move(instance), lease.workspace_id, "guest connect", sandbox_id);
        co_return std::unexpected(std::move(error));
    }
    guest_rpc::GuestRpcClient client = std::move(*connected);

    SandboxSummary summary;
    summary.limits = request.limits;
    summary.workspace_id = lease.workspace_id;
    summary.sandbox_id = sandbox_id;
    // The start time is taken once the guest has connected, before the baseline snapshot, so the
    // time spent hashing counts as running time.
    summary.started_at_ms = now_ms();
    summary.state = SandboxState::Running;
    host::log_event("runtime", fmt::format("sandbox ready sandbox_id={} workspace_id={}",
                                           sandbox_id.hyphenated(), lease.workspace_id));

    // No time-out of its own: a large workspace takes long to hash; a silent guest fails it.
    guest_rpc::TimeLimit unbounded;
    // The baseline is the workspace as it was at launch. destroy_sandbox and checkpoint compare
    // later snapshots with it, so a launch without one fails instead of running with no reference
    // point.
    auto baseline = co_await client.guest_snapshot_workspace(std::move(unbounded));
    if (!baseline) {
        client.disconnect();
        // The claim is handed on before retire_instance runs, because that call releases the
        // workspace itself. A second release by the destructor could free a claim that another
        // launch had taken meanwhile.
        claim.hand_on();
        co_await retire_instance(std::move(instance), lease.workspace_id, "baseline snapshot", sandbox_id);
        co_return std::unexpected(std::move(baseline).error());
    }

    auto entry = std::make_shared<ActiveSandbox>(summary, std::move(*baseline), paths, lease.workspace_id,
                                                 lease.disk_path, std::move(instance), std::move(client));
    // Only now can other operations find the sandbox by its id. The claim is handed on after the
    // insert, so at no point is the workspace without an owner; from here destroy_sandbox releases
    // it.
    registry_->insert_active(std::move(entry));
    claim.hand_on();
    co_return summary;
}

Task<Result<DestroyedSandbox>> SandboxRuntime::destroy_sandbox(Uuid sandbox_id) {
    // A repeated destroy of a finished sandbox gets the recorded result again and no error.
    if (auto earlier = registry_->find_destroyed(sandbox_id)) co_return std::move(*earlier);
    // The workspace stays claimed past the removal until the VM is known to be gone.
    auto entry = registry_->remove_active_keeping_workspace(sandbox_id);
    if (!entry) co_return std::unexpected(unknown_active_sandbox_error(sandbox_id));
    const std::string id_text = sandbox_id.hyphenated();
    host::log_event("runtime", fmt::format("destroying sandbox_id={} workspace_id={} run_root={}", id_text,
                                           entry->workspace_id, entry->paths.run_root.string()));

    // Each guest step is bounded: a guest that stays connected but never answers must not hold up
    // the stop of its VM. Failures are logged and the teardown goes on.
    const auto log_step_failure = [&](std::string_view step, const host::HostError& error) {
        host::log_event("runtime",
                        fmt::format("destroy step {} failed sandbox_id={} workspace_id={} error={}", step,
                                    id_text, entry->workspace_id, error.text()));
    };
    // A template that every step copies, because the calls consume their limit. The limit holds
    // per step, so sync, snapshot, final sync and shutdown can together take four times
    // guest_step_timeout_.
    const guest_rpc::TimeLimit step_limit =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(guest_step_timeout_);

    {
        auto limit = step_limit;
        auto synced = co_await entry->client.guest_sync_workspace(std::move(limit));
        if (!synced) log_step_failure("sync", synced.error());
    }
    std::vector<WorkspaceChange> changes;
    {
        auto limit = step_limit;
        auto snapshot = co_await entry->client.guest_snapshot_workspace(std::move(limit));
        // Without a snapshot the change list stays empty, but the VM must still be stopped: the
        // sandbox has left the registry and nothing else could reach it.
        if (snapshot) {
            // The comparison is with the state at launch, so the list covers the whole run even if
            // checkpoints were made in between.
            changes = host::diff_workspace_snapshots(entry->baseline, *snapshot);
        } else {
            log_step_failure("snapshot", snapshot.error());
        }
    }
    SandboxSummary final_summary = entry->mark_stopped();
    {
        auto limit = step_limit;
        auto synced = co_await entry->client.guest_sync_workspace(std::move(limit));
        if (!synced) log_step_failure("final sync", synced.error());
    }
    {
        auto limit = step_limit;
        auto acknowledged = co_await entry->client.shutdown_guest(std::move(limit));
        if (!acknowledged) log_step_failure("shutdown", acknowledged.error());
    }

    // Called whether or not the guest acknowledged the shutdown, since the guest's answer does not
    // prove that the runner has ended.
    auto stopped = co_await entry->instance->stop();
    if (!stopped) {
        host::log_event("runtime", fmt::format("destroy stop failed sandbox_id={} workspace_id={} error={}",
                                               id_text, entry->workspace_id, stopped.error().text()));
        // The runner may still be using the image and the run root, so the paths are not recycled
        // and no result is recorded. The background task only releases the workspace, once the
        // runner has ended.
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor,
                       release_when_ended(entry->instance, registry_, entry->workspace_id, sandbox_id),
                       asio::detached);
        co_return std::unexpected(std::move(stopped).error());
    }
    // Safe to reach only after a successful stop: from this line on, another launch may claim the
    // workspace and open its image.
    registry_->release_workspace(entry->workspace_id);

    // prepare_run_root may pick these paths up for a later launch and rename the directory, which
    // is why they are offered only after the VM has stopped.
    registry_->recycle_paths(entry->paths, config_.warm_pool_size);
    DestroyedSandbox destroyed{final_summary, std::move(changes)};
    registry_->record_destroyed(sandbox_id, destroyed);
    host::log_event("runtime",
                    fmt::format("destroyed sandbox_id={} workspace_id={}", id_text, entry->workspace_id));
    co_return destroyed;
}

Task<Result<WorkspaceCheckpointRecord>> SandboxRuntime::restore_checkpoint(std::string workspace_id,
                                                                           std::string checkpoint_id) {
    // Claimed for the copy, so a launch of the workspace cannot start in the middle of it.
    if (!registry_->reserve_workspace(workspace_id))
        co_return std::unexpected(host::invalid_configuration_error(
            fmt::format("workspace {} is currently attached to an active sandbox", workspace_id)));
    WorkspaceClaim claim(registry_, workspace_id);
    // The co_await matters: the claim lives in this coroutine's frame, so the workspace is
    // released only when the restore has ended, with success or failure.
    co_return co_await workspace::restore_workspace_checkpoint(pool_, workspaces_, std::move(workspace_id),
                                                               std::move(checkpoint_id));
}

}  // namespace tavrok::runtime

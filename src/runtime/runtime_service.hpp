#pragma once

// The daemon's sandbox runtime: launches sandboxes through the backend, keeps them in the
// registry and performs every guest operation the BOX service asks for.

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>

#include "config/daemon_config.hpp"
#include "runtime/backend.hpp"
#include "runtime/registry.hpp"
#include "runtime/service.hpp"
#include "workspace/workspace_store.hpp"

namespace tavrok::runtime {

// How long one guest exchange of runtime_stats or of a destroy step may wait for its answer.
inline constexpr std::chrono::milliseconds kGuestStepTimeout{10'000};

class SandboxRuntime final : public RuntimeService, public std::enable_shared_from_this<SandboxRuntime> {
public:
    // `pool` runs the blocking file work and must outlive the runtime. `boot_slots`: how many
    // sandboxes may boot at once (0: as many as the host has CPUs for this process).
    static std::shared_ptr<SandboxRuntime> create(
        config::DaemonConfig config, workspace::WorkspaceStore workspaces,
        std::shared_ptr<SandboxBackend> backend, std::shared_ptr<RuntimeRegistry> registry,
        asio::thread_pool& pool, std::chrono::milliseconds guest_step_timeout = kGuestStepTimeout,
        std::size_t boot_slots = 0);

    Task<Result<std::vector<SandboxSummary>>> list_sandboxes(bool include_destroyed) override;
    Task<Result<SandboxSummary>> launch(SandboxLaunchRequest request) override;
    Task<Result<DestroyedSandbox>> destroy(Uuid sandbox_id) override;
    Task<Result<std::vector<FileNode>>> list_files(Uuid sandbox_id, std::string path) override;
    Task<Result<ReadFileResult>> read_file(Uuid sandbox_id, std::string path, std::uint64_t limit) override;
    Task<Result<void>> write_file(Uuid sandbox_id, std::string path, std::vector<std::uint8_t> data,
                                  bool create_parents) override;
    Task<Result<void>> make_dir(Uuid sandbox_id, std::string path, bool recursive) override;
    Task<Result<void>> remove_path(Uuid sandbox_id, std::string path, bool recursive) override;
    Task<Result<ExecEventStream>> exec(Uuid sandbox_id, guest_rpc::GuestExecRequest request) override;
    Task<Result<OpenedShell>> open_shell(Uuid sandbox_id, guest_rpc::GuestShellRequest request) override;
    Task<Result<BoxRuntimeUsage>> runtime_stats(Uuid sandbox_id) override;
    Task<Result<void>> sync_workspace(Uuid sandbox_id) override;
    Task<Result<WorkspaceCheckpointRecord>> checkpoint(Uuid sandbox_id, std::optional<std::string> name,
                                                       host::json::StringMap metadata) override;
    Task<Result<WorkspaceCheckpointRecord>> restore_checkpoint(std::string workspace_id,
                                                               std::string checkpoint_id) override;

    const std::shared_ptr<RuntimeRegistry>& registry() const { return registry_; }

    SandboxRuntime(config::DaemonConfig config, workspace::WorkspaceStore workspaces,
                   std::shared_ptr<SandboxBackend> backend, std::shared_ptr<RuntimeRegistry> registry,
                   asio::thread_pool& pool, std::chrono::milliseconds guest_step_timeout,
                   std::size_t boot_slots);

private:
    Task<Result<SandboxSummary>> launch_sandbox(SandboxLaunchRequest request);
    Task<Result<SandboxPaths>> prepare_run_root();
    // Stops a VM that will not be used. The workspace claim ends once the VM is gone: at once
    // when the stop succeeds, otherwise when the runner has really ended.
    Task<void> retire_instance(std::shared_ptr<BackendInstance> instance, std::string workspace_id,
                               std::string_view reason, Uuid sandbox_id);
    Task<Result<DestroyedSandbox>> destroy_sandbox(Uuid sandbox_id);

    const config::DaemonConfig config_;
    const workspace::WorkspaceStore workspaces_;
    const std::shared_ptr<SandboxBackend> backend_;
    const std::shared_ptr<RuntimeRegistry> registry_;
    asio::thread_pool& pool_;
    const std::chrono::milliseconds guest_step_timeout_;
    // Boots beyond the host's CPUs take turns: more at once than it can run only slow each other
    // past the boot time-out.
    std::unique_ptr<host::AsyncSemaphore> boot_slots_;
};

// Relays an exec's events from `input` into a new stream that holds `permit`; the relay task ends
// after the exit, when the input ends, or when the caller drops the returned stream.
ExecEventStream forward_exec_events(asio::any_io_executor executor, ExecEventStream input, ExecPermit permit);

}  // namespace tavrok::runtime

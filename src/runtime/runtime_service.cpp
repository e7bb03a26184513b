#include "runtime/runtime_service.hpp"

#include <fmt/format.h>

namespace tavrok::runtime {

std::shared_ptr<SandboxRuntime> SandboxRuntime::create(config::DaemonConfig config,
                                                       workspace::WorkspaceStore workspaces,
                                                       std::shared_ptr<SandboxBackend> backend,
                                                       std::shared_ptr<RuntimeRegistry> registry,
                                                       asio::thread_pool& pool,
                                                       std::chrono::milliseconds guest_step_timeout) {
    return std::make_shared<SandboxRuntime>(std::move(config), std::move(workspaces), std::move(backend),
                                            std::move(registry), pool, guest_step_timeout);
}

SandboxRuntime::SandboxRuntime(config::DaemonConfig config, workspace::WorkspaceStore workspaces,
                               std::shared_ptr<SandboxBackend> backend,
                               std::shared_ptr<RuntimeRegistry> registry, asio::thread_pool& pool,
                               std::chrono::milliseconds guest_step_timeout)
    : config_(std::move(config)),
      workspaces_(std::move(workspaces)),
      backend_(std::move(backend)),
      registry_(std::move(registry)),
      pool_(pool),
      guest_step_timeout_(guest_step_timeout) {}

Task<Result<std::vector<SandboxSummary>>> SandboxRuntime::list_sandboxes(bool include_destroyed) {
    co_return registry_->list(include_destroyed);
}

Task<Result<SandboxSummary>> SandboxRuntime::launch(SandboxLaunchRequest request) {
    co_return co_await launch_sandbox(std::move(request));
}

Task<Result<DestroyedSandbox>> SandboxRuntime::destroy(Uuid sandbox_id) {
    co_return co_await destroy_sandbox(sandbox_id);
}

}  // namespace tavrok::runtime

/*
 * Sets up the runtime's shared parts and answers list, launch and destroy. Listing is read
 * straight from the registry, while launch and destroy wait for the private tasks that do the
 * work. The boot semaphore made in the constructor is sized from the caller's number or from the
 * CPUs this process may use.
 */
#include "runtime/runtime_service.hpp"

#include <fmt/format.h>
#include <sched.h>

namespace tavrok::runtime {

namespace {

// The CPUs this process may run on; at least one.
std::size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the CPUs allowed, not those installed: pinned to CPUs 0-3 of a
    // 64-CPU host, this gives 4. If the call fails, for example because the host's mask is larger
    // than cpu_set_t, the answer is 1, so the boot semaphore still has a slot.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return 1;
}

}  // namespace

std::shared_ptr<SandboxRuntime> SandboxRuntime::create(
    config::DaemonConfig config, workspace::WorkspaceStore workspaces,
    std::shared_ptr<SandboxBackend> backend, std::shared_ptr<RuntimeRegistry> registry,
    asio::thread_pool& pool, std::chrono::milliseconds guest_step_timeout, std::size_t boot_slots) {
    // The object must be owned by a shared_ptr from the start, because shared_from_this throws
    // without one. make_shared also needs the constructor to be public.
    return std::make_shared<SandboxRuntime>(std::move(config), std::move(workspaces), std::move(backend),
                                            std::move(registry), pool, guest_step_timeout, boot_slots);
}

SandboxRuntime::SandboxRuntime(config::DaemonConfig config, workspace::WorkspaceStore workspaces,
                               std::shared_ptr<SandboxBackend> backend,
                               std::shared_ptr<RuntimeRegistry> registry, asio::thread_pool& pool,
                               std::chrono::milliseconds guest_step_timeout, std::size_t boot_slots)
    : config_(std::move(config)),
      workspaces_(std::move(workspaces)),
      backend_(std::move(backend)),
      registry_(std::move(registry)),
      pool_(pool),
      guest_step_timeout_(guest_step_timeout),
      boot_slots_(std::make_unique<host::AsyncSemaphore>(pool.get_executor(),
                                                         boot_slots != 0 ? boot_slots : available_cpus())) {}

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

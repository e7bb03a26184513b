#pragma once

// The handle of one launched runner process: stop gives the guest's power-off a short grace, then
// kills and reaps the runner and removes its cgroup.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "backend/libzerp/config.hpp"
#include "host/async.hpp"
#include "host/error.hpp"
#include "host/process.hpp"
#include "runtime/backend.hpp"

namespace tavrok::backend::libzerp {

// How long a runner may take to end by itself after the guest was asked to power off.
inline constexpr std::chrono::milliseconds kProcessStopGrace{2000};

// Removes a sandbox cgroup directory once nothing runs in it; a failure is logged (target
// "runtime") and otherwise ignored.
void remove_sandbox_cgroup(const std::filesystem::path& directory);

// The runner process, shared behind an asynchronous mutex until the first stop takes it.
struct SharedRunner {
    explicit SharedRunner(asio::any_io_executor executor) : mutex(std::move(executor)) {}
    host::AsyncMutex mutex;
    std::optional<host::ChildProcess> process;
};

// (runner, can_force_stop): a runner process can always be ended from the host.
std::pair<std::shared_ptr<SharedRunner>, bool> share_runner_process(asio::any_io_executor executor,
                                                                    host::ChildProcess child);

class LibzerpInstance final : public runtime::BackendInstance {
public:
    // `cgroup` is the sandbox cgroup directory to remove once the runner is reaped, if any.
    LibzerpInstance(asio::any_io_executor executor, std::pair<std::shared_ptr<SharedRunner>, bool> runner,
                    std::optional<std::filesystem::path> cgroup);
    // A runner never stopped keeps running; a detached task still reaps it when it ends.
    ~LibzerpInstance() override;

    // Waits up to 2 s for the runner to end; otherwise SIGKILL (Io "killing libzerp runner
    // process") and reaping (Io "waiting for libzerp runner process exit"). Later calls succeed
    // at once.
    Task<Result<void>> stop() override;
    std::pair<bool, bool> can_force_stop() const override { return {can_force_stop_, true}; }
    Task<void> wait_ended() override;

    pid_t pid() const { return pid_; }

private:
    asio::any_io_executor executor_;
    std::shared_ptr<SharedRunner> runner_;
    bool can_force_stop_;
    std::optional<std::filesystem::path> cgroup_;
    pid_t pid_;
    // Our own pidfd of the runner: readable once it has ended, reaped or not.
    base::Fd pidfd_;
};

}  // namespace tavrok::backend::libzerp

/*
 * Lets a test drive coroutines from ordinary blocking code and watch a fake runner live and die as
 * a real process. A launch records its spec, resets the logs, writes the config, spawns the runner
 * and wraps the child in an instance. That instance's detached thread waits for the process and
 * sets a shared flag, which stopping and waiting poll from the event loop. The backend's recorded
 * lists are guarded by its mutex, but its public settings are read without it, so set them before
 * a launch begins.
 */
#pragma once

// Shared pieces of the runtime tests: a temporary state directory, an event loop that runs tasks
// to completion, and a SandboxBackend that starts the fake runner as a real process.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/log_event.hpp"
#include "host/process.hpp"
#include "host/records/runner_config.hpp"
#include "runtime/backend.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tavrok::runtime::testing_support {

namespace fs = std::filesystem;
using tavrok::test_support::read_file;
using tavrok::test_support::write_file;
namespace asio = host::asio;

using TempDir = tavrok::test_support::TempDir;

// An io_context on two threads and a blocking pool, as the daemon has them.
class Loop {
public:
    // The work guard keeps `run()` from returning while no task is queued; without it both threads
    // could finish before the first `start`.
    Loop() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // `stop()` makes both threads leave `run()` without finishing pending tasks, so a future still
    // outstanding gets no value. The threads are joined here because they use `io_`, which is
    // destroyed after this body.
    ~Loop() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
        pool_.join();
    }
    // Blocks the calling thread until the task ends, and rethrows an exception that escaped it.
    // Call it from outside the loop: a call on a loop thread holds one of the two threads
    // meanwhile.
    template <typename T>
    T run(host::Task<T> task) {
        return start(std::move(task)).get();
    }
    template <typename T>
    std::future<T> start(host::Task<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future);
    }
    asio::io_context& io() { return io_; }
    asio::thread_pool& pool() { return pool_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool pool_{4};
    std::vector<std::thread> threads_;
};

// Polls `condition` every 10 ms for up to `limit`.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check, so a condition that came true during the final sleep still counts, and a
    // limit of 0 still tests it once.
    return condition();
}

// Signal 0 delivers nothing and just checks that the pid can be signalled. A child that has exited
// but is not yet reaped still counts as alive.
inline bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The runner as a real child process. A thread reaps it, so "ended" means reaped.
class FakeRunnerInstance final : public BackendInstance {
public:
    struct State {
        std::atomic<bool> ended{false};
        std::atomic<int> stop_calls{0};
        std::atomic<bool> killed{false};
    };

    // `pid_` is read before `child` moves into the thread. The thread captures the shared state
    // rather than `this`, so the instance may be destroyed while the process is still running.
    FakeRunnerInstance(host::ChildProcess child, bool fail_stop) : pid_(child.pid()), fail_stop_(fail_stop) {
        auto state = state_;
        std::thread([child = std::move(child), state]() mutable {
            (void)child.wait();
            state->ended = true;
        }).detach();
    }

    // Sends no signal at first: the runner has 2000 ms to exit by itself, then gets SIGKILL. Each
    // call is counted, including scripted failures and repeats.
    Task<Result<void>> stop() override {
        state_->stop_calls++;
        Result<void> result;
        if (fail_stop_) {
            result = std::unexpected(host::backend_failure_error("scripted stop failure"));
            co_return result;
        }
        // The first call to get here does the waiting; later ones return success at once, even if
        // that wait is still going on. A scripted failure returns earlier and leaves this flag
        // unset.
        if (stopped_.exchange(true)) co_return result;
        const std::chrono::milliseconds grace(2000);
        const bool ended = co_await poll_ended(grace);
        if (!ended) {
            // Set before the signal, so whoever sees `ended` after this kill also sees `killed`.
            state_->killed = true;
            ::kill(pid_, SIGKILL);
            const std::chrono::milliseconds forever(3600 * 1000);
            co_await poll_ended(forever);
        }
        co_return result;
    }
    std::pair<bool, bool> can_force_stop() const override { return {true, true}; }
    Task<void> wait_ended() override {
        const std::chrono::milliseconds forever(3600 * 1000);
        co_await poll_ended(forever);
    }

    pid_t pid() const { return pid_; }
    const std::shared_ptr<State>& state() const { return state_; }

private:
    // The flag is set by a plain thread that cannot resume a coroutine, hence the polling. The
    // timer frees the loop thread between checks, and the flag is tested before the deadline, so
    // an already reaped process gives true at once.
    Task<bool> poll_ended(std::chrono::milliseconds limit) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!state_->ended) {
            if (std::chrono::steady_clock::now() >= deadline) co_return false;
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return true;
    }

    pid_t pid_;
    bool fail_stop_;
    std::atomic<bool> stopped_{false};
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Starts the fake runner the way the libzerp backend starts the real one: configuration file,
// fresh empty logs, "__libzerp-runner <config>", output into the runner log.
class FakeRunnerBackend final : public SandboxBackend {
public:
    // Extra environment for the runner (TAVROK_FAKE_GUEST, TAVROK_FAKE_WORKSPACE).
    std::vector<std::string> extra_environment;
    // Copied into each instance at launch; changing it later does not affect runners already
    // started.
    bool fail_stop = false;
    // When set, launch writes this line into the runner log and fails with this error.
    std::optional<std::pair<std::string, host::HostError>> scripted_failure;

    std::vector<std::shared_ptr<FakeRunnerInstance>> instances() {
        std::lock_guard lock(mutex_);
        return instances_;
    }
    std::vector<BackendLaunchSpec> specs() {
        std::lock_guard lock(mutex_);
        return specs_;
    }
    // When each launch began, in milliseconds since the Unix epoch.
    std::vector<std::uint64_t> launched_at_ms() {
        std::lock_guard lock(mutex_);
        return launched_at_ms_;
    }

    ~FakeRunnerBackend() override {
        for (auto& instance : instances_) ::kill(instance->pid(), SIGKILL);
    }

    Task<Result<BackendLaunch>> launch(BackendLaunchSpec spec) override {
        co_return launch_now(std::move(spec));
    }
    std::string_view name() const override { return "fake-runner"; }

private:
    Result<BackendLaunch> launch_now(BackendLaunchSpec spec) {
        {
            // Recorded before anything can fail, so a failed launch is listed here but not in
            // `instances_`: one failure and then one success give two specs and one instance. Both
            // pushes share the lock, which keeps their indexes matched.
            std::lock_guard lock(mutex_);
            specs_.push_back(spec);
            launched_at_ms_.push_back(host::unix_time_ms(std::chrono::system_clock::now()));
        }
        const auto& paths = spec.paths;
        std::error_code ignored;
        fs::remove(paths.bridge_socket_path, ignored);
        // Creates the log as well as emptying it; the `open` below has no O_CREAT and relies on
        // that.
        write_file(paths.runner_log_path, "");
        write_file(paths.guest_console_log_path, "");
        // Not cleared after use, so later launches fail the same way until the test resets it.
        if (scripted_failure) {
            write_file(paths.runner_log_path, scripted_failure->first + "\n");
            return std::unexpected(scripted_failure->second);
        }
        host::LibzerpRunnerConfig config;
        config.kernel_image = spec.guest.kernel_image;
        config.rootfs_image = spec.guest.rootfs_image;
        config.workspace_image = spec.workspace_image;
        config.runtime_dir = paths.runtime_dir;
        config.console_output_path = paths.guest_console_log_path;
        config.guest_agent_path = spec.guest.guest_agent_path;
        config.cpu_cores = spec.limits.cpu_cores;
        config.memory_mb = spec.limits.memory_mb;
        config.tmpfs_mib = spec.guest.guest_tmpfs_mib;
        config.max_processes = spec.limits.max_processes;
        config.network_enabled = spec.limits.network_enabled;
        config.guest_vsock_port = spec.guest.guest_vsock_port;
        config.vsock_socket = paths.bridge_socket_path;
        config.isolation_mode = spec.isolation_mode;
        config.runner_log_limit_bytes = spec.runner_log_limit_bytes;
        auto text = host::encode_runner_config(config);
        if (!text)
            return std::unexpected(
                host::json_error_with_context("encoding libzerp runner config", text.error()));
        write_file(paths.runner_config_path, *text);

        host::ProcessSpec process;
        process.program = TAVROK_FAKE_RUNNER_PATH;
        process.args = {"__libzerp-runner", paths.runner_config_path.string()};
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        // Appended, not merged: a name already in `environ` ends up in the list twice.
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        process.environment = environment;
        // Both output streams share this descriptor, and O_APPEND puts each write at the current
        // end of the log.
        const int log = ::open(paths.runner_log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        process.stdout_stream = host::Stdio::descriptor(log);
        process.stderr_stream = host::Stdio::descriptor(log);
        auto child = host::spawn_process(process);
        ::close(log);
        if (!child) return std::unexpected(child.error());
        auto instance = std::make_shared<FakeRunnerInstance>(std::move(*child), fail_stop);
        {
            std::lock_guard lock(mutex_);
            // Shared with the returned launch, so a test can still inspect the state after the
            // caller drops its instance.
            instances_.push_back(instance);
        }
        BackendLaunch launched;
        launched.bridge_socket_path = paths.bridge_socket_path;
        launched.guest_vsock_port = spec.guest.guest_vsock_port;
        launched.instance = instance;
        return launched;
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeRunnerInstance>> instances_;
    std::vector<BackendLaunchSpec> specs_;
    std::vector<std::uint64_t> launched_at_ms_;
};

}  // namespace tavrok::runtime::testing_support

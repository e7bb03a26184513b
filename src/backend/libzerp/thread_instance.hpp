#pragma once

// The in-process way's runner thread: its outcome, the one-slot start-up handshake, and the
// BackendInstance that stops it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "backend/libzerp/config.hpp"
#include "backend/libzerp/loader.hpp"
#include "host/async.hpp"
#include "host/error.hpp"
#include "runtime/backend.hpp"

namespace tavrok::backend::libzerp {

inline constexpr std::string_view kRunnerThreadPanicked = "libzerp runner thread panicked";

// How long stop waits for a runner thread to end.
inline constexpr std::chrono::milliseconds kThreadStopTimeout{5000};

// What a runner thread ends with, visible before and without a join.
class RunnerThreadState {
public:
    RunnerThreadState();
    // Records the thread's end (an exception that escaped the body counts as a panic).
    void finish(Result<void> result);
    bool finished() const;
    // Waits up to `timeout` for the end; true when it came.
    bool wait_for(std::chrono::milliseconds timeout) const;
    // The thread's result; "libzerp runner thread panicked" for a panic. Only once finished.
    Result<void> result() const;
    // A descriptor that becomes readable at the end (owned by the state).
    int ended_fd() const { return ended_.get(); }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<Result<void>> result_;
    base::Fd ended_;
};

// A started runner thread: its join handle and shared outcome. Dropped unjoined, the thread is
// detached and runs on (never std::terminate).
struct RunnerThread {
    std::thread thread;
    std::shared_ptr<RunnerThreadState> state;

    RunnerThread(std::thread started, std::shared_ptr<RunnerThreadState> outcome)
        : thread(std::move(started)), state(std::move(outcome)) {}
    RunnerThread(RunnerThread&&) = default;
    RunnerThread& operator=(RunnerThread&&) = delete;
    ~RunnerThread() {
        if (thread.joinable()) thread.detach();
    }
};

// Starts `body` on a thread named `name` (cut to the kernel's 15 bytes). Io "spawning libzerp
// runner thread" when the thread cannot be made.
Result<RunnerThread> spawn_runner_thread(std::string name, std::function<Result<void>()> body);

// The start-up handshake: one report at most, from the runner thread to the launch.
class StartupChannel {
public:
    enum class Outcome { Report, Closed, TimedOut };
    struct Received {
        Outcome outcome = Outcome::TimedOut;
        std::optional<Result<int>> report;
    };

    // The thread's end; dropping it closes the channel.
    class Sender final : public StartupReportSender {
    public:
        explicit Sender(std::shared_ptr<StartupChannel> channel) : channel_(std::move(channel)) {}
        ~Sender() override;
        bool send(Result<int> report) override;

    private:
        std::shared_ptr<StartupChannel> channel_;
    };

    // Waits up to `timeout` for a report or the sender's end.
    Received receive(std::chrono::milliseconds timeout);
    // The launch has stopped listening; later sends fail.
    void close_receiver();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Result<int>> report_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

// The runner thread as an instance's handle.
struct SharedRunnerThread {
    explicit SharedRunnerThread(asio::any_io_executor executor) : mutex(std::move(executor)) {}
    ~SharedRunnerThread();
    host::AsyncMutex mutex;
    std::optional<RunnerThread> thread;
    int shutdown_eventfd = -1;  // the daemon's own duplicate, -1 when the VM offers none
};

// (runner, can_force_stop): a thread can be ended from the host only through a shutdown eventfd.
std::pair<std::shared_ptr<SharedRunnerThread>, bool> share_runner_thread(asio::any_io_executor executor,
                                                                         RunnerThread thread,
                                                                         int shutdown_eventfd);

class LibzerpThreadInstance final : public runtime::BackendInstance {
public:
    LibzerpThreadInstance(asio::thread_pool& pool,
                          std::pair<std::shared_ptr<SharedRunnerThread>, bool> runner,
                          std::chrono::milliseconds stop_timeout = kThreadStopTimeout);
    // A thread never stopped is detached and keeps running; a held eventfd is closed.
    ~LibzerpThreadInstance() override;

    // Signals the shutdown eventfd (if any and the thread still runs), then waits up to 5 s for
    // the thread: Timeout "timed out waiting for libzerp runner thread shutdown", the thread's
    // own error, or success. Later calls succeed at once.
    Task<Result<void>> stop() override;
    std::pair<bool, bool> can_force_stop() const override { return {can_force_stop_, true}; }
    Task<void> wait_ended() override;

private:
    asio::thread_pool& pool_;
    std::shared_ptr<SharedRunnerThread> runner_;
    bool can_force_stop_;
    std::chrono::milliseconds stop_timeout_;
    std::shared_ptr<RunnerThreadState> state_;
};

}  // namespace tavrok::backend::libzerp

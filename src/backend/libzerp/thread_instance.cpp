/*
 * Runs a VMM body on a thread of this process and lets coroutines watch and stop it. The thread
 * and its owners share a `RunnerThreadState`, whose result is announced through a condition
 * variable for blocking waiters and an eventfd for asynchronous ones. `StartupChannel` carries a
 * start-up report, with a descriptor or an error, from the thread to the launch.
 * `LibzerpThreadInstance::stop` takes the thread handle out of the shared holder, signals the
 * shutdown eventfd, waits on a pool and then joins, or detaches when the wait fails.
 */
#include "backend/libzerp/thread_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tavrok::backend::libzerp {

using host::IoError;

// A failed eventfd call does not throw; it leaves an invalid descriptor, which
// `spawn_runner_thread` checks before starting the thread.
RunnerThreadState::RunnerThreadState() : ended_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Stores the result before waking anyone, so a woken waiter finds it. The eventfd's count is never
// read back here, so it stays readable for watchers that come late.
void RunnerThreadState::finish(Result<void> result) {
    {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    changed_.notify_all();
    if (ended_.get() >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(ended_.get(), &one, sizeof one);
    }
}

bool RunnerThreadState::finished() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
}

bool RunnerThreadState::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return result_.has_value(); });
}

Result<void> RunnerThreadState::result() const {
    std::lock_guard lock(mutex_);
    if (!result_) return std::unexpected(host::backend_failure_error(kRunnerThreadPanicked));
    return *result_;
}

Result<RunnerThread> spawn_runner_thread(std::string name, std::function<Result<void>()> body) {
    auto state = std::make_shared<RunnerThreadState>();
    if (state->ended_fd() < 0)
        return host::io_failure("spawning libzerp runner thread", IoError::last_os_error());
    // Linux thread names hold 15 bytes plus the NUL, and a longer one is refused outright rather
    // than cut. "libzerp-runner-7" has 16 bytes and becomes "libzerp-runner-".
    if (name.size() > 15) name.resize(15);
    try {
        // The thread holds its own reference to the state, so it can still record its end after
        // being detached and dropped by its owners.
        std::thread thread([state, name = std::move(name), body = std::move(body)] {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            // An exception leaving a thread function would end the whole process, so it becomes a
            // stored failure instead.
            try {
                state->finish(body());
            } catch (...) {
                state->finish(std::unexpected(host::backend_failure_error(kRunnerThreadPanicked)));
            }
        });
        return RunnerThread(std::move(thread), std::move(state));
    } catch (const std::system_error& error) {
        return host::io_failure("spawning libzerp runner thread", IoError::from_errno(error.code().value()));
    }
}

// Setting the flag under the lock keeps `receive` from missing it between its check and its sleep.
StartupChannel::Sender::~Sender() {
    {
        std::lock_guard lock(channel_->mutex_);
        channel_->sender_gone_ = true;
    }
    channel_->changed_.notify_all();
}

// False when the receiver has closed or a report still sits in the slot. Nothing is stored then,
// and a descriptor in `report` is not closed here.
bool StartupChannel::Sender::send(Result<int> report) {
    {
        std::lock_guard lock(channel_->mutex_);
        if (channel_->receiver_gone_ || channel_->report_) return false;
        channel_->report_ = std::move(report);
    }
    channel_->changed_.notify_all();
    return true;
}

StartupChannel::Received StartupChannel::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return report_.has_value() || sender_gone_; });
    // The report is checked before the sender's end, so a thread that reports and exits at once
    // still counts as Report. Emptying the slot passes the descriptor to the caller, and
    // `close_receiver` will not close it.
    if (report_) return Received{.outcome = Outcome::Report, .report = std::exchange(report_, std::nullopt)};
    if (sender_gone_) return Received{.outcome = Outcome::Closed, .report = std::nullopt};
    return Received{.outcome = Outcome::TimedOut, .report = std::nullopt};
}

void StartupChannel::close_receiver() {
    // `send` takes the same lock, so a late report is either refused there or found in the slot
    // here.
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    // A report that arrived after the launch gave up is nobody's: close its descriptor.
    if (report_ && *report_ && **report_ >= 0) ::close(**report_);
    report_.reset();
}

// Ownership of `shutdown_eventfd` moves into the shared holder, which closes it unless `stop`
// takes it first.
std::pair<std::shared_ptr<SharedRunnerThread>, bool> share_runner_thread(asio::any_io_executor executor,
                                                                         RunnerThread thread,
                                                                         int shutdown_eventfd) {
    auto runner = std::make_shared<SharedRunnerThread>(std::move(executor));
    runner->thread.emplace(std::move(thread));
    runner->shutdown_eventfd = shutdown_eventfd;
    return {std::move(runner), shutdown_eventfd != -1};
}

// `state_` is read from `runner_`, so `runner_` must stay declared before it. The separate copy
// lets `wait_ended` work after `stop` has moved the thread out.
LibzerpThreadInstance::LibzerpThreadInstance(asio::thread_pool& pool,
                                             std::pair<std::shared_ptr<SharedRunnerThread>, bool> runner,
                                             std::chrono::milliseconds stop_timeout)
    : pool_(pool),
      runner_(std::move(runner.first)),
      can_force_stop_(runner.second),
      stop_timeout_(stop_timeout),
      state_(runner_->thread ? runner_->thread->state : nullptr) {}

SharedRunnerThread::~SharedRunnerThread() {
    // A thread never stopped is detached by its handle; the daemon's eventfd duplicate is closed.
    if (shutdown_eventfd >= 0) ::close(shutdown_eventfd);
}

LibzerpThreadInstance::~LibzerpThreadInstance() = default;

Task<Result<void>> LibzerpThreadInstance::stop() {
    std::optional<RunnerThread> thread;
    int shutdown_eventfd = -1;
    {
        // The lock covers only the handover. A second call finds no thread and succeeds at once,
        // even while the first is still waiting.
        auto guard = co_await runner_->mutex.lock();
        if (runner_->thread) {
            thread.emplace(std::move(*runner_->thread));
            runner_->thread.reset();
        }
        shutdown_eventfd = std::exchange(runner_->shutdown_eventfd, -1);
    }
    if (!thread) co_return Result<void>{};
    base::Fd eventfd(shutdown_eventfd);

    // A thread that has already ended needs no signal, and its VM may no longer be listening.
    if (eventfd.get() >= 0 && !thread->state->finished()) {
        const std::uint64_t one = 1;
        if (::write(eventfd.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            auto error = IoError::last_os_error();
            // The handle has already left the shared holder, so detaching here is final and a
            // later `stop` reports success.
            thread->thread.detach();
            co_return host::io_failure("writing libzerp shutdown eventfd", std::move(error));
        }
    }

    // The join itself runs on the blocking pool; this task only awaits it.
    auto wait = [state = thread->state, timeout = stop_timeout_] { return state->wait_for(timeout); };
    const auto ended = co_await base::run_blocking(pool_, std::move(wait));
    // Two layers: the outer result tells whether the pool ran the wait, the inner bool whether the
    // thread ended in time.
    if (!ended) {
        thread->thread.detach();
        co_return std::unexpected(host::backend_failure_error(
            fmt::format("joining libzerp runner thread task failed: {}", ended.error().reason)));
    }
    if (!*ended) {
        // The thread goes on until its VM ends; nobody joins it.
        thread->thread.detach();
        co_return std::unexpected(
            host::timeout_error("timed out waiting for libzerp runner thread shutdown"));
    }
    // The result is already recorded, so the thread has only its last cleanup left and the join is
    // short.
    thread->thread.join();
    co_return thread->state->result();
}

Task<void> LibzerpThreadInstance::wait_ended() {
    if (!state_ || state_->finished()) co_return;
    // The stream descriptor closes what it is given, so it gets a duplicate and the state keeps
    // its own. A thread that ends after the check above has already made the eventfd readable, and
    // the wait then completes at once.
    const int watched = ::fcntl(state_->ended_fd(), F_DUPFD_CLOEXEC, 0);
    if (watched < 0) co_return;
    asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, watched);
    boost::system::error_code error;
    // Waits for readability without reading, which leaves the signal in place for other watchers.
    // An error or cancellation lands in `error` and simply ends the wait instead of throwing.
    co_await readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, error));
}

}  // namespace tavrok::backend::libzerp

/*
 * Owns a launched runner process from start to reaping and removes its cgroup afterwards. The
 * child sits in a SharedRunner, and whoever takes it out, stop or the destructor, is the one that
 * reaps it. wait_ended stays outside that hand-over: it watches a separate pidfd and neither takes
 * the mutex nor reaps.
 */
#include "backend/libzerp/instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <variant>

#include "host/log_event.hpp"

namespace tavrok::backend::libzerp {
namespace {

using host::IoError;

// Reaps the runner whenever it ends, then removes its cgroup.
Task<void> reap_in_background(host::ChildProcess child, std::optional<std::filesystem::path> cgroup) {
    (void)co_await child.async_wait();
    // Only after the wait, since the kernel refuses to remove a cgroup that still holds a process.
    if (cgroup) remove_sandbox_cgroup(*cgroup);
}

}  // namespace

// Uses a plain rmdir: the control files in a cgroup directory cannot be unlinked one by one and
// vanish with the directory.
void remove_sandbox_cgroup(const std::filesystem::path& directory) {
    // Nothing there (never created) is nothing to remove.
    if (::rmdir(directory.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        host::log_event("runtime", fmt::format("removing sandbox cgroup failed cgroup={} error={}",
                                               directory.string(), IoError::last_os_error().text()));
    }
}

std::pair<std::shared_ptr<SharedRunner>, bool> share_runner_process(asio::any_io_executor executor,
                                                                    host::ChildProcess child) {
    auto runner = std::make_shared<SharedRunner>(std::move(executor));
    runner->process.emplace(std::move(child));
    return {std::move(runner), true};
}

// runner_ is declared before pid_, so it is already set when pid_ reads the process from it.
// Without a process pid_ is -1 and no pidfd is opened. If pidfd_open fails, pidfd_ holds a
// negative value and wait_ended returns at once.
LibzerpInstance::LibzerpInstance(asio::any_io_executor executor,
                                 std::pair<std::shared_ptr<SharedRunner>, bool> runner,
                                 std::optional<std::filesystem::path> cgroup)
    : executor_(std::move(executor)),
      runner_(std::move(runner.first)),
      can_force_stop_(runner.second),
      cgroup_(std::move(cgroup)),
      pid_(runner_->process ? runner_->process->pid() : -1) {
    // Opened while the child is still unreaped, so the descriptor names exactly this process.
    if (pid_ > 0) pidfd_ = base::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

LibzerpInstance::~LibzerpInstance() {
    // Nobody else can hold the mutex once the last reference is gone.
    if (runner_ && runner_->process && runner_->process->pid() > 0) {
        // The coroutine takes the child and the cgroup path by value, so it uses nothing of this
        // object after the destructor returns.
        asio::co_spawn(executor_, reap_in_background(std::move(*runner_->process), cgroup_), asio::detached);
        // Moving out of an optional leaves it engaged, so it is emptied explicitly.
        runner_->process.reset();
    }
}

Task<Result<void>> LibzerpInstance::stop() {
    std::optional<host::ChildProcess> child;
    {
        // The lock covers only the swap, not the wait. A second stop therefore finds no child and
        // returns success, even while the first is still waiting.
        auto guard = co_await runner_->mutex.lock();
        child.swap(runner_->process);
    }
    if (!child) co_return Result<void>{};

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer grace(co_await asio::this_coro::executor, kProcessStopGrace);
    auto exited = child->async_wait();
    auto expired = grace.async_wait(asio::use_awaitable);
    // The operator returns when one side finishes and cancels the other; index 0 is the child's
    // exit, index 1 the timer.
    auto first = co_await (std::move(exited) || std::move(expired));
    // An exit within the grace, or a wait that failed within it, ends the stop.
    if (first.index() == 0) {
        if (cgroup_) remove_sandbox_cgroup(*cgroup_);
        co_return Result<void>{};
    }

    // When the error carries no Io part, ESRCH stands in for it, so the caller still gets an Io
    // error.
    if (auto killed = child->signal(SIGKILL); !killed) {
        const auto* io = killed.error().as_io();
        co_return host::io_failure("killing libzerp runner process",
                                   io ? io->source : IoError::from_errno(ESRCH));
    }
    // The first wait was cancelled when the timer won, so a new one is needed to reap the killed
    // child. This one has no time limit.
    auto status = co_await child->async_wait();
    if (!status) {
        const auto* io = status.error().as_io();
        co_return host::io_failure("waiting for libzerp runner process exit",
                                   io ? io->source : IoError::from_errno(ECHILD));
    }
    if (cgroup_) remove_sandbox_cgroup(*cgroup_);
    co_return Result<void>{};
}

Task<void> LibzerpInstance::wait_ended() {
    if (pidfd_.get() < 0) co_return;
    // The stream descriptor closes what it is given, so it gets a duplicate and pidfd_ stays
    // usable for later calls. A failed wait is swallowed: returning does not prove that the runner
    // has ended.
    const int watched = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
    if (watched < 0) co_return;
    asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, watched);
    boost::system::error_code error;
    co_await readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, error));
}

}  // namespace tavrok::backend::libzerp

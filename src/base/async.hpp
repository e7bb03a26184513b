#pragma once

// The asynchronous runtime's small vocabulary: coroutines on Boost.Asio, blocking work on a shared
// thread pool, and a mutex that a coroutine may hold across an await.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace base {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

// Why blocking work gave no result: the text of the exception that left it.
struct TaskFailure {
    std::string reason;
};

// Runs `work` on the blocking pool and resumes the caller on its own executor with what `work`
// returned. File-system work and other blocking calls go here, never on an I/O thread. Nothing
// thrown crosses the await: an exception that leaves `work` comes back as a TaskFailure, which
// each caller turns into the error its operation reports.
//
// g++ 12 destroys an aggregate or lambda temporary twice when it is built inside a co_await
// expression that suspends; so the body is a named object here, and callers build `work` in a
// statement of its own when its captures own memory:
//   auto work = [path] { return read_record(path); };
//   auto record = co_await run_blocking(pool, std::move(work));
template <typename F>
Task<std::expected<std::invoke_result_t<F>, TaskFailure>> run_blocking(asio::thread_pool& pool, F work) {
    using R = std::invoke_result_t<F>;
    using Outcome = std::expected<R, TaskFailure>;
    // The outcome is written into this frame, which waits suspended until the body has ended,
    // rather than handed through the completion: that would build an empty Outcome first.
    std::optional<Outcome> outcome;
    auto body = [work = std::move(work), &outcome]() mutable -> Task<void> {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                outcome.emplace();
            } else {
                outcome.emplace(std::in_place, work());
            }
        } catch (const std::exception& error) {
            outcome.emplace(std::unexpect, TaskFailure{error.what()});
        } catch (...) {
            outcome.emplace(std::unexpect, TaskFailure{"unknown failure"});
        }
        co_return;
    };
    try {
        co_await asio::co_spawn(pool, std::move(body), asio::use_awaitable);
    } catch (const std::exception& error) {
        outcome.emplace(std::unexpect, TaskFailure{error.what()});
    }
    if (!outcome) co_return std::unexpected(TaskFailure{"task was cancelled"});
    co_return std::move(*outcome);
}

// A counting semaphore that a coroutine may hold across co_await: at most `permits` holders at
// once. Waiters queue in the channel; `acquire` yields a permit that is given back when it goes
// out of scope.
class AsyncSemaphore {
public:
    AsyncSemaphore(asio::any_io_executor executor, std::size_t permits)
        : slots_(std::move(executor), permits) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    class Permit {
    public:
        Permit() = default;
        explicit Permit(AsyncSemaphore* semaphore) : semaphore_(semaphore) {}
        Permit(Permit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                unlock();
                semaphore_ = std::exchange(other.semaphore_, nullptr);
            }
            return *this;
        }
        ~Permit() { unlock(); }
        void unlock() {
            if (semaphore_ != nullptr) std::exchange(semaphore_, nullptr)->release();
        }
        bool owns_lock() const { return semaphore_ != nullptr; }

    private:
        AsyncSemaphore* semaphore_ = nullptr;
    };

    Task<Permit> acquire() {
        co_await slots_.async_send(boost::system::error_code{}, asio::use_awaitable);
        co_return Permit(this);
    }

    // Takes a permit only when one is free at once.
    Permit try_acquire() {
        if (slots_.try_send(boost::system::error_code{})) return Permit(this);
        return Permit();
    }

private:
    void release() {
        slots_.try_receive([](boost::system::error_code) {});
    }

    // Thread-safe: the coroutines that share a semaphore run on several threads of one io_context.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

// A mutex that a coroutine may hold across co_await: a semaphore of one; `lock` yields a guard
// that unlocks when it goes out of scope.
class AsyncMutex : private AsyncSemaphore {
public:
    explicit AsyncMutex(asio::any_io_executor executor) : AsyncSemaphore(std::move(executor), 1) {}

    using Guard = Permit;
    Task<Guard> lock() { return acquire(); }
    // Takes the mutex only when it is free at once.
    Guard try_lock() { return try_acquire(); }
};

}  // namespace base

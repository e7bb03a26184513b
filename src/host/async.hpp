#pragma once

// The asynchronous runtime's small vocabulary: coroutines on Boost.Asio, blocking work on a shared
// thread pool, and an asynchronous mutex.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "host/error.hpp"

namespace tavrok::host {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

// Runs `work` on the blocking pool and resumes the caller on its own executor with the result.
// File-system work and other blocking calls go here, never on an I/O thread.
//
// g++ 12 destroys an aggregate or lambda temporary twice when it is built inside a co_await
// expression that suspends; so the body is a named object here, and callers never write
// `co_await f(Aggregate{...})` or `co_await f([...]{...})` with captures that own memory.
template <typename F>
Task<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F work) {
    using R = std::invoke_result_t<F>;
    auto body = [work = std::move(work)]() mutable -> Task<R> { co_return work(); };
    co_return co_await asio::co_spawn(pool, std::move(body), asio::use_awaitable);
}

// A mutex that a coroutine may hold across co_await. Waiters queue in the channel; `lock` yields a
// guard that unlocks when it goes out of scope.
class AsyncMutex {
public:
    explicit AsyncMutex(asio::any_io_executor executor) : slot_(std::move(executor), 1) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
        }
        bool owns_lock() const { return mutex_ != nullptr; }

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    Task<Guard> lock() {
        co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
        co_return Guard(this);
    }

    // Takes the mutex only when it is free at once.
    Guard try_lock() {
        if (slot_.try_send(boost::system::error_code{})) return Guard(this);
        return Guard();
    }

private:
    void release() { slot_.try_receive([](boost::system::error_code) {}); }

    // Thread-safe: the coroutines that share a mutex run on several threads of one io_context.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace tavrok::host

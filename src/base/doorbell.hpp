#pragma once

// A wake-up signal for one waiting task.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/async.hpp"

namespace base {

// A ring while nobody waits is kept (capacity 1), so a waiter that checks its condition and then
// waits never misses it; rings before the next wait coalesce into one. Thread-safe.
class Doorbell {
public:
    explicit Doorbell(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    void ring() { channel_.try_send(boost::system::error_code{}); }

    Task<void> wait() {
        boost::system::error_code ignored;
        co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    }

    // Waits at most `limit`; false when it passed without a ring. After a wait that ran out the
    // next wait may return at once: a waiter looks at its condition after every wake anyway.
    Task<bool> wait_for(std::chrono::steady_clock::duration limit) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        const auto outcome = co_await (channel_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 0) co_return true;
        // Boost 1.81 leaves a channel whose receive was cancelled refusing every later send, so
        // the bell would never ring again; reset() repairs that. A ring that crossed the time-out
        // may have been swallowed on the way, so one is put back.
        channel_.reset();
        ring();
        co_return false;
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace base

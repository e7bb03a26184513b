#pragma once

// Awaiting something for at most a given time.

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "host/async.hpp"

namespace tavrok::guest_rpc::detail {

// The result of `work`, or none when `limit` passes first; `work` is then cancelled and awaited
// to its end before this returns. `work` must not throw.
template <typename T>
host::Task<std::optional<T>> wait_within(host::Task<T> work, std::chrono::steady_clock::duration limit) {
    using namespace host::asio::experimental::awaitable_operators;
    host::asio::steady_timer timer(co_await host::asio::this_coro::executor, limit);
    std::variant<T, std::tuple<boost::system::error_code>> outcome =
        co_await (std::move(work) || timer.async_wait(host::asio::as_tuple(host::asio::use_awaitable)));
    if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
    co_return std::nullopt;
}

// Ends once nothing has been heard for `limit`: since `since`, or since `heard` (steady-clock
// ticks, moved on by someone else) when that is later. Cancellation ends it too.
inline host::Task<void> silence(const std::atomic<std::chrono::steady_clock::rep>& heard,
                                std::chrono::steady_clock::time_point since,
                                std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    host::asio::steady_timer timer(co_await host::asio::this_coro::executor);
    for (;;) {
        const Clock::time_point last = std::max(since, Clock::time_point(Clock::duration(heard.load())));
        if (Clock::now() - last >= limit) co_return;
        timer.expires_at(last + limit);
        auto [error] = co_await timer.async_wait(host::asio::as_tuple(host::asio::use_awaitable));
        if (error) co_return;
    }
}

// The result of `work`, or none when `silence` ends first; `work` is then cancelled and awaited to
// its end before this returns. `work` must not throw.
template <typename T>
host::Task<std::optional<T>> wait_unless(host::Task<T> work, host::Task<void> silence) {
    using namespace host::asio::experimental::awaitable_operators;
    std::variant<T, std::monostate> outcome = co_await (std::move(work) || std::move(silence));
    if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
    co_return std::nullopt;
}

}  // namespace tavrok::guest_rpc::detail

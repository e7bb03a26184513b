#include "host/async.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace tavrok::host {
namespace {

Task<Result<int>> half(int value) {
    if (value % 2 != 0) co_return std::unexpected(invalid_configuration_error("odd"));
    co_return value / 2;
}

Task<Result<int>> quarter(int value) {
    CO_TRY(const int h, co_await half(value));
    CO_TRY(const int q, co_await half(h));
    co_return q;
}

Task<Result<void>> check_even(int value) {
    CO_TRY_VOID(co_await half(value));
    co_return Result<void>{};
}

TEST(Async, CoTryReturnsTheFirstError) {
    asio::io_context io;
    std::vector<std::string> results;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            for (int v : {8, 6, 3}) {
                auto r = co_await quarter(v);
                results.push_back(r ? std::to_string(*r) : r.error().text());
            }
            results.push_back((co_await check_even(4)) ? "even" : "odd");
            results.push_back((co_await check_even(5)) ? "even" : "odd");
        },
        asio::detached);
    io.run();
    EXPECT_EQ(results, (std::vector<std::string>{"2", "invalid configuration: odd", "invalid configuration: odd",
                                                 "even", "odd"}));
}

TEST(Async, BlockingWorkRunsOnThePoolAndResumesOnTheCaller) {
    asio::io_context io;
    asio::thread_pool pool(2);
    const auto io_thread = std::this_thread::get_id();
    std::thread::id work_thread, resumed_thread;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            const int value = co_await run_blocking(pool, [&] {
                work_thread = std::this_thread::get_id();
                return 42;
            });
            EXPECT_EQ(value, 42);
            resumed_thread = std::this_thread::get_id();
        },
        asio::detached);
    io.run();
    EXPECT_NE(work_thread, io_thread);
    EXPECT_EQ(resumed_thread, io_thread);
}

TEST(Async, BlockingWorkMayOwnWhatItCaptures) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::string result;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            std::string owned(100, 'x');
            auto work = [owned = std::move(owned)] { return owned + "!"; };
            result = co_await run_blocking(pool, std::move(work));
        },
        asio::detached);
    io.run();
    EXPECT_EQ(result, std::string(100, 'x') + "!");
}

TEST(Async, MutexExcludesAcrossAwaitsOnManyThreads) {
    asio::io_context io;
    AsyncMutex mutex(io.get_executor());
    int inside = 0;
    int most_inside = 0;
    int done = 0;
    auto worker = [&]() -> Task<void> {
        for (int i = 0; i < 20; ++i) {
            auto guard = co_await mutex.lock();
            most_inside = std::max(most_inside, ++inside);
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(50));
            co_await timer.async_wait(asio::use_awaitable);
            --inside;
        }
        ++done;
    };
    for (int i = 0; i < 8; ++i) asio::co_spawn(io, worker(), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done, 8);
    EXPECT_EQ(most_inside, 1);
}

TEST(Async, TryLockFailsWhileHeld) {
    asio::io_context io;
    AsyncMutex mutex(io.get_executor());
    auto first = mutex.try_lock();
    EXPECT_TRUE(first.owns_lock());
    EXPECT_FALSE(mutex.try_lock().owns_lock());
    first.unlock();
    EXPECT_TRUE(mutex.try_lock().owns_lock());
}

}  // namespace
}  // namespace tavrok::host

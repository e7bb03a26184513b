/*
 * Runs small coroutines on an io_context to pin down how errors travel through awaited results.
 * One test chains CO_TRY and CO_TRY_VOID so that an inner failure ends the outer coroutine, and
 * the other hands callables to a one-thread pool through run_blocking. Both gather strings in a
 * detached coroutine and compare them after io.run() returns, because the coroutine makes no
 * progress before that call.
 */
#include "host/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>
#include <vector>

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
            // 8 halves to 4 and then to 2. 6 halves to 3, so the second half() fails, while 3
            // fails in the first; both end in the same text.
            for (int v : {8, 6, 3}) {
                auto r = co_await quarter(v);
                results.push_back(r ? std::to_string(*r) : r.error().text());
            }
            results.push_back((co_await check_even(4)) ? "even" : "odd");
            results.push_back((co_await check_even(5)) ? "even" : "odd");
        },
        asio::detached);
    io.run();
    EXPECT_EQ(results, (std::vector<std::string>{"2", "invalid configuration: odd",
                                                 "invalid configuration: odd", "even", "odd"}));
}

TEST(Async, BlockingWorkThatFailsToCompleteIsAnIoErrorOfItsContext) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::vector<std::string> results;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            // The thrown text "disk on fire" is absent from the expected string, which holds only
            // the caller's context and a fixed phrase.
            auto fails = []() -> Result<int> { throw std::runtime_error("disk on fire"); };
            auto works = []() -> Result<int> { return 7; };
            // An error that is returned, not thrown, comes through unchanged and without the
            // context.
            auto refuses = []() -> Result<int> { return std::unexpected(not_found_error("x")); };
            auto failed = co_await run_blocking(pool, "reading BOX registry entry", std::move(fails));
            results.push_back(failed ? "value" : failed.error().text());
            auto worked = co_await run_blocking(pool, "reading BOX registry entry", std::move(works));
            results.push_back(worked ? std::to_string(*worked) : worked.error().text());
            auto refused = co_await run_blocking(pool, "reading BOX registry entry", std::move(refuses));
            results.push_back(refused ? "value" : refused.error().text());
        },
        asio::detached);
    io.run();
    EXPECT_EQ(results, (std::vector<std::string>{"reading BOX registry entry: background task failed", "7",
                                                 "not found: x"}));
}

}  // namespace
}  // namespace tavrok::host

/*
 * Checks a bounded queue between a sender and a receiver coroutine: order, capacity, and what each
 * side sees when the other goes away. Closing the sender lets queued items drain before the
 * receiver gets an empty optional, while closing the receiver makes sends return false. Tests that
 * need a blocked side spawn it as a second coroutine and yield with posts until it is waiting.
 */
#include "base/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run_on.hpp"

namespace base {
namespace {

using testing::run_on;

TEST(BoundedQueue, DeliversEverythingQueuedBeforeTheSenderWent) {
    asio::io_context io;
    // Three items fit into eight places, so no send has to wait although nothing is received until
    // the sender has closed.
    auto queue = make_bounded_queue<std::string>(io.get_executor(), 8);
    std::vector<std::string> received;
    run_on(io, [&]() -> Task<void> {
        // (g++ 12 destroys a converted temporary inside a co_await expression twice: name it first.)
        std::string first = "a";
        const bool sent = co_await queue.sender.send(std::move(first));
        EXPECT_TRUE(sent);
        EXPECT_TRUE(queue.sender.try_send("b"));
        EXPECT_TRUE(queue.sender.try_send("end"));
        queue.sender.close();
        for (;;) {
            auto item = co_await queue.receiver.recv();
            if (!item) break;
            received.push_back(std::move(*item));
        }
        // The end is reported again to later calls.
        const auto again = co_await queue.receiver.recv();
        EXPECT_FALSE(again);
    });
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "end"}));
}

TEST(BoundedQueue, HoldsItsCapacityAndMakesTheSenderWait) {
    asio::io_context io;
    auto queue = make_bounded_queue<int>(io.get_executor(), 64);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(queue.sender.try_send(i)) << i;
    // Places 0 to 63 are taken, so the 65th item is refused rather than replacing an older one.
    EXPECT_FALSE(queue.sender.try_send(64));

    // A waiting send completes once the receiver takes one item; order is kept across threads.
    std::vector<int> items;
    run_on(
        io,
        [&]() -> Task<void> {
            auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(
                executor,
                [&]() -> Task<void> {
                    // Continues the numbering after the 64 items queued above: 136 more make 200,
                    // and each item's value equals its position in the result.
                    for (int i = 64; i < 200; ++i) {
                        const bool sent = co_await queue.sender.send(i);
                        EXPECT_TRUE(sent);
                    }
                    // Without this the receiving loop would wait for ever after item 199, as only
                    // an empty optional ends it.
                    queue.sender.close();
                },
                asio::detached);
            for (;;) {
                auto item = co_await queue.receiver.recv();
                if (!item) break;
                items.push_back(*item);
            }
        },
        3);
    // Stops the test on a short result, so that the loop below cannot index past the end.
    ASSERT_EQ(items.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(items[static_cast<std::size_t>(i)], i);
}

TEST(BoundedQueue, ADroppedReceiverReleasesAWaitingSender) {
    asio::io_context io;
    auto queue = make_bounded_queue<int>(io.get_executor(), 4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.sender.try_send(i));
    // Unset means the send is still waiting; a finished send stores whether the item was accepted.
    std::optional<bool> sent;
    run_on(io, [&]() -> Task<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [&]() -> Task<void> {
                const bool result = co_await queue.sender.send(4);
                sent = result;
            },
            asio::detached);
        // Let the sender block on the full queue, then go away.
        for (int i = 0; i < 5; ++i) co_await asio::post(executor, asio::use_awaitable);
        EXPECT_FALSE(sent.has_value());
        // The queue is still full, so the waiting send can only end by being told that its item
        // will not be taken.
        queue.receiver.close();
    });
    EXPECT_EQ(sent, false);
    EXPECT_FALSE(queue.sender.is_open());
    EXPECT_FALSE(queue.sender.try_send(5));
}

TEST(BoundedQueue, AWaitingReceiverWakesWhenTheSenderGoes) {
    asio::io_context io;
    auto queue = make_bounded_queue<int>(io.get_executor(), 4);
    // The outer optional tells whether recv has returned, the inner one whether it brought an
    // item. The expected end state is an outer value holding an empty inner one.
    std::optional<std::optional<int>> received;
    run_on(io, [&]() -> Task<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [&]() -> Task<void> {
                auto result = co_await queue.receiver.recv();
                received = std::move(result);
            },
            asio::detached);
        // Several turns let the receiver reach its wait on the empty queue before the sender is
        // destroyed; otherwise it might find the queue closed already and never be woken from a
        // wait.
        for (int i = 0; i < 5; ++i) co_await asio::post(executor, asio::use_awaitable);
        EXPECT_FALSE(received.has_value());
        { auto gone = std::move(queue.sender); }
    });
    ASSERT_TRUE(received.has_value());
    EXPECT_FALSE(received->has_value());
}

}  // namespace
}  // namespace base

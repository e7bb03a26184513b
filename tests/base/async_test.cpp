/*
 * Exercises the coroutine building blocks on Boost.Asio: blocking work handed to a thread pool, a
 * mutex and a semaphore whose holders may await, a bell that wakes a waiter, and a slot for one
 * reply. Coroutines capture the test's locals by reference, and results are checked after the
 * io_context has finished running. The mutex and semaphore tests share one harness that measures
 * how many workers held the lock together.
 */
#include "base/async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/doorbell.hpp"
#include "base/reply_slot.hpp"
#include "run_on.hpp"

namespace base {
namespace {

using testing::run_on;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCaller) {
    asio::io_context io;
    asio::thread_pool pool(2);
    const auto io_thread = std::this_thread::get_id();
    // Both ids start as "no thread", so a coroutine that never resumed would fail the last check
    // instead of passing by accident.
    std::thread::id work_thread, resumed_thread;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            const auto value = co_await run_blocking(pool, [&] {
                work_thread = std::this_thread::get_id();
                return 42;
            });
            EXPECT_EQ(value, 42);
            resumed_thread = std::this_thread::get_id();
        },
        asio::detached);
    // This runs on the test's own thread, which makes io_thread the caller's thread. The pending
    // await has to keep the loop alive while the pool works.
    io.run();
    EXPECT_NE(work_thread, io_thread);
    EXPECT_EQ(resumed_thread, io_thread);
}

TEST(RunBlocking, MayOwnWhatItCaptures) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::string result;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            // A hundred characters exceed the small-string buffer of the usual standard libraries,
            // so the text lives on the heap and the closure must keep it alive until the work has
            // run.
            std::string owned(100, 'x');
            auto work = [owned = std::move(owned)] { return owned + "!"; };
            // A failure would become an empty string here, which the comparison after the run
            // rejects.
            result = (co_await run_blocking(pool, std::move(work))).value_or("");
        },
        asio::detached);
    io.run();
    EXPECT_EQ(result, std::string(100, 'x') + "!");
}

TEST(RunBlocking, AnExceptionLeavingTheWorkComesBackAsAFailure) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::vector<std::string> reasons;
    bool void_work_ran = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            auto throws = []() -> int { throw std::runtime_error("disk on fire"); };
            // An int has no what() to take a reason from, so this one comes back with the fixed
            // text "unknown failure".
            auto throws_other = []() -> int { throw 42; };
            auto void_work = [&] { void_work_ran = true; };
            const auto first = co_await run_blocking(pool, std::move(throws));
            reasons.push_back(first ? "value" : first.error().reason);
            const auto second = co_await run_blocking(pool, std::move(throws_other));
            reasons.push_back(second ? "value" : second.error().reason);
            const auto done = co_await run_blocking(pool, std::move(void_work));
            EXPECT_TRUE(done.has_value());
        },
        asio::detached);
    io.run();
    EXPECT_EQ(reasons, (std::vector<std::string>{"disk on fire", "unknown failure"}));
    EXPECT_TRUE(void_work_ran);
}

// Eight workers on four threads take the lock twenty times each and hold it across an await;
// gives the most that held it at once.
template <typename Take>
std::size_t most_holders_at_once(asio::io_context& io, Take take) {
    std::atomic<std::size_t> inside = 0, most_inside = 0;
    std::atomic<int> done = 0;
    auto worker = [&]() -> Task<void> {
        for (int i = 0; i < 20; ++i) {
            auto held = co_await take();
            // The pre-increment gives this worker's own view of the count, itself included.
            const std::size_t now = ++inside;
            // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
            // once this value is stored or a larger one is found: if workers with 2 and 3 race and
            // 3 lands first, the one with 2 reads 3 and stops.
            for (std::size_t seen = most_inside;
                 now > seen && !most_inside.compare_exchange_weak(seen, now);) {
            }
            // Suspending here while held is alive lets other workers run, and this one may resume
            // on a different thread, so ownership cannot be tied to a thread.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(50));
            co_await timer.async_wait(asio::use_awaitable);
            // Must come before held is released at the end of the iteration. Otherwise the next
            // holder could count itself while this one was still included, and a mutex would
            // appear to have two holders.
            --inside;
        }
        ++done;
    };
    // Workers are spawned before the threads start, because io.run() returns at once when there is
    // no work. They use the captures of the worker closure, which outlives them as the threads are
    // joined below.
    for (int i = 0; i < 8; ++i) asio::co_spawn(io, worker(), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    // A worker left waiting by a lost wake-up would be missing from this count.
    EXPECT_EQ(done, 8);
    return most_inside;
}

TEST(AsyncMutex, ExcludesAcrossAwaitsOnManyThreads) {
    asio::io_context io;
    AsyncMutex mutex(io.get_executor());
    EXPECT_EQ(most_holders_at_once(io, [&] { return mutex.lock(); }), 1u);
}

TEST(AsyncMutex, TryLockFailsWhileHeld) {
    asio::io_context io;
    AsyncMutex mutex(io.get_executor());
    auto first = mutex.try_lock();
    EXPECT_TRUE(first.owns_lock());
    // The guard from the failed attempt is destroyed at once and must not release the lock that
    // first holds.
    EXPECT_FALSE(mutex.try_lock().owns_lock());
    first.unlock();
    EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncSemaphore, AdmitsAtMostItsPermitsAcrossAwaitsOnManyThreads) {
    for (const std::size_t permits : {std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(permits);
        asio::io_context io;
        base::AsyncSemaphore semaphore(io.get_executor(), permits);
        // Equality asks for more than the limit: with eight workers competing, all permits must
        // also have been in use at the same moment.
        EXPECT_EQ(most_holders_at_once(io, [&] { return semaphore.acquire(); }), permits);
    }
}

TEST(AsyncSemaphore, TryAcquireFailsOnlyWhileEveryPermitIsHeld) {
    asio::io_context io;
    base::AsyncSemaphore semaphore(io.get_executor(), 2);
    auto first = semaphore.try_acquire();
    auto second = semaphore.try_acquire();
    EXPECT_TRUE(first.owns_lock());
    EXPECT_TRUE(second.owns_lock());
    EXPECT_FALSE(semaphore.try_acquire().owns_lock());
    // Giving back one of the two permits is enough for the next attempt, although first still
    // holds the other.
    second.unlock();
    EXPECT_TRUE(semaphore.try_acquire().owns_lock());
}

TEST(Doorbell, KeepsARingThatCameBeforeTheWaitAndCoalescesRings) {
    asio::io_context io;
    Doorbell bell(io.get_executor());
    int woken = 0;
    bool second_wait_done = false;
    run_on(io, [&]() -> Task<void> {
        bell.ring();
        bell.ring();
        co_await bell.wait();
        ++woken;
        // Both rings were used up by the one wait: the next wait needs a new ring.
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [&]() -> Task<void> {
                co_await bell.wait();
                second_wait_done = true;
            },
            asio::detached);
        // Each post gives the spawned coroutine a turn, so a leftover ring would have had time to
        // end its wait.
        for (int i = 0; i < 5; ++i) co_await asio::post(executor, asio::use_awaitable);
        EXPECT_FALSE(second_wait_done);
        // Ends the second wait, which nothing else would wake.
        bell.ring();
    });
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(second_wait_done);
}

TEST(Doorbell, WakesAWaiterOnAnotherThread) {
    asio::io_context io;
    Doorbell bell(io.get_executor());
    std::atomic<bool> woken = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            co_await bell.wait();
            woken = true;
        },
        asio::detached);
    std::thread runner([&] { io.run(); });
    // The ring may come before or after the coroutine starts waiting; since an early ring is kept,
    // the runner finishes in both orders.
    bell.ring();
    runner.join();
    EXPECT_TRUE(woken);
}

TEST(Doorbell, ABoundedWaitTellsARingFromTheLimitPassingAndTheBellStillRingsAfterwards) {
    asio::io_context io;
    Doorbell bell(io.get_executor());
    std::vector<bool> rung;
    // Unset means the wait is still pending, true means a ring ended it and false means the limit
    // passed.
    std::optional<bool> woken_later;
    run_on(io, [&]() -> Task<void> {
        bell.ring();
        rung.push_back(co_await bell.wait_for(std::chrono::seconds(60)));
        rung.push_back(co_await bell.wait_for(std::chrono::milliseconds(1)));
        // The ring put back after the time-out: a wake with nothing to look at.
        rung.push_back(co_await bell.wait_for(std::chrono::seconds(60)));
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor, [&]() -> Task<void> { woken_later = co_await bell.wait_for(std::chrono::seconds(60)); },
            asio::detached);
        // Lets the new waiter start. The third wait above used up the ring that was put back, so
        // this one has to stay pending until the bell rings again.
        co_await asio::post(executor, asio::use_awaitable);
        EXPECT_FALSE(woken_later.has_value());
        bell.ring();
    });
    EXPECT_EQ(rung, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(woken_later, true);
}

TEST(ReplySlot, HandsOverOneValueOrReportsThatNoneCame) {
    asio::io_context io;
    // The value type can only be moved, so the slot has to hand the reply over without copying it.
    auto answered = make_reply_slot<std::unique_ptr<std::string>>(io.get_executor());
    auto abandoned = make_reply_slot<std::unique_ptr<std::string>>(io.get_executor());
    EXPECT_TRUE(answered.sender.is_waiting());
    EXPECT_TRUE(answered.sender.feeds(answered.receiver));
    // A sender recognises only the receiver of its own slot, and once it has sent, not even that
    // one.
    EXPECT_FALSE(answered.sender.feeds(abandoned.receiver));

    std::optional<std::unique_ptr<std::string>> first, second;
    run_on(
        io,
        [&]() -> Task<void> {
            auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(
                executor,
                [&]() -> Task<void> {
                    first = co_await answered.receiver.receive();
                    // This wait ends without a value because the sender is destroyed below, which
                    // the receiver sees as an empty optional.
                    second = co_await abandoned.receiver.receive();
                },
                asio::detached);
            co_await asio::post(executor, asio::use_awaitable);
            answered.sender.send(std::make_unique<std::string>("reply"));
            EXPECT_FALSE(answered.sender.is_waiting());
            EXPECT_FALSE(answered.sender.feeds(answered.receiver));
            answered.sender.send(std::make_unique<std::string>("ignored: the slot is used up"));
            { auto dropped = std::move(abandoned.sender); }
        },
        2);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first, "reply");
    EXPECT_FALSE(second.has_value());
}

TEST(ReplySlot, PuttingNeverWaitsEvenWhenNobodyReceives) {
    asio::io_context io;
    auto slot = make_reply_slot<int>(io.get_executor());
    { auto gone = std::move(slot.receiver); }
    // No coroutine is involved and the io_context never runs, so the call has to return by itself;
    // the slot counts as used even though its receiver is gone.
    slot.sender.send(7);
    EXPECT_FALSE(slot.sender.is_waiting());
}

}  // namespace
}  // namespace base

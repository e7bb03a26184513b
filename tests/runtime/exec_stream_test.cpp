#include "runtime/exec_stream.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/service.hpp"

namespace tavrok::runtime {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

template <typename F>
void run_on(asio::io_context& io, F body, int threads = 1) {
    asio::co_spawn(io, body(), asio::detached);
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& thread : extra) thread.join();
}

TEST(BoundedQueue, DeliversEverythingQueuedBeforeTheSenderWent) {
    asio::io_context io;
    auto queue = make_exec_event_queue(io.get_executor());
    std::vector<ExecEvent> received;
    run_on(io, [&]() -> Task<void> {
        // (g++ 12 destroys a converted temporary inside a co_await expression twice: name it first.)
        ExecEvent first = exec_event::Output{bytes("a"), ExecStream::Stdout};
        const bool sent = co_await queue.sender.send(std::move(first));
        EXPECT_TRUE(sent);
        EXPECT_TRUE(queue.sender.try_send(exec_event::Output{bytes("b"), ExecStream::Stderr}));
        EXPECT_TRUE(queue.sender.try_send(exec_event::Exit{ExecStatus::killed()}));
        queue.sender.close();
        for (;;) {
            auto event = co_await queue.receiver.recv();
            if (!event) break;
            received.push_back(std::move(*event));
        }
        // The end is reported again to later calls.
        const auto again = co_await queue.receiver.recv();
        EXPECT_FALSE(again);
    });
    EXPECT_EQ(received, (std::vector<ExecEvent>{exec_event::Output{bytes("a"), ExecStream::Stdout},
                                                exec_event::Output{bytes("b"), ExecStream::Stderr},
                                                exec_event::Exit{ExecStatus::killed()}}));
}

TEST(BoundedQueue, HoldsSixtyFourEventsAndMakesTheSenderWait) {
    asio::io_context io;
    auto queue = make_shell_event_queue(io.get_executor());
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(queue.sender.try_send(shell_event::Exit{i})) << i;
    EXPECT_FALSE(queue.sender.try_send(shell_event::Exit{64}));

    // A waiting send completes once the receiver takes one event; order is kept across threads.
    std::vector<std::int32_t> codes;
    run_on(io, [&]() -> Task<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, [&]() -> Task<void> {
            for (int i = 64; i < 200; ++i) {
                ShellEvent event = shell_event::Exit{i};
                const bool sent = co_await queue.sender.send(std::move(event));
                EXPECT_TRUE(sent);
            }
            queue.sender.close();
        }, asio::detached);
        for (;;) {
            auto event = co_await queue.receiver.recv();
            if (!event) break;
            codes.push_back(std::get<shell_event::Exit>(*event).code);
        }
    }, 3);
    ASSERT_EQ(codes.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(codes[static_cast<std::size_t>(i)], i);
}

TEST(BoundedQueue, ADroppedReceiverReleasesAWaitingSender) {
    asio::io_context io;
    auto queue = make_exec_event_queue(io.get_executor());
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(queue.sender.try_send(exec_event::Exit{}));
    std::optional<bool> sent;
    run_on(io, [&]() -> Task<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, [&]() -> Task<void> {
            ExecEvent event = exec_event::Exit{};
            const bool result = co_await queue.sender.send(std::move(event));
            sent = result;
        },
                       asio::detached);
        // Let the sender block on the full queue, then go away.
        for (int i = 0; i < 5; ++i) co_await asio::post(executor, asio::use_awaitable);
        EXPECT_FALSE(sent.has_value());
        queue.receiver.close();
    });
    EXPECT_EQ(sent, false);
    EXPECT_FALSE(queue.sender.is_open());
    EXPECT_FALSE(queue.sender.try_send(exec_event::Exit{}));
}

TEST(BoundedQueue, AWaitingReceiverWakesWhenTheSenderGoes) {
    asio::io_context io;
    auto queue = make_exec_event_queue(io.get_executor());
    std::optional<std::optional<ExecEvent>> received;
    run_on(io, [&]() -> Task<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, [&]() -> Task<void> {
            auto result = co_await queue.receiver.recv();
            received = std::move(result);
        }, asio::detached);
        for (int i = 0; i < 5; ++i) co_await asio::post(executor, asio::use_awaitable);
        EXPECT_FALSE(received.has_value());
        { auto gone = std::move(queue.sender); }
    });
    ASSERT_TRUE(received.has_value());
    EXPECT_FALSE(received->has_value());
}

TEST(ExecPermits, OnePermitUntilTheStreamHoldingItIsDropped) {
    asio::io_context io;
    auto permits = ExecPermits::create();
    auto permit = permits->try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_FALSE(permits->try_acquire());
    EXPECT_EQ(permits->available(), 0u);

    auto queue = make_exec_event_queue(io.get_executor());
    auto stream = std::make_unique<ExecEventStream>(std::move(queue.receiver), std::move(permit));
    EXPECT_TRUE(stream->holds_permit());
    EXPECT_FALSE(permits->try_acquire());
    // Moving the stream moves the permit with it.
    ExecEventStream moved = std::move(*stream);
    stream.reset();
    EXPECT_FALSE(permits->try_acquire());
    { auto dropped = std::move(moved); }
    EXPECT_EQ(permits->available(), 1u);
    EXPECT_TRUE(permits->try_acquire());
    // A stream without a permit holds none; dropping the stream closes the queue for its sender.
    auto second = make_exec_event_queue(io.get_executor());
    { ExecEventStream plain(std::move(second.receiver)); EXPECT_FALSE(plain.holds_permit()); }
    EXPECT_FALSE(second.sender.is_open());
}

TEST(ExecPermits, RacingCallersGetExactlyOnePermit) {
    auto permits = ExecPermits::create();
    std::atomic<int> granted{0};
    std::vector<std::optional<ExecPermit>> held(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            held[static_cast<std::size_t>(t)] = permits->try_acquire();
            if (held[static_cast<std::size_t>(t)]) ++granted;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(granted, 1);
}

TEST(UnknownSandbox, IsRecognisedByKindAndText) {
    const Uuid id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    const auto error = unknown_active_sandbox_error(id);
    EXPECT_EQ(error.text(), "invalid configuration: unknown active sandbox 67e55044-10b1-426f-9247-bb680e5fe0c8");
    struct Case {
        host::HostError error;
        bool unknown;
    };
    const Case cases[] = {
        {error, true},
        {host::backend_failure_error("launch: unknown active sandbox x"), true},
        {host::protocol_error("unknown active sandbox x"), false},
        {host::timeout_error("unknown active sandbox"), false},
        {host::invalid_configuration_error("unknown sandbox"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_unknown_sandbox_error(c.error), c.unknown) << c.error.text();
}

}  // namespace
}  // namespace tavrok::runtime

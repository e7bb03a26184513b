/*
 * Checks the limits that guard command execution: bounded event queues, a single permit for
 * running a command, and the recognition of errors about unknown sandboxes. The permit travels
 * from the pool into an event stream and returns when the last owner is destroyed, so the tests
 * follow ownership through moves and scopes. No io_context is run here; the queue checks rely on
 * calls that finish at once.
 */
#include "runtime/exec_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "runtime/service.hpp"

namespace tavrok::runtime {
namespace {

TEST(EventQueues, HoldSixtyFourEvents) {
    asio::io_context io;
    auto exec = make_exec_event_queue(io.get_executor());
    auto shell = make_shell_event_queue(io.get_executor());
    // Nothing reads from the receivers, so events 0 to 63 fill both queues and the 65th send has
    // to fail instead of waiting.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(exec.sender.try_send(exec_event::Exit{})) << i;
        ASSERT_TRUE(shell.sender.try_send(shell_event::Exit{i})) << i;
    }
    EXPECT_FALSE(exec.sender.try_send(exec_event::Exit{}));
    EXPECT_FALSE(shell.sender.try_send(shell_event::Exit{64}));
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
    // Destroys the moved-from stream. It must not give back the permit, which now belongs to
    // moved.
    stream.reset();
    EXPECT_FALSE(permits->try_acquire());
    { auto dropped = std::move(moved); }
    EXPECT_EQ(permits->available(), 1u);
    EXPECT_TRUE(permits->try_acquire());
    // A stream without a permit holds none; dropping the stream closes the queue for its sender.
    auto second = make_exec_event_queue(io.get_executor());
    {
        ExecEventStream plain(std::move(second.receiver));
        EXPECT_FALSE(plain.holds_permit());
    }
    EXPECT_FALSE(second.sender.is_open());
}

TEST(ExecPermits, RacingCallersGetExactlyOnePermit) {
    auto permits = ExecPermits::create();
    std::atomic<int> granted{0};
    // Keeps every granted permit alive until after the joins; a permit dropped early could be
    // granted a second time. The vector has its full size from the start, so each thread writes
    // its own element without reallocation.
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
    EXPECT_EQ(error.text(),
              "invalid configuration: unknown active sandbox 67e55044-10b1-426f-9247-bb680e5fe0c8");
    struct Case {
        host::HostError error;
        bool unknown;
    };
    // Both the kind and the phrase count: the phrase may stand in the middle of a backend failure,
    // but it does not qualify a protocol error or a timeout. "unknown sandbox" without "active"
    // fails even with the right kind.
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

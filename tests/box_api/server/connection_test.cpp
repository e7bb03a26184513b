// The connection sender, the exec and shell forwarders and the shutdown signal, against a real
// WebSocket connection on a loopback port inside this process.

#include "box_api/server/connection.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <thread>

#include "box_api/server/execution.hpp"
#include "box_api/server/server.hpp"
#include "harness.hpp"

namespace tavrok::box_api::server {
namespace {

using namespace testing_support;
namespace be = protocol::box_event;

// The daemon's side of one connection, served by an io_context on a thread of its own; the test
// drives the other side with the synchronous client.
class LoopbackConnection : public ::testing::Test {
protected:
    // Port 0 lets the kernel pick a free port, read back below through acceptor_.local_endpoint().
    // The acceptor is bound and listening before the io_context's thread starts, so the client can
    // connect as soon as the accept task is spawned.
    LoopbackConnection()
        : work_(io_.get_executor()), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        ::signal(SIGPIPE, SIG_IGN);
        // With nothing queued yet, run() would return at once; work_ keeps it going until the
        // destructor lets go of it.
        thread_ = std::thread([this] { io_.run(); });
        auto accept = [this]() -> Task<std::shared_ptr<WebSocket>> {
            auto socket = co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
            socket_fd_ = socket.native_handle();
            auto stream = std::make_shared<WebSocket>(std::move(socket));
            if (auto accepted = co_await stream->accept(); !accepted)
                throw std::runtime_error(accepted.error().text());
            // These connections stand for logged-in ones: no login deadline, large messages.
            stream->logged_in();
            co_return stream;
        };
        // The accept is started before the client connects and collected after it, because both
        // ends must make progress together: the accept on io_'s thread, the synchronous client on
        // this one. get() rethrows what a failed handshake threw, which fails the test during
        // set-up.
        auto accepted = asio::co_spawn(io_, accept(), asio::use_future);
        client_ = std::make_unique<Client>(acceptor_.local_endpoint().port());
        stream_ = accepted.get();
        sender_ = std::make_shared<ConnectionSender>(stream_, stream_->executor());
        shells_ = std::make_shared<ShellSessionMap>(stream_->executor());
    }
    ~LoopbackConnection() override {
        // The connection's owners go first, then the work guard. stop() makes run() return even
        // with operations still pending, and the join has to come before the members are
        // destroyed: run() is still using io_, and destroying a joinable std::thread terminates
        // the process.
        client_.reset();
        sender_.reset();
        stream_.reset();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    // Drops the client with a reset and waits until the daemon's side of the socket has seen it,
    // so that the next send fails rather than racing the reset through the loopback.
    void drop_client() {
        client_->drop();
        // poll reports POLLERR and POLLHUP without being asked, so POLLRDHUP is the one flag to
        // request.
        pollfd peer{socket_fd_, POLLRDHUP, 0};
        // A return of 1 means the single descriptor is ready; 0 would mean that 30 seconds passed.
        // A failed ASSERT here leaves this helper but not the test that called it.
        ASSERT_EQ(::poll(&peer, 1, 30'000), 1) << "the reset never reached the daemon's socket";
        // An orderly close by the peer would show as POLLRDHUP alone. Requiring an error or a
        // hang-up tells a reset from that.
        ASSERT_NE(peer.revents & (POLLERR | POLLHUP), 0) << peer.revents;
    }

    void expect_whole_frames_in_order(asio::any_io_executor where);

    // Runs a task on the connection's strand and waits for it.
    template <typename T>
    T run(Task<T> task) {
        // get() blocks the calling thread, so this belongs on the test's thread: on io_'s own
        // thread the task could not advance and the wait would not end.
        return asio::co_spawn(stream_->executor(), std::move(task), asio::use_future).get();
    }

    // Declared first because work_ and acceptor_ are built from it; members are destroyed in
    // reverse order, so it also outlives them.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::unique_ptr<Client> client_;
    int socket_fd_ = -1;  // the daemon's side, owned by stream_
    std::shared_ptr<WebSocket> stream_;
    std::shared_ptr<ConnectionSender> sender_;
    std::shared_ptr<ShellSessionMap> shells_;
};

TEST_F(LoopbackConnection, SendEventLeavesTheEventWithItsCaller) {
    // The same object is sent twice and compared twice: had the first send moved its text out, the
    // second frame would differ.
    const protocol::BoxEvent event{be::Error{std::string("r1"), "conflict: busy"}};
    // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame. The
    // closure therefore has a name and stays alive while run() waits.
    auto twice = [this, &event]() -> Task<Result<void>> {
        CO_TRY_VOID(co_await send_event(sender_, event));
        co_return co_await send_event(sender_, event);
    };
    ASSERT_TRUE(run(twice()));
    for (int i = 0; i < 2; ++i) {
        auto received = client_->event();
        EXPECT_EQ(received, event);
    }
}

// Three tasks sending at once on `where`: exec output, shell output and replies; each message must
// arrive whole and each task's messages in their order.
void LoopbackConnection::expect_whole_frames_in_order(asio::any_io_executor where) {
    // Each message carries its own sequence number. Exec message i has 1000 + i bytes, shell
    // message i has i bytes and reply i has i as its request id, so a lost, repeated or swapped
    // message shows up as a wrong size or id.
    constexpr int kPerSender = 200;
    const Uuid shell = Uuid::new_v4();
    auto exec_output = [this]() -> Task<Result<void>> {
        for (int i = 0; i < kPerSender; ++i) {
            protocol::BoxEvent event{
                be::ExecOutput{"exec", host::ExecStream::Stdout, std::string(1000 + i, 'A')}};
            CO_TRY_VOID(co_await send_event(sender_, event));
        }
        co_return Result<void>{};
    };
    auto shell_output = [this, shell]() -> Task<Result<void>> {
        for (int i = 0; i < kPerSender; ++i) {
            // The first pass sends an empty block, which must arrive as an event of its own: the
            // reader below expects size 0 first.
            protocol::BoxEvent event{be::ShellOutput{shell, std::string(i, 'B')}};
            CO_TRY_VOID(co_await send_event(sender_, event));
        }
        co_return Result<void>{};
    };
    auto replies = [this]() -> Task<Result<void>> {
        for (int i = 0; i < kPerSender; ++i) {
            protocol::BoxResponse response{protocol::box_response::Pong{}};
            CO_TRY_VOID(co_await reply(sender_, std::to_string(i), std::move(response)));
        }
        co_return Result<void>{};
    };
    // All three are under way before the first read, so their sends compete for the one connection
    // while the client drains it.
    auto first = asio::co_spawn(where, exec_output(), asio::use_future);
    auto second = asio::co_spawn(where, shell_output(), asio::use_future);
    auto third = asio::co_spawn(where, replies(), asio::use_future);

    int exec_seen = 0, shell_seen = 0, replies_seen = 0;
    // Reads exactly 3 * 200 = 600 events. How the three streams mix is left open; each counter
    // checks the order within its own stream.
    for (int i = 0; i < 3 * kPerSender; ++i) {
        auto event = client_->event();  // fails on any text that is not one whole message
        if (auto* output = std::get_if<be::ExecOutput>(&event)) {
            // The counter moves on after the comparison, so the first exec event must have 1000
            // bytes and the sixth 1005. If 1006 came before 1005, both comparisons would fail.
            EXPECT_EQ(output->data.size(), static_cast<std::size_t>(1000 + exec_seen++));
        } else if (auto* output = std::get_if<be::ShellOutput>(&event)) {
            EXPECT_EQ(output->data.size(), static_cast<std::size_t>(shell_seen++));
        } else {
            // std::get throws if the event is anything but a response, so an unexpected kind of
            // event also ends the test.
            EXPECT_EQ(std::get<be::Response>(event).request_id, std::to_string(replies_seen++));
        }
    }
    // Collected after the reads, since senders waiting on full socket buffers need the client to
    // read before they can finish. get() rethrows an exception; the expectation checks the Result
    // itself.
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(third.get());
}

TEST_F(LoopbackConnection, ConcurrentSendersNeverInterleaveFrames) {
    // This executor is the bare io_context, not the connection's strand. One thread serves it, so
    // the senders do not run in parallel but can take turns wherever a send suspends.
    expect_whole_frames_in_order(io_.get_executor());
}

// Dispatches and forwarders send from threads other than the socket's: their frames are handed to
// the socket's loop and stay whole and in order all the same.
TEST_F(LoopbackConnection, SendersOnOtherThreadsNeverInterleaveFrames) {
    // One thread per sender, so the three can call send at the same instant.
    asio::thread_pool senders(3);
    expect_whole_frames_in_order(senders.get_executor());
    senders.join();
}

TEST_F(LoopbackConnection, SendsAfterThePeerHasGoneFailEveryTime) {
    drop_client();
    // Repeated so that one failure does not leave the sender in a state where a later send hangs
    // or claims success.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        protocol::BoxEvent event{be::Error{std::nullopt, "authentication failed"}};
        auto sent = run(send_event(sender_, event));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind(), host::HostError::Kind::BackendFailure);
        // Just the front of the text is fixed; what follows is left open and printed on failure.
        EXPECT_TRUE(sent.error().text().starts_with("backend failure: sending box api message: "))
            << sent.error().text();
    }
}

// An exec's queue with the sandbox's permit, as BoxService::exec hands it over.
struct ExecFixture {
    explicit ExecFixture(asio::any_io_executor executor)
        : permits(runtime::ExecPermits::create()),
          queue(runtime::make_exec_event_queue(std::move(executor))) {}
    // Moves the receiver out and takes a permit, so call it once per fixture. The permit travels
    // inside the stream and comes back when the stream is destroyed.
    runtime::ExecEventStream stream() {
        return runtime::ExecEventStream(std::move(queue.receiver), permits->try_acquire());
    }

    std::shared_ptr<runtime::ExecPermits> permits;
    base::BoundedQueue<runtime::ExecEvent> queue;
};

runtime::ExecEvent output(std::string_view text, host::ExecStream stream = host::ExecStream::Stdout) {
    return runtime::exec_event::Output{std::vector<std::uint8_t>(text.begin(), text.end()), stream};
}

TEST_F(LoopbackConnection, ExecForwarderSendsEachEventThenFreesThePermit) {
    ExecFixture exec(stream_->executor());
    auto stream = exec.stream();
    ASSERT_EQ(exec.permits->available(), 0u);
    // Everything is queued before the forwarder starts, and the sender stays open. run() can
    // therefore return only because the exit event ended the forwarder, not because the queue
    // closed.
    ASSERT_TRUE(exec.queue.sender.try_send(output("hi\n")));
    ASSERT_TRUE(exec.queue.sender.try_send(output("", host::ExecStream::Stderr)));
    ASSERT_TRUE(exec.queue.sender.try_send(runtime::exec_event::Exit{host::ExecStatus::exit_code(3)}));
    ASSERT_TRUE(exec.queue.sender.try_send(output("after the exit")));
    run(forward_exec_output(sender_, "req-7", std::move(stream)));

    // Output travels as base64: the bytes 68 69 0a of "hi\n" become "aGkK". The block queued
    // behind the exit is absent here.
    const protocol::BoxEvent expected[] = {
        be::ExecOutput{"req-7", host::ExecStream::Stdout, "aGkK"},
        be::ExecOutput{"req-7", host::ExecStream::Stderr, ""},  // an empty block is still an event
        be::ExecExit{"req-7", host::ExecStatus::exit_code(3)},
    };
    for (const auto& event : expected) EXPECT_EQ(client_->event(), event);
    EXPECT_TRUE(client_->silent_for(200ms));  // nothing after the exit
    EXPECT_EQ(exec.permits->available(), 1u);
}

TEST_F(LoopbackConnection, ExecForwarderEndsSilentlyWhenTheQueueCloses) {
    ExecFixture exec(stream_->executor());
    auto stream = exec.stream();
    // The queue is closed and empty, with no exit status in it, so the forwarder has nothing to
    // report and must still give the permit back.
    exec.queue.sender.close();
    run(forward_exec_output(sender_, "req", std::move(stream)));
    EXPECT_TRUE(client_->silent_for(200ms));
    EXPECT_EQ(exec.permits->available(), 1u);
}

TEST_F(LoopbackConnection, ExecForwarderEndsAtTheFirstFailedSend) {
    drop_client();
    ExecFixture exec(stream_->executor());
    auto stream = exec.stream();
    // Two blocks are queued so that a forwarder which carried on after a failed send would have
    // something left to take.
    ASSERT_TRUE(exec.queue.sender.try_send(output("lost")));
    ASSERT_TRUE(exec.queue.sender.try_send(output("never taken")));
    run(forward_exec_output(sender_, "req", std::move(stream)));
    // The forwarder is gone although the command's queue is still open: the permit is free again.
    EXPECT_EQ(exec.permits->available(), 1u);
    // The test did not close the sender. It reads as closed because the receiver went away with
    // the forwarder, which is how a producer can tell that nobody listens any more.
    EXPECT_FALSE(exec.queue.sender.is_open());
}

TEST_F(LoopbackConnection, ShellForwarderRemovesTheSessionBeforeReportingTheExit) {
    const Uuid session = Uuid::new_v4();
    // What counts for this test is that an entry exists under the session's key; the forwarder is
    // expected to erase it.
    shells_->entries.emplace(session, ShellSessionEntry{nullptr, session, Uuid::new_v4()});
    auto queue = runtime::make_shell_event_queue(stream_->executor());
    // The bytes 24 20 encode to "JCA=", the padded base64 text expected below.
    ASSERT_TRUE(queue.sender.try_send(runtime::shell_event::Output{{'$', ' '}}));
    ASSERT_TRUE(queue.sender.try_send(runtime::shell_event::Exit{-1}));
    run(forward_shell_output(std::move(queue.receiver), sender_, shells_, session));
    EXPECT_EQ(client_->event(), (protocol::BoxEvent{be::ShellOutput{session, "JCA="}}));
    EXPECT_EQ(client_->event(), (protocol::BoxEvent{be::ShellExit{session, -1}}));
    // run() has waited for the forwarder to end, so the test's thread can read the map without the
    // strand.
    EXPECT_TRUE(shells_->entries.empty());
}

TEST_F(LoopbackConnection, ShellForwarderLeavesTheSessionWhenTheQueueEndsWithoutExit) {
    const Uuid session = Uuid::new_v4();
    shells_->entries.emplace(session, ShellSessionEntry{nullptr, session, Uuid::new_v4()});
    auto queue = runtime::make_shell_event_queue(stream_->executor());
    queue.sender.close();
    run(forward_shell_output(std::move(queue.receiver), sender_, shells_, session));
    EXPECT_TRUE(client_->silent_for(200ms));
    // Without an exit event the forwarder has not learned that the shell ended, so the entry
    // stays.
    EXPECT_EQ(shells_->entries.size(), 1u);
}

TEST(RunOnTest, TheTaskRunsWhereItIsSentAndItsResultComesBackWhole) {
    asio::io_context caller;
    // A single thread, so the id learned by the first task identifies every later run on this
    // pool.
    asio::thread_pool elsewhere(1);
    auto elsewhere_thread = asio::co_spawn(
        elsewhere, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }(),
        asio::use_future);
    const auto pool_thread = elsewhere_thread.get();

    struct Case {
        const char* name;
        bool away;  // sent to the pool rather than to the caller's own executor
    };
    for (const Case c : {Case{"here", false}, Case{"away", true}}) {
        SCOPED_TRACE(c.name);
        for (const bool fails : {false, true}) {
            std::thread::id ran_on, resumed_on;
            // Starts as a success with an empty string, a value neither case expects, so an
            // outcome that was not assigned fails both branches.
            Result<std::string> outcome = std::string();
            auto body = [&]() -> Task<Result<std::string>> {
                ran_on = std::this_thread::get_id();
                // A hundred characters do not fit a string's inline buffer, so the text lives on
                // the heap and has to survive the trip between executors.
                if (fails) co_return std::unexpected(host::conflict_error(std::string(100, 'c')));
                co_return std::string(100, 'v');
            };
            auto caller_task = [&]() -> Task<void> {
                auto target = c.away ? asio::any_io_executor(elsewhere.get_executor())
                                     : asio::any_io_executor(caller.get_executor());
                // The awaited task is kept in a variable first, so the temporaries of this call
                // are gone by the time the next statement awaits it.
                auto running = run_on(target, body());
                outcome = co_await std::move(running);
                resumed_on = std::this_thread::get_id();
            };
            asio::co_spawn(caller, caller_task(), asio::detached);
            // The previous pass left the context stopped when it ran out of work, and run() would
            // return at once without this.
            caller.restart();
            caller.run();
            // This thread runs the caller's context, so "here" must report this thread and "away"
            // the pool's. Either way the caller resumes here.
            EXPECT_EQ(ran_on, c.away ? pool_thread : std::this_thread::get_id());
            EXPECT_EQ(resumed_on, std::this_thread::get_id());
            if (fails) {
                ASSERT_FALSE(outcome);
                EXPECT_EQ(outcome.error().text(), "conflict: " + std::string(100, 'c'));
            } else {
                ASSERT_TRUE(outcome);
                EXPECT_EQ(*outcome, std::string(100, 'v'));
            }
        }
    }
    elsewhere.join();
}

TEST(ShutdownSignalTest, ReceiversSeeTheLatestValueAfterAChange) {
    asio::io_context io;
    auto signal = ShutdownSignal::create();
    ShutdownSignal::Receiver early(signal, io.get_executor());
    // Two changes arrive before early waits. They collapse into one wake-up, and value() then
    // gives true, the last one set.
    signal->set(false);
    signal->set(true);  // the receiver missed one change; it reads the last value
    ShutdownSignal::Receiver late(signal, io.get_executor());

    bool early_woke = false;
    auto wait_early = [&]() -> Task<void> {
        co_await early.changed();
        early_woke = true;
    };
    asio::co_spawn(io, wait_early(), asio::detached);
    // Without a time limit: it returns once the task has ended, so changed() must complete for
    // changes made before the wait began.
    io.run();
    EXPECT_TRUE(early_woke);
    EXPECT_TRUE(early.value());

    // A receiver made after the change waits for the next one.
    bool late_woke = false;
    auto wait_late = [&]() -> Task<void> {
        co_await late.changed();
        late_woke = true;
    };
    io.restart();
    asio::co_spawn(io, wait_late(), asio::detached);
    io.run_for(50ms);
    EXPECT_FALSE(late_woke);
    // The value is already true. Setting it again still counts as a change and wakes the receiver.
    signal->set(true);
    io.restart();
    io.run_for(200ms);
    EXPECT_TRUE(late_woke);
}

TEST(ShutdownSignalTest, AStoppedReceiverStopsWaitingWithoutAChange) {
    asio::io_context io;
    auto signal = ShutdownSignal::create();
    ShutdownSignal::Receiver receiver(signal, io.get_executor());
    int woke = 0;
    auto wait = [&]() -> Task<void> {
        co_await receiver.changed();
        ++woke;
        co_await receiver.changed();  // a stopped receiver never waits again
        ++woke;
    };
    asio::co_spawn(io, wait(), asio::detached);
    io.run_for(50ms);
    EXPECT_EQ(woke, 0);
    // Ends the wait in progress and makes the next one complete at once, hence a count of 2 below.
    // The value stays false, so a woken task has to ask stopped() as well as value().
    receiver.stop();
    io.restart();
    io.run();  // returns only once the task has ended
    EXPECT_EQ(woke, 2);
    EXPECT_TRUE(receiver.stopped());
    EXPECT_FALSE(receiver.value());
}

TEST(AcceptErrorTest, OnlyResourceAndAbortFailuresAreRetried) {
    struct Case {
        int number;
        bool transient;
    };
    // Running out of descriptors or memory, an aborted connection and an interrupted call can pass
    // with time. A bad descriptor, an invalid argument or something that is not a socket would
    // fail the same way on each retry.
    const Case cases[] = {{EMFILE, true},       {ENFILE, true},   {ENOBUFS, true}, {ENOMEM, true},
                          {ECONNABORTED, true}, {EINTR, true},    {EAGAIN, true},  {EBADF, false},
                          {EINVAL, false},      {ENOTSOCK, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        // An error code is a number plus a category, and the same number means something else in
        // another category. These use the system's own; the end-of-file code below does not.
        boost::system::error_code error(c.number, boost::system::system_category());
        EXPECT_EQ(is_transient_accept_error(error), c.transient);
    }
    // Errors outside the operating system's numbers are never transient.
    EXPECT_FALSE(is_transient_accept_error(boost::system::error_code(asio::error::eof)));
}

}  // namespace
}  // namespace tavrok::box_api::server

/*
 * Tests how the host side reaches a guest through a unix socket: one connect waits for the socket
 * to accept, the other repeats whole connections until the guest reports ready or time runs out.
 * Each test spawns the connect on an event loop and holds its future, while the test body or an
 * agent thread plays the far side at the same path. The tests vary when the path is bound, when it
 * listens and how accepted connections behave, then check the outcome, for failures by exact error
 * text.
 */
#include "guest_transport/bridge.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "guest_rpc/client/scripted_guest.hpp"
#include "support/temp_dir.hpp"

namespace tavrok::guest_transport {
namespace {

using namespace guest_rpc::testing;
using host::HostError;
namespace guest_event = guest_rpc::guest_event;
namespace guest_request = guest_rpc::guest_request;

// A unix socket on a path, bound and optionally listening, as the VMM makes the bridge.
class BridgeListener {
public:
    // Binding and listening are separate steps so that a test can hold the path in the state
    // between them, where the file exists but connections are refused. The socket file stays
    // behind after the destructor closes the descriptor, so the path must be removed before it is
    // bound again.
    explicit BridgeListener(const std::filesystem::path& path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~BridgeListener() { ::close(fd_); }
    BridgeListener(const BridgeListener&) = delete;
    BridgeListener& operator=(const BridgeListener&) = delete;

    void listen() { EXPECT_EQ(::listen(fd_, 8), 0); }

    // The next connection, waiting at most the safety net.
    int accept() {
        // The descriptor is blocking, so polling first is what bounds the wait. A timeout and a
        // failed poll both give -1.
        pollfd poller{fd_, POLLIN, 0};
        if (::poll(&poller, 1, static_cast<int>(std::chrono::milliseconds(kSafetyNet).count())) <= 0)
            return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // Whether a connection is waiting, now or within `wait`.
    bool has_waiting_connection(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        // This only looks: the connection stays queued for a later accept().
        pollfd poller{fd_, POLLIN, 0};
        return ::poll(&poller, 1, static_cast<int>(wait.count())) > 0;
    }

private:
    int fd_;
};

class BridgeTest : public ::testing::Test {
protected:
    void TearDown() override { loop_.stop(); }

    std::future<Result<guest_rpc::BridgeStream>> connect(Duration limit) {
        return loop_.spawn(connect_bridge_socket(pool_, path_, limit));
    }
    std::future<Result<guest_rpc::GuestRpcClient>> connect_guest(Duration boot_timeout) {
        return loop_.spawn(connect_guest_rpc(pool_, path_, boot_timeout));
    }

    // Members are destroyed in reverse order, so the pool outlives the loop whose coroutines refer
    // to it, and directory_ must come before path_, which is built from it.
    asio::thread_pool pool_{2};
    EventLoop loop_;
    test_support::TempDir directory_{"tavrok-bridge", test_support::kSocketParent};
    std::filesystem::path path_ = directory_.path() / "asb.sock";
};

TEST_F(BridgeTest, WaitsForTheSocketToAppear) {
    auto connecting = connect(std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(finished(connecting));
    BridgeListener listener(path_);
    listener.listen();
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    GuestEnd guest(accepted);
    auto stream = await_value(connecting);
    ASSERT_TRUE(stream) << stream.error().text();
    // The stream is the connection the listener accepted.
    ASSERT_TRUE(guest.send_raw("x"));
    char byte = 0;
    EXPECT_EQ(::read(stream->native_handle(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

TEST_F(BridgeTest, ASocketBoundButNotYetListeningIsTriedAgain) {
    BridgeListener listener(path_);
    auto connecting = connect(std::chrono::seconds(60));
    // Connections are refused meanwhile; the connect keeps trying instead of failing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(finished(connecting));
    listener.listen();
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    GuestEnd guest(accepted);
    auto stream = await_value(connecting);
    EXPECT_TRUE(stream) << stream.error().text();
}

TEST_F(BridgeTest, TheTimeLimitEndsTheWait) {
    struct Case {
        std::string name;
        bool bound;
        std::string text;
    };
    // A path that never appears ends as a Timeout, while a bound path that never listens ends as
    // an Io error carrying the refusal.
    const std::vector<Case> cases{
        {"missing", false, "timeout: timed out waiting for guest vsock bridge " + path_.string()},
        {"refused throughout", true, "connecting to guest vsock bridge: Connection refused (os error 111)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<BridgeListener> listener;
        if (c.bound) listener.emplace(path_);
        auto connecting = connect(std::chrono::milliseconds(100));
        const auto result = await_value(connecting);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.bound ? HostError::Kind::Io : HostError::Kind::Timeout);
        EXPECT_EQ(result.error().text(), c.text);
        // Closing the listener does not delete its file, and a leftover file would make a later
        // bind on the path fail. Removing a path that was never created, as in the missing case,
        // is harmless.
        listener.reset();
        std::filesystem::remove(path_);
    }
}

TEST_F(BridgeTest, TheGuestConnectRetriesOnFreshConnectionsUntilTheGuestIsReady) {
    BridgeListener listener(path_);
    listener.listen();
    std::atomic<int> connections{0};
    std::thread agent([&] {
        // The first two connections end before ready; the third one is served.
        for (int i = 0; i < 2; ++i) {
            const int fd = listener.accept();
            if (fd < 0) return;
            ++connections;
            ::close(fd);
        }
        const int fd = listener.accept();
        if (fd < 0) return;
        // Counted before Ready is sent, so the count is already 3 once the client's connect has
        // succeeded.
        ++connections;
        GuestEnd guest(fd);
        guest.send(guest_event::Ready{{1, {"exec"}}});
        const auto request = guest.expect<guest_request::ListFiles>();
        // The reply repeats the request's id, which ties it to the call awaiting it.
        guest.send(guest_event::FilesListed{request.request_id, {}});
        EXPECT_TRUE(guest.sees_end());
    });
    auto connecting = connect_guest(std::chrono::seconds(60));
    auto client = await_value(connecting);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(connections.load(), 3);
    auto listed = loop_.spawn(client->list_files("/"));
    EXPECT_EQ(outcome(await_value(listed)), "ok");
    // The agent thread is waiting in sees_end(), so the disconnect has to come before the join.
    client->disconnect();
    agent.join();
}

TEST_F(BridgeTest, AGuestConnectThatNeverSucceedsReportsTheLastAttemptsError) {
    BridgeListener listener(path_);
    listener.listen();
    std::atomic<bool> done{false};
    std::atomic<int> connections{0};
    std::thread agent([&] {
        // The first connection is hung up at once; every later one stays open but silent.
        std::vector<std::unique_ptr<GuestEnd>> silent;
        while (!done) {
            // The short wait lets the thread notice done within about 20 ms; accept() alone could
            // block for the whole safety net.
            if (!listener.has_waiting_connection(std::chrono::milliseconds(20))) continue;
            const int fd = listener.accept();
            if (fd < 0) break;
            if (connections++ == 0) {
                ::close(fd);
            } else {
                // Held until the thread ends, since letting go of the guest end here would turn a
                // silent connection into another hang-up.
                silent.push_back(std::make_unique<GuestEnd>(fd));
            }
        }
    });
    // Long enough for the first attempt, its pause and a second attempt on a loaded machine; the
    // silent connections keep the connect waiting until it ends.
    auto connecting = connect_guest(std::chrono::seconds(5));
    const auto result = await_value(connecting);
    done = true;
    agent.join();
    EXPECT_GE(connections.load(), 2);
    ASSERT_FALSE(result);
    // Not the first attempt's "guest RPC closed before ready".
    EXPECT_EQ(result.error().kind(), HostError::Kind::Timeout);
    EXPECT_EQ(result.error().text(), "timeout: guest RPC did not become ready");
}

TEST_F(BridgeTest, AGuestConnectWithNoTimeLeftMakesNoAttempt) {
    BridgeListener listener(path_);
    listener.listen();
    auto connecting = connect_guest(Duration::zero());
    const auto result = await_value(connecting);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "timeout: guest RPC did not become ready");
    // Nothing accepts in this test, so an attempt would still be queued here and show up without
    // any waiting.
    EXPECT_FALSE(listener.has_waiting_connection());
}

// No listener exists, so the error is the one from waiting for the socket, passed on unchanged
// instead of the "did not become ready" text.
TEST_F(BridgeTest, AGuestConnectEndsAtOnceWhenTheBridgeCannotBeReached) {
    auto connecting = connect_guest(std::chrono::milliseconds(100));
    const auto result = await_value(connecting);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "timeout: timed out waiting for guest vsock bridge " + path_.string());
}

}  // namespace
}  // namespace tavrok::guest_transport

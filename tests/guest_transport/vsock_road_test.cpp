// The host road to the guest agent without KVM: the daemon's guest RPC client connects to the
// socket device's bridge socket, and a relay that plays the guest's vsock driver on the
// device's rings carries each connection to the real guest agent on a unix socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "guest_rpc/client/client.hpp"
#include "support/agent_process.hpp"
#include "support/guest_exec.hpp"
#include "support/temp_dir.hpp"
#include "support/vsock_guest.hpp"

namespace tavrok::guest_transport {
namespace {

namespace fs = std::filesystem;
namespace vsock = devices::virtio::vsock;
using namespace std::chrono_literals;
using guest_rpc::GuestExecRequest;
using guest_rpc::GuestRpcClient;
using ::test_support::VsockGuest;
using ::test_support::VsockHeader;

constexpr std::uint32_t kAgentPort = 11000;
// The receive buffer the relay advertises per connection, as a guest kernel does.
constexpr std::uint32_t kGuestBufAlloc = 256 * 1024;

// Plays the guest's vsock driver: accepts each host request by connecting to the agent's unix
// socket, and moves bytes both ways within each side's credit.
class GuestRelay {
public:
    // The thread starts last, once every member is initialised and the rings are active. From then
    // on the relay thread alone uses guest_ and connections_, which is why they need no lock.
    GuestRelay(vsock::VsockPortMap map, fs::path agent_socket)
        : guest_(std::move(map)), agent_socket_(std::move(agent_socket)) {
        guest_.activate(64);
        thread_ = std::thread([this] { loop(); });
    }
    // Joining here keeps the members alive until the loop has left them. The loop's poll lasts at
    // most 10 ms, so the flag is noticed soon without a wake-up.
    ~GuestRelay() {
        stop_ = true;
        thread_.join();
    }

private:
    // State of one host connection, keyed by the host's port. The byte counters are free-running
    // 32-bit values that may wrap; only their unsigned differences matter.
    struct Connection {
        base::Fd agent;
        std::uint32_t peer_buf_alloc = 0;
        std::uint32_t peer_fwd_cnt = 0;
        std::uint32_t sent = 0;      // bytes sent to the host
        std::uint32_t consumed = 0;  // host bytes written to the agent
        std::uint32_t reported = 0;  // consumed as last told to the host
        std::string to_agent;
        bool agent_done = false;
    };

    // Every packet built here carries the current consumed count, so data and responses return
    // credit to the host as well as the explicit updates do.
    VsockHeader header(std::uint16_t op, std::uint32_t host_port, const Connection& c) const {
        return VsockGuest::stream(op, kAgentPort, host_port, kGuestBufAlloc, c.consumed);
    }

    // Returns an invalid descriptor when the agent cannot be reached, which from_host() turns into
    // a reset. Non-blocking mode is set only after connecting, so the connect itself may wait, but
    // later sends and receives cannot stall the one thread that serves all connections.
    base::Fd connect_agent() const {
        base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", agent_socket_.c_str());
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
        ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
        return fd;
    }

    void from_host(const ::test_support::VsockReceived& packet) {
        const auto& h = packet.header;
        // The host's source port identifies the connection, and replies go back to it as their
        // destination.
        const std::uint32_t port = h.src_port;
        auto found = connections_.find(port);
        if (h.op == vsock::OP_REQUEST) {
            Connection c;
            c.agent = connect_agent();
            c.peer_buf_alloc = h.buf_alloc;
            c.peer_fwd_cnt = h.fwd_cnt;
            if (!c.agent.valid()) {
                guest_.send(header(vsock::OP_RST, port, c));
                return;
            }
            guest_.send(header(vsock::OP_RESPONSE, port, c));
            connections_[port] = std::move(c);
            return;
        }
        // A packet for a port with no connection, such as one arriving after a shutdown erased the
        // entry, is dropped without a reply.
        if (found == connections_.end()) return;
        Connection& c = found->second;
        // Credit is refreshed from each packet whatever its kind, so a pure credit update needs no
        // case of its own below.
        c.peer_buf_alloc = h.buf_alloc;
        c.peer_fwd_cnt = h.fwd_cnt;
        switch (h.op) {
            case vsock::OP_RW:
                // The bytes are only queued here. serve() writes them and counts them as consumed
                // once the agent's socket has taken them, so a slow agent holds back the host's
                // credit.
                c.to_agent += packet.data;
                break;
            case vsock::OP_CREDIT_REQUEST:
                guest_.send(header(vsock::OP_CREDIT_UPDATE, port, c));
                break;
            case vsock::OP_RST:
            case vsock::OP_SHUTDOWN:
                // The erase ends the life of c, so nothing after it may touch the connection.
                connections_.erase(found);
                break;
            default:
                break;
        }
    }

    // Moves what it can in both directions without blocking, then returns. It does not erase the
    // entry even at end of stream, which lets loop() call it while iterating over the map.
    void serve(std::uint32_t port, Connection& c) {
        while (!c.to_agent.empty()) {
            // A full socket buffer ends the loop and leaves the rest queued for the next round.
            // MSG_NOSIGNAL makes a send to an agent that has hung up fail instead of killing the
            // test process with SIGPIPE.
            const ssize_t n = ::send(c.agent.get(), c.to_agent.data(), c.to_agent.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            c.to_agent.erase(0, static_cast<std::size_t>(n));
            c.consumed += static_cast<std::uint32_t>(n);
        }
        // Waiting for half the buffer, 131072 bytes, avoids an update per write yet renews credit
        // before the host runs dry. With consumed at 200000 and reported at 60000 the gap is
        // 140000, so an update goes out.
        if (c.consumed - c.reported >= kGuestBufAlloc / 2) {
            c.reported = c.consumed;
            guest_.send(header(vsock::OP_CREDIT_UPDATE, port, c));
        }
        std::vector<char> chunk(VsockGuest::kTxDataSize);
        while (!c.agent_done) {
            // As Linux does, the relay sends no more than its own buffer even when the host
            // advertises more.
            const std::uint32_t window = std::min(c.peer_buf_alloc, kGuestBufAlloc);
            // Bytes sent that the host has not yet reported as taken. With 300000 sent and 100000
            // forwarded, 200000 are in flight, and a 262144-byte window leaves a credit of 62144.
            // The comparison on the next line keeps the subtraction from wrapping when in-flight
            // bytes exceed the window.
            const std::uint32_t in_flight = c.sent - c.peer_fwd_cnt;
            const std::uint32_t credit = in_flight >= window ? 0 : window - in_flight;
            // This must come before the receive: asking for zero bytes can return 0, which would
            // be mistaken for the agent closing.
            if (credit == 0) break;
            const ssize_t n =
                ::recv(c.agent.get(), chunk.data(), std::min<std::size_t>(credit, chunk.size()), 0);
            // Usually just means that the agent has nothing to read at the moment; loop() polls
            // for more.
            if (n < 0) break;
            if (n == 0) {
                // The shutdown is sent once, because this flag skips the read loop from now on.
                // The entry stays until the host answers with a reset or shutdown, so queued host
                // bytes are still offered to the agent.
                c.agent_done = true;
                VsockHeader shutdown = header(vsock::OP_SHUTDOWN, port, c);
                shutdown.flags = vsock::SHUTDOWN_RCV | vsock::SHUTDOWN_SEND;
                guest_.send(shutdown);
                break;
            }
            c.sent += static_cast<std::uint32_t>(n);
            guest_.send(header(vsock::OP_RW, port, c),
                        std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        }
    }

    // Each round takes in all host packets first, so that serve() works with the newest credit and
    // data, then sleeps until the device or an agent socket has something to do.
    void loop() {
        while (!stop_) {
            while (auto packet = guest_.poll()) from_host(*packet);
            for (auto& [port, c] : connections_) serve(port, c);
            std::vector<pollfd> fds{{guest_.driver.interrupt_fd(), POLLIN, 0}};
            for (auto& [port, c] : connections_) {
                // A socket at end of stream is always readable and an idle one nearly always
                // writable, so watching either without need would make poll return at once and
                // spin.
                if (!c.agent_done) fds.push_back({c.agent.get(), POLLIN, 0});
                if (!c.to_agent.empty()) fds.push_back({c.agent.get(), POLLOUT, 0});
            }
            ::poll(fds.data(), fds.size(), 10);
            (void)guest_.driver.interrupt_count();
        }
    }

    VsockGuest guest_;
    fs::path agent_socket_;
    std::map<std::uint32_t, Connection> connections_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class VsockRoadTest : public test_support::GuestRpcClientTest {
protected:
    VsockRoadTest() : GuestRpcClientTest(120s) {}

    // Order matters: the agent's socket must exist before the relay can connect to it, and the
    // relay must be serving before the client connects through the bridge. The wait gives up after
    // 6000 sleeps of 10 ms, about a minute.
    void SetUp() override {
        workspace_ = temp_.path() / "workspace";
        fs::create_directory(workspace_);
        agent_.emplace(TAVROK_GUEST_AGENT_PROGRAM, temp_.path() / "agent.sock", workspace_, false);
        ASSERT_GT(agent_->pid(), 0);
        for (int i = 0; i < 60000 && !fs::exists(temp_.path() / "agent.sock"); i += 10) {
            std::this_thread::sleep_for(10ms);  // the agent binds its socket on start
        }
        relay_.emplace(vsock::VsockPortMap{{kAgentPort, vsock::PortEntry{bridge_.string(), true}}},
                       temp_.path() / "agent.sock");
        connect_client(bridge_);
    }

    static GuestExecRequest bash(std::string script) {
        return GuestExecRequest{.program = "bash",
                                .args = {"-c", std::move(script)},
                                .env = {},
                                .cwd = "/workspace",
                                .timeout_ms = std::nullopt,
                                .kill_grace_ms = 0};
    }

    // Gone after the base's TearDown has ended the client: the relay first, then the agent.
    test_support::TempDir temp_{"tavrok-vsock-road", test_support::kSocketParent};
    fs::path workspace_;
    // Built from temp_, so it has to be declared after it.
    fs::path bridge_ = temp_.path() / "bridge.sock";
    std::optional<test_support::AgentProcess> agent_;
    std::optional<GuestRelay> relay_;
};

TEST_F(VsockRoadTest, TrueRunsThroughTheBridge) {
    GuestExecRequest request{.program = "true",
                             .args = {},
                             .env = {},
                             .cwd = "/workspace",
                             .timeout_ms = std::nullopt,
                             .kill_grace_ms = 0};
    auto gathered = run_exec(request);
    EXPECT_EQ(gathered.error, "");
    EXPECT_EQ(gathered.stdout_text, "");
    ASSERT_TRUE(gathered.status);
    EXPECT_EQ(*gathered.status, host::ExecStatus::success());
}

TEST_F(VsockRoadTest, InterleavedOutputKeepsItsStreamOrder) {
    // The two streams have no order between them except time, so the sleeps keep each line apart
    // from the next. The exit code of 3 shows that the script's own status arrives, not a default.
    auto gathered =
        run_exec(bash("for i in 1 2 3; do echo o$i; sleep 0.05; echo e$i >&2; sleep 0.05; done; exit 3"));
    EXPECT_EQ(gathered.stdout_text, "o1\no2\no3\n");
    EXPECT_EQ(gathered.stderr_text, "e1\ne2\ne3\n");
    const std::vector<host::ExecStream> alternating{host::ExecStream::Stdout, host::ExecStream::Stderr,
                                                    host::ExecStream::Stdout, host::ExecStream::Stderr,
                                                    host::ExecStream::Stdout, host::ExecStream::Stderr};
    EXPECT_EQ(gathered.order, alternating);
    ASSERT_TRUE(gathered.status);
    EXPECT_EQ(*gathered.status, host::ExecStatus::exit_code(3));
}

TEST_F(VsockRoadTest, SixteenMebibyteFileRoundTrips) {
    std::vector<std::uint8_t> data(16u << 20);
    // Neighbouring bytes always differ (0, 16, 32, 49 and so on), so data shifted by a byte or two
    // would not compare equal. At 16 MiB the file is 64 times the relay's 256 KiB window, so it
    // passes only if credit keeps being renewed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 131) >> 3);
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // the client and the data across each suspension.
    auto body = [](GuestRpcClient client, std::vector<std::uint8_t> data) -> host::Task<std::string> {
        // Copied first, because the write below moves data away.
        const auto expected = data;
        auto written = co_await client.write_file("/workspace/big.bin", std::move(data), false);
        if (!written) co_return "write: " + written.error().text();
        auto read = co_await client.read_file("/workspace/big.bin", 16u << 20);
        if (!read) co_return "read: " + read.error().text();
        if (read->data != expected) co_return "content differs";
        auto synced = co_await client.guest_sync_workspace();
        if (!synced) co_return "sync: " + synced.error().text();
        co_return "ok";
    };
    EXPECT_EQ(run(body(client(), std::move(data))), "ok");
}

TEST_F(VsockRoadTest, SixteenMebibytesOnEachOutputStreamArriveWholeAndTheGuestStillAnswers) {
    constexpr std::size_t kBytes = 16u << 20;
    auto gathered =
        run_exec(bash("head -c 16777216 /dev/zero | tr '\\0' o & "
                      "head -c 16777216 /dev/zero | tr '\\0' e >&2; wait"));
    EXPECT_EQ(gathered.error, "");
    EXPECT_EQ(gathered.stdout_text.size(), kBytes);
    EXPECT_EQ(gathered.stdout_text.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(gathered.stderr_text.size(), kBytes);
    EXPECT_EQ(gathered.stderr_text.find_first_not_of('e'), std::string::npos);
    ASSERT_TRUE(gathered.status);
    EXPECT_EQ(*gathered.status, host::ExecStatus::success());
    // A further request after 32 MiB of output shows that the bulk transfer left the client
    // usable.
    auto stats = run(client().runtime_stats(10s));
    EXPECT_TRUE(stats.has_value()) << stats.error().text();
}

}  // namespace
}  // namespace tavrok::guest_transport

// What bounds an unauthenticated client: the size of its messages, browser handshakes, the time
// it may take to log in, how many connections the daemon holds at once, and the descriptor limit
// the daemon runs with. Against a real daemon.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace tavrok::box_api::server {
namespace {

using namespace testing_support;
namespace response = protocol::box_response;
namespace be = protocol::box_event;

constexpr std::size_t kKib = 1024;

std::string ping_with_id(std::size_t id_length) {
    return fmt::format(R"({{"type":"request","request":{{"type":"ping","request_id":"{}"}}}})",
                       std::string(id_length, 'p'));
}

TEST(PreLoginLimitTest, LargeMessagesEndAConnectionOnlyBeforeItLogsIn) {
    DaemonFixture fixture;

    // A request far below the limit is answered before a login as always.
    {
        Client client(fixture.daemon->port());
        client.send_text(ping_with_id(60 * kKib));
        auto answer = client.event();
        auto* error = std::get_if<be::Error>(&answer);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->message, "authentication required");
        client.close();
    }
    // Above 64 KiB the connection ends without an answer, whatever the message is.
    for (const std::size_t size : {64 * kKib + 1, 1024 * kKib}) {
        SCOPED_TRACE(size);
        Client client(fixture.daemon->port());
        try {
            client.send_text(ping_with_id(size));
        } catch (const std::exception&) {
            // The daemon may end the connection while the frame is still being written.
        }
        EXPECT_FALSE(std::holds_alternative<protocol::ServerMessage>(client.receive()));
    }
    EXPECT_EQ(stderr_count(*fixture.daemon,
                           "box api connection failed: backend failure: reading box api websocket: ", 2),
              2u)
        << fixture.daemon->stderr_text();

    // Once logged in, the connection takes large messages.
    auto admin = fixture.admin_client();
    const std::string id(4 * 1024 * kKib, 'q');
    admin->send_text(
        fmt::format(R"({{"type":"request","request":{{"type":"ping","request_id":"{}"}}}})", id));
    EXPECT_EQ(admin->event(), (protocol::BoxEvent{be::Response{id, response::Pong{}}}));
}

TEST(LargeMessageTest, OneThatDoesNotDecodeEndsALoggedInConnectionAsASmallOneDoes) {
    DaemonFixture fixture;
    auto bystander = fixture.admin_client();
    const std::string frame = ping_with_id(256 * kKib) + " {}";
    auto refusal = protocol::decode_client_message(frame);
    ASSERT_FALSE(refusal);
    auto admin = fixture.admin_client();
    admin->send_text(frame);
    EXPECT_TRUE(std::holds_alternative<Closed>(admin->receive()));  // no event before the end
    EXPECT_EQ(stderr_count(
                  *fixture.daemon,
                  "box api connection failed: decoding box api request: " + refusal.error().text() + "\n", 1),
              1u)
        << fixture.daemon->stderr_text();
    EXPECT_EQ(bystander->ok(request_json("ping", "still")), (protocol::BoxResponse{response::Pong{}}));
}

TEST(HandshakeTest, AHandshakeCarryingAnOriginIsRefused) {
    DaemonFixture fixture;
    for (const char* origin : {"https://example.com", "http://127.0.0.1:7000", "null", ""}) {
        SCOPED_TRACE(origin);
        EXPECT_THROW(Client(fixture.daemon->port(), std::string(origin)), std::exception);
    }
    EXPECT_EQ(stderr_count(*fixture.daemon,
                           "accepting box api websocket: handshake carrying an Origin header refused", 4),
              4u)
        << fixture.daemon->stderr_text();
    // Without one, as the command line connects, the handshake and the login go through.
    auto admin = fixture.admin_client();
    EXPECT_EQ(admin->ok(request_json("ping", "p")), (protocol::BoxResponse{response::Pong{}}));
}

// Whether the peer has ended a bare TCP connection (end of stream or reset) within `limit`.
bool ended_by_peer(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    auto& io = static_cast<boost::asio::io_context&>(socket.get_executor().context());
    char byte = 0;
    std::optional<boost::system::error_code> outcome;
    socket.async_read_some(boost::asio::buffer(&byte, 1),
                           [&](boost::system::error_code error, std::size_t) { outcome = error; });
    io.restart();
    io.run_for(limit);
    if (!outcome) {
        socket.cancel();
        io.restart();
        io.run();
        return false;
    }
    return *outcome == boost::asio::error::eof || *outcome == boost::asio::error::connection_reset;
}

std::vector<boost::asio::ip::tcp::socket> bare_connections(boost::asio::io_context& io, std::uint16_t port,
                                                           int count) {
    std::vector<boost::asio::ip::tcp::socket> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.emplace_back(io);
        sockets.back().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }
    return sockets;
}

TEST(LoginDeadlineTest, ConnectionsThatDoNotLogInInTimeAreClosedAndLoggedInOnesStay) {
    DaemonFixture fixture;
    auto logged_in = fixture.admin_client();

    boost::asio::io_context io;
    auto bare = bare_connections(io, fixture.daemon->port(), 1);
    // Half an HTTP request, never finished.
    auto half_sent = bare_connections(io, fixture.daemon->port(), 1);
    boost::asio::write(half_sent[0],
                       boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
    Client handshaken(fixture.daemon->port());
    // Requests before a login are answered, but do not buy more time.
    EXPECT_EQ(handshaken.error(request_json("ping", "early")), "authentication required");

    EXPECT_TRUE(ended_by_peer(bare[0], 60s));
    EXPECT_TRUE(ended_by_peer(half_sent[0], 60s));
    EXPECT_FALSE(std::holds_alternative<protocol::ServerMessage>(handshaken.receive(60s)));
    EXPECT_EQ(stderr_count(*fixture.daemon, "box api connection failed: backend failure: ", 3), 3u)
        << fixture.daemon->stderr_text();
    // Each says that its time ran out, whether it was still in the handshake or past it.
    const std::string timed_out = "The socket was closed due to a timeout";
    EXPECT_EQ(stderr_count(*fixture.daemon, "accepting box api websocket: " + timed_out, 2), 2u)
        << fixture.daemon->stderr_text();
    EXPECT_EQ(stderr_count(*fixture.daemon, "reading box api websocket: " + timed_out, 1), 1u)
        << fixture.daemon->stderr_text();

    // The deadline has passed for the logged-in connection too; it has no time limit.
    EXPECT_EQ(logged_in->ok(request_json("ping", "late")), (protocol::BoxResponse{response::Pong{}}));
}

TEST(DescriptorLimitTest, IdleConnectionsBeyondTheDescriptorLimitDoNotLockAnHonestClientOut) {
    TempDir temp;
    AdminIdentity admin;
    DaemonOptions options;
    options.state_dir = temp.path() / "state";
    options.bootstrap_uuid = admin.uuid.hyphenated();
    options.bootstrap_token = admin.token;
    options.max_open_files = 256;
    DaemonProcess daemon(options, temp.path());
    ASSERT_TRUE(daemon.wait_listening()) << daemon.stderr_text();

    // More idle connections than the daemon has descriptors, held for the whole test.
    boost::asio::io_context io;
    auto idle = bare_connections(io, daemon.port(), 300);

    // An honest client gets in once the idle ones have had their time to log in.
    Client client(daemon.port());
    EXPECT_TRUE(std::holds_alternative<protocol::server_message::Authenticated>(
        client.login_admin(admin.uuid, admin.token)));
    EXPECT_EQ(client.ok(request_json("ping", "p")), (protocol::BoxResponse{response::Pong{}}));
    // The daemon never ran out of descriptors on the way.
    EXPECT_EQ(daemon.stderr_text().find("Too many open files"), std::string::npos) << daemon.stderr_text();
}

TEST(DescriptorLimitTest, TheSoftDescriptorLimitIsRaisedToTheHardOneAtStart) {
    TempDir temp;
    DaemonOptions options;
    options.state_dir = temp.path() / "state";
    options.max_open_files = 2048;
    options.soft_open_files = 512;
    DaemonProcess daemon(options, temp.path());
    ASSERT_TRUE(daemon.wait_listening()) << daemon.stderr_text();

    std::ifstream limits(fmt::format("/proc/{}/limits", daemon.pid()));
    std::string line;
    std::string found;
    while (std::getline(limits, line))
        if (line.starts_with("Max open files")) found = line;
    EXPECT_EQ(std::vector<std::string>({"2048", "2048"}),
              (std::vector<std::string>{found.size() > 48 ? found.substr(26, found.find(' ', 26) - 26) : "",
                                        found.size() > 48 ? found.substr(47, found.find(' ', 47) - 47) : ""}))
        << found;
}

TEST(LogTextTest, TextEchoedFromAClientsMessageIsEscapedAndCut) {
    DaemonFixture fixture;
    // A tag with a line feed, which would otherwise put a forged line into the log.
    {
        Client client(fixture.daemon->port());
        client.send_text(R"({"type":"bogus\n[1] [daemon] shutdown complete","request":{}})");
        EXPECT_FALSE(std::holds_alternative<protocol::ServerMessage>(client.receive()));
    }
    // A long tag, cut to a few hundred bytes.
    {
        Client client(fixture.daemon->port());
        client.send_text(fmt::format(R"({{"type":"{}"}})", std::string(60 * kKib, 't')));
        EXPECT_FALSE(std::holds_alternative<protocol::ServerMessage>(client.receive()));
    }
    ASSERT_EQ(stderr_count(*fixture.daemon, "box api connection failed: decoding box api request: ", 2), 2u)
        << fixture.daemon->stderr_text();
    const std::string log = fixture.daemon->stderr_text();
    EXPECT_NE(log.find("unknown variant `bogus\\n[1] [daemon] shutdown complete`"), std::string::npos) << log;
    EXPECT_EQ(log.find("\n[1] [daemon]"), std::string::npos) << log;
    std::istringstream lines(log);
    std::string line;
    bool cut = false;
    while (std::getline(lines, line)) {
        EXPECT_LT(line.size(), 1024u);
        if (line.find("unknown variant `ttt") != std::string::npos) {
            cut = true;
            EXPECT_NE(line.find(" more bytes]"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(cut) << log.substr(0, 4096);
}

}  // namespace
}  // namespace tavrok::box_api::server

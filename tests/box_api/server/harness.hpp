#pragma once

// A real daemon in a child process on a free loopback port with a temporary state directory, and
// a small synchronous WebSocket client that speaks the BOX API to it.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/uuid.hpp"
#include "protocol/messages.hpp"
#include "support/temp_dir.hpp"

namespace tavrok::box_api::server::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary directory, removed with everything in it. Short, right under /tmp: the bridge sockets of the
// sandboxes live below it.
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir("tvd", test_support::kSocketParent) {}
};

// The daemon program a harness starts and the fake runner it hands the daemon: each test program
// that links the harness defines these (harness_programs.cpp, built with its own paths).
const char* daemon_program();
const char* fake_runner_program();

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content);

// How a daemon child is started.
struct DaemonOptions {
    fs::path state_dir;
    std::string endpoint = "ws://127.0.0.1:0";
    // The admin that the daemon registers at start (both variables set); none leaves them out.
    std::optional<std::string> bootstrap_uuid;
    std::optional<std::string> bootstrap_token;
    // Further variables (TAVROK_ISOLATION_MODE, TAVROK_FAKE_GUEST, ...).
    std::map<std::string, std::string> environment;
    // A limit on the daemon's open descriptors (soft and hard); none keeps the test's.
    std::optional<int> max_open_files;
    // With max_open_files: a lower soft limit, the hard one staying max_open_files.
    std::optional<int> soft_open_files;
    // The daemon's working directory; none keeps the test's.
    std::optional<fs::path> working_dir;
};

// A daemon child. Its standard output and error go to files beside the state directory.
class DaemonProcess {
public:
    explicit DaemonProcess(DaemonOptions options, fs::path output_dir);
    ~DaemonProcess();  // kills a daemon that is still running
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Waits for the "listening" line; false when the daemon ended first or took too long.
    bool wait_listening(std::chrono::milliseconds limit = 20s);
    // The exit status once the child has ended; none when it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s);
    void kill();

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    std::string stdout_text() const { return read_file(stdout_path_); }
    std::string stderr_text() const { return read_file(stderr_path_); }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::uint16_t port_ = 0;
    fs::path stdout_path_;
    fs::path stderr_path_;
};

// The frames a client can receive.
struct Closed {};  // the daemon ended the connection
struct ReadFailed {
    std::string reason;
};
using Incoming = std::variant<protocol::ServerMessage, Closed, ReadFailed>;

// How long a client waits for the daemon before it calls it a hang: generous, since a loaded or
// sanitized build moves a 64 MiB message slowly.
inline constexpr std::chrono::milliseconds kHangBound = 120s;

class Client {
public:
    // `origin`: an Origin header in the handshake, as a browser sends one.
    explicit Client(std::uint16_t port, std::optional<std::string> origin = std::nullopt);
    ~Client();

    void send_text(std::string_view text);
    void send_binary(std::string_view bytes);
    void send_ping();
    void send_pong();
    void close();  // a closing handshake from the client side
    void drop();   // the TCP connection ends without a closing handshake

    // The next message, or how the connection ended. Undecodable text fails the test.
    Incoming receive(std::chrono::milliseconds limit = kHangBound);
    // The next message, which must be one; fails the test otherwise.
    protocol::ServerMessage message(std::chrono::milliseconds limit = kHangBound);
    protocol::BoxEvent event(std::chrono::milliseconds limit = kHangBound);
    // Whether nothing arrives within `limit`. The connection cannot be read afterwards.
    bool silent_for(std::chrono::milliseconds limit);

    // Logins; the answer is returned as received.
    protocol::ServerMessage login_admin(const host::Uuid& admin_uuid, std::string_view token);
    protocol::ServerMessage login_box(const host::Uuid& box_id, std::optional<std::string_view> token);

    // Sends {"type":"request","request":<request_json>} and returns the next event.
    protocol::BoxEvent request(std::string_view request_json);
    // The same, expecting BoxEvent::Response; fails the test with the error text otherwise.
    protocol::BoxResponse ok(std::string_view request_json);
    // The same, expecting BoxEvent::Error with the request's id; returns its message.
    std::string error(std::string_view request_json);

private:
    boost::asio::io_context io_;
    std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> socket_;
};

// The next `count` events, in arrival order.
std::vector<protocol::BoxEvent> events(Client& client, std::size_t count);
bool contains(const std::vector<protocol::BoxEvent>& list, const protocol::BoxEvent& event);

// `text` as a BOX API message carries bytes.
std::string b64(std::string_view text);

// An admin identity for bootstrapping daemons.
struct AdminIdentity {
    host::Uuid uuid = host::Uuid::new_v4();
    std::string token;
    AdminIdentity();
};

// A daemon with a bootstrap admin, started and listening, and helpers for its clients.
class DaemonFixture {
public:
    explicit DaemonFixture(std::map<std::string, std::string> environment = {});
    ~DaemonFixture();

    std::unique_ptr<Client> admin_client();
    std::unique_ptr<Client> box_client(const host::Uuid& box_id, std::string_view token);
    // A new BOX through new_box, as the admin.
    host::BoxRecord new_box(Client& admin);
    host::BoxRecord start_box(Client& admin, const host::Uuid& box_id);
    // A BOX's token through box_issue_credentials.
    std::string issue_token(Client& admin, const host::Uuid& box_id);

    TempDir temp;
    fs::path state_dir;
    AdminIdentity admin;
    std::unique_ptr<DaemonProcess> daemon;
};

// How often `part` stands in the daemon's standard error once it has appeared `times` times, or
// after `limit`: the daemon writes some lines after the connection they are about has ended.
std::size_t stderr_count(const DaemonProcess& daemon, std::string_view part, std::size_t times,
                         std::chrono::milliseconds limit = 60s);

// JSON texts of requests.
std::string quoted(std::string_view text);
std::string request_json(std::string_view type, std::string_view request_id, std::string_view fields = "");
std::string box_request_json(std::string_view type, std::string_view request_id, const host::Uuid& box_id,
                             std::string_view fields = "");

// Accessors that fail the test when the value has another variant.
template <typename T, typename V>
const T& expect_variant(const V& value) {
    static_assert(std::variant_size_v<V> > 0);
    if (!std::holds_alternative<T>(value)) throw std::runtime_error("unexpected variant");
    return std::get<T>(value);
}

}  // namespace tavrok::box_api::server::testing_support

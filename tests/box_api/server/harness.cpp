/*
 * Starts the daemon as a child process and speaks to it over WebSocket, so tests see what a real
 * client would. DaemonProcess sends the output to files and reads the port from them, which is why
 * wait_listening must succeed before a Client is made from port(). A Client drives its own
 * io_context on the calling thread; receive is the one place that reads, and message, event,
 * request, ok and error each narrow its result further, throwing on what they do not expect.
 * DaemonFixture joins both with a bootstrap admin, and its teardown tries an orderly shutdown
 * before the kill.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host/base64.hpp"
#include "host/records/credentials.hpp"

extern char** environ;

namespace tavrok::box_api::server::testing_support {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;

// A file that cannot be opened reads as empty text, not as an error. Binary mode keeps the bytes
// as they are.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Missing parent directories are created first, and an existing file is replaced, not appended to.
void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// ---------------------------------------------------------------------------------------------

DaemonProcess::DaemonProcess(DaemonOptions options, fs::path output_dir)
    : stdout_path_(output_dir / "daemon.stdout"), stderr_path_(output_dir / "daemon.stderr") {
    std::vector<std::string> environment;
    // Only what the test sets: no TAVROK_* variable of the surrounding shell leaks in.
    for (const char* keep : {"PATH", "HOME", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(keep)) environment.push_back(fmt::format("{}={}", keep, value));
    }
    environment.push_back("TAVROK_STATE_DIR=" + options.state_dir.string());
    environment.push_back("TAVROK_ENDPOINT=" + options.endpoint);
    environment.push_back(std::string("TAVROK_HOST_BINARY=") + fake_runner_program());
    if (options.bootstrap_uuid)
        environment.push_back("TAVROK_BOOTSTRAP_ADMIN_UUID=" + *options.bootstrap_uuid);
    if (options.bootstrap_token)
        environment.push_back("TAVROK_BOOTSTRAP_ADMIN_TOKEN=" + *options.bootstrap_token);
    for (const auto& [key, value] : options.environment) environment.push_back(key + "=" + value);
    // These pointers lead into the strings of `environment`, so they are collected only after its
    // last push_back: growth would move the strings and leave the pointers dangling. The null at
    // the end is what posix_spawn takes as the end of the list.
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so the directory changes after the output
    // files are open and a relative output path still refers to the test's own directory.
    if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
    std::vector<std::string> words;
    if (options.max_open_files) {
        // prlimit sets the limit and then becomes the daemon (same process).
        const int soft = options.soft_open_files.value_or(*options.max_open_files);
        // Without a soft limit both values are the same: a maximum of 64 gives 64:64, and a soft
        // limit of 32 with it gives 32:64. The "--" ends prlimit's own options, so the words after
        // it are the command to run.
        words = {"/usr/bin/prlimit", fmt::format("--nofile={}:{}", soft, *options.max_open_files), "--"};
    }
    words.push_back(daemon_program());
    words.push_back("daemon");
    std::vector<char*> argv;
    // As with the environment, the pointers are taken once `words` has its final size.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The path is used as it stands, without a PATH search. On failure the content of pid_ is not
    // specified, so it is set to -1, and the actions are destroyed before the throw so they do not
    // leak.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) throw std::runtime_error("spawning the daemon failed");
}

DaemonProcess::~DaemonProcess() { kill(); }

// Does nothing once a status is stored: the child has then been reaped and its process id may
// belong to another process. SIGKILL cannot be caught, so the blocking wait after it ends and
// leaves no zombie.
void DaemonProcess::kill() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // -1 stands for "ended by this method". It cannot be confused with a result of wait_exit,
        // which stores 0 to 255 for an exit and 128 or more for a signal.
        status_ = -1;
    }
}

// Polls every 10 ms and stores the status, because a child can be reaped only once; later calls
// return the stored value. A limit that passes gives nullopt and leaves the daemon running.
std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // A signal is reported the way shells do it: SIGKILL, number 9, becomes 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// Rereads the whole output file each round until the listening line is there, then stores the port
// for the clients.
bool DaemonProcess::wait_listening(std::chrono::milliseconds limit) {
    static constexpr std::string_view kLead = "tavrok daemon listening on ws://";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = stdout_text();
        // The file can be read while the daemon is still writing it, so the line counts only once
        // its newline has arrived; otherwise a port could be cut short.
        if (auto at = text.find(kLead); at != std::string::npos && text.find('\n', at) != std::string::npos) {
            auto address_end = text.find(' ', at + kLead.size());
            auto address = text.substr(at + kLead.size(), address_end - at - kLead.size());
            port_ = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
            return true;
        }
        if (wait_exit(0ms)) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

Client::Client(std::uint16_t port, std::optional<std::string> origin) {
    ::signal(SIGPIPE, SIG_IGN);  // a daemon that closes a connection must not end the test
    socket_ = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(io_);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    socket_->next_layer().connect(endpoint);
    // Raises the message limit from Beast's default of 16 MiB to 256 MiB, so a large answer does
    // not fail the read.
    socket_->read_message_max(256 * 1024 * 1024);
    if (origin) {
        // The decorator changes the upgrade request, so it must be set before the handshake
        // starts. It keeps its own copy of the origin.
        socket_->set_option(
            websocket::stream_base::decorator([origin = *origin](websocket::request_type& request) {
                request.set(beast::http::field::origin, origin);
            }));
    }
    // A daemon that accepts but never answers must fail the test, not hang it.
    std::optional<boost::system::error_code> handshake;
    socket_->async_handshake(fmt::format("127.0.0.1:{}", port), "/",
                             [&](boost::system::error_code error) { handshake = error; });
    io_.run_for(kHangBound);
    if (!handshake) {
        // The handler refers to the local `handshake`, so it must have run before the throw ends
        // this scope. Closing the socket makes the pending operation complete, and run() then
        // carries out its handler.
        boost::system::error_code ignored;
        socket_->next_layer().close(ignored);
        io_.restart();
        io_.run();
        throw std::runtime_error("WebSocket handshake timed out");
    }
    if (*handshake) throw boost::system::system_error(*handshake);
    socket_->text(true);
}

// Closes only the TCP connection, without a WebSocket close handshake, so it never waits for the
// daemon. Errors are dropped because the socket may be closed already.
Client::~Client() {
    boost::system::error_code ignored;
    socket_->next_layer().close(ignored);
}

void Client::send_text(std::string_view text) {
    socket_->text(true);
    socket_->write(asio::buffer(text.data(), text.size()));
}

void Client::send_binary(std::string_view bytes) {
    socket_->binary(true);
    socket_->write(asio::buffer(bytes.data(), bytes.size()));
    // The stream remembers the message type, so it goes back to text for the writes that follow.
    socket_->text(true);
}

void Client::send_ping() { socket_->ping({}); }

void Client::send_pong() { socket_->pong({}); }

// An orderly end, in contrast to drop(): sends a close frame and waits for the daemon's. Errors
// are ignored since the daemon may have closed first.
void Client::close() {
    boost::system::error_code ignored;
    socket_->close(websocket::close_code::normal, ignored);
}

void Client::drop() {
    boost::system::error_code ignored;
    // Reset instead of FIN, so the daemon sees the peer vanish.
    socket_->next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    socket_->next_layer().close(ignored);
}

// A closed connection and a failed or late read come back as values, so tests can expect them.
// Only a message that does not decode throws, as no test can go on from that.
Incoming Client::receive(std::chrono::milliseconds limit) {
    // An asynchronous read run for at most `limit`; a read still pending then is cancelled.
    beast::flat_buffer buffer;
    std::optional<boost::system::error_code> outcome;
    socket_->async_read(buffer, [&](boost::system::error_code error, std::size_t) { outcome = error; });
    // An io_context that ran out of work, as after the handshake or an earlier read, is stopped,
    // and run_for would return at once without this. It returns early when the read completes, so
    // the limit costs time only when nothing arrives.
    io_.restart();
    io_.run_for(limit);
    if (!outcome) {
        // The pending read still refers to `buffer` and `outcome` on this stack frame. It is
        // cancelled and run to its end before the method returns.
        boost::system::error_code ignored;
        socket_->next_layer().cancel(ignored);
        io_.restart();
        io_.run();
        return ReadFailed{"timed out"};
    }
    const auto error = *outcome;
    // A close frame, an end of stream without one and a reset all mean that the daemon ended the
    // connection, so tests need not care which of them arrived.
    if (error == websocket::error::closed || error == asio::error::eof ||
        error == asio::error::connection_reset)
        return Closed{};
    if (error) return ReadFailed{error.message()};
    auto text = beast::buffers_to_string(buffer.data());
    auto decoded = protocol::decode_server_message(text);
    if (!decoded) throw std::runtime_error("undecodable server message: " + text);
    return std::move(*decoded);
}

protocol::ServerMessage Client::message(std::chrono::milliseconds limit) {
    auto incoming = receive(limit);
    if (auto* failed = std::get_if<ReadFailed>(&incoming))
        throw std::runtime_error("no message: " + failed->reason);
    if (std::holds_alternative<Closed>(incoming)) throw std::runtime_error("no message: connection closed");
    return std::get<protocol::ServerMessage>(std::move(incoming));
}

protocol::BoxEvent Client::event(std::chrono::milliseconds limit) {
    auto received = message(limit);
    auto* event = std::get_if<protocol::server_message::Event>(&received);
    if (event == nullptr) throw std::runtime_error("expected an event, got authenticated");
    return std::move(event->event);
}

// True only if the whole limit passed without a message; a closed connection gives false. The text
// must stay the same as the one receive uses for its timeout. A message that does arrive is
// consumed and lost to later reads.
bool Client::silent_for(std::chrono::milliseconds limit) {
    auto incoming = receive(limit);
    auto* failed = std::get_if<ReadFailed>(&incoming);
    return failed != nullptr && failed->reason == "timed out";
}

// Returns the daemon's first answer unchecked, so a caller has to test for Authenticated. If the
// daemon closes the connection instead, message() throws. The token goes through quoted() because
// it may hold any text, while a hyphenated UUID needs no escaping.
protocol::ServerMessage Client::login_admin(const host::Uuid& admin_uuid, std::string_view token) {
    send_text(fmt::format(R"({{"type":"authenticate_admin","admin_uuid":"{}","admin_token":{}}})",
                          admin_uuid.hyphenated(), quoted(token)));
    return message();
}

// Without a token the box_token field is left out altogether, not sent as null or as an empty
// string.
protocol::ServerMessage Client::login_box(const host::Uuid& box_id, std::optional<std::string_view> token) {
    if (token) {
        send_text(fmt::format(R"({{"type":"authenticate_box","box_id":"{}","box_token":{}}})",
                              box_id.hyphenated(), quoted(*token)));
    } else {
        send_text(fmt::format(R"({{"type":"authenticate_box","box_id":"{}"}})", box_id.hyphenated()));
    }
    return message();
}

// Returns the next event, whatever it is, without comparing request ids. On a connection where
// other events may be under way, the answer has to be picked out with events() and contains().
protocol::BoxEvent Client::request(std::string_view request_json) {
    send_text(fmt::format(R"({{"type":"request","request":{}}})", request_json));
    return event();
}

// Throws with the daemon's message when the request is refused, so a failing test shows the
// reason. error() is the counterpart for requests that must be refused.
protocol::BoxResponse Client::ok(std::string_view request_json) {
    auto answer = request(request_json);
    if (auto* error = std::get_if<protocol::box_event::Error>(&answer))
        throw std::runtime_error("request failed: " + error->message);
    auto* response = std::get_if<protocol::box_event::Response>(&answer);
    if (response == nullptr) throw std::runtime_error("expected a response event");
    return std::move(response->response);
}

std::string Client::error(std::string_view request_json) {
    auto answer = request(request_json);
    auto* error = std::get_if<protocol::box_event::Error>(&answer);
    if (error == nullptr) throw std::runtime_error("expected an error event");
    return error->message;
}

// ---------------------------------------------------------------------------------------------

AdminIdentity::AdminIdentity() : token(host::new_token()) {}

// The daemon is bootstrapped with the same identity that admin_client() logs in with. If it does
// not listen, the constructor throws and ~DaemonFixture does not run, but the `daemon` member is
// still destroyed and kills the process.
DaemonFixture::DaemonFixture(std::map<std::string, std::string> environment) : state_dir(temp.path() / "s") {
    DaemonOptions options;
    options.state_dir = state_dir;
    options.bootstrap_uuid = admin.uuid.hyphenated();
    options.bootstrap_token = admin.token;
    options.environment = std::move(environment);
    daemon = std::make_unique<DaemonProcess>(std::move(options), temp.path());
    if (!daemon->wait_listening())
        throw std::runtime_error("daemon did not listen: " + daemon->stderr_text());
}

DaemonFixture::~DaemonFixture() {
    // A shutdown stops the runner of every running BOX; killing the daemon would leave them behind.
    if (!daemon->wait_exit(0ms)) {
        // An exception must not leave a destructor, and both the login and the send can throw.
        try {
            auto client = admin_client();
            // Sent directly and not through ok(), which would throw if the daemon closed the
            // connection before answering; receive reports that as a value.
            client->send_text(
                R"({"type":"request","request":{"type":"shutdown_daemon","request_id":"teardown"}})");
            client->receive(20s);
        } catch (const std::exception&) {
            // The admin may be gone; the kill below is all that is left.
        }
        // The result is not needed: if the exit was seen, kill() below does nothing, and if not,
        // it ends the daemon by force.
        daemon->wait_exit(20s);
    }
    daemon->kill();
}

// Opens a new connection on each call, so a test can hold several admin sessions at once.
std::unique_ptr<Client> DaemonFixture::admin_client() {
    auto client = std::make_unique<Client>(daemon->port());
    auto answer = client->login_admin(admin.uuid, admin.token);
    if (!std::holds_alternative<protocol::server_message::Authenticated>(answer))
        throw std::runtime_error("admin login failed");
    return client;
}

std::unique_ptr<Client> DaemonFixture::box_client(const host::Uuid& box_id, std::string_view token) {
    auto client = std::make_unique<Client>(daemon->port());
    auto answer = client->login_box(box_id, token);
    if (!std::holds_alternative<protocol::server_message::Authenticated>(answer))
        throw std::runtime_error("BOX login failed");
    return client;
}

// Returns the record as the daemon reported it at creation; it does not follow later changes such
// as start_box.
host::BoxRecord DaemonFixture::new_box(Client& admin_connection) {
    auto response = admin_connection.ok(request_json("new_box", "new"));
    return expect_variant<protocol::box_response::Box>(response).record;
}

host::BoxRecord DaemonFixture::start_box(Client& admin_connection, const host::Uuid& box_id) {
    auto response = admin_connection.ok(box_request_json("start_box", "start", box_id));
    return expect_variant<protocol::box_response::Box>(response).record;
}

std::string DaemonFixture::issue_token(Client& admin_connection, const host::Uuid& box_id) {
    auto response = admin_connection.ok(box_request_json("box_issue_credentials", "issue", box_id));
    return expect_variant<protocol::box_response::BoxCredentials>(response).bundle.box_token;
}

// Waits for the text to appear at least `times` times, since the daemon writes its log while the
// test goes on. It returns the last count, which can be lower after the limit or higher if more
// lines came, so the caller must compare it.
std::size_t stderr_count(const DaemonProcess& daemon, std::string_view part, std::size_t times,
                         std::chrono::milliseconds limit) {
    const auto count = [&] {
        const std::string text = daemon.stderr_text();
        std::size_t seen = 0;
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // is found twice in "aaa".
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++seen;
        return seen;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t seen = count();
    while (seen < times && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        seen = count();
    }
    return seen;
}

// Makes a JSON string by escaping quotes and backslashes only: a"b becomes "a\"b". Control
// characters pass unchanged, so text with a line break would not give valid JSON.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// `fields` is raw JSON inserted as it stands, without outer braces or a leading comma: "n":1 ends
// the object as ,"n":1}. When it is empty the comma is left out too, so the object stays valid.
std::string request_json(std::string_view type, std::string_view request_id, std::string_view fields) {
    return fmt::format(R"({{"type":"{}","request_id":{}{}{}}})", type, quoted(request_id),
                       fields.empty() ? "" : ",", fields);
}

std::string box_request_json(std::string_view type, std::string_view request_id, const host::Uuid& box_id,
                             std::string_view fields) {
    return fmt::format(R"({{"type":"{}","request_id":{},"box_id":"{}"{}{}}})", type, quoted(request_id),
                       box_id.hyphenated(), fields.empty() ? "" : ",", fields);
}

// Reads exactly `count` events in the order they arrive. The time limit applies to each one anew,
// and a missing event throws.
std::vector<protocol::BoxEvent> events(Client& client, std::size_t count) {
    std::vector<protocol::BoxEvent> received;
    for (std::size_t i = 0; i < count; ++i) received.push_back(client.event());
    return received;
}

// Compares whole events but not their position, for answers whose order the daemon does not
// promise.
bool contains(const std::vector<protocol::BoxEvent>& list, const protocol::BoxEvent& event) {
    return std::find(list.begin(), list.end(), event) != list.end();
}

// The span only views the caller's bytes, which stay valid for the length of this call.
std::string b64(std::string_view text) {
    return host::encode_base64_payload(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tavrok::box_api::server::testing_support

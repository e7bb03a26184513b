#pragma once

// What one BOX API connection shares between its tasks: the connection sender, through which every
// message to the client goes, and the table of the interactive shells it opened.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "host/async.hpp"
#include "host/error.hpp"
#include "host/uuid.hpp"
#include "protocol/messages.hpp"
#include "runtime/exec_stream.hpp"

namespace tavrok::box_api::server {

namespace asio = host::asio;
using host::Result;
using host::Task;
using host::Uuid;

// Whole frames of at most this many bytes are read: a 16 MiB file travels as a JSON array of
// numbers (up to four bytes per byte) or as base64, with room to spare. A larger message fails
// the read of its own connection only.
inline constexpr std::size_t kMaxMessageBytes = 128 * 1024 * 1024;

// Until a login succeeds a connection's messages are bounded far tighter: a login is a few hundred
// bytes, and nobody who has not logged in may make the daemon hold large buffers. A larger message
// fails the read, which ends the connection.
inline constexpr std::size_t kMaxMessageBytesBeforeLogin = 64 * 1024;

// The most bytes of the HTTP request that opens a connection.
inline constexpr std::size_t kMaxHandshakeBytes = 8 * 1024;

// The handshake and the first successful login together must be done within this time of the
// connection being accepted; otherwise the connection is closed. Logged-in connections have no
// time limit.
inline constexpr std::chrono::seconds kLoginDeadline{10};

// Runs `task` on `executor` and resumes the caller on its own executor with the task's result;
// at once, with no hand-over, when the caller already runs there.
// (g++ 12 mishandles temporaries inside a co_await expression and a co_await inside a
// conditional one: the callers make the task in a statement of its own and await it in another.)
template <typename T>
Task<T> run_on(asio::any_io_executor executor, Task<T> task) {
    const auto here = co_await asio::this_coro::executor;
    if (here == executor) {
        auto result = co_await std::move(task);
        co_return result;
    }
    auto result = co_await asio::co_spawn(std::move(executor), std::move(task), asio::use_awaitable);
    co_return result;
}

// The daemon's end of one BOX API WebSocket; the WebSocket library stays inside connection.cpp.
// Its socket runs on a single-threaded event loop (or a strand of its own, which serialises as a
// loop does), and every read, write and cancellation of the stream happens there, because they
// must not be started from two threads at once. The connection's reader runs there too; work that
// takes longer runs elsewhere and hands its frames to the loop (ConnectionSender).
class WebSocket {
public:
    // One message, read whole.
    struct Received {
        enum class Kind : std::uint8_t { Text, Binary, Closed, Failed };
        Kind kind = Kind::Failed;
        // Text: the message, in the connection's read buffer; valid until release_message() or the
        // next read.
        std::string_view text;
        boost::system::error_code error;  // Failed: why the read failed
    };

    // Takes over an accepted socket and starts the login deadline. Until logged_in(), messages up
    // to kMaxMessageBytesBeforeLogin are read; each message sent goes out as one text frame.
    explicit WebSocket(asio::ip::tcp::socket socket);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // The server's side of the opening handshake. Browsers always send an Origin header and the
    // command line never does: a handshake that carries one comes from a web page the user happens
    // to have open, and is answered 403 and refused.
    // Failure: BackendFailure "accepting box api websocket: {cause}".
    Task<Result<void>> accept();
    // A login succeeded: messages up to kMaxMessageBytes are read from now on, and the login
    // deadline no longer applies.
    void logged_in();
    // The next message; the peer's closing handshake reads as Closed.
    Task<Received> read();
    // Lets the bytes of the last message go; a buffer grown for a large message is given back, so
    // that it is not held while the message is carried out.
    void release_message();
    // Writes `text` as one text frame; the library's error on failure.
    Task<boost::system::error_code> write_text(std::string_view text);
    // Makes a pending read end with an error; called on the socket's loop.
    void cancel_read();

    // The socket's loop (or strand).
    asio::any_io_executor executor() const;

private:
    struct Stream;
    std::shared_ptr<Stream> stream_;  // shared with the login deadline's wait, which holds it weakly
};

// The sending half of a connection behind an asynchronous mutex whose waiters are served in
// arrival order; every holder (the connection task, each dispatch, each forwarder) shares one
// through a shared_ptr. The stream stays open while any holder remains.
class ConnectionSender {
public:
    // `work`: where the connection's dispatches and forwarders run (the socket's own executor
    // where they share it).
    ConnectionSender(std::shared_ptr<WebSocket> socket, asio::any_io_executor work);
    ConnectionSender(const ConnectionSender&) = delete;
    ConnectionSender& operator=(const ConnectionSender&) = delete;

    // Writes `text` as one text frame under the mutex; the mutex is held for this frame only, and
    // `sender` until the frame is written. Called from any executor: the frame is written on the
    // socket's.
    // Failure: BackendFailure "sending box api message: {cause}".
    static Task<Result<void>> send_text(std::shared_ptr<ConnectionSender> sender, std::string text);

    // Where the connection's forwarders run.
    asio::any_io_executor executor() const;

private:
    std::shared_ptr<WebSocket> socket_;
    asio::any_io_executor work_;
    host::AsyncMutex mutex_;
};

// Encodes before taking the mutex: an encoding failure (Json "encoding box api server message")
// sends nothing.
Task<Result<void>> send_server_message(std::shared_ptr<ConnectionSender> sender,
                                       protocol::ServerMessage message);

// Sends `event`; a caller with no further use for it moves it in, so its payload is not copied.
Task<Result<void>> send_event(std::shared_ptr<ConnectionSender> sender, protocol::BoxEvent event);

// Sends BoxEvent::Response with the request id and the response.
Task<Result<void>> reply(std::shared_ptr<ConnectionSender> sender, std::string request_id,
                         protocol::BoxResponse response);

// One interactive shell opened through a connection.
struct ShellSessionEntry {
    std::shared_ptr<runtime::ShellSessionDriver> driver;
    Uuid session_id;  // equal to the entry's key
    Uuid box_id;      // the BOX the shell runs in; later shell requests are checked against it
};

// The shells of one connection, keyed by session id. The mutex is held for one insert, lookup or
// removal, never across a send or a guest call, except by the end of the connection, which holds
// it while it closes the shells that remain.
class ShellSessionMap {
public:
    explicit ShellSessionMap(asio::any_io_executor executor) : mutex(std::move(executor)) {}
    ShellSessionMap(const ShellSessionMap&) = delete;
    ShellSessionMap& operator=(const ShellSessionMap&) = delete;

    host::AsyncMutex mutex;
    std::map<Uuid, ShellSessionEntry> entries;  // guarded by `mutex`
};

// Asks the guest to close the entry's shell; the caller has already taken it out of its map.
Task<Result<void>> close_shell_session(ShellSessionEntry entry);

}  // namespace tavrok::box_api::server

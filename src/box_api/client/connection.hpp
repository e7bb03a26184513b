#pragma once

// The connection core shared by a client, its reader task and its shell handles, and the pieces of
// the client that the typed operations and the streams build on.

#include <boost/asio/strand.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "box_api/client/client.hpp"

namespace tavrok::box_api::client {

// The connection's WebSocket stream; the WebSocket library stays inside connection.cpp.
struct WebSocket;

// The parts of a "ws://" endpoint URL that the handshake needs.
struct WebSocketUrl {
    std::string host;  // without brackets for an IPv6 address
    std::string port;  // "80" when the URL gives none
    std::string host_header;
    std::string target;  // path and query, "/" when empty
};

// The reason is the text shown after "connecting tavrok websocket: ".
std::expected<WebSocketUrl, std::string> parse_websocket_url(std::string_view url);

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    // Resolves, connects and completes the client handshake with `endpoint` (a "ws://" URL). The
    // socket belongs to `strand` from the start, so that every later operation on it can be
    // serialised there. Failure: BackendFailure "connecting tavrok websocket: {cause}".
    static Task<Result<std::shared_ptr<ConnectionCore>>> open(asio::strand<asio::any_io_executor> strand,
                                                              std::string endpoint);

    ConnectionCore(asio::strand<asio::any_io_executor> strand, std::unique_ptr<WebSocket> websocket);
    ~ConnectionCore();

    // Every operation on the WebSocket runs on this strand: the reader's reads and each write.
    asio::strand<asio::any_io_executor> strand;
    std::unique_ptr<WebSocket> websocket;
    // One frame at a time; never held together with state_mutex.
    host::AsyncMutex send_mutex;
    host::AsyncMutex state_mutex;
    ClientState state;
    // Set, under state_mutex, when the reader takes the tables at the end of the connection; no
    // entry registered later is ever settled by the reader.
    bool ended = false;

    // Writes `text` as one text frame; the WebSocket library's error on failure.
    Task<boost::system::error_code> write_text(std::string text);
};

struct SendOutcome {
    Result<void> result;
    // The stream refused the write because its read side had already met the end of the
    // connection. The frame may well have left; the reader fails whatever is still registered.
    bool aborted = false;
};

// Encodes and writes one client message, reported with the phrases of an ordinary request
// ("encoding websocket request", "sending websocket request: {}").
Task<SendOutcome> send_message(std::shared_ptr<ConnectionCore> connection, ClientMessage message);
Task<Result<void>> send_client_message(std::shared_ptr<ConnectionCore> connection, ClientMessage message);

// After a failed send: whether the reader will still settle the entry of `key` in `table`, which
// the caller registered before sending. True when the reader has taken the entry already, or when
// the write lost the race with the end of the connection and the reader has yet to fail
// everything; otherwise the entry is removed and the send error stands.
template <typename Table>
Task<bool> reader_settles(ConnectionCore& connection, const SendOutcome& outcome, const std::string& key,
                          Table& table) {
    auto guard = co_await connection.state_mutex.lock();
    auto entry = table.find(key);
    if (entry == table.end()) co_return true;
    if (outcome.aborted && !connection.ended) co_return true;
    table.erase(entry);
    co_return false;
}

enum class ConnectionEnd { No, Yes };

// Fails everything outstanding: each waiter gets error_from_message(message), each exec and then
// shell stream a BoxEvent::Error without request_id, after which their queues close. With
// ConnectionEnd::Yes the connection is marked ended in the same step.
Task<void> fail_all_waiters(std::shared_ptr<ConnectionCore> connection, std::string message,
                            ConnectionEnd end = ConnectionEnd::No);

// Reads and routes until the connection ends. Owns the authentication slot until it is answered.
Task<void> client_reader_task(std::shared_ptr<ConnectionCore> connection, AuthSender authentication_slot,
                              ClientMessage authentication);

// The request_id that every BoxRequest variant carries.
const std::string& request_id_of(const BoxRequest& request);

// "{n}" from the shared counter, which then holds n + 1.
std::string draw_request_id(std::atomic<std::uint64_t>& counter);

}  // namespace tavrok::box_api::client

/*
 * Carries the client's WebSocket connection: it parses the endpoint, connects, writes messages and
 * routes whatever the daemon sends back. The reader task is the only place that reads; it decodes
 * one frame at a time and hands each event to the waiter, exec stream or shell stream it belongs
 * to. The tables of those receivers are shared with the callers and touched only under the state
 * mutex, which is released before any wait for queue space. When reading ends, every registered
 * receiver is told why and the socket is closed.
 */
#include "box_api/client/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace tavrok::box_api::client {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;

// Wraps the Beast stream in a named type, so that other code can hold a pointer to it without its
// definition.
struct WebSocket {
    explicit WebSocket(tcp::socket socket) : stream(std::move(socket)) {}

    websocket::stream<tcp::socket> stream;
};

namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter too: tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// An error event with no id, or an empty one, concerns the whole connection rather than a single
// request.
bool is_empty_request_id(const std::optional<std::string>& request_id) {
    return !request_id || request_id->empty();
}

}  // namespace

std::expected<WebSocketUrl, std::string> parse_websocket_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::unexpected(fmt::format("invalid URL {}: no scheme", url));
    auto scheme = url.substr(0, scheme_end);
    if (iequals(scheme, "wss")) return std::unexpected(fmt::format("TLS is not supported: {}", url));
    if (!iequals(scheme, "ws")) return std::unexpected(fmt::format("unsupported URL scheme {}", scheme));

    auto rest = url.substr(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    std::string target =
        authority_end == std::string_view::npos ? "/" : std::string(rest.substr(authority_end));
    if (auto fragment = target.find('#'); fragment != std::string::npos) target.erase(fragment);
    if (target.empty() || target.front() == '?') target.insert(0, "/");
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected(fmt::format("invalid URL {}: credentials are not supported", url));

    WebSocketUrl parsed;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected(fmt::format("invalid URL {}: unclosed [", url));
        parsed.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(fmt::format("invalid URL {}: bad port", url));
            port = after.substr(1);
        }
    } else {
        // The last colon separates the port, and without one substr takes the whole authority as
        // host. An IPv6 address needs brackets because its own colons would be read as the
        // separator.
        auto colon = authority.rfind(':');
        parsed.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (parsed.host.empty()) return std::unexpected(fmt::format("invalid URL {}: empty host", url));
    // The order of the tests protects std::stoul: at most five characters, all digits, cannot make
    // it throw or overflow. "65536" passes the first two tests and fails the last.
    if (!port.empty() &&
        (port.size() > 5 ||
         !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
         std::stoul(std::string(port)) > 65535))
        return std::unexpected(fmt::format("invalid URL {}: bad port {}", url, port));
    parsed.port = port.empty() ? "80" : std::string(port);
    parsed.host_header = std::string(authority);
    parsed.target = std::move(target);
    return parsed;
}

namespace {

HostError connect_failure(std::string_view cause) {
    return host::backend_failure_error(fmt::format("connecting tavrok websocket: {}", cause));
}

}  // namespace

// Resolves, connects and shakes hands in turn, with each step reporting failure as a value through
// as_tuple instead of throwing. An early return destroys the local WebSocket and with it the
// socket, so a core exists only for a connection whose handshake succeeded.
Task<Result<std::shared_ptr<ConnectionCore>>> ConnectionCore::open(asio::strand<asio::any_io_executor> strand,
                                                                   std::string endpoint) {
    auto url = parse_websocket_url(endpoint);
    if (!url) co_return std::unexpected(connect_failure(url.error()));

    tcp::resolver resolver(strand);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(url->host, url->port, as_tuple(use_awaitable));
    if (resolve_error) co_return std::unexpected(connect_failure(resolve_error.message()));

    auto websocket = std::make_unique<WebSocket>(tcp::socket(strand));
    auto& stream = websocket->stream;
    auto [connect_error, connected] =
        co_await asio::async_connect(stream.next_layer(), endpoints, as_tuple(use_awaitable));
    (void)connected;
    if (connect_error) co_return std::unexpected(connect_failure(connect_error.message()));

    // A file read of 16 MiB arrives as a JSON array of numbers: up to four bytes of text per byte.
    stream.read_message_max(kMaxMessageBytes);
    auto [handshake_error] =
        co_await stream.async_handshake(url->host_header, url->target, as_tuple(use_awaitable));
    if (handshake_error) co_return std::unexpected(connect_failure(handshake_error.message()));
    // Outgoing messages are marked as text frames, the kind that the reader accepts in the other
    // direction.
    stream.text(true);
    co_return std::make_shared<ConnectionCore>(std::move(strand), std::move(websocket));
}

// The mutexes are built from this->strand because the parameter of the same name has already been
// moved from. The strand member must therefore be declared before them.
ConnectionCore::ConnectionCore(asio::strand<asio::any_io_executor> strand,
                               std::unique_ptr<WebSocket> websocket)
    : strand(std::move(strand)),
      websocket(std::move(websocket)),
      send_mutex(this->strand),
      state_mutex(this->strand) {}

// Defaulted here, where WebSocket is a complete type, because the unique_ptr has to delete it.
ConnectionCore::~ConnectionCore() = default;

// The guard is held until the write completes, since Beast allows only one outstanding write per
// stream; later callers queue on the mutex. The spawned body owns the text, which must outlive the
// write that points into it, and a share of the connection.
Task<boost::system::error_code> ConnectionCore::write_text(std::string text) {
    auto guard = co_await send_mutex.lock();
    // The stream is not thread-safe: the write starts on the strand that the reader's reads use.
    auto body = [self = shared_from_this(), text = std::move(text)]() -> Task<boost::system::error_code> {
        auto [error, written] =
            co_await self->websocket->stream.async_write(asio::buffer(text), as_tuple(use_awaitable));
        (void)written;
        co_return error;
    };
    co_return co_await asio::co_spawn(strand, std::move(body), use_awaitable);
}

Task<SendOutcome> send_message(std::shared_ptr<ConnectionCore> connection, ClientMessage message) {
    SendOutcome outcome;
    auto text = protocol::encode_client_message(message);
    if (!text) {
        outcome.result =
            std::unexpected(host::json_error_with_context("encoding websocket request", text.error()));
        co_return outcome;
    }
    auto error = co_await connection->write_text(std::move(*text));
    if (error) {
        outcome.result =
            std::unexpected(host::backend_failure_error("sending websocket request: " + error.message()));
        // Kept apart from the error text so that the caller can tell a write cut off by the end of
        // the connection from other failures. An encoding failure returns before this point.
        outcome.aborted = error == asio::error::operation_aborted;
    }
    co_return outcome;
}

Task<Result<void>> send_client_message(std::shared_ptr<ConnectionCore> connection, ClientMessage message) {
    auto outcome = co_await send_message(std::move(connection), std::move(message));
    co_return std::move(outcome.result);
}

// Empties the tables under the lock and notifies afterwards, because a stream's send may wait for
// queue space and must not keep the state mutex meanwhile. Whatever is registered after the lock
// is released is not covered by this sweep.
Task<void> fail_all_waiters(std::shared_ptr<ConnectionCore> connection, std::string message,
                            ConnectionEnd end) {
    std::map<std::string, ReplySender> waiters;
    std::map<std::string, SharedEventSender> exec_streams;
    std::map<Uuid, SharedEventSender> shell_streams;
    {
        auto guard = co_await connection->state_mutex.lock();
        waiters = std::exchange(connection->state.pending_waiters, {});
        exec_streams = std::exchange(connection->state.exec_streams, {});
        shell_streams = std::exchange(connection->state.shell_streams, {});
        connection->state.early_shell_events.clear();
        // Set under the same lock that empties the tables, so that whoever takes the mutex next
        // sees both changes or neither.
        if (end == ConnectionEnd::Yes) connection->ended = true;
    }
    // Waiters come first because filling a slot does not wait, whereas a full stream queue can
    // delay everything after it.
    for (auto& [id, waiter] : waiters) waiter.send(std::unexpected(error_from_message(message)));
    // Streams learn of the failure through an event, so that a consumer never mistakes the closed
    // queue for a normal end.
    auto notify = [&message](SharedEventSender& sender) -> Task<void> {
        // No request_id: that is how the consumer tells a failed connection from an error about
        // its own exec.
        BoxEvent event = protocol::box_event::Error{std::nullopt, message};
        co_await sender->send(std::move(event));
    };
    for (auto& [id, sender] : exec_streams) co_await notify(sender);
    for (auto& [id, sender] : shell_streams) co_await notify(sender);
}

namespace {

// Delivers one event into a stream's queue, waiting for room with the state mutex released.
Task<void> deliver(SharedEventSender sender, BoxEvent event) {
    // A null sender means that nobody is registered for the event, which is then dropped.
    if (sender) co_await sender->send(std::move(event));
}

// The queue of the exec that `request_id` started, while it is registered.
Task<SharedEventSender> exec_stream_of(ConnectionCore& connection, const std::string& request_id) {
    auto guard = co_await connection.state_mutex.lock();
    auto& streams = connection.state.exec_streams;
    // Returns a share of the sender, so the queue survives even if the entry is erased once the
    // mutex is released.
    if (auto found = streams.find(request_id); found != streams.end()) co_return found->second;
    co_return nullptr;
}

// Whether a shell event is the final one, after which the stream's table entry goes.
enum class LastEvent { No, Yes };

// Shell output and exit go to the shell's stream; a shell whose stream is not registered yet keeps
// them until it is.
Task<void> route_shell_event(ConnectionCore& connection, Uuid shell_id, BoxEvent event, LastEvent last) {
    // Looks up the stream and, if there is none, stores the event as early, both under one lock,
    // so a registration cannot slip in between and miss it.
    auto& state = connection.state;
    SharedEventSender sender;
    {
        auto guard = co_await connection.state_mutex.lock();
        if (auto found = state.shell_streams.find(shell_id); found != state.shell_streams.end()) {
            sender = found->second;
        } else {
            // The daemon forwards output as soon as the shell opens, possibly before its reply.
            state.early_shell_events[shell_id].push_back(std::move(event));
        }
    }
    // The event has been moved into the early list, an exit event included, so nothing is left to
    // deliver.
    if (!sender) co_return;
    co_await deliver(sender, std::move(event));
    if (last == LastEvent::Yes) {
        auto guard = co_await connection.state_mutex.lock();
        // The mutex was free while the delivery waited, so the entry may be gone or replaced by
        // now. Comparing the sender avoids erasing a stream that this exit does not belong to.
        if (auto found = state.shell_streams.find(shell_id);
            found != state.shell_streams.end() && found->second == sender)
            state.shell_streams.erase(found);
    }
}

// One overload per event type, chosen by route_event: an event type without one does not compile.
// Each event is made a BoxEvent before the await that hands it on (see route_event).
Task<void> route(const std::shared_ptr<ConnectionCore>& connection, AuthSender&,
                 protocol::box_event::Response response) {
    ReplySender waiter;
    {
        auto guard = co_await connection->state_mutex.lock();
        // Extracting the entry makes the reply single-use. For an unknown or already answered id
        // the waiter stays empty, and its send does nothing.
        auto node = connection->state.pending_waiters.extract(response.request_id);
        if (node) waiter = std::move(node.mapped());
    }
    waiter.send(std::move(response.response));
}

Task<void> route(const std::shared_ptr<ConnectionCore>& connection, AuthSender&,
                 protocol::box_event::ExecOutput output) {
    // The lookup reads the id inside output, so it has to finish before output is moved into the
    // event.
    auto sender = co_await exec_stream_of(*connection, output.request_id);
    BoxEvent event = std::move(output);
    co_await deliver(std::move(sender), std::move(event));
}

Task<void> route(const std::shared_ptr<ConnectionCore>& connection, AuthSender&,
                 protocol::box_event::ExecExit exit) {
    // Copied because the id is still needed for the erase, after the exit event has been moved
    // away.
    std::string request_id = exit.request_id;
    auto sender = co_await exec_stream_of(*connection, request_id);
    BoxEvent event = std::move(exit);
    co_await deliver(std::move(sender), std::move(event));
    auto guard = co_await connection->state_mutex.lock();
    // Drops the table's share only after the exit is queued. The queue closes with its last
    // holder, so the consumer meets the exit before the end of the stream.
    connection->state.exec_streams.erase(request_id);
}

Task<void> route(const std::shared_ptr<ConnectionCore>& connection, AuthSender&,
                 protocol::box_event::ShellOutput output) {
    // Taken out before the move, as the event is handed over together with its shell id.
    Uuid shell_id = output.shell_id;
    BoxEvent event = std::move(output);
    co_await route_shell_event(*connection, shell_id, std::move(event), LastEvent::No);
}

Task<void> route(const std::shared_ptr<ConnectionCore>& connection, AuthSender&,
                 protocol::box_event::ShellExit exit) {
    Uuid shell_id = exit.shell_id;
    BoxEvent event = std::move(exit);
    co_await route_shell_event(*connection, shell_id, std::move(event), LastEvent::Yes);
}

Task<void> route(const std::shared_ptr<ConnectionCore>& connection, AuthSender& authentication_slot,
                 protocol::box_event::Error error) {
    // Such an error fails a pending authentication as well as every registered request and stream,
    // but the reader loop goes on reading afterwards.
    if (is_empty_request_id(error.request_id)) {
        if (authentication_slot.is_waiting())
            authentication_slot.send(std::unexpected(error_from_message(error.message)));
        co_await fail_all_waiters(connection, error.message);
        co_return;
    }
    auto& state = connection->state;
    ReplySender waiter;
    SharedEventSender stream;
    {
        auto guard = co_await connection->state_mutex.lock();
        // A plain waiter is looked for first, then an exec stream. Both are extracted, so the
        // error is the last thing this table entry delivers; an id found in neither table is
        // ignored.
        if (auto node = state.pending_waiters.extract(*error.request_id)) {
            waiter = std::move(node.mapped());
        } else if (auto stream_node = state.exec_streams.extract(*error.request_id)) {
            stream = std::move(stream_node.mapped());
        }
    }
    // Done after the lock is released, because delivery into a full exec queue waits.
    if (waiter.is_waiting()) {
        waiter.send(std::unexpected(error_from_message(error.message)));
    } else if (stream) {
        BoxEvent event = std::move(error);
        co_await deliver(std::move(stream), std::move(event));
    }
}

Task<void> route_event(const std::shared_ptr<ConnectionCore>& connection, BoxEvent event,
                       AuthSender& authentication_slot) {
    // Made first and awaited after: g++ 12 mishandles temporaries built inside a co_await expression.
    auto routed = std::visit(
        [&](auto& alternative) { return route(connection, authentication_slot, std::move(alternative)); },
        event);
    co_await std::move(routed);
}

}  // namespace

// Reads until the connection fails or a frame cannot be decoded; both ways out set the failure
// before leaving the loop. It holds a share of the connection for as long as it runs.
Task<void> client_reader_task(std::shared_ptr<ConnectionCore> connection, AuthSender authentication_slot,
                              ClientMessage authentication) {
    beast::flat_buffer buffer;
    // The failure as the authentication slot receives it, and as the waiters' text.
    std::optional<HostError> failure;
    std::string failure_text;
    for (;;) {
        // async_read appends to the buffer, so without this the next message would be decoded with
        // the previous one in front of it.
        buffer.clear();
        auto [error, size] =
            co_await connection->websocket->stream.async_read(buffer, as_tuple(use_awaitable));
        (void)size;
        if (error) {
            // Both a proper close and a bare end of stream count as closed. This text and the one
            // in the other branch are what is_connection_closed_error searches for.
            if (error == websocket::error::closed || error == asio::error::eof) {
                failure_text = "websocket connection closed";
                failure = host::backend_failure_error(failure_text);
            } else {
                failure = host::backend_failure_error("reading websocket message failed: " + error.message());
                // The rendered text, kind prefix included; error_from_message turns it back into
                // an error of the same kind for each waiter.
                failure_text = failure->text();
            }
            break;
        }
        // Binary messages are skipped without ending the connection.
        if (!connection->websocket->stream.got_text()) continue;
        auto text = beast::buffers_to_string(buffer.data());
        auto decoded = protocol::decode_server_message_frame(text);
        // An undecodable frame is treated like a read failure: it cannot be matched to a request,
        // so everyone waiting is told.
        if (!decoded) {
            failure_text = decoded.error().text();
            failure = host::backend_failure_error(failure_text);
            break;
        }
        if (auto* authenticated = std::get_if<protocol::server_message::Authenticated>(&*decoded)) {
            // Only the first answer counts. Once the slot is used, a further Authenticated message
            // is ignored.
            if (authentication_slot.is_waiting())
                authentication_slot.send(check_principal(authenticated->principal, authentication));
            continue;
        }
        // Whatever is not Authenticated is taken for an Event. std::get throws on any other
        // alternative, so a new kind of server message needs its own branch before this line.
        auto& event = std::get<protocol::server_message::Event>(*decoded).event;
        // Awaited in place, which keeps events in arrival order and stops reading while a
        // consumer's queue is full.
        co_await route_event(connection, std::move(event), authentication_slot);
    }
    // Reached with the slot still open when the connection ended before the daemon answered the
    // authentication.
    if (authentication_slot.is_waiting()) authentication_slot.send(std::unexpected(std::move(*failure)));
    co_await fail_all_waiters(connection, std::move(failure_text), ConnectionEnd::Yes);
    // Nothing reads this connection any more: a request sent later would wait for ever for its
    // reply. Closing the socket makes such a send fail at once instead.
    boost::system::error_code ignored;
    connection->websocket->stream.next_layer().close(ignored);
}

// The reference points into the request, so copy the id before moving the request. Every request
// type must have a request_id member, or the visit does not compile.
const std::string& request_id_of(const BoxRequest& request) {
    return std::visit([](const auto& variant) -> const std::string& { return variant.request_id; }, request);
}

std::string draw_request_id(std::atomic<std::uint64_t>& counter) {
    // fetch_add returns the old value, so a counter that starts at 1 yields "1", then "2". Relaxed
    // order is enough because ids need only be distinct and no other data depends on them.
    return std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace tavrok::box_api::client

#include "box_api/server/connection.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tavrok::box_api::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = boost::beast::websocket;

struct WebSocket::Stream {
    explicit Stream(asio::ip::tcp::socket socket)
        : websocket(std::move(socket)), login_deadline(websocket.get_executor()) {}

    // A plain socket: the login deadline is a timer of its own, so that reads and writes after the
    // login pay nothing for it.
    websocket::stream<asio::ip::tcp::socket> websocket;
    // Closes the socket when the login deadline passes, whichever operation is under way then.
    asio::steady_timer login_deadline;
    bool timed_out = false;  // the deadline closed the socket; on the socket's loop only
    bool logged_in = false;  // on the socket's loop only
    // Cancels the pending read only, never a write in flight.
    asio::cancellation_signal read_cancel;
    // Holds one message at a time; kept from message to message, so that a read allocates nothing.
    beast::flat_buffer read_buffer;

    // An operation ended by the deadline fails as one of a stream whose time ran out.
    boost::system::error_code failure(boost::system::error_code error) const {
        if (error && timed_out) return beast::error::timeout;
        return error;
    }
};

namespace {

host::HostError handshake_failed(std::string_view cause) {
    return host::backend_failure_error(fmt::format("accepting box api websocket: {}", cause));
}

}  // namespace

WebSocket::WebSocket(asio::ip::tcp::socket socket) : stream_(std::make_shared<Stream>(std::move(socket))) {
    stream_->websocket.read_message_max(kMaxMessageBytesBeforeLogin);
    // One message per frame on the way out.
    stream_->websocket.auto_fragment(false);
    stream_->login_deadline.expires_after(kLoginDeadline);
    stream_->login_deadline.async_wait(
        [weak = std::weak_ptr<Stream>(stream_)](boost::system::error_code error) {
            if (error) return;
            auto stream = weak.lock();
            if (!stream || stream->logged_in) return;
            stream->timed_out = true;
            boost::system::error_code ignored;
            stream->websocket.next_layer().close(ignored);
        });
}

WebSocket::~WebSocket() {
    if (stream_) stream_->login_deadline.cancel();
}

Task<Result<void>> WebSocket::accept() {
    auto& tcp = stream_->websocket.next_layer();
    beast::flat_buffer buffer(kMaxHandshakeBytes);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHandshakeBytes);
    auto [read_error, read] =
        co_await http::async_read(tcp, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (read_error) co_return std::unexpected(handshake_failed(stream_->failure(read_error).message()));
    auto request = parser.release();
    if (request.count(http::field::origin) != 0) {
        http::response<http::empty_body> refusal{http::status::forbidden, request.version()};
        refusal.set(http::field::connection, "close");
        refusal.prepare_payload();
        auto [write_error, written] =
            co_await http::async_write(tcp, refusal, asio::as_tuple(asio::use_awaitable));
        (void)write_error;  // the connection ends either way
        (void)written;
        co_return std::unexpected(handshake_failed("handshake carrying an Origin header refused"));
    }
    // A client sends its first frame only after the handshake's answer.
    if (buffer.size() != 0)
        co_return std::unexpected(handshake_failed("data sent before the handshake was answered"));
    auto [accept_error] =
        co_await stream_->websocket.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return std::unexpected(handshake_failed(stream_->failure(accept_error).message()));
    stream_->websocket.text(true);
    co_return Result<void>{};
}

void WebSocket::logged_in() {
    stream_->logged_in = true;
    stream_->login_deadline.cancel();
    stream_->websocket.read_message_max(kMaxMessageBytes);
}

Task<WebSocket::Received> WebSocket::read() {
    using Kind = Received::Kind;
    Received received;
    auto& buffer = stream_->read_buffer;
    buffer.clear();
    auto [error, size] = co_await stream_->websocket.async_read(
        buffer,
        asio::bind_cancellation_slot(stream_->read_cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    (void)size;
    if (error == websocket::error::closed) {
        received.kind = Kind::Closed;
    } else if (error) {
        received.kind = Kind::Failed;
        received.error = stream_->failure(error);
    } else if (!stream_->websocket.got_text()) {
        received.kind = Kind::Binary;
    } else {
        received.kind = Kind::Text;
        received.text = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    }
    if (received.kind != Kind::Text) release_message();
    co_return received;
}

void WebSocket::release_message() {
    auto& buffer = stream_->read_buffer;
    buffer.clear();
    if (buffer.capacity() > kMaxMessageBytesBeforeLogin) buffer.shrink_to_fit();
}

Task<boost::system::error_code> WebSocket::write_text(std::string_view text) {
    auto [error, written] =
        co_await stream_->websocket.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return stream_->failure(error);
}

void WebSocket::cancel_read() { stream_->read_cancel.emit(asio::cancellation_type::terminal); }

asio::any_io_executor WebSocket::executor() const { return stream_->websocket.get_executor(); }

ConnectionSender::ConnectionSender(std::shared_ptr<WebSocket> socket, asio::any_io_executor work)
    : socket_(std::move(socket)), work_(std::move(work)), mutex_(socket_->executor()) {}

asio::any_io_executor ConnectionSender::executor() const { return work_; }

Task<Result<void>> ConnectionSender::send_text(std::shared_ptr<ConnectionSender> sender, std::string text) {
    // A sender away from the socket's loop hands the whole send over to it.
    auto socket_executor = sender->socket_->executor();
    if ((co_await asio::this_coro::executor) != socket_executor) {
        auto sending = send_text(std::move(sender), std::move(text));
        auto sent =
            co_await asio::co_spawn(std::move(socket_executor), std::move(sending), asio::use_awaitable);
        co_return sent;
    }
    // A free mutex is taken at once: no waiter can be queued while it is free.
    auto guard = sender->mutex_.try_lock();
    if (!guard.owns_lock()) guard = co_await sender->mutex_.lock();
    // Each message is written as one whole text frame and handed to the socket before the mutex
    // goes, so frames of different tasks never interleave.
    auto error = co_await sender->socket_->write_text(text);
    guard.unlock();
    if (error)
        co_return std::unexpected(
            host::backend_failure_error(fmt::format("sending box api message: {}", error.message())));
    co_return Result<void>{};
}

namespace {

Task<Result<void>> failed_send(host::HostError error) { co_return std::unexpected(std::move(error)); }

// What an encoded message's text reserves before it is written.
constexpr std::size_t kEncodedMessageBytes = 256;

}  // namespace

// These three are plain functions handing on the sender's own task: a message costs one coroutine
// frame for its send, not one per layer.
Task<Result<void>> send_server_message(std::shared_ptr<ConnectionSender> sender,
                                       protocol::ServerMessage message) {
    // Room for most messages at once: the text is not regrown while it is written.
    std::string text;
    text.reserve(kEncodedMessageBytes);
    if (auto written = protocol::write_server_message(message, text); !written)
        return failed_send(
            host::json_error_with_context(protocol::kEncodingServerMessageContext, written.error()));
    return ConnectionSender::send_text(std::move(sender), std::move(text));
}

Task<Result<void>> send_event(std::shared_ptr<ConnectionSender> sender, protocol::BoxEvent event) {
    return send_server_message(std::move(sender),
                               protocol::ServerMessage{protocol::server_message::Event{std::move(event)}});
}

Task<Result<void>> reply(std::shared_ptr<ConnectionSender> sender, std::string request_id,
                         protocol::BoxResponse response) {
    protocol::ServerMessage message{protocol::server_message::Event{
        protocol::BoxEvent{protocol::box_event::Response{std::move(request_id), std::move(response)}}}};
    return send_server_message(std::move(sender), std::move(message));
}

Task<Result<void>> close_shell_session(ShellSessionEntry entry) {
    auto driver = std::move(entry.driver);
    co_return co_await driver->close(entry.session_id);
}

}  // namespace tavrok::box_api::server

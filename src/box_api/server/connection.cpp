#include "box_api/server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

namespace tavrok::box_api::server {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

struct WebSocket::Stream {
    explicit Stream(asio::ip::tcp::socket socket) : websocket(std::move(socket)) {}

    websocket::stream<asio::ip::tcp::socket> websocket;
    beast::flat_buffer buffer;  // the message being read
};

WebSocket::WebSocket(asio::ip::tcp::socket socket) : stream_(std::make_unique<Stream>(std::move(socket))) {
    stream_->websocket.read_message_max(kMaxMessageBytes);
    // One message per frame on the way out.
    stream_->websocket.auto_fragment(false);
}

WebSocket::~WebSocket() = default;

Task<boost::system::error_code> WebSocket::accept() {
    auto [error] = co_await stream_->websocket.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!error) stream_->websocket.text(true);
    co_return error;
}

Task<WebSocket::Received> WebSocket::read() {
    using Kind = Received::Kind;
    auto& buffer = stream_->buffer;
    buffer.clear();
    auto [error, size] = co_await stream_->websocket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)size;
    Received received;
    if (error == websocket::error::closed) {
        received.kind = Kind::Closed;
    } else if (error) {
        received.kind = Kind::Failed;
        received.error = error;
    } else if (!stream_->websocket.got_text()) {
        received.kind = Kind::Binary;
    } else {
        received.kind = Kind::Text;
        received.text = beast::buffers_to_string(buffer.data());
    }
    co_return received;
}

Task<boost::system::error_code> WebSocket::write_text(std::string_view text) {
    auto [error, written] =
        co_await stream_->websocket.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return error;
}

asio::any_io_executor WebSocket::executor() const { return stream_->websocket.get_executor(); }

ConnectionSender::ConnectionSender(std::shared_ptr<WebSocket> socket)
    : socket_(std::move(socket)), mutex_(socket_->executor()) {}

asio::any_io_executor ConnectionSender::executor() const { return socket_->executor(); }

Task<Result<void>> ConnectionSender::send_text(std::string text) {
    auto guard = co_await mutex_.lock();
    // Each message is written as one whole text frame and handed to the socket before the mutex
    // goes, so frames of different tasks never interleave.
    auto error = co_await socket_->write_text(text);
    guard.unlock();
    if (error) co_return std::unexpected(host::backend_failure_error(fmt::format("sending box api message: {}", error.message())));
    co_return Result<void>{};
}

Task<Result<void>> send_server_message(std::shared_ptr<ConnectionSender> sender, protocol::ServerMessage message) {
    auto encoded = protocol::encode_server_message(message);
    if (!encoded) {
        co_return std::unexpected(host::json_error_with_context(protocol::kEncodingServerMessageContext, encoded.error()));
    }
    co_return co_await sender->send_text(std::move(*encoded));
}

Task<Result<void>> send_event(std::shared_ptr<ConnectionSender> sender, const protocol::BoxEvent& event) {
    protocol::ServerMessage message{protocol::server_message::Event{event}};
    co_return co_await send_server_message(std::move(sender), std::move(message));
}

Task<Result<void>> reply(std::shared_ptr<ConnectionSender> sender, std::string request_id,
                         protocol::BoxResponse response) {
    protocol::BoxEvent event{protocol::box_event::Response{std::move(request_id), std::move(response)}};
    co_return co_await send_event(std::move(sender), event);
}

Task<Result<void>> close_shell_session(ShellSessionEntry entry) {
    auto driver = std::move(entry.driver);
    co_return co_await driver->close(entry.session_id);
}

}  // namespace tavrok::box_api::server

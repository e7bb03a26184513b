#include "box_api/server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

namespace tavrok::box_api::server {

ConnectionSender::ConnectionSender(std::shared_ptr<WebSocket> socket)
    : socket_(std::move(socket)), mutex_(socket_->get_executor()) {}

asio::any_io_executor ConnectionSender::executor() const { return socket_->get_executor(); }

Task<Result<void>> ConnectionSender::send_text(std::string text) {
    auto guard = co_await mutex_.lock();
    // Each message is written as one whole text frame and handed to the socket before the mutex
    // goes, so frames of different tasks never interleave.
    auto [error, written] = co_await socket_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)written;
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

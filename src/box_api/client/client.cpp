/*
 * Opens an authenticated connection to the daemon and matches each request with its reply. connect
 * starts the reader task on the connection's strand, sends the authentication and waits on a
 * single-use slot that the reader answers. After that, request registers a slot under its
 * request_id, sends, and waits for the reader to fill it. The connection core, shared with the
 * reader, holds the table of waiting slots, which is changed under the state mutex.
 */
#include "box_api/client/client.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <tuple>
#include <utility>

#include "box_api/client/connection.hpp"
#include "host/base64.hpp"

namespace tavrok::box_api::client {

HostError error_from_message(std::string_view message) { return host::host_error_from_text(message); }

bool is_connection_closed_error(const HostError& error) {
    // client_reader_task writes the first two texts when a read fails or the peer closes.
    // Rewording either there without changing it here would make a dead connection look like an
    // ordinary failure.
    static constexpr std::array<std::string_view, 3> kMarkers{"reading websocket message failed",
                                                              "websocket connection closed",
                                                              "Connection reset without closing handshake"};
    auto text = error.text();
    // Substring search, because the rendered text may carry a kind prefix in front and a cause
    // behind the marker.
    for (auto marker : kMarkers) {
        if (text.find(marker) != std::string::npos) return true;
    }
    return false;
}

Result<void> check_principal(const Principal& principal, const ClientMessage& authentication) {
    // Stays false when the principal is of the other kind, or when the message is not an
    // authentication at all.
    bool accepted = false;
    if (auto* admin = std::get_if<protocol::client_message::AuthenticateAdmin>(&authentication)) {
        auto* granted = std::get_if<protocol::principal::Admin>(&principal);
        accepted = granted != nullptr && granted->admin_uuid == admin->admin_uuid;
    } else if (auto* box = std::get_if<protocol::client_message::AuthenticateBox>(&authentication)) {
        auto* granted = std::get_if<protocol::principal::Box>(&principal);
        accepted = granted != nullptr && granted->box_id == box->box_id;
    }
    if (!accepted)
        return std::unexpected(
            host::backend_failure_error("websocket authenticated as an unexpected principal"));
    return {};
}

Result<std::vector<std::uint8_t>> decode_event_payload(std::string_view context, std::string_view text) {
    auto bytes = host::decode_base64_payload(text);
    if (!bytes)
        return std::unexpected(host::protocol_error(fmt::format("{}: {}", context, bytes.error().message())));
    return std::move(*bytes);
}

BoxApiClient::BoxApiClient(std::string endpoint, ClientMessage authentication,
                           std::shared_ptr<ConnectionCore> connection)
    : endpoint_(std::move(endpoint)),
      authentication_(std::move(authentication)),
      connection_(std::move(connection)),
      request_counter_(std::make_shared<std::atomic<std::uint64_t>>(1)) {}

Task<Result<BoxApiClient>> BoxApiClient::connect(std::string endpoint, ClientMessage authentication) {
    // The socket is built on this strand and the reader runs on it, which keeps reads and writes
    // of the one stream from overlapping.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    CO_TRY(auto connection, co_await ConnectionCore::open(strand, endpoint));

    auto slot = base::make_reply_slot<AuthResult>(strand);
    // The reader owns the sender, so the wait below ends even if the reader stops without an
    // answer: dropping the sender closes the slot. It takes its own copy of the authentication to
    // check the granted principal against.
    asio::co_spawn(strand, client_reader_task(connection, std::move(slot.sender), authentication),
                   asio::detached);

    auto text = protocol::encode_client_message(authentication);
    if (!text)
        co_return std::unexpected(host::json_error_with_context("encoding auth request", text.error()));
    auto send_error = co_await connection->write_text(std::move(*text));
    // A write refused because the read side already met the end of the connection loses only a
    // race: the reader answers the slot with that end, which says more.
    if (send_error && send_error != asio::error::operation_aborted)
        co_return std::unexpected(
            host::backend_failure_error("sending auth request: " + send_error.message()));

    // Two layers: an empty optional means the slot closed unanswered, while a result inside it
    // carries the daemon's verdict or the read failure.
    auto outcome = co_await slot.receiver.receive();
    if (!outcome) co_return std::unexpected(host::backend_failure_error("auth handshake channel closed"));
    CO_TRY_VOID(std::move(*outcome));
    co_return BoxApiClient(std::move(endpoint), std::move(authentication), std::move(connection));
}

Task<Result<BoxApiClient>> BoxApiClient::connect_admin(host::UserConfig config) {
    ClientMessage authentication =
        protocol::client_message::AuthenticateAdmin{config.admin_uuid, config.admin_token};
    co_return co_await connect(std::move(config.endpoint), std::move(authentication));
}

Task<Result<BoxApiClient>> BoxApiClient::reconnect() const {
    // Copies, because connect consumes its arguments and this client keeps its own endpoint and
    // authentication.
    std::string endpoint = endpoint_;
    ClientMessage authentication = authentication_;
    co_return co_await connect(std::move(endpoint), std::move(authentication));
}

std::string BoxApiClient::next_request_id() { return draw_request_id(*request_counter_); }

Task<Result<void>> BoxApiClient::send_request(ClientMessage message) {
    co_return co_await send_client_message(connection_, std::move(message));
}

Task<ReplyReceiver> BoxApiClient::register_waiter(std::string request_id) {
    auto slot = base::make_reply_slot<ReplyResult>(connection_->strand);
    auto guard = co_await connection_->state_mutex.lock();
    // A second registration under the same id replaces the first sender, which closes the earlier
    // slot, so that waiter gets no value.
    connection_->state.pending_waiters.insert_or_assign(std::move(request_id), std::move(slot.sender));
    co_return std::move(slot.receiver);
}

Task<Result<BoxResponse>> BoxApiClient::request(BoxRequest request) {
    // Copied before the request is moved into the message, since request_id_of returns a reference
    // into it.
    std::string request_id = request_id_of(request);
    // Registered before sending: a reply that arrived with no slot in the table would be dropped
    // and the wait below would not end.
    auto receiver = co_await register_waiter(request_id);
    ClientMessage message = protocol::client_message::Request{std::move(request)};
    auto sent = co_await send_message(connection_, std::move(message));
    // A failed send returns its own error only if reader_settles answers false; otherwise the slot
    // is awaited as after a successful send.
    if (!sent.result &&
        !co_await reader_settles(*connection_, sent, request_id, connection_->state.pending_waiters))
        co_return std::unexpected(std::move(sent.result).error());
    auto reply = co_await receiver.receive();
    if (!reply)
        co_return std::unexpected(
            host::backend_failure_error(fmt::format("response waiter dropped for request {}", request_id)));
    co_return std::move(*reply);
}

}  // namespace tavrok::box_api::client

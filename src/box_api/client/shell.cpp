// Interactive shells: opening one, registering its event stream with the output that came early,
// and the handle through which a shell is fed and read.

#include <fmt/format.h>

#include <utility>

#include "box_api/client/client.hpp"
#include "box_api/client/connection.hpp"
#include "host/base64.hpp"

namespace tavrok::box_api::client {

// Takes over both sources of the shell's output: the events that came before its stream was
// registered, and the receiver for those that follow.
ShellSessionHandle::ShellSessionHandle(Uuid shell_id, Uuid box_id, std::shared_ptr<ConnectionCore> connection,
                                       RequestCounter request_counter, std::vector<BoxEvent> early_events,
                                       EventReceiver events)
    : shell_id_(shell_id),
      box_id_(box_id),
      connection_(std::move(connection)),
      request_counter_(std::move(request_counter)),
      early_events_(std::move(early_events)),
      events_(std::move(events)) {}

// Unread early events and the receiver move together, so reading goes on in the new handle where
// the old one stopped.
ShellSessionHandle::ShellSessionHandle(ShellSessionHandle&&) noexcept = default;
ShellSessionHandle& ShellSessionHandle::operator=(ShellSessionHandle&&) noexcept = default;
// Sends no CloseShell: a caller who wants the shell ended calls close() first.
ShellSessionHandle::~ShellSessionHandle() = default;

// Success speaks for the sending alone; no response carrying this request id is awaited here. The
// bytes travel base64-encoded inside the request.
Task<Result<void>> ShellSessionHandle::send_input(std::vector<std::uint8_t> bytes) {
    BoxRequest request = protocol::box_request::ShellInput{draw_request_id(*request_counter_), shell_id_,
                                                           host::encode_base64_payload(bytes)};
    ClientMessage message = protocol::client_message::Request{std::move(request)};
    co_return co_await send_client_message(connection_, std::move(message));
}

Task<Result<void>> ShellSessionHandle::resize(std::uint16_t cols, std::uint16_t rows) {
    BoxRequest request =
        protocol::box_request::ResizeShell{draw_request_id(*request_counter_), shell_id_, cols, rows};
    ClientMessage message = protocol::client_message::Request{std::move(request)};
    co_return co_await send_client_message(connection_, std::move(message));
}

// Leaves the stream's registration and the events already held alone, so next_event() can still be
// called afterwards.
Task<Result<void>> ShellSessionHandle::close() {
    BoxRequest request = protocol::box_request::CloseShell{draw_request_id(*request_counter_), shell_id_};
    ClientMessage message = protocol::client_message::Request{std::move(request)};
    co_return co_await send_client_message(connection_, std::move(message));
}

Task<std::optional<BoxEvent>> ShellSessionHandle::next_event() {
    // Early events go out first, which keeps arrival order. With two of them, the first two calls
    // return indexes 0 and 1 without waiting, and the third call turns to the receiver.
    if (next_early_ < early_events_.size()) co_return std::move(early_events_[next_early_++]);
    co_return co_await events_.recv();
}

Task<Result<ShellSessionHandle>> BoxApiClient::open_shell(Uuid box_id, host::ShellTarget target) {
    // Kept in a variable because the request is moved away below, while the error text still needs
    // the id.
    std::string request_id = next_request_id();
    BoxRequest message = protocol::box_request::OpenShell{request_id, box_id, target};
    auto reply = co_await request(std::move(message));
    if (!reply) co_return std::unexpected(std::move(reply).error());
    // Points into `reply`, which must therefore stay alive and unmoved until the handle is built.
    auto* opened = std::get_if<protocol::box_response::ShellOpened>(&*reply);
    if (opened == nullptr)
        co_return std::unexpected(
            host::protocol_error(fmt::format("unexpected response type for request {}", request_id)));

    auto queue = base::make_bounded_queue<BoxEvent>(connection_->strand, kStreamQueueCapacity);
    std::vector<BoxEvent> early_events;
    {
        // One hold of the mutex covers both steps. Were it released between them, another holder
        // could see the stream registered while older events still sat in the early table, and
        // their order could be lost.
        auto guard = co_await connection_->state_mutex.lock();
        connection_->state.shell_streams.insert_or_assign(
            opened->shell_id, std::make_shared<EventSender>(std::move(queue.sender)));
        // extract() also removes the table's entry, so these events are handed out once; without
        // an entry the vector stays empty.
        if (auto node = connection_->state.early_shell_events.extract(opened->shell_id))
            early_events = std::move(node.mapped());
    }
    co_return ShellSessionHandle(opened->shell_id, opened->box_id, connection_, request_counter_,
                                 std::move(early_events), std::move(queue.receiver));
}

}  // namespace tavrok::box_api::client

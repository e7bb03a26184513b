// Streamed exec: one exec request, its output collected from the per-request event queue until
// the exit event.

#include <utility>

#include "box_api/client/client.hpp"
#include "box_api/client/connection.hpp"

namespace tavrok::box_api::client {

namespace event_kind = protocol::box_event;

Task<Result<ExecOutcome>> BoxApiClient::exec_bash(Uuid box_id, std::string command) {
    BoxRequest message = protocol::box_request::ExecBash{next_request_id(), box_id, std::move(command),
                                                         std::nullopt, std::nullopt};
    co_return co_await exec_stream(std::move(message));
}

Task<Result<ExecOutcome>> BoxApiClient::exec_python(Uuid box_id, std::vector<std::string> args) {
    BoxRequest message = protocol::box_request::ExecPython{next_request_id(), box_id, std::move(args),
                                                           std::nullopt, std::nullopt};
    co_return co_await exec_stream(std::move(message));
}

// Registers an event queue, sends the request, then drains the queue until an exit or error event
// or its end. The sender half goes into the shared table, where the reader can reach it, and the
// receiver stays here.
Task<Result<ExecOutcome>> BoxApiClient::exec_stream(BoxRequest request) {
    // Copied out now because the request is moved into the message before the id is needed for
    // matching events.
    std::string request_id = request_id_of(request);
    auto queue = base::make_bounded_queue<BoxEvent>(connection_->strand, kStreamQueueCapacity);
    {
        // Registration comes before the send so that an early event already finds its queue. The
        // block releases state_mutex before send_message, since it must not be held together with
        // send_mutex.
        auto guard = co_await connection_->state_mutex.lock();
        connection_->state.exec_streams.insert_or_assign(
            request_id, std::make_shared<EventSender>(std::move(queue.sender)));
    }
    ClientMessage message = protocol::client_message::Request{std::move(request)};
    auto sent = co_await send_message(connection_, std::move(message));
    // When the reader settles the entry, the send error is dropped and the loop below receives the
    // outcome from the queue instead.
    if (!sent.result &&
        !co_await reader_settles(*connection_, sent, request_id, connection_->state.exec_streams))
        co_return std::unexpected(std::move(sent.result).error());

    ExecOutcome outcome;
    for (;;) {
        auto next = co_await queue.receiver.recv();
        if (!next) break;  // the queue ended without an exit event: the status stays killed
        auto& event = *next;
        if (auto* output = std::get_if<event_kind::ExecOutput>(&event)) {
            if (output->request_id != request_id) continue;
            CO_TRY(auto bytes, decode_event_payload("exec payload", output->data));
            auto& sink =
                output->stream == host::ExecStream::Stdout ? outcome.stdout_bytes : outcome.stderr_bytes;
            sink.insert(sink.end(), bytes.begin(), bytes.end());
        } else if (auto* exit = std::get_if<event_kind::ExecExit>(&event)) {
            if (exit->request_id != request_id) continue;
            outcome.status = exit->status;
            break;
        } else if (auto* error = std::get_if<event_kind::Error>(&event)) {
            // An error with no id or an empty one concerns the whole connection and ends this exec
            // too. For request "7", an error for "8" is skipped, while "7", "" or none returns
            // failure and discards the output collected so far.
            if (error->request_id && !error->request_id->empty() && *error->request_id != request_id)
                continue;
            co_return std::unexpected(error_from_message(error->message));
        }
    }
    co_return outcome;
}

}  // namespace tavrok::box_api::client

/*
 * Turns each checkpoint request into one BOX service call and one response to the client. Every
 * handler follows the same path: access check, service call, response wrapped around the result,
 * reply under the request's own id. A step that fails ends the handler with its error, so no reply
 * is sent from here and the caller has to deal with the error. The handlers share no state; each
 * owns its context by value, which keeps the sender and the id alive while the coroutine is
 * suspended.
 */
#include "box_api/server/checkpoints.hpp"

#include "auth/access.hpp"

namespace tavrok::box_api::server::checkpoints {

namespace response = protocol::box_response;

Task<Result<void>> create(CheckpointRequestContext context, std::optional<std::string> name,
                          host::json::StringMap metadata) {
    // Comes before the service call, so a refused principal causes no checkpoint work.
    CO_TRY_VOID(auth::require_box_access(context.principal, context.box_id));
    CO_TRY(auto record, co_await context.box_service->checkpoint_create(context.box_id, std::move(name),
                                                                        std::move(metadata)));
    protocol::BoxResponse answer{response::Checkpoint{std::move(record)}};
    // A failed send is returned as this handler's error, yet the checkpoint has been made by then
    // and is not taken back.
    co_return co_await reply(std::move(context.sender), std::move(context.request_id), std::move(answer));
}

Task<Result<void>> list(CheckpointRequestContext context) {
    CO_TRY_VOID(auth::require_box_access(context.principal, context.box_id));
    CO_TRY(auto records, co_await context.box_service->checkpoint_list(context.box_id));
    protocol::BoxResponse answer{response::CheckpointList{std::move(records)}};
    co_return co_await reply(std::move(context.sender), std::move(context.request_id), std::move(answer));
}

Task<Result<void>> restore(CheckpointRequestContext context, std::string checkpoint_id,
                           host::RestoreMode mode) {
    CO_TRY_VOID(auth::require_box_access(context.principal, context.box_id));
    // `mode` goes to the service unexamined; no choice between restore modes is made here.
    CO_TRY(auto record,
           co_await context.box_service->checkpoint_restore(context.box_id, std::move(checkpoint_id), mode));
    protocol::BoxResponse answer{response::Checkpoint{std::move(record)}};
    co_return co_await reply(std::move(context.sender), std::move(context.request_id), std::move(answer));
}

Task<Result<void>> fork(CheckpointRequestContext context, std::string checkpoint_id,
                        std::optional<std::string> new_box_name) {
    // Access is checked against the BOX named in the request, the source of the fork, as the new
    // one does not exist yet.
    CO_TRY_VOID(auth::require_box_access(context.principal, context.box_id));
    CO_TRY(auto record, co_await context.box_service->checkpoint_fork(
                            context.box_id, std::move(checkpoint_id), std::move(new_box_name)));
    protocol::BoxResponse answer{response::Box{std::move(record)}};
    co_return co_await reply(std::move(context.sender), std::move(context.request_id), std::move(answer));
}

Task<Result<void>> remove(CheckpointRequestContext context, std::string checkpoint_id) {
    CO_TRY_VOID(auth::require_box_access(context.principal, context.box_id));
    // Deletion yields no record to send back, hence the bare Ack.
    CO_TRY_VOID(co_await context.box_service->checkpoint_delete(context.box_id, std::move(checkpoint_id)));
    protocol::BoxResponse answer{response::Ack{}};
    co_return co_await reply(std::move(context.sender), std::move(context.request_id), std::move(answer));
}

}  // namespace tavrok::box_api::server::checkpoints

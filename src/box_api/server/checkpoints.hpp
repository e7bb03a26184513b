#pragma once

// The checkpoint requests: each checks the principal's access to the BOX, calls the matching BOX
// service operation and sends the reply. Success means the reply has been sent.

#include <memory>
#include <optional>
#include <string>

#include "box_api/server/connection.hpp"
#include "boxes/service.hpp"
#include "host/enums.hpp"
#include "host/json/types.hpp"
#include "protocol/messages.hpp"

namespace tavrok::box_api::server::checkpoints {

// What every handler is given besides the request's own fields.
struct CheckpointRequestContext {
    std::shared_ptr<boxes::BoxService> box_service;
    std::shared_ptr<ConnectionSender> sender;
    protocol::Principal principal;
    std::string request_id;
    Uuid box_id;
};

// Replies BoxResponse::Checkpoint with the new checkpoint.
Task<Result<void>> create(CheckpointRequestContext context, std::optional<std::string> name,
                          host::json::StringMap metadata);
// Replies BoxResponse::CheckpointList, ordered as the service orders them.
Task<Result<void>> list(CheckpointRequestContext context);
// Replies BoxResponse::Checkpoint with the restored checkpoint.
Task<Result<void>> restore(CheckpointRequestContext context, std::string checkpoint_id,
                           host::RestoreMode mode);
// Replies BoxResponse::Box with the new BOX.
Task<Result<void>> fork(CheckpointRequestContext context, std::string checkpoint_id,
                        std::optional<std::string> new_box_name);
// Replies BoxResponse::Ack.
Task<Result<void>> remove(CheckpointRequestContext context, std::string checkpoint_id);

}  // namespace tavrok::box_api::server::checkpoints

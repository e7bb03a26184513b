#pragma once

// Who may make which BOX request: pure functions of the connection's principal, which was checked
// against the registries at login.

#include "host/error.hpp"
#include "host/uuid.hpp"
#include "protocol/messages.hpp"

namespace tavrok::auth {

// The admin's UUID; a BOX principal fails with Conflict "admin authentication required for this
// websocket command".
host::Result<host::Uuid> require_admin(const protocol::Principal& principal);

// Every admin passes, whether or not the BOX exists; a BOX principal only for its own id, else
// Conflict "box-authenticated connection for {own id} cannot access BOX {requested id}".
host::Result<void> require_box_access(const protocol::Principal& principal, const host::Uuid& box_id);

}  // namespace tavrok::auth

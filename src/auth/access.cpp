/*
 * Decides access from the alternative held in the principal variant alone, keeping no state, so
 * neither check depends on the other having run.
 */
#include "auth/access.hpp"

#include <fmt/format.h>

namespace tavrok::auth {

host::Result<host::Uuid> require_admin(const protocol::Principal& principal) {
    if (const auto* admin = std::get_if<protocol::principal::Admin>(&principal)) return admin->admin_uuid;
    return std::unexpected(host::conflict_error("admin authentication required for this websocket command"));
}

host::Result<void> require_box_access(const protocol::Principal& principal, const host::Uuid& box_id) {
    const auto* box = std::get_if<protocol::principal::Box>(&principal);
    // Null means any principal but a BOX, so a kind added to the variant later would pass here,
    // though require_admin would refuse it.
    if (box == nullptr || box->box_id == box_id) return {};
    return std::unexpected(
        host::conflict_error(fmt::format("box-authenticated connection for {} cannot access BOX {}",
                                         box->box_id.hyphenated(), box_id.hyphenated())));
}

}  // namespace tavrok::auth

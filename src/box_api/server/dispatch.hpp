#pragma once

// Request dispatch: the access rule of every BOX request, the request carried out through the BOX
// service, the connection's shells or the credential stores, and the one reply that answers it.

#include <cstdint>
#include <memory>
#include <string>

#include "auth/credentials.hpp"
#include "box_api/server/connection.hpp"
#include "boxes/service.hpp"
#include "protocol/messages.hpp"

namespace tavrok::box_api::server {

// What a connection hands to every dispatch: copies or new shared handles, taken per request.
struct DispatchContext {
    // "ws://<bound address>", copied into credential bundles; shared, so that a request copies
    // no text for it.
    std::shared_ptr<const std::string> endpoint;
    std::shared_ptr<boxes::BoxService> box_service;
    std::shared_ptr<auth::AdminRegistryStore> admin_store;
    std::shared_ptr<auth::BoxCredentialStore> box_store;
    std::shared_ptr<ConnectionSender> sender;
    std::shared_ptr<ShellSessionMap> shells;
};

// What a successful dispatch tells the connection; the reply has been sent in every case.
enum class DispatchOutcome : std::uint8_t {
    Continue = 0,  // read the next message
    Close = 1,     // end this connection (after admin_remove_me)
    Shutdown = 2,  // raise the shutdown signal and end this connection (after shutdown_daemon)
};

// Checks access, carries the request out and sends its reply (exec requests are answered by their
// events instead). On failure nothing has been sent; the caller reports the error under the
// request's id.
Task<Result<DispatchOutcome>> dispatch_request(DispatchContext context, protocol::Principal principal,
                                               protocol::BoxRequest request);

// NotFound "unknown BOX {}".
host::HostError unknown_box_error(const Uuid& box_id);

// The rendered error: kind prefix and message.
std::string host_error_string(const host::HostError& error);

// The request id that every BOX request carries.
const std::string& request_id_of(const protocol::BoxRequest& request);

}  // namespace tavrok::box_api::server

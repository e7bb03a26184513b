#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/json/types.hpp"
#include "host/uuid.hpp"

namespace tavrok::host {

// One admin of the daemon. Only the digest of its token is kept.
struct AdminRecord {
    Uuid admin_uuid;
    std::string token_hash;
    bool active = false;
    std::uint64_t created_at_ms = 0;
    std::uint64_t updated_at_ms = 0;

    bool operator==(const AdminRecord&) const = default;
};

// "admins/registry.json": every admin ever added, in the order added.
struct AdminRegistry {
    std::uint32_t version = 1;  // kept as read, never checked
    std::vector<AdminRecord> admins;

    bool operator==(const AdminRegistry&) const = default;
};

// The credentials of one BOX. Only the digest of its token is kept.
struct BoxCredentialRecord {
    Uuid box_id;
    std::string token_hash;
    bool active = false;
    std::uint64_t created_at_ms = 0;
    std::uint64_t updated_at_ms = 0;

    bool operator==(const BoxCredentialRecord&) const = default;
};

// "boxes/credentials.json": the issued BOX credentials, in the order first issued.
struct BoxCredentialRegistry {
    std::uint32_t version = 1;  // kept as read, never checked
    std::vector<BoxCredentialRecord> boxes;

    bool operator==(const BoxCredentialRegistry&) const = default;
};

// A new admin's identity with its clear token, handed out once in a BOX API reply.
struct AdminCredentialBundle {
    Uuid admin_uuid;
    std::string admin_token;
    std::string endpoint;

    bool operator==(const AdminCredentialBundle&) const = default;
};

// A BOX's identity with its clear token, handed out once in a BOX API reply.
struct BoxCredentialBundle {
    Uuid box_id;
    std::string box_token;
    std::string endpoint;

    bool operator==(const BoxCredentialBundle&) const = default;
};

// The command line's "config.json": its admin identity with the clear token, and the endpoint.
struct UserConfig {
    std::uint32_t version = 1;  // kept as read, never checked
    Uuid admin_uuid;
    std::string admin_token;
    std::string endpoint;

    bool operator==(const UserConfig&) const = default;
};

// A fresh access token: two random version-4 UUIDs as 32 lower-case hex digits each (64 characters).
std::string new_token();
// The SHA-256 of the token's bytes as 64 lower-case hex digits; the only form a registry keeps.
std::string hash_token(std::string_view token);

// Readers of the three files (every refusal positioned).
json::Decoded<AdminRegistry> decode_admin_registry(std::string_view text);
json::Decoded<BoxCredentialRegistry> decode_box_credential_registry(std::string_view text);
json::Decoded<UserConfig> decode_user_config(std::string_view text);

}  // namespace tavrok::host

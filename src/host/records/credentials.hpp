#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/json/codec.hpp"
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

namespace tavrok::host::json {

template <>
struct RecordSchema<AdminRecord> {
    static constexpr std::string_view name = "AdminRecord";
    static constexpr auto fields = std::make_tuple(
        field<&AdminRecord::admin_uuid>("admin_uuid"), field<&AdminRecord::token_hash>("token_hash"),
        field<&AdminRecord::active>("active"), field<&AdminRecord::created_at_ms>("created_at_ms"),
        field<&AdminRecord::updated_at_ms>("updated_at_ms"));
};

template <>
struct RecordSchema<AdminRegistry> {
    static constexpr std::string_view name = "AdminRegistry";
    static constexpr auto fields =
        std::make_tuple(field<&AdminRegistry::version>("version"), field<&AdminRegistry::admins>("admins"));
};

template <>
struct RecordSchema<BoxCredentialRecord> {
    static constexpr std::string_view name = "BoxCredentialRecord";
    static constexpr auto fields = std::make_tuple(
        field<&BoxCredentialRecord::box_id>("box_id"), field<&BoxCredentialRecord::token_hash>("token_hash"),
        field<&BoxCredentialRecord::active>("active"),
        field<&BoxCredentialRecord::created_at_ms>("created_at_ms"),
        field<&BoxCredentialRecord::updated_at_ms>("updated_at_ms"));
};

template <>
struct RecordSchema<BoxCredentialRegistry> {
    static constexpr std::string_view name = "BoxCredentialRegistry";
    static constexpr auto fields = std::make_tuple(field<&BoxCredentialRegistry::version>("version"),
                                                   field<&BoxCredentialRegistry::boxes>("boxes"));
};

template <>
struct RecordSchema<AdminCredentialBundle> {
    static constexpr std::string_view name = "AdminCredentialBundle";
    static constexpr auto fields = std::make_tuple(field<&AdminCredentialBundle::admin_uuid>("admin_uuid"),
                                                   field<&AdminCredentialBundle::admin_token>("admin_token"),
                                                   field<&AdminCredentialBundle::endpoint>("endpoint"));
};

template <>
struct RecordSchema<BoxCredentialBundle> {
    static constexpr std::string_view name = "BoxCredentialBundle";
    static constexpr auto fields = std::make_tuple(field<&BoxCredentialBundle::box_id>("box_id"),
                                                   field<&BoxCredentialBundle::box_token>("box_token"),
                                                   field<&BoxCredentialBundle::endpoint>("endpoint"));
};

template <>
struct RecordSchema<UserConfig> {
    static constexpr std::string_view name = "UserConfig";
    static constexpr auto fields = std::make_tuple(
        field<&UserConfig::version>("version"), field<&UserConfig::admin_uuid>("admin_uuid"),
        field<&UserConfig::admin_token>("admin_token"), field<&UserConfig::endpoint>("endpoint"));
};

}  // namespace tavrok::host::json

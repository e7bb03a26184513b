/*
 * Makes access tokens, digests them for storage and decodes the credential files through the
 * generic stored-text decoder.
 */
#include "host/records/credentials.hpp"

#include <openssl/sha.h>

#include <array>

#include "host/schemas.hpp"

namespace tavrok::host {

std::string new_token() { return Uuid::new_v4().simple() + Uuid::new_v4().simple(); }

std::string hash_token(std::string_view token) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    // The digest covers the token's characters as text, not the bytes its hex digits spell, so a
    // change of letter case gives a different hash.
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        // The high half goes first: byte 0x3a becomes "3", then "a".
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0f]);
    }
    return out;
}

json::Decoded<AdminRegistry> decode_admin_registry(std::string_view text) {
    return json::decode_stored<AdminRegistry>(text);
}

json::Decoded<BoxCredentialRegistry> decode_box_credential_registry(std::string_view text) {
    return json::decode_stored<BoxCredentialRegistry>(text);
}

json::Decoded<UserConfig> decode_user_config(std::string_view text) {
    return json::decode_stored<UserConfig>(text);
}

}  // namespace tavrok::host

/*
 * Pins how tokens are made and hashed, and how the admin and box registries, the user config and
 * the credential bundles are written and read as JSON. Registries hold a token's hash, while the
 * config and the bundles carry the token itself, and the tests check both sides of that split.
 * Registries and config are read as stored files, whose refusals carry a line and column; bundles
 * are read as messages, whose refusals do not.
 */
#include "host/records/credentials.hpp"

#include <gtest/gtest.h>

#include <set>

#include "record_test_support.hpp"

namespace tavrok::host {
namespace {

using testing::message_outcome;
using testing::read_in_message;
using testing::stored_outcome;

using json::Dialect;

constexpr std::string_view kAdmin = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kBox = "0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08";
// Contains letters as well as digits, which the upper-case comparison in the hash test depends on.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using testing::uuid;

// One active and one inactive entry, so a round trip shows that both values of the flag survive.
// The box id serves here simply as a second admin id.
AdminRegistry sample_admins() {
    return AdminRegistry{1,
                         {{uuid(kAdmin), hash_token(kToken), true, 1700000000000, 1700000005000},
                          {uuid(kBox), hash_token("other"), false, 1, 2}}};
}

TEST(Tokens, NewTokenIsTwoSimpleVersionFourUuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        const std::string token = new_token();
        // This has to stop the test on a wrong length, because the checks below index as far as
        // position 48.
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        // Characters 13 and 45 (from 1) are the version digit, 17 and 49 the variant digit.
        EXPECT_EQ(token[12], '4') << token;
        // The second UUID starts at index 32, so its version digit is at 32 + 12 = 44, and its
        // variant digit at 32 + 16 = 48.
        EXPECT_EQ(token[44], '4') << token;
        // The variant's two high bits are 10, which leaves 8, 9, a and b as the possible hex
        // digits.
        EXPECT_NE(std::string_view("89ab").find(token[16]), std::string_view::npos) << token;
        EXPECT_NE(std::string_view("89ab").find(token[48]), std::string_view::npos) << token;
        seen.insert(token);
    }
    // The set drops repeats, so a size of 32 means that no two of the generated tokens were equal.
    EXPECT_EQ(seen.size(), 32u);
}

// The digest is taken over the token's characters as given, not over the bytes its hex digits
// would decode to. That is why the same digits in upper case must hash differently, and why a
// token has to be presented in the exact case it was issued in.
TEST(Tokens, HashIsLowerCaseSha256Hex) {
    EXPECT_EQ(hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(hash_token(kToken),
              hash_token("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"));
}

// A default registry has version 1, not 0. Reading starts from literal text instead of the
// encoder's output, so a matching mistake in writer and reader could not cancel out.
TEST(CredentialFiles, EmptyRegistriesAreWrittenWithTheArrayOnTheKeyLine) {
    EXPECT_EQ(*json::encode_pretty(AdminRegistry{}), "{\n  \"version\": 1,\n  \"admins\": []\n}");
    EXPECT_EQ(*json::encode_pretty(BoxCredentialRegistry{}), "{\n  \"version\": 1,\n  \"boxes\": []\n}");
    EXPECT_EQ(decode_admin_registry("{\n  \"version\": 1,\n  \"admins\": []\n}"), AdminRegistry{});
    EXPECT_EQ(decode_box_credential_registry("{\n  \"version\": 1,\n  \"boxes\": []\n}"),
              BoxCredentialRegistry{});
}

// Version 7 is written as given, not replaced by the default. The order of the keys is part of the
// expected text, so reordering the written fields fails here even though the reader accepts keys
// in another order.
TEST(CredentialFiles, WritesRegistryAndConfigExactly) {
    const BoxCredentialRegistry boxes{7, {{uuid(kBox), hash_token("abc"), true, 10, 20}}};
    EXPECT_EQ(*json::encode_pretty(boxes),
              "{\n"
              "  \"version\": 7,\n"
              "  \"boxes\": [\n"
              "    {\n"
              "      \"box_id\": \"0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08\",\n"
              "      \"token_hash\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\n"
              "      \"active\": true,\n"
              "      \"created_at_ms\": 10,\n"
              "      \"updated_at_ms\": 20\n"
              "    }\n"
              "  ]\n"
              "}");
    const UserConfig config{1, uuid(kAdmin), std::string(kToken), "ws://127.0.0.1:7000"};
    EXPECT_EQ(*json::encode_pretty(config),
              "{\n"
              "  \"version\": 1,\n"
              "  \"admin_uuid\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
              "  \"admin_token\": \"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\n"
              "  \"endpoint\": \"ws://127.0.0.1:7000\"\n"
              "}");
}

// Each value goes to text, back to a value and to text again, so both the contents and the bytes
// must match. The second box has "x" as its token_hash and zero times, and still comes back
// unchanged: the hash is read as a plain string, with no demand that it look like a digest.
TEST(CredentialFiles, RoundTripToTheSameBytes) {
    const std::string admins = *json::encode_pretty(sample_admins());
    EXPECT_EQ(decode_admin_registry(admins), sample_admins());
    EXPECT_EQ(*json::encode_pretty(*decode_admin_registry(admins)), admins);

    const BoxCredentialRegistry boxes{
        1, {{uuid(kBox), hash_token("t"), true, 3, 4}, {uuid(kAdmin), "x", false, 0, 0}}};
    const std::string boxes_text = *json::encode_pretty(boxes);
    EXPECT_EQ(decode_box_credential_registry(boxes_text), boxes);
    EXPECT_EQ(*json::encode_pretty(*decode_box_credential_registry(boxes_text)), boxes_text);

    const UserConfig config{0, uuid(kAdmin), "tok", "ws://[::1]:7001"};
    const std::string config_text = *json::encode_pretty(config);
    EXPECT_EQ(decode_user_config(config_text), config);
    EXPECT_EQ(*json::encode_pretty(*decode_user_config(config_text)), config_text);
}

// Searches for the token itself, because a hash is also 64 hex digits and could not be told from a
// token by its shape. The later checks are the reverse: the config and both bundles must contain
// the clear token, since they hold no other form of it.
TEST(CredentialFiles, ClearTokenStaysOutOfRegistries) {
    const std::string token = new_token();
    AdminRegistry admins{1, {{uuid(kAdmin), hash_token(token), true, 1, 1}}};
    BoxCredentialRegistry boxes{1, {{uuid(kBox), hash_token(token), true, 1, 1}}};
    EXPECT_EQ(json::encode_pretty(admins)->find(token), std::string::npos);
    EXPECT_EQ(json::encode_pretty(boxes)->find(token), std::string::npos);
    EXPECT_NE(json::encode_pretty(UserConfig{1, uuid(kAdmin), token, "ws://127.0.0.1:7000"})->find(token),
              std::string::npos);
    EXPECT_NE(json::encode_compact(AdminCredentialBundle{uuid(kAdmin), token, "e"})->find(token),
              std::string::npos);
    EXPECT_NE(json::encode_compact(BoxCredentialBundle{uuid(kBox), token, "e"})->find(token),
              std::string::npos);
}

TEST(CredentialFiles, AcceptedForms) {
    // Any version is kept; unknown keys are dropped; UUIDs in any form come back lower-case hyphenated.
    auto admins = decode_admin_registry(
        R"({"admins":[{"note":{"x":[1]},"updated_at_ms":2,"created_at_ms":1,"active":false,"token_hash":"h",)"
        R"("admin_uuid":"67E5504410B1426F9247BB680E5FE0C8"}],"version":2,"extra":null})");
    ASSERT_TRUE(admins) << admins.error().text();
    // The text lists updated_at_ms before created_at_ms, yet the values land as 1 and 2 in their
    // own fields, so matching goes by key and not by position.
    EXPECT_EQ(*admins, (AdminRegistry{2, {{uuid(kAdmin), "h", false, 1, 2}}}));
    EXPECT_EQ(
        *json::encode_compact(*admins),
        R"({"version":2,"admins":[{"admin_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","token_hash":"h",)"
        R"("active":false,"created_at_ms":1,"updated_at_ms":2}]})");

    // An update time of 0 beside the largest u64 as creation time is accepted, so reading does not
    // compare the two times. Version 0 is kept as well.
    auto boxes = decode_box_credential_registry(
        R"({"version":0,"boxes":[{"box_id":"urn:uuid:0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08","token_hash":"h",)"
        R"("active":true,"created_at_ms":18446744073709551615,"updated_at_ms":0}]})");
    ASSERT_TRUE(boxes) << boxes.error().text();
    EXPECT_EQ(boxes->version, 0u);
    EXPECT_EQ(boxes->boxes.at(0).box_id, uuid(kBox));

    // 4294967295 is the largest u32 and is accepted; Refusals shows that one more, 4294967296, is
    // an error and does not wrap to 0.
    auto config =
        decode_user_config(R"({"version":4294967295,"admin_uuid":"{67e55044-10b1-426f-9247-bb680e5fe0c8}",)"
                           R"("admin_token":"t","endpoint":"ws://127.0.0.1:7000","theme":"dark"})");
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(*config, (UserConfig{4294967295u, uuid(kAdmin), "t", "ws://127.0.0.1:7000"}));
}

// The active flag has no default: a missing, null or numeric value is refused, so an entry's state
// must be spelled out as true or false. The opening text fills columns 1 to 24 and the shared
// fragment 25 to 92; the comma, key and colon then take 93 to 102, which puts a numeric 1 at 103
// and the end of null at 106.
TEST(CredentialFiles, Refusals) {
    const std::string record = R"("admin_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","token_hash":"h")";
    struct Case {
        std::string text;
        std::string_view error;
    };
    const Case admins[] = {
        {R"({"version":1})", "missing field `admins` at line 1 column 13"},
        {R"({"admins":[]})", "missing field `version` at line 1 column 13"},
        {R"({"version":null,"admins":[]})", "invalid type: null, expected u32 at line 1 column 15"},
        {R"({"version":4294967296,"admins":[]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {R"({"version":-1,"admins":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {R"({"version":1,"admins":null})", "invalid type: null, expected a sequence at line 1 column 26"},
        {R"({"version":1,"version":1,"admins":[]})", "duplicate field `version` at line 1 column 22"},
        {R"({"version":1,"admins":[{)" + record + R"(,"created_at_ms":1,"updated_at_ms":1}]})",
         "missing field `active` at line 1 column 129"},
        {R"({"version":1,"admins":[{)" + record + R"(,"active":null,"created_at_ms":1,"updated_at_ms":1}]})",
         "invalid type: null, expected a boolean at line 1 column 106"},
        {R"({"version":1,"admins":[{)" + record + R"(,"active":1,"created_at_ms":1,"updated_at_ms":1}]})",
         "invalid type: integer `1`, expected a boolean at line 1 column 103"},
        {R"({"version":1,"admins":[{"admin_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","token_hash":null,)"
         R"("active":true,"created_at_ms":1,"updated_at_ms":1}]})",
         "invalid type: null, expected a string at line 1 column 93"},
        {R"({"version":1,"admins":[{"admin_uuid":"nope","token_hash":"h","active":true,"created_at_ms":1,)"
         R"("updated_at_ms":1}]})",
         "UUID parsing failed: invalid character: found `n` at 1 at line 1 column 43"},
        {R"({"version":1,"admins":[{)" + record + R"(,"active":true,"created_at_ms":1,"updated_at_ms":-5}]})",
         "invalid value: integer `-5`, expected u64 at line 1 column 143"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"version":1,"admins":[]}x)", "trailing characters at line 1 column 26"},
    };
    for (const auto& c : admins) EXPECT_EQ(stored_outcome<AdminRegistry>(c.text), c.error) << c.text;

    // The last row lacks three fields, and the error names version, the first in written order.
    const Case configs[] = {
        {R"({"version":1,"admin_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","admin_token":"t"})",
         "missing field `endpoint` at line 1 column 83"},
        {R"({"version":1,"admin_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","admin_token":"t","endpoint":null})",
         "invalid type: null, expected a string at line 1 column 98"},
        {R"({"endpoint":"e"})", "missing field `version` at line 1 column 16"},
    };
    for (const auto& c : configs) EXPECT_EQ(stored_outcome<UserConfig>(c.text), c.error) << c.text;

    EXPECT_EQ(stored_outcome<BoxCredentialRegistry>(R"({"version":1})"),
              "missing field `boxes` at line 1 column 13");
    // The column is five less than the 129 of the same admin case: the key "boxes" is one
    // character shorter than "admins", and "box_id" four shorter than "admin_uuid".
    EXPECT_EQ(
        stored_outcome<BoxCredentialRegistry>(
            R"({"version":1,"boxes":[{"box_id":"0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08","token_hash":"h",)"
            R"("created_at_ms":1,"updated_at_ms":1}]})"),
        "missing field `active` at line 1 column 124");
}

TEST(CredentialBundles, CompactFormAndMessageReading) {
    const AdminCredentialBundle admin{uuid(kAdmin), std::string(kToken), "ws://127.0.0.1:7000"};
    const BoxCredentialBundle box{uuid(kBox), "bt", "ws://127.0.0.1:7000"};
    EXPECT_EQ(*json::encode_compact(admin),
              R"({"admin_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
              R"("admin_token":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
              R"("endpoint":"ws://127.0.0.1:7000"})");
    EXPECT_EQ(
        *json::encode_compact(box),
        R"({"box_id":"0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08","box_token":"bt","endpoint":"ws://127.0.0.1:7000"})");
    for (const auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
        EXPECT_EQ(read_in_message<AdminCredentialBundle>(*json::encode(admin, layout)), admin);
        EXPECT_EQ(read_in_message<BoxCredentialBundle>(*json::encode(box, layout)), box);
    }
    // In array form the values are matched by position. The UUID is in upper case without hyphens
    // and must still equal the same id.
    EXPECT_EQ(read_in_message<BoxCredentialBundle>(
                  R"(["0F3C2A9E4B8D4C1FA6E2D9B7C5A13E08","bt","ws://127.0.0.1:7000"])"),
              box);

    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // None of the three fields has a default, so an array of two is reported as length 2, unlike a
    // checkpoint summary, where a default raises the reported length. Too many elements give the
    // full count, 4, with a different wording.
    const Case cases[] = {
        {R"({"admin_uuid":5,"admin_token":"t","endpoint":"e"})",
         "invalid type: integer `5`, expected a formatted UUID string"},
        {R"({"admin_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","endpoint":"e"})",
         "missing field `admin_token`"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","t"])",
         "invalid length 2, expected struct AdminCredentialBundle with 3 elements"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","t","e","x"])",
         "invalid length 4, expected 3 elements in sequence"},
    };
    for (const auto& c : cases) {
        auto bundle = read_in_message<AdminCredentialBundle>(c.text);
        ASSERT_FALSE(bundle) << c.text;
        EXPECT_EQ(bundle.error().text(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace tavrok::host

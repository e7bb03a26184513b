/*
 * Checks the base64 payload encoder and decoder against each other and against fixed texts. Known
 * pairs fix the exact output, round trips cover the lengths 0 to 256 and one large buffer, and a
 * table of refusals fixes the error text for malformed input. Together they hold the decoder to
 * accepting just what the encoder would write.
 */
#include "host/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/bytes.hpp"

namespace tavrok::host {
namespace {

using tavrok::test_support::bytes_of;

TEST(Base64, EncodesAndDecodesCanonicalText) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // The inputs reach all three endings: no padding, "=" and "==". The bytes 0xFB 0xFF split into
    // the six-bit groups 62, 63 and 60, which gives "+/8=" and so covers both symbols of the
    // standard alphabet that are neither letters nor digits.
    const Case cases[] = {
        {{}, ""},
        {bytes_of("f"), "Zg=="},
        {bytes_of("fo"), "Zm8="},
        {bytes_of("foo"), "Zm9v"},
        {bytes_of("foob"), "Zm9vYg=="},
        {bytes_of("fooba"), "Zm9vYmE="},
        {bytes_of("foobar"), "Zm9vYmFy"},
        {{0x00}, "AA=="},
        {{0x00, 0x00, 0x00}, "AAAA"},
        {{0xFB, 0xFF}, "+/8="},
        {{0xFF, 0xFF, 0xFF}, "////"},
        {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8B, 0x30, 0xD3, 0x8F}, "ABCDEFGHIJKLMNOP"},
        {bytes_of("ls\n"), "bHMK"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_base64_payload(c.bytes), c.text);
        auto decoded = decode_base64_payload(c.text);
        // Has to be an ASSERT, as the next line dereferences the result.
        ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
}

TEST(Base64, EveryLengthAndByteValueRoundTrips) {
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    // Length 0 is included, and each prefix ends in a different byte value, so the final partial
    // group varies as well.
    for (std::size_t length = 0; length <= all.size(); ++length) {
        const std::span<const std::uint8_t> input(all.data(), length);
        const std::string text = encode_base64_payload(input);
        // Each started group of three bytes takes four characters: length 4 gives (4 + 2) / 3 * 4
        // = 8, and length 0 gives 0.
        ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
        auto decoded = decode_base64_payload(text);
        ASSERT_TRUE(decoded) << length << ": " << decoded.error().text();
        ASSERT_TRUE(std::ranges::equal(*decoded, input)) << length;
    }
}

TEST(Base64, LargePayloadRoundTrips) {
    // 16 MiB is one byte more than a multiple of three, so the last group is a single byte.
    std::vector<std::uint8_t> file(16u << 20);
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(7);
    for (auto& byte : file) byte = static_cast<std::uint8_t>(random());
    const std::string text = encode_base64_payload(file);
    EXPECT_EQ(text.size(), (file.size() + 2) / 3 * 4);
    EXPECT_EQ(text.substr(text.size() - 2), "==");
    auto decoded = decode_base64_payload(text);
    ASSERT_TRUE(decoded);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 16 MiB buffers.
    EXPECT_TRUE(*decoded == file);
}

TEST(Base64, RefusesEveryNonCanonicalText) {
    struct Case {
        std::string text;
        std::string reason;
    };
    // The rows also fix the order of the checks. Length comes first, so "Zm9v" plus a newline
    // reports length 5 and not symbol 10. Offsets count bytes, hence 195 at offset 4 for the first
    // half of a two-byte character. For leftover bits, "Zg==" passes because g is 32 and its low
    // four bits are zero, while h is 33 and fails.
    const Case cases[] = {
        // Missing padding and lengths that are no multiple of four.
        {"Zg", "Invalid input length: 2"},
        {"Zm8", "Invalid input length: 3"},
        {"Zg=", "Invalid input length: 3"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zm8==", "Invalid input length: 5"},
        {"Zm9v\n", "Invalid input length: 5"},
        // Characters outside the alphabet, reported with their byte value and offset.
        {"Zm 9", "Invalid symbol 32, offset 2."},
        {" Zm9", "Invalid symbol 32, offset 0."},
        {"Zm9v\nZm8", "Invalid symbol 10, offset 4."},
        {"-_8=", "Invalid symbol 45, offset 0."},
        {"Zm9v_w==", "Invalid symbol 95, offset 4."},
        {"Zm9v\xc3\xa9w=", "Invalid symbol 195, offset 4."},
        {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
        // "=" anywhere but at the end.
        {"Zg=a", "Invalid symbol 61, offset 2."},
        {"Zm8=Zm8=", "Invalid symbol 61, offset 3."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        // A bad symbol is the first fault even when the padding is wrong too.
        {" ===", "Invalid symbol 32, offset 0."},
        // Padding that is not what the encoder writes.
        {"Z===", "Invalid padding"},
        {"====", "Invalid padding"},
        {"Zm9v====", "Invalid padding"},
        {"Zm9vZg======", "Invalid padding"},
        // Leftover bits of the last symbol must be zero.
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"+/9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& c : cases) {
        auto decoded = decode_base64_payload(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error().kind(), HostError::Kind::Protocol) << c.text;
        EXPECT_EQ(decoded.error().text(), "protocol error: invalid base64 payload: " + c.reason) << c.text;
    }
}

}  // namespace
}  // namespace tavrok::host

/*
 * Turns UUIDs into text and back, and draws random ones. Parsing strips an optional wrapper, tests
 * what remains against the accepted layouts, and converts digits to bytes once a layout has
 * matched; text that fits none goes through a second pass that words the error. Formatting takes
 * the sixteen bytes in order, high half first, mirroring how from_digits packs them, so a parsed
 * value prints back as the same digits in lower case.
 */
#include "host/uuid.hpp"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "host/json/utf8.hpp"

namespace tavrok::host {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::array<std::size_t, 5> kGroupLengths{8, 4, 4, 4, 12};

// Accepts both cases, so 'B' and 'b' give 11; the layout checks rely on the negative result for
// every other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 32 hex digits, skipping hyphens; the caller has checked the layout.
Uuid from_digits(std::string_view digits) {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t n = 0;
    for (char c : digits) {
        if (c == '-') continue;
        const int value = hex_value(c);
        // n counts digits, not characters, so hyphens do not shift the packing. An even digit
        // fills the high half of byte n / 2, an odd one the low half: '6' then '7' gives 0x60,
        // then 0x67. A 33rd digit would write past the array.
        bytes[n / 2] = static_cast<std::uint8_t>(bytes[n / 2] | (n % 2 == 0 ? value << 4 : value));
        ++n;
    }
    return Uuid(bytes);
}

bool all_hex(std::string_view text) {
    for (char c : text) {
        if (hex_value(c) < 0) return false;
    }
    return true;
}

bool is_hyphenated(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        // Each place is the digits so far plus the hyphens before it: 8, then 8 + 1 + 4 = 13, then
        // 18 and 23.
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : hex_value(text[i]) < 0) return false;
    }
    return true;
}

}  // namespace

Uuid Uuid::new_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = raw[i];
    // libuuid already sets these; kept explicit because the id format depends on them.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // Keeps the low six bits and forces the top two to 10, so 0xFF becomes 0xBF and the fourth
    // group starts with 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
    std::string_view inner = text;
    std::size_t offset = 0;
    // The size test comes first because front() and back() are undefined on empty text.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        inner = text.substr(1, text.size() - 2);
        offset = 1;
    } else if (text.starts_with("urn:uuid:")) {
        inner = text.substr(9);
        offset = 9;
    }
    // Inside braces or after the prefix only the hyphenated form counts: 32 bare digits in braces
    // end as a group count error, found 1.
    const bool simple_allowed = offset == 0;
    if (simple_allowed && inner.size() == 32 && all_hex(inner)) return from_digits(inner);
    if (is_hyphenated(inner)) return from_digits(inner);

    // Explain the failure: a stray character first, then the layout.
    const auto* bytes = reinterpret_cast<const unsigned char*>(inner.data());
    for (std::size_t i = 0; i < inner.size();) {
        std::size_t length = json::utf8_sequence_length(bytes + i, inner.size() - i);
        // A zero length would stall the loop, so it advances by one byte.
        if (length == 0) length = 1;
        const char c = inner[i];
        if (length > 1 || (c != '-' && hex_value(c) < 0)) {
            // Positions count from 1 in the caller's text, wrapper included: for "{g" the loop is
            // at 0, the offset is 1 and the message says 2.
            return std::unexpected(
                fmt::format("invalid character: found `{}` at {}", inner.substr(i, length), i + offset + 1));
        }
        i += length;
    }
    if (simple_allowed && inner.find('-') == std::string_view::npos) {
        return std::unexpected(
            fmt::format("invalid length: expected length 32 for simple format, found {}", inner.size()));
    }
    std::size_t groups = 1;
    for (char c : inner) groups += c == '-' ? 1 : 0;
    // Besides wording the error, this keeps group within kGroupLengths in the loop below.
    if (groups != 5) return std::unexpected(fmt::format("invalid group count: expected 5, found {}", groups));
    std::size_t group = 0, start = 0;
    // Runs one step past the last character, so the final group, which no hyphen closes, is
    // measured too.
    for (std::size_t i = 0; i <= inner.size(); ++i) {
        if (i == inner.size() || inner[i] == '-') {
            if (i - start != kGroupLengths[group]) {
                return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}",
                                                   group, kGroupLengths[group], i - start));
            }
            ++group;
            start = i + 1;
        }
    }
    return std::unexpected(
        fmt::format("invalid length: expected length 32 for simple format, found {}", inner.size()));
}

bool Uuid::is_nil() const {
    for (auto b : bytes_) {
        if (b != 0) return false;
    }
    return true;
}

std::string Uuid::simple() const {
    std::string out;
    out.reserve(32);
    for (auto b : bytes_) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::string Uuid::hyphenated() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Two digits per byte put these hyphens after digits 8, 12, 16 and 20.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes_[i] >> 4];
        out += kHex[bytes_[i] & 0xF];
    }
    return out;
}

}  // namespace tavrok::host

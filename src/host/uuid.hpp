#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

namespace tavrok::host {

// A 128-bit UUID. Written as 36 lower-case hyphenated characters; read from the hyphenated form,
// 32 hex digits, the hyphenated form in braces or after "urn:uuid:", in either case.
class Uuid {
public:
    constexpr Uuid() = default;
    explicit constexpr Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

    // A random version-4 UUID.
    static Uuid new_v4();
    // The parser's reason on failure, e.g. "invalid group count: expected 5, found 1".
    static std::expected<Uuid, std::string> parse(std::string_view text);

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool is_nil() const;
    // "67e55044-10b1-426f-9247-bb680e5fe0c8"
    std::string hyphenated() const;
    // "67e5504410b1426f9247bb680e5fe0c8"
    std::string simple() const;

    bool operator==(const Uuid& other) const { return bytes_ == other.bytes_; }
    // Byte order, which is also the order of the hyphenated texts.
    std::strong_ordering operator<=>(const Uuid& other) const {
        return std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) <=> 0;
    }

private:
    std::array<std::uint8_t, 16> bytes_{};
};

// A hash for unordered containers keyed by UUID: the two halves folded into one word.
struct UuidHash {
    std::size_t operator()(const Uuid& id) const noexcept {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        std::memcpy(&low, id.bytes().data(), 8);
        std::memcpy(&high, id.bytes().data() + 8, 8);
        return static_cast<std::size_t>(low ^ (high * 0x9e3779b97f4a7c15ULL));
    }
};

}  // namespace tavrok::host

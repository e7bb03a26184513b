/*
 * Converts bytes to padded base64 text and back, strictly: the decoder refuses foreign symbols,
 * wrong padding and stray bits in the last symbol, so each byte string has just one accepted text.
 * Both directions handle whole groups of three bytes and four symbols in a loop, then a shorter
 * last group apart. Decoding looks symbols up in a table built at compile time from the encoder's
 * alphabet, and its failures become protocol errors that give a reason.
 */
#include "host/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace tavrok::host {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// One entry for each possible byte, so any unsigned char is a valid index. "=" is not in the
// alphabet and counts as invalid.
constexpr std::array<std::uint8_t, 256> kSymbolValues = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}();

HostError invalid_payload(std::string_view reason) {
    return protocol_error(fmt::format("invalid base64 payload: {}", reason));
}

// Shows the symbol as its byte value, which keeps unprintable input readable: "A=BC" gives symbol
// 61 at offset 1.
HostError invalid_symbol(std::string_view text, std::size_t offset) {
    return invalid_payload(
        fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[offset]), offset));
}

// A last symbol whose low bits, which no byte uses, are not zero.
HostError invalid_last_symbol(std::string_view text, std::size_t offset) {
    return invalid_payload(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[offset]), offset));
}

// The first symbol of text[begin, end) that is not in the alphabet, or `end` when all are.
std::size_t first_invalid(std::string_view text, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while (i < end && kSymbolValues[static_cast<unsigned char>(text[i])] != kInvalid) ++i;
    return i;
}

}  // namespace

std::string encode_base64_payload(std::span<const std::uint8_t> bytes) {
    const std::size_t groups = bytes.size() / 3;
    const std::size_t rest = bytes.size() % 3;
    // A started group still takes four characters: 4 bytes are one group and a rest of 1, so 8
    // characters.
    const std::size_t length = (groups + (rest != 0 ? 1 : 0)) * 4;
    std::string out;
    // Spares filling the string before it is overwritten; in return the callback must write all of
    // the length it reports.
    out.resize_and_overwrite(length, [&](char* p, std::size_t) {
        const std::uint8_t* in = bytes.data();
        for (std::size_t g = 0; g < groups; ++g, in += 3, p += 4) {
            // Three bytes form 24 bits, cut into four indices of 6: bytes 1, 2, 3 give 0, 16, 8,
            // 3, which is "AQID".
            const std::uint32_t word = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
            p[0] = kAlphabet[word >> 18];
            p[1] = kAlphabet[(word >> 12) & 0x3F];
            p[2] = kAlphabet[(word >> 6) & 0x3F];
            p[3] = kAlphabet[word & 0x3F];
        }
        // One byte fills a symbol and two bits of the next, whose low four bits stay zero: 0xFF
        // becomes "/w==".
        if (rest == 1) {
            p[0] = kAlphabet[in[0] >> 2];
            p[1] = kAlphabet[(in[0] & 0x03) << 4];
            p[2] = '=';
            p[3] = '=';
        } else if (rest == 2) {
            p[0] = kAlphabet[in[0] >> 2];
            p[1] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
            p[2] = kAlphabet[(in[1] & 0x0F) << 2];
            p[3] = '=';
        }
        return length;
    });
    return out;
}

Result<std::vector<std::uint8_t>> decode_base64_payload(std::string_view text) {
    const std::size_t length = text.size();
    // Empty text passes and decodes to an empty vector.
    if (length % 4 != 0) {
        return std::unexpected(invalid_payload(fmt::format("Invalid input length: {}", length)));
    }

    // Counts every trailing "=", even more than two; the padding test below refuses "====".
    std::size_t padding = 0;
    while (padding < length && text[length - 1 - padding] == '=') ++padding;
    const std::size_t symbols = length - padding;
    const std::size_t full = symbols / 4 * 4;
    // 0 to 3 symbols. Two carry one byte and three carry two, hence tail - 1 in the size; one
    // carries none and is refused below.
    const std::size_t tail = symbols - full;

    // Symbols are checked in text order before the padding, so the fault reported is the first one.
    std::vector<std::uint8_t> out(full / 4 * 3 + (tail == 0 ? 0 : tail - 1));
    std::uint8_t* p = out.data();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < full; i += 4, p += 3) {
        const std::uint8_t a = kSymbolValues[s[i]], b = kSymbolValues[s[i + 1]], c = kSymbolValues[s[i + 2]],
                           d = kSymbolValues[s[i + 3]];
        // Valid values are below 64 and kInvalid has its top bit set, so one test covers four
        // symbols; the exact offset is searched for only on failure.
        if (((a | b | c | d) & 0x80) != 0) {
            return std::unexpected(invalid_symbol(text, first_invalid(text, i, i + 4)));
        }
        const std::uint32_t word =
            (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        p[0] = static_cast<std::uint8_t>(word >> 16);
        p[1] = static_cast<std::uint8_t>(word >> 8);
        p[2] = static_cast<std::uint8_t>(word);
    }
    if (const std::size_t bad = first_invalid(text, full, symbols); bad < symbols) {
        return std::unexpected(invalid_symbol(text, bad));
    }
    // A last group of two or three symbols carries one or two bytes and needs two or one "=";
    // a single symbol cannot carry a byte at all.
    const bool canonical = tail == 0 ? padding == 0 : tail >= 2 && tail + padding == 4;
    if (!canonical) return std::unexpected(invalid_payload("Invalid padding"));
    if (tail == 2) {
        const std::uint8_t a = kSymbolValues[s[full]], b = kSymbolValues[s[full + 1]];
        // The low four bits of b belong to no byte: "/w==" decodes to 0xFF, but "/x==" is refused
        // with symbol 120 at offset 1.
        if ((b & 0x0F) != 0) return std::unexpected(invalid_last_symbol(text, full + 1));
        p[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    } else if (tail == 3) {
        const std::uint8_t a = kSymbolValues[s[full]], b = kSymbolValues[s[full + 1]],
                           c = kSymbolValues[s[full + 2]];
        // Here two bits are left over: "//8=" is accepted and "//9=" is not.
        if ((c & 0x03) != 0) return std::unexpected(invalid_last_symbol(text, full + 2));
        p[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        p[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
    }
    return out;
}

}  // namespace tavrok::host

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrok::host::json {

// Length of the well-formed UTF-8 sequence that starts at `p` (at most `available` bytes), or 0 for
// a byte that starts none: overlong forms, encoded surrogates and values past U+10FFFF are refused.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t available) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (available < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return length;
}

inline bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(p + i, text.size() - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// At a byte where no well-formed sequence starts: the length of the maximal ill-formed subpart
// there (the lead byte and the continuation bytes that still fit a well-formed sequence), and
// whether the text ended inside a sequence that could still have become well-formed.
struct Utf8IllFormed {
    std::size_t length = 1;
    bool incomplete = false;
};

inline Utf8IllFormed ill_formed_subpart(const unsigned char* p, std::size_t available) {
    const unsigned char lead = p[0];
    std::size_t expected;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        expected = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        expected = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k < expected; ++k) {
        if (k >= available) return {k, true};
        const unsigned char byte = p[k];
        const bool fits = k == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
        if (!fits) return {k, false};
    }
    return {expected, false};  // not reached for a byte where no well-formed sequence starts
}

// The text with every maximal ill-formed subpart replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = utf8_sequence_length(p + i, bytes.size() - i);
        if (length != 0) {
            out.append(bytes.substr(i, length));
            i += length;
            continue;
        }
        out.append("\xEF\xBF\xBD");
        i += ill_formed_subpart(p + i, bytes.size() - i).length;
    }
    return out;
}

}  // namespace tavrok::host::json

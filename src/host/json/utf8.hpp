#pragma once

#include <cstddef>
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

}  // namespace tavrok::host::json

#include "host/json/escape.hpp"

#include <cstdint>
#include <cstring>

#include "host/json/utf8.hpp"

namespace tavrok::host::json {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// A word with the high bit set in each byte of `word` that is zero (and possibly in a few bytes
// above a zero one, which only makes the caller look closer).
constexpr std::uint64_t zero_bytes(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }

// Whether any of the eight bytes needs a closer look: a control byte, a quote, a backslash, a
// non-ASCII byte, and in the message style 0x7F.
bool word_needs_look(std::uint64_t word, bool message) {
    std::uint64_t mask = word & kHighs;              // non-ASCII
    mask |= (word - kOnes * 0x20) & ~word & kHighs;  // below 0x20
    mask |= zero_bytes(word ^ (kOnes * '"'));
    mask |= zero_bytes(word ^ (kOnes * '\\'));
    if (message) mask |= zero_bytes(word ^ (kOnes * 0x7F));
    return mask != 0;
}

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned char c, bool message) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    if (message) {
        // \u{7}, \u{1b}, \u{7f}
        out += "\\u{";
        if (c >= 0x10) out += kHex[c >> 4];
        out += kHex[c & 0xF];
        out += '}';
        return;
    }
    if (c == 0x08) {
        out += "\\b";
    } else if (c == 0x0C) {
        out += "\\f";
    } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
}

bool plain_byte(unsigned char c, bool message) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(message && c == 0x7F);
}

// How many bytes at the start of the text are written as they are: ASCII with nothing to escape.
std::size_t plain_prefix(const unsigned char* data, std::size_t size, bool message) {
    std::size_t i = 0;
    while (size - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        if (word_needs_look(word, message)) break;
        i += 8;
    }
    while (i < size && plain_byte(data[i], message)) ++i;
    return i;
}

}  // namespace

bool append_escaped(std::string& out, std::string_view text, EscapeStyle style) {
    const bool message = style == EscapeStyle::Message;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = plain_prefix(data, size, message);
    if (i == size) {
        // Most strings (keys, tags, ids) need no escape: written with their quotes in one step.
        const std::size_t at = out.size();
        out.append(size + 2, '"');
        std::memcpy(out.data() + at + 1, data, size);
        return true;
    }
    bool valid = true;
    out += '"';
    std::size_t run_start = 0;  // the first byte not yet appended
    while (i < size) {
        // Eight plain ASCII bytes at a time.
        if (size - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            if (!word_needs_look(word, message)) {
                i += 8;
                continue;
            }
        }
        // One byte at a time up to the next word boundary of this position.
        const std::size_t stop = std::min(size, i + 8);
        while (i < stop) {
            const unsigned char c = data[i];
            if (c >= 0x80) {
                const std::size_t length = utf8_sequence_length(data + i, size - i);
                if (length == 0) {
                    valid = false;
                    ++i;
                } else {
                    i += length;
                }
                continue;
            }
            if (c >= 0x20 && c != '"' && c != '\\' && !(message && c == 0x7F)) {
                ++i;
                continue;
            }
            out.append(text.data() + run_start, i - run_start);
            append_escape(out, c, message);
            run_start = ++i;
        }
    }
    out.append(text.data() + run_start, size - run_start);
    out += '"';
    return valid;
}

}  // namespace tavrok::host::json

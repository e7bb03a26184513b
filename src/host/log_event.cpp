/*
 * Builds stamped log lines and writes them to standard error. log_event reads the clock once, has
 * format_log_event split the message into lines and writes the finished text under one lock. It
 * escapes nothing itself: a line feed in the message starts another stamped line, so text that
 * must stay on one line has to go through log_excerpt first.
 */
#include "host/log_event.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace tavrok::host {

std::uint64_t unix_time_ms(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    // A negative count would wrap to a huge number in the unsigned casts below.
    if (since_epoch < std::chrono::system_clock::duration::zero()) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // Only the part below one second is left here: 1.2345 s gives 1 * 1000 + 234500000 / 1000000 =
    // 1234.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    return static_cast<std::uint64_t>(seconds.count()) * 1000 +
           static_cast<std::uint64_t>(nanoseconds.count()) / 1'000'000;
}

std::string format_log_event(std::uint64_t unix_ms, std::string_view target, std::string_view message) {
    std::string out;
    if (message.empty()) {
        fmt::format_to(std::back_inserter(out), "[{}] [{}]\n", unix_ms, target);
        return out;
    }
    while (!message.empty()) {
        const auto end = message.find('\n');
        std::string_view line = message.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        fmt::format_to(std::back_inserter(out), "[{}] [{}] {}\n", unix_ms, target, line);
        // For "a\r\nb\n" the rest after the last line feed is empty, which ends the loop after the
        // lines a and b.
        message = end == std::string_view::npos ? std::string_view{} : message.substr(end + 1);
    }
    return out;
}

std::string log_excerpt(std::string_view text, std::size_t max_bytes) {
    std::string out;
    std::size_t taken = 0;  // bytes of `text` written to `out`
    while (taken < text.size()) {
        const auto c = static_cast<unsigned char>(text[taken]);
        std::size_t length = 1;  // of the character that starts here
        std::string piece;
        switch (c) {
            case '\n':
                piece = "\\n";
                break;
            case '\r':
                piece = "\\r";
                break;
            case '\t':
                piece = "\\t";
                break;
            case '\\':
                piece = "\\\\";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    piece = fmt::format("\\x{:02x}", c);
                } else {
                    // The lead byte gives the length, 0xe2 for example 3; a stray continuation
                    // byte is taken alone.
                    if (c >= 0xc0) length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
                    length = std::min(length, text.size() - taken);
                    piece.assign(text.substr(taken, length));
                }
        }
        // Pieces go in whole or not at all: "ab\ncd" with a limit of 3 stops before the two-byte
        // escape and gives "ab... [3 more bytes]". The marker comes on top of the limit.
        if (out.size() + piece.size() > max_bytes) break;
        out += piece;
        taken += length;
    }
    if (taken < text.size())
        fmt::format_to(std::back_inserter(out), "... [{} more bytes]", text.size() - taken);
    return out;
}

void log_event(std::string_view target, std::string_view message) {
    const std::string text =
        format_log_event(unix_time_ms(std::chrono::system_clock::now()), target, message);
    flockfile(stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    funlockfile(stderr);
}

}  // namespace tavrok::host

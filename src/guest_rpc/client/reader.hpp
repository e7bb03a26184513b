#pragma once

// The guest event reader's line splitting: bytes up to each line feed, the line feed and one
// carriage return before it removed, a last line without line feed still returned, every line
// checked for UTF-8 and bounded in length.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "guest_rpc/client/client.hpp"
#include "host/async.hpp"

namespace tavrok::guest_rpc {

class GuestLineReader {
public:
    static constexpr std::size_t kBufferBytes = 8192;

    // `heard`, when given, gets the steady-clock time of every read that brought bytes.
    GuestLineReader(BridgeStream& stream, std::size_t max_line_bytes,
                    std::atomic<std::chrono::steady_clock::rep>* heard = nullptr)
        : stream_(stream), max_line_bytes_(max_line_bytes), heard_(heard) {}

    struct Line {
        enum class Kind { Text, End, Failed };
        Kind kind = Kind::End;
        std::string text;  // the line for Text, the cause for Failed
    };

    // The next line, the end of the stream, or a read failure (an I/O error, a line that is not
    // UTF-8, or one longer than the bound).
    host::Task<Line> next();

private:
    Line finish_line(bool terminated);

    BridgeStream& stream_;
    const std::size_t max_line_bytes_;
    std::atomic<std::chrono::steady_clock::rep>* heard_;
    std::array<char, kBufferBytes> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool end_of_stream_ = false;
    std::string line_;
};

}  // namespace tavrok::guest_rpc

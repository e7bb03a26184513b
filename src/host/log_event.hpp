#pragma once

// The daemon log: plain lines "[<unix ms>] [<target>] <text>" on standard error, which the command
// line redirects to "daemon.log". Targets in use: "daemon", "runtime", "box".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrok::host {

// Whole milliseconds since the Unix epoch; 0 for a time before the epoch.
std::uint64_t unix_time_ms(std::chrono::system_clock::time_point time);

// The log lines of one message, each ended by "\n": one per line of the message ("\n" ends a
// line, a "\r" right before it is dropped, a final "\n" starts no empty line). The empty message
// gives the two bracketed fields alone.
std::string format_log_event(std::uint64_t unix_ms, std::string_view target, std::string_view message);

// How many bytes of outside text a log line carries at most (see log_excerpt).
inline constexpr std::size_t kLogExcerptBytes = 400;

// Text from outside (a client's message, an error that echoes it) made fit for one log line: each
// control character and DEL is written as an escape ("\n", "\r", "\t", "\\", "\x1b", ...; a
// backslash doubled so that escapes stay unambiguous), and the escaped text is cut after
// `max_bytes` (never inside a UTF-8 sequence) with the marker "... [{} more bytes]" counting the
// bytes of the original text left out.
std::string log_excerpt(std::string_view text, std::size_t max_bytes = kLogExcerptBytes);

// Writes the message's lines to standard error, all stamped with one reading of the clock and
// written under the standard-error lock so that concurrent messages never interleave. Write
// errors are ignored.
void log_event(std::string_view target, std::string_view message);

}  // namespace tavrok::host

#pragma once

// The daemon log: plain lines "[<unix ms>] [<target>] <text>" on standard error, which the command
// line redirects to "daemon.log". Targets in use: "daemon", "runtime", "box".

#include <chrono>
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

// Writes the message's lines to standard error, all stamped with one reading of the clock and
// written under the standard-error lock so that concurrent messages never interleave. Write
// errors are ignored.
void log_event(std::string_view target, std::string_view message);

}  // namespace tavrok::host

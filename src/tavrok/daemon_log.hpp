#pragma once

// `tavrok daemon log [--tail N] [--follow]`: a header, the daemon log (or its last lines) and, when
// following, whatever is appended later, noticing when a new start has begun the file anew.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/async.hpp"
#include "host/error.hpp"
#include "host/json/utf8.hpp"

namespace tavrok::cli {

namespace asio = boost::asio;
using host::Result;
using host::Task;

// Bytes as text, each maximal invalid UTF-8 subsequence replaced by U+FFFD.
using host::json::utf8_lossy;

// The log's bytes as text (invalid UTF-8 replaced): whole and unchanged without a tail, else the
// last `tail` lines joined by "\n" with one final "\n" (line-ending "\r" removed).
std::string tail_lines(std::string_view bytes, std::optional<std::size_t> tail);

// The command on standard output, run on the blocking pool: standard output stays locked for the
// whole run, and that lock belongs to one thread. Without `follow` gives 0; with it never returns
// unless it fails.
Task<Result<int>> run_daemon_log(asio::thread_pool& pool, std::filesystem::path log_file,
                                 std::optional<std::size_t> tail, bool follow);

// The blocking body, writing to `out`. `keep_following` is asked before every follow pass; the
// command itself passes one that always says yes.
Result<int> show_daemon_log(std::FILE* out, const std::filesystem::path& log_file,
                            std::optional<std::size_t> tail, bool follow,
                            const std::function<bool()>& keep_following);

}  // namespace tavrok::cli

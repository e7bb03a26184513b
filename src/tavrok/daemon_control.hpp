#pragma once

// `tavrok start` and `tavrok quit`: make sure a daemon answers (or none does) at the endpoint of
// the user configuration.

#include <chrono>
#include <filesystem>

#include "host/async.hpp"
#include "host/error.hpp"
#include "host/records/credentials.hpp"

namespace tavrok::config {
struct ResolvedPaths;
}

namespace tavrok::cli {

namespace asio = boost::asio;
using host::Result;
using host::Task;

inline constexpr std::chrono::milliseconds kDaemonPollInterval{100};
inline constexpr std::chrono::seconds kDaemonWaitLimit{30};
// How long one probe (connect, authenticate, list) may take before the endpoint counts as not
// answering.
inline constexpr std::chrono::milliseconds kProbeLimit{3000};

// Creates the admin identity on first use, recognises a daemon that already answers, clears a
// stale one, settles the endpoint, launches `<executable> daemon` and waits until it answers.
// Gives 0, or the first failure.
Task<Result<int>> run_start(asio::thread_pool& pool, const config::ResolvedPaths& paths,
                            std::chrono::milliseconds wait_limit = kDaemonWaitLimit);

// Asks the daemon to shut down and waits until its endpoint refuses connections; falls back to the
// pid file when no daemon answers. Gives 0, or the first failure.
Task<Result<int>> run_quit(asio::thread_pool& pool, const config::ResolvedPaths& paths);

// Starts `<executable> daemon` in a new session with its input from the null device, its output
// and errors in the truncated daemon log and the launch variables; does not wait for it.
// Failure: Io "spawning tavrok daemon".
Result<void> spawn_daemon(const config::ResolvedPaths& paths, const std::filesystem::path& executable,
                          const host::UserConfig& config);

// The path of the running executable. Failure: Io "discovering tavrok binary".
Result<std::filesystem::path> current_executable();

}  // namespace tavrok::cli

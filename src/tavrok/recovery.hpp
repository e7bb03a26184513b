#pragma once

// What the command line decides about a daemon without talking to it: the process the pid file
// names, whether it is alive and a daemon of this executable, how a stale one is stopped, and which
// endpoint a newly launched daemon gets.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The verdict on the pid file for `tavrok start`.
enum class DaemonPidState {
    Missing,  // no pid file, or an empty one
    Running,  // a live tavrok process whose command line names the current executable
    Stale,    // anything else
};

// What stopping the recorded daemon found and did.
enum class StaleDaemonOutcome {
    NoProcess,  // no pid recorded, or the process is gone
    LeftAlone,  // a live process that is not a tavrok daemon (or this very process): not signalled
    Stopped,    // a live tavrok daemon: terminated (killed when it outlived the grace period)
};

// Whether `tavrok start` may launch a daemon after clearing the way.
enum class LaunchPlan { Launch, AlreadyRunning };

inline constexpr std::chrono::milliseconds kExitPollInterval{100};
inline constexpr std::chrono::seconds kTerminateGrace{2};
inline constexpr std::chrono::seconds kKillGrace{1};

// The pid file's text: blanks around the number ignored, one leading "+" accepted; empty means no
// pid. Refusals are InvalidConfiguration "invalid daemon pid file: {reason}". A value above
// 2147483647 is refused too: as a pid_t it would turn negative, and kill(-1, ...) reaches every
// process.
Result<std::optional<std::uint32_t>> parse_pid_file(std::string_view text);

// Reads and parses the pid file on the blocking pool; a missing file is no pid.
// Failure: Io "reading daemon pid file" (invalid UTF-8 included), or the refusals of parse_pid_file.
Task<Result<std::optional<std::uint32_t>>> read_pid_file(asio::thread_pool& pool,
                                                         const config::ResolvedPaths& paths);

// Signal 0 reaches the process (EPERM counts as alive).
bool process_alive(std::uint32_t pid);
// The process's argument strings (empty when the process table does not list it).
std::vector<std::string> process_arguments(std::uint32_t pid);
// The arguments joined with single blanks, invalid UTF-8 replaced by U+FFFD.
std::string process_command_line(std::uint32_t pid);
// The command line contains "tavrok".
bool is_tavrok_process(std::uint32_t pid);
// A tavrok process whose first argument is "daemon": the only kind the command line ever signals,
// so an editor or a `tavrok box exec` that reuses a recorded pid is left alone.
bool is_tavrok_daemon_process(std::uint32_t pid);
// The command line contains the executable's path text.
bool runs_current_executable(std::uint32_t pid, const std::filesystem::path& executable);

// Failure: Io "signaling daemon pid".
Result<void> signal_pid(std::uint32_t pid, int signal_number);

// Polls every 100 ms until the process is gone or the limit has passed; reports neither.
Task<void> wait_for_exit(std::uint32_t pid, std::chrono::milliseconds limit);

// Stops the daemon the pid file names, when it is a live tavrok daemon other than this process
// (SIGTERM, 2 s, SIGKILL, 1 s), and removes the pid file. A failed signal leaves the file in place.
Task<Result<StaleDaemonOutcome>> stop_recorded_daemon(asio::thread_pool& pool,
                                                      const config::ResolvedPaths& paths);
// The same; true when the pid file named a live process (signalled or not).
Task<Result<bool>> recover_stale_daemon(asio::thread_pool& pool, const config::ResolvedPaths& paths);

// Changes nothing on disk.
Task<Result<DaemonPidState>> daemon_pid_state(asio::thread_pool& pool, const config::ResolvedPaths& paths,
                                              const std::filesystem::path& executable);

// Whether a listener could bind the endpoint's address. Failure: the refusals of parse_endpoint;
// Io "probing daemon endpoint".
Result<bool> endpoint_port_free(std::string_view endpoint);

// "ws://" and the same IP address with a port the system chose (IPv6 in brackets).
// Failure: the refusals of parse_endpoint; Io "reserving replacement daemon endpoint",
// "reading replacement daemon endpoint".
Result<std::string> reserve_endpoint(std::string_view endpoint);

// Keeps the configuration's endpoint when TAVROK_ENDPOINT is set (even empty) or its port is
// free; otherwise moves it to a free port on the same address and saves the configuration.
Task<Result<void>> settle_endpoint(asio::thread_pool& pool, const config::ResolvedPaths& paths,
                                   host::UserConfig& config);

// Clears the way for a new daemon: stops the recorded one, removes the pid file and settles the
// endpoint. When `daemon_answers` (a healthy probe) and the recorded process was not stopped, the
// answering daemon is still there: AlreadyRunning, and the endpoint is left as it is.
Task<Result<LaunchPlan>> prepare_launch(asio::thread_pool& pool, const config::ResolvedPaths& paths,
                                        host::UserConfig& config, bool daemon_answers);

}  // namespace tavrok::cli

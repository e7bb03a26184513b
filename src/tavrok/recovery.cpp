/*
 * Clears away a daemon left over from an earlier run and settles where the next one will listen.
 * prepare_launch is the full path: stop_recorded_daemon reads the pid file, checks the process
 * through kill() and /proc, signals it if it is a tavrok daemon and removes the file; only then
 * does settle_endpoint test the configured port and, if it is taken, save a replacement.
 * daemon_pid_state uses the same checks but only reports. File work goes through the blocking
 * pool, and failures come back as Result values.
 */
#include "tavrok/recovery.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "auth/credentials.hpp"
#include "base/fd.hpp"
#include "base/file.hpp"
#include "config/daemon_config.hpp"
#include "tavrok/daemon_log.hpp"

namespace tavrok::cli {
namespace {

using host::HostError;
using host::io_failure;
using host::IoError;

// Largest pid the kernel hands out fits here; anything above would be negative as a pid_t.
constexpr std::uint32_t kMaxPid = static_cast<std::uint32_t>(INT_MAX);

// Gives the parse failures below one common prefix, so that the user can see which file is meant.
HostError invalid_pid_file(std::string_view reason) {
    return host::invalid_configuration_error(fmt::format("invalid daemon pid file: {}", reason));
}

// A fixed ASCII set, independent of the locale, unlike std::isspace.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// Blank text means no pid and is not an error. "42\n" gives 42 and "+7" gives 7, while "-1", "+"
// and "4 2" are errors.
Result<std::optional<std::uint32_t>> parse_pid_file(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(invalid_pid_file("invalid digit found in string"));
    std::uint64_t value = 0;
    // The limit is tested after each digit, so `value` stays far below the range of 64 bits
    // however long the text is. 2147483647 is accepted, and 2147483648 fails at its last digit.
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(invalid_pid_file("invalid digit found in string"));
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kMaxPid)
            return std::unexpected(invalid_pid_file("number too large to fit in target type"));
    }
    return static_cast<std::uint32_t>(value);
}

// Gives no pid both for a missing file and for a blank one; other read failures, bad UTF-8 and bad
// digits are errors.
Task<Result<std::optional<std::uint32_t>>> read_pid_file(asio::thread_pool& pool,
                                                         const config::ResolvedPaths& paths) {
    // The path is copied into the closure, so the work on the pool does not depend on `paths`.
    auto body = [path = paths.pid_file]() -> Result<std::optional<std::string>> {
        base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ENOENT) return std::nullopt;
            return io_failure("reading daemon pid file", errno);
        }
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0) {
                // A signal interrupted the read before it delivered data; trying again loses
                // nothing.
                if (errno == EINTR) continue;
                return io_failure("reading daemon pid file", errno);
            }
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        // The lossy conversion changes the text only if it held invalid UTF-8, so a difference
        // serves as the validity test.
        if (utf8_lossy(text) != text) {
            return std::unexpected(HostError::io(
                "reading daemon pid file", IoError::from_message("stream did not contain valid UTF-8")));
        }
        return text;
    };
    CO_TRY(const std::optional<std::string> text,
           co_await host::run_blocking(pool, "reading daemon pid file", std::move(body)));
    if (!text) co_return std::nullopt;
    co_return parse_pid_file(*text);
}

// Signal 0 delivers nothing and only checks that the target exists. EPERM means that it exists but
// belongs to someone else, so it counts as alive; ESRCH gives false.
bool process_alive(std::uint32_t pid) {
    if (pid > kMaxPid) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

// Splits at the NUL bytes the kernel puts after each argument: "tavrok\0daemon\0" gives {"tavrok",
// "daemon"}. Empty arguments in the middle are kept. An unreadable or empty file gives no
// arguments.
std::vector<std::string> process_arguments(std::uint32_t pid) {
    // A process that ends between the opening and the reading fails the read (ESRCH): none then.
    const auto read = base::read_file(fmt::format("/proc/{}/cmdline", pid));
    if (!read) return {};
    const std::string& raw = *read;
    std::vector<std::string> arguments;
    std::string_view rest = raw;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        arguments.emplace_back(rest.substr(0, end));
        // Without a final NUL the last argument runs to the end of the data, and the empty view
        // ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return arguments;
}

std::string process_command_line(std::uint32_t pid) {
    std::string joined;
    for (const auto& argument : process_arguments(pid)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(argument);
    }
    return utf8_lossy(joined);
}

// Looks for the name anywhere in the command line, so `tavrok daemon log` matches too. Code that
// is about to send a signal uses the stricter is_tavrok_daemon_process.
bool is_tavrok_process(std::uint32_t pid) {
    return process_command_line(pid).find("tavrok") != std::string::npos;
}

bool is_tavrok_daemon_process(std::uint32_t pid) {
    // `tavrok start` launches the daemon with exactly one argument; `tavrok daemon log` and other
    // commands of the same executable are not daemons.
    const auto arguments = process_arguments(pid);
    return arguments.size() == 2 && arguments[1] == "daemon" &&
           process_command_line(pid).find("tavrok") != std::string::npos;
}

// The path goes through the same lossy conversion as the command line; otherwise a path with
// invalid UTF-8 could never be found in it.
bool runs_current_executable(std::uint32_t pid, const std::filesystem::path& executable) {
    return process_command_line(pid).find(utf8_lossy(executable.native())) != std::string::npos;
}

// The range test matters because a larger value would turn negative as a pid_t, and kill() takes
// negative numbers as process groups or, for -1, as every process it may signal. Pid 0 means the
// caller's own group, so callers must rule it out first.
Result<void> signal_pid(std::uint32_t pid, int signal_number) {
    if (pid > kMaxPid) return io_failure("signaling daemon pid", EINVAL);
    if (::kill(static_cast<pid_t>(pid), signal_number) != 0) {
        return io_failure("signaling daemon pid", errno);
    }
    return {};
}

// Returns early once the process is gone, or after the limit, without saying which; the caller has
// to test again. Liveness is checked before the first sleep, so an ended process costs no delay.
Task<void> wait_for_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(kExitPollInterval);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

namespace {

// The closure refers to `paths`, so the caller must keep it alive until this task has finished.
Task<Result<void>> remove_pid_file_on(asio::thread_pool& pool, const config::ResolvedPaths& paths) {
    auto body = [&paths] { return config::remove_pid_file(paths); };
    co_return co_await host::run_blocking(pool, "removing daemon pid file", std::move(body));
}

// A signal that finds the process already gone (ESRCH) is no failure: it ended between the
// liveness test and the signal.
Result<void> signal_if_present(std::uint32_t pid, int signal_number) {
    // Only an I/O error with the code ESRCH is turned into success; other failures, such as EPERM,
    // are passed on.
    auto sent = signal_pid(pid, signal_number);
    if (!sent && sent.error().as_io() != nullptr && sent.error().as_io()->source.os_error() == ESRCH)
        return {};
    return sent;
}

}  // namespace

// NoProcess means that no live process was recorded, LeftAlone that the pid belongs to something
// else, and Stopped that a daemon was signalled. An error on the way returns before the pid file
// is removed, so the record is kept.
Task<Result<StaleDaemonOutcome>> stop_recorded_daemon(asio::thread_pool& pool,
                                                      const config::ResolvedPaths& paths) {
    CO_TRY(const std::optional<std::uint32_t> pid, co_await read_pid_file(pool, paths));
    StaleDaemonOutcome outcome = StaleDaemonOutcome::NoProcess;
    if (pid && process_alive(*pid)) {
        outcome = StaleDaemonOutcome::LeftAlone;
        // Only a tavrok daemon is ever signalled, never this process: pid 0 passes the liveness
        // test (it names the caller's process group) but has no command line, so it stays here.
        if (is_tavrok_daemon_process(*pid) && *pid != static_cast<std::uint32_t>(::getpid())) {
            CO_TRY_VOID(signal_if_present(*pid, SIGTERM));
            // The daemon gets time to end by itself after SIGTERM; SIGKILL follows only if it is
            // still alive afterwards.
            co_await wait_for_exit(*pid, kTerminateGrace);
            if (process_alive(*pid)) {
                CO_TRY_VOID(signal_if_present(*pid, SIGKILL));
                co_await wait_for_exit(*pid, kKillGrace);
            }
            outcome = StaleDaemonOutcome::Stopped;
        }
    }
    CO_TRY_VOID(co_await remove_pid_file_on(pool, paths));
    co_return outcome;
}

// True for LeftAlone as well as Stopped: a live process was recorded, whether or not it was
// signalled.
Task<Result<bool>> recover_stale_daemon(asio::thread_pool& pool, const config::ResolvedPaths& paths) {
    CO_TRY(const StaleDaemonOutcome outcome, co_await stop_recorded_daemon(pool, paths));
    co_return outcome != StaleDaemonOutcome::NoProcess;
}

// Sends no signal and leaves the file in place. Stale covers a dead pid, a pid now used by another
// program, and a tavrok started from a different executable path.
Task<Result<DaemonPidState>> daemon_pid_state(asio::thread_pool& pool, const config::ResolvedPaths& paths,
                                              const std::filesystem::path& executable) {
    CO_TRY(const std::optional<std::uint32_t> pid, co_await read_pid_file(pool, paths));
    if (!pid) co_return DaemonPidState::Missing;
    if (!process_alive(*pid) || !is_tavrok_process(*pid)) co_return DaemonPidState::Stale;
    co_return runs_current_executable(*pid, executable) ? DaemonPidState::Running : DaemonPidState::Stale;
}

}  // namespace tavrok::cli

namespace tavrok::cli {
namespace {

// Makes `fd` listen on `address` the usual way (address reuse on, bind, listen). Gives 0 or the
// errno of the failing step.
int listen_on(const base::Fd& fd, const config::SocketAddress& address) {
    // The socket call has just failed and its errno is still set, so nothing that could change
    // errno may come between creating the socket and this call.
    if (!fd.valid()) return errno;
    const int on = 1;
    // Lets bind() succeed while old connections of a stopped daemon linger in TIME_WAIT, so its
    // port is not reported as taken.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
    if (::bind(fd.get(), address.data(), static_cast<socklen_t>(address.size())) != 0) return errno;
    if (::listen(fd.get(), SOMAXCONN) != 0) return errno;
    return 0;
}

int new_socket(const config::SocketAddress& address) {
    return ::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
}

std::string endpoint_text(const config::SocketAddress& address) {
    const auto ip = address.address();
    if (ip.is_v6()) return fmt::format("ws://[{}]:{}", ip.to_string(), address.port());
    return fmt::format("ws://{}:{}", ip.to_string(), address.port());
}

}  // namespace

// Tests by really listening; the socket closes on return and frees the port. Only EADDRINUSE means
// taken. Other failures, such as an address this host does not have, are errors.
Result<bool> endpoint_port_free(std::string_view endpoint) {
    const config::SocketAddress address = TRY(config::parse_endpoint(endpoint));
    const base::Fd listener(new_socket(address));
    const int error = listen_on(listener, address);
    if (error == 0) return true;
    if (error == EADDRINUSE) return false;
    return io_failure("probing daemon endpoint", error);
}

Result<std::string> reserve_endpoint(std::string_view endpoint) {
    config::SocketAddress address = TRY(config::parse_endpoint(endpoint));
    // Port 0 asks the kernel to choose a free port; getsockname() below finds out which one it
    // took.
    address.port(0);
    const base::Fd listener(new_socket(address));
    if (const int error = listen_on(listener, address); error != 0) {
        return io_failure("reserving replacement daemon endpoint", error);
    }
    config::SocketAddress bound = address;
    // Goes in as the room available and comes back as the size written, which resize() then
    // applies.
    socklen_t length = static_cast<socklen_t>(bound.capacity());
    if (::getsockname(listener.get(), bound.data(), &length) != 0) {
        return io_failure("reading replacement daemon endpoint", errno);
    }
    bound.resize(length);
    // The listener closes here and the port is free again for the daemon to bind.
    return endpoint_text(config::SocketAddress(address.address(), bound.port()));
}

// Changes `config` and the saved file only when the configured port is taken. `paths` and `config`
// are used by the closure on the pool and must outlive the task.
Task<Result<void>> settle_endpoint(asio::thread_pool& pool, const config::ResolvedPaths& paths,
                                   host::UserConfig& config) {
    // An endpoint chosen through the environment is the user's to keep, even when it is empty.
    if (std::getenv("TAVROK_ENDPOINT") != nullptr) co_return Result<void>{};
    CO_TRY(const bool free, endpoint_port_free(config.endpoint));
    if (free) co_return Result<void>{};
    CO_TRY(std::string replacement, reserve_endpoint(config.endpoint));
    // The old port may have become free since the test and been handed out again; then there is
    // nothing to save.
    if (replacement == config.endpoint) co_return Result<void>{};
    config.endpoint = std::move(replacement);
    auto save = [&paths, &config] { return auth::save_user_config(paths.config_path, config); };
    co_return co_await host::run_blocking(pool, "writing tavrok user config", std::move(save));
}

// AlreadyRunning needs an answering daemon that was not the one just stopped. If nothing answered,
// or the recorded daemon was stopped, the endpoint is settled and the result is Launch.
Task<Result<LaunchPlan>> prepare_launch(asio::thread_pool& pool, const config::ResolvedPaths& paths,
                                        host::UserConfig& config, bool daemon_answers) {
    CO_TRY(const StaleDaemonOutcome outcome, co_await stop_recorded_daemon(pool, paths));
    // Whatever answered the probe is still there unless it was the recorded daemon we stopped;
    // settling the endpoint now would move the configuration away from a working daemon.
    if (daemon_answers && outcome != StaleDaemonOutcome::Stopped) co_return LaunchPlan::AlreadyRunning;
    CO_TRY_VOID(co_await settle_endpoint(pool, paths, config));
    co_return LaunchPlan::Launch;
}

}  // namespace tavrok::cli

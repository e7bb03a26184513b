#include "tavrok/daemon_control.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "auth/credentials.hpp"
#include "base/fd.hpp"
#include "base/file.hpp"
#include "box_api/client/client.hpp"
#include "config/daemon_config.hpp"
#include "host/process.hpp"
#include "tavrok/recovery.hpp"
#include "tavrok/views.hpp"

extern char** environ;

namespace tavrok::cli {
namespace {

using box_api::client::BoxApiClient;
using host::HostError;
using host::io_failure;
using host::IoError;
using host::UserConfig;

Result<void> written(IoResult result, std::string_view context) {
    if (!result) return std::unexpected(HostError::io(context, result.error()));
    return {};
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Connects as the configuration's admin and lists the BOXes: a daemon that answers this is
// healthy. The list itself is discarded; a client whose list failed is dropped.
Task<Result<BoxApiClient>> probe_connection(UserConfig config) {
    CO_TRY(BoxApiClient client, co_await BoxApiClient::connect_admin(std::move(config)));
    CO_TRY(const auto boxes, co_await client.list_boxes());
    (void)boxes;
    co_return std::move(client);
}

// Where a probe leaves its result for a waiter that may have given up on it.
struct ProbeState {
    explicit ProbeState(const asio::any_io_executor& executor) : done(executor, 1) {}
    std::mutex mutex;
    std::optional<Result<BoxApiClient>> result;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

Task<void> run_probe(std::shared_ptr<ProbeState> state, UserConfig config) {
    auto result = co_await probe_connection(std::move(config));
    {
        const std::lock_guard lock(state->mutex);
        state->result.emplace(std::move(result));
    }
    state->done.try_send(boost::system::error_code{});
}

// The probe, bounded: a program that accepts TCP connections on the endpoint but never speaks
// the BOX API would otherwise hold `tavrok start` or `tavrok quit` for ever. A probe that runs
// out of time is abandoned; its connection ends with the process.
Task<Result<BoxApiClient>> probe_daemon(const UserConfig& config) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<ProbeState>(executor);
    asio::co_spawn(executor, run_probe(state, config), asio::detached);
    asio::steady_timer timer(executor, kProbeLimit);
    auto race = state->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(race);
    const std::lock_guard lock(state->mutex);
    if (state->result) co_return std::move(*state->result);
    co_return std::unexpected(host::timeout_error(
        fmt::format("no answer from daemon at {} within {} ms", config.endpoint, kProbeLimit.count())));
}

// Whether a failure of load_user_config means that the file does not exist.
bool is_missing_file(const HostError& error) {
    const auto* io = error.as_io();
    return io != nullptr && io->source.os_error() == ENOENT;
}

Task<Result<UserConfig>> load_or_create_user_config(asio::thread_pool& pool,
                                                    const config::ResolvedPaths& paths) {
    auto body = [&paths]() -> Result<UserConfig> {
        std::error_code error;
        const bool exists = std::filesystem::exists(paths.config_path, error);
        if (error) return io_failure("checking tavrok user config", error.value());
        if (exists) return auth::load_user_config(paths.config_path);
        UserConfig fresh = auth::new_user_config(paths.endpoint);
        TRY(auth::save_user_config(paths.config_path, fresh));
        return fresh;
    };
    co_return co_await host::run_blocking(pool, "loading tavrok user config", std::move(body));
}

// Private whatever the caller's umask: the state holds the credential registries.
Result<void> create_state_directories(const std::filesystem::path& state_dir) {
    const auto parent = state_dir.parent_path();
    if (!parent.empty()) {
        if (auto error = base::create_private_directories(parent))
            return io_failure("creating daemon parent state directory", error.value());
    }
    if (auto error = base::create_private_directories(state_dir))
        return io_failure("creating daemon state directory", error.value());
    return {};
}

// This process's environment with the launch variables put in place of any inherited ones.
std::vector<std::string> launch_environment(const config::ResolvedPaths& paths, const UserConfig& config) {
    const std::pair<std::string_view, std::string> launch[] = {
        {"TAVROK_STATE_DIR", paths.state_dir.string()},
        {"TAVROK_CONFIG", paths.config_path.string()},
        {"TAVROK_ENDPOINT", config.endpoint},
        {"TAVROK_BOOTSTRAP_ADMIN_UUID", config.admin_uuid.hyphenated()},
        {"TAVROK_BOOTSTRAP_ADMIN_TOKEN", config.admin_token},
    };
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : launch) replaced = replaced || key == name;
        if (!replaced) environment.emplace_back(text);
    }
    for (const auto& [key, value] : launch) environment.push_back(fmt::format("{}={}", key, value));
    return environment;
}

}  // namespace

Result<std::filesystem::path> current_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return io_failure("discovering tavrok binary", error.value());
    return path;
}

Result<void> spawn_daemon(const config::ResolvedPaths& paths, const std::filesystem::path& executable,
                          const UserConfig& config) {
    constexpr std::string_view kContext = "spawning tavrok daemon";
    // Truncated by every launch, so the file holds exactly this daemon's output. Standard output
    // and standard error share the open file (and so its offset) through a duplicate.
    base::Fd log(::open(paths.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log.valid()) return io_failure(kContext, errno);
    // Also narrows a log that an earlier launch left open to others.
    if (::fchmod(log.get(), 0600) != 0) return io_failure(kContext, errno);
    base::Fd log_copy(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
    if (!log_copy.valid()) return io_failure(kContext, errno);

    host::ProcessSpec spec;
    spec.program = executable.string();
    spec.args = {"daemon"};
    spec.environment = launch_environment(paths, config);
    // A session of its own: no controlling terminal, and it outlives this command.
    config::detach_session(spec);
    // A descriptor its caller handed down (`tavrok start 3>&1 | cat`) would otherwise stay open
    // for the daemon's whole life, and whoever reads its other end would never see it close.
    spec.other_fds = host::OtherFds::Close;
    spec.stdin_stream = host::Stdio::null();
    spec.stdout_stream = host::Stdio::descriptor(log.get());
    spec.stderr_stream = host::Stdio::descriptor(log_copy.get());
    auto child = host::spawn_process(spec);
    if (!child) {
        const auto* io = child.error().as_io();
        return std::unexpected(io != nullptr ? HostError::io(kContext, io->source) : child.error());
    }
    // The daemon outlives this command; its exit is collected by the init process.
    child->detach();
    return {};
}

Task<Result<int>> run_start(asio::thread_pool& pool, const config::ResolvedPaths& paths,
                            std::chrono::milliseconds wait_limit) {
    CO_TRY(const std::filesystem::path executable, current_executable());
    // Refuses a bad endpoint or isolation mode before anything is read or written.
    CO_TRY(const config::DaemonConfig daemon_config,
           config::daemon_config_from_env(paths.state_dir, paths.endpoint));
    const bool secure = daemon_config.isolation_mode == host::IsolationMode::Secure;

    CO_TRY(UserConfig user_config, co_await load_or_create_user_config(pool, paths));

    bool already_running = false;
    {
        auto probe = co_await probe_daemon(user_config);
        const bool healthy = probe.has_value();
        CO_TRY(const DaemonPidState state, co_await daemon_pid_state(pool, paths, executable));
        if (healthy && state != DaemonPidState::Stale) {
            already_running = true;
        } else {
            // A healthy daemon whose recorded process is not a daemon we stop still answers: a
            // second daemon on the same state directory is never launched beside it.
            CO_TRY(const LaunchPlan plan, co_await prepare_launch(pool, paths, user_config, healthy));
            already_running = plan == LaunchPlan::AlreadyRunning;
        }
    }

    if (!already_running) {
        auto make_directories = [state_dir = paths.state_dir] { return create_state_directories(state_dir); };
        CO_TRY_VOID(co_await host::run_blocking(pool, "creating daemon state directory",
                                                std::move(make_directories)));
        CO_TRY_VOID(spawn_daemon(paths, executable, user_config));

        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        for (;;) {
            auto probe = co_await probe_daemon(user_config);
            if (probe) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                co_return std::unexpected(host::timeout_error(
                    fmt::format("timed out waiting for daemon at {}: {}; inspect {} or run `tavrok daemon "
                                "log --tail 200`",
                                user_config.endpoint, probe.error().text(), paths.log_file.string())));
            }
            co_await sleep_for(kDaemonPollInterval);
        }
    }

    CO_TRY_VOID(
        written(show_daemon_started(user_config.endpoint, already_running, secure), "writing start output"));
    co_return 0;
}

Task<Result<int>> run_quit(asio::thread_pool& pool, const config::ResolvedPaths& paths) {
    auto remove_pid = [&paths] { return config::remove_pid_file(paths); };
    auto load = [&paths] { return auth::load_user_config(paths.config_path); };
    auto loaded = co_await host::run_blocking(pool, "reading tavrok user config", std::move(load));
    if (!loaded) {
        if (!is_missing_file(loaded.error())) co_return std::unexpected(std::move(loaded).error());
        CO_TRY_VOID(co_await host::run_blocking(pool, "removing daemon pid file", remove_pid));
        CO_TRY_VOID(written(show_daemon_stopped(false), "writing quit output"));
        co_return 0;
    }
    const UserConfig user_config = std::move(*loaded);

    bool stopped = false;
    bool shut_down = false;
    // Kept until the command ends: the daemon closes it when it goes.
    std::optional<BoxApiClient> probe_client;
    if (auto probe = co_await probe_daemon(user_config)) {
        probe_client.emplace(std::move(*probe));
        auto shutdown = co_await probe_client->shutdown_daemon();
        shut_down = shutdown.has_value();
    }
    if (shut_down) {
        const auto deadline = std::chrono::steady_clock::now() + kDaemonWaitLimit;
        for (;;) {
            UserConfig copy = user_config;
            auto attempt = co_await BoxApiClient::connect_admin(std::move(copy));
            if (!attempt) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                co_return std::unexpected(host::timeout_error(
                    fmt::format("timed out waiting for daemon to stop at {}", user_config.endpoint)));
            }
            co_await sleep_for(kDaemonPollInterval);
        }
        CO_TRY_VOID(co_await host::run_blocking(pool, "removing daemon pid file", remove_pid));
        stopped = true;
    } else {
        CO_TRY(stopped, co_await recover_stale_daemon(pool, paths));
    }

    CO_TRY_VOID(written(show_daemon_stopped(stopped), "writing quit output"));
    co_return 0;
}

}  // namespace tavrok::cli

#include "backend/libzerp/backend.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "backend/libzerp/instance.hpp"
#include "backend/libzerp/thread_instance.hpp"
#include "base/fd.hpp"
#include "host/json/utf8.hpp"
#include "host/process.hpp"

extern char** environ;

namespace tavrok::backend::libzerp {
namespace {

using host::IoError;
using runtime::BackendLaunch;
using runtime::BackendLaunchSpec;

constexpr std::string_view kDeletedMark = " (deleted)";

using host::io_failure;

// The operating-system cause of an Io error, kept when the error moves under another context.
IoError cause_of(const host::HostError& error) {
    if (const auto* io = error.as_io()) return io->source;
    return IoError::from_message(error.text());
}

using base::write_all;

Result<void> replace_control_file(const std::filesystem::path& path, std::string_view content,
                                  std::string_view context) {
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return io_failure(context, IoError::last_os_error());
    if (int error = write_all(fd.get(), content); error != 0)
        return io_failure(context, IoError::from_errno(error));
    // A cgroup control file reports a refused value at write or at close.
    if (::close(fd.release()) != 0) return io_failure(context, IoError::last_os_error());
    return {};
}

// Ends a runner that must not go on: SIGKILL, reap, and drop its cgroup. Errors are ignored.
Task<void> kill_and_reap(host::ChildProcess& child, const std::optional<std::filesystem::path>& cgroup) {
    (void)child.signal(SIGKILL);
    (void)co_await child.async_wait();
    if (cgroup) remove_sandbox_cgroup(*cgroup);
}

// Writes the thread's error line as the runner log's whole content; a failed write is ignored.
void write_runner_log_line(const std::filesystem::path& path, const std::string& text) {
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() >= 0) (void)write_all(fd.get(), fmt::format("{}\n", text));
}

// The runner thread's body.
Result<void> run_in_process_vm(ZerpApi& api, host::LibzerpRunnerConfig config,
                               std::unique_ptr<StartupChannel::Sender> report,
                               std::filesystem::path runner_log) {
    auto result = enter_prepared_context(api, config, *report);
    // Dropping the sender closes the channel when no report went out.
    report.reset();
    if (!result) write_runner_log_line(runner_log, result.error().text());
    return result;
}

// The end of a thread that the launch has to wait for: its result turned into the launch's error.
Result<BackendLaunch> ended_thread_error(RunnerThread& thread, std::string_view when_successful) {
    thread.thread.join();
    auto result = thread.state->result();
    if (!result) return std::unexpected(std::move(result).error());
    return std::unexpected(host::backend_failure_error(when_successful));
}

}  // namespace

std::string runner_thread_name(const host::Uuid& sandbox_id) { return "libzerp-" + sandbox_id.simple(); }

Task<Result<BackendLaunch>> launch_in_process(asio::thread_pool& pool, ZerpApi& api, BackendLaunchSpec spec,
                                              std::chrono::milliseconds handshake_timeout) {
    // Refused before anything is touched: a thread of the daemon cannot be moved into a cgroup.
    if (spec.cgroup_parent)
        co_return std::unexpected(host::invalid_configuration_error(kCgroupParentWithThread));
    const auto paths = spec.paths;
    auto prepare = [paths] { return prepare_run_files(paths); };
    CO_TRY_VOID(co_await host::run_blocking(pool, "preparing libzerp run files", std::move(prepare)));
    auto config = runner_config_from_spec(spec);
    CO_TRY_VOID(co_await write_runner_config(pool, paths.runner_config_path, config));

    auto channel = std::make_shared<StartupChannel>();
    auto sender = std::make_unique<StartupChannel::Sender>(channel);
    // std::function needs a copyable body: the sender travels in a shared holder.
    auto held_sender = std::make_shared<std::unique_ptr<StartupChannel::Sender>>(std::move(sender));
    auto body = [&api, config = std::move(config), held_sender, log = paths.runner_log_path]() mutable {
        return run_in_process_vm(api, std::move(config), std::move(*held_sender), log);
    };
    auto spawned = spawn_runner_thread(runner_thread_name(spec.sandbox_id), std::move(body));
    held_sender.reset();
    if (!spawned) co_return std::unexpected(std::move(spawned).error());
    RunnerThread thread = std::move(*spawned);

    // Waited for on the blocking pool rather than on this event-loop thread, which other
    // connections share.
    auto wait = [channel, handshake_timeout] { return channel->receive(handshake_timeout); };
    auto received = co_await base::run_blocking(pool, std::move(wait));
    channel->close_receiver();
    if (!received || received->outcome == StartupChannel::Outcome::TimedOut) {
        // The thread may still start its VM; its report then finds nobody.
        thread.thread.detach();
        co_return std::unexpected(host::timeout_error(kStartupHandshakeTimedOut));
    }
    if (received->outcome == StartupChannel::Outcome::Closed) {
        co_return ended_thread_error(thread, kRunnerExitedBeforeStartup);
    }
    auto report = std::move(*received->report);
    if (!report) {
        thread.thread.join();
        co_return std::unexpected(std::move(report).error());
    }
    const int shutdown_eventfd = *report;
    if (thread.state->finished()) {
        if (shutdown_eventfd >= 0) ::close(shutdown_eventfd);
        co_return ended_thread_error(thread, kRunnerExitedBeforeReady);
    }

    auto executor = co_await asio::this_coro::executor;
    auto runner = share_runner_thread(executor, std::move(thread), shutdown_eventfd);
    auto instance = std::make_shared<LibzerpThreadInstance>(pool, std::move(runner));
    co_return BackendLaunch{
        .bridge_socket_path = paths.bridge_socket_path,
        .guest_vsock_port = spec.guest.guest_vsock_port,
        .instance = std::move(instance),
    };
}

LibzerpBackend::InProcessLaunch in_process_launch(asio::thread_pool& pool) {
    return in_process_launch(pool, real_zerp_api(), kStartupHandshakeTimeout);
}

LibzerpBackend::InProcessLaunch in_process_launch(asio::thread_pool& pool, ZerpApi& api,
                                                  std::chrono::milliseconds handshake_timeout) {
    return [&pool, &api, handshake_timeout](BackendLaunchSpec spec) {
        return launch_in_process(pool, api, std::move(spec), handshake_timeout);
    };
}

RunnerWay choose_runner_way(host::IsolationMode mode,
                            const std::optional<std::filesystem::path>& executable) {
    if (mode == host::IsolationMode::Secure) return RunnerWay::Process;
    if (!executable || !executable->has_filename()) return RunnerWay::Thread;
    const std::string name = executable->filename().native();
    if (!host::json::is_valid_utf8(name)) return RunnerWay::Thread;
    if (name == "tavrok" || name.starts_with("tavrok-")) return RunnerWay::Process;
    return RunnerWay::Thread;
}

std::optional<std::filesystem::path> running_executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    std::string text = path.native();
    if (text.ends_with(kDeletedMark)) text.resize(text.size() - kDeletedMark.size());
    return std::filesystem::path(std::move(text));
}

Result<std::filesystem::path> discover_host_binary(std::string_view context) {
    if (const char* value = std::getenv(std::string(kHostBinaryVariable).c_str()); value && *value) {
        return std::filesystem::path(value);
    }
    // Not the file name that /proc/self/exe points to: a self-update may have replaced or removed
    // that file, while the link keeps opening the image this daemon runs.
    if (::access("/proc/self/exe", X_OK) != 0) return io_failure(context, IoError::last_os_error());
    return std::filesystem::path("/proc/self/exe");
}

std::vector<std::string> runner_environment() {
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto key = text.substr(0, text.find('='));
        const bool dropped = key == kStartupFdVariable ||
                             std::find(kVariablesKeptFromRunner.begin(), kVariablesKeptFromRunner.end(),
                                       key) != kVariablesKeptFromRunner.end();
        if (!dropped) environment.emplace_back(text);
    }
    return environment;
}

CgroupLimits cgroup_limits_for(const runtime::SandboxLimits& limits) {
    constexpr std::uint64_t kMib = 1048576;
    constexpr std::uint64_t kMaxPids = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t guest_mib = limits.memory_mb;
    const std::uint64_t memory_mib =
        guest_mib + kVmmMemoryHeadroomMib + guest_mib / kVmmMemoryHeadroomDivisor;
    const std::uint64_t cpu_quota = std::uint64_t{limits.cpu_cores} * 100000;
    const std::uint64_t for_processes =
        std::min<std::uint64_t>(std::uint64_t{limits.max_processes} + 32, kMaxPids);
    const std::uint64_t for_vmm =
        std::min<std::uint64_t>(std::uint64_t{limits.cpu_cores} + kVmmWorkerTasks, kMaxPids);
    return CgroupLimits{
        .memory_max = fmt::format("{}\n", memory_mib * kMib),
        .cpu_max = fmt::format("{} 100000\n", cpu_quota),
        .pids_max = fmt::format("{}\n", std::max(for_processes, for_vmm)),
    };
}

Result<void> place_in_cgroup(const std::filesystem::path& directory, const runtime::SandboxLimits& limits,
                             pid_t pid) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return io_failure("creating sandbox cgroup directory", IoError::from_errno(error.value()));
    const auto values = cgroup_limits_for(limits);
    TRY(replace_control_file(directory / "memory.max", values.memory_max, "writing sandbox memory.max"));
    TRY(replace_control_file(directory / "cpu.max", values.cpu_max, "writing sandbox cpu.max"));
    TRY(replace_control_file(directory / "pids.max", values.pids_max, "writing sandbox pids.max"));
    TRY(replace_control_file(directory / "cgroup.procs", fmt::format("{}\n", pid),
                             "attaching backend process to cgroup"));
    return {};
}

LibzerpBackend::LibzerpBackend(asio::thread_pool& pool, InProcessLaunch in_process)
    : pool_(pool), in_process_(std::move(in_process)) {}

Task<Result<BackendLaunch>> LibzerpBackend::launch(BackendLaunchSpec spec) {
    // Chosen before any file is touched, from the executable this daemon runs as.
    if (choose_runner_way(spec.isolation_mode, running_executable_path()) == RunnerWay::Thread) {
        if (!in_process_) {
            co_return std::unexpected(
                host::backend_failure_error("the in-process libzerp runner is not available"));
        }
        auto pending = in_process_(std::move(spec));
        co_return co_await std::move(pending);
    }
    auto pending = launch_process(std::move(spec));
    co_return co_await std::move(pending);
}

Task<Result<BackendLaunch>> LibzerpBackend::launch_process(BackendLaunchSpec spec) {
    const auto& paths = spec.paths;
    auto config = runner_config_from_spec(spec);
    auto prepare = [paths] { return prepare_run_files(paths); };
    CO_TRY_VOID(co_await host::run_blocking(pool_, "preparing libzerp run files", std::move(prepare)));
    CO_TRY_VOID(co_await write_runner_config(pool_, paths.runner_config_path, std::move(config)));

    CO_TRY(auto program, discover_host_binary("discovering tavrok executable"));
    host::ProcessSpec process;
    process.program = program.native();
    process.args = {std::string(kRunnerArgument), paths.runner_config_path.native()};
    process.environment = runner_environment();
    // The VMM makes the guest's empty root in the temporary directory: in the run's own one it is
    // on the state directory's disk rather than in a shared, often memory-backed /tmp, and a
    // runner ended by a signal leaves it where the start-up sweep of run roots removes it. (A secure
    // runner moves on to its private /tmp.)
    std::erase_if(*process.environment,
                  [](const std::string& entry) { return entry.starts_with("TMPDIR="); });
    process.environment->push_back("TMPDIR=" + paths.runtime_dir.native());

    const bool secure = spec.isolation_mode == host::IsolationMode::Secure;
    base::Pipe gate;
    if (secure) {
        // Both ends close-on-exec; the spawn hands the read end alone to the runner.
        if (const int error = base::open_pipe(gate, O_CLOEXEC); error != 0) {
            co_return io_failure("creating secure runner startup gate", IoError::from_errno(error));
        }
        process.environment->push_back(fmt::format("{}={}", kStartupFdVariable, gate.read.get()));
        process.keep_fds.push_back(gate.read.get());
    }

    auto opened = [&] { return open_runner_log(paths.runner_log_path); };
    CO_TRY(auto log, co_await host::run_blocking(pool_, "opening runner log", std::move(opened)));
    base::Fd log_copy(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
    if (log_copy.get() < 0) co_return io_failure("cloning libzerp runner log", IoError::last_os_error());
    process.stdin_stream = host::Stdio::null();
    process.stdout_stream = host::Stdio::descriptor(log.get());
    process.stderr_stream = host::Stdio::descriptor(log_copy.get());

    auto spawned = host::spawn_process(process);
    log.reset();
    log_copy.reset();
    if (!spawned) co_return io_failure("spawning tavrok libzerp runner", cause_of(spawned.error()));
    host::ChildProcess child = std::move(*spawned);
    if (child.pid() <= 0) {
        (void)child.signal(SIGKILL);
        co_return std::unexpected(
            host::backend_failure_error("spawned libzerp runner did not report a process id"));
    }

    std::optional<std::filesystem::path> cgroup;
    if (spec.cgroup_parent) {
        cgroup = *spec.cgroup_parent / spec.sandbox_id.hyphenated();
        auto place = [directory = *cgroup, limits = spec.limits, pid = child.pid()] {
            return place_in_cgroup(directory, limits, pid);
        };
        auto placed =
            co_await host::run_blocking(pool_, "placing libzerp runner in its cgroup", std::move(place));
        if (!placed) {
            co_await kill_and_reap(child, cgroup);
            co_return std::unexpected(std::move(placed).error());
        }
    }

    if (secure) {
        // The runner waits for this byte before it confines itself, so the VM never runs outside
        // its cgroup. It is written while the daemon still holds the read end: a runner that has
        // already ended then cannot turn the write into a SIGPIPE that ends the daemon.
        const char release = 1;
        ssize_t written;
        do {
            written = ::write(gate.write.get(), &release, 1);
        } while (written < 0 && errno == EINTR);
        if (written != 1) {
            auto error = written < 0 ? IoError::last_os_error()
                                     : IoError::from_message("failed to write whole buffer");
            gate.write.reset();
            co_await kill_and_reap(child, cgroup);
            co_return io_failure("releasing secure runner startup gate", std::move(error));
        }
        gate.read.reset();
        gate.write.reset();
    }

    auto executor = co_await asio::this_coro::executor;
    auto runner = share_runner_process(executor, std::move(child));
    auto instance = std::make_shared<LibzerpInstance>(executor, std::move(runner), std::move(cgroup));
    co_return BackendLaunch{
        .bridge_socket_path = paths.bridge_socket_path,
        .guest_vsock_port = spec.guest.guest_vsock_port,
        .instance = std::move(instance),
    };
}

}  // namespace tavrok::backend::libzerp

#pragma once

// LibzerpBackend: starts a sandbox's VM as a runner process (the program itself, again, with the
// hidden "__libzerp-runner" argument) or, in compat mode under a foreign executable name, on a
// thread of the daemon.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/libzerp/config.hpp"
#include "backend/libzerp/loader.hpp"
#include "host/async.hpp"
#include "host/enums.hpp"
#include "host/error.hpp"
#include "runtime/backend.hpp"

namespace tavrok::backend::libzerp {

inline constexpr std::string_view kRunnerArgument = "__libzerp-runner";
inline constexpr std::string_view kHostBinaryVariable = "TAVROK_HOST_BINARY";
inline constexpr std::string_view kStartupFdVariable = "TAVROK_LIBZERP_STARTUP_FD";
inline constexpr std::string_view kRunnerLogName = "libzerp-runner.log";
// The admin identity that `tavrok start` hands to the daemon; a runner has no use for it.
inline constexpr std::array<std::string_view, 2> kVariablesKeptFromRunner{"TAVROK_BOOTSTRAP_ADMIN_UUID",
                                                                          "TAVROK_BOOTSTRAP_ADMIN_TOKEN"};

// The in-process way's start-up handshake failures.
inline constexpr std::string_view kStartupHandshakeTimedOut =
    "timed out waiting for libzerp startup handshake";
inline constexpr std::string_view kRunnerExitedBeforeStartup =
    "libzerp runner exited before reporting startup state";
inline constexpr std::string_view kRunnerExitedBeforeReady =
    "libzerp runner exited before guest RPC became ready";
inline constexpr std::string_view kCgroupParentWithThread =
    "cgroup_parent is not supported by the in-process libzerp backend";
// How long the thread way waits for the runner thread's start-up report.
inline constexpr std::chrono::milliseconds kStartupHandshakeTimeout{5000};

// Room above guest RAM for the VMM itself: its heap, thread stacks, device queues and buffers and
// the page cache of the disk images it reads (64 MiB), plus KVM's per-page structures and page
// tables for the guest memory (1/16 of it).
inline constexpr std::uint64_t kVmmMemoryHeadroomMib = 64;
inline constexpr std::uint64_t kVmmMemoryHeadroomDivisor = 16;
// Host tasks of the runner besides the vCPU threads: its main thread, the event loop, device and
// file-system workers.
inline constexpr std::uint64_t kVmmWorkerTasks = 32;

enum class RunnerWay { Process, Thread };

// Secure mode always runs a process; compat mode only when the executable's file name is exactly
// "tavrok" or begins with "tavrok-"; any other name, or no usable name, runs a thread.
RunnerWay choose_runner_way(host::IsolationMode mode, const std::optional<std::filesystem::path>& executable);

// The running executable's path, without the " (deleted)" mark that the kernel appends after a
// self-update replaced the file; none when it cannot be read.
std::optional<std::filesystem::path> running_executable_path();

// TAVROK_HOST_BINARY when set and not empty (unchecked); otherwise "/proc/self/exe", which keeps
// naming this process's own image even after the file on disk was replaced. Io `context` when
// the running executable cannot be reached.
Result<std::filesystem::path> discover_host_binary(std::string_view context);

// This process's environment for a runner: the admin credentials and any inherited gate variable
// left out, everything else unchanged.
std::vector<std::string> runner_environment();

// The sandbox cgroup's limits, as written to its control files (each ends in a newline).
struct CgroupLimits {
    std::string memory_max;
    std::string cpu_max;
    std::string pids_max;
};
CgroupLimits cgroup_limits_for(const runtime::SandboxLimits& limits);

// Creates `parent`/<sandbox id> and writes memory.max, cpu.max, pids.max and cgroup.procs (the
// runner's pid), each step finished before the next. Io with the step's context.
Result<void> place_in_cgroup(const std::filesystem::path& directory, const runtime::SandboxLimits& limits,
                             pid_t pid);

class LibzerpBackend final : public runtime::SandboxBackend {
public:
    // The thread way, when this build offers one; without it a launch that needs a thread fails.
    using InProcessLaunch = std::function<Task<Result<runtime::BackendLaunch>>(runtime::BackendLaunchSpec)>;

    explicit LibzerpBackend(asio::thread_pool& pool, InProcessLaunch in_process = {});

    Task<Result<runtime::BackendLaunch>> launch(runtime::BackendLaunchSpec spec) override;
    std::string_view name() const override { return "libzerp"; }

private:
    Task<Result<runtime::BackendLaunch>> launch_process(runtime::BackendLaunchSpec spec);

    asio::thread_pool& pool_;
    InProcessLaunch in_process_;
};

// "libzerp-" and the sandbox id as 32 lower-case hex digits (the kernel keeps 15 bytes).
std::string runner_thread_name(const host::Uuid& sandbox_id);

// The thread way of a launch (compat mode under a foreign executable name): the VM runs on a
// named thread of this process, configured through `api`; the launch waits up to 5 s (on the
// blocking pool, not on the event loop) for the thread's start-up report. `handshake_timeout` is
// for tests.
Task<Result<runtime::BackendLaunch>> launch_in_process(asio::thread_pool& pool, ZerpApi& api,
                                                       runtime::BackendLaunchSpec spec,
                                                       std::chrono::milliseconds handshake_timeout);

// The thread way as LibzerpBackend takes it, through the VMM linked into this program: the daemon
// builds its backend as LibzerpBackend(pool, in_process_launch(pool)).
LibzerpBackend::InProcessLaunch in_process_launch(asio::thread_pool& pool);
LibzerpBackend::InProcessLaunch in_process_launch(asio::thread_pool& pool, ZerpApi& api,
                                                  std::chrono::milliseconds handshake_timeout);

}  // namespace tavrok::backend::libzerp

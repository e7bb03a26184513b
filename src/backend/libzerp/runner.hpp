#pragma once

// The runner process: the program started again with "__libzerp-runner <config>". It reads its
// configuration, waits at the start-up gate, confines itself in secure mode and becomes the VMM.
// The program's entry calls both functions before any thread or async runtime exists, since a
// process with more than one thread cannot enter a new user namespace.

#include <sys/mount.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/libzerp/loader.hpp"
#include "host/error.hpp"
#include "host/records/runner_config.hpp"

namespace tavrok::backend::libzerp {

inline constexpr std::string_view kRunnerUsage = "usage: tavrok __libzerp-runner <RUNNER_CONFIG_PATH>";

// The arguments after the program name. None when they do not ask for the runner; the
// configuration path for "__libzerp-runner <path>"; InvalidConfiguration with the usage line for
// "__libzerp-runner" with any other count.
host::Result<std::optional<std::filesystem::path>> check_runner_args(std::span<const std::string> words);

inline constexpr std::string_view kParentEndedBeforeTie = "the daemon that started the runner has ended";

// The runner body. Does not return while the VM runs (the VMM ends the process). Starts no thread
// before confinement and needs no io_context. Ties the runner to its daemon first
// (`tie_runner_to_parent`).
host::Result<void> run_libzerp_runner(const std::filesystem::path& config_path);
// The same through a given VMM API (tests).
host::Result<void> run_libzerp_runner(const std::filesystem::path& config_path, ZerpApi& api);

// Makes the kernel end the runner (SIGKILL) when the daemon that started it ends: nothing but that
// daemon can reach a VM through its bridge socket or stop it, so a runner must not outlive it.
// `parent` is the daemon's pid as the runner saw it on entry; when the parent is already another
// process, the daemon ended first and the runner fails with BackendFailure kParentEndedBeforeTie.
// Io "tying the runner to its daemon" when the kernel refuses the tie. The tie is cleared by
// nothing the runner does afterwards: its ids in the new user namespace map to the same ones.
host::Result<void> tie_runner_to_parent(pid_t parent);

// Waits for the gate named by TAVROK_LIBZERP_STARTUP_FD, if any, and closes it.
host::Result<void> wait_startup_gate();

// Secure-mode confinement of the calling (single-threaded) process.
host::Result<void> confine_runner(const host::LibzerpRunnerConfig& config);

// Keeps the runner's standard output and standard error to `limit_bytes` in all: both are
// redirected into a pipe drained by a forked helper that writes at most that much to the original
// log and discards the rest, so the VMM's own files are not bounded.
host::Result<void> limit_runner_log(std::uint64_t limit_bytes);

// mount(2) with each given text made NUL-terminated. InvalidConfiguration "{}: source contains
// interior NUL" (and target, filesystem type, data); Io with `context` for a failed mount.
host::Result<void> mount_runner_path(const std::optional<std::string>& source, const std::string& target,
                                     const std::optional<std::string>& fstype, unsigned long flags,
                                     const std::optional<std::string>& data, std::string_view context);

// Io "switching secure runner uid mapping" when the setresuid result is a failure.
host::Result<void> drop_runner_uid(int setresuid_result);

}  // namespace tavrok::backend::libzerp

#pragma once

// The start-up check that the host can confine sandboxes as the isolation mode needs. In secure
// mode a short-lived probe cgroup proves that the delegated cgroup v2 parent exists, is a cgroup,
// and lets the daemon create a child and set its memory, CPU and process limits.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/daemon_config.hpp"
#include "host/async.hpp"
#include "host/error.hpp"

namespace tavrok::host_hardening {

using host::Result;
using host::Task;
namespace asio = host::asio;

inline constexpr std::string_view kLandlockWarning =
    "landlock support is not yet enabled; secure mode currently relies on cgroup and process isolation";

// Compat mode: no warnings, nothing touched. Secure mode: the parent must exist (InvalidConfiguration
// "delegated cgroup parent {path} does not exist"; Io "checking delegated cgroup parent") and pass
// probe_cgroup_parent; then the landlock warning when landlock is asked for. Expects a configuration
// that validate_daemon_config accepted. Every file step runs on `pool`.
Task<Result<std::vector<std::string>>> check_host_hardening(asio::thread_pool& pool,
                                                            config::DaemonConfig config);

// The blocking body of check_host_hardening.
Result<std::vector<std::string>> check_host_hardening_blocking(const config::DaemonConfig& config);

// The same with the parent's probe supplied: a host without a delegated cgroup v2 parent can still
// run the rest of the check.
using CgroupProbe = std::function<Result<void>(const std::filesystem::path& parent)>;
Result<std::vector<std::string>> check_host_hardening_blocking(const config::DaemonConfig& config,
                                                               const CgroupProbe& probe);

// Creates "tavrok-preflight-{uuid}" in `parent` (Io "creating delegated cgroup probe"), exercises
// it and always removes it again (Io "removing delegated cgroup probe", reported only when the
// exercise succeeded).
Result<void> probe_cgroup_parent(const std::filesystem::path& parent);

// Reads the parent's "cgroup.controllers" and writes the probe's "memory.max", "cpu.max" and
// "pids.max"; the first failure is Io with that file's phrase. A control file is never created:
// in a cgroup it exists exactly when its controller is delegated.
Result<void> exercise_cgroup_probe(const std::filesystem::path& parent, const std::filesystem::path& probe);

// The standard-error line the start-up prints for one warning, line feed included.
std::string hardening_warning_line(std::string_view warning);

}  // namespace tavrok::host_hardening

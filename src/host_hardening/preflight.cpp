#include "host_hardening/preflight.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "host/file.hpp"
#include "host/json/utf8.hpp"
#include "host/uuid.hpp"

namespace tavrok::host_hardening {
namespace {

using host::IoError;

using host::io_failure;

// Replaces the whole content of an existing control file. Without O_CREAT: creating a missing file
// would turn an ordinary directory into a false success and leave the probe non-empty.
Result<void> write_control_file(const std::filesystem::path& path, std::string_view content,
                                std::string_view context) {
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.valid()) return io_failure(context, IoError::last_os_error());
    if (int error = base::write_all(fd.get(), content); error != 0)
        return io_failure(context, IoError::from_errno(error));
    // A cgroup reports a refused value at write or at close.
    if (int error = fd.close(); error != 0) return io_failure(context, IoError::from_errno(error));
    return {};
}

}  // namespace

Result<void> exercise_cgroup_probe(const std::filesystem::path& parent, const std::filesystem::path& probe) {
    static constexpr std::string_view kReading = "reading delegated cgroup controllers";
    // Reading it proves only that the parent is a cgroup v2 directory the daemon may read.
    auto controllers = TRY(host::read_text_file(parent / "cgroup.controllers", kReading));
    if (!host::json::is_valid_utf8(controllers))
        return io_failure(kReading, IoError::from_message("stream did not contain valid UTF-8"));
    TRY(write_control_file(probe / "memory.max", "max\n", "writing delegated cgroup memory.max"));
    TRY(write_control_file(probe / "cpu.max", "max 100000\n", "writing delegated cgroup cpu.max"));
    TRY(write_control_file(probe / "pids.max", "64\n", "writing delegated cgroup pids.max"));
    return {};
}

Result<void> probe_cgroup_parent(const std::filesystem::path& parent) {
    const auto probe = parent / ("tavrok-preflight-" + host::Uuid::new_v4().hyphenated());
    if (::mkdir(probe.c_str(), 0777) != 0)
        return io_failure("creating delegated cgroup probe", IoError::last_os_error());
    auto exercised = exercise_cgroup_probe(parent, probe);
    // The probe goes whatever the exercise found; the exercise's error is the one worth reporting.
    const int removal_error = ::rmdir(probe.c_str()) == 0 ? 0 : errno;
    if (!exercised) return exercised;
    if (removal_error != 0)
        return io_failure("removing delegated cgroup probe", IoError::from_errno(removal_error));
    return {};
}

Result<std::vector<std::string>> check_host_hardening_blocking(const config::DaemonConfig& config,
                                                               const CgroupProbe& probe) {
    if (config.isolation_mode == config::IsolationMode::Compat) return std::vector<std::string>{};
    // Validation refuses secure mode without a parent; still no reason to crash on one.
    if (!config.cgroup_parent) {
        return std::unexpected(
            host::invalid_configuration_error("secure isolation mode requires TAVROK_CGROUP_PARENT"));
    }
    const auto& parent = *config.cgroup_parent;
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) {
        if (errno != ENOENT) return io_failure("checking delegated cgroup parent", IoError::last_os_error());
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("delegated cgroup parent {} does not exist", parent.string())));
    }
    TRY(probe(parent));
    std::vector<std::string> warnings;
    if (config.enable_landlock) warnings.emplace_back(kLandlockWarning);
    return warnings;
}

Result<std::vector<std::string>> check_host_hardening_blocking(const config::DaemonConfig& config) {
    return check_host_hardening_blocking(config, probe_cgroup_parent);
}

Task<Result<std::vector<std::string>>> check_host_hardening(asio::thread_pool& pool,
                                                            config::DaemonConfig config) {
    auto work = [config = std::move(config)] { return check_host_hardening_blocking(config); };
    co_return co_await host::run_blocking(pool, "checking host hardening", std::move(work));
}

std::string hardening_warning_line(std::string_view warning) {
    return fmt::format("tavrok hardening warning: {}\n", warning);
}

}  // namespace tavrok::host_hardening

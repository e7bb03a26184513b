/*
 * Turns a launch spec into the runner's configuration and prepares the files that one launch
 * needs. runner_config_from_spec fills the record in memory; write_runner_config encodes it and
 * hands the blocking write to a thread pool. prepare_run_files makes the socket directory private
 * first, then clears the socket path and empties both logs, so it has to run before the runner
 * starts.
 */
#include "backend/libzerp/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "base/fd.hpp"

namespace tavrok::backend::libzerp {
namespace {

using host::IoError;

using host::io_failure;

using base::write_all;

Result<void> write_config_bytes(const std::filesystem::path& path, std::string_view bytes) {
    constexpr std::string_view context = "writing libzerp runner config";
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The mode given to open counts only for a file it creates, so fchmod also narrows an existing
    // file, and does so before the first byte is written. When open fails, the short circuit keeps
    // its errno for the report.
    if (fd.get() < 0 || ::fchmod(fd.get(), 0600) != 0) return io_failure(context, IoError::last_os_error());
    // write_all returns an errno value, 0 for success, so the error is built from that value and
    // not from the global errno.
    if (int error = write_all(fd.get(), bytes); error != 0)
        return io_failure(context, IoError::from_errno(error));
    // Closed by hand because a file system may report a delayed write error only here. release
    // gives up ownership first, so the descriptor is not closed a second time on return.
    if (::close(fd.release()) != 0) return io_failure(context, IoError::last_os_error());
    return {};
}

}  // namespace

host::LibzerpRunnerConfig runner_config_from_spec(const runtime::BackendLaunchSpec& spec) {
    return host::LibzerpRunnerConfig{
        .kernel_image = spec.guest.kernel_image,
        .kernel_format = spec.guest.kernel_format,
        .rootfs_image = spec.guest.rootfs_image,
        .workspace_image = spec.workspace_image,
        .runtime_dir = spec.paths.runtime_dir,
        .console_output_path = spec.paths.guest_console_log_path,
        .firmware = spec.guest.firmware,
        .guest_agent_path = spec.guest.guest_agent_path,
        .cpu_cores = spec.limits.cpu_cores,
        .memory_mb = spec.limits.memory_mb,
        .tmpfs_mib = spec.guest.guest_tmpfs_mib,
        .max_processes = spec.limits.max_processes,
        .network_enabled = spec.limits.network_enabled,
        .guest_uid = spec.guest.guest_uid,
        .guest_gid = spec.guest.guest_gid,
        .guest_vsock_port = spec.guest.guest_vsock_port,
        .vsock_socket = spec.paths.bridge_socket_path,
        .isolation_mode = spec.isolation_mode,
        .runner_log_limit_bytes = spec.runner_log_limit_bytes,
    };
}

Task<Result<void>> write_runner_config(asio::thread_pool& pool, std::filesystem::path path,
                                       host::LibzerpRunnerConfig config) {
    // Encoded before any file is touched: a path that is not UTF-8 leaves the old file alone.
    CO_TRY(auto bytes,
           host::with_json_context(host::encode_runner_config(config), "encoding libzerp runner config"));
    // The closure owns both the path and the bytes, because it runs on a pool thread and
    // write_config_bytes only takes references and views.
    auto work = [path = std::move(path), bytes = std::move(bytes)] {
        return write_config_bytes(path, bytes);
    };
    co_return co_await host::run_blocking(pool, "writing libzerp runner config", std::move(work));
}

Result<base::Fd> open_runner_log(const std::filesystem::path& path) {
    // A bare file name has no parent, and there is then no directory to create.
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return io_failure("creating runner log directory", IoError::from_errno(error.value()));
    }
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return io_failure(fmt::format("opening {}", path.string()), IoError::last_os_error());
    return fd;
}

Result<void> ensure_private_socket_dir(const std::filesystem::path& directory) {
    constexpr std::string_view context = "preparing guest rpc socket directory";
    // Creating first and accepting EEXIST leaves no gap between a check and the creation. A
    // directory that was already there must pass the same checks below as a new one.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return io_failure(context, IoError::last_os_error());
    }
    // No symbolic link, nobody else's directory: otherwise another user could reach, replace or
    // redirect the socket through which the daemon drives the guest.
    struct stat status {};
    // lstat describes a link itself, so a link that points to a proper directory still fails the
    // S_ISDIR test.
    if (::lstat(directory.c_str(), &status) != 0) return io_failure(context, IoError::last_os_error());
    if (!S_ISDIR(status.st_mode)) {
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("guest rpc socket directory {} is not a directory", directory.string())));
    }
    // Compared with the effective user, which is also the owner that mkdir gives a new directory.
    if (status.st_uid != ::geteuid()) {
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("guest rpc socket directory {} belongs to another user", directory.string())));
    }
    // Refused rather than tightened: loosened modes on a shared directory such as /tmp are not
    // this daemon's to change.
    if ((status.st_mode & 077) != 0) {
        // Any group or other bit is enough: 0755 & 077 leaves 055 and is refused, while 0700
        // leaves 0 and passes.
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("guest rpc socket directory {} is open to other users", directory.string())));
    }
    return {};
}

Result<void> prepare_run_files(const runtime::SandboxPaths& paths) {
    const auto& socket = paths.bridge_socket_path;
    // Checked before the unlink below, so nothing is removed from a directory that fails the
    // checks. A socket path without a parent skips this step.
    if (socket.has_parent_path()) TRY(ensure_private_socket_dir(socket.parent_path()));
    // A status query that follows links: a dangling link counts as nothing there.
    struct stat status {};
    // A socket file left by an earlier run would make a new bind to the path fail with EADDRINUSE.
    // If stat fails, the unlink is skipped and preparation goes on.
    if (::stat(socket.c_str(), &status) == 0 && ::unlink(socket.c_str()) != 0) {
        return io_failure("removing stale guest rpc socket", IoError::last_os_error());
    }
    // Only the side effect is wanted: each call creates or empties its log, and the returned
    // descriptor is dropped.
    TRY(open_runner_log(paths.runner_log_path));
    TRY(open_runner_log(paths.guest_console_log_path));
    return {};
}

}  // namespace tavrok::backend::libzerp

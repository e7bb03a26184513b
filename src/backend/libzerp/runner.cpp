/*
 * Turns the current process into a VMM: it loads a configuration, waits for a release byte,
 * confines itself in secure mode and hands control to the VMM API. The steps in
 * `run_libzerp_runner` depend on their order, because confinement closes the descriptors above 2
 * and covers /tmp. Confinement first puts a log helper behind standard output and standard error,
 * then enters a user namespace, and with the rights gained there sets up private mounts and a
 * separate network. Failures travel up as `Result` values, so a failed step keeps the later ones
 * from running.
 */
#include "backend/libzerp/runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "base/fd.hpp"
#include "host/json/utf8.hpp"

namespace tavrok::backend::libzerp {
namespace {

using host::IoError;

constexpr std::string_view kGateVariable = "TAVROK_LIBZERP_STARTUP_FD";
// Octal: clears the group and other bits, so a file created with mode 0666 ends up 0600.
constexpr mode_t kRunnerUmask = 077;
// The size is in bytes: 16 * 1024 * 1024, or 16 MiB. Directories bound back into /tmp stay on
// their own file systems and do not count against it.
constexpr const char* kPrivateTmpOptions = "mode=700,size=16777216";

using host::io_failure;

// A signed 32-bit decimal: an optional sign, then digits only.
std::expected<int, std::string_view> parse_i32(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    const bool negative = text.front() == '-';
    std::string_view digits = text;
    if (text.front() == '+' || text.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    }
    long long value = 0;
    // Stopping just past 2147483648 keeps `value` from overflowing however long the text is. One
    // more than INT_MAX must still pass, since "-2147483648" is valid; without the sign the same
    // digits are refused below as too large.
    for (const char c : digits) {
        value = value * 10 + (c - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return std::unexpected("number too large to fit in target type");
    if (value < INT_MIN) return std::unexpected("number too small to fit in target type");
    return static_cast<int>(value);
}

// Opens without O_CREAT, so a missing proc file is an error. Each id map accepts a single
// successful write, which is why the callers pass the whole content at once.
Result<void> write_proc_file(const char* path, std::string_view content, std::string_view context) {
    const base::Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return io_failure(context, IoError::last_os_error());
    if (const int error = base::write_all(fd.get(), content); error != 0)
        return io_failure(context, IoError::from_errno(error));
    return {};
}

// Closes the descriptors above 2 in two passes: first the numbers are collected, then closed.
// Closing during the walk would change the directory being read and could close the listing
// itself.
Result<void> close_inherited_descriptors() {
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return io_failure("reading /proc/self/fd", IoError::last_os_error());
    std::vector<int> kept;
    while (true) {
        // A null from readdir means either the end or a failure, and only errno tells them apart,
        // so it must be zero before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) {
                auto error = IoError::last_os_error();
                ::closedir(listing);
                return io_failure("reading /proc/self/fd entry", std::move(error));
            }
            break;
        }
        const std::string_view name(entry->d_name);
        if (!host::json::is_valid_utf8(name)) continue;
        const auto number = parse_i32(name);
        // "." and ".." fail to parse and drop out here. Descriptors 0 to 2 stay open, as 1 and 2
        // already lead to the log helper.
        if (number && *number > 2) kept.push_back(*number);
    }
    ::closedir(listing);
    // The listing's own descriptor is among them, already closed: its close fails harmlessly.
    for (const int fd : kept) ::close(fd);
    return {};
}

// The helper that bounds the runner log: copies the pipe to the log until `limit` bytes, then
// discards, and ends when every writer has gone.
[[noreturn]] void run_log_limiter(int pipe_read, std::uint64_t limit) {
    if (pipe_read != 0) {
        ::dup2(pipe_read, 0);
        ::close(pipe_read);
    }
    // Only the pipe and the log stay open here; nothing of the runner's is held up.
    ::syscall(SYS_close_range, 2u, ~0u, 0u);
    ::prctl(PR_SET_NAME, "runner-log", 0, 0, 0);
    std::uint64_t written = 0;
    char buffer[8192];
    // Reading goes on after the limit is reached, or the pipe would fill and block the runner's
    // next write to its log.
    while (true) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Cannot wrap, as `written` grows by at most `room`. With a limit of 10000, a first read
        // of 8192 bytes is kept whole and leaves 1808; a following read of 4096 keeps 1808, and
        // later reads keep nothing.
        const std::uint64_t room = limit - written;
        const auto keep =
            static_cast<std::size_t>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(n)));
        if (keep > 0 && base::write_all(1, std::string_view(buffer, keep)) == 0) written += keep;
    }
    ::_exit(0);
}

}  // namespace

host::Result<std::optional<std::filesystem::path>> check_runner_args(std::span<const std::string> words) {
    if (words.empty() || words.front() != "__libzerp-runner") return std::optional<std::filesystem::path>{};
    // The path is the only argument allowed, so both the bare word and a third word give the usage
    // error. The path itself is not checked here.
    if (words.size() != 2) return std::unexpected(host::invalid_configuration_error(kRunnerUsage));
    return std::optional<std::filesystem::path>(words[1]);
}

host::Result<void> wait_startup_gate() {
    const char* value = std::getenv(std::string(kGateVariable).c_str());
    // An unset variable means there is no gate, and a value that is not UTF-8 is treated the same
    // way. Other text must be a usable number, or the start fails.
    if (value == nullptr || !host::json::is_valid_utf8(value)) return {};
    const std::string_view text(value);
    const auto fd = parse_i32(text);
    if (!fd) {
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("invalid {} value {}: {}", kGateVariable, text, fd.error())));
    }
    // "-1" parses as an integer, so negative numbers need their own refusal.
    if (*fd < 0) {
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("invalid {} value {}: {}", kGateVariable, text, "not a descriptor")));
    }

    const base::Fd gate(*fd);  // inherited for this wait alone
    host::Result<void> outcome;
    while (true) {
        unsigned char byte = 0;
        const ssize_t n = ::read(gate.get(), &byte, 1);
        // The byte's value does not matter; its arrival is the release.
        if (n == 1) break;
        // End of file means the writing side closed without a release. This is reported as a
        // failure so that the VM does not start.
        if (n == 0) {
            outcome = std::unexpected(
                host::backend_failure_error("secure runner startup gate closed before release"));
            break;
        }
        if (errno == EINTR) continue;
        outcome = io_failure("waiting for secure runner startup gate", IoError::last_os_error());
        break;
    }
    return outcome;
}

host::Result<void> mount_runner_path(const std::optional<std::string>& source, const std::string& target,
                                     const std::optional<std::string>& fstype, unsigned long flags,
                                     const std::optional<std::string>& data, std::string_view context) {
    // `c_str()` hands the kernel text that ends at the first NUL, so "/a\0b" would silently mount
    // on "/a". Such texts are refused before the call.
    const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    const auto refuse = [&](std::string_view what) {
        return std::unexpected(
            host::invalid_configuration_error(fmt::format("{}: {} contains interior NUL", context, what)));
    };
    if (source && has_nul(*source)) return refuse("source");
    if (has_nul(target)) return refuse("target");
    if (fstype && has_nul(*fstype)) return refuse("filesystem type");
    if (data && has_nul(*data)) return refuse("data");
    // Absent texts become null pointers, as in the propagation change and the bind mounts, which
    // use neither a filesystem type nor data.
    if (::mount(source ? source->c_str() : nullptr, target.c_str(), fstype ? fstype->c_str() : nullptr, flags,
                data ? data->c_str() : nullptr) != 0) {
        return io_failure(context, IoError::last_os_error());
    }
    return {};
}

// Reads errno on failure, so the setresuid call must come directly before it. `confine_runner`
// makes the call in the argument itself, which leaves nothing in between.
host::Result<void> drop_runner_uid(int setresuid_result) {
    if (setresuid_result != 0)
        return io_failure("switching secure runner uid mapping", IoError::last_os_error());
    return {};
}

host::Result<void> limit_runner_log(std::uint64_t limit_bytes) {
    base::Pipe ends;
    if (const int error = base::open_pipe(ends, O_CLOEXEC); error != 0)
        return io_failure("limiting runner log", IoError::from_errno(error));
    // Text still buffered goes straight to the original log here. Flushed later, it would pass
    // through the pipe and count against the limit.
    std::fflush(stdout);
    std::fflush(stderr);
    // Single-threaded here, so the forked helper may run ordinary code.
    const pid_t pid = ::fork();
    if (pid < 0) return io_failure("limiting runner log", IoError::last_os_error());
    if (pid == 0) {
        // The helper must not hold a write end itself, or its read would never report end of file
        // and it would outlive the runner.
        ends.write.reset();
        run_log_limiter(ends.read.release(), limit_bytes);
    }
    // With the read end held by the helper alone, a write after the helper has gone fails instead
    // of filling a pipe nobody drains.
    ends.read.reset();
    // From here on the log receives only what passes the helper.
    if (::dup2(ends.write.get(), 1) < 0 || ::dup2(ends.write.get(), 2) < 0)
        return io_failure("limiting runner log", IoError::last_os_error());
    return {};
}

namespace {

// The directories of the runner's own files that lie below "/tmp", which the private /tmp is
// about to hide (a state directory under /tmp puts every image, log and socket there).
host::Result<std::vector<std::filesystem::path>> runner_directories_below_tmp(
    const host::LibzerpRunnerConfig& config) {
    std::vector<std::filesystem::path> wanted{
        config.kernel_image.parent_path(),        config.rootfs_image.parent_path(),
        config.workspace_image.parent_path(),     config.runtime_dir,
        config.console_output_path.parent_path(), config.vsock_socket.parent_path()};
    if (config.firmware) wanted.push_back(config.firmware->parent_path());
    std::error_code error;
    const auto tmp = std::filesystem::weakly_canonical("/tmp", error);
    // With /tmp unresolved there is nothing to compare against, so no directory is reported as
    // lying below it.
    if (error) return std::vector<std::filesystem::path>{};
    std::vector<std::filesystem::path> below;
    for (const auto& directory : wanted) {
        // A bare file name has an empty parent path.
        if (directory.empty()) continue;
        // Resolves symlinks in the part that exists and normalizes the rest, so a link leading
        // into /tmp is recognized and a directory not yet created still gets a path.
        const auto real =
            std::filesystem::weakly_canonical(std::filesystem::absolute(directory, error), error);
        if (error) continue;
        const auto relative = real.lexically_relative(tmp);
        // "/var/x" relative to "/tmp" is "../var/x" and is skipped, "/tmp/run/a" gives "run/a" and
        // is kept, and "/tmp" itself gives "." and is refused below.
        if (relative.empty() || *relative.begin() == "..") continue;
        if (relative == ".") {
            return std::unexpected(host::invalid_configuration_error(fmt::format(
                "runner path {} lies directly in /tmp, which the secure runner replaces with a private one",
                host::json::utf8_lossy(directory.native()))));
        }
        below.push_back(real);
    }
    // Keep the outermost of nested directories: binding it brings the inner ones along.
    std::sort(below.begin(), below.end());
    std::vector<std::filesystem::path> outermost;
    // Paths sort component by component, so a directory is directly followed by its descendants
    // and comparing with the last kept one is enough. From /tmp/s, /tmp/s/img and /tmp/t, the
    // second gives "img" and is dropped, the third gives "../t" and is kept. A duplicate gives "."
    // and is dropped too.
    for (const auto& directory : below) {
        if (!outermost.empty()) {
            const auto relative = directory.lexically_relative(outermost.back());
            if (!relative.empty() && *relative.begin() != "..") continue;
        }
        outermost.push_back(directory);
    }
    return outermost;
}

// Mounts the private /tmp, then binds the runner's own directories that lay below the old /tmp
// back at their paths, reached through descriptors opened before the old /tmp was covered.
host::Result<void> mount_private_tmp(const host::LibzerpRunnerConfig& config) {
    const auto keep = TRY(runner_directories_below_tmp(config));
    std::vector<std::pair<std::filesystem::path, std::unique_ptr<base::Fd>>> held;
    for (const auto& directory : keep) {
        // O_PATH only pins the place, which is all a bind source needs. The open must follow the
        // unshare of the mount namespace, because the kernel refuses to bind from a mount of
        // another namespace.
        auto fd = std::make_unique<base::Fd>(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!fd->valid()) {
            if (errno == ENOENT) continue;  // nothing there yet to keep
            return io_failure(
                fmt::format("opening runner directory {}", host::json::utf8_lossy(directory.native())),
                IoError::last_os_error());
        }
        held.emplace_back(directory, std::move(fd));
    }
    // A directory that cannot be created shows up as the failure of the mount on it, which carries
    // the context text.
    std::error_code ignored;
    std::filesystem::create_directories("/tmp", ignored);
    TRY(mount_runner_path(std::string("tmpfs"), "/tmp", std::string("tmpfs"), MS_NOSUID | MS_NODEV,
                          std::string(kPrivateTmpOptions), "mounting private /tmp"));
    // The new tmpfs is empty, so each mount point is created first. The old directory can no
    // longer be reached by path, hence the source under /proc/self/fd; MS_REC brings along
    // whatever is mounted below it.
    for (const auto& [directory, fd] : held) {
        std::filesystem::create_directories(directory, ignored);
        TRY(mount_runner_path(fmt::format("/proc/self/fd/{}", fd->get()), directory.string(), std::nullopt,
                              MS_BIND | MS_REC, std::nullopt,
                              "keeping runner directory reachable in private /tmp"));
    }
    return {};
}

}  // namespace

host::Result<void> confine_runner(const host::LibzerpRunnerConfig& config) {
    ::umask(kRunnerUmask);
    // Cannot be undone and is inherited, so the log helper forked next carries it as well.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return io_failure("setting PR_SET_NO_NEW_PRIVS", IoError::last_os_error());
    }
    // Comes before the first unshare, so the helper stays in the original namespaces and the later
    // steps already write to the bounded log.
    TRY(limit_runner_log(config.runner_log_limit_bytes));
    // Both ids must be read now: in a new user namespace without a map, they read as the overflow
    // id.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0)
        return io_failure("unsharing user namespace", IoError::last_os_error());
    // An unprivileged process may write gid_map only after setgroups has been denied.
    TRY(write_proc_file("/proc/self/setgroups", "deny\n", "writing /proc/self/setgroups"));
    // One id is mapped: for uid 1000 the line is "0 1000 1", so root inside is the same ordinary
    // user outside.
    TRY(write_proc_file("/proc/self/uid_map", fmt::format("0 {} 1\n", uid), "writing /proc/self/uid_map"));
    TRY(write_proc_file("/proc/self/gid_map", fmt::format("0 {} 1\n", gid), "writing /proc/self/gid_map"));
    if (::setresgid(0, 0, 0) != 0)
        return io_failure("switching secure runner gid mapping", IoError::last_os_error());
    TRY(drop_runner_uid(::setresuid(0, 0, 0)));
    // Needs CAP_SYS_ADMIN, which an ordinary user holds only inside the new user namespace, so
    // this cannot move up.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return io_failure("unsharing mount and network namespaces", IoError::last_os_error());
    }
    // Cuts mount propagation in both directions, so the mounts below stay in this namespace and
    // later ones outside do not appear here.
    TRY(mount_runner_path(std::nullopt, "/", std::nullopt, MS_REC | MS_PRIVATE, std::nullopt,
                          "making mount namespace private"));
    TRY(mount_private_tmp(config));
    ::setenv("TMPDIR", "/tmp", 1);
    ::setenv("TEMP", "/tmp", 1);
    ::setenv("TMP", "/tmp", 1);
    // Runs last, after the work on /proc/self/fd paths is done. Whatever must outlive confinement
    // has to be opened after this or sit on 0 to 2.
    return close_inherited_descriptors();
}

host::Result<void> tie_runner_to_parent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        return io_failure("tying the runner to its daemon", IoError::last_os_error());
    // The daemon may have ended before the tie was made; the kernel then sends nothing.
    if (::getppid() != parent) return std::unexpected(host::backend_failure_error(kParentEndedBeforeTie));
    return {};
}

host::Result<void> run_libzerp_runner(const std::filesystem::path& config_path) {
    // The parent's pid is read before the tie is requested, so a daemon ending in between shows up
    // as a changed parent.
    TRY(tie_runner_to_parent(::getppid()));
    return run_libzerp_runner(config_path, real_zerp_api());
}

host::Result<void> run_libzerp_runner(const std::filesystem::path& config_path, ZerpApi& api) {
    auto config = TRY(host::load_runner_config(config_path));
    // Must precede confinement, which would close the gate's descriptor. The configuration is read
    // earlier still, since its path may lie below the /tmp about to be covered.
    TRY(wait_startup_gate());
    if (config.isolation_mode == host::IsolationMode::Secure) TRY(confine_runner(config));
    // Runs after confinement, so the descriptors it opens are not swept away.
    auto prepared = TRY(configure_libzerp_context(api, config));
    const std::int32_t result = api.start_enter(prepared.ctx);
    (void)api.release_ctx(prepared.ctx);
    // Checked after the release, so the context is given back on success and failure alike.
    if (result < 0) {
        return std::unexpected(
            host::backend_failure_error(fmt::format("zerp_start_enter failed with {}", result)));
    }
    return {};
}

}  // namespace tavrok::backend::libzerp

/*
 * Builds a VMM context from a runner configuration and, for the in-process runner, runs the VM to
 * its end. configure_libzerp_context checks the vCPU count, sets up logging, creates the context
 * and applies the settings in order, with the disks and the payload in configure_libzerp_disks.
 * Each VMM call goes through ZerpApi, and a negative result stops the sequence. A context that
 * fails part way is released before the error is returned. enter_prepared_context adds the startup
 * report, the blocking run and the final release.
 */
#include "backend/libzerp/loader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "host/json/utf8.hpp"
#include "vmm/zerp.h"

namespace tavrok::backend::libzerp {
namespace {

using host::IoError;
using host::LibzerpRunnerConfig;

// The same console name appears as console=hvc0 in build_kernel_cmdline; change both together.
constexpr const char* kKernelConsole = "hvc0";
// The device name rests on the order of the add_disk3 calls: rootfs is added first. The kernel
// command line repeats the device, the file system type and the read-only option.
constexpr const char* kRootDevice = "/dev/vda";
constexpr const char* kRootFsType = "ext4";
constexpr const char* kRootOptions = "ro";
constexpr const char* kGuestWorkdir = "/";
constexpr std::uint32_t kDiskFormatRaw = 0;
constexpr std::uint32_t kSyncModeDefault = 1;
// 16 × 1024 × 1024 bytes, or 16 MiB. It reaches the guest only through the kernel command line.
constexpr std::uint64_t kMaxFileSizeBytes = 16777216;

// Forwards each call unchanged to the C function of the same name and holds no state beyond the
// base class's logging outcome.
class RealZerpApi final : public ZerpApi {
public:
    std::int32_t init_log(int fd, std::uint32_t level, std::uint32_t style, std::uint32_t options) override {
        return zerp_init_log(fd, level, style, options);
    }
    std::int32_t create_ctx() override { return zerp_create_ctx(); }
    std::int32_t release_ctx(std::int32_t ctx) override { return zerp_release_ctx(ctx); }
    std::int32_t set_vm_config(std::int32_t ctx, std::uint8_t vcpus, std::uint32_t ram_mib) override {
        return zerp_set_vm_config(ctx, vcpus, ram_mib);
    }
    std::int32_t set_console_output(std::int32_t ctx, const char* path) override {
        return zerp_set_console_output(ctx, path);
    }
    std::int32_t set_kernel_console(std::int32_t ctx, const char* name) override {
        return zerp_set_kernel_console(ctx, name);
    }
    std::int32_t disable_implicit_vsock(std::int32_t ctx) override {
        return zerp_disable_implicit_vsock(ctx);
    }
    std::int32_t set_firmware(std::int32_t ctx, const char* path) override {
        return zerp_set_firmware(ctx, path);
    }
    std::int32_t set_kernel(std::int32_t ctx, const char* path, std::uint32_t format, const char* initramfs,
                            const char* cmdline) override {
        return zerp_set_kernel(ctx, path, format, initramfs, cmdline);
    }
    std::int32_t add_disk3(std::int32_t ctx, const char* id, const char* path, std::uint32_t format,
                           bool read_only, bool direct_io, std::uint32_t sync_mode) override {
        return zerp_add_disk3(ctx, id, path, format, read_only, direct_io, sync_mode);
    }
    std::int32_t set_root_disk_remount(std::int32_t ctx, const char* device, const char* fstype,
                                       const char* options) override {
        return zerp_set_root_disk_remount(ctx, device, fstype, options);
    }
    std::int32_t set_workdir(std::int32_t ctx, const char* path) override {
        return zerp_set_workdir(ctx, path);
    }
    std::int32_t set_exec(std::int32_t ctx, const char* path, const char* const* argv,
                          const char* const* envp) override {
        return zerp_set_exec(ctx, path, argv, envp);
    }
    std::int32_t add_vsock(std::int32_t ctx, std::uint32_t tsi) override { return zerp_add_vsock(ctx, tsi); }
    std::int32_t add_vsock_port2(std::int32_t ctx, std::uint32_t port, const char* path,
                                 bool listen) override {
        return zerp_add_vsock_port2(ctx, port, path, listen);
    }
    std::int32_t get_shutdown_eventfd(std::int32_t ctx) override { return zerp_get_shutdown_eventfd(ctx); }
    std::int32_t start_enter(std::int32_t ctx) override { return zerp_start_enter(ctx); }
    std::int32_t start_run(std::int32_t ctx, std::int32_t* exit_code) override {
        return zerp_start_run(ctx, exit_code);
    }
};

using host::io_failure;

// The exact opposite of the set_kernel condition in configure_libzerp_disks, so a context gets
// either a kernel file with a command line or a guest program with an environment, not both and
// not neither.
bool is_raw_default_payload(const LibzerpRunnerConfig& config) {
    return !config.firmware && config.kernel_format == host::KernelFormat::Raw;
}

// Extends the padded copy with zeros up to `size` bytes.
Result<void> extend_padded_copy(const std::filesystem::path& copy, std::uint64_t size) {
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return io_failure("opening padded kernel image", IoError::last_os_error());
    // ftruncate to a larger size leaves the existing bytes alone and makes the added range read as
    // zeros.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // Taken before close, which could overwrite errno.
        auto error = IoError::last_os_error();
        ::close(fd);
        return io_failure("extending padded kernel image", std::move(error));
    }
    ::close(fd);
    return {};
}

}  // namespace

// A failed set-up is not tried again: call_once counts the lambda as done, and later calls return
// the stored text. Reading log_failure_ without a lock works because call_once makes the finished
// write visible to each caller that returns from it.
Result<void> ZerpApi::ensure_logging() {
    std::call_once(log_once_, [this] {
        // The first argument is the target descriptor; 2 is standard error.
        const std::int32_t result = init_log(2, 5, 2, 1);
        if (result < 0) log_failure_ = fmt::format("zerp_init_log failed with {}", result);
    });
    if (log_failure_) return std::unexpected(host::backend_failure_error(*log_failure_));
    return {};
}

// A function-local static is initialised once even when several threads arrive together, so they
// all share one logging flag.
ZerpApi& real_zerp_api() {
    static RealZerpApi api;
    return api;
}

// A C string ends at its first NUL, so a longer path would silently name a different file. The
// result is an owned string; callers must keep it alive while the VMM call uses its c_str.
Result<std::string> path_to_cstring(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.find('\0') != std::string::npos) {
        return std::unexpected(
            host::invalid_configuration_error(fmt::format("path contains NUL: {}", path.string())));
    }
    return text;
}

// Zero and positive results both pass, which lets the same check serve calls that return an id or
// a descriptor, such as create_ctx.
Result<void> zerp_call_error(std::int32_t result, std::string_view call) {
    if (result < 0)
        return std::unexpected(host::backend_failure_error(fmt::format("{} failed with {}", call, result)));
    return {};
}

// With 10 processes the product 160 is raised to 256, with 100 it stays 1600, and with 300 the
// product 4800 is cut to 4096.
std::uint32_t open_file_limit(std::uint32_t max_processes) {
    // Multiplied in 64 bits, because 2^28 processes times 16 would wrap to 0 in 32 bits and end up
    // at the lower bound.
    const std::uint64_t wanted =
        std::min<std::uint64_t>(std::uint64_t{max_processes} * 16, std::numeric_limits<std::uint32_t>::max());
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(wanted, 256, 4096));
}

// root and sandbox.workspace_device rely on rootfs being the first disk added and workspace the
// second. The uid, gid, tmpfs, process, port and network values are the ones
// guest_agent_environment passes on the other payload path, so a new guest setting usually belongs
// in both.
std::string build_kernel_cmdline(const LibzerpRunnerConfig& config) {
    return fmt::format(
        "console=hvc0 root=/dev/vda ro rootfstype=ext4 rootwait loglevel=8 ignore_loglevel "
        "sandbox.workspace_device=/dev/vdb sandbox.tmpfs_mib={} sandbox.uid={} sandbox.gid={} "
        "sandbox.max_processes={} sandbox.max_open_files={} sandbox.max_file_size_bytes={} "
        "sandbox.rpc_port={} "
        "sandbox.network_enabled={} panic=-1",
        config.tmpfs_mib, config.guest_uid, config.guest_gid, config.max_processes,
        open_file_limit(config.max_processes), kMaxFileSizeBytes, config.guest_vsock_port,
        config.network_enabled ? 1 : 0);
}

// Used when no kernel file, and so no command line, is handed over. The open file and file size
// limits are not in this list.
std::vector<std::string> guest_agent_environment(const LibzerpRunnerConfig& config) {
    return {
        fmt::format("TAVROK_GUEST_VSOCK_PORT={}", config.guest_vsock_port),
        fmt::format("TAVROK_GUEST_MAX_PROCESSES={}", config.max_processes),
        fmt::format("TAVROK_GUEST_NETWORK={}", config.network_enabled ? 1 : 0),
        fmt::format("TAVROK_GUEST_TMPFS_MIB={}", config.tmpfs_mib),
        fmt::format("TAVROK_GUEST_UID={}", config.guest_uid),
        fmt::format("TAVROK_GUEST_GID={}", config.guest_gid),
    };
}

// sysconf reports failure as -1, which the overload below turns into an error, though only for a
// Raw kernel.
Result<std::filesystem::path> prepare_kernel_image(const LibzerpRunnerConfig& config) {
    return prepare_kernel_image(config, ::sysconf(_SC_PAGESIZE));
}

Result<std::filesystem::path> prepare_kernel_image(const LibzerpRunnerConfig& config, long page_size) {
    if (config.kernel_format != host::KernelFormat::Raw) return config.kernel_image;
    // Rejects zero, which would divide by zero below, and negative values, which would become huge
    // once converted to unsigned.
    if (page_size < 1) {
        return std::unexpected(
            host::backend_failure_error("failed to determine host page size for libzerp kernel mmap"));
    }
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(config.kernel_image, error);
    if (error) return io_failure("reading kernel image metadata", IoError::from_errno(error.value()));
    const auto page = static_cast<std::uint64_t>(page_size);
    // Rounds up to whole pages: with 4096-byte pages, 10000 bytes give 14095 / 4096 = 3 pages, so
    // 12288. A size of 8192 stays 8192 and the original file is used without a copy.
    const std::uint64_t aligned = (size + page - 1) / page * page;
    if (aligned == size) return config.kernel_image;

    std::filesystem::create_directories(config.runtime_dir, error);
    if (error) return io_failure("creating libzerp runtime directory", IoError::from_errno(error.value()));
    std::string name = config.kernel_image.filename().native();
    // A path that ends in a slash has no file name, and a name that is not UTF-8 is not carried
    // over; both get the fixed name instead.
    if (name.empty() || !host::json::is_valid_utf8(name)) name = "kernel.raw";
    const auto copy = config.runtime_dir / (name + ".page-aligned");
    // An existing copy is overwritten, so a changed kernel image is picked up. The padding must
    // come after this step, since the copy resets the file to its original length.
    std::filesystem::copy_file(config.kernel_image, copy, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) return io_failure("copying kernel image for libzerp mmap", IoError::from_errno(error.value()));
    TRY(extend_padded_copy(copy, aligned));
    return copy;
}

Result<void> configure_libzerp_disks(ZerpApi& api, std::int32_t ctx, const LibzerpRunnerConfig& config,
                                     const std::string& rootfs_image, const std::string& workspace_image) {
    // Firmware changes the payload choice as well: with it set, even a Raw kernel is handed over
    // as a file in the next block.
    if (config.firmware) {
        auto firmware = TRY(path_to_cstring(*config.firmware));
        TRY(zerp_call_error(api.set_firmware(ctx, firmware.c_str()), "zerp_set_firmware"));
    }
    if (config.firmware || config.kernel_format != host::KernelFormat::Raw) {
        // In this function a Raw image gets here only together with firmware, so that is the case
        // in which padding can happen; other formats come back unchanged.
        auto kernel_path = TRY(prepare_kernel_image(config));
        auto kernel = TRY(path_to_cstring(kernel_path));
        const std::string cmdline = build_kernel_cmdline(config);
        if (cmdline.find('\0') != std::string::npos) {
            return std::unexpected(host::invalid_configuration_error("kernel command line contains NUL"));
        }
        // The format is passed as the enum's number, so the values of KernelFormat must agree with
        // those the VMM expects. The null pointer means that no initramfs is given.
        TRY(zerp_call_error(
            api.set_kernel(ctx, kernel.c_str(), static_cast<std::uint32_t>(config.kernel_format), nullptr,
                           cmdline.c_str()),
            "zerp_set_kernel"));
    }
    // rootfs must stay ahead of workspace: the guest is told to find them as /dev/vda and
    // /dev/vdb. The first flag makes rootfs read-only, while workspace is writable.
    TRY(zerp_call_error(
        api.add_disk3(ctx, "rootfs", rootfs_image.c_str(), kDiskFormatRaw, true, false, kSyncModeDefault),
        "zerp_add_disk3(rootfs)"));
    TRY(zerp_call_error(api.add_disk3(ctx, "workspace", workspace_image.c_str(), kDiskFormatRaw, false, false,
                                      kSyncModeDefault),
                        "zerp_add_disk3(workspace)"));
    TRY(zerp_call_error(api.set_root_disk_remount(ctx, kRootDevice, kRootFsType, kRootOptions),
                        "zerp_set_root_disk_remount"));
    if (is_raw_default_payload(config)) {
        const std::string workdir = kGuestWorkdir;
        auto agent = TRY(path_to_cstring(config.guest_agent_path));
        TRY(zerp_call_error(api.set_workdir(ctx, workdir.c_str()), "zerp_set_workdir"));
        // The agent gets exactly its own settings: an explicit list, so nothing of the runner's
        // environment (the daemon's variables among them) reaches the guest.
        const auto environment = guest_agent_environment(config);
        // The pointers borrow from the strings in environment, which must neither change nor go
        // away before set_exec returns.
        std::vector<const char*> envp;
        for (const auto& entry : environment) envp.push_back(entry.c_str());
        // C argument and environment lists have no length, so a null pointer marks the end.
        envp.push_back(nullptr);
        const char* argv[] = {agent.c_str(), nullptr};
        TRY(zerp_call_error(api.set_exec(ctx, agent.c_str(), argv, envp.data()), "zerp_set_exec"));
    }
    return {};
}

namespace {

// Every step after the context exists; the caller releases the context when one fails.
Result<PreparedContext> configure_created_context(ZerpApi& api, std::int32_t ctx,
                                                  const LibzerpRunnerConfig& config) {
    // All four paths are converted before the first setting is applied, so a NUL in one of them
    // fails early. The strings live until the function returns, past the calls that use them.
    auto rootfs = TRY(path_to_cstring(config.rootfs_image));
    auto workspace = TRY(path_to_cstring(config.workspace_image));
    auto vsock_socket = TRY(path_to_cstring(config.vsock_socket));
    auto console_output = TRY(path_to_cstring(config.console_output_path));
    const std::string kernel_console = kKernelConsole;

    // The cast keeps the value because configure_libzerp_context has already refused counts above
    // 255; 256 would turn into 0.
    TRY(zerp_call_error(api.set_vm_config(ctx, static_cast<std::uint8_t>(config.cpu_cores), config.memory_mb),
                        "zerp_set_vm_config"));
    TRY(zerp_call_error(api.set_console_output(ctx, console_output.c_str()), "zerp_set_console_output"));
    TRY(zerp_call_error(api.set_kernel_console(ctx, kernel_console.c_str()), "zerp_set_kernel_console"));
    // The implicit vsock device is switched off first, because the explicit one is added below
    // with a feature mask of 0.
    TRY(zerp_call_error(api.disable_implicit_vsock(ctx), "zerp_disable_implicit_vsock"));
    TRY(configure_libzerp_disks(api, ctx, config, rootfs, workspace));
    TRY(zerp_call_error(api.add_vsock(ctx, 0), "zerp_add_vsock"));
    // The port is the same number the guest receives on its command line or in its environment, so
    // both ends agree on it.
    TRY(zerp_call_error(api.add_vsock_port2(ctx, config.guest_vsock_port, vsock_socket.c_str(), true),
                        "zerp_add_vsock_port2"));

    PreparedContext prepared{.ctx = ctx, .shutdown_eventfd = std::nullopt};
    // Three outcomes: a descriptor is stored, -EINVAL is taken as having no eventfd and leaves the
    // field empty, and other negative values fail the configuration.
    const std::int32_t eventfd = api.get_shutdown_eventfd(ctx);
    if (eventfd >= 0) {
        prepared.shutdown_eventfd = eventfd;
    } else if (eventfd != -EINVAL) {
        TRY(zerp_call_error(eventfd, "zerp_get_shutdown_eventfd"));
    }
    return prepared;
}

}  // namespace

Result<PreparedContext> configure_libzerp_context(ZerpApi& api, const LibzerpRunnerConfig& config) {
    // Checked before any call: the VMM's count is 8 bits wide and would silently wrap.
    if (config.cpu_cores > kMaxVcpus) {
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("cpu_cores {} exceeds the VMM's limit of 255", config.cpu_cores)));
    }
    TRY(api.ensure_logging());
    // A negative id fails the check on the next line, before there is a context to release.
    const std::int32_t ctx = api.create_ctx();
    TRY(zerp_call_error(ctx, "zerp_create_ctx"));
    // Kept as a result instead of being unwrapped with TRY, which would return before the release
    // below.
    auto prepared = configure_created_context(api, ctx, config);
    // A half-configured context is never entered: released at once, so that a daemon running VMs
    // on its threads does not keep its mapped kernel and settings for the life of the process.
    if (!prepared) (void)api.release_ctx(ctx);
    return prepared;
}

Result<void> enter_prepared_context(ZerpApi& api, const LibzerpRunnerConfig& config,
                                    StartupReportSender& report) {
    // A configuration error returns here without a report being sent; the caller learns of it from
    // the returned result alone.
    auto prepared = TRY(configure_libzerp_context(api, config));
    int reported = -1;
    if (prepared.shutdown_eventfd) {
        // The VMM owns its eventfd, so the receiver gets a duplicate with a lifetime of its own.
        // Without an eventfd the report is -1.
        reported = ::fcntl(*prepared.shutdown_eventfd, F_DUPFD_CLOEXEC, 0);
        if (reported < 0) {
            auto error = IoError::last_os_error();
            (void)api.release_ctx(prepared.ctx);
            return io_failure("duplicating libzerp shutdown eventfd", std::move(error));
        }
    }
    // The launcher may have given up waiting; the descriptor is then nobody's.
    if (!report.send(reported) && reported >= 0) ::close(reported);

    std::int32_t exit_code = 0;
    // Blocks until the VM has ended, so the report has to go out before it. The context is
    // released on success and failure alike, and the result is examined only afterwards.
    const std::int32_t result = api.start_run(prepared.ctx, &exit_code);
    (void)api.release_ctx(prepared.ctx);
    if (result < 0) {
        return std::unexpected(
            host::backend_failure_error(fmt::format("zerp_start_enter failed with {}", result)));
    }
    return {};
}

}  // namespace tavrok::backend::libzerp

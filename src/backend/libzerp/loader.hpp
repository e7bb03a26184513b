#pragma once

// Turns one runner configuration into a configured VMM context and enters the VMM, through the
// zerp_* API in a fixed order. Both ways of running a VM use it: the runner process configures
// and enters the context itself, the in-process runner thread through enter_prepared_context.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/error.hpp"
#include "host/records/runner_config.hpp"

namespace tavrok::backend::libzerp {

using host::Result;

// The VMM API as the loader calls it. The production form (real_zerp_api) calls the C functions
// of vmm/zerp.h; tests put a recording double in its place. Each instance remembers the outcome
// of its one logging set-up, so the real API sets up logging once per process.
class ZerpApi {
public:
    virtual ~ZerpApi() = default;

    virtual std::int32_t init_log(int target_fd, std::uint32_t level, std::uint32_t style,
                                  std::uint32_t options) = 0;
    virtual std::int32_t create_ctx() = 0;
    virtual std::int32_t release_ctx(std::int32_t ctx) = 0;
    virtual std::int32_t set_vm_config(std::int32_t ctx, std::uint8_t num_vcpus, std::uint32_t ram_mib) = 0;
    virtual std::int32_t set_console_output(std::int32_t ctx, const char* path) = 0;
    virtual std::int32_t set_kernel_console(std::int32_t ctx, const char* name) = 0;
    virtual std::int32_t disable_implicit_vsock(std::int32_t ctx) = 0;
    virtual std::int32_t set_firmware(std::int32_t ctx, const char* path) = 0;
    virtual std::int32_t set_kernel(std::int32_t ctx, const char* kernel_path, std::uint32_t kernel_format,
                                    const char* initramfs_path, const char* cmdline) = 0;
    virtual std::int32_t add_disk3(std::int32_t ctx, const char* block_id, const char* disk_path,
                                   std::uint32_t disk_format, bool read_only, bool direct_io,
                                   std::uint32_t sync_mode) = 0;
    virtual std::int32_t set_root_disk_remount(std::int32_t ctx, const char* device, const char* fstype,
                                               const char* options) = 0;
    virtual std::int32_t set_workdir(std::int32_t ctx, const char* path) = 0;
    virtual std::int32_t set_exec(std::int32_t ctx, const char* exec_path, const char* const* argv,
                                  const char* const* envp) = 0;
    virtual std::int32_t add_vsock(std::int32_t ctx, std::uint32_t tsi_features) = 0;
    virtual std::int32_t add_vsock_port2(std::int32_t ctx, std::uint32_t port, const char* path,
                                         bool listen) = 0;
    virtual std::int32_t get_shutdown_eventfd(std::int32_t ctx) = 0;
    // Returns only when the VMM refuses to run the context; the VM's end ends the process.
    virtual std::int32_t start_enter(std::int32_t ctx) = 0;
    // Returns when the VM has ended (0, the exit code stored) or could not run (negative).
    virtual std::int32_t start_run(std::int32_t ctx, std::int32_t* exit_code) = 0;

    // The logging set-up, run at most once per instance; its failure text is remembered.
    Result<void> ensure_logging();

private:
    std::once_flag log_once_;
    std::optional<std::string> log_failure_;
};

// The C API of the VMM linked into this program; one per process.
ZerpApi& real_zerp_api();

// A configured context: its id and the shutdown eventfd that the VMM owns, if any.
struct PreparedContext {
    std::int32_t ctx = -1;
    std::optional<std::int32_t> shutdown_eventfd;
};

// The vCPU count of the VMM is 8 bits wide: cpu_cores above this is refused before any call.
inline constexpr std::uint32_t kMaxVcpus = 255;

// Configures a context as the runner needs it. InvalidConfiguration "cpu_cores {} exceeds the
// VMM's limit of 255" before any call; BackendFailure "{} failed with {}" for a refused call;
// InvalidConfiguration "path contains NUL: {}" or "kernel command line contains NUL"; the kernel
// image errors of prepare_kernel_image. A context created before a failure is released.
Result<PreparedContext> configure_libzerp_context(ZerpApi& api, const host::LibzerpRunnerConfig& config);

// Steps 8.1 to 8.6: payload, the two disks, the root remount and the guest program.
Result<void> configure_libzerp_disks(ZerpApi& api, std::int32_t ctx, const host::LibzerpRunnerConfig& config,
                                     const std::string& rootfs_image, const std::string& workspace_image);

// The kernel file to hand to the VMM: unchanged unless it is Raw and not page-aligned, then a
// zero-padded copy "<name>.page-aligned" in runtime_dir.
Result<std::filesystem::path> prepare_kernel_image(const host::LibzerpRunnerConfig& config);
// As above with a given page size (tests).
Result<std::filesystem::path> prepare_kernel_image(const host::LibzerpRunnerConfig& config, long page_size);

// The kernel command line handed with a kernel file.
std::string build_kernel_cmdline(const host::LibzerpRunnerConfig& config);

// "sandbox.max_open_files": max_processes × 16, saturating, clamped to 256..4096.
std::uint32_t open_file_limit(std::uint32_t max_processes);

// The guest agent's environment: exactly TAVROK_GUEST_VSOCK_PORT, TAVROK_GUEST_MAX_PROCESSES,
// TAVROK_GUEST_NETWORK (1 or 0), TAVROK_GUEST_TMPFS_MIB, TAVROK_GUEST_UID, TAVROK_GUEST_GID, in
// this order, decimal; nothing inherited from the runner.
std::vector<std::string> guest_agent_environment(const host::LibzerpRunnerConfig& config);

// InvalidConfiguration "path contains NUL: {}" for a path holding a NUL byte.
Result<std::string> path_to_cstring(const std::filesystem::path& path);

// BackendFailure "{} failed with {}" for a negative result.
Result<void> zerp_call_error(std::int32_t result, std::string_view call);

// Where enter_prepared_context sends its one report: the duplicated shutdown eventfd or -1.
// Returns false when nobody receives any more.
class StartupReportSender {
public:
    virtual ~StartupReportSender() = default;
    virtual bool send(Result<int> report) = 0;
};

// The in-process runner thread's VMM body: configure, report once, run the VM until it ends (the
// returning entry), release. BackendFailure "zerp_start_enter failed with {}" for a negative
// entry result; Io "duplicating libzerp shutdown eventfd".
Result<void> enter_prepared_context(ZerpApi& api, const host::LibzerpRunnerConfig& config,
                                    StartupReportSender& report);

}  // namespace tavrok::backend::libzerp

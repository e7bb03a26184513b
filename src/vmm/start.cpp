// VM start: the context is taken out of the table and turned into the builder's input. This
// program carries the VM core and the block, console, balloon and entropy devices, but no builder
// that assembles them into a running microVM (nor the socket and file-system devices a BOX
// needs), so the start ends there with ENOSYS instead of pretending to run a guest.

#include <sys/prctl.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "vmm/context.hpp"
#include "vmm/internal.hpp"
#include "vmm/zerp.h"
#include "vmm_base/logging.hpp"

namespace vmm {
namespace {

constexpr std::string_view kTarget = "zerp";

void name_vm_thread() {
    std::string name = "libzerp VM";
    if (const char* hostname = std::getenv("HOSTNAME"); hostname != nullptr && !utf8_error(hostname)) {
        name = std::string("VM:") + hostname;
    }
    // The kernel keeps 15 bytes and the NUL.
    if (name.size() > 15) name.resize(15);
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

// Fills the builder's input from the API-level fields, as far as this program can.
void complete_resources(ZerpContext& context) {
    auto& resources = context.resources;
    const auto pieces = kernel_cmdline_pieces(context);
    resources.kernel_cmdline_prolog = pieces.prolog;
    resources.kernel_cmdline_env = pieces.env;
    resources.kernel_cmdline_epilog = pieces.epilog;
    switch (context.vsock_mode) {
        case VsockMode::Implicit:
            resources.vsock = VsockDeviceConfig{
                .vsock_id = "vsock0", .guest_cid = 3, .tsi_features = 1, .port_map = context.port_map};
            break;
        case VsockMode::Explicit:
            resources.vsock = VsockDeviceConfig{.vsock_id = "vsock0",
                                                .guest_cid = 3,
                                                .tsi_features = context.tsi_features.value_or(0),
                                                .port_map = context.port_map};
            break;
        case VsockMode::Disabled:
            break;
    }
    if (context.console_output) resources.console_output = context.console_output;
}

std::int32_t start(std::int32_t ctx) {
    name_vm_thread();
    auto context = take_context(ctx);
    if (!context) return -ENOENT;
    complete_resources(*context);
    log_error(kTarget,
              "Building the microVM failed: the microVM builder (device attachment, the virtio socket and "
              "file-system devices) is not built into this program");
    drop_context(*context);
    return -ENOSYS;
}

}  // namespace

KernelCmdlinePieces kernel_cmdline_pieces(const ZerpContext& context) {
    const std::string init_key = context.exec_path ? "ZERP_INIT=" + *context.exec_path : std::string();
    const std::string workdir_key = context.workdir ? "ZERP_WORKDIR=" + *context.workdir : std::string();
    std::string block_root;
    if (context.block_root_device) {
        block_root = "ZERP_BLOCK_ROOT_DEVICE=" + *context.block_root_device;
        if (context.block_root_fstype) block_root += " ZERP_BLOCK_ROOT_FSTYPE=" + *context.block_root_fstype;
        if (context.block_root_options)
            block_root += " ZERP_BLOCK_ROOT_OPTIONS=" + *context.block_root_options;
    }
    const std::string env = context.env.value_or("");
    return KernelCmdlinePieces{
        .prolog = std::string(kDefaultKernelCmdline) + " init=" + kGuestInitPath,
        .env = " " + init_key + " " + workdir_key + " " + block_root + " " + "" + " " + env,
        .epilog = " -- " + context.args.value_or(""),
    };
}

}  // namespace vmm

extern "C" int32_t zerp_start_enter(int32_t ctx) { return vmm::start(ctx); }

extern "C" int32_t zerp_start_run(int32_t ctx, int32_t* exit_code) {
    const std::int32_t result = vmm::start(ctx);
    if (result == 0 && exit_code != nullptr) *exit_code = 0;
    return result;
}

#pragma once

// One VM's configuration between zerp_create_ctx and zerp_start_enter, and the process-wide table
// that holds the contexts. The zerp_* calls (zerp.h) are the way to change them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vmm/resources.hpp"

namespace vmm {

struct ZerpContext {
    MicrovmResources resources;
    std::vector<BlockDeviceConfig> block_configs;
    std::optional<std::string> workdir;
    std::optional<std::string> exec_path;
    std::optional<std::string> env;
    std::optional<std::string> args;
    // The first argument or environment entry of zerp_set_exec that holds a double quote: the
    // command line quotes entries without escaping, so start refuses it.
    std::optional<std::string> exec_entry_with_quote;
    std::optional<std::string> block_root_device;
    std::optional<std::string> block_root_fstype;
    std::optional<std::string> block_root_options;
    std::optional<std::string> console_output;
    VsockMode vsock_mode = VsockMode::Implicit;
    std::optional<std::uint32_t> tsi_features;
    std::optional<VsockPortMap> port_map;
};

// A copy of the context with that id as it stands in the table; none when there is none. For
// inspection only: changes go through the zerp_* calls.
std::optional<ZerpContext> context_snapshot(std::int32_t ctx);

// The three pieces of the guest kernel command line that start stores in the resources:
// prolog, environment part and epilog.
struct KernelCmdlinePieces {
    std::string prolog;
    std::string env;
    std::string epilog;
    bool operator==(const KernelCmdlinePieces&) const = default;
};
KernelCmdlinePieces kernel_cmdline_pieces(const ZerpContext& context);

inline constexpr const char* kDefaultKernelCmdline =
    "reboot=k panic=-1 panic_print=0 nomodule console=hvc0 rootfstype=virtiofs rw quiet no-kvmapf";
inline constexpr const char* kGuestInitPath = "/init.zerp";
inline constexpr const char* kRootFsTag = "/dev/root";
inline constexpr std::uint64_t kRootFsShmSize = 0x20000000;
// What the guest may store in its empty root, which lives in the temporary directory (often
// memory): the guest keeps nothing there (it switches to the block root at once), and the secure
// runner's private /tmp holding it is of this size too.
inline constexpr std::uint64_t kRootFsByteBudget = 16 * 1024 * 1024;
inline constexpr std::uint64_t kRawKernelGuestAddr = 0x80000000;

}  // namespace vmm

#pragma once

// One VM's configuration between zerp_create_ctx and zerp_start_enter, and the process-wide table
// that holds the contexts. The zerp_* calls (zerp.h) are the way to change them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vmm {

enum class KernelFormat : std::uint32_t {
    Raw = 0,
    Elf = 1,
    PeGz = 2,
    ImageBz2 = 3,
    ImageGz = 4,
    ImageZstd = 5
};

// A guest kernel already laid out in host memory, used in place as guest memory.
struct KernelBundle {
    std::uint64_t host_addr = 0;
    std::uint64_t guest_addr = 0;
    std::uint64_t entry_addr = 0;
    std::uint64_t size = 0;
    bool operator==(const KernelBundle&) const = default;
};

enum class KernelBundleError { InvalidHostAddress, InvalidGuestAddress };

// A kernel file loaded at start.
struct ExternalKernel {
    std::string kernel_path;
    KernelFormat format = KernelFormat::Elf;
    std::optional<std::string> initramfs_path;
    std::uint64_t initramfs_size = 0;
    std::optional<std::string> cmdline;
    bool operator==(const ExternalKernel&) const = default;
};

// One disk given to zerp_add_disk3.
struct BlockDeviceConfig {
    std::string block_id;
    std::string disk_path;
    std::uint8_t disk_format = 0;
    bool read_only = false;
    bool direct_io = false;
    std::uint8_t sync_mode = 0;
    std::uint8_t cache_type = 1;
    bool operator==(const BlockDeviceConfig&) const = default;
};

// One virtio file-system device.
struct FsDeviceConfig {
    std::string fs_id;
    std::string shared_dir;
    std::optional<std::uint64_t> shm_size;
    bool allow_root_removal = false;
    bool read_only = false;
    bool operator==(const FsDeviceConfig&) const = default;
};

// Guest vsock port -> (host unix-socket path, listen).
struct VsockPortEntry {
    std::string path;
    bool listen = false;
    bool operator==(const VsockPortEntry&) const = default;
};
using VsockPortMap = std::map<std::uint32_t, VsockPortEntry>;

enum class VsockMode : std::uint8_t { Implicit = 0, Explicit = 1, Disabled = 2 };

// The socket device handed to the resources at start.
struct VsockDeviceConfig {
    std::string vsock_id;
    std::uint32_t guest_cid = 0;
    std::uint32_t tsi_features = 0;
    std::optional<VsockPortMap> port_map;
    bool operator==(const VsockDeviceConfig&) const = default;
};

// The builder's input.
struct MicrovmResources {
    std::optional<std::uint64_t> mem_size_mib = 128;
    std::optional<std::uint8_t> vcpu_count = 1;
    std::optional<bool> ht_enabled = false;
    bool nested_enabled = false;
    std::optional<KernelBundle> kernel_bundle;
    std::optional<ExternalKernel> external_kernel;
    std::optional<std::string> firmware_path;
    std::vector<FsDeviceConfig> fs_devices;
    std::optional<std::string> kernel_console;
    std::optional<std::string> kernel_cmdline_prolog;
    std::optional<std::string> kernel_cmdline_env;
    std::optional<std::string> kernel_cmdline_epilog;
    std::optional<std::string> console_output;
    std::optional<VsockDeviceConfig> vsock;
    bool operator==(const MicrovmResources&) const = default;
};

struct ZerpContext {
    MicrovmResources resources;
    std::vector<BlockDeviceConfig> block_configs;
    std::optional<std::string> workdir;
    std::optional<std::string> exec_path;
    std::optional<std::string> env;
    std::optional<std::string> args;
    std::optional<std::string> block_root_device;
    std::optional<std::string> block_root_fstype;
    std::optional<std::string> block_root_options;
    std::optional<std::string> console_output;
    VsockMode vsock_mode = VsockMode::Implicit;
    std::optional<std::uint32_t> tsi_features;
    std::optional<VsockPortMap> port_map;
    // The kernel bundle is a mapping of a Raw kernel file that this context must unmap.
    bool kernel_bundle_mapped = false;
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
inline constexpr std::uint64_t kRawKernelGuestAddr = 0x80000000;

}  // namespace vmm

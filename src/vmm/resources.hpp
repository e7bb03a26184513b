#pragma once

// The builder's input: one VM's size, payload, kernel command-line pieces and device
// configurations, as the zerp_* calls and the start fill them.

#include <cstdint>
#include <map>
#include <memory>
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
    // Keeps the host memory mapped when this program mapped it: the guest memory made from the
    // bundle shares it, so the mapping goes with the last of them. None for memory that its
    // giver keeps.
    std::shared_ptr<const void> view{};
    bool operator==(const KernelBundle&) const = default;
};

enum class KernelBundleError { InvalidHostAddress, InvalidGuestAddress };

// A kernel file loaded at start.
struct ExternalKernel {
    std::string kernel_path{};
    KernelFormat format = KernelFormat::Elf;
    std::optional<std::string> initramfs_path{};
    std::uint64_t initramfs_size = 0;
    std::optional<std::string> cmdline{};
    bool operator==(const ExternalKernel&) const = default;
};

// One disk given to zerp_add_disk3.
struct BlockDeviceConfig {
    std::string block_id{};
    std::string disk_path{};
    std::uint8_t disk_format = 0;
    bool read_only = false;
    bool direct_io = false;
    std::uint8_t sync_mode = 0;
    std::uint8_t cache_type = 1;
    bool operator==(const BlockDeviceConfig&) const = default;
};

// One virtio file-system device.
struct FsDeviceConfig {
    std::string fs_id{};
    std::string shared_dir{};
    std::optional<std::uint64_t> shm_size{};
    bool allow_root_removal = false;
    bool read_only = false;
    // The bytes the guest may store in the shared directory; none: unbounded.
    std::optional<std::uint64_t> byte_budget{};
    bool operator==(const FsDeviceConfig&) const = default;
};

// Guest vsock port -> (host unix-socket path, listen).
struct VsockPortEntry {
    std::string path{};
    bool listen = false;
    bool operator==(const VsockPortEntry&) const = default;
};
using VsockPortMap = std::map<std::uint32_t, VsockPortEntry>;

enum class VsockMode : std::uint8_t { Implicit = 0, Explicit = 1, Disabled = 2 };

// The socket device handed to the resources at start.
struct VsockDeviceConfig {
    std::string vsock_id{};
    std::uint32_t guest_cid = 0;
    std::uint32_t tsi_features = 0;
    std::optional<VsockPortMap> port_map{};
    bool operator==(const VsockDeviceConfig&) const = default;
};

// The builder's input.
struct MicrovmResources {
    std::optional<std::uint64_t> mem_size_mib = 128;
    std::optional<std::uint8_t> vcpu_count = 1;
    std::optional<bool> ht_enabled = false;
    bool nested_enabled = false;
    std::optional<KernelBundle> kernel_bundle{};
    std::optional<ExternalKernel> external_kernel{};
    std::optional<std::string> firmware_path{};
    std::vector<FsDeviceConfig> fs_devices{};
    std::optional<std::string> kernel_console{};
    std::optional<std::string> kernel_cmdline_prolog{};
    std::optional<std::string> kernel_cmdline_env{};
    std::optional<std::string> kernel_cmdline_epilog{};
    std::optional<std::string> console_output{};
    std::optional<VsockDeviceConfig> vsock{};
    bool operator==(const MicrovmResources&) const = default;
};

}  // namespace vmm

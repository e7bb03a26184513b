#pragma once

// Guest memory and the guest software in it: the RAM layout of the x86-64 machine, the
// shared-memory windows of the file-system devices, and the payload (a kernel bundle used in
// place, an ELF or compressed ELF kernel with its initramfs, or firmware).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vmm/builder/start_error.hpp"
#include "vmm/resources.hpp"
#include "vmm/x86_64/memory_regions.hpp"
#include "vmm/x86_64/system.hpp"
#include "vmm_base/memory/guest_memory.hpp"

namespace vmm::builder {

enum class PayloadKind : std::uint8_t { KernelMmap = 0, ExternalKernel = 1, Firmware = 2 };

// One shared-memory window per file-system device that asked for one, by the device's index.
class ShmRegionManager {
public:
    struct Window {
        std::uint64_t guest_address;
        std::uint64_t size;
    };
    explicit ShmRegionManager(std::uint64_t start) : cursor_(start) {}
    // The next window of `size` bytes rounded up to pages; none when it would pass 2^64.
    std::optional<Window> reserve(std::size_t device_index, std::uint64_t size, std::uint64_t page_size);
    std::optional<Window> window(std::size_t device_index) const;
    const std::map<std::size_t, Window>& windows() const { return windows_; }

private:
    std::uint64_t cursor_;
    std::map<std::size_t, Window> windows_;
};

struct LoadedPayload {
    // Guest RAM with the kernel laid out in it: all that the VMM and its devices may reach at a
    // guest address.
    memory::GuestMemory memory;
    x86_64::ArchMemoryInfo info;
    ShmRegionManager shm_regions{0};
    // The host memory behind each window, in the order of `shm_regions`. A window is guest memory
    // for KVM only: the guest decides what backs it (pages it unmapped, files it may truncate),
    // so no descriptor may lead the VMM's own accesses there.
    std::vector<memory::GuestRegion> shm_memory{};
    std::uint64_t entry_address = 0;
    std::optional<x86_64::InitrdPlacement> initrd{};
    // The external kernel's own command line.
    std::optional<std::string> cmdline{};

    // What KVM maps: `memory` and the windows.
    memory::MemoryResult<memory::GuestMemory> kvm_memory() const;
    // The host memory behind the window at `guest_address`; none without one there.
    const memory::GuestRegion* window_memory(std::uint64_t guest_address) const;
};

// Lays out `mem_size_mib` MiB of RAM around the payload of `kind`, creates the guest memory and
// loads the payload into it.
std::expected<LoadedPayload, MicrovmStartError> load_payload(std::uint64_t mem_size_mib,
                                                             const MicrovmResources& resources,
                                                             PayloadKind kind);

}  // namespace vmm::builder

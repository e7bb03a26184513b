#pragma once

// Where guest RAM goes around the MMIO gap [0xd0000000, 4 GiB).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vmm_base/memory/guest_memory.hpp"

namespace vmm::x86_64 {

struct ArchMemoryInfo {
    // RAM below the gap as the CMOS reports it: the aligned memory size when it fits below the
    // gap, else 0xd0000000.
    std::uint64_t ram_below_gap = 0;
    // RAM at 4 GiB and above.
    std::uint64_t ram_above_gap = 0;
    // The first address after the last byte of RAM.
    std::uint64_t ram_end = 0;
    // Where shared-memory windows may start.
    std::uint64_t shm_start = 0;
    std::uint64_t page_size = 0;
    // Where the initrd was placed (0 without one; set by payload loading).
    std::uint64_t initrd_addr = 0;
    // 4 GiB minus the firmware size, or 0 without firmware.
    std::uint64_t firmware_addr = 0;
    bool operator==(const ArchMemoryInfo&) const = default;
};

// A kernel laid out in host memory that becomes its own guest region at [load, load + size).
struct KernelRange {
    std::uint64_t load_address;
    std::uint64_t size;
};

struct ArchMemoryLayout {
    ArchMemoryInfo info;
    // RAM regions (and the firmware region), in address order.
    std::vector<memory::GuestMemory::RegionSpec> regions;
};

// The host page size (a power of two).
std::uint64_t host_page_size();

// Firmware ends at 4 GiB and must start above the local APIC's page (0xfee00000), the highest
// fixed page in the MMIO gap, so its memory slot covers neither APIC: 0x11ff000 bytes at most.
inline constexpr std::uint64_t kMaxFirmwareSize = 0x100000000 - 0xfee01000;

// The RAM layout for `memory_size` bytes. With a kernel range, RAM leaves room for it (the caller
// uses one only when it ends at or below the memory size). RAM never enters the MMIO gap: RAM
// that would reach past 0xd0000000 continues at 4 GiB. Why no layout exists, when none does: a
// kernel range that wraps, passes the memory size or reaches into the gap, firmware over
// kMaxFirmwareSize, or a memory size whose end does not fit 64 bits.
std::expected<ArchMemoryLayout, std::string> arch_memory_regions(std::uint64_t memory_size,
                                                                 std::optional<KernelRange> kernel,
                                                                 std::optional<std::uint64_t> firmware_size,
                                                                 std::uint64_t page_size = host_page_size());

// Where an initrd of `size` bytes goes: page-aligned, as high as possible in the RAM of `memory`
// below the MMIO gap, and above `kernel_end` (the first byte after the loaded kernel). Why it
// cannot be placed, when it cannot.
std::expected<std::uint64_t, std::string> place_initrd(const memory::GuestMemory& memory,
                                                       std::uint64_t kernel_end, std::uint64_t size,
                                                       std::uint64_t page_size);

}  // namespace vmm::x86_64

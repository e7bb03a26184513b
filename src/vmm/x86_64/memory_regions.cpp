#include "vmm/x86_64/memory_regions.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "vmm/x86_64/layout.hpp"
#include "vmm_base/logging.hpp"

namespace vmm::x86_64 {
namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

void check_alignment(std::uint64_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        fatal("alignment must be a power of two and non-zero");
    }
}

// `value` rounded up to `alignment`; none when that passes 2^64.
std::optional<std::uint64_t> align_up(std::uint64_t value, std::uint64_t alignment) {
    check_alignment(alignment);
    if (value > kMax - (alignment - 1)) return std::nullopt;
    return (value + alignment - 1) & ~(alignment - 1);
}

}  // namespace

std::uint64_t host_page_size() {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

std::expected<ArchMemoryLayout, std::string> arch_memory_regions(std::uint64_t memory_size,
                                                                 std::optional<KernelRange> kernel,
                                                                 std::optional<std::uint64_t> firmware_size,
                                                                 std::uint64_t page_size) {
    const auto aligned = align_up(memory_size, page_size);
    // RAM past the gap continues at 4 GiB, so its end (and the next GiB after it, where
    // shared-memory windows start) must fit 64 bits.
    if (!aligned || *aligned > kMax - (kMmioGapEnd - kMmioGapStart) - 2 * kGiB) {
        return std::unexpected(
            fmt::format("a memory size of 0x{:x} bytes does not fit the address space", memory_size));
    }
    const std::uint64_t size = *aligned;
    ArchMemoryLayout layout;
    auto& info = layout.info;
    auto& regions = layout.regions;
    info.page_size = page_size;
    auto add = [&](std::uint64_t start, std::uint64_t length) {
        if (length != 0) regions.push_back({start, length});
    };

    // Below the gap: [0, L) and [E, ...) around a kernel range, else [0, ...). `low_end` is where
    // that RAM would end, which may lie past the gap start.
    std::uint64_t low_end = size;
    if (kernel) {
        const std::uint64_t load = kernel->load_address;
        if (kernel->size > kMax - load) {
            return std::unexpected(
                fmt::format("kernel range at 0x{:x} of 0x{:x} bytes wraps", load, kernel->size));
        }
        const std::uint64_t end = load + kernel->size;
        if (size < end) return std::unexpected(std::string("Kernel doesn't fit in RAM"));
        // The kernel is guest memory of its own and must stay out of the devices' addresses.
        if (end > kMmioGapStart) {
            return std::unexpected(
                fmt::format("kernel range [0x{:x}, 0x{:x}) reaches into the MMIO gap at 0x{:x}", load, end,
                            kMmioGapStart));
        }
        add(0, load);
        if (size <= kMmioGapStart) {
            low_end = end + size;
            add(end, std::min(low_end, kMmioGapStart) - end);
        } else {
            add(end, kMmioGapStart - end);
        }
    } else {
        add(0, std::min(size, kMmioGapStart));
    }

    std::uint64_t above = 0;
    if (size > kMmioGapStart) {
        above = size - kMmioGapStart;
    } else if (low_end > kMmioGapStart) {
        // A kernel range pushed RAM into the gap: the part past it continues at 4 GiB.
        above = low_end - kMmioGapStart;
    }
    if (above == 0) {
        info.ram_below_gap = size;
        info.ram_end = low_end;
        info.shm_start = kMmioGapEnd;
    } else {
        info.ram_below_gap = kMmioGapStart;
        info.ram_above_gap = above;
        info.ram_end = kMmioGapEnd + above;
        info.shm_start = (info.ram_end / kGiB) * kGiB + kGiB;
    }

    if (firmware_size) {
        if (*firmware_size == 0 || *firmware_size > kMaxFirmwareSize) {
            return std::unexpected(
                fmt::format("a firmware of {} bytes does not fit between the local APIC page and 4 GiB (at "
                            "most {} bytes)",
                            *firmware_size, kMaxFirmwareSize));
        }
        info.firmware_addr = kMmioGapEnd - *firmware_size;
        add(info.firmware_addr, *firmware_size);
    }
    add(kMmioGapEnd, above);
    return layout;
}

std::expected<std::uint64_t, std::string> place_initrd(const memory::GuestMemory& memory,
                                                       std::uint64_t kernel_end, std::uint64_t size,
                                                       std::uint64_t page_size) {
    const auto lowest = align_up(kernel_end, page_size);
    if (!lowest) {
        return std::unexpected(
            fmt::format("an initramfs cannot be placed above a kernel that ends at 0x{:x}", kernel_end));
    }
    // The highest RAM region below the gap that can hold it above the kernel.
    const auto regions = memory.regions();
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        if (it->start() >= kMmioGapStart) continue;
        const std::uint64_t top = std::min(it->last() + 1, kMmioGapStart);
        if (size > top) continue;
        const std::uint64_t address = (top - size) & ~(page_size - 1);
        if (address < it->start() || address < *lowest) continue;
        return address;
    }
    return std::unexpected(fmt::format(
        "an initramfs of {} bytes does not fit in RAM below 0x{:x} above the kernel's end at 0x{:x}", size,
        kMmioGapStart, kernel_end));
}

}  // namespace vmm::x86_64

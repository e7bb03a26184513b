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

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        fatal("alignment must be a power of two and non-zero");
    }
    if (value > std::numeric_limits<std::uint64_t>::max() - (alignment - 1)) {
        fatal("address overflow when aligning address upwards");
    }
    return (value + alignment - 1) & ~(alignment - 1);
}

}  // namespace

std::uint64_t host_page_size() {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

ArchMemoryLayout arch_memory_regions(std::uint64_t memory_size, std::optional<KernelRange> kernel,
                                     std::optional<std::uint64_t> firmware_size, std::uint64_t page_size) {
    const std::uint64_t size = align_up(memory_size, page_size);
    ArchMemoryLayout layout;
    auto& info = layout.info;
    auto& regions = layout.regions;
    info.page_size = page_size;

    // Below the gap: [0, L) and [E, ...) around a kernel range, else [0, ...). `low_end` is where
    // that RAM would end, which may lie past the gap start.
    std::uint64_t low_end = size;
    if (kernel) {
        const std::uint64_t load = kernel->load_address;
        const std::uint64_t end = load + kernel->size;
        if (size < end) fatal("Kernel doesn't fit in RAM");
        regions.push_back({0, load});
        if (size <= kMmioGapStart) {
            low_end = end + size;
            regions.push_back({end, std::min(low_end, kMmioGapStart) - end});
        } else {
            regions.push_back({end, kMmioGapStart - end});
        }
    } else {
        regions.push_back({0, std::min(size, kMmioGapStart)});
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
        info.firmware_addr = kMmioGapEnd - *firmware_size;
        regions.push_back({info.firmware_addr, *firmware_size});
    }
    if (above != 0) regions.push_back({kMmioGapEnd, above});
    return layout;
}

std::expected<std::uint64_t, std::string> place_initrd(const memory::GuestMemory& memory,
                                                       std::uint64_t kernel_end, std::uint64_t size,
                                                       std::uint64_t page_size) {
    const std::uint64_t lowest = align_up(kernel_end, page_size);
    // The highest RAM region below the gap that can hold it above the kernel.
    const auto regions = memory.regions();
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        if (it->start() >= kMmioGapStart) continue;
        const std::uint64_t top = std::min(it->last() + 1, kMmioGapStart);
        if (size > top) continue;
        const std::uint64_t address = (top - size) & ~(page_size - 1);
        if (address < it->start() || address < lowest) continue;
        return address;
    }
    return std::unexpected(fmt::format(
        "an initramfs of {} bytes does not fit in RAM below 0x{:x} above the kernel's end at 0x{:x}", size,
        kMmioGapStart, kernel_end));
}

}  // namespace vmm::x86_64

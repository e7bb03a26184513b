#pragma once

// What the boot-state tests share: sizes, a bundled kernel's place and memory for the boot data.

#include <cstdint>
#include <vector>

#include "vmm/x86_64/memory_regions.hpp"
#include "vmm_base/memory/guest_memory.hpp"

namespace vmm::x86_64::testing {

using memory::GuestMemory;
using Spec = GuestMemory::RegionSpec;
inline constexpr std::uint64_t kMiB = 1ULL << 20;
inline constexpr std::uint64_t kGiB = 1ULL << 30;
inline constexpr std::uint64_t kPage = 4096;
inline constexpr KernelRange kBundle{0x1000000, 0x1230000};

// Memory for the boot data: the first MiB and a little more.
inline GuestMemory boot_memory(std::uint64_t size = 2 * kMiB) {
    return GuestMemory::anonymous(std::vector<Spec>{{0, size}}).value();
}

}  // namespace vmm::x86_64::testing

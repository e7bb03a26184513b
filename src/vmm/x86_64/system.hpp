#pragma once

// The boot data a Linux kernel reads at entry: the zero page (boot_params) with its e820 memory
// map, and the MP tables.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vmm/x86_64/memory_regions.hpp"
#include "vmm/x86_64/mptable.hpp"
#include "vmm_base/memory/guest_memory.hpp"

namespace vmm::x86_64 {

struct ConfigureSystemError {
    enum class Kind : std::uint8_t { E820Configuration, MpTableSetup, ZeroPageSetup, InitrdAddress };
    Kind kind;
    MpTableError mptable = MpTableError::NotEnoughMemory;  // with MpTableSetup

    std::string text() const;
};

struct InitrdPlacement {
    std::uint64_t address;
    std::uint64_t size;
};

// Zero-page offsets of the fields written.
inline constexpr std::size_t kZeroPageSize = 4096;
inline constexpr std::size_t kE820CountOffset = 0x1e8;
inline constexpr std::size_t kBootFlagOffset = 0x1fe;
inline constexpr std::size_t kHeaderMagicOffset = 0x202;
inline constexpr std::size_t kLoaderTypeOffset = 0x210;
inline constexpr std::size_t kRamdiskImageOffset = 0x218;
inline constexpr std::size_t kRamdiskSizeOffset = 0x21c;
inline constexpr std::size_t kCmdlinePointerOffset = 0x228;
inline constexpr std::size_t kKernelAlignmentOffset = 0x230;
inline constexpr std::size_t kCmdlineSizeOffset = 0x238;
inline constexpr std::size_t kE820TableOffset = 0x2d0;
inline constexpr std::size_t kE820EntrySize = 20;
inline constexpr std::uint32_t kE820Ram = 1;

// Writes the MP tables for `cpu_count` CPUs, then the zero page at 0x7000.
std::expected<void, ConfigureSystemError> configure_system(
    const memory::GuestMemory& memory, const ArchMemoryInfo& info, std::uint64_t cmdline_address,
    std::uint64_t cmdline_size, std::optional<InitrdPlacement> initrd, std::uint32_t cpu_count);

}  // namespace vmm::x86_64

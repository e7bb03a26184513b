/*
 * Fills in the boot data for a Linux guest: the MP tables first, then one zero page with the setup
 * header fields, the initrd location and the e820 map. The page is assembled in a local buffer and
 * copied to the guest in a single write at the end. If the MP tables fail, the zero page is
 * therefore never written.
 */
#include "vmm/x86_64/system.hpp"

#include <array>
#include <cstring>

#include "vmm/x86_64/layout.hpp"

namespace vmm::x86_64 {
namespace {

constexpr std::uint64_t kLowRamEnd = 0x9fc00;  // the MP tables start here
constexpr std::uint16_t kBootFlag = 0xaa55;
constexpr std::uint32_t kHeaderMagic = 0x53726448;  // "HdrS"
constexpr std::uint8_t kLoaderTypeUndefined = 0xff;
constexpr std::uint32_t kKernelAlignment = 0x1000000;

// Copies bytes because some fields are unaligned, such as the 32-bit magic at 0x202. There is no
// bounds check: offset + sizeof(T) must stay within the page.
template <typename T>
void put(std::array<std::uint8_t, kZeroPageSize>& page, std::size_t offset, T value) {
    std::memcpy(&page[offset], &value, sizeof(T));
}

}  // namespace

std::string ConfigureSystemError::text() const {
    switch (kind) {
        case Kind::E820Configuration:
            return "E820Configuration";
        case Kind::MpTableSetup:
            return "MpTableSetup(" + std::string(mptable_error_name(mptable)) + ")";
        case Kind::ZeroPageSetup:
            return "ZeroPageSetup";
        case Kind::InitrdAddress:
            return "InitrdAddress";
    }
    return "ConfigureSystem";
}

std::expected<void, ConfigureSystemError> configure_system(
    const memory::GuestMemory& memory, const ArchMemoryInfo& info, std::uint64_t cmdline_address,
    std::uint64_t cmdline_size, std::optional<InitrdPlacement> initrd, std::uint32_t cpu_count) {
    using Kind = ConfigureSystemError::Kind;
    if (auto result = setup_mptable(memory, cpu_count); !result) {
        return std::unexpected(ConfigureSystemError{.kind = Kind::MpTableSetup, .mptable = result.error()});
    }

    std::array<std::uint8_t, kZeroPageSize> page{};
    put<std::uint16_t>(page, kBootFlagOffset, kBootFlag);
    put<std::uint32_t>(page, kHeaderMagicOffset, kHeaderMagic);
    put<std::uint8_t>(page, kLoaderTypeOffset, kLoaderTypeUndefined);
    // The header field has 32 bits, so the address must lie below 4 GiB; higher bits are dropped.
    // The same holds for the sizes and the initrd address.
    put<std::uint32_t>(page, kCmdlinePointerOffset, static_cast<std::uint32_t>(cmdline_address));
    put<std::uint32_t>(page, kKernelAlignmentOffset, kKernelAlignment);
    put<std::uint32_t>(page, kCmdlineSizeOffset, static_cast<std::uint32_t>(cmdline_size));
    if (initrd) {
        put<std::uint32_t>(page, kRamdiskImageOffset, static_cast<std::uint32_t>(initrd->address));
        put<std::uint32_t>(page, kRamdiskSizeOffset, static_cast<std::uint32_t>(initrd->size));
    }

    std::uint8_t count = 0;
    // An entry is 8 bytes of address, 8 of size and 4 of type, so the second one starts at 0x2d0 +
    // 20 = 0x2e4.
    auto add_e820 = [&](std::uint64_t address, std::uint64_t size) {
        const std::size_t at = kE820TableOffset + count * kE820EntrySize;
        put<std::uint64_t>(page, at, address);
        put<std::uint64_t>(page, at + 8, size);
        put<std::uint32_t>(page, at + 16, kE820Ram);
        ++count;
    };
    add_e820(0, kLowRamEnd);
    // RAM reaching the MMIO gap is split around it, and RAM ending inside the gap gets no third
    // entry. The sizes are unsigned differences, so ram_end must not be below kHighMemoryStart.
    if (info.ram_end < kMmioGapStart) {
        add_e820(kHighMemoryStart, info.ram_end - kHighMemoryStart);
    } else {
        add_e820(kHighMemoryStart, kMmioGapStart - kHighMemoryStart);
        if (info.ram_end > kMmioGapEnd) add_e820(kMmioGapEnd, info.ram_end - kMmioGapEnd);
    }
    put<std::uint8_t>(page, kE820CountOffset, count);

    if (!memory.write(kZeroPageAddress, page))
        return std::unexpected(ConfigureSystemError{.kind = Kind::ZeroPageSetup});
    return {};
}

}  // namespace vmm::x86_64

#pragma once

// Fixed guest-physical addresses of the x86-64 machine.

#include <cstdint>

namespace vmm::x86_64 {

inline constexpr std::uint64_t kGdtAddress = 0x500;
inline constexpr std::uint64_t kIdtAddress = 0x520;
inline constexpr std::uint64_t kZeroPageAddress = 0x7000;
inline constexpr std::uint64_t kBootStackPointer = 0x8ff0;
inline constexpr std::uint64_t kPml4Address = 0x9000;
inline constexpr std::uint64_t kPdptAddress = 0xa000;
inline constexpr std::uint64_t kPdAddress = 0xb000;
inline constexpr std::uint64_t kCmdlineAddress = 0x20000;
inline constexpr std::uint64_t kMpTableAddress = 0x9fc00;
inline constexpr std::uint64_t kHighMemoryStart = 0x100000;
inline constexpr std::uint64_t kMmioGapStart = 0xd0000000;
inline constexpr std::uint64_t kMmioGapEnd = 0x100000000;  // 4 GiB
inline constexpr std::uint64_t kIoApicAddress = 0xfec00000;
inline constexpr std::uint64_t kLocalApicAddress = 0xfee00000;
// The boot page tables map this much of guest memory one to one.
inline constexpr std::uint64_t kIdentityMapEnd = 0x40000000;  // 1 GiB
// Entry address when the guest starts from firmware.
inline constexpr std::uint64_t kFirmwareEntry = 0xfff0;
inline constexpr std::uint64_t kTssAddress = 0xfffbd000;

}  // namespace vmm::x86_64

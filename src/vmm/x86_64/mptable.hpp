#pragma once

// The Intel MultiProcessor Specification 1.4 tables that tell the guest its CPUs, its I/O APIC
// and its ISA interrupt routing (the guest has no ACPI).

#include <cstdint>
#include <expected>
#include <string_view>

#include "vmm_base/memory/guest_memory.hpp"

namespace vmm::x86_64 {

enum class MpTableError : std::uint8_t {
    NotEnoughMemory,
    AddressOverflow,
    Clear,
    TooManyCpus,
    WriteMpfIntel,
    WriteMpcCpu,
    WriteMpcIoapic,
    WriteMpcBus,
    WriteMpcIntsrc,
    WriteMpcLintsrc,
    WriteMpcTable,
};
std::string_view mptable_error_name(MpTableError error);

// The vCPU count the tables refuse (APIC ids are 8 bits and the I/O APIC takes count + 1).
inline constexpr std::uint32_t kMpTableCpuLimit = 255;

// Bytes the tables take for `cpu_count` CPUs, from 0x9fc00.
constexpr std::uint64_t mptable_size(std::uint32_t cpu_count) { return 220 + 20ULL * cpu_count; }

std::expected<void, MpTableError> setup_mptable(const memory::GuestMemory& memory, std::uint32_t cpu_count);

}  // namespace vmm::x86_64

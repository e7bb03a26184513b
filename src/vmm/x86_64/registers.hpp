#pragma once

// Each vCPU's boot state for the 64-bit Linux boot protocol, as values: the vCPU layer installs
// them with KVM. Descriptor tables and page tables are written into guest memory here.

#include <linux/kvm.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "vmm_base/memory/guest_memory.hpp"

namespace vmm::x86_64 {

struct RegisterError {
    enum class Kind : std::uint8_t {
        GetStatusRegisters,
        SetBaseRegisters,
        SetFPURegisters,
        SetStatusRegisters,
        WriteGDT,
        WriteIDT,
        WritePDPTEAddress,
        WritePDEAddress,
        WritePML4Address,
        GetSupportedModelSpecificRegisters,
        SetModelSpecificRegisters,
        SetModelSpecificRegistersCount,
        GetLapic,
        SetLapic,
    };
    Kind kind;
    int os_error = 0;  // for the kinds that come from a KVM call

    std::string text() const;
};

inline constexpr std::size_t kBootMsrCount = 11;
// The boot MSRs, in the order they are written.
std::array<kvm_msr_entry, kBootMsrCount> boot_msrs();

// General registers: entry point, boot stack and the zero page in RSI.
kvm_regs boot_regs(std::uint64_t entry_address);

kvm_fpu boot_fpu();

// The GDT and IDT at 0x500 and 0x520 and the identity page tables for the first 1 GiB, written
// into `memory`; `sregs` (as KVM reported them) gets the descriptor tables, segments, paging
// and long mode.
std::expected<void, RegisterError> setup_sregs(const memory::GuestMemory& memory, kvm_sregs& sregs);

// LINT0 becomes ExtINT and LINT1 NMI; other bits are kept.
void set_lint(kvm_lapic_state& lapic);

// One GDT descriptor's fields, as KVM takes a segment.
kvm_segment segment_from_gdt_entry(std::uint64_t entry, std::uint16_t selector);

}  // namespace vmm::x86_64

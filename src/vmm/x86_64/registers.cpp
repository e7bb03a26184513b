/*
 * Prepares the state in which a vCPU enters a 64-bit kernel directly in long mode, with no
 * real-mode or protected-mode steps before it. Most functions only build values or edit a
 * structure passed in; setup_sregs also writes the GDT, IDT and page tables to guest memory, since
 * the CPU reads those through CR3 and the table bases. It and set_lint modify state the caller
 * already holds, so the caller has to read it from KVM first and install it afterwards. A failed
 * guest write ends setup_sregs at once with the kind of that step.
 */
#include "vmm/x86_64/registers.hpp"

#include <cstring>

#include "vmm/x86_64/layout.hpp"
#include "vmm_base/logging.hpp"

namespace vmm::x86_64 {
namespace {

// The position gives the selector: entry i is selector 8 * i. The TSS entry has type 0xb (busy),
// which a 64-bit guest's task register must have at VM entry.
constexpr std::uint64_t kGdt[4] = {
    0,                   // null
    0x00af9b000000ffff,  // 0x08: 64-bit code
    0x00cf93000000ffff,  // 0x10: flat data
    0x008f8b000000ffff,  // 0x18: TSS
};

constexpr std::uint64_t kCr0Pe = 0x1;
constexpr std::uint64_t kCr0Pg = 0x80000000;
constexpr std::uint64_t kCr4Pae = 0x20;
constexpr std::uint64_t kEferLme = 0x100;
constexpr std::uint64_t kEferLma = 0x400;

constexpr std::uint64_t kPagePresentWritable = 0x3;
constexpr std::uint64_t kPageLarge = 0x80;

constexpr std::size_t kLvtLint0 = 0x350;
constexpr std::size_t kLvtLint1 = 0x360;
constexpr std::uint32_t kDeliveryModeExtInt = 7;
constexpr std::uint32_t kDeliveryModeNmi = 4;

// The APIC page is a plain byte array, so memcpy reads the 32-bit register without an aliasing or
// alignment problem.
std::uint32_t lapic_register(const kvm_lapic_state& lapic, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, &lapic.regs[offset], 4);
    return value;
}

void set_lapic_register(kvm_lapic_state& lapic, std::size_t offset, std::uint32_t value) {
    std::memcpy(&lapic.regs[offset], &value, 4);
}

// Delivery mode is bits 8 to 10 of an LVT entry. For example, 0x10000 (masked) with mode 4 becomes
// 0x10400, so the mask bit survives.
std::uint32_t with_delivery_mode(std::uint32_t reg, std::uint32_t mode) {
    return (reg & ~0x700U) | (mode << 8);
}

}  // namespace

std::string RegisterError::text() const {
    static constexpr const char* kNames[] = {"GetStatusRegisters",
                                             "SetBaseRegisters",
                                             "SetFPURegisters",
                                             "SetStatusRegisters",
                                             "WriteGDT",
                                             "WriteIDT",
                                             "WritePDPTEAddress",
                                             "WritePDEAddress",
                                             "WritePML4Address",
                                             "GetSupportedModelSpecificRegisters",
                                             "SetModelSpecificRegisters",
                                             "SetModelSpecificRegistersCount",
                                             "GetLapic",
                                             "SetLapic"};
    // The names are indexed by kind and must follow the enum's order. The assertion compares only
    // the count, so two swapped names would still compile.
    static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::SetLapic) + 1);
    std::string text = kNames[static_cast<std::size_t>(kind)];
    if (os_error != 0) text += "(" + os_error_text(os_error) + ")";
    return text;
}

// The number of entries must match kBootMsrCount: with fewer, the array would end in zeroed
// entries that name MSR 0. In the last one, 0x806 is the enable bit 0x800 plus type 6, write-back.
std::array<kvm_msr_entry, kBootMsrCount> boot_msrs() {
    auto msr = [](std::uint32_t index, std::uint64_t value) {
        kvm_msr_entry entry{};
        entry.index = index;
        entry.data = value;
        return entry;
    };
    return {
        msr(0x174, 0),       // IA32_SYSENTER_CS
        msr(0x175, 0),       // IA32_SYSENTER_ESP
        msr(0x176, 0),       // IA32_SYSENTER_EIP
        msr(0xc0000081, 0),  // STAR
        msr(0xc0000083, 0),  // CSTAR
        msr(0xc0000102, 0),  // KERNEL_GS_BASE
        msr(0xc0000084, 0),  // SYSCALL_MASK
        msr(0xc0000082, 0),  // LSTAR
        msr(0x10, 0),        // IA32_TSC
        msr(0x1a0, 1),       // IA32_MISC_ENABLE: fast strings
        msr(0x2ff, 0x806),   // MTRR default type: enabled, write-back
    };
}

// Bit 1 of RFLAGS is reserved and must be set; everything else is clear, so the guest starts with
// interrupts disabled.
kvm_regs boot_regs(std::uint64_t entry_address) {
    kvm_regs regs{};
    regs.rflags = 0x2;
    regs.rip = entry_address;
    regs.rsp = kBootStackPointer;
    regs.rbp = kBootStackPointer;
    regs.rsi = kZeroPageAddress;
    return regs;
}

// Both control words mask all floating-point exceptions and round to nearest.
kvm_fpu boot_fpu() {
    kvm_fpu fpu{};
    fpu.fcw = 0x37f;
    fpu.mxcsr = 0x1f80;
    return fpu;
}

// Base and limit are split across the descriptor and joined here. The code entry
// 0x00af9b000000ffff gives base 0, limit 0xfffff, type 0xb, s 1, dpl 0, present 1, l 1, db 0 and g
// 1. The limit stays the raw 20-bit field, not scaled by g. A null entry has present 0 and so
// becomes unusable.
kvm_segment segment_from_gdt_entry(std::uint64_t entry, std::uint16_t selector) {
    kvm_segment segment{};
    segment.base = ((entry >> 16) & 0xffffff) | (((entry >> 56) & 0xff) << 24);
    segment.limit = static_cast<std::uint32_t>((entry & 0xffff) | (((entry >> 48) & 0xf) << 16));
    segment.selector = selector;
    segment.type = static_cast<std::uint8_t>((entry >> 40) & 0xf);
    segment.s = static_cast<std::uint8_t>((entry >> 44) & 0x1);
    segment.dpl = static_cast<std::uint8_t>((entry >> 45) & 0x3);
    segment.present = static_cast<std::uint8_t>((entry >> 47) & 0x1);
    segment.avl = static_cast<std::uint8_t>((entry >> 52) & 0x1);
    segment.l = static_cast<std::uint8_t>((entry >> 53) & 0x1);
    segment.db = static_cast<std::uint8_t>((entry >> 54) & 0x1);
    segment.g = static_cast<std::uint8_t>((entry >> 55) & 0x1);
    segment.unusable = segment.present == 0 ? 1 : 0;
    return segment;
}

std::expected<void, RegisterError> setup_sregs(const memory::GuestMemory& memory, kvm_sregs& sregs) {
    using Kind = RegisterError::Kind;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!memory.write_obj(kGdtAddress + 8 * i, kGdt[i]))
            return std::unexpected(RegisterError{Kind::WriteGDT});
    }
    // Eight zero bytes hold no usable gate, so an exception before the kernel loads its own IDT
    // shuts the vCPU down with a triple fault.
    if (!memory.write_obj(kIdtAddress, std::uint64_t{0}))
        return std::unexpected(RegisterError{Kind::WriteIDT});

    sregs.gdt.base = kGdtAddress;
    // A descriptor-table limit is the offset of the last valid byte: four 8-byte entries give 31.
    sregs.gdt.limit = sizeof(kGdt) - 1;
    sregs.idt.base = kIdtAddress;
    sregs.idt.limit = sizeof(std::uint64_t) - 1;

    const kvm_segment code = segment_from_gdt_entry(kGdt[1], 0x08);
    const kvm_segment data = segment_from_gdt_entry(kGdt[2], 0x10);
    sregs.cs = code;
    sregs.ds = data;
    sregs.es = data;
    sregs.fs = data;
    sregs.gs = data;
    sregs.ss = data;
    sregs.tr = segment_from_gdt_entry(kGdt[3], 0x18);

    // Tables are page-aligned, which leaves the low 12 bits of an entry free for flags. Only entry
    // 0 is written here and in the PDPT.
    if (!memory.write_obj(kPml4Address, kPdptAddress | kPagePresentWritable)) {
        return std::unexpected(RegisterError{Kind::WritePML4Address});
    }
    if (!memory.write_obj(kPdptAddress, kPdAddress | kPagePresentWritable)) {
        return std::unexpected(RegisterError{Kind::WritePDPTEAddress});
    }
    // 512 entries of 2 MiB cover 1 GiB, each mapped to its own address. Entry 3, for example, is
    // 0x600000 | 0x83 = 0x600083.
    for (std::uint64_t i = 0; i < 512; ++i) {
        if (!memory.write_obj(kPdAddress + 8 * i, (i << 21) | kPageLarge | kPagePresentWritable)) {
            return std::unexpected(RegisterError{Kind::WritePDEAddress});
        }
    }

    sregs.cr3 = kPml4Address;
    sregs.cr4 |= kCr4Pae;
    sregs.cr0 |= kCr0Pg | kCr0Pe;
    // Long mode needs PAE, paging and LME together. A CPU sets LMA itself when paging is turned
    // on, but this state is loaded whole, so LMA must already agree.
    sregs.efer |= kEferLme | kEferLma;
    return {};
}

void set_lint(kvm_lapic_state& lapic) {
    set_lapic_register(lapic, kLvtLint0,
                       with_delivery_mode(lapic_register(lapic, kLvtLint0), kDeliveryModeExtInt));
    set_lapic_register(lapic, kLvtLint1,
                       with_delivery_mode(lapic_register(lapic, kLvtLint1), kDeliveryModeNmi));
}

}  // namespace vmm::x86_64

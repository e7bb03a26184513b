// Boot registers, MSRs, FPU, descriptor tables, page tables and LAPIC lines.

#include "vmm/x86_64/registers.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot_fixture.hpp"
#include "vmm/x86_64/layout.hpp"
#include "vmm/x86_64/memory_regions.hpp"
#include "vmm/x86_64/mptable.hpp"
#include "vmm/x86_64/system.hpp"
#include "vmm_base/memory/guest_memory.hpp"

namespace vmm::x86_64 {
namespace {

using namespace testing;

// Checks the values a vCPU starts with. They are compared as plain structures, so neither a KVM
// device nor guest memory is needed.
TEST(BootRegistersTest, GeneralRegistersFpuAndMsrs) {
    const kvm_regs regs = boot_regs(0x1000123);
    EXPECT_EQ(regs.rip, 0x1000123u);
    EXPECT_EQ(regs.rsp, 0x8ff0u);
    EXPECT_EQ(regs.rbp, 0x8ff0u);
    // The 64-bit Linux boot protocol passes the address of the zero page in rsi.
    EXPECT_EQ(regs.rsi, 0x7000u);
    // Bit 1 of rflags is reserved and reads as one; with the rest clear, interrupts are off at
    // entry.
    EXPECT_EQ(regs.rflags, 2u);
    // The OR is zero only when all of these registers are zero.
    EXPECT_EQ(regs.rax | regs.rbx | regs.rcx | regs.rdx | regs.rdi | regs.r8 | regs.r15, 0u);

    const kvm_fpu fpu = boot_fpu();
    // 0x37f masks all x87 exceptions, and 0x1f80 below does the same for SSE, so early
    // floating-point code does not trap.
    EXPECT_EQ(fpu.fcw, 0x37f);
    EXPECT_EQ(fpu.mxcsr, 0x1f80u);
    EXPECT_EQ(fpu.fsw, 0);

    // Order is part of the check, since the loop compares by index. The value 0x806 for MSR 0x2ff
    // turns the MTRRs on with write-back as the default type.
    const std::pair<std::uint32_t, std::uint64_t> expected[] = {
        {0x174, 0},      {0x175, 0},      {0x176, 0}, {0xc0000081, 0}, {0xc0000083, 0}, {0xc0000102, 0},
        {0xc0000084, 0}, {0xc0000082, 0}, {0x10, 0},  {0x1a0, 1},      {0x2ff, 0x806}};
    const auto msrs = boot_msrs();
    for (std::size_t i = 0; i < msrs.size(); ++i) {
        EXPECT_EQ(msrs[i].index, expected[i].first) << i;
        EXPECT_EQ(msrs[i].data, expected[i].second) << i;
    }
}

// Starts from register values as KVM could report them and checks both results of setup_sregs: the
// tables in guest memory and the changed registers.
TEST(BootRegistersTest, SegmentsPagingAndDescriptorTables) {
    const GuestMemory memory = boot_memory();
    kvm_sregs sregs{};
    // These preset bits show that setup_sregs adds to the control registers and does not replace
    // them: 0x60000010 with PE and PG gives 0xe0000011, 0x40 with PAE gives 0x60, and 0x1 with LME
    // and LMA gives 0x501.
    sregs.cr0 = 0x60000010;  // bits KVM reports stay
    sregs.cr4 = 0x40;
    sregs.efer = 0x1;
    sregs.ldt.selector = 0x28;
    ASSERT_TRUE(setup_sregs(memory, sregs));

    EXPECT_EQ(memory.read_obj<std::uint64_t>(0x500).value(), 0u);
    // The access byte 0x9b means present, code, accessed; the flags nibble 0xa sets 4 KiB
    // granularity and 64-bit mode. The data entry after it has 0x93 and 0xc, and the task entry
    // 0x8b and 0x8.
    EXPECT_EQ(memory.read_obj<std::uint64_t>(0x508).value(), 0x00af9b000000ffffu);
    EXPECT_EQ(memory.read_obj<std::uint64_t>(0x510).value(), 0x00cf93000000ffffu);
    EXPECT_EQ(memory.read_obj<std::uint64_t>(0x518).value(), 0x008f8b000000ffffu);
    EXPECT_EQ(memory.read_obj<std::uint64_t>(0x520).value(), 0u);
    EXPECT_EQ(sregs.gdt.base, 0x500u);
    // Limits are the size minus one: four 8-byte entries give 31, and one empty IDT entry gives 7.
    // The IDT starts right after the GDT.
    EXPECT_EQ(sregs.gdt.limit, 31);
    EXPECT_EQ(sregs.idt.base, 0x520u);
    EXPECT_EQ(sregs.idt.limit, 7);

    struct Expected {
        const char* name;
        // A reference, so the loop below looks at the very segments setup_sregs filled in. A
        // selector is the entry's index times 8, such as 0x18 for entry 3.
        const kvm_segment& segment;
        std::uint16_t selector;
        std::uint8_t type, present, dpl, db, s, l, g;
    };
    for (const Expected& e : {Expected{"cs", sregs.cs, 0x08, 0xb, 1, 0, 0, 1, 1, 1},
                              Expected{"ds", sregs.ds, 0x10, 0x3, 1, 0, 1, 1, 0, 1},
                              Expected{"es", sregs.es, 0x10, 0x3, 1, 0, 1, 1, 0, 1},
                              Expected{"fs", sregs.fs, 0x10, 0x3, 1, 0, 1, 1, 0, 1},
                              Expected{"gs", sregs.gs, 0x10, 0x3, 1, 0, 1, 1, 0, 1},
                              Expected{"ss", sregs.ss, 0x10, 0x3, 1, 0, 1, 1, 0, 1},
                              Expected{"tr", sregs.tr, 0x18, 0xb, 1, 0, 0, 0, 0, 1}}) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.segment.base, 0u);
        EXPECT_EQ(e.segment.limit, 0xfffffu);
        EXPECT_EQ(e.segment.selector, e.selector);
        EXPECT_EQ(e.segment.type, e.type);
        EXPECT_EQ(e.segment.present, e.present);
        EXPECT_EQ(e.segment.dpl, e.dpl);
        EXPECT_EQ(e.segment.db, e.db);
        EXPECT_EQ(e.segment.s, e.s);
        EXPECT_EQ(e.segment.l, e.l);
        EXPECT_EQ(e.segment.g, e.g);
        EXPECT_EQ(e.segment.avl, 0);
    }
    EXPECT_EQ(sregs.ldt.selector, 0x28);

    // The low bits 3 mean present and writable; the rest is the address of the next table, 0xa000
    // and then 0xb000.
    EXPECT_EQ(memory.read_obj<std::uint64_t>(0x9000).value(), 0xa003u);
    EXPECT_EQ(memory.read_obj<std::uint64_t>(0xa000).value(), 0xb003u);
    for (std::uint64_t i = 0; i < 512; ++i) {
        // 0x83 adds the page-size bit, so an entry maps 2 MiB directly and to the same address:
        // entry 1 is 0x200083, and entry 511 starts at 0x3fe00000, the last 2 MiB of the GiB.
        ASSERT_EQ(memory.read_obj<std::uint64_t>(0xb000 + 8 * i).value(), (i << 21) | 0x83) << i;
    }
    // The directory ends with the first GiB: nothing maps past it.
    EXPECT_EQ(memory.read_obj<std::uint64_t>(0xb000 + 8 * 512).value(), 0u);
    EXPECT_EQ(memory.read_obj<std::uint64_t>(0xa008).value(), 0u);

    EXPECT_EQ(sregs.cr3, 0x9000u);
    EXPECT_EQ(sregs.cr4, 0x60u);
    EXPECT_EQ(sregs.cr0, 0xe0000011u);
    EXPECT_EQ(sregs.efer, 0x501u);
}

TEST(BootRegistersTest, TablesOutsideMemoryAreReported) {
    kvm_sregs sregs{};
    std::uint8_t host[0x1000];
    // Memory at 0x9000 only: the GDT at 0x500 is missing.
    const GuestMemory tables_only =
        GuestMemory::from_regions({memory::GuestRegion::borrowed(0x9000, host, sizeof(host)).value()})
            .value();
    // The page-table address is present here, so the kind tells that the GDT write is what failed.
    EXPECT_EQ(setup_sregs(tables_only, sregs).error().kind, RegisterError::Kind::WriteGDT);
    // Memory below 0x9000 only: the PML4 is missing.
    EXPECT_EQ(setup_sregs(boot_memory(0x9000), sregs).error().kind, RegisterError::Kind::WritePML4Address);
    // Memory up to 0xb000 holds the GDT and the two upper tables, so the page directory at 0xb000
    // is the first thing that does not fit.
    EXPECT_EQ(setup_sregs(boot_memory(0xb000), sregs).error().kind, RegisterError::Kind::WritePDEAddress);
}

TEST(BootRegistersTest, LintDeliveryModesKeepOtherBits) {
    kvm_lapic_state lapic{};
    // Bits 8 to 10 are the delivery mode. Mode 7 (ExtINT) is what LINT0 should get, so this value
    // comes out unchanged, with mask bit and vector intact.
    const std::uint32_t lint0 = 0x00010700 | 0x5a;  // masked, some mode, a vector
    // Mode 2 has to be replaced by mode 4 (NMI). Setting bits without clearing the old mode would
    // give 0x00010600 and not 0x00010400.
    const std::uint32_t lint1 = 0x00010000 | 0x200;
    std::memcpy(&lapic.regs[0x350], &lint0, 4);
    std::memcpy(&lapic.regs[0x360], &lint1, 4);
    // A marker in the next register, to show that set_lint leaves it alone.
    lapic.regs[0x370] = 0x11;
    set_lint(lapic);
    std::uint32_t got0, got1;
    std::memcpy(&got0, &lapic.regs[0x350], 4);
    std::memcpy(&got1, &lapic.regs[0x360], 4);
    EXPECT_EQ(got0, 0x0001075au);
    EXPECT_EQ(got1, 0x00010400u);
    EXPECT_EQ(lapic.regs[0x370], 0x11);
}

TEST(RegisterErrorTest, TextsNameTheKindAndTheOsErrorAsLogLinesShowIt) {
    // The system's error text and number follow the kind in parentheses; a kind built without an
    // error number, as in the last check, stands by itself.
    EXPECT_EQ((RegisterError{RegisterError::Kind::SetBaseRegisters, EINVAL}.text()),
              "SetBaseRegisters(Invalid argument (os error 22))");
    EXPECT_EQ((RegisterError{RegisterError::Kind::SetLapic, ENXIO}.text()),
              "SetLapic(No such device or address (os error 6))");
    EXPECT_EQ((RegisterError{RegisterError::Kind::WriteGDT}.text()), "WriteGDT");
}

}  // namespace
}  // namespace vmm::x86_64

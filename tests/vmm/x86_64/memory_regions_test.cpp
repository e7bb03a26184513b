// Guest RAM layout around the MMIO gap, and initrd placement.

#include "vmm/x86_64/memory_regions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "boot_fixture.hpp"
#include "vmm/x86_64/layout.hpp"
#include "vmm/x86_64/mptable.hpp"
#include "vmm/x86_64/registers.hpp"
#include "vmm/x86_64/system.hpp"
#include "vmm_base/memory/guest_memory.hpp"

namespace vmm::x86_64 {
namespace {

using namespace testing;

// Order counts here: the lists are compared index by index, so the right regions in another order
// do not match. The length check comes first because the loop runs to a.size() and would otherwise
// read past the end of a shorter b.
bool same_regions(const std::vector<Spec>& a, const std::vector<Spec>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].start != b[i].start || a[i].size != b[i].size) return false;
    }
    return true;
}

// Prints half-open ranges, so a spec of start 0x2230000 and size 0x8000000 reads [0x2230000,
// 0xa230000). The text goes into failure messages, where ends are easier to compare with the gap
// than sizes.
std::string describe(const std::vector<Spec>& regions) {
    std::string text;
    for (const auto& r : regions) text += fmt::format("[0x{:x}, 0x{:x}) ", r.start, r.start + r.size);
    return text;
}

// Checks the exact region list and the summary numbers for requests that arch_memory_regions
// accepts, then checks separately that no RAM lies in the gap, which guards against a mistake in
// the table itself.
TEST(ArchMemoryRegionsTest, LayoutsAroundTheGap) {
    // firmware is a length in bytes, not an address: the rows expect it to end at 4 GiB, so
    // 0x10000 bytes start at 0xffff0000. regions has to be listed in ascending address order to
    // match.
    struct Case {
        const char* name;
        std::uint64_t size;
        std::optional<KernelRange> kernel;
        std::optional<std::uint64_t> firmware;
        std::vector<Spec> regions;
        ArchMemoryInfo info;
    };
    // In the first row the RAM after the kernel range still has the full requested size: 0x2230000
    // + 0x8000000 = 0xa230000, which is ram_end, while ram_below_gap stays at 128 MiB. In these
    // rows shm_start is ram_end rounded up to a whole GiB, but not less than 4 GiB: 0x130000000
    // gives 0x140000000, and 0xa230000 gives 4 GiB.
    const std::vector<Case> cases = {
        {"128 MiB around the built-in kernel",
         128 * kMiB,
         kBundle,
         std::nullopt,
         {{0, 0x1000000}, {0x2230000, 0x8000000}},
         {.ram_below_gap = 128 * kMiB, .ram_end = 0xa230000, .shm_start = 4 * kGiB, .page_size = kPage}},
        {"exactly up to the gap",
         0xd0000000,
         std::nullopt,
         std::nullopt,
         {{0, 0xd0000000}},
         {.ram_below_gap = 0xd0000000, .ram_end = 0xd0000000, .shm_start = 4 * kGiB, .page_size = kPage}},
        {"4 GiB, the rest above 4 GiB",
         4 * kGiB,
         std::nullopt,
         std::nullopt,
         {{0, 0xd0000000}, {4 * kGiB, 0x30000000}},
         {.ram_below_gap = 0xd0000000,
          .ram_above_gap = 0x30000000,
          .ram_end = 0x130000000,
          .shm_start = 0x140000000,
          .page_size = kPage}},
        {"rounded up to a page",
         10 * kMiB + 1,
         std::nullopt,
         std::nullopt,
         {{0, 10 * kMiB + kPage}},
         {.ram_below_gap = 10 * kMiB + kPage,
          .ram_end = 10 * kMiB + kPage,
          .shm_start = 4 * kGiB,
          .page_size = kPage}},
        {"above the gap with a kernel range",
         4 * kGiB,
         kBundle,
         std::nullopt,
         {{0, 0x1000000}, {0x2230000, 0xd0000000 - 0x2230000}, {4 * kGiB, 0x30000000}},
         {.ram_below_gap = 0xd0000000,
          .ram_above_gap = 0x30000000,
          .ram_end = 0x130000000,
          .shm_start = 0x140000000,
          .page_size = kPage}},
        // Just below the gap, the RAM after a kernel range would reach into the gap: the part past
        // 0xd0000000 continues at 4 GiB.
        {"just below the gap with a kernel range",
         0xd0000000 - kPage,
         kBundle,
         std::nullopt,
         {{0, 0x1000000}, {0x2230000, 0xd0000000 - 0x2230000}, {4 * kGiB, 0x2230000 - kPage}},
         {.ram_below_gap = 0xd0000000,
          .ram_above_gap = 0x2230000 - kPage,
          .ram_end = 4 * kGiB + 0x2230000 - kPage,
          .shm_start = 5 * kGiB,
          .page_size = kPage}},
        {"firmware below 4 GiB",
         64 * kMiB,
         std::nullopt,
         0x10000,
         {{0, 64 * kMiB}, {4 * kGiB - 0x10000, 0x10000}},
         {.ram_below_gap = 64 * kMiB,
          .ram_end = 64 * kMiB,
          .shm_start = 4 * kGiB,
          .page_size = kPage,
          .firmware_addr = 4 * kGiB - 0x10000}},
        {"firmware before the RAM above 4 GiB",
         4 * kGiB,
         std::nullopt,
         0x200000,
         {{0, 0xd0000000}, {4 * kGiB - 0x200000, 0x200000}, {4 * kGiB, 0x30000000}},
         {.ram_below_gap = 0xd0000000,
          .ram_above_gap = 0x30000000,
          .ram_end = 0x130000000,
          .shm_start = 0x140000000,
          .page_size = kPage,
          .firmware_addr = 4 * kGiB - 0x200000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = arch_memory_regions(c.size, c.kernel, c.firmware, kPage).value();
        // A mismatch prints the computed layout, since same_regions only answers yes or no.
        EXPECT_TRUE(same_regions(layout.regions, c.regions)) << describe(layout.regions);
        EXPECT_EQ(layout.info, c.info);
        for (const auto& region : layout.regions) {
            // The firmware region is known by its start, 4 GiB minus its length. The test for a
            // value comes first, so the optional is not dereferenced in rows without firmware.
            const bool firmware = c.firmware && region.start == 4 * kGiB - *c.firmware;
            // Firmware sits right below 4 GiB, inside the gap by design, so the rule for RAM does
            // not apply to it.
            if (firmware) continue;
            // Both bounds are half-open: a region may end exactly at the gap start or begin
            // exactly at its end.
            EXPECT_TRUE(region.start + region.size <= kMmioGapStart || region.start >= kMmioGapEnd)
                << "RAM in the MMIO gap: " << describe(layout.regions);
        }
    }
}

// Sweeps 25 sizes from 0xcd000000 to 0xd3000000, each with and without a kernel range, and checks
// properties instead of exact lists.
TEST(ArchMemoryRegionsTest, NoKernelRangeSizeNearTheGapKeepsRamOutOfIt) {
    // Every size from just below the gap to just above it, with and without the kernel range.
    for (std::uint64_t size = 0xd0000000 - 0x3000000; size <= 0xd0000000 + 0x3000000; size += 0x400000) {
        // The kernel range moves the point where RAM spills over 4 GiB. A size of 0xcdc00000 after
        // it ends at 0xcfe30000 and still fits, while 0xce000000 would end at 0xd0230000 and has
        // to be split. Without the range, the split starts above 0xd0000000.
        for (bool with_kernel : {false, true}) {
            const auto layout = arch_memory_regions(size, with_kernel ? std::optional(kBundle) : std::nullopt,
                                                    std::nullopt, kPage)
                                    .value();
            std::uint64_t total = 0;
            for (const auto& region : layout.regions) {
                EXPECT_TRUE(region.start + region.size <= kMmioGapStart || region.start >= kMmioGapEnd)
                    << std::hex << size << ": " << describe(layout.regions);
                total += region.size;
            }
            // At least the size, not exactly: below the split, the RAM in front of the kernel
            // range comes on top of the request. For 0xcd000000 the sum is 0x1000000 + 0xcd000000
            // + 0x1230000 = 0xcf230000.
            EXPECT_GE(total + (with_kernel ? kBundle.size : 0), size) << std::hex << size;
            // No firmware is requested here, so the last region is RAM and its end must be the
            // reported ram_end.
            EXPECT_EQ(layout.info.ram_end, layout.regions.back().start + layout.regions.back().size);
        }
    }
}

// Requests that must come back as an error and not as a clipped or wrapped layout. The reason is
// checked too, so that a row cannot pass because some other check refused it.
TEST(ArchMemoryRegionsTest, LayoutsThatCannotExistAreRefused) {
    constexpr std::uint64_t kMax = ~0ULL;
    struct Case {
        const char* name;
        std::uint64_t size;
        std::optional<KernelRange> kernel;
        std::optional<std::uint64_t> firmware;
        // Only a part of the message, looked up with find, so rows can give the full text or just
        // the telling words.
        const char* reason;
    };
    // The numbers sit close to the limits. 32 MiB is 0x2000000, short of the bundle's end at
    // 0x2230000. The wrapping range starts at 2^64 - 4096 and is 8192 bytes long, so its end comes
    // out as 0x1000. kMax - 2 has no page boundary above it that 64 bits can hold.
    const Case cases[] = {
        // A Raw kernel at 2 GiB of 1.5 GiB: its range ends at 0xe0000000, past the gap start.
        {"kernel range ending in the gap", 4 * kGiB, KernelRange{0x80000000, 0x60000000}, std::nullopt,
         "kernel range [0x80000000, 0xe0000000) reaches into the MMIO gap at 0xd0000000"},
        {"kernel range ending at 4 GiB", 5 * kGiB, KernelRange{0xd0000000, 0x30000000}, std::nullopt,
         "reaches into the MMIO gap"},
        {"kernel range past the memory size", 32 * kMiB, kBundle, std::nullopt, "Kernel doesn't fit in RAM"},
        {"kernel range that wraps", kGiB, KernelRange{kMax - kPage + 1, 2 * kPage}, std::nullopt, "wraps"},
        // The firmware would cover the local APIC page at 0xfee00000.
        {"firmware one byte over its limit", 64 * kMiB, std::nullopt, kMaxFirmwareSize + 1,
         "a firmware of 18870273 bytes does not fit between the local APIC page and 4 GiB"},
        {"firmware of the old 768 MiB limit", 64 * kMiB, std::nullopt, 0x30000000, "does not fit"},
        {"empty firmware", 64 * kMiB, std::nullopt, 0, "a firmware of 0 bytes"},
        {"memory size that cannot be aligned", kMax - 2, std::nullopt, std::nullopt,
         "does not fit the address space"},
        // Its RAM above 4 GiB would end past 2^64.
        {"memory size whose RAM end wraps", kMax - kGiB + 1, std::nullopt, std::nullopt,
         "does not fit the address space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = arch_memory_regions(c.size, c.kernel, c.firmware, kPage);
        // The message is built only when the assertion fails, which is when layout holds a value,
        // so reading layout->regions there is valid. ASSERT stops the test because error() below
        // needs a result without a value.
        ASSERT_FALSE(layout) << describe(layout->regions);
        EXPECT_NE(layout.error().find(c.reason), std::string::npos) << layout.error();
    }
}

// The accepted neighbours of the refused requests: each one sits exactly on a limit, so a check
// that is off by one shows up here.
TEST(ArchMemoryRegionsTest, EdgesOfTheRefusals) {
    // The largest firmware starts on the page right after the local APIC's.
    static_assert(kMaxFirmwareSize == 0x11ff000);
    // 0xfee01000 + 0x11ff000 = 0x100000000, so this firmware fills the whole space between the
    // local APIC page and 4 GiB.
    const auto firmware = arch_memory_regions(64 * kMiB, std::nullopt, kMaxFirmwareSize, kPage).value();
    EXPECT_EQ(firmware.info.firmware_addr, kLocalApicAddress + kPage);
    EXPECT_TRUE(same_regions(firmware.regions, {{0, 64 * kMiB}, {0xfee01000, 0x11ff000}}))
        << describe(firmware.regions);

    // A kernel range ending exactly at the gap start, with all RAM past it: no empty region at
    // the gap start, the rest at 4 GiB.
    const auto at_gap =
        arch_memory_regions(0xd0000000, KernelRange{0xc0000000, 0x10000000}, std::nullopt, kPage);
    ASSERT_TRUE(at_gap) << at_gap.error();
    // The kernel range ends at 0xc0000000 + 0x10000000 = 0xd0000000. That leaves no room after it
    // below the gap, so all 0xd0000000 bytes of the request move to 4 GiB.
    EXPECT_TRUE(same_regions(at_gap->regions, {{0, 0xc0000000}, {4 * kGiB, 0xd0000000}}))
        << describe(at_gap->regions);
    // A kernel range at address 0 leaves no empty region below it.
    const auto at_zero = arch_memory_regions(64 * kMiB, KernelRange{0, 0x200000}, std::nullopt, kPage);
    ASSERT_TRUE(at_zero) << at_zero.error();
    // The full 64 MiB follow the kernel range, so RAM ends at 0x4200000.
    EXPECT_TRUE(same_regions(at_zero->regions, {{0x200000, 64 * kMiB}})) << describe(at_zero->regions);
}

// place_initrd gets the memory, the kernel's end, the initrd's size and the page size, and returns
// the start address or an error.
TEST(InitrdPlacementTest, HighestPageBelowTheGapAboveTheKernel) {
    const GuestMemory low = GuestMemory::anonymous(std::vector<Spec>{{0, 64 * kMiB}}).value();
    // The start is page-aligned: 0x4000000 - 0x100001 = 0x3efffff, which rounds down to 0x3eff000.
    // The odd byte thus costs a whole page.
    EXPECT_EQ(place_initrd(low, 0x1800000, 0x100001, kPage).value(), 64 * kMiB - 0x101000);
    // An exact fit is accepted: 0x2800000 bytes fill the space from the kernel's end to the end of
    // memory.
    EXPECT_EQ(place_initrd(low, 0x1800000, 64 * kMiB - 0x1800000, kPage).value(), 0x1800000u);
    // One byte more would overlap the kernel's last page.
    const auto refused = place_initrd(low, 0x1800001, 64 * kMiB - 0x1800000, kPage);
    // The kernel's end 0x1800001 rounds up to 0x1801000, which leaves 0x27ff000 bytes for an
    // initrd of 0x2800000.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("does not fit"), std::string::npos) << refused.error();

    // With RAM above 4 GiB, the initrd still goes below the gap (its address has 32 bits).
    const auto high_layout = arch_memory_regions(5 * kGiB, std::nullopt, std::nullopt, kPage).value();
    std::vector<memory::GuestRegion> regions;
    // One host byte stands behind regions of several GiB. That works only because the placement
    // needs addresses and sizes; do not read or write guest memory through these regions.
    std::uint8_t byte = 0;
    for (const auto& spec : high_layout.regions) {
        regions.push_back(memory::GuestRegion::borrowed(spec.start, &byte, spec.size).value());
    }
    const GuestMemory high = GuestMemory::from_regions(std::move(regions)).value();
    // The result is 0xcfffb000, although the region at 4 GiB has ample room for 0x5000 bytes.
    EXPECT_EQ(place_initrd(high, 0x2000000, 0x5000, kPage).value(), kMmioGapStart - 0x5000);
    // An initrd as large as all RAM below the gap would have to start at 0, under the kernel's end
    // at 0x2000000.
    EXPECT_FALSE(place_initrd(high, 0x2000000, kMmioGapStart, kPage));

    // A kernel whose end (bss included) is the last address or a page below it: nowhere to go,
    // reported rather than aborting on the rounding.
    for (std::uint64_t end : {~0ULL, ~0ULL - kPage + 1, ~0ULL - 2 * kPage + 1}) {
        const auto above = place_initrd(low, end, 0x1000, kPage);
        ASSERT_FALSE(above) << std::hex << end;
        EXPECT_NE(above.error().find(fmt::format("0x{:x}", end)), std::string::npos) << above.error();
    }
}

}  // namespace
}  // namespace vmm::x86_64

// The zero page and its e820 memory map.

#include "vmm/x86_64/system.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "boot_fixture.hpp"
#include "vmm/x86_64/layout.hpp"
#include "vmm/x86_64/memory_regions.hpp"
#include "vmm/x86_64/mptable.hpp"
#include "vmm/x86_64/registers.hpp"
#include "vmm_base/memory/guest_memory.hpp"

namespace vmm::x86_64 {
namespace {

using namespace testing;

// A host-side copy for comparing. With padding it is larger than the 20-byte entry in the zero
// page, so it cannot be read from guest memory in one piece.
struct E820 {
    std::uint64_t address;
    std::uint64_t size;
    std::uint32_t type;
};

// Decodes as many entries as the zero page's count byte claims, field by field: address at 0, size
// at 8 and type at 16. value() is used directly because the callers have configured this memory
// successfully.
std::vector<E820> e820_entries(const GuestMemory& memory) {
    const auto count = memory.read_obj<std::uint8_t>(kZeroPageAddress + kE820CountOffset).value();
    std::vector<E820> entries;
    for (std::uint8_t i = 0; i < count; ++i) {
        const std::uint64_t at = kZeroPageAddress + kE820TableOffset + kE820EntrySize * i;
        entries.push_back({memory.read_obj<std::uint64_t>(at).value(),
                           memory.read_obj<std::uint64_t>(at + 8).value(),
                           memory.read_obj<std::uint32_t>(at + 16).value()});
    }
    return entries;
}

// Takes a layout from arch_memory_regions through configure_system and reads the resulting memory
// map back as a guest would.
TEST(ConfigureSystemTest, ZeroPageAndMemoryMap) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::optional<KernelRange> kernel;
        // Pairs of start and size, not start and end.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> e820;
    };
    // The low entry ends at 0x9fc00, where the MP tables begin, and the next starts at 1 MiB. Up
    // to the gap this gives 0xd0000000 - 0x100000 = 0xcff00000. In the first row one entry runs
    // through to ram_end at 0xa230000, so the kernel range is covered although the layout leaves
    // it out of its regions.
    const std::vector<Case> cases = {
        {"128 MiB with the built-in kernel",
         128 * kMiB,
         kBundle,
         {{0, 0x9fc00}, {0x100000, 0xa230000 - 0x100000}}},
        {"up to the gap", 0xd0000000, std::nullopt, {{0, 0x9fc00}, {0x100000, 0xcff00000}}},
        {"4 GiB", 4 * kGiB, std::nullopt, {{0, 0x9fc00}, {0x100000, 0xcff00000}, {4 * kGiB, 0x30000000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = arch_memory_regions(c.size, c.kernel, std::nullopt, kPage).value();
        // 2 MiB are enough even for the 4 GiB row: the map is computed from layout.info, and what
        // gets written lies in low memory.
        const GuestMemory memory = boot_memory();
        ASSERT_TRUE(configure_system(memory, layout.info, kCmdlineAddress, 93, std::nullopt, 2));
        const auto entries = e820_entries(memory);
        // ASSERT, because the loop below indexes the expected list by the number of entries found.
        ASSERT_EQ(entries.size(), c.e820.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].address, c.e820[i].first);
            EXPECT_EQ(entries[i].size, c.e820[i].second);
            // Type 1 is usable RAM.
            EXPECT_EQ(entries[i].type, 1u);
        }
    }
}

TEST(ConfigureSystemTest, ZeroPageFields) {
    const auto layout = arch_memory_regions(128 * kMiB, std::nullopt, std::nullopt, kPage).value();
    const GuestMemory memory = boot_memory();
    // Filling the page with 0x77 first makes the later zero check meaningful: a byte that
    // configure_system does not clear is found.
    ASSERT_TRUE(memory.fill(kZeroPageAddress, 0x77, 4096));
    // The command line's address and length and the initrd's differ from one another, so swapped
    // fields are noticed.
    ASSERT_TRUE(configure_system(memory, layout.info, 0x20000, 93, InitrdPlacement{0x7ff0000, 0x12345}, 1));
    auto at = [&](std::size_t offset) { return kZeroPageAddress + offset; };
    // These offsets are those of the Linux setup header inside the zero page; 0xaa55 and "HdrS"
    // are the marks by which it is recognised.
    EXPECT_EQ(memory.read_obj<std::uint16_t>(at(0x1fe)).value(), 0xaa55);
    EXPECT_EQ(memory.read_obj<std::uint32_t>(at(0x202)).value(), 0x53726448u);  // "HdrS"
    // 0xff stands for a boot loader without an assigned id.
    EXPECT_EQ(memory.read_obj<std::uint8_t>(at(0x210)).value(), 0xff);
    EXPECT_EQ(memory.read_obj<std::uint32_t>(at(0x218)).value(), 0x7ff0000u);
    EXPECT_EQ(memory.read_obj<std::uint32_t>(at(0x21c)).value(), 0x12345u);
    EXPECT_EQ(memory.read_obj<std::uint32_t>(at(0x228)).value(), 0x20000u);
    // The kernel alignment, 16 MiB.
    EXPECT_EQ(memory.read_obj<std::uint32_t>(at(0x230)).value(), 0x1000000u);
    EXPECT_EQ(memory.read_obj<std::uint32_t>(at(0x238)).value(), 93u);
    // Everything else of the page is zero (the e820 table aside).
    std::vector<std::uint8_t> page(4096);
    ASSERT_TRUE(memory.read(kZeroPageAddress, page));
    for (std::size_t i = 0; i < page.size(); ++i) {
        // The ranges are the fields checked above plus the e820 count at 0x1e8 and its table at
        // 0x2d0. The table has 40 bytes because 128 MiB gives two entries of 20; a change that
        // adds an entry has to widen this range.
        const bool written = (i >= 0x1e8 && i < 0x1e9) || (i >= 0x1fe && i < 0x206) || i == 0x210 ||
                             (i >= 0x218 && i < 0x220) || (i >= 0x228 && i < 0x22c) ||
                             (i >= 0x230 && i < 0x234) || (i >= 0x238 && i < 0x23c) ||
                             (i >= 0x2d0 && i < 0x2d0 + 40);
        if (!written) {
            ASSERT_EQ(page[i], 0) << std::hex << i;
        }
    }
}

// Removes one precondition at a time and checks that the error tells which step failed.
TEST(ConfigureSystemTest, FailuresNameTheirStep) {
    const auto layout = arch_memory_regions(128 * kMiB, std::nullopt, std::nullopt, kPage).value();
    const auto tables_missing =
        configure_system(boot_memory(0x9fc00), layout.info, 0x20000, 1, std::nullopt, 1);
    // This memory ends at 0x9fc00, exactly where the MP tables would start, so not even their
    // first byte fits.
    ASSERT_FALSE(tables_missing);
    // The text puts the inner error in parentheses after the step, so both causes of a failed
    // table setup can be told apart.
    EXPECT_EQ(tables_missing.error().text(), "MpTableSetup(NotEnoughMemory)");
    EXPECT_EQ(configure_system(boot_memory(), layout.info, 0x20000, 1, std::nullopt, 255).error().text(),
              "MpTableSetup(TooManyCpus)");
    // Memory with the tables but without the zero page.
    std::uint8_t host[0x1000];
    const GuestMemory no_zero_page =
        GuestMemory::from_regions({memory::GuestRegion::borrowed(0x9f000, host, sizeof(host)).value()})
            .value();
    // The memory spans 0x9f000 to 0xa0000. The tables for one processor end at 0x9fcf0 and fit,
    // which leaves the zero page as the step that fails.
    EXPECT_EQ(configure_system(no_zero_page, layout.info, 0x20000, 1, std::nullopt, 1).error().kind,
              ConfigureSystemError::Kind::ZeroPageSetup);
}

}  // namespace
}  // namespace vmm::x86_64

// Guest memory: region sets, bounds that cannot wrap, copies across adjacent regions, atomics.

#include "vmm_base/memory/guest_memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace vmm::memory {
namespace {

using Kind = MemoryError::Kind;
// The highest 64-bit address; a range that starts near it shows whether an end computed by
// addition wraps to a low address.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A failed mapping is recorded as a test failure and replaced by an empty memory, so the caller
// can go on without touching a missing value.
GuestMemory make(std::vector<GuestMemory::RegionSpec> specs) {
    auto memory = GuestMemory::anonymous(specs);
    EXPECT_TRUE(memory) << memory.error().text();
    return memory.value_or(GuestMemory{});
}

TEST(GuestMemoryTest, RegionsAreSortedAndOverlapsRefused) {
    // Given in descending order to show the sorting. The regions cover 0 to 0x1fff and 0x3000 to
    // 0x3fff, which leaves a hole from 0x2000 to 0x2fff for the cases below.
    const GuestMemory memory = make({{0x3000, 0x1000}, {0, 0x2000}});
    ASSERT_EQ(memory.region_count(), 2u);
    EXPECT_EQ(memory.regions()[0].start(), 0u);
    EXPECT_EQ(memory.regions()[1].start(), 0x3000u);
    EXPECT_EQ(memory.last_address(), 0x3fffu);
    // No address at all rather than 0, since 0 is the valid last address of a one-byte memory.
    EXPECT_EQ(GuestMemory{}.last_address(), std::nullopt);

    struct Case {
        GuestAddress start;
        std::uint64_t size;
        bool accepted;
    };
    // The first case fills the hole exactly. 0x1fff hits the last byte of the lower region, 0x2000
    // + 0x1001 reaches 0x3000, and 0x3fff is the last byte of the upper one. 0x4000 only touches
    // its neighbour, which is no overlap.
    for (const Case& c : {Case{0x2000, 0x1000, true}, Case{0x1fff, 0x1, false}, Case{0x2000, 0x1001, false},
                          Case{0x3fff, 0x10, false}, Case{0x4000, 0x1000, true}}) {
        auto region = GuestRegion::anonymous(c.start, c.size);
        ASSERT_TRUE(region);
        // The result is a new memory, so each case is tried against the same two regions and not
        // against those accepted before it.
        auto grown = memory.with_region(std::move(*region));
        EXPECT_EQ(grown.has_value(), c.accepted) << std::hex << c.start << "+" << c.size;
        if (!c.accepted) {
            EXPECT_EQ(grown.error().kind, Kind::Overlap);
        }
    }
    // The original handle is untouched by insertions.
    EXPECT_EQ(memory.region_count(), 2u);
}

TEST(GuestMemoryTest, RangesThatWouldWrapAreRefused) {
    EXPECT_EQ(GuestRegion::anonymous(0x1000, 0).error().kind, Kind::InvalidRange);
    std::uint8_t byte = 0;
    // Three bytes from kMax - 1 would need an address past kMax, while one byte at kMax itself
    // fits. There start + size already wraps to 0, so the last address has to be worked out as
    // start + (size - 1).
    EXPECT_EQ(GuestRegion::borrowed(kMax - 1, &byte, 3).error().kind, Kind::InvalidRange);
    auto top = GuestRegion::borrowed(kMax, &byte, 1);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->last(), kMax);

    const GuestMemory memory = make({{0, 0x1000}});
    std::array<std::uint8_t, 16> buffer{};
    // kMax - 3 + 16 wraps to 12, which lies inside the region, so a check of the wrapped end alone
    // would accept it. The write at 0xff8 fails without wrapping: it ends at 0x1008.
    EXPECT_EQ(memory.read(kMax - 3, buffer).error().kind, Kind::OutOfBounds);
    EXPECT_EQ(memory.write(0xff8, buffer).error().kind, Kind::OutOfBounds);
    EXPECT_FALSE(memory.covers(kMax, 2));
    EXPECT_FALSE(memory.slice(0x10, kMax));
    // 0xff0 + 16 is exactly 0x1000, the end of the region, so the last byte used is 0xfff.
    EXPECT_TRUE(memory.covers(0xff0, 16));
    EXPECT_TRUE(memory.covers(0x5000, 0));  // nothing is always covered
}

TEST(GuestMemoryTest, CopiesRunAcrossAdjacentRegionsButNotAcrossHoles) {
    const GuestMemory memory = make({{0, 0x1000}, {0x1000, 0x1000}, {0x3000, 0x1000}});
    std::vector<std::uint8_t> pattern(100);
    // Values run from 1 to 100 and avoid 0, so written bytes differ from fresh memory, which reads
    // as zero.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i + 1);

    // 37 bytes, values 1 to 37, go to the first region and the other 63 to the second, whose first
    // byte is therefore 38.
    ASSERT_TRUE(memory.write(0x1000 - 37, pattern));
    std::vector<std::uint8_t> back(100);
    ASSERT_TRUE(memory.read(0x1000 - 37, back));
    EXPECT_EQ(back, pattern);
    // The bytes landed in both regions' host memory.
    EXPECT_EQ(memory.regions()[0].host()[0x1000 - 37], 1);
    EXPECT_EQ(memory.regions()[1].host()[0], 38);

    // A write reaching into the hole writes nothing at all.
    const auto error = memory.write(0x2000 - 10, pattern);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().kind, Kind::OutOfBounds);
    // The error names where the access began, not 0x2000 where the memory ends.
    EXPECT_EQ(error.error().address, 0x2000u - 10);
    // The first ten bytes would have fitted here. They are still zero because the whole range is
    // checked before anything is copied.
    EXPECT_EQ(memory.regions()[1].host()[0x1000 - 10], 0);

    // A slice must lie in one region.
    EXPECT_FALSE(memory.slice(0x1000 - 4, 8));
    auto slice = memory.slice(0x3000, 0x1000);
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->data(), memory.regions()[2].host());
}

TEST(GuestMemoryTest, ObjectsAndFillsAtUnalignedAddresses) {
    const GuestMemory memory = make({{0, 0x1000}, {0x1000, 0x1000}});
    const std::uint64_t value = 0x1122334455667788;
    // Three of the eight bytes lie in the first region and five in the second. The lowest address
    // holds 0x88, the low byte, as on a little-endian host.
    ASSERT_TRUE(memory.write_obj(0xffd, value));
    EXPECT_EQ(memory.read_obj<std::uint64_t>(0xffd).value(), value);
    EXPECT_EQ(memory.read_obj<std::uint8_t>(0xffd).value(), 0x88);
    EXPECT_FALSE(memory.read_obj<std::uint32_t>(0x1ffe));

    // Fills 0x7f0 to 0x80f. The checks below read the last four bytes filled and the first one
    // beyond them.
    ASSERT_TRUE(memory.fill(0x7f0, 0xab, 0x20));
    EXPECT_EQ(memory.read_obj<std::uint32_t>(0x80c).value(), 0xababababu);
    EXPECT_EQ(memory.read_obj<std::uint8_t>(0x810).value(), 0);
}

TEST(GuestMemoryTest, SixteenBitAtomicsNeedAlignmentAndMemory) {
    const GuestMemory memory = make({{0x10000, 0x1000}});
    // 0x10ffe is the last aligned 16-bit slot of the region. Further down, 0x10001 is in memory
    // but odd, and 0x11000 is even but just past the end.
    ASSERT_TRUE(memory.store_u16(0x10ffe, 0xbeef, std::memory_order_release));
    EXPECT_EQ(memory.load_u16(0x10ffe, std::memory_order_acquire).value(), 0xbeef);
    EXPECT_EQ(memory.read_obj<std::uint16_t>(0x10ffe).value(), 0xbeef);
    EXPECT_EQ(memory.load_u16(0x10001, std::memory_order_relaxed).error().kind, Kind::Misaligned);
    EXPECT_EQ(memory.store_u16(0x11000, 1, std::memory_order_relaxed).error().kind, Kind::OutOfBounds);
}

TEST(GuestMemoryTest, BorrowedAndAdoptedRegionsUseTheGivenHostMemory) {
    void* host = ::mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(host, MAP_FAILED);
    static_cast<std::uint8_t*>(host)[0x1234] = 0x5a;
    {
        // From here the region owns the mapping and unmaps it with its last handle, so the test
        // must not unmap it as well.
        auto region = GuestRegion::adopted(0x80000000, static_cast<std::uint8_t*>(host), 0x2000);
        ASSERT_TRUE(region);
        auto memory = make({{0, 0x1000}}).with_region(std::move(*region));
        ASSERT_TRUE(memory);
        EXPECT_EQ(memory->read_obj<std::uint8_t>(0x80001234).value(), 0x5a);
        EXPECT_EQ(memory->host_address(0x80001234).value(), static_cast<std::uint8_t*>(host) + 0x1234);
    }
    // The adopted mapping went with its last handle.
    std::uint8_t residency = 0;
    // mincore fails with ENOMEM for pages that are not mapped, which tells that the range is gone
    // without reading from it.
    EXPECT_EQ(::mincore(host, 0x1000, &residency), -1);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(GuestMemoryTest, AKeptRegionHoldsItsKeeperUntilItsLastHandleGoes) {
    std::vector<std::uint8_t> host(0x1000, 0x77);
    bool released = false;
    // The deleter only sets the flag; the bytes belong to the vector, which is declared first and
    // so outlives each handle.
    auto keeper = std::shared_ptr<const void>(host.data(), [&released](const void*) { released = true; });
    std::optional<GuestMemory> copy;
    {
        auto region = GuestRegion::kept(0x1000000, host.data(), host.size(), keeper);
        ASSERT_TRUE(region);
        keeper.reset();  // the giver lets go: the region keeps the memory
        auto memory = make({{0, 0x1000}}).with_region(std::move(*region));
        ASSERT_TRUE(memory);
        EXPECT_EQ(memory->read_obj<std::uint8_t>(0x1000010).value(), 0x77);
        copy = *memory;
    }
    EXPECT_FALSE(released);  // a copy of the guest memory still holds it
    copy.reset();
    EXPECT_TRUE(released);
}

TEST(GuestMemoryTest, MappingFailuresShowTheOsErrorAsLogLinesDo) {
    const MemoryError error{
        .kind = MemoryError::Kind::Mmap, .address = 0, .length = 0x1000, .os_error = ENOMEM};
    EXPECT_EQ(error.text(), "cannot map 0x1000 bytes of guest memory: Cannot allocate memory (os error 12)");
}

}  // namespace
}  // namespace vmm::memory

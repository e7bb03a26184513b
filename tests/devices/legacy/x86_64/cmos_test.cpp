// The CMOS index and data ports and the memory sizes they hold.

#include "devices/legacy/x86_64/cmos.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/vmm_log.hpp"

namespace devices::legacy::x86_64 {
namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;

std::uint8_t in(Cmos& cmos, std::uint64_t offset) {
    std::uint8_t byte = 0xee;
    cmos.read(0, offset, std::span(&byte, 1));
    return byte;
}
void out(Cmos& cmos, std::uint64_t offset, std::uint8_t value) {
    cmos.write(0, offset, std::span<const std::uint8_t>(&value, 1));
}
std::uint32_t at(Cmos& cmos, std::uint8_t index) {
    out(cmos, 0, index);
    return in(cmos, 1);
}

TEST(CmosTest, MemorySizes) {
    struct Case {
        std::uint64_t below;
        std::uint64_t above;
        std::uint32_t below_units;  // bytes 0x34, 0x35
        std::uint32_t above_units;  // bytes 0x5b to 0x5d
    };
    const Case cases[] = {
        {512 * kMiB, 0, 0x1f00, 0},
        {0xd0000000, 8 * kGiB, 0xcf00, 0x020000},
        {16 * kMiB, 0, 0, 0},
        {8 * kMiB, 0, 0, 0},                         // below 16 MiB: nothing extended
        {5 * kGiB, 2048 * kGiB, 0xffff, 0xffffff},   // capped
        {128 * kMiB + 0xffff, 0x1ffff, 0x700, 0x1},  // whole 64 KiB units
    };
    for (const auto& c : cases) {
        Cmos cmos(c.below, c.above);
        EXPECT_EQ(at(cmos, 0x34) | at(cmos, 0x35) << 8, c.below_units) << c.below;
        EXPECT_EQ(at(cmos, 0x5b) | at(cmos, 0x5c) << 8 | at(cmos, 0x5d) << 16, c.above_units) << c.above;
    }
}

TEST(CmosTest, IndexAndDataPorts) {
    Cmos cmos(512 * kMiB, 0);
    out(cmos, 0, 0x8f);  // the NMI-disable bit is dropped
    EXPECT_EQ(in(cmos, 0), 0x0f);
    EXPECT_EQ(in(cmos, 1), 0);
    out(cmos, 0, 0x35);
    out(cmos, 1, 0x99);  // the data port is read-only
    EXPECT_EQ(in(cmos, 1), 0x1f);
    for (std::uint64_t offset = 2; offset < 8; ++offset) EXPECT_EQ(in(cmos, offset), 0) << offset;
    // Clock registers read 0: no clock runs.
    EXPECT_EQ(at(cmos, 0x00), 0u);
    EXPECT_EQ(at(cmos, 0x0a), 0u);

    std::uint8_t wide[2] = {0xaa, 0xbb};
    cmos.read(0, 1, wide);
    EXPECT_EQ(wide[0], 0xaa);
    const std::uint8_t index[2] = {0x34, 0x34};
    cmos.write(0, 0, index);
    EXPECT_EQ(in(cmos, 0), 0x0a);
}

// A guest that repeats a refused access gets its first lines logged, then a count, not a line
// per access.
TEST(CmosTest, AGuestRepeatingARefusedAccessIsLoggedBoundedly) {
    tavrok::test_support::CapturedVmmLog log;
    Cmos cmos(128 * kMiB, 0);
    for (int i = 0; i < 1000; ++i) {
        std::uint8_t word[2] = {};
        cmos.read(0, 1, std::span(word, 2));
    }
    const std::string text = log.text();
    std::size_t lines = 0;
    for (auto at = text.find("cmos: unsupported read length"); at != std::string::npos;
         at = text.find("cmos: unsupported read length", at + 1)) {
        ++lines;
    }
    // At most the first 10 and one per power of two up to 1000 (16 to 512), whatever earlier tests
    // of this process counted.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 16u) << text;
    EXPECT_NE(text.find("similar lines suppressed)"), std::string::npos) << text;
}

}  // namespace
}  // namespace devices::legacy::x86_64

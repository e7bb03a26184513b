// The MP tables: structures, checksums and refusals.

#include "vmm/x86_64/mptable.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "boot_fixture.hpp"
#include "vmm/x86_64/layout.hpp"
#include "vmm/x86_64/memory_regions.hpp"
#include "vmm/x86_64/registers.hpp"
#include "vmm/x86_64/system.hpp"
#include "vmm_base/memory/guest_memory.hpp"

namespace vmm::x86_64 {
namespace {

using namespace testing;

// Adds the bytes modulo 256. An MP structure is valid when this sum is 0, since its checksum byte
// is chosen to cancel the others. EXPECT is used because ASSERT cannot return from a function with
// a result.
std::uint8_t byte_sum(const GuestMemory& memory, std::uint64_t address, std::uint64_t length) {
    std::vector<std::uint8_t> bytes(length);
    EXPECT_TRUE(memory.read(address, bytes));
    std::uint8_t sum = 0;
    for (auto b : bytes) sum = static_cast<std::uint8_t>(sum + b);
    return sum;
}

// Reads the tables back from guest memory at fixed addresses, so a moved field fails even when the
// checksums still agree.
TEST(MpTableTest, StructuresAndChecksums) {
    // 254 is the largest count accepted: the I/O APIC's id is cpus + 1, and 255 is the last value
    // its byte can hold.
    for (std::uint32_t cpus : {1U, 2U, 5U, 254U}) {
        SCOPED_TRACE(cpus);
        const GuestMemory memory = boot_memory();
        // The fill makes a byte that setup_mptable skips show up as 0xee and not pass as zero.
        // 0x2000 bytes cover the largest case, 16 + 204 + 20 * 254 = 5300.
        ASSERT_TRUE(memory.fill(kMpTableAddress, 0xee, 0x2000));
        ASSERT_TRUE(setup_mptable(memory, cpus));
        // A 44-byte header, 8 for the bus, 8 for the I/O APIC, 16 * 8 for the interrupts and 2 * 8
        // for the local ones make 204; a processor entry takes 20 more.
        const std::uint64_t table_length = 204 + 20ULL * cpus;

        EXPECT_EQ(memory.read_obj<std::uint32_t>(0x9fc00).value(), 0x5f504d5fu);  // "_MP_"
        // The table follows directly after the 16-byte pointer structure.
        EXPECT_EQ(memory.read_obj<std::uint32_t>(0x9fc04).value(), 0x9fc10u);
        EXPECT_EQ(memory.read_obj<std::uint8_t>(0x9fc08).value(), 1);
        EXPECT_EQ(memory.read_obj<std::uint8_t>(0x9fc09).value(), 4);
        // The signature, address, length and revision bytes add up to 0x275, so 0x75 modulo 256,
        // and 0x75 + 0x8b = 0x100.
        EXPECT_EQ(memory.read_obj<std::uint8_t>(0x9fc0a).value(), 0x8b);
        EXPECT_EQ(byte_sum(memory, 0x9fc00, 16), 0);

        EXPECT_EQ(memory.read_obj<std::uint32_t>(0x9fc10).value(), 0x504d4350u);  // "PCMP"
        EXPECT_EQ(memory.read_obj<std::uint16_t>(0x9fc14).value(), table_length);
        EXPECT_EQ(byte_sum(memory, 0x9fc10, table_length), 0);
        // The two ids, 8 and 12 bytes, are padded with spaces and have no terminator, so the
        // string is built with an explicit length.
        std::array<char, 20> ids{};
        ASSERT_TRUE(memory.read(0x9fc18, std::span(reinterpret_cast<std::uint8_t*>(ids.data()), 20)));
        EXPECT_EQ(std::string(ids.data(), 20), "QV      000000000000");
        EXPECT_EQ(memory.read_obj<std::uint32_t>(0x9fc34).value(), 0xfee00000u);

        // Processors, the bootstrap one first.
        for (std::uint32_t cpu = 0; cpu < cpus; ++cpu) {
            const std::uint64_t at = 0x9fc3c + 20ULL * cpu;
            EXPECT_EQ(memory.read_obj<std::uint8_t>(at).value(), 0);
            EXPECT_EQ(memory.read_obj<std::uint8_t>(at + 1).value(), cpu);
            // Bit 0 marks a usable processor and bit 1 the bootstrap one, hence 3 for the first
            // and 1 for the others.
            EXPECT_EQ(memory.read_obj<std::uint8_t>(at + 3).value(), cpu == 0 ? 3 : 1);
            EXPECT_EQ(memory.read_obj<std::uint32_t>(at + 4).value(), 0x600u);
            EXPECT_EQ(memory.read_obj<std::uint32_t>(at + 8).value(), 0x201u);
        }
        const std::uint64_t bus = 0x9fc3c + 20ULL * cpus;
        EXPECT_EQ(memory.read_obj<std::uint64_t>(bus).value(), 0x2020204153490001u);  // type 1, "ISA   "
        const std::uint64_t ioapic = bus + 8;
        // The processors use ids 0 to cpus - 1, so this id cannot clash with theirs.
        EXPECT_EQ(memory.read_obj<std::uint8_t>(ioapic + 1).value(), cpus + 1);
        EXPECT_EQ(memory.read_obj<std::uint32_t>(ioapic + 4).value(), 0xfec00000u);
        // ISA interrupts map one to one: source irq n goes to pin n of the I/O APIC whose id was
        // checked above.
        for (std::uint64_t irq = 0; irq < 16; ++irq) {
            const std::uint64_t at = ioapic + 8 + 8 * irq;
            EXPECT_EQ(memory.read_obj<std::uint8_t>(at).value(), 3);
            EXPECT_EQ(memory.read_obj<std::uint8_t>(at + 5).value(), irq);
            EXPECT_EQ(memory.read_obj<std::uint8_t>(at + 6).value(), cpus + 1);
            EXPECT_EQ(memory.read_obj<std::uint8_t>(at + 7).value(), irq);
        }
        const std::uint64_t lint = ioapic + 8 + 128;
        // Read as little-endian: entry type 4, then interrupt type 3 (ExtINT) for LINT0 of APIC 0.
        // The next entry has type 1 (NMI) for LINT1 of APIC 0xff, which means all of them.
        EXPECT_EQ(memory.read_obj<std::uint64_t>(lint).value(), 0x0000000000000304u);
        EXPECT_EQ(memory.read_obj<std::uint64_t>(lint + 8).value(), 0x01ff000000000104u);
        // The area ends where its size says; the byte after it is untouched.
        EXPECT_EQ(lint + 16, 0x9fc00 + mptable_size(cpus));
        EXPECT_EQ(memory.read_obj<std::uint8_t>(lint + 16).value(), 0xee);
    }
    EXPECT_EQ(mptable_size(1) + 0x9fc00, 0x9fcf0u);
}

TEST(MpTableTest, Refusals) {
    // With 255 processors the I/O APIC's id would be 256, which does not fit its byte.
    EXPECT_EQ(setup_mptable(boot_memory(), 255).error(), MpTableError::TooManyCpus);
    // Memory ending inside the tables.
    const GuestMemory short_memory = boot_memory(0x9fc00 + 224);
    // Without processors the tables take 16 + 204 = 220 bytes, so 224 are enough; one processor
    // needs 240 and is refused below. The case with two ends exactly at its last byte, 220 + 40.
    EXPECT_TRUE(setup_mptable(short_memory, 0));
    EXPECT_TRUE(setup_mptable(boot_memory(0x9fc00 + 220 + 20 * 2), 2));
    EXPECT_EQ(setup_mptable(short_memory, 1).error(), MpTableError::NotEnoughMemory);
}

}  // namespace
}  // namespace vmm::x86_64

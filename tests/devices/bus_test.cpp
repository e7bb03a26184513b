// Bus insertion rules and routing of accesses to the device that owns an address.

#include "devices/bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace devices {
namespace {

// Records every access; reads answer the offset's low byte in each data byte.
class Recorder final : public BusEndpoint {
public:
    // One entry per call, in call order. The length is the size of the span, so a test can tell
    // whether an access arrived whole.
    struct Access {
        bool write;
        std::uint64_t offset;
        std::size_t length;
    };
    std::vector<Access> accesses;

    void read(std::uint64_t, std::uint64_t offset, std::span<std::uint8_t> data) override {
        accesses.push_back({false, offset, data.size()});
        // The cast keeps the low eight bits, so a read at offset 7 fills the buffer with 7s, and
        // the data shows which offset the device was given.
        for (auto& byte : data) byte = static_cast<std::uint8_t>(offset);
    }
    void write(std::uint64_t, std::uint64_t offset, std::span<const std::uint8_t> data) override {
        accesses.push_back({true, offset, data.size()});
    }
};

// Each call makes a separate device, so an access logged by one cannot be mistaken for another's.
SharedEndpoint recorder() { return vmm::utils::make_locked<Recorder>(); }

// The downcast is unchecked, so only pass endpoints made by recorder().
const Recorder& seen(const SharedEndpoint& device) { return *static_cast<Recorder*>(device.unlocked()); }

TEST(BusTest, InsertRefusesEmptyOverlappingAndWrappingRanges) {
    Bus bus;
    // Ranges are half-open: this one covers 0x70 to 0x77. The insertion at 0x74 falls inside it,
    // while 0x68 + 8 ends exactly at 0x70 and only touches it.
    EXPECT_TRUE(bus.insert(recorder(), 0x70, 8));
    EXPECT_EQ(bus.insert(recorder(), 0x74, 4).error(), BusError::Overlap);
    EXPECT_TRUE(bus.insert(recorder(), 0x68, 8));

    struct Case {
        std::uint64_t base;
        std::uint64_t length;
        // nullopt means the insertion must succeed.
        std::optional<BusError> error;
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // An empty range is refused as Overlap even at 0x100, far from the existing one. kMax - 3 + 8
    // wraps to 4 and is an overflow, but {kMax, 1} is accepted: its end wraps to 0, yet its last
    // address is still kMax.
    const Case cases[] = {
        {0x68, 9, BusError::Overlap},  // its last address 0x70 is the existing base
        {0x6f, 2, BusError::Overlap},    {0x77, 1, BusError::Overlap},
        {0x60, 0x20, BusError::Overlap},  // holds the whole existing range
        {0x78, 1, std::nullopt},         {0x67, 1, std::nullopt},
        {0x100, 0, BusError::Overlap},   {kMax - 3, 8, BusError::RangeOverflow},
        {kMax, 1, std::nullopt},         {kMax - 1, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new bus for each row keeps a range accepted in one row from overlapping those tried in
        // later rows.
        Bus fresh;
        ASSERT_TRUE(fresh.insert(recorder(), 0x70, 8));
        const auto result = fresh.insert(recorder(), c.base, c.length);
        if (c.error) {
            ASSERT_FALSE(result) << std::hex << c.base << "+" << c.length;
            EXPECT_EQ(result.error(), *c.error) << std::hex << c.base << "+" << c.length;
            // A refused insertion must leave the bus as it was, with only the first range.
            EXPECT_EQ(fresh.size(), 1u);
        } else {
            EXPECT_TRUE(result) << std::hex << c.base << "+" << c.length;
        }
    }
}

TEST(BusTest, AccessesReachTheOwnerAtTheirOffset) {
    Bus bus;
    const auto low = recorder();
    const auto high = recorder();
    ASSERT_TRUE(bus.insert(low, 0x60, 5));
    ASSERT_TRUE(bus.insert(high, 0x70, 8));

    // 0xaa differs from the offsets read here, so a byte that still holds it was not written by a
    // device.
    std::uint8_t data[2] = {0xaa, 0xaa};
    EXPECT_TRUE(bus.read(0, 0x77, std::span(data, 1)));
    EXPECT_EQ(data[0], 7);
    // 0x63 - 0x60 gives offset 3, and two bytes reach 0x64, the last address of the five-byte
    // range.
    EXPECT_TRUE(bus.write(0, 0x63, std::span<const std::uint8_t>(data, 2)));
    // Addresses nobody holds: below every range, between ranges, just past a range.
    for (std::uint64_t address : {0x0ULL, 0x5fULL, 0x65ULL, 0x6fULL, 0x78ULL}) {
        // The successful read above left 7 here, so the marker is restored before each miss.
        data[0] = 0xaa;
        EXPECT_FALSE(bus.read(0, address, std::span(data, 1))) << std::hex << address;
        EXPECT_FALSE(bus.write(0, address, std::span<const std::uint8_t>(data, 1))) << std::hex << address;
        EXPECT_EQ(data[0], 0xaa);
    }
    // A count of one also proves that none of the misses above reached a device.
    ASSERT_EQ(seen(high).accesses.size(), 1u);
    EXPECT_FALSE(seen(high).accesses[0].write);
    EXPECT_EQ(seen(high).accesses[0].offset, 7u);
    ASSERT_EQ(seen(low).accesses.size(), 1u);
    EXPECT_TRUE(seen(low).accesses[0].write);
    EXPECT_EQ(seen(low).accesses[0].offset, 3u);
    EXPECT_EQ(seen(low).accesses[0].length, 2u);
}

TEST(BusTest, AnAccessMustLieWhollyInOneRange) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t address;
        std::size_t length;
        bool served;
    };
    // 0x100c + 8 ends at 0x1014, so it is refused although both halves have an owner. From kMax -
    // 1, four bytes would end at address 1 after wrapping.
    const Case cases[] = {
        {0x60, 5, true},     {0x64, 1, true},   {0x64, 2, false},  // one byte past [0x60, 0x65)
        {0x60, 8, false},    {0x77, 1, true},   {0x77, 2, false},
        {0x70, 8, true},     {0x1008, 8, true}, {0x100c, 8, false},    // across two adjacent ranges
        {kMax - 3, 4, true}, {kMax, 1, true},   {kMax - 1, 4, false},  // address + length wraps past 2^64
        {kMax, 8, false},
    };
    for (const auto& c : cases) {
        Bus bus;
        const SharedEndpoint devices[] = {recorder(), recorder(), recorder(), recorder(), recorder()};
        ASSERT_TRUE(bus.insert(devices[0], 0x60, 5));
        ASSERT_TRUE(bus.insert(devices[1], 0x70, 8));
        ASSERT_TRUE(bus.insert(devices[2], 0x1000, 0x10));
        ASSERT_TRUE(bus.insert(devices[3], 0x1010, 0x10));
        ASSERT_TRUE(bus.insert(devices[4], kMax - 3, 4));
        std::vector<std::uint8_t> data(c.length, 0xaa);
        EXPECT_EQ(bus.read(0, c.address, data), c.served) << std::hex << c.address << "+" << c.length;
        EXPECT_EQ(bus.write(0, c.address, data), c.served) << std::hex << c.address << "+" << c.length;
        // Summing over all five devices catches a split or misrouted access: a served row logs one
        // read and one write, a refused row nothing.
        std::size_t touched = 0;
        for (const auto& device : devices) touched += seen(device).accesses.size();
        EXPECT_EQ(touched, c.served ? 2u : 0u) << std::hex << c.address << "+" << c.length;
        if (!c.served) EXPECT_EQ(data, std::vector<std::uint8_t>(c.length, 0xaa));
    }
}

TEST(BusTest, CopiesShareDevicesButNotLaterInsertions) {
    Bus bus;
    const auto device = recorder();
    ASSERT_TRUE(bus.insert(device, 0x1000, 0x1000));
    // The copy is taken between the two insertions, so it knows 0x1000 but not 0x3000.
    const Bus copy = bus;
    ASSERT_TRUE(bus.insert(recorder(), 0x3000, 0x10));
    std::uint8_t byte = 0;
    EXPECT_TRUE(copy.read(0, 0x1001, std::span(&byte, 1)));
    EXPECT_FALSE(copy.read(0, 0x3000, std::span(&byte, 1)));
    EXPECT_TRUE(bus.read(0, 0x3000, std::span(&byte, 1)));
    // The read went through the copy, yet it shows up on the device inserted into the original.
    EXPECT_EQ(seen(device).accesses.size(), 1u);
}

// A device that notices two callers inside it at once.
class Exclusive final : public BusEndpoint {
public:
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // A plain int on purpose: it relies on callers being serialised per device, and lost
    // increments would show in the final total.
    int calls = 0;
    void read(std::uint64_t, std::uint64_t, std::span<std::uint8_t>) override { enter(); }
    void write(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) override { enter(); }

private:
    void enter() {
        // fetch_add returns the count before the increment, so anything but zero means another
        // caller is still inside.
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++calls;
        // The fences keep the compiler from dropping the loop, which holds the caller inside
        // longer and gives a second one more chance to be noticed.
        for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        inside.fetch_sub(1);
    }
};

TEST(BusTest, OneCallerAtATimePerDevice) {
    Bus bus;
    auto device = vmm::utils::make_locked<Exclusive>();
    ASSERT_TRUE(bus.insert(device, 0x100, 1));
    constexpr int kPerThread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread keeps its own copy of the bus, as each vCPU does.
        threads.emplace_back([copy = bus, t] {
            std::uint8_t byte = 0;
            for (int i = 0; i < kPerThread; ++i) {
                // Adding t shifts the parity, so even threads start with a read and odd ones with
                // a write, and the two kinds of access compete.
                if ((i + t) % 2 == 0) {
                    copy.read(static_cast<std::uint64_t>(t), 0x100, std::span(&byte, 1));
                } else {
                    copy.write(static_cast<std::uint64_t>(t), 0x100, std::span<const std::uint8_t>(&byte, 1));
                }
            }
        });
    }
    // Joining first makes the threads' updates to the non-atomic counter visible to the checks
    // below.
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(device.unlocked()->overlapped);
    EXPECT_EQ(device.unlocked()->calls, 4 * kPerThread);
}

}  // namespace
}  // namespace devices

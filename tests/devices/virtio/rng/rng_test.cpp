// The entropy device as the event loop drives it, against the fake driver.

#include <gtest/gtest.h>

#include <algorithm>

#include "devices/virtio/rng/device.hpp"
#include "support/virtio_driver.hpp"
#include "support/vmm_log.hpp"

namespace devices::virtio::rng {
namespace {

using test_support::Buffer;
using test_support::FakeDriver;
using vmm::event_manager::EventManager;

// Runs the entropy device through a real event loop, with a fake driver standing in for the guest.
// A test activates the device, adds descriptor chains to the queue, notifies it and calls run();
// only then does the device write random bytes, return the chains and raise its interrupt. The
// tests then read the used ring, guest memory, the interrupt count and the captured log. Device,
// loop and driver share the one locked device, which is declared first because the constructor
// hands it to the driver and registers it with the loop.
struct RngFixture {
    explicit RngFixture(test_support::GuestArena* arena = nullptr)
        : device(vmm::utils::make_locked<Rng>(Rng::create().value())),
          manager(EventManager::create().value()),
          driver(device, arena) {
        EXPECT_TRUE(manager.add_handler(device));
    }
    // Activates and lets the loop swap the activate eventfd for the queue's.
    test_support::DriverQueue& activate() {
        // One queue of 16 entries. The single event expected from the following run is the
        // activation itself, so after this call a test's own run() counts only what the test
        // caused.
        driver.activate({16});
        EXPECT_EQ(manager.run_with_timeout(0).value_or(0), 1u);
        return driver.queue(0);
    }
    // The zero timeout keeps a test from waiting when nothing is ready. An error from the loop
    // also reads as 0, which is why tests check the results of a pass as well as its count.
    std::size_t run() { return manager.run_with_timeout(0).value_or(0); }

    vmm::utils::Locked<Rng> device;
    EventManager manager;
    FakeDriver driver;
};

bool all_zero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
}

// The device takes the chain as one run of bytes whatever the direction of its descriptors: 64 + 0
// + 64 gives the used length of 128. The zero-length descriptor in the middle must neither end the
// chain nor receive a byte.
TEST(RngTest, FillsEveryDescriptorOfTheChainReadableOnesIncluded) {
    RngFixture f;
    auto& queue = f.activate();
    auto& arena = f.driver.arena();
    const GuestAddress readable = arena.allocate(64), empty = arena.allocate(8),
                       writable = arena.allocate(64);
    const auto head = queue.add({{readable, 64}, {empty, 0, true}, {writable, 64, true}});
    f.driver.notify(0);
    EXPECT_EQ(f.run(), 1u);
    const auto used = queue.take_used();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].id, head);
    EXPECT_EQ(used[0].len, 128u);
    EXPECT_FALSE(all_zero(arena.get(readable, 64)));
    EXPECT_FALSE(all_zero(arena.get(writable, 64)));
    // The descriptor claims length 0 although 8 bytes are allocated behind it, so a write that
    // ignored the length would show up here.
    EXPECT_TRUE(all_zero(arena.get(empty, 8)));
    EXPECT_EQ(f.driver.interrupt_count(), 1u);
    EXPECT_EQ(f.driver.read32(test_support::reg::kInterruptStatus), VIRTIO_MMIO_INT_VRING);
}

// Both notifications add to the counter of the same eventfd, so the loop sees one ready event, and
// that one pass has to find both chains by itself.
TEST(RngTest, NotificationsBeforeTheLoopRunsAreServedInOnePassWithOneInterrupt) {
    RngFixture f;
    auto& queue = f.activate();
    queue.add({{f.driver.arena().allocate(16), 16, true}});
    f.driver.notify(0);
    queue.add({{f.driver.arena().allocate(16), 16, true}});
    f.driver.notify(0);
    EXPECT_EQ(f.run(), 1u);
    EXPECT_EQ(queue.take_used().size(), 2u);
    EXPECT_EQ(f.driver.interrupt_count(), 1u);
    // Nothing is left for the loop.
    EXPECT_EQ(f.run(), 0u);
    // Called directly, the request handler answers false when the queue holds nothing. The count
    // of 0 checked next shows that such a call raises no interrupt, and that the earlier reading
    // of 1 used up what it reported.
    EXPECT_FALSE(f.device.lock()->process_req());
    EXPECT_EQ(f.driver.interrupt_count(), 0u);
}

TEST(RngTest, LongDescriptorsAreFilledInPiecesAndOutsideOnesRefusedTheChainReturned) {
    tavrok::test_support::CapturedVmmLog log;
    // More guest memory than the longest descriptor claims. It is mapped without reserving it:
    // only what the device writes is ever touched.
    constexpr std::uint64_t kMemory = (std::uint64_t{4} << 30) + (64 << 20);
    // Declared before the fixture that works in it, so it is destroyed after it.
    test_support::GuestArena big(kMemory);
    RngFixture f(&big);
    auto& queue = f.activate();
    auto& arena = f.driver.arena();
    const GuestAddress first = arena.allocate(32);
    // 32 MiB plus 0xffffffff bytes ends just under 4 GiB + 32 MiB, below kMemory at 4 GiB + 64
    // MiB, so the whole claim of the first case lies in guest memory.
    const GuestAddress inside = 32 << 20;  // past everything the arena hands out here
    const GuestAddress end = kMemory;
    struct Case {
        const char* name;
        Buffer claim;
        std::uint32_t used;  // with the 32 bytes of the first descriptor
    };
    const Case cases[] = {
        // A pass fills it up to its byte budget, in pieces of bounded size.
        {"4 GiB inside memory", {inside, 0xffffffff, true}, static_cast<std::uint32_t>(Rng::kPassBytes)},
        // The bytes written before the failure.
        {"runs past the end", {end - 8, 64, true}, 32},
        {"outside memory", {end + 0x1000, 4096, true}, 32},
    };
    // Keeps the first case meaningful if the constants change: the pass must need several pieces,
    // and what remains for the second descriptor after the first one's 32 bytes must not be a
    // whole number of pieces, so a partial last piece is covered too.
    static_assert(Rng::kPassBytes > 2 * Rng::kPieceSize && (Rng::kPassBytes - 32) % Rng::kPieceSize != 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The good 32-byte descriptor comes first in each chain, so a refused second one shows as
        // a used length of exactly 32 and not 0. In the second case 8 of the 64 claimed bytes are
        // inside memory, yet none of them count.
        const auto head = queue.add({{first, 32, true}, c.claim});
        f.driver.notify(0);
        EXPECT_EQ(f.run(), 1u);
        const auto used = queue.take_used();
        ASSERT_EQ(used.size(), 1u);
        EXPECT_EQ(used[0].id, head);
        EXPECT_EQ(used[0].len, c.used);
        // Holds for the first case only; the other two stop at 32 and have no filled range to look
        // at.
        if (c.used > 32) {
            // Every piece landed in its own place, and nothing past the last one.
            const std::uint64_t filled = c.used - 32;
            // The 512 extra bytes are the margin in which a write past the budget would be seen.
            const auto bytes = arena.get(c.claim.addr, filled + 512);
            std::uint64_t random_up_to = 0;  // the first 512-byte block left all zeros
            // Walks in 512-byte blocks, since that many random bytes are practically never all
            // zero while a skipped piece would be. The last block is cut at filled: with filled at
            // 1000 the blocks are 0-511 and 512-999, and random_up_to ends at 1024, hence the
            // check for at least filled.
            while (random_up_to < filled &&
                   !std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(random_up_to),
                                bytes.begin() + static_cast<std::ptrdiff_t>(
                                                    std::min<std::uint64_t>(random_up_to + 512, filled)),
                                [](auto b) { return b == 0; }))
                random_up_to += 512;
            EXPECT_GE(random_up_to, filled) << "no random bytes from " << random_up_to;
            EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(filled), bytes.end(),
                                    [](auto b) { return b == 0; }));
        }
        // A pass that spent its budget comes back once; nothing keeps the loop busy.
        for (int pass = 0; pass < 4 && f.run() > 0; ++pass) {
        }
        // The drain loop above gives up after four passes, so this fails if the device still has
        // events by then.
        EXPECT_EQ(f.run(), 0u);
        EXPECT_TRUE(queue.take_used().empty());
    }
    // Looked up once after the loop, as the two refused cases are the ones expected to log it.
    EXPECT_TRUE(log.contains("Failed to write slice: "));
}

// A pass is limited both in bytes and in chains. 200 chains of 8 bytes are only 1600 bytes, far
// less than the 512 KiB a single chain gets in the first case, so there the number of chains has
// to end the pass.
TEST(RngTest, OnePassServesABoundedShareAndTheLoopComesBackForTheRest) {
    struct Case {
        const char* name;
        std::size_t chains;
        std::uint32_t length;
        std::uint32_t expected_used_len;  // what each chain comes back with
    };
    const std::vector<Case> cases = {
        {"many bytes", 5, 512 << 10, 512 << 10},
        {"many chains", 200, 8, 8},
        {"one chain longer than a pass", 1, 3 << 20, static_cast<std::uint32_t>(Rng::kPassBytes)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RngFixture f;
        // Activates by hand because 200 single-descriptor chains do not fit the 16 entries that
        // RngFixture::activate() sets up.
        f.driver.activate({256});
        EXPECT_EQ(f.run(), 1u);
        auto& queue = f.driver.queue(0);
        for (std::size_t i = 0; i < c.chains; ++i)
            queue.add({{f.driver.arena().allocate(c.length), c.length, true}});
        f.driver.notify(0);
        // The first pass stops at its budget ...
        EXPECT_EQ(f.run(), 1u);
        std::vector<std::uint32_t> lengths;
        for (const auto& used : queue.take_used()) lengths.push_back(used.len);
        std::size_t served = lengths.size();
        // With a single chain the first pass already returns it, cut to the byte budget, so there
        // is no remainder to ask for.
        if (c.chains > 1) EXPECT_LT(served, c.chains);
        // ... and the loop, without another notification, serves the rest.
        for (int pass = 0; pass < 100 && f.run() > 0; ++pass) {
            // Each run() in the loop condition is one pass and its chains are collected here. The
            // limit of 100 passes keeps a device that never goes idle from hanging the test.
            for (const auto& used : queue.take_used()) {
                lengths.push_back(used.len);
                ++served;
            }
        }
        EXPECT_EQ(served, c.chains);
        EXPECT_EQ(f.run(), 0u);
        // Holds for chains from every pass: the budget delays whole chains in the first two cases,
        // and only the chain longer than a pass comes back short.
        for (const auto length : lengths) EXPECT_EQ(length, c.expected_used_len);
    }
}

TEST(RngTest, QueueEventAfterResetIsSpuriousAndConsumed) {
    tavrok::test_support::CapturedVmmLog log;
    RngFixture f;
    auto& queue = f.activate();
    // Writing 0 to the status register is how a virtio driver resets a device.
    f.driver.write32(test_support::reg::kStatus, 0);
    EXPECT_FALSE(f.device.lock()->is_activated());
    queue.add({{f.driver.arena().allocate(16), 16, true}});
    f.driver.notify(0);
    EXPECT_EQ(f.run(), 1u);
    EXPECT_EQ(queue.used_idx(), 0);
    EXPECT_TRUE(log.contains("rng: The device is not yet activated. Spurious event received: "));
    // No event is left, so the spurious one was consumed although its chain was not served.
    EXPECT_EQ(f.run(), 0u);
    // A second activation serves the queue as soon as the guest notifies it.
    f.driver.activate({16});
    auto& again = f.driver.queue(0);
    again.add({{f.driver.arena().allocate(16), 16, true}});
    f.driver.notify(0);
    // The loop has not run since the activation, so its event and the queue's may both be pending
    // and the count is not fixed at 1. This one run must still serve the chain.
    EXPECT_GE(f.run(), 1u);
    EXPECT_EQ(again.take_used().size(), 1u);
}

TEST(RngTest, ConfigurationSpaceAndActivationChecks) {
    tavrok::test_support::CapturedVmmLog log;
    auto rng = Rng::create();
    ASSERT_TRUE(rng);
    std::array<std::uint8_t, 4> data{1, 2, 3, 4};
    rng->read_config(0, data);
    // The buffer keeps its old contents: a refused read writes nothing, not even zeros.
    EXPECT_EQ(data, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_TRUE(log.contains("rng: invalid request to read config space"));
    rng->write_config(0x1a, data);
    EXPECT_TRUE(log.contains("rng: guest driver attempted to write device config (offset=1a, len=4)"));
    // Bit 32 is VIRTIO_F_VERSION_1, the only feature offered.
    EXPECT_EQ(rng->device_features(), std::uint64_t{1} << 32);
    EXPECT_EQ(rng->queue_max_sizes(), std::vector<std::uint16_t>{256});

    test_support::GuestArena arena;
    auto interrupt = DeviceInterrupt::create(test_support::in_kernel_irq_chip(), "rng");
    ASSERT_TRUE(interrupt);
    // One queue more than the device has. activate() is called directly here, without the driver,
    // and must fail before the device counts as activated.
    std::vector<ActiveQueue> two;
    for (int i = 0; i < 2; ++i)
        two.push_back(
            {std::make_shared<vmm::utils::EventFd>(vmm::utils::EventFd::create().value()), Queue(256)});
    auto activated = rng->activate(arena.memory(), *interrupt, std::move(two));
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error().debug_text(), "BadActivate");
    EXPECT_TRUE(log.contains("Cannot perform activate. Expected 1 queue(s), got 2"));
    EXPECT_FALSE(rng->is_activated());
}

}  // namespace
}  // namespace devices::virtio::rng

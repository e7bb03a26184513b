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

struct RngFixture {
    RngFixture()
        : device(vmm::utils::make_locked<Rng>(Rng::create().value())),
          manager(EventManager::create().value()),
          driver(device) {
        EXPECT_TRUE(manager.add_handler(device));
    }
    // Activates and lets the loop swap the activate eventfd for the queue's.
    test_support::DriverQueue& activate() {
        driver.activate({16});
        EXPECT_EQ(manager.run_with_timeout(0).value_or(0), 1u);
        return driver.queue(0);
    }
    std::size_t run() { return manager.run_with_timeout(0).value_or(0); }

    vmm::utils::Locked<Rng> device;
    EventManager manager;
    FakeDriver driver;
};

bool all_zero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
}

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
    EXPECT_TRUE(all_zero(arena.get(empty, 8)));
    EXPECT_EQ(f.driver.interrupt_count(), 1u);
    EXPECT_EQ(f.driver.read32(test_support::reg::kInterruptStatus), VIRTIO_MMIO_INT_VRING);
}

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
    EXPECT_FALSE(f.device.lock()->process_req());
    EXPECT_EQ(f.driver.interrupt_count(), 0u);
}

TEST(RngTest, DescriptorsClaimingMoreThanGuestMemoryAreBoundedAndTheChainReturned) {
    tavrok::test_support::CapturedVmmLog log;
    RngFixture f;
    auto& queue = f.activate();
    auto& arena = f.driver.arena();
    const GuestAddress first = arena.allocate(32);
    const GuestAddress end = 16 << 20;  // the arena's memory ends here
    struct Case {
        const char* name;
        Buffer claim;
    };
    const Case cases[] = {
        {"4 GiB inside memory", {arena.allocate(16), 0xffffffff, true}},
        {"runs past the end", {end - 8, 64, true}},
        {"outside memory", {end + 0x1000, 4096, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto head = queue.add({{first, 32, true}, c.claim});
        f.driver.notify(0);
        EXPECT_EQ(f.run(), 1u);
        const auto used = queue.take_used();
        ASSERT_EQ(used.size(), 1u);
        EXPECT_EQ(used[0].id, head);
        EXPECT_EQ(used[0].len, 32u);  // the bytes written before the failure
        EXPECT_EQ(f.run(), 0u);       // and nothing keeps the loop busy
    }
    EXPECT_TRUE(log.contains("Failed to write slice: "));
}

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
        if (c.chains > 1) EXPECT_LT(served, c.chains);
        // ... and the loop, without another notification, serves the rest.
        for (int pass = 0; pass < 100 && f.run() > 0; ++pass) {
            for (const auto& used : queue.take_used()) {
                lengths.push_back(used.len);
                ++served;
            }
        }
        EXPECT_EQ(served, c.chains);
        EXPECT_EQ(f.run(), 0u);
        for (const auto length : lengths) EXPECT_EQ(length, c.expected_used_len);
    }
}

TEST(RngTest, QueueEventAfterResetIsSpuriousAndConsumed) {
    tavrok::test_support::CapturedVmmLog log;
    RngFixture f;
    auto& queue = f.activate();
    f.driver.write32(test_support::reg::kStatus, 0);
    EXPECT_FALSE(f.device.lock()->is_activated());
    queue.add({{f.driver.arena().allocate(16), 16, true}});
    f.driver.notify(0);
    EXPECT_EQ(f.run(), 1u);
    EXPECT_EQ(queue.used_idx(), 0);
    EXPECT_TRUE(log.contains("rng: The device is not yet activated. Spurious event received: "));
    EXPECT_EQ(f.run(), 0u);
    // A second activation serves the queue as soon as the guest notifies it.
    f.driver.activate({16});
    auto& again = f.driver.queue(0);
    again.add({{f.driver.arena().allocate(16), 16, true}});
    f.driver.notify(0);
    EXPECT_GE(f.run(), 1u);
    EXPECT_EQ(again.take_used().size(), 1u);
}

TEST(RngTest, ConfigurationSpaceAndActivationChecks) {
    tavrok::test_support::CapturedVmmLog log;
    auto rng = Rng::create();
    ASSERT_TRUE(rng);
    std::array<std::uint8_t, 4> data{1, 2, 3, 4};
    rng->read_config(0, data);
    EXPECT_EQ(data, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_TRUE(log.contains("rng: invalid request to read config space"));
    rng->write_config(0x1a, data);
    EXPECT_TRUE(log.contains("rng: guest driver attempted to write device config (offset=1a, len=4)"));
    EXPECT_EQ(rng->device_features(), std::uint64_t{1} << 32);
    EXPECT_EQ(rng->queue_max_sizes(), std::vector<std::uint16_t>{256});

    test_support::GuestArena arena;
    auto interrupt = DeviceInterrupt::create(test_support::in_kernel_irq_chip(), "rng");
    ASSERT_TRUE(interrupt);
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

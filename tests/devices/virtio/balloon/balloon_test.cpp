// The balloon's free-page reporting against the fake driver: reported pages are released (an
// anonymous page reads zeros afterwards), ranges outside memory are skipped, reset is refused.

#include <gtest/gtest.h>

#include "devices/virtio/balloon/device.hpp"
#include "support/virtio_driver.hpp"
#include "support/vmm_log.hpp"

namespace devices::virtio::balloon {
namespace {

using test_support::Buffer;
using test_support::FakeDriver;
using vmm::event_manager::EventManager;
namespace reg = test_support::reg;

// Drives a balloon device through a fake virtio driver and an event manager that the test pumps by
// hand. The fixture registers the device, activates five queues of 64 entries and consumes the
// activation event, so a test starts with nothing pending. A test then posts buffers, notifies,
// calls run() to let the device handle the event, and looks at the used ring, guest memory,
// interrupt count or log. The configuration test uses a bare device instead.
struct BalloonFixture {
    BalloonFixture()
        : device(vmm::utils::make_locked<Balloon>(Balloon::create().value())),
          manager(EventManager::create().value()),
          driver(device) {
        EXPECT_TRUE(manager.add_handler(device));
        driver.activate({64, 64, 64, 64, 64});
        EXPECT_EQ(run(), 1u);  // the activate event
    }
    // The zero timeout keeps a test from blocking when nothing is pending. An error is folded into
    // 0, so it reads as "no event" and fails the checks that expect 1.
    std::size_t run() { return manager.run_with_timeout(0).value_or(0); }
    // Gives a page-aligned page filled with a non-zero byte, so that a released page, which reads
    // zeros, can be told from an untouched one.
    GuestAddress page_with(std::uint8_t value) {
        const GuestAddress page = driver.arena().allocate(4096, 4096);
        EXPECT_TRUE(driver.memory().fill(page, value, 4096));
        return page;
    }

    // Members are initialised in this order, and driver is built from device, so device has to
    // stay first.
    vmm::utils::Locked<Balloon> device;
    EventManager manager;
    FakeDriver driver;
};

TEST(BalloonTest, ReportedPagesAreReleasedRangeByRange) {
    BalloonFixture f;
    auto& arena = f.driver.arena();
    // Never reported: it shows that the release does not spill over into other pages.
    const GuestAddress kept = f.page_with(0x11);
    const GuestAddress first = f.page_with(0x22), second = f.page_with(0x33);
    auto& reporting = f.driver.queue(kReportingQueue);
    // Both ranges go into one chain, so a single used element carrying this head answers for the
    // two.
    const auto head = reporting.add({{first, 4096, true}, {second, 4096, true}});
    f.driver.notify(kReportingQueue);
    EXPECT_EQ(f.run(), 1u);
    const auto used = reporting.take_used();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].id, head);
    EXPECT_EQ(used[0].len, 0u);
    EXPECT_EQ(arena.get(first, 4096), std::vector<std::uint8_t>(4096, 0));
    EXPECT_EQ(arena.get(second, 4096), std::vector<std::uint8_t>(4096, 0));
    EXPECT_EQ(arena.get(kept, 4096), std::vector<std::uint8_t>(4096, 0x11));
    EXPECT_EQ(f.driver.interrupt_count(), 1u);
    // An empty reporting queue: no interrupt.
    f.driver.notify(kReportingQueue);
    EXPECT_EQ(f.run(), 1u);
    // Zero although one interrupt was seen above: reading the count also clears it.
    EXPECT_EQ(f.driver.interrupt_count(), 0u);
}

TEST(BalloonTest, RangesOutsideGuestMemoryAreSkippedAndTheChainReturned) {
    tavrok::test_support::CapturedVmmLog log;
    BalloonFixture f;
    auto& arena = f.driver.arena();
    const GuestAddress end = 16 << 20;
    // With memory ending at 16 MiB, this is 0xfff000, the last whole page inside it.
    const GuestAddress last_page = end - 4096;
    ASSERT_TRUE(f.driver.memory().fill(last_page, 0x44, 4096));
    const GuestAddress released = f.page_with(0x55);
    auto& reporting = f.driver.queue(kReportingQueue);
    // The first range starts inside memory but runs 4096 bytes past its end; the second starts a
    // page beyond it; the third starts at 2^64 - 11, so its end wraps round to 4085. Only the
    // fourth is valid, and it comes last to show that a skipped range does not stop the rest of
    // the chain.
    reporting.add({{last_page, 8192, true},
                   {end + 4096, 4096, true},
                   {~std::uint64_t{0} - 10, 4096, true},
                   {released, 4096, true}});
    f.driver.notify(kReportingQueue);
    EXPECT_EQ(f.run(), 1u);
    ASSERT_EQ(reporting.take_used().size(), 1u);
    // The straddling range is skipped whole, not clipped: its half inside memory keeps the old
    // bytes.
    EXPECT_EQ(arena.get(last_page, 4096), std::vector<std::uint8_t>(4096, 0x44));
    EXPECT_EQ(arena.get(released, 4096), std::vector<std::uint8_t>(4096, 0));
    EXPECT_TRUE(log.contains("balloon: reported range outside guest memory skipped"));
}

TEST(BalloonTest, OtherQueuesAreConsumedWithoutTouchingTheirRings) {
    tavrok::test_support::CapturedVmmLog log;
    BalloonFixture f;
    for (std::size_t i : {kInflateQueue, kDeflateQueue, kStatsQueue, kPageHintingQueue}) {
        SCOPED_TRACE(i);
        auto& queue = f.driver.queue(static_cast<std::uint32_t>(i));
        queue.add({{f.page_with(1), 4096}});
        f.driver.notify(static_cast<std::uint32_t>(i));
        EXPECT_EQ(f.run(), 1u);
        // The chain stays on the ring unanswered, although the event itself was handled.
        EXPECT_EQ(queue.used_idx(), 0);
        EXPECT_EQ(f.driver.interrupt_count(), 0u);
        EXPECT_EQ(f.run(), 0u);  // the notification was consumed
    }
    EXPECT_TRUE(log.contains("balloon: unsupported inflate queue event"));
    EXPECT_TRUE(log.contains("balloon: unsupported deflate queue event"));
    EXPECT_TRUE(log.contains("balloon: stats queue event (ignored)"));
    EXPECT_TRUE(log.contains("balloon: unsupported page-hinting queue event"));
}

TEST(BalloonTest, ResetIsRefusedAndTheDeviceKeepsServing) {
    BalloonFixture f;
    f.driver.write32(reg::kStatus, 0);
    // The refused reset leaves a non-zero status instead of clearing it to 0.
    EXPECT_EQ(f.driver.read32(reg::kStatus), 0x8fu);
    EXPECT_TRUE(f.device.lock()->is_activated());
    auto& reporting = f.driver.queue(kReportingQueue);
    reporting.add({{f.page_with(9), 4096, true}});
    f.driver.notify(kReportingQueue);
    EXPECT_EQ(f.run(), 1u);
    EXPECT_EQ(reporting.take_used().size(), 1u);
}

TEST(BalloonTest, ConfigurationSpaceAndActivationChecks) {
    tavrok::test_support::CapturedVmmLog log;
    auto balloon = Balloon::create();
    ASSERT_TRUE(balloon);
    EXPECT_EQ(balloon->device_features(), (std::uint64_t{1} << 32) | 0x2a);
    std::array<std::uint8_t, 4> data{7, 7, 7, 7};
    balloon->read_config(0, data);
    EXPECT_EQ(data, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    data = {7, 7, 7, 7};
    // Only bytes 14 and 15 lie inside the 16-byte space, so two bytes are filled and the tail of
    // the buffer keeps its 7s.
    balloon->read_config(14, data);
    EXPECT_EQ(data, (std::array<std::uint8_t, 4>{0, 0, 7, 7}));
    data = {7, 7, 7, 7};
    balloon->read_config(16, data);
    EXPECT_EQ(data, (std::array<std::uint8_t, 4>{7, 7, 7, 7}));
    EXPECT_TRUE(log.contains("Failed to read config space"));
    balloon->write_config(4, data);
    EXPECT_TRUE(log.contains("balloon: guest driver attempted to write device config (offset=4, len=4)"));

    test_support::GuestArena arena;
    // One queue too few and one too many. The message includes the count, so the second round
    // cannot pass on the log line of the first.
    for (std::size_t count : {4u, 6u}) {
        auto interrupt = DeviceInterrupt::create(test_support::in_kernel_irq_chip(), "balloon");
        std::vector<ActiveQueue> queues;
        for (std::size_t i = 0; i < count; ++i) {
            queues.push_back(
                {std::make_shared<vmm::utils::EventFd>(vmm::utils::EventFd::create().value()), Queue(256)});
        }
        auto activated = balloon->activate(arena.memory(), *interrupt, std::move(queues));
        ASSERT_FALSE(activated);
        EXPECT_EQ(activated.error().kind, ActivateError::Kind::BadActivate);
        EXPECT_TRUE(
            log.contains("Cannot perform activate. Expected 5 queue(s), got " + std::to_string(count)));
    }
}

}  // namespace
}  // namespace devices::virtio::balloon

// The MMIO transport's register file and driver-status machine, driven as a guest driver does,
// in front of a device that records what reaches it.

#include "devices/virtio/mmio.hpp"

#include <gtest/gtest.h>

#include <array>

#include "support/virtio_driver.hpp"
#include "support/vmm_log.hpp"

namespace devices::virtio {
namespace {

using test_support::FakeDriver;
namespace reg = test_support::reg;

// A device that keeps what the transport hands it.
class RecordingDevice final : public VirtioDevice {
public:
    std::uint64_t device_features() const override { return offered; }
    std::uint64_t driver_features() const override { return acked; }
    void set_driver_features(std::uint64_t features) override { acked = features; }
    std::uint32_t device_type() const override { return 4; }
    std::string_view device_name() const override { return "recording"; }
    // Two queues, with limits 16 and 8. The tests below lean on these numbers: selector 2 is the
    // first one with no queue behind it, and activation always hands over two queues.
    std::vector<std::uint16_t> queue_max_sizes() const override { return {16, 8}; }
    void read_config(std::uint64_t offset, std::span<std::uint8_t> data) override {
        config_reads.push_back({offset, data.size()});
        // The fill value differs from the 0xaa 0xbb that the width test preloads, so a read that
        // reached the device can be told from a buffer left alone.
        for (auto& b : data) b = 0x42;
    }
    void write_config(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        config_writes.push_back({offset, data.size()});
    }
    std::expected<void, ActivateError> activate(GuestMemory, std::shared_ptr<DeviceInterrupt> interrupt,
                                                std::vector<ActiveQueue> queues) override {
        // Counted rather than flagged, so that a second activation shows up as 2.
        ++activations;
        received = std::move(queues);
        // The held interrupt doubles as the activated state: is_activated() is a null check on it,
        // and a successful reset() ends that state by dropping it.
        held_interrupt = std::move(interrupt);
        return {};
    }
    bool is_activated() const override { return held_interrupt != nullptr; }
    bool reset() override {
        // Counted before the refusal check, so a refused reset still shows. A refusal returns with
        // the queues and the interrupt still held, which keeps is_activated() true.
        ++resets;
        if (!resettable) return false;
        held_interrupt.reset();
        received.clear();
        return true;
    }
    std::optional<VirtioShmRegion> shm_region() const override { return shm; }

    // VERSION_1 is bit 32 and so falls in feature page 1. EVENT_IDX is bit 29 and shares page 0
    // with bits 0 and 1, which makes the low page 0x20000003.
    std::uint64_t offered = (std::uint64_t{1} << VIRTIO_F_VERSION_1) | (1u << VIRTIO_RING_F_EVENT_IDX) | 0x3;
    std::uint64_t acked = 0;
    bool resettable = true;
    std::optional<VirtioShmRegion> shm;
    int activations = 0;
    int resets = 0;
    std::vector<std::pair<std::uint64_t, std::size_t>> config_reads, config_writes;
    std::vector<ActiveQueue> received;
    std::shared_ptr<DeviceInterrupt> held_interrupt;
};

struct Fixture {
    // Members are initialized in declaration order, so device must stay declared before driver,
    // which is built from it.
    Fixture() : device(vmm::utils::make_locked<RecordingDevice>()), driver(device) {}
    // The reference outlives this call, so no guard is held while a test inspects the device and
    // the transport goes on calling into it.
    RecordingDevice& dev() { return *device.unlocked(); }
    vmm::utils::Locked<RecordingDevice> device;
    FakeDriver driver;
};

TEST(MmioTransportTest, IdentityRegistersAndQueueMaximums) {
    Fixture f;
    // The bytes 0x76 0x69 0x72 0x74 spell "virt" when the register is read as little-endian.
    EXPECT_EQ(f.driver.read32(reg::kMagicValue), 0x74726976u);
    EXPECT_EQ(f.driver.read32(reg::kVersion), 2u);
    EXPECT_EQ(f.driver.read32(reg::kDeviceId), 4u);
    EXPECT_EQ(f.driver.read32(0x00c), 0u);
    // A maximum of 0 tells the driver that a queue does not exist. The selectors cover both real
    // queues, the first index past them and the largest 32-bit value.
    for (auto [sel, max] : {std::pair{0u, 16u}, {1u, 8u}, {2u, 0u}, {0xffffffffu, 0u}}) {
        f.driver.write32(reg::kQueueSel, sel);
        EXPECT_EQ(f.driver.read32(reg::kQueueNumMax), max) << sel;
        EXPECT_EQ(f.driver.read32(reg::kQueueReady), 0u);
    }
    EXPECT_EQ(f.driver.read32(reg::kConfigGeneration), 0u);
}

TEST(MmioTransportTest, AccessesNarrowerThanFourBytes) {
    tavrok::test_support::CapturedVmmLog log;
    Fixture f;
    std::array<std::uint8_t, 2> data{0xaa, 0xbb};
    // Goes to the transport directly because the driver's read32 is four bytes wide. A refused
    // read leaves the caller's buffer as it was, and the log gives the offset and the width.
    f.driver.transport().lock()->read(0, reg::kMagicValue, data);
    EXPECT_EQ(data, (std::array<std::uint8_t, 2>{0xaa, 0xbb}));
    EXPECT_TRUE(log.contains("invalid virtio mmio read: 0x0:0x2"));
    // Configuration space takes any width, in any state for reads.
    f.driver.read_config(0, data);
    EXPECT_EQ(data, (std::array<std::uint8_t, 2>{0x42, 0x42}));
    ASSERT_EQ(f.dev().config_reads.size(), 1u);
    EXPECT_EQ(f.dev().config_reads[0], (std::pair<std::uint64_t, std::size_t>{0, 2}));
    // A narrow register write changes nothing.
    const std::uint8_t one = 1;
    f.driver.transport().lock()->write(0, reg::kStatus, std::span(&one, 1));
    // A four-byte write of 1 would have set ACKNOWLEDGE, so a status of 0 shows that the narrow
    // write was dropped whole.
    EXPECT_EQ(f.driver.read32(reg::kStatus), 0u);
    EXPECT_TRUE(log.contains("invalid virtio mmio write: 0x70:0x1"));
    // Configuration writes need DRIVER without FAILED.
    f.driver.transport().lock()->write(0, reg::kConfig + 4, std::span(&one, 1));
    // The status is still 0 here, so the write stops in the transport and the device sees nothing.
    EXPECT_TRUE(f.dev().config_writes.empty());
    // The status is climbed one bit at a time: ACKNOWLEDGE (1), then ACKNOWLEDGE with DRIVER (3).
    // Writing 3 first would skip a step.
    f.driver.write32(reg::kStatus, 1);
    f.driver.write32(reg::kStatus, 3);
    f.driver.transport().lock()->write(0, reg::kConfig + 4, std::span(&one, 1));
    ASSERT_EQ(f.dev().config_writes.size(), 1u);
    // The device receives offsets relative to the start of configuration space, so kConfig + 4
    // arrives as 4.
    EXPECT_EQ(f.dev().config_writes[0], (std::pair<std::uint64_t, std::size_t>{4, 1}));
}

TEST(MmioTransportTest, FeaturePages) {
    tavrok::test_support::CapturedVmmLog log;
    Fixture f;
    f.dev().offered = 0x3;  // nothing above bit 31
    f.driver.write32(reg::kDeviceFeaturesSel, 0);
    EXPECT_EQ(f.driver.read32(reg::kDeviceFeatures), 0x3u);
    f.driver.write32(reg::kDeviceFeaturesSel, 1);
    EXPECT_EQ(f.driver.read32(reg::kDeviceFeatures), 0x1u);  // VERSION_1 forced on
    f.driver.write32(reg::kDeviceFeaturesSel, 2);
    // The feature word has 64 bits, so only pages 0 and 1 exist. Any higher page selected here
    // reads as 0 and leaves a log line.
    EXPECT_EQ(f.driver.read32(reg::kDeviceFeatures), 0u);
    EXPECT_TRUE(log.contains("Received request for unknown features page."));

    f.driver.write32(reg::kStatus, 1);
    f.driver.write32(reg::kStatus, 3);
    f.driver.write32(reg::kDriverFeaturesSel, 0);
    f.driver.write32(reg::kDriverFeatures, 0x7);  // bit 2 is not offered
    // Bits that were not offered are masked off and the rest is kept: 0x7 & 0x3 = 0x3. The log
    // line shows the value as written, 7.
    EXPECT_EQ(f.dev().acked, 0x3u);
    EXPECT_TRUE(log.contains("Received acknowledge request for unknown feature: 7"));
    f.driver.write32(reg::kDriverFeaturesSel, 3);
    f.driver.write32(reg::kDriverFeatures, 0xffffffff);
    EXPECT_TRUE(log.contains("Cannot acknowledge unknown features page: 3"));
    EXPECT_EQ(f.dev().acked, 0x3u);
    // 0xb adds FEATURES_OK (8) to 3, and from then on the acknowledged features are frozen.
    f.driver.write32(reg::kStatus, 0xb);
    f.driver.write32(reg::kDriverFeaturesSel, 1);
    // Bit 0 of page 1 is VERSION_1, which this device was just seen to offer, so the refusal comes
    // from the state and not from the bit.
    f.driver.write32(reg::kDriverFeatures, 1);
    EXPECT_EQ(f.dev().acked, 0x3u);
    EXPECT_TRUE(log.contains("ack virtio features in invalid state 0xb"));
}

TEST(MmioTransportTest, StatusMachineActivatesExactlyOnce) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> writes;
        std::uint32_t status;
        int activations;
    };
    // Bits: ACKNOWLEDGE 1, DRIVER 2, DRIVER_OK 4, FEATURES_OK 8, FAILED 0x80. An accepted step
    // stores the written value, which is why 0x4 after 0xb reads back as 0x4. A write that skips a
    // step is ignored, so 0xb after 1 leaves 1. FAILED is ORed into the current status, 3 | 0x80 =
    // 0x83, and a later 0 no longer clears it.
    const std::vector<Case> cases = {
        {"the driver's sequence", {1, 3, 0xb, 0xf}, 0xf, 1},
        {"DRIVER_OK written twice", {1, 3, 0xb, 0xf, 0xf}, 0xf, 1},
        {"DRIVER_OK alone after FEATURES_OK", {1, 3, 0xb, 0x4}, 0x4, 1},
        {"a skipped step", {1, 0xb}, 0x1, 0},
        {"DRIVER first", {2}, 0, 0},
        {"FAILED from any state", {1, 3, 0x80}, 0x83, 0},
        {"no reset after FAILED", {1, 0x80, 0}, 0x81, 0},
        {"reset on the way", {1, 3, 0, 1}, 0x1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Status and activation count both persist in a fixture, so each case needs its own.
        Fixture f;
        for (auto value : c.writes) f.driver.write32(reg::kStatus, value);
        EXPECT_EQ(f.driver.read32(reg::kStatus), c.status);
        EXPECT_EQ(f.dev().activations, c.activations);
    }
}

TEST(MmioTransportTest, ActivationHandsOverTheQueuesAsProgrammed) {
    Fixture f;
    // Negotiation has to come first: queue registers written at status 0 are refused, as
    // QueueRegistersOutsideTheirState shows.
    f.driver.negotiate();
    auto& q0 = f.driver.setup_queue(0, 16);
    f.driver.setup_queue(1, 4);
    // Selects queue 0 explicitly, since the ready register answers for the selected queue and
    // queue 1 was set up last.
    f.driver.write32(reg::kQueueSel, 0);
    EXPECT_EQ(f.driver.read32(reg::kQueueReady), 1u);
    f.driver.driver_ok();
    ASSERT_EQ(f.dev().received.size(), 2u);
    const Queue& q = f.dev().received[0].queue;
    EXPECT_EQ(q.size, 16);
    EXPECT_EQ(q.max_size, 16);
    EXPECT_TRUE(q.ready);
    EXPECT_EQ(q.desc_table, q0.desc_table);
    EXPECT_EQ(q.avail_ring, q0.avail_ring);
    EXPECT_EQ(q.used_ring, q0.used_ring);
    EXPECT_TRUE(q.event_idx);
    // The driver may choose a size below the maximum: queue 1 allows 8 and gets 4.
    EXPECT_EQ(f.dev().received[1].queue.size, 4);
    // Compares pointers, not values: the device must hold the very eventfd that the transport
    // signals on a notify write, or it would never wake.
    EXPECT_EQ(f.dev().received[0].event.get(), f.driver.transport().lock()->queue_evts()[0].get());
    // After activation queue writes are taken silently and change nothing.
    f.driver.write32(reg::kQueueSel, 0);
    f.driver.write32(reg::kQueueNum, 2);
    // The same read gave 1 before activation. The size of 2 written above does not reach the
    // device's queue either, which stays at 16.
    EXPECT_EQ(f.driver.read32(reg::kQueueReady), 0u);
    EXPECT_EQ(f.dev().received[0].queue.size, 16);
    // Without EVENT_IDX acknowledged the queues do not use it.
    Fixture g;
    // The mask has every bit set except EVENT_IDX, so that is the one offered feature left out.
    g.driver.activate({16, 8}, ~(std::uint64_t{1} << VIRTIO_RING_F_EVENT_IDX));
    EXPECT_FALSE(g.dev().received[0].queue.event_idx);
}

TEST(MmioTransportTest, QueueRegistersOutsideTheirState) {
    tavrok::test_support::CapturedVmmLog log;
    Fixture f;
    f.driver.write32(reg::kQueueSel, 0);
    f.driver.write32(reg::kQueueNum, 16);
    EXPECT_TRUE(log.contains("update virtio queue in invalid state 0x0"));
    f.driver.negotiate();
    // No queue has index 7. The writes that follow are dropped and do not spill into queue 0 or 1.
    f.driver.write32(reg::kQueueSel, 7);
    f.driver.write32(reg::kQueueNum, 16);
    f.driver.write32(reg::kQueueReady, 1);
    EXPECT_EQ(f.driver.read32(reg::kQueueReady), 0u);
    f.driver.driver_ok();
    // Activation does not wait for ready queues: both are handed over although neither was
    // programmed.
    ASSERT_EQ(f.dev().received.size(), 2u);
    EXPECT_EQ(f.dev().received[0].queue.size, 0);  // never written in its state
    EXPECT_FALSE(f.dev().received[0].queue.ready);
}

TEST(MmioTransportTest, NotifyAndInterruptAcknowledge) {
    tavrok::test_support::CapturedVmmLog log;
    Fixture f;
    // Notification works even at status 0. The written value is the queue index, and the transport
    // signals that queue's eventfd once.
    f.driver.write32(reg::kQueueNotify, 1);
    EXPECT_EQ(f.driver.transport().lock()->queue_evts()[1]->read().value_or(0), 1u);
    f.driver.write32(reg::kQueueNotify, 2);
    EXPECT_TRUE(log.contains("invalid queue index for notification: 2"));

    auto interrupt = f.driver.transport().lock()->interrupt();
    // Ring (1) and configuration (2) causes are combined, so the status register reads 3.
    ASSERT_TRUE(interrupt->raise(VIRTIO_MMIO_INT_VRING | VIRTIO_MMIO_INT_CONFIG));
    EXPECT_TRUE(f.driver.take_interrupt());
    EXPECT_EQ(f.driver.read32(reg::kInterruptStatus), 3u);
    f.driver.write32(reg::kInterruptAck, 1);  // before DRIVER_OK: ignored
    EXPECT_EQ(f.driver.read32(reg::kInterruptStatus), 3u);
    f.driver.activate({16, 8});
    f.driver.write32(reg::kInterruptAck, 1);
    // Acknowledging clears just the bits written: 3 with bit 0 cleared leaves 2, the configuration
    // cause. Activation itself had left the pending causes alone.
    EXPECT_EQ(f.driver.read32(reg::kInterruptStatus), 2u);
    // The bus's interrupt entry ORs the mask in and signals.
    ASSERT_TRUE(f.driver.transport().lock()->interrupt(1));
    EXPECT_TRUE(f.driver.take_interrupt());
    EXPECT_EQ(f.driver.read32(reg::kInterruptStatus), 3u);
}

TEST(MmioTransportTest, SharedMemoryRegisters) {
    tavrok::test_support::CapturedVmmLog log;
    struct Case {
        bool region;
        std::uint32_t sel;
        std::uint32_t len_low, len_high, base_low, base_high;
    };
    // A length of all ones with a zero base means that no region exists. Selectors 0 and 1 both
    // reach the device's region, while 5 finds none.
    const Case cases[] = {
        {false, 0, 0xffffffff, 0xffffffff, 0, 0},
        {true, 0, 0x20000000, 0, 0x0, 0x1},
        {true, 1, 0x20000000, 0, 0x0, 0x1},
        {true, 5, 0xffffffff, 0xffffffff, 0, 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        // The second value is the reported base and the third the length: 0x100000000 splits into
        // low 0 and high 1, and 0x20000000 fits the low half.
        if (c.region) f.dev().shm = VirtioShmRegion{0x7f0000000000, 0x100000000, 0x20000000};
        f.driver.write32(reg::kShmSel, c.sel);
        EXPECT_EQ(f.driver.read32(reg::kShmLenLow), c.len_low);
        EXPECT_EQ(f.driver.read32(reg::kShmLenHigh), c.len_high);
        EXPECT_EQ(f.driver.read32(reg::kShmBaseLow), c.base_low);
        EXPECT_EQ(f.driver.read32(reg::kShmBaseHigh), c.base_high);
        // An offset inside the length register but not at its start reads as 0 and is logged.
        EXPECT_EQ(f.driver.read32(0x0b2), 0u);
    }
    EXPECT_TRUE(log.contains("invalid shm region offset"));
}

TEST(MmioTransportTest, ResetGivesFreshQueuesOrMarksTheDeviceFailed) {
    Fixture f;
    f.driver.activate({16, 8});
    // Moves the selector off 0 so that the reset has something to undo. Left on page 1, the read
    // below would give 1 instead of the low 32 bits of the offer.
    f.driver.write32(reg::kDeviceFeaturesSel, 1);
    f.driver.write32(reg::kStatus, 0);
    EXPECT_EQ(f.dev().resets, 1);
    EXPECT_FALSE(f.dev().is_activated());
    EXPECT_EQ(f.driver.read32(reg::kStatus), 0u);
    EXPECT_EQ(f.driver.read32(reg::kDeviceFeatures),
              static_cast<std::uint32_t>(f.dev().offered));  // selector back to 0
    // The driver can negotiate again, and the device activates a second time.
    f.driver.activate({16, 8});
    EXPECT_EQ(f.dev().activations, 2);
    // A queue kept from the first activation could carry an old position; a fresh one starts at 0.
    EXPECT_EQ(f.dev().received[0].queue.next_avail, 0);

    Fixture g;
    g.dev().resettable = false;
    g.driver.activate({16, 8});
    g.driver.write32(reg::kQueueSel, 1);
    g.driver.write32(reg::kStatus, 0);
    // The refused reset ORs FAILED into the running status: 0xf | 0x80 = 0x8f.
    EXPECT_EQ(g.driver.read32(reg::kStatus), 0x8fu);
    EXPECT_TRUE(g.dev().is_activated());
    EXPECT_EQ(g.driver.read32(reg::kQueueNumMax), 8u);  // registers unchanged: QueueSel is still 1
    g.driver.write32(reg::kStatus, 0);
    EXPECT_EQ(g.dev().resets, 1);  // a FAILED device is never reset again
}

TEST(MmioTransportTest, IrqLineIsSetOnlyBeforeActivation) {
    tavrok::test_support::CapturedVmmLog log;
    Fixture f;
    f.driver.transport().lock()->set_irq_line(5);
    EXPECT_EQ(f.driver.transport().lock()->interrupt()->irq_line(), 5u);
    f.driver.activate({16, 8});
    f.driver.transport().lock()->set_irq_line(9);
    EXPECT_EQ(f.driver.transport().lock()->interrupt()->irq_line(), 5u);
    EXPECT_TRUE(log.contains("Cannot change irq_line of activated device"));
}

TEST(IrqChipTest, SetIrqSignalsTheEventfdAndIgnoresTheLine) {
    legacy::KvmIoapic chip;
    auto event = vmm::utils::EventFd::create();
    ASSERT_TRUE(event);
    ASSERT_TRUE(chip.set_irq(std::nullopt, &*event));
    ASSERT_TRUE(chip.set_irq(77, &*event));
    // An eventfd adds up signals until it is read, so two set_irq calls, one without a line and
    // one with 77, give a single read of 2.
    EXPECT_EQ(event->read().value_or(0), 2u);
    // A missing eventfd comes back as an error value, even with a valid line number.
    auto missing = chip.set_irq(5, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, DeviceError::Kind::FailedSignalingUsedQueue);
    EXPECT_EQ(missing.error().debug_text(), "FailedSignalingUsedQueue(EventFd not set up for irq line)");
    // The chip claims no MMIO range of its own: base and size are both 0.
    EXPECT_EQ(chip.mmio_base(), 0u);
    EXPECT_EQ(chip.mmio_size(), 0u);
}

}  // namespace
}  // namespace devices::virtio

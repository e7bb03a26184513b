#include "vmm/device_manager/kvm/mmio.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "devices/legacy/kvmioapic.hpp"

namespace vmm::device_manager::kvm {
namespace {

using devices::virtio::ActivateError;
using devices::virtio::ActiveQueue;
using devices::virtio::DeviceInterrupt;
using devices::virtio::VirtioDevice;

// A device with `queues` queues of 16 entries.
class QueuesDevice final : public VirtioDevice {
public:
    explicit QueuesDevice(std::size_t queues, std::uint32_t type = 4) : queues_(queues), type_(type) {}
    std::uint64_t device_features() const override { return 0; }
    std::uint64_t driver_features() const override { return 0; }
    void set_driver_features(std::uint64_t) override {}
    std::uint32_t device_type() const override { return type_; }
    std::string_view device_name() const override { return "queues"; }
    // The length of this vector is the queue count the transport sees; `QueuesDevice(3)` returns
    // {16, 16, 16} and leads to three ioeventfds.
    std::vector<std::uint16_t> queue_max_sizes() const override {
        return std::vector<std::uint16_t>(queues_, 16);
    }
    void read_config(std::uint64_t, std::span<std::uint8_t> data) override {
        std::memset(data.data(), 0, data.size());
    }
    void write_config(std::uint64_t, std::span<const std::uint8_t>) override {}
    // Succeeds without keeping the memory, interrupt or queues, and `is_activated` stays false;
    // the tests stop at registration and never run a queue.
    std::expected<void, ActivateError> activate(memory::GuestMemory, std::shared_ptr<DeviceInterrupt>,
                                                std::vector<ActiveQueue>) override {
        return {};
    }
    bool is_activated() const override { return false; }

private:
    std::size_t queues_;
    std::uint32_t type_;
};

// Records what a registration asks of KVM; refuses the call named by `refuse`.
class RecordingKvm final : public MmioKvm {
public:
    struct IoEvent {
        int fd;
        std::uint64_t address;
        std::uint32_t length;
        std::uint64_t data;
    };
    struct IrqFd {
        int fd;
        std::uint32_t gsi;
    };
    std::vector<IoEvent> ioevents;
    std::vector<IrqFd> irqfds;
    // Each call checks this before recording, so a refused call returns its errno and leaves no
    // entry in the vectors.
    enum class Refuse { Nothing, IoEvent, IrqFd } refuse = Refuse::Nothing;

    std::expected<void, int> register_ioeventfd(int fd, std::uint64_t address, std::uint32_t length,
                                                std::uint64_t data) override {
        if (refuse == Refuse::IoEvent) return std::unexpected(EINVAL);
        ioevents.push_back({fd, address, length, data});
        return {};
    }
    std::expected<void, int> register_irqfd(int fd, std::uint32_t gsi) override {
        if (refuse == Refuse::IrqFd) return std::unexpected(EBADF);
        irqfds.push_back({fd, gsi});
        return {};
    }
};

struct Fixture {
    // The lambda gives the region spec a name, because the span needs an object to point at while
    // the memory is made.
    memory::GuestMemory memory = [] {
        const memory::GuestMemory::RegionSpec spec{0, 0x10000};
        return memory::GuestMemory::anonymous(std::span(&spec, 1)).value();
    }();
    devices::legacy::SharedIrqChip irq_chip = utils::make_locked<devices::legacy::KvmIoapic>();
    MmioDeviceRegistry registry;
    RecordingKvm kvm;
    Cmdline cmdline{kCmdlineCapacity};

    // The default id may repeat: tests attach several devices as "dev" to one registry and expect
    // success.
    std::expected<MmioDeviceInfo, MmioRegistryError> attach(std::size_t queues, std::string id = "dev") {
        devices::virtio::SharedVirtioDevice device = utils::make_locked<QueuesDevice>(queues);
        return attach_mmio_device(registry, kvm, memory, cmdline, id, irq_chip, device);
    }
};

TEST(MmioDeviceRegistry, HandsOutElevenWindowsAndLinesThenNothing) {
    Fixture f;
    for (std::uint32_t i = 0; i < 11; ++i) {
        auto info = f.attach(1, "dev" + std::to_string(i));
        ASSERT_TRUE(info) << i << ": " << info.error().text();
        EXPECT_EQ(info->window, 0xd0000000 + 0x1000 * i);
        EXPECT_EQ(info->irq, 5 + i);
        EXPECT_EQ(info->id, "dev" + std::to_string(i));
    }
    EXPECT_EQ(f.registry.devices().back().window, 0xd000a000u);
    EXPECT_EQ(f.registry.devices().back().irq, 15u);

    // Taken before the twelfth attempt, so the checks below can show that the failure added
    // nothing.
    const auto ioevents = f.kvm.ioevents.size();
    const auto irqfds = f.kvm.irqfds.size();
    const std::string line(f.cmdline.as_str());
    auto twelfth = f.attach(1);
    ASSERT_FALSE(twelfth);
    EXPECT_EQ(twelfth.error().kind, MmioRegistryError::Kind::IrqsExhausted);
    EXPECT_EQ(twelfth.error().text(), "IrqsExhausted");
    // Nothing consumed, nothing registered, nothing added.
    EXPECT_EQ(f.registry.next_window(), 0xd000b000u);
    // The counter rests one past the last usable line; 16 is never handed out.
    EXPECT_EQ(f.registry.next_irq(), 16u);
    EXPECT_EQ(f.registry.bus().size(), 11u);
    EXPECT_EQ(f.kvm.ioevents.size(), ioevents);
    EXPECT_EQ(f.kvm.irqfds.size(), irqfds);
    EXPECT_EQ(f.cmdline.as_str(), line);
}

TEST(MmioDeviceRegistry, OneIoEventPerQueueAtQueueNotifyAndOneIrqFd) {
    Fixture f;
    ASSERT_TRUE(f.attach(1));
    // Drops the first device's records so that index 0 below is the second device's first queue.
    f.kvm.ioevents.clear();
    f.kvm.irqfds.clear();
    ASSERT_TRUE(f.attach(3));
    ASSERT_EQ(f.kvm.ioevents.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // All queues share one address, the second window 0xd0001000 plus 0x50. The data value,
        // equal to the queue index, is what tells them apart.
        EXPECT_EQ(f.kvm.ioevents[i].address, 0xd0001050u);
        EXPECT_EQ(f.kvm.ioevents[i].length, 4u);
        EXPECT_EQ(f.kvm.ioevents[i].data, i);
        EXPECT_GE(f.kvm.ioevents[i].fd, 0);
    }
    EXPECT_NE(f.kvm.ioevents[0].fd, f.kvm.ioevents[1].fd);
    EXPECT_NE(f.kvm.ioevents[1].fd, f.kvm.ioevents[2].fd);
    ASSERT_EQ(f.kvm.irqfds.size(), 1u);
    EXPECT_EQ(f.kvm.irqfds[0].gsi, 6u);
    EXPECT_NE(f.kvm.irqfds[0].fd, f.kvm.ioevents[0].fd);
}

TEST(MmioDeviceRegistry, TheTransportServesItsWindowOnTheBus) {
    Fixture f;
    ASSERT_TRUE(f.attach(2));
    ASSERT_TRUE(f.attach(1));
    const devices::Bus& bus = f.registry.bus();
    for (std::uint64_t base : {0xd0000000ull, 0xd0001000ull}) {
        std::uint32_t magic = 0;
        // The four bytes are read in host order; on a little-endian host 0x74726976 is stored as
        // 76 69 72 74.
        ASSERT_TRUE(bus.read(0, base, std::span(reinterpret_cast<std::uint8_t*>(&magic), 4)));
        EXPECT_EQ(magic, 0x74726976u);  // "virt"
        std::uint32_t device_id = 0;
        ASSERT_TRUE(bus.read(0, base + 8, std::span(reinterpret_cast<std::uint8_t*>(&device_id), 4)));
        // 4 is the default `type` of `QueuesDevice`, so the value comes from the device behind the
        // transport.
        EXPECT_EQ(device_id, 4u);
    }
    std::uint32_t nothing = 0;
    // Two devices end at 0xd0001fff, so the next window has no range and the read reports failure.
    EXPECT_FALSE(bus.read(0, 0xd0002000, std::span(reinterpret_cast<std::uint8_t*>(&nothing), 4)));
}

TEST(MmioDeviceRegistry, CommandLineEntriesInLowerCaseHex) {
    Fixture f;
    ASSERT_TRUE(MmioDeviceRegistry::append_cmdline_entry(f.cmdline, 0xd0000000, 5));
    // The address has a hex letter after the leading digits, while the line number is printed in
    // decimal.
    ASSERT_TRUE(MmioDeviceRegistry::append_cmdline_entry(f.cmdline, 0xd000a000, 15));
    EXPECT_EQ(f.cmdline.as_str(), "virtio_mmio.device=4K@0xd0000000:5 virtio_mmio.device=4K@0xd000a000:15");

    // The attach adds the entry of the window it used.
    Fixture g;
    // Text already on the line stays in front, and each entry follows after one space.
    ASSERT_TRUE(g.cmdline.insert_str("console=hvc0"));
    ASSERT_TRUE(g.attach(1));
    ASSERT_TRUE(g.attach(1));
    EXPECT_EQ(g.cmdline.as_str(),
              "console=hvc0 virtio_mmio.device=4K@0xd0000000:5 virtio_mmio.device=4K@0xd0001000:6");

    // A line without room refuses the entry.
    Cmdline small(20);
    // The entry is 34 characters long, more than the capacity of 20.
    auto refused = MmioDeviceRegistry::append_cmdline_entry(small, 0xd0000000, 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, MmioRegistryError::Kind::Cmdline);
    EXPECT_EQ(refused.error().text(),
              "Cmdline(Command line inserting string would make command line too long)");
    // The insert is all or nothing; no truncated entry remains.
    EXPECT_EQ(small.as_str(), "");
}

TEST(MmioDeviceRegistry, KvmRefusalsEndTheRegistrationWithoutConsumingTheWindow) {
    struct Case {
        RecordingKvm::Refuse refuse;
        MmioRegistryError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases{
        {RecordingKvm::Refuse::IoEvent, MmioRegistryError::Kind::RegisterIoEvent, "RegisterIoEvent("},
        {RecordingKvm::Refuse::IrqFd, MmioRegistryError::Kind::RegisterIrqFd, "RegisterIrqFd("},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.kvm.refuse = c.refuse;
        auto refused = f.attach(2);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        // Only the prefix is compared, leaving the wording of the inner error open.
        EXPECT_TRUE(refused.error().text().starts_with(c.text)) << refused.error().text();
        EXPECT_EQ(f.registry.next_window(), 0xd0000000u);
        EXPECT_EQ(f.registry.next_irq(), 5u);
        EXPECT_EQ(f.registry.bus().size(), 0u);
        EXPECT_EQ(f.cmdline.as_str(), "");
        // Retrying on the same fixture shows that the failed attach did not use up its window or
        // line: the next device gets the first of both.
        f.kvm.refuse = RecordingKvm::Refuse::Nothing;
        auto next = f.attach(1);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->window, 0xd0000000u);
        EXPECT_EQ(next->irq, 5u);
    }
}

}  // namespace
}  // namespace vmm::device_manager::kvm

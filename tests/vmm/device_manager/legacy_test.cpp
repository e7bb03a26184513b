// The legacy device set: which device answers which port, and its interrupt and reset eventfds.

#include "vmm/device_manager/legacy.hpp"

#include <gtest/gtest.h>

namespace vmm::device_manager {
namespace {

using utils::EventFd;

struct Set {
    EventFd reset = EventFd::create().value();
    LegacyDeviceSet legacy;

    explicit Set(std::vector<utils::Locked<Serial>> serials = {})
        : legacy(LegacyDeviceSet::create(utils::make_locked<Cmos>(512ULL << 20, 0), std::move(serials),
                                         reset.try_clone().value())
                     .value()) {
        EXPECT_TRUE(legacy.register_devices());
    }
    std::optional<std::uint8_t> in(std::uint64_t port) {
        std::uint8_t byte = 0xee;
        if (!legacy.pio_bus().read(0, port, std::span(&byte, 1))) return std::nullopt;
        return byte;
    }
    bool out(std::uint64_t port, std::uint8_t value) {
        return legacy.pio_bus().write(0, port, std::span<const std::uint8_t>(&value, 1));
    }
    // The base of the range holding `port`, when one does.
    std::optional<std::uint64_t> base(std::uint64_t port) {
        std::uint64_t found = 0;
        if (legacy.pio_bus().find(port, &found) == nullptr) return std::nullopt;
        return found;
    }
};

TEST(LegacyDeviceSetTest, PortMapWithoutAConfiguredSerial) {
    Set set;
    EXPECT_EQ(set.legacy.pio_bus().size(), 5u);
    // The CMOS: index then data.
    EXPECT_EQ(set.base(0x77), 0x70u);
    EXPECT_TRUE(set.out(0x70, 0x35));
    EXPECT_EQ(set.in(0x71), 0x1f);
    EXPECT_EQ(set.in(0x78), std::nullopt);
    // The keyboard controller's status at 0x64, the last of its five ports.
    EXPECT_EQ(set.in(0x64), 0x10);
    EXPECT_EQ(set.base(0x60), 0x60u);
    EXPECT_EQ(set.in(0x65), std::nullopt);
    // COM1 is absent; COM2 to COM4 are sinks that answer as fresh UARTs.
    EXPECT_EQ(set.in(0x3fa), std::nullopt);
    for (std::uint64_t base : {0x2f8, 0x3e8, 0x2e8}) {
        EXPECT_EQ(set.in(base + 2), 0xc1) << std::hex << base;
        EXPECT_EQ(set.in(base + 5), 0x60) << std::hex << base;
        EXPECT_EQ(set.base(base + 7), base);
    }
}

TEST(LegacyDeviceSetTest, SinksRaiseTheirSlotsInterrupt) {
    Set set;
    for (std::size_t slot = 1; slot < 4; ++slot) {
        const std::uint64_t base = kComPorts[slot].base;
        EXPECT_TRUE(set.out(base + 1, 0x02));
        EXPECT_TRUE(set.out(base, 'x'));  // output goes nowhere, the interrupt still rises
        EXPECT_EQ(set.legacy.com_evt(slot).read().value_or(0), 1u) << slot;
    }
    // COM1's eventfd exists without a device.
    EXPECT_EQ(set.legacy.com_evt(0).read().error(), EAGAIN);
}

TEST(LegacyDeviceSetTest, AConfiguredSerialBecomesCom1WithItsOwnInterrupt) {
    const EventFd irq = EventFd::create().value();
    auto serial = utils::make_locked<Serial>(irq.try_clone().value());
    Set set({serial});
    EXPECT_EQ(set.legacy.pio_bus().size(), 6u);
    EXPECT_EQ(set.base(0x3fd), 0x3f8u);
    EXPECT_TRUE(set.out(0x3f9, 0x02));
    EXPECT_TRUE(set.out(0x3f8, 'x'));
    // The set's COM1 eventfd is the serial's own counter.
    EXPECT_EQ(set.legacy.com_evt(0).read().value_or(0), 1u);
    EXPECT_TRUE(set.legacy.pio_bus().find(0x3f8)->device.same_object(serial));
}

TEST(LegacyDeviceSetTest, KeyboardResetAndInterrupt) {
    Set set;
    EXPECT_TRUE(set.out(0x64, 0xfe));
    EXPECT_EQ(set.reset.read().value_or(0), 1u);
    EXPECT_TRUE(set.out(0x60, 0xf4));
    EXPECT_EQ(set.legacy.keyboard_evt().read().value_or(0), 1u);
    EXPECT_EQ(set.in(0x60), 0xfa);
}

TEST(LegacyDeviceSetTest, RegisteringTwiceIsRefused) {
    Set set;
    const auto again = set.legacy.register_devices();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Overlap");
}

}  // namespace
}  // namespace vmm::device_manager

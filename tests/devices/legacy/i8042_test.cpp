// The keyboard controller: the reset command, the command byte, output port and acknowledgements.

#include "devices/legacy/i8042.hpp"

#include <gtest/gtest.h>

#include "support/vmm_log.hpp"

namespace devices::legacy {
namespace {

using vmm::utils::EventFd;

struct Controller {
    EventFd reset = EventFd::create().value();
    EventFd keyboard = EventFd::create().value();
    I8042 device{reset.try_clone().value(), keyboard.try_clone().value()};

    std::uint8_t in(std::uint64_t offset) {
        std::uint8_t byte = 0xee;
        device.read(0, offset, std::span(&byte, 1));
        return byte;
    }
    void out(std::uint64_t offset, std::uint8_t value) {
        device.write(0, offset, std::span<const std::uint8_t>(&value, 1));
    }
    static std::uint64_t count(const EventFd& evt) { return evt.read().value_or(0); }
};

TEST(I8042Test, ResetCommandSignalsOncePerWrite) {
    Controller kbc;
    kbc.out(4, 0xfe);
    EXPECT_EQ(Controller::count(kbc.reset), 1u);
    EXPECT_EQ(Controller::count(kbc.reset), 0u);
    kbc.out(4, 0xfe);
    kbc.out(4, 0xfe);
    EXPECT_EQ(Controller::count(kbc.reset), 2u);
    // The reset command is not a data byte and writes nothing else.
    EXPECT_EQ(Controller::count(kbc.keyboard), 0u);
    EXPECT_EQ(kbc.in(4), 0x10);
    // The data port's 0xfe is acknowledged, not a reset.
    kbc.out(0, 0xfe);
    EXPECT_EQ(Controller::count(kbc.reset), 0u);
}

TEST(I8042Test, CommandByteAndOutputPort) {
    Controller kbc;
    EXPECT_EQ(kbc.in(4), 0x10);
    EXPECT_EQ(kbc.in(0), 0);  // nothing to read
    kbc.out(4, 0x20);
    EXPECT_EQ(kbc.in(4) & 1, 1);
    EXPECT_EQ(kbc.in(0), 0x05);
    EXPECT_EQ(kbc.in(4) & 1, 0);
    EXPECT_EQ(kbc.in(0), 0);

    kbc.out(4, 0x60);
    EXPECT_EQ(kbc.in(4), 0x18);  // a command byte is expected
    kbc.out(0, 0x47);
    EXPECT_EQ(kbc.in(4), 0x10);
    kbc.out(4, 0x20);
    EXPECT_EQ(kbc.in(0), 0x47);

    kbc.out(4, 0xd1);
    kbc.out(0, 0x03);
    kbc.out(4, 0xd0);
    EXPECT_EQ(kbc.in(0), 0x03);
    EXPECT_EQ(Controller::count(kbc.keyboard), 0u);  // completing a command raises nothing

    // Unknown commands and ports, and wider accesses, change nothing.
    kbc.out(4, 0xaa);
    kbc.out(2, 0x20);
    const std::uint8_t wide[2] = {0x20, 0x20};
    kbc.device.write(0, 4, wide);
    EXPECT_EQ(kbc.in(4), 0x10);
}

TEST(I8042Test, DataBytesAreAcknowledged) {
    tavrok::test_support::CapturedVmmLog log;
    Controller kbc;
    kbc.out(0, 0xed);
    EXPECT_EQ(kbc.in(4) & 1, 1);
    EXPECT_EQ(kbc.in(0), 0xfa);
    EXPECT_EQ(Controller::count(kbc.keyboard), 1u);

    // With the keyboard interrupt disabled by the guest, only a warning.
    kbc.out(4, 0x60);
    kbc.out(0, 0x04);
    kbc.out(0, 0xf4);
    EXPECT_EQ(kbc.in(0), 0xfa);
    EXPECT_EQ(Controller::count(kbc.keyboard), 0u);
    EXPECT_TRUE(
        log.contains("devices::legacy::i8042: Failed to trigger i8042 kbd interrupt (disabled by guest OS)"))
        << log.text();
}

TEST(I8042Test, FailedResetSignalIsLogged) {
    tavrok::test_support::CapturedVmmLog log;
    Controller kbc;
    // A counter one below its limit cannot take another write.
    ASSERT_TRUE(kbc.reset.write(0xfffffffffffffffeULL));
    kbc.out(4, 0xfe);
    EXPECT_TRUE(log.contains(
        "devices::legacy::i8042: Failed to trigger i8042 reset event: Resource temporarily unavailable"))
        << log.text();
    EXPECT_EQ(kbc.in(4), 0x10);
}

}  // namespace
}  // namespace devices::legacy

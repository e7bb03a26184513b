// The UART register file, loopback FIFO, output and host input, without a guest.

#include "devices/legacy/x86_64/serial.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/vmm_log.hpp"

namespace devices::legacy::x86_64 {
namespace {

using vmm::utils::EventFd;

// Appends what the serial transmits to a string owned by the test, so that string must outlive the
// Uart holding this object. A nonzero fail_with makes every write return that errno and leaves the
// string untouched.
class Output final : public SerialOutput {
public:
    explicit Output(std::string& sink, int fail_with = 0) : sink_(sink), fail_with_(fail_with) {}
    std::expected<void, int> write_all(std::span<const std::uint8_t> bytes) override {
        if (fail_with_ != 0) return std::unexpected(fail_with_);
        sink_.append(bytes.begin(), bytes.end());
        return {};
    }
    std::expected<void, int> flush() override { return {}; }

private:
    std::string& sink_;
    int fail_with_;
};

// Host input backed by a pipe. The test hands ownership to the serial and keeps a raw pointer,
// through which it feeds bytes or hangs up while the serial is being polled.
class PipeInput final : public SerialInput {
public:
    PipeInput() {
        int fds[2];
        // Non-blocking, so reading an empty pipe returns EAGAIN instead of hanging the test. A
        // gtest ASSERT cannot be used in a constructor, hence the abort.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
        read_end_ = base::Fd(fds[0]);
        write_end_ = base::Fd(fds[1]);
    }
    int fd() const override { return read_end_.get(); }
    std::expected<std::size_t, int> read(std::span<std::uint8_t> buffer) override {
        const ssize_t n = ::read(read_end_.get(), buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(errno);
        // Zero means end of input: the writer is closed and the pipe is drained.
        return static_cast<std::size_t>(n);
    }
    void feed(std::string_view bytes) {
        // A failed ASSERT here returns only from feed; the calling test carries on.
        ASSERT_EQ(::write(write_end_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // This is the pipe's only write end, so closing it makes epoll report EPOLLHUP on the read
    // end.
    void close_writer() { write_end_.reset(); }

private:
    base::Fd read_end_;
    base::Fd write_end_;
};

// A serial with its interrupt eventfd kept for inspection.
struct Uart {
    // Declared before serial because members are initialised in declaration order and serial's
    // initialiser clones it. Interrupts signalled on the clone are counted here.
    EventFd irq = EventFd::create().value();
    vmm::utils::Locked<Serial> serial;
    explicit Uart(std::unique_ptr<SerialOutput> output = nullptr,
                  std::unique_ptr<SerialInput> input = nullptr)
        : serial(vmm::utils::make_locked<Serial>(irq.try_clone().value(), std::move(output),
                                                 std::move(input))) {}

    std::uint8_t in(std::uint64_t offset) {
        // A filler value, so a read that leaves the buffer alone shows up as 0xee rather than as a
        // plausible 0.
        std::uint8_t byte = 0xee;
        serial.lock()->read(0, offset, std::span(&byte, 1));
        return byte;
    }
    void out(std::uint64_t offset, std::uint8_t value) {
        serial.lock()->write(0, offset, std::span<const std::uint8_t>(&value, 1));
    }
    // Interrupts raised since the last look.
    std::uint64_t interrupts() { return irq.read().value_or(0); }
};

TEST(SerialTest, InterruptIdentificationAfterResetAndTransmit) {
    std::string sent;
    Uart uart(std::make_unique<Output>(sent));
    // Bit 0 set means no interrupt is pending; the two top bits report the FIFOs as enabled.
    EXPECT_EQ(uart.in(2), 0xc1);
    uart.out(1, 0x02);  // transmitter-empty interrupt
    uart.out(0, 'x');
    EXPECT_EQ(sent, "x");
    EXPECT_EQ(uart.interrupts(), 1u);
    // Cause 0x02 is transmitter empty. Reading the register clears it, so the next read is back to
    // 0xc1.
    EXPECT_EQ(uart.in(2), 0xc2);
    EXPECT_EQ(uart.in(2), 0xc1);
    // Without the interrupt enabled, transmitting raises nothing.
    uart.out(1, 0x00);
    uart.out(0, 'y');
    EXPECT_EQ(sent, "xy");
    EXPECT_EQ(uart.interrupts(), 0u);
}

TEST(SerialTest, ResetValuesAndDivisorLatch) {
    Uart uart;
    // Pairs of register offset and reset value. In the line status, 0x60 says the transmitter is
    // empty and idle.
    const std::pair<std::uint64_t, std::uint8_t> reset[] = {{1, 0x00}, {3, 0x03}, {4, 0x08},
                                                            {5, 0x60}, {6, 0xb0}, {7, 0x00}};
    for (const auto& [offset, value] : reset) EXPECT_EQ(uart.in(offset), value) << offset;

    // 0x83 is the reset value 0x03 plus bit 7, which turns offsets 0 and 1 into the divisor latch
    // until the bit is cleared.
    uart.out(3, 0x83);  // DLAB
    EXPECT_EQ(uart.in(0), 0x0c);
    EXPECT_EQ(uart.in(1), 0x00);
    uart.out(0, 0x01);
    uart.out(1, 0x02);
    EXPECT_EQ(uart.in(0), 0x01);
    EXPECT_EQ(uart.in(1), 0x02);
    uart.out(3, 0x03);
    EXPECT_EQ(uart.in(1), 0x00);  // IER again
    uart.out(1, 0xff);
    // Only the low four interrupt-enable bits are kept.
    EXPECT_EQ(uart.in(1), 0x0f);
    uart.out(3, 0x83);
    EXPECT_EQ(uart.in(0), 0x01);  // the latch kept its value
    uart.out(7, 0x5a);
    EXPECT_EQ(uart.in(7), 0x5a);
    // Line and modem status and FIFO control are not writable.
    uart.out(5, 0x00);
    uart.out(6, 0x00);
    // Offset 2 is FIFO control on write but interrupt identification on read, so the value cannot
    // be read back.
    uart.out(2, 0xc7);
    EXPECT_EQ(uart.in(5), 0x60);
    EXPECT_EQ(uart.in(6), 0xb0);
}

TEST(SerialTest, OnlyOneByteAccessesAreServed) {
    Uart uart;
    std::uint8_t data[2] = {0xaa, 0xbb};
    uart.serial.lock()->read(0, 2, data);
    EXPECT_EQ(data[0], 0xaa);
    EXPECT_EQ(data[1], 0xbb);
    const std::uint8_t value[2] = {0x80, 0x80};
    uart.serial.lock()->write(0, 3, value);
    // Had the two-byte write been taken, this would read 0x80.
    EXPECT_EQ(uart.in(3), 0x03);
}

TEST(SerialTest, LoopbackFifo) {
    Uart uart;
    uart.out(4, 0x18);         // loopback
    uart.out(1, 0x01);         // received-data interrupt
    EXPECT_EQ(uart.in(0), 0);  // empty FIFO
    // With loopback on, each transmitted byte lands in the receive FIFO, which holds 64.
    for (int i = 0; i < 65; ++i) uart.out(0, static_cast<std::uint8_t>(i));
    // The eventfd adds one per accepted byte, so 65 writes leave a count of 64.
    EXPECT_EQ(uart.interrupts(), 64u);  // the 65th byte was dropped
    EXPECT_EQ(uart.in(5) & 1, 1);
    EXPECT_EQ(uart.in(2), 0xc4);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(uart.in(0), i);
        // Data-ready stays set until the last byte, i == 63, has been taken.
        EXPECT_EQ(uart.in(5) & 1, i == 63 ? 0 : 1) << i;
    }
    EXPECT_EQ(uart.in(0), 0);
}

TEST(SerialTest, FailedOutputIsLoggedAndRaisesNothing) {
    tavrok::test_support::CapturedVmmLog log;
    std::string sent;
    Uart uart(std::make_unique<Output>(sent, EPIPE));
    uart.out(1, 0x02);
    uart.out(0, 'x');
    // A failed write must not look like a completed transmission, so neither the eventfd nor the
    // identification register changes.
    EXPECT_EQ(uart.interrupts(), 0u);
    EXPECT_EQ(uart.in(2), 0xc1);
    EXPECT_TRUE(log.contains(
        "devices::legacy::x86_64::serial: Failed the write to serial: Broken pipe (os error 32)"))
        << log.text();
}

TEST(SerialTest, HostInputFillsTheFifo) {
    auto input = std::make_unique<PipeInput>();
    // Stays valid after the move below, because uart owns the input until the test ends.
    PipeInput* pipe = input.get();
    Uart uart(nullptr, std::move(input));
    auto manager = vmm::event_manager::EventManager::create().value();
    ASSERT_TRUE(manager.add_handler(uart.serial));

    uart.out(1, 0x01);
    pipe->feed(std::string(40, 'a'));
    // Up to 32 bytes per event; the rest on the next.
    EXPECT_EQ(manager.run_with_timeout(10000).value(), 1u);
    // One interrupt for the whole batch of 32, not one per byte.
    EXPECT_EQ(uart.interrupts(), 1u);
    EXPECT_EQ(uart.in(2), 0xc4);
    // The remaining 8 bytes keep the pipe readable, so a second run picks them up without another
    // feed.
    EXPECT_EQ(manager.run_with_timeout(10000).value(), 1u);
    int received = 0;
    while (uart.in(5) & 1) {
        EXPECT_EQ(uart.in(0), 'a');
        ++received;
    }
    EXPECT_EQ(received, 40);

    // In loopback mode host input is dropped.
    uart.out(4, 0x18);
    pipe->feed("zz");
    // The event is still handled and the bytes are read from the pipe. Left there, they would add
    // IN to the hang-up event logged below.
    EXPECT_EQ(manager.run_with_timeout(10000).value(), 1u);
    EXPECT_EQ(uart.in(5) & 1, 0);

    // At the end of the input (a hang-up) the serial stops watching it.
    tavrok::test_support::CapturedVmmLog log;
    pipe->close_writer();
    EXPECT_EQ(manager.run_with_timeout(10000).value(), 1u);
    EXPECT_FALSE(manager.handler_for(pipe->fd()));
    EXPECT_TRUE(log.contains("Received unknown event: HANG_UP from source: ")) << log.text();
    // A hang-up is reported on every wait while the descriptor is registered, so zero events
    // confirms its removal.
    EXPECT_EQ(manager.run_with_timeout(0).value(), 0u);
}

TEST(SerialTest, AnInputThatReadsNothingIsNoLongerWatched) {
    // A source that is readable but at its end: reads give 0 bytes.
    class EndedInput final : public SerialInput {
    public:
        int fd() const override { return evt.fd(); }
        // The eventfd's counter is never drained, so it stays readable and would wake the manager
        // on every run if it were still watched.
        std::expected<std::size_t, int> read(std::span<std::uint8_t>) override { return 0; }
        vmm::utils::EventFd evt = vmm::utils::EventFd::create().value();
    };
    auto input = std::make_unique<EndedInput>();
    ASSERT_TRUE(input->evt.write(1));
    // Taken before the move, which leaves input null.
    const int fd = input->fd();
    Uart uart(nullptr, std::move(input));
    auto manager = vmm::event_manager::EventManager::create().value();
    ASSERT_TRUE(manager.add_handler(uart.serial));
    EXPECT_EQ(manager.run_with_timeout(10000).value(), 1u);
    EXPECT_FALSE(manager.handler_for(fd));
    EXPECT_EQ(uart.in(5) & 1, 0);
}

TEST(SerialTest, EventsOtherThanInputAreReported) {
    tavrok::test_support::CapturedVmmLog log;
    auto input = std::make_unique<PipeInput>();
    const int fd = input->fd();
    Uart uart(nullptr, std::move(input));
    auto manager = vmm::event_manager::EventManager::create().value();
    // Called directly with a made-up event, so the result does not depend on what epoll would
    // report for an open, empty pipe.
    uart.serial.lock()->process(
        vmm::event_manager::EpollEvent(vmm::event_manager::EventSet(EPOLLIN | EPOLLHUP),
                                       static_cast<std::uint64_t>(fd)),
        manager);
    EXPECT_TRUE(log.contains(fmt::format("Received unknown event: IN | HANG_UP from source: {}", fd)))
        << log.text();
    // Without an input there is nothing to watch.
    EXPECT_TRUE(Uart().serial.lock()->interest_list().empty());
    const auto interest = uart.serial.lock()->interest_list();
    ASSERT_EQ(interest.size(), 1u);
    EXPECT_EQ(interest[0].fd(), fd);
    EXPECT_EQ(interest[0].events, static_cast<std::uint32_t>(EPOLLIN));
}

}  // namespace
}  // namespace devices::legacy::x86_64

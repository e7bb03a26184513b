#pragma once

// An 8250/16550-style UART: the register file, a receive FIFO, loopback, and its interrupt as an
// eventfd that KVM knows as an irqfd.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "devices/bus.hpp"
#include "vmm_base/event_manager/event_manager.hpp"
#include "vmm_base/utils/eventfd.hpp"

namespace devices::legacy::x86_64 {

// Where transmitted bytes go.
class SerialOutput {
public:
    virtual ~SerialOutput() = default;
    virtual std::expected<void, int> write_all(std::span<const std::uint8_t> bytes) = 0;
    virtual std::expected<void, int> flush() = 0;
};

// Host input: a pollable descriptor and its reads.
class SerialInput {
public:
    virtual ~SerialInput() = default;
    virtual int fd() const = 0;
    // The bytes read (0 at the end of the input), or the errno.
    virtual std::expected<std::size_t, int> read(std::span<std::uint8_t> buffer) = 0;
};

class Serial final : public BusEndpoint, public vmm::event_manager::EventHandler {
public:
    // The bytes the guest can queue in loopback mode.
    static constexpr std::size_t kLoopbackFifoSize = 64;
    // Host input is read in chunks of this many bytes.
    static constexpr std::size_t kInputChunk = 32;

    Serial(vmm::utils::EventFd interrupt, std::unique_ptr<SerialOutput> output = nullptr,
           std::unique_ptr<SerialInput> input = nullptr);

    void read(std::uint64_t vcpu, std::uint64_t offset, std::span<std::uint8_t> data) override;
    void write(std::uint64_t vcpu, std::uint64_t offset, std::span<const std::uint8_t> data) override;

    void process(const vmm::event_manager::EpollEvent& event,
                 vmm::event_manager::EventManager& manager) override;
    std::vector<vmm::event_manager::EpollEvent> interest_list() const override;

    const vmm::utils::EventFd& interrupt_evt() const { return interrupt_; }

private:
    std::uint8_t receive();
    void transmit(std::uint8_t value);
    bool dlab() const { return (lcr_ & 0x80) != 0; }
    bool loopback() const { return (mcr_ & 0x10) != 0; }
    // Raises the received-data interrupt when enabled and marks data ready; a failed interrupt
    // leaves data-ready clear and gives its errno.
    std::expected<void, int> signal_received();

    vmm::utils::EventFd interrupt_;
    std::unique_ptr<SerialOutput> output_;
    std::unique_ptr<SerialInput> input_;
    std::deque<std::uint8_t> fifo_;
    std::uint8_t dll_ = 0x0c;
    std::uint8_t dlm_ = 0x00;
    std::uint8_t ier_ = 0x00;
    std::uint8_t iir_ = 0x01;
    std::uint8_t lcr_ = 0x03;
    std::uint8_t lsr_ = 0x60;
    std::uint8_t mcr_ = 0x08;
    std::uint8_t msr_ = 0xb0;
    std::uint8_t scr_ = 0x00;
};

}  // namespace devices::legacy::x86_64

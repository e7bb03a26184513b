/*
 * Emulates a UART for the guest by turning one-byte register accesses into bytes on a host output
 * and by queueing host input until the guest reads it. Guest writes reach transmit, which sends to
 * the output or, in loopback, puts the byte into fifo_; process feeds the same queue from the
 * host, and receive empties it. These paths meet in iir_ and lsr_, which record what is pending,
 * while ier_ decides whether the interrupt eventfd is written.
 */
#include "devices/legacy/x86_64/serial.hpp"

#include "vmm_base/logging.hpp"

namespace devices::legacy::x86_64 {
namespace {

constexpr std::string_view kTarget = "devices::legacy::x86_64::serial";

constexpr std::uint8_t kIerReceivedData = 0x01;
constexpr std::uint8_t kIerTransmitterEmpty = 0x02;
constexpr std::uint8_t kIirNone = 0x01;
constexpr std::uint8_t kIirTransmitterEmpty = 0x02;
constexpr std::uint8_t kIirReceivedData = 0x04;
constexpr std::uint8_t kIirFifoBits = 0xc0;
constexpr std::uint8_t kLsrDataReady = 0x01;

}  // namespace

using vmm::event_manager::EpollEvent;
using vmm::event_manager::EventSet;

Serial::Serial(vmm::utils::EventFd interrupt, std::unique_ptr<SerialOutput> output,
               std::unique_ptr<SerialInput> input)
    : interrupt_(std::move(interrupt)), output_(std::move(output)), input_(std::move(input)) {}

// Takes one byte off the queue and withdraws the received-data cause. An IIR of 0x04 becomes 0
// here and is then set to 0x01, so the guest sees no interrupt pending. An empty queue gives 0.
std::uint8_t Serial::receive() {
    iir_ = static_cast<std::uint8_t>(iir_ & ~kIirReceivedData);
    if (iir_ == 0 || iir_ == 1) iir_ = kIirNone;
    // The size is tested before the pop, so 1 means that the byte about to leave is the last. With
    // two bytes queued, the first read keeps data-ready set and the second clears it.
    if (fifo_.size() <= 1) lsr_ = static_cast<std::uint8_t>(lsr_ & ~kLsrDataReady);
    if (fifo_.empty()) return 0;
    const std::uint8_t value = fifo_.front();
    fifo_.pop_front();
    return value;
}

void Serial::read(std::uint64_t, std::uint64_t offset, std::span<std::uint8_t> data) {
    // An access that is not one byte wide, like an offset past 7, leaves the caller's buffer as it
    // was.
    if (data.size() != 1) return;
    std::uint8_t value = 0;
    switch (offset) {
        case 0:
            // While the guest keeps the DLAB bit set, offsets 0 and 1 are the divisor latch, and
            // reading here takes nothing from the queue.
            value = dlab() ? dll_ : receive();
            break;
        case 1:
            value = dlab() ? dlm_ : ier_;
            break;
        case 2:
            // Reading IIR acknowledges it: a pending 0x02 is seen once as 0xc2, and the next read
            // gives 0xc1.
            value = iir_ | kIirFifoBits;
            iir_ = kIirNone;
            break;
        case 3:
            value = lcr_;
            break;
        case 4:
            value = mcr_;
            break;
        case 5:
            value = lsr_;
            break;
        case 6:
            value = msr_;
            break;
        case 7:
            value = scr_;
            break;
        default:
            return;
    }
    data[0] = value;
}

std::expected<void, int> Serial::signal_received() {
    if ((ier_ & kIerReceivedData) != 0) {
        // The mask 0xfa clears bit 0, which when set means that nothing is pending: 0x01 becomes
        // 0x04.
        iir_ = static_cast<std::uint8_t>((iir_ & 0xfa) | kIirReceivedData);
        if (auto raised = interrupt_.write(1); !raised) return raised;
    }
    lsr_ |= kLsrDataReady;
    return {};
}

void Serial::transmit(std::uint8_t value) {
    if (loopback()) {
        // Once 64 bytes wait, further ones are dropped without an interrupt.
        if (fifo_.size() >= kLoopbackFifoSize) return;
        fifo_.push_back(value);
        if (auto signalled = signal_received(); !signalled) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Failed the write to serial: {}",
                            vmm::os_error_text(signalled.error()));
        }
        return;
    }
    // Without an output the byte is discarded but counts as sent, so the guest still gets its
    // transmitter interrupt. A failed write or flush returns before that interrupt.
    if (output_) {
        const std::uint8_t byte[1] = {value};
        auto written = output_->write_all(byte);
        if (written) written = output_->flush();
        if (!written) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Failed the write to serial: {}",
                            vmm::os_error_text(written.error()));
            return;
        }
    }
    // The byte has already gone out, so the transmitter is empty again at once. The 0x60 bits that
    // lsr_ starts with are never cleared for the same reason.
    if ((ier_ & kIerTransmitterEmpty) != 0) {
        iir_ = static_cast<std::uint8_t>((iir_ & 0xfc) | kIirTransmitterEmpty);
        if (auto raised = interrupt_.write(1); !raised) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Failed the write to serial: {}",
                            vmm::os_error_text(raised.error()));
        }
    }
}

void Serial::write(std::uint64_t, std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (data.size() != 1) return;
    const std::uint8_t value = data[0];
    switch (offset) {
        case 0:
            if (dlab()) {
                dll_ = value;
            } else {
                transmit(value);
            }
            break;
        case 1:
            if (dlab()) {
                dlm_ = value;
            } else {
                // Only the four low bits are kept, so 0xff reads back as 0x0f.
                ier_ = value & 0x0f;
            }
            break;
        case 3:
            lcr_ = value;
            break;
        case 4:
            mcr_ = value;
            break;
        case 7:
            scr_ = value;
            break;
        default:  // FIFO control, line and modem status
            break;
    }
}

void Serial::process(const EpollEvent& event, vmm::event_manager::EventManager& manager) {
    const EventSet set = event.event_set();
    if (set != EventSet(EventSet::IN)) {
        vmm::log_warn(kTarget, "Received unknown event: {} from source: {}", set.debug_text(), event.fd());
        // A hung-up or failed input reports the same event for ever: stop watching it.
        const bool ended = (set.bits() & (EventSet::HANG_UP | EventSet::ERROR)) != 0;
        if (ended && input_ && event.fd() == input_->fd()) (void)manager.unregister(input_->fd());
        return;
    }
    if (!input_ || event.fd() != input_->fd()) return;
    std::uint8_t buffer[kInputChunk];
    // At most 32 bytes are taken for one event; the rest stays in the descriptor, and a
    // level-triggered wait reports it again.
    auto count = input_->read(buffer);
    if (!count) {
        vmm::log_warn(kTarget, "error while reading stdin: {}", vmm::os_error_text(count.error()));
        return;
    }
    if (*count == 0) {
        // The input ended: stop watching it, or a level-triggered wait would report it forever.
        (void)manager.unregister(input_->fd());
        return;
    }
    // Input that arrives in loopback is read first and then dropped; left unread, it would keep
    // the descriptor ready and the event coming back.
    if (loopback()) return;
    fifo_.insert(fifo_.end(), buffer, buffer + *count);
    if (auto signalled = signal_received(); !signalled) {
        vmm::log_warn(kTarget, "Serial error on input: {}", vmm::os_error_text(signalled.error()));
    }
}

std::vector<EpollEvent> Serial::interest_list() const {
    // A port without host input has nothing to watch and is driven by guest accesses alone.
    if (!input_) return {};
    return {EpollEvent(EventSet(EventSet::IN), static_cast<std::uint64_t>(input_->fd()))};
}

}  // namespace devices::legacy::x86_64

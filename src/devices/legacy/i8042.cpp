/*
 * Emulates the controller as a small state machine behind a command port and a data port. Commands
 * either answer at once through respond, signal the reset eventfd, or record a pending command
 * whose parameter is the next data byte. A data byte with no command pending is acknowledged and
 * may raise the keyboard interrupt. The status byte ties this together, telling the guest when
 * output waits and telling write how to take the next data byte.
 */
#include "devices/legacy/i8042.hpp"

#include "vmm_base/logging.hpp"

namespace devices::legacy {
namespace {

constexpr std::string_view kTarget = "devices::legacy::i8042";

constexpr std::uint8_t kStatusOutputFull = 0x01;
constexpr std::uint8_t kStatusCommandData = 0x08;
constexpr std::uint8_t kControlKeyboardInterrupt = 0x01;
constexpr std::uint8_t kAcknowledge = 0xfa;
// These are offsets into the device's range: with the conventional base of 0x60 they are ports
// 0x60 and 0x64.
constexpr std::uint64_t kDataPort = 0;
constexpr std::uint64_t kCommandPort = 4;

}  // namespace

I8042::I8042(vmm::utils::EventFd reset, vmm::utils::EventFd keyboard_interrupt)
    : reset_(std::move(reset)), keyboard_interrupt_(std::move(keyboard_interrupt)) {}

void I8042::respond(std::uint8_t value) {
    // The answer replaces any unread output, so at most one byte waits at a time.
    head_ = 0;
    buffer_[0] = value;
    tail_ = 1;
    status_ |= kStatusOutputFull;
}

void I8042::read(std::uint64_t, std::uint64_t offset, std::span<std::uint8_t> data) {
    if (data.size() != 1) return;
    if (offset == kCommandPort) {
        data[0] = status_;
    } else if (offset == kDataPort) {
        std::uint8_t value = 0;
        if (head_ != tail_) {
            value = buffer_[head_ % buffer_.size()];
            ++head_;
            // Taking the last byte clears the output-full bit, which a guest polls before reading.
            // Reading an empty buffer yields 0.
            if (head_ == tail_) status_ = static_cast<std::uint8_t>(status_ & ~kStatusOutputFull);
        }
        data[0] = value;
    }
}

void I8042::write(std::uint64_t, std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (data.size() != 1) return;
    const std::uint8_t value = data[0];
    if (offset == kCommandPort) {
        switch (value) {
            case kCommandReadControl:
                respond(control_);
                break;
            case kCommandWriteControl:
                // Unread output is dropped here, whereas the output-port write command below
                // leaves it readable.
                head_ = tail_ = 0;
                status_ = static_cast<std::uint8_t>((status_ & ~kStatusOutputFull) | kStatusCommandData);
                pending_command_ = value;
                break;
            case kCommandReadOutputPort:
                respond(output_port_);
                break;
            case kCommandWriteOutputPort:
                status_ |= kStatusCommandData;
                pending_command_ = value;
                break;
            case kCommandPulseReset:
                if (auto written = reset_.write(1); !written) {
                    VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Failed to trigger i8042 reset event: {}",
                                    vmm::os_error_text(written.error()));
                }
                break;
            default:
                break;
        }
        return;
    }
    if (offset != kDataPort) return;
    // This byte is the parameter of the pending command: it is stored without an acknowledgement
    // or interrupt, and clearing the flag makes the next byte an ordinary one again.
    if ((status_ & kStatusCommandData) != 0) {
        if (pending_command_ == kCommandWriteControl) {
            control_ = value;
        } else if (pending_command_ == kCommandWriteOutputPort) {
            output_port_ = value;
        }
        status_ = static_cast<std::uint8_t>(status_ & ~kStatusCommandData);
        return;
    }
    // The acknowledgement is queued before the interrupt is raised, so the guest's handler finds
    // it waiting. Bit 0 of control_ is set initially, so interrupts are on until the guest clears
    // it.
    respond(kAcknowledge);
    if ((control_ & kControlKeyboardInterrupt) != 0) {
        if (auto raised = keyboard_interrupt_.write(1); !raised) {
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "Failed to trigger i8042 kbd interrupt {}",
                            vmm::os_error_text(raised.error()));
        }
    } else {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                        "Failed to trigger i8042 kbd interrupt (disabled by guest OS)");
    }
}

}  // namespace devices::legacy

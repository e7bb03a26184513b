/*
 * Holds the parts shared by virtio devices: raising the interrupt, negotiating features and
 * reading the config space. Feature sets are 64 bits wide but pass through 32-bit pages, which the
 * two page methods split and join. Requests from the guest that make no sense are logged at a
 * limited rate and otherwise ignored, so they do not stop the VMM.
 */
#include "devices/virtio/device.hpp"

#include <algorithm>
#include <cstring>

#include "vmm_base/logging.hpp"

namespace devices::virtio {

namespace {
constexpr std::string_view kTarget = "devices::virtio::device";
}

std::expected<std::shared_ptr<DeviceInterrupt>, IoError> DeviceInterrupt::create(
    legacy::SharedIrqChip irq_chip, std::string device_name) {
    auto event = vmm::utils::EventFd::create(vmm::utils::EventFd::Blocking::Yes);
    if (!event) return std::unexpected(IoError::from_errno(event.error()));
    // The name with the device in brackets serves as log target for the messages of this
    // interrupt.
    return std::shared_ptr<DeviceInterrupt>(new DeviceInterrupt(
        std::move(irq_chip), "devices::virtio::mmio[" + device_name + "]", std::move(*event)));
}

std::expected<void, DeviceError> DeviceInterrupt::raise(std::uint32_t cause) {
    // The cause is visible before the guest can take the interrupt.
    status_.fetch_or(cause, std::memory_order_seq_cst);
    auto chip = irq_chip_.lock();
    return chip->set_irq(irq_line_, &event_);
}

void DeviceInterrupt::signal_used_queue() {
    VMM_LOG_LIMITED(vmm::LogLevel::Debug, name_, "interrupt: signal_used_queue");
    // A failure ends here as a warning, so callers are not told that the guest was not notified.
    if (auto raised = raise(VIRTIO_MMIO_INT_VRING); !raised) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, name_, "Failed to signal used queue: {}",
                        raised.error().debug_text());
    }
}

void DeviceState::signal_used_queue() const {
    // The interrupt is reached through the activation data, so there is nothing to signal before
    // activation.
    if (!activated_) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                        "DeviceState::signal_used_queue() called, but device is not activated");
        return;
    }
    activated_->interrupt->signal_used_queue();
}

// Page 0 holds bits 0 to 31 and page 1 bits 32 to 63, so feature bit 32 shows up as bit 0 of page
// 1. Other pages read as 0, which offers nothing.
std::uint32_t VirtioDevice::device_features_page(std::uint32_t page) const {
    switch (page) {
        case 0:
            return static_cast<std::uint32_t>(device_features());
        case 1:
            return static_cast<std::uint32_t>(device_features() >> 32);
        default:
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "Received request for unknown features page.");
            return 0;
    }
}

void VirtioDevice::ack_driver_features_page(std::uint32_t page, std::uint32_t value) {
    // Stays 0 for an unknown page, so the rest of the method then changes no feature.
    std::uint64_t v = 0;
    switch (page) {
        case 0:
            v = value;
            break;
        case 1:
            v = std::uint64_t{value} << 32;
            break;
        default:
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "Cannot acknowledge unknown features page: {}",
                            page);
            break;
    }
    // Only offered features can be accepted: with 0x5 offered and 0x7 acknowledged, `unknown` is
    // 0x2 and 0x5 remains.
    const std::uint64_t unknown = v & ~device_features();
    if (unknown != 0) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                        "Received acknowledge request for unknown feature: {:x}", v);
        v &= ~unknown;
    }
    // The bits are added to those already accepted, so the two pages may come in either order, and
    // writing a 0 does not withdraw a feature.
    set_driver_features(driver_features() | v);
}

void read_config_space(std::span<const std::uint8_t> config, std::uint64_t offset,
                       std::span<std::uint8_t> data, std::string_view target) {
    // This also keeps the subtraction below from wrapping. `data` is left as the caller filled it.
    if (offset >= config.size()) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, target, "Failed to read config space");
        return;
    }
    // A read across the end is cut short: with 8 bytes of config, an offset of 6 and 4 bytes
    // wanted, 2 are copied and the last 2 of `data` stay untouched.
    const std::size_t n = std::min<std::size_t>(data.size(), config.size() - offset);
    std::memcpy(data.data(), config.data() + offset, n);
}

}  // namespace devices::virtio

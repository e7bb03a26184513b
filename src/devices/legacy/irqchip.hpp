#pragma once

// The interrupt-controller interface: every interrupt a virtio device raises goes through the
// VM's one controller, shared behind a mutex by the builder and every device interrupt.

#include <cstdint>
#include <expected>
#include <optional>

#include "devices/bus.hpp"
#include "devices/device_error.hpp"
#include "vmm_base/utils/eventfd.hpp"
#include "vmm_base/utils/locked.hpp"

namespace devices::legacy {

class IrqChip : public BusEndpoint {
public:
    virtual std::uint64_t mmio_base() const = 0;
    virtual std::uint64_t mmio_size() const = 0;
    // Signals `event`, which KVM knows as the irqfd of the device's line; the line is not used.
    virtual std::expected<void, DeviceError> set_irq(std::optional<std::uint32_t> irq_line,
                                                     const vmm::utils::EventFd* event) = 0;
};

using SharedIrqChip = vmm::utils::Locked<IrqChip>;

// The set_irq both controllers share: one eventfd write.
std::expected<void, DeviceError> signal_irq_event(const vmm::utils::EventFd* event, std::string_view target);

}  // namespace devices::legacy

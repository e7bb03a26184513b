/*
 * Builds the PC's port-I/O devices and connects their interrupts to KVM. LegacyDeviceSet::create
 * makes the eventfds and the keyboard controller, register_devices puts the devices on the set's
 * bus, and attach_legacy_devices runs that step and then binds the eventfds to interrupt lines. A
 * device and the set hold separate descriptors of the same eventfd, so a signal from the device
 * reaches the line bound through the set.
 */
#include "vmm/device_manager/legacy.hpp"

#include "vmm_base/kvm/kvm.hpp"
#include "vmm_base/logging.hpp"

namespace vmm::device_manager {

// A bus refusal takes precedence; os_error counts only when `bus` is empty.
std::string LegacyError::text() const {
    if (bus) return std::string(devices::bus_error_name(*bus));
    return os_error_text(os_error);
}

std::expected<LegacyDeviceSet, int> LegacyDeviceSet::create(utils::Locked<Cmos> cmos,
                                                            std::vector<utils::Locked<Serial>> serials,
                                                            utils::EventFd reset) {
    // Serials beyond the fourth are dropped, which keeps each index valid in kComPorts too.
    if (serials.size() > kComPorts.size()) serials.resize(kComPorts.size());
    // Descriptors made so far close with these owners on any failure.
    std::vector<utils::EventFd> com_evts;
    for (std::size_t slot = 0; slot < kComPorts.size(); ++slot) {
        // A configured serial's eventfd is cloned and an empty slot gets a new one, so com_evts
        // ends with four entries and com_evt(slot) is valid for 0 to 3.
        auto evt = slot < serials.size() ? serials[slot].lock()->interrupt_evt().try_clone()
                                         : utils::EventFd::create();
        if (!evt) return std::unexpected(evt.error());
        com_evts.push_back(std::move(*evt));
    }
    auto keyboard = utils::EventFd::create();
    if (!keyboard) return std::unexpected(keyboard.error());
    auto keyboard_for_device = keyboard->try_clone();
    if (!keyboard_for_device) return std::unexpected(keyboard_for_device.error());
    auto i8042 = utils::make_locked<I8042>(std::move(reset), std::move(*keyboard_for_device));
    return LegacyDeviceSet(std::move(cmos), std::move(serials), std::move(i8042), std::move(com_evts),
                           std::move(*keyboard));
}

// Stops at the first failure and leaves the devices inserted before it on the bus.
std::expected<void, LegacyError> LegacyDeviceSet::register_devices() {
    auto insert = [&](devices::SharedEndpoint device,
                      const LegacyPort& port) -> std::expected<void, LegacyError> {
        if (auto inserted = pio_bus_.insert(std::move(device), port.base, port.length); !inserted) {
            return std::unexpected(LegacyError{.bus = inserted.error()});
        }
        return {};
    };
    if (auto r = insert(cmos_, kCmosPort); !r) return r;
    for (std::size_t slot = 0; slot < kComPorts.size(); ++slot) {
        if (slot < serials_.size()) {
            if (auto r = insert(serials_[slot], kComPorts[slot]); !r) return r;
            continue;
        }
        if (slot == 0) continue;  // COM1 exists only when configured
        // The sink signals a clone, while the original stays in com_evts_ for the irqfd binding.
        auto evt = com_evts_[slot].try_clone();
        if (!evt) return std::unexpected(LegacyError{.os_error = evt.error()});
        if (auto r = insert(utils::make_locked<Serial>(std::move(*evt)), kComPorts[slot]); !r) return r;
    }
    return insert(i8042_, kI8042Port);
}

std::expected<void, LegacyError> attach_legacy_devices(int vm_fd, LegacyDeviceSet& legacy) {
    if (auto registered = legacy.register_devices(); !registered) return registered;
    for (std::size_t slot = 0; slot < kComPorts.size(); ++slot) {
        // Lines are shared: COM1 and COM3 both bind to GSI 4, COM2 and COM4 to GSI 3. COM1's
        // eventfd is bound even when no COM1 device exists.
        if (auto bound = kvm::register_irqfd(vm_fd, legacy.com_evt(slot).fd(), kComPorts[slot].gsi); !bound) {
            return std::unexpected(LegacyError{.os_error = bound.error()});
        }
    }
    if (auto bound = kvm::register_irqfd(vm_fd, legacy.keyboard_evt().fd(), kI8042Port.gsi); !bound) {
        return std::unexpected(LegacyError{.os_error = bound.error()});
    }
    return {};
}

}  // namespace vmm::device_manager

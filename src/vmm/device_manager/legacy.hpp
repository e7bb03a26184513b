#pragma once

// The port-I/O devices of the PC: the CMOS, four UART slots and the keyboard controller, their
// interrupt eventfds and the port-I/O bus they sit on.
//
//   device   base   length  GSI
//   Cmos     0x70   8       -
//   COM1     0x3f8  8       4    only when a serial is configured for it
//   COM2     0x2f8  8       3    the configured serial, else a sink
//   COM3     0x3e8  8       4    the configured serial, else a sink
//   COM4     0x2e8  8       3    the configured serial, else a sink
//   I8042    0x60   5       1

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "devices/bus.hpp"
#include "devices/legacy/i8042.hpp"
#include "devices/legacy/x86_64/cmos.hpp"
#include "devices/legacy/x86_64/serial.hpp"
#include "vmm_base/utils/eventfd.hpp"
#include "vmm_base/utils/locked.hpp"

namespace vmm::device_manager {

using devices::legacy::I8042;
using devices::legacy::x86_64::Cmos;
using devices::legacy::x86_64::Serial;

struct LegacyPort {
    std::uint64_t base;
    std::uint64_t length;
    std::uint32_t gsi;
};
inline constexpr LegacyPort kCmosPort{0x70, 8, 0};
inline constexpr std::array<LegacyPort, 4> kComPorts{
    {{0x3f8, 8, 4}, {0x2f8, 8, 3}, {0x3e8, 8, 4}, {0x2e8, 8, 3}}};
inline constexpr LegacyPort kI8042Port{0x60, 5, 1};

// Why the legacy devices could not be placed: an eventfd's errno or the bus's refusal.
struct LegacyError {
    int os_error = 0;
    std::optional<devices::BusError> bus{};

    std::string text() const;
};

class LegacyDeviceSet {
public:
    // `serials[i]` is COM i+1 (at most four); `reset` is written by the i8042's reset command.
    static std::expected<LegacyDeviceSet, int> create(utils::Locked<Cmos> cmos,
                                                      std::vector<utils::Locked<Serial>> serials,
                                                      utils::EventFd reset);

    // Places the devices on the port-I/O bus, in table order; sinks are made for the empty COM2
    // to COM4 slots here.
    std::expected<void, LegacyError> register_devices();

    const devices::Bus& pio_bus() const { return pio_bus_; }
    // The interrupt eventfds: COM1 to COM4, then the keyboard.
    const utils::EventFd& com_evt(std::size_t slot) const { return com_evts_[slot]; }
    const utils::EventFd& keyboard_evt() const { return keyboard_evt_; }
    const utils::Locked<I8042>& i8042() const { return i8042_; }
    const utils::Locked<Cmos>& cmos() const { return cmos_; }

private:
    LegacyDeviceSet(utils::Locked<Cmos> cmos, std::vector<utils::Locked<Serial>> serials,
                    utils::Locked<I8042> i8042, std::vector<utils::EventFd> com_evts,
                    utils::EventFd keyboard_evt)
        : cmos_(std::move(cmos)),
          serials_(std::move(serials)),
          i8042_(std::move(i8042)),
          com_evts_(std::move(com_evts)),
          keyboard_evt_(std::move(keyboard_evt)) {}

    utils::Locked<Cmos> cmos_;
    std::vector<utils::Locked<Serial>> serials_;
    utils::Locked<I8042> i8042_;
    std::vector<utils::EventFd> com_evts_;
    utils::EventFd keyboard_evt_;
    devices::Bus pio_bus_;
};

// Registers the set's devices on its bus, then binds the COM1 to COM4 and keyboard eventfds to
// their GSIs with KVM irqfds on the VM `vm_fd`.
std::expected<void, LegacyError> attach_legacy_devices(int vm_fd, LegacyDeviceSet& legacy);

}  // namespace vmm::device_manager

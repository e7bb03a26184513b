#pragma once

// The i8042 keyboard controller, as far as a guest without a keyboard needs it: its CPU-reset
// command ends the VM, and its data port acknowledges every byte.

#include <array>
#include <cstdint>

#include "devices/bus.hpp"
#include "vmm_base/utils/eventfd.hpp"

namespace devices::legacy {

class I8042 final : public BusEndpoint {
public:
    static constexpr std::uint8_t kCommandReadControl = 0x20;
    static constexpr std::uint8_t kCommandWriteControl = 0x60;
    static constexpr std::uint8_t kCommandReadOutputPort = 0xd0;
    static constexpr std::uint8_t kCommandWriteOutputPort = 0xd1;
    static constexpr std::uint8_t kCommandPulseReset = 0xfe;

    // `reset` is written on the CPU-reset command; `keyboard_interrupt` raises GSI 1.
    I8042(vmm::utils::EventFd reset, vmm::utils::EventFd keyboard_interrupt);

    void read(std::uint64_t vcpu, std::uint64_t offset, std::span<std::uint8_t> data) override;
    void write(std::uint64_t vcpu, std::uint64_t offset, std::span<const std::uint8_t> data) override;

private:
    // Empties the output buffer and puts `value` in it.
    void respond(std::uint8_t value);

    vmm::utils::EventFd reset_;
    vmm::utils::EventFd keyboard_interrupt_;
    std::array<std::uint8_t, 16> buffer_{};
    std::uint64_t head_ = 0;
    std::uint64_t tail_ = 0;
    std::uint8_t status_ = 0x10;
    std::uint8_t control_ = 0x05;
    std::uint8_t output_port_ = 0x00;
    std::uint8_t pending_command_ = 0x00;
};

}  // namespace devices::legacy

#pragma once

// The in-kernel interrupt controller: KVM emulates the PIC, IOAPIC and PIT; this object creates
// them and signals interrupt eventfds.

#include "devices/legacy/irqchip.hpp"

namespace devices::legacy {

class KvmIoapic final : public IrqChip {
public:
    // Creates the in-kernel controller and timer on the VM; the errno of the failed ioctl.
    static std::expected<KvmIoapic, int> create(int vm_fd);
    // The controller object alone, for a VM whose in-kernel controller exists already.
    KvmIoapic() = default;

    void read(std::uint64_t vcpu, std::uint64_t offset, std::span<std::uint8_t> data) override;
    void write(std::uint64_t vcpu, std::uint64_t offset, std::span<const std::uint8_t> data) override;
    std::uint64_t mmio_base() const override { return 0; }
    std::uint64_t mmio_size() const override { return 0; }
    std::expected<void, DeviceError> set_irq(std::optional<std::uint32_t> irq_line,
                                             const vmm::utils::EventFd* event) override;
};

}  // namespace devices::legacy

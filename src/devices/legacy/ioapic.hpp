#pragma once

// The userspace IOAPIC of the split-irqchip mode: a register model in the window at 0xfec00000
// whose unmasked redirection entries become MSI routes in KVM's GSI routing table, installed by
// the vmm worker thread.

#include <linux/kvm.h>

#include <array>
#include <cstdint>

#include "devices/legacy/irqchip.hpp"
#include "vmm_base/worker.hpp"

namespace devices::legacy {

class IoApic final : public IrqChip {
public:
    static constexpr std::size_t kPins = 24;
    static constexpr std::uint64_t kBase = 0xfec00000;
    static constexpr std::uint64_t kSize = 0x1000;

    // Enables KVM's split irqchip with 24 routes and installs the initial (all masked) routes.
    static std::expected<IoApic, int> create(int vm_fd, vmm::WorkerChannel::Sender worker);
    // The register model alone, for a VM whose split irqchip is set up already.
    explicit IoApic(vmm::WorkerChannel::Sender worker);

    void read(std::uint64_t vcpu, std::uint64_t offset, std::span<std::uint8_t> data) override;
    void write(std::uint64_t vcpu, std::uint64_t offset, std::span<const std::uint8_t> data) override;
    std::uint64_t mmio_base() const override { return kBase; }
    std::uint64_t mmio_size() const override { return kSize; }
    std::expected<void, DeviceError> set_irq(std::optional<std::uint32_t> irq_line,
                                             const vmm::utils::EventFd* event) override;

    std::uint64_t redirection(std::size_t pin) const { return redirection_table_[pin]; }
    const std::array<kvm_irq_routing_entry, kPins>& routes() const { return routes_; }

private:
    std::uint32_t register_value(std::uint8_t select) const;
    void update_routes();

    vmm::WorkerChannel::Sender worker_;
    std::array<kvm_irq_routing_entry, kPins> routes_{};
    std::array<std::uint64_t, kPins> redirection_table_{};
    std::uint8_t id_ = 0;
    std::uint8_t register_select_ = 0;
    std::uint8_t version_ = 0x20;
};

}  // namespace devices::legacy

/*
 * Sets up KVM's own interrupt controller and timer, and provides the eventfd signalling that both
 * controller classes use. Since the kernel handles the controller's registers, the object keeps no
 * state and its register accessors must not be reached.
 */
#include "devices/legacy/kvmioapic.hpp"

#include <linux/kvm.h>

#include "vmm_base/kvm/kvm.hpp"
#include "vmm_base/logging.hpp"

namespace devices::legacy {

namespace {
constexpr std::string_view kTarget = "devices::legacy::kvmioapic";
}

std::expected<void, DeviceError> signal_irq_event(const vmm::utils::EventFd* event, std::string_view target) {
    // A missing eventfd is reported as NotFound under the same kind as a failed write, so callers
    // handle one kind for both.
    if (event == nullptr) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, target, "EventFd not set up for irq line");
        return std::unexpected(
            DeviceError{DeviceError::Kind::FailedSignalingUsedQueue,
                        {},
                        IoError::custom(IoError::Kind::NotFound, "EventFd not set up for irq line")});
    }
    if (auto written = event->write(1); !written) {
        const auto error = IoError::from_errno(written.error());
        VMM_LOG_LIMITED(vmm::LogLevel::Error, target, "Failed to signal used queue: {}", error.text());
        return std::unexpected(DeviceError{DeviceError::Kind::FailedSignalingUsedQueue, {}, error});
    }
    return {};
}

std::expected<KvmIoapic, int> KvmIoapic::create(int vm_fd) {
    // The order matters: KVM creates the PIT only on a VM that already has an in-kernel interrupt
    // controller.
    if (auto created = vmm::kvm::create_irqchip(vm_fd); !created) return std::unexpected(created.error());
    if (auto created = vmm::kvm::create_pit2(vm_fd, KVM_PIT_SPEAKER_DUMMY); !created) {
        return std::unexpected(created.error());
    }
    return KvmIoapic();
}

void KvmIoapic::read(std::uint64_t, std::uint64_t, std::span<std::uint8_t>) {
    // mmio_size() is 0, and Bus::insert refuses empty ranges, so a Bus cannot route an access
    // here. Arriving anyway ends in a fatal error.
    vmm::fatal("internal error: entered unreachable code: MMIO operations are managed in-kernel");
}

void KvmIoapic::write(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) {
    vmm::fatal("internal error: entered unreachable code: MMIO operations are managed in-kernel");
}

std::expected<void, DeviceError> KvmIoapic::set_irq(std::optional<std::uint32_t>,
                                                    const vmm::utils::EventFd* event) {
    return signal_irq_event(event, kTarget);
}

}  // namespace devices::legacy

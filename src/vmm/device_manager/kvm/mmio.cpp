/*
 * Gives virtio devices their place in the guest: a register window, an interrupt line and the KVM
 * eventfds behind them. attach_mmio_device builds a transport around the device, has the registry
 * place it, then announces the chosen window and line on the kernel command line. The registry
 * counts windows and lines upwards without reuse, so the order of attachment decides each device's
 * address. KVM is reached only through the MmioKvm interface, and failures come back as an
 * MmioRegistryError whose kind selects the field that explains it.
 */
#include "vmm/device_manager/kvm/mmio.hpp"

#include <fmt/format.h>

#include <array>

#include "vmm_base/kvm/kvm.hpp"
#include "vmm_base/logging.hpp"

namespace vmm::device_manager::kvm {
namespace {

// A virtio-MMIO queue notification is a 32-bit register write, so the ioeventfd matches 4-byte
// writes.
constexpr std::uint32_t kNotifyLength = 4;

// Indexed by the value of Kind, so the names must stay in the enumerators' order.
constexpr std::array<const char*, 6> kKindNames{
    "CreateMmioTransport", "BusError", "Cmdline", "IrqsExhausted", "RegisterIoEvent", "RegisterIrqFd",
};
// Catches a missing or surplus name, but not two names swapped.
static_assert(kKindNames.size() == static_cast<std::size_t>(MmioRegistryError::Kind::RegisterIrqFd) + 1);

}  // namespace

std::expected<void, int> VmMmioKvm::register_ioeventfd(int event_fd, std::uint64_t address,
                                                       std::uint32_t length, std::uint64_t data) {
    return ::vmm::kvm::register_ioeventfd(vm_fd_, event_fd, address, length, data);
}

std::expected<void, int> VmMmioKvm::register_irqfd(int event_fd, std::uint32_t gsi) {
    return ::vmm::kvm::register_irqfd(vm_fd_, event_fd, gsi);
}

// Prints the kind, then in parentheses the field that belongs to it. IrqsExhausted has no further
// cause and prints its name alone.
std::string MmioRegistryError::text() const {
    std::string text = kKindNames[static_cast<std::size_t>(kind)];
    switch (kind) {
        case Kind::CreateMmioTransport:
            return text + "(" + detail + ")";
        case Kind::BusError:
            return text + "(" +
                   std::string(devices::bus_error_name(bus.value_or(devices::BusError::Overlap))) + ")";
        case Kind::Cmdline:
            return text + "(" + std::string(cmdline_error_text(cmdline.value_or(CmdlineError::TooLarge))) +
                   ")";
        case Kind::IrqsExhausted:
            return text;
        case Kind::RegisterIoEvent:
        case Kind::RegisterIrqFd:
            return text + "(" + os_error_text(os_error) + ")";
    }
    return text;
}

std::expected<MmioDeviceInfo, MmioRegistryError> MmioDeviceRegistry::register_transport(
    MmioKvm& kvm, devices::virtio::MmioTransport transport, std::uint32_t device_type, std::string_view id) {
    if (next_irq_ > last_irq_)
        return std::unexpected(MmioRegistryError{.kind = MmioRegistryError::Kind::IrqsExhausted});
    const std::uint64_t window = next_window_;
    const std::uint32_t irq = next_irq_;
    const auto& queue_evts = transport.queue_evts();
    for (std::size_t index = 0; index < queue_evts.size(); ++index) {
        // All queues share one notify address and differ only in the value written: a guest write
        // of 2 signals the eventfd of queue 2 alone.
        auto registered = kvm.register_ioeventfd(queue_evts[index]->fd(),
                                                 window + devices::virtio::MmioTransport::kNotifyOffset,
                                                 kNotifyLength, index);
        if (!registered) {
            return std::unexpected(MmioRegistryError{.kind = MmioRegistryError::Kind::RegisterIoEvent,
                                                     .os_error = registered.error()});
        }
    }
    if (auto bound = kvm.register_irqfd(transport.interrupt_evt().fd(), irq); !bound) {
        return std::unexpected(
            MmioRegistryError{.kind = MmioRegistryError::Kind::RegisterIrqFd, .os_error = bound.error()});
    }
    // Must come before the move below, which leaves `transport` empty.
    transport.set_irq_line(irq);
    auto shared = utils::make_locked<devices::virtio::MmioTransport>(std::move(transport));
    if (auto inserted = bus_.insert(shared, window, kMmioWindowSize); !inserted) {
        return std::unexpected(
            MmioRegistryError{.kind = MmioRegistryError::Kind::BusError, .bus = inserted.error()});
    }
    next_window_ += kMmioWindowSize;
    ++next_irq_;
    devices_.push_back(
        MmioDeviceInfo{.id = std::string(id), .device_type = device_type, .window = window, .irq = irq});
    return devices_.back();
}

std::expected<void, MmioRegistryError> MmioDeviceRegistry::append_cmdline_entry(Cmdline& cmdline,
                                                                                std::uint64_t window,
                                                                                std::uint32_t irq) {
    const std::string value = fmt::format("{}K@0x{:x}:{}", kMmioWindowSize / 1024, window, irq);
    if (auto inserted = cmdline.insert("virtio_mmio.device", value); !inserted) {
        return std::unexpected(
            MmioRegistryError{.kind = MmioRegistryError::Kind::Cmdline, .cmdline = inserted.error()});
    }
    return {};
}

std::expected<MmioDeviceInfo, MmioRegistryError> attach_mmio_device(
    MmioDeviceRegistry& registry, MmioKvm& kvm, const memory::GuestMemory& memory, Cmdline& cmdline,
    std::string_view id, const devices::legacy::SharedIrqChip& irq_chip,
    const devices::virtio::SharedVirtioDevice& device) {
    auto transport = devices::virtio::MmioTransport::create(memory, irq_chip, device);
    if (!transport) {
        return std::unexpected(MmioRegistryError{.kind = MmioRegistryError::Kind::CreateMmioTransport,
                                                 .detail = transport.error().text()});
    }
    // The lock lasts for this statement only, so it is free again before registration starts.
    const std::uint32_t device_type = device.lock()->device_type();
    auto info = registry.register_transport(kvm, std::move(*transport), device_type, id);
    if (!info) return std::unexpected(info.error());
    // Comes last because the entry needs the window and line that registration picked.
    if (auto added = MmioDeviceRegistry::append_cmdline_entry(cmdline, info->window, info->irq); !added) {
        return std::unexpected(added.error());
    }
    return info;
}

}  // namespace vmm::device_manager::kvm

#pragma once

// The virtio-MMIO devices of a VM: each gets a 4 KiB window from 0xd0000000 and an interrupt line
// from 5 to 15, its queue notifications and its interrupt wired into KVM (ioeventfd per queue,
// one irqfd), its transport on the MMIO bus, and a "virtio_mmio.device" entry on the kernel
// command line that tells the guest where it is.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/bus.hpp"
#include "devices/legacy/irqchip.hpp"
#include "devices/virtio/device.hpp"
#include "devices/virtio/mmio.hpp"
#include "vmm/cmdline.hpp"
#include "vmm_base/memory/guest_memory.hpp"

namespace vmm::device_manager::kvm {

// The two KVM calls a registration makes, on the VM. Tests put a recorder here.
class MmioKvm {
public:
    virtual ~MmioKvm() = default;
    // A guest write of `length` bytes equal to `data` at `address` signals `event_fd`.
    virtual std::expected<void, int> register_ioeventfd(int event_fd, std::uint64_t address,
                                                        std::uint32_t length, std::uint64_t data) = 0;
    // Writing `event_fd` raises the interrupt line `gsi`.
    virtual std::expected<void, int> register_irqfd(int event_fd, std::uint32_t gsi) = 0;
};

// The calls on a real VM descriptor (not owned).
class VmMmioKvm final : public MmioKvm {
public:
    explicit VmMmioKvm(int vm_fd) : vm_fd_(vm_fd) {}
    std::expected<void, int> register_ioeventfd(int event_fd, std::uint64_t address, std::uint32_t length,
                                                std::uint64_t data) override;
    std::expected<void, int> register_irqfd(int event_fd, std::uint32_t gsi) override;

private:
    int vm_fd_;
};

struct MmioRegistryError {
    enum class Kind : std::uint8_t {
        CreateMmioTransport,
        BusError,
        Cmdline,
        IrqsExhausted,
        RegisterIoEvent,
        RegisterIrqFd,
    };
    Kind kind;
    int os_error = 0;                        // RegisterIoEvent, RegisterIrqFd
    std::optional<devices::BusError> bus{};  // BusError
    std::optional<CmdlineError> cmdline{};   // Cmdline
    std::string detail{};                    // CreateMmioTransport: the transport's error

    std::string text() const;
};

// Where one device landed.
struct MmioDeviceInfo {
    std::string id;
    std::uint32_t device_type;
    std::uint64_t window;
    std::uint32_t irq;
};

inline constexpr std::uint64_t kMmioWindowSize = devices::virtio::MmioTransport::kWindowSize;

class MmioDeviceRegistry {
public:
    // The builder's values: windows from 0xd0000000, lines 5 to 15.
    static constexpr std::uint64_t kFirstWindow = 0xd0000000;
    static constexpr std::uint32_t kFirstIrq = 5;
    static constexpr std::uint32_t kLastIrq = 15;

    MmioDeviceRegistry(std::uint64_t first_window = kFirstWindow, std::uint32_t first_irq = kFirstIrq,
                       std::uint32_t last_irq = kLastIrq)
        : next_window_(first_window), next_irq_(first_irq), last_irq_(last_irq) {}

    // Wires the transport into KVM and onto the bus at the next window and line, which it
    // consumes only when everything succeeded. KVM registrations made before a failure stay.
    std::expected<MmioDeviceInfo, MmioRegistryError> register_transport(
        MmioKvm& kvm, devices::virtio::MmioTransport transport, std::uint32_t device_type,
        std::string_view id);

    // "virtio_mmio.device=4K@0x{window:x}:{irq}".
    static std::expected<void, MmioRegistryError> append_cmdline_entry(Cmdline& cmdline, std::uint64_t window,
                                                                       std::uint32_t irq);

    const devices::Bus& bus() const { return bus_; }
    const std::vector<MmioDeviceInfo>& devices() const { return devices_; }
    std::uint64_t next_window() const { return next_window_; }
    std::uint32_t next_irq() const { return next_irq_; }

private:
    devices::Bus bus_;
    std::uint64_t next_window_;
    std::uint32_t next_irq_;
    std::uint32_t last_irq_;
    std::vector<MmioDeviceInfo> devices_;
};

// Puts `device` behind a new MMIO transport, registers it and adds its command-line entry.
std::expected<MmioDeviceInfo, MmioRegistryError> attach_mmio_device(
    MmioDeviceRegistry& registry, MmioKvm& kvm, const memory::GuestMemory& memory, Cmdline& cmdline,
    std::string_view id, const devices::legacy::SharedIrqChip& irq_chip,
    const devices::virtio::SharedVirtioDevice& device);

}  // namespace vmm::device_manager::kvm

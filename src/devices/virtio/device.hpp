#pragma once

// The interface every virtio device implements, the queues it receives at activation, its
// interrupt state and its activation state.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/legacy/irqchip.hpp"
#include "devices/virtio/device_error.hpp"
#include "devices/virtio/queue.hpp"
#include "vmm_base/utils/eventfd.hpp"
#include "vmm_base/utils/locked.hpp"

namespace devices::virtio {

inline constexpr std::uint64_t VIRTIO_F_VERSION_1 = 32;
inline constexpr std::uint64_t VIRTIO_RING_F_EVENT_IDX = 29;

inline constexpr std::uint32_t VIRTIO_MMIO_INT_VRING = 1;
inline constexpr std::uint32_t VIRTIO_MMIO_INT_CONFIG = 2;

// Device status bits.
inline constexpr std::uint32_t ACKNOWLEDGE = 0x1;
inline constexpr std::uint32_t DRIVER = 0x2;
inline constexpr std::uint32_t DRIVER_OK = 0x4;
inline constexpr std::uint32_t FEATURES_OK = 0x8;
inline constexpr std::uint32_t FAILED = 0x80;

using SharedEventFd = std::shared_ptr<vmm::utils::EventFd>;

// One queue handed to the device at activation, with the eventfd the guest notifies it through.
struct ActiveQueue {
    SharedEventFd event;
    Queue queue;
};

struct VirtioShmRegion {
    std::uint64_t host_addr = 0;
    std::uint64_t guest_addr = 0;
    std::uint64_t size = 0;
};

struct ActivateError {
    enum class Kind : std::uint8_t { EpollCtl, BadActivate };
    Kind kind;
    IoError io{};  // EpollCtl

    std::string debug_text() const {
        return kind == Kind::EpollCtl ? "EpollCtl(" + io.text() + ")" : "BadActivate";
    }
};

// A device's interrupt: the status bits the guest reads and acknowledges, and the eventfd that
// KVM turns into the interrupt.
class DeviceInterrupt {
public:
    static std::expected<std::shared_ptr<DeviceInterrupt>, IoError> create(legacy::SharedIrqChip irq_chip,
                                                                           std::string device_name);

    const std::string& name() const { return name_; }
    std::optional<std::uint32_t> irq_line() const { return irq_line_; }
    void set_irq_line(std::uint32_t line) { irq_line_ = line; }
    const vmm::utils::EventFd& event() const { return event_; }
    std::atomic<std::uint64_t>& status() { return status_; }

    // ORs `cause` into the status, then signals the controller.
    std::expected<void, DeviceError> raise(std::uint32_t cause);
    // Raises the used-ring cause; a failure is logged and goes no further.
    void signal_used_queue();

private:
    DeviceInterrupt(legacy::SharedIrqChip irq_chip, std::string name, vmm::utils::EventFd event)
        : name_(std::move(name)), irq_chip_(std::move(irq_chip)), event_(std::move(event)) {}

    std::string name_;
    std::optional<std::uint32_t> irq_line_;
    legacy::SharedIrqChip irq_chip_;
    std::atomic<std::uint64_t> status_{0};
    vmm::utils::EventFd event_;
};

// What an event-loop device holds while activated.
class DeviceState {
public:
    struct Activated {
        GuestMemory memory;
        std::shared_ptr<DeviceInterrupt> interrupt;
    };
    bool is_activated() const { return activated_.has_value(); }
    void activate(GuestMemory memory, std::shared_ptr<DeviceInterrupt> interrupt) {
        activated_ = Activated{std::move(memory), std::move(interrupt)};
    }
    void deactivate() { activated_.reset(); }
    const Activated* activated() const { return activated_ ? &*activated_ : nullptr; }
    void signal_used_queue() const;

private:
    std::optional<Activated> activated_;
};

class VirtioDevice {
public:
    virtual ~VirtioDevice() = default;

    virtual std::uint64_t device_features() const = 0;
    virtual std::uint64_t driver_features() const = 0;
    virtual void set_driver_features(std::uint64_t features) = 0;
    virtual std::uint32_t device_type() const = 0;
    virtual std::string_view device_name() const = 0;
    virtual std::vector<std::uint16_t> queue_max_sizes() const = 0;
    // Page 0 is the low half of the offered features, page 1 the high half.
    virtual std::uint32_t device_features_page(std::uint32_t page) const;
    // Adds the page's bits that the device offers to the acknowledged features.
    virtual void ack_driver_features_page(std::uint32_t page, std::uint32_t value);
    virtual void read_config(std::uint64_t offset, std::span<std::uint8_t> data) = 0;
    virtual void write_config(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
    virtual std::expected<void, ActivateError> activate(GuestMemory memory,
                                                        std::shared_ptr<DeviceInterrupt> interrupt,
                                                        std::vector<ActiveQueue> queues) = 0;
    virtual bool is_activated() const = 0;
    // True when the device went back to its inactive state.
    virtual bool reset() { return false; }
    virtual std::optional<VirtioShmRegion> shm_region() const { return std::nullopt; }
};

using SharedVirtioDevice = vmm::utils::Locked<VirtioDevice>;

// Copies min(data, config - offset) bytes of `config` from `offset`; logs "Failed to read config
// space" at `target` when the offset is past its end.
void read_config_space(std::span<const std::uint8_t> config, std::uint64_t offset,
                       std::span<std::uint8_t> data, std::string_view target);

}  // namespace devices::virtio

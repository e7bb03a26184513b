#pragma once

// The virtio-MMIO (version 2) front end of one device: the guest-visible register window, the
// driver-status state machine, and the device's queues until the driver sets DRIVER_OK.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "devices/bus.hpp"
#include "devices/virtio/device.hpp"

namespace devices::virtio {

// Register offsets in the window, as the guest driver sees them.
namespace mmio_register {
inline constexpr std::uint64_t kMagicValue = 0x000;
inline constexpr std::uint64_t kVersion = 0x004;
inline constexpr std::uint64_t kDeviceId = 0x008;
inline constexpr std::uint64_t kVendorId = 0x00c;
inline constexpr std::uint64_t kDeviceFeatures = 0x010;
inline constexpr std::uint64_t kDeviceFeaturesSel = 0x014;
inline constexpr std::uint64_t kDriverFeatures = 0x020;
inline constexpr std::uint64_t kDriverFeaturesSel = 0x024;
inline constexpr std::uint64_t kQueueSel = 0x030;
inline constexpr std::uint64_t kQueueNumMax = 0x034;
inline constexpr std::uint64_t kQueueNum = 0x038;
inline constexpr std::uint64_t kQueueReady = 0x044;
inline constexpr std::uint64_t kQueueNotify = 0x050;
inline constexpr std::uint64_t kInterruptStatus = 0x060;
inline constexpr std::uint64_t kInterruptAck = 0x064;
inline constexpr std::uint64_t kStatus = 0x070;
inline constexpr std::uint64_t kQueueDescLow = 0x080;
inline constexpr std::uint64_t kQueueDescHigh = 0x084;
inline constexpr std::uint64_t kQueueDriverLow = 0x090;
inline constexpr std::uint64_t kQueueDriverHigh = 0x094;
inline constexpr std::uint64_t kQueueDeviceLow = 0x0a0;
inline constexpr std::uint64_t kQueueDeviceHigh = 0x0a4;
inline constexpr std::uint64_t kShmSel = 0x0ac;
inline constexpr std::uint64_t kShmLenLow = 0x0b0;
inline constexpr std::uint64_t kShmLenHigh = 0x0b4;
inline constexpr std::uint64_t kShmBaseLow = 0x0b8;
inline constexpr std::uint64_t kShmBaseHigh = 0x0bc;
inline constexpr std::uint64_t kConfigGeneration = 0x0fc;
// The device's configuration space, from here to the end of the window.
inline constexpr std::uint64_t kConfig = 0x100;
}  // namespace mmio_register

class MmioTransport final : public BusEndpoint {
public:
    static constexpr std::uint64_t kWindowSize = 0x1000;
    // Where the device manager binds each queue's ioeventfd.
    static constexpr std::uint64_t kNotifyOffset = mmio_register::kQueueNotify;

    static std::expected<MmioTransport, IoError> create(GuestMemory memory, legacy::SharedIrqChip irq_chip,
                                                        SharedVirtioDevice device);

    // The device, locked for the guard's life.
    SharedVirtioDevice::Guard locked_device() const { return device_.lock(); }
    const SharedVirtioDevice& device() const { return device_; }
    // Only before activation: the device must not hold the interrupt yet.
    void set_irq_line(std::uint32_t irq);
    const std::vector<SharedEventFd>& queue_evts() const { return queue_evts_; }
    const vmm::utils::EventFd& interrupt_evt() const { return interrupt_->event(); }
    const std::shared_ptr<DeviceInterrupt>& interrupt() const { return interrupt_; }
    std::uint32_t device_status() const { return device_status_; }

    void read(std::uint64_t vcpu, std::uint64_t offset, std::span<std::uint8_t> data) override;
    void write(std::uint64_t vcpu, std::uint64_t offset, std::span<const std::uint8_t> data) override;
    std::expected<void, int> interrupt(std::uint32_t irq_mask) override;

private:
    MmioTransport(GuestMemory memory, SharedVirtioDevice device, std::vector<std::uint16_t> max_sizes,
                  std::vector<SharedEventFd> queue_evts, std::shared_ptr<DeviceInterrupt> interrupt);

    std::uint32_t register_value(std::uint64_t offset);
    void set_status(std::uint32_t value);
    void activate();
    void reset();
    std::vector<Queue> fresh_queues() const;
    // The queue the driver selected, while the transport holds the queues and the state allows.
    Queue* queue_for_update();

    GuestMemory memory_;
    SharedVirtioDevice device_;
    std::vector<std::uint16_t> max_sizes_;
    std::vector<SharedEventFd> queue_evts_;
    std::optional<std::vector<Queue>> queues_;
    std::shared_ptr<DeviceInterrupt> interrupt_;
    std::uint32_t device_features_sel_ = 0;
    std::uint32_t driver_features_sel_ = 0;
    std::uint32_t queue_sel_ = 0;
    std::uint32_t device_status_ = 0;
    std::uint32_t config_generation_ = 0;
    std::uint32_t shm_sel_ = 0;
};

}  // namespace devices::virtio

#pragma once

// The virtio console in its multiport form: port 0 is the guest's console, every further port a
// generic one found by its name. The device negotiates the ports with the driver over the
// control queues on the event loop; each opened port's bytes move in its own threads.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "devices/virtio/console/console_control.hpp"
#include "devices/virtio/console/port.hpp"
#include "devices/virtio/device.hpp"
#include "vmm_base/event_manager/event_manager.hpp"

namespace devices::virtio::console {

inline constexpr std::uint64_t VIRTIO_CONSOLE_F_SIZE = 0;
inline constexpr std::uint64_t VIRTIO_CONSOLE_F_MULTIPORT = 1;

// Queue index of a port's receive and transmit queues; the control queues are 2 and 3.
inline std::size_t rx_queue_of(std::uint32_t port) { return port == 0 ? 0 : 2 * std::size_t{port} + 2; }
inline std::size_t tx_queue_of(std::uint32_t port) { return port == 0 ? 1 : 2 * std::size_t{port} + 3; }

class Console final : public VirtioDevice, public vmm::event_manager::EventHandler {
public:
    static constexpr std::size_t kControlRxQueue = 2;
    static constexpr std::size_t kControlTxQueue = 3;

    static std::expected<Console, IoError> create(std::vector<PortDescription> ports);

    std::uint64_t device_features() const override { return avail_features_; }
    std::uint64_t driver_features() const override { return acked_features_; }
    void set_driver_features(std::uint64_t features) override { acked_features_ = features; }
    std::uint32_t device_type() const override { return 3; }
    std::string_view device_name() const override { return "console"; }
    std::vector<std::uint16_t> queue_max_sizes() const override { return queue_max_sizes_; }
    void read_config(std::uint64_t offset, std::span<std::uint8_t> data) override;
    void write_config(std::uint64_t offset, std::span<const std::uint8_t> data) override;
    std::expected<void, ActivateError> activate(GuestMemory memory,
                                                std::shared_ptr<DeviceInterrupt> interrupt,
                                                std::vector<ActiveQueue> queues) override;
    bool is_activated() const override { return device_state_.is_activated(); }
    bool reset() override;

    void process(const vmm::event_manager::EpollEvent& event,
                 vmm::event_manager::EventManager& manager) override;
    std::vector<vmm::event_manager::EpollEvent> interest_list() const override;

    // Before the VMM exits: stops every port, writing out what the guest had queued.
    void on_vmm_exit();

    const vmm::utils::EventFd& sigwinch_evt() const { return *sigwinch_evt_; }
    const ConsoleControl& control() const { return *control_; }

private:
    Console() = default;
    bool read_queue_event(std::size_t index, const vmm::event_manager::EpollEvent& event);
    bool process_control_tx();
    bool process_control_rx();
    void handle_activate_event(vmm::event_manager::EventManager& manager);
    void handle_sigwinch_event(const vmm::event_manager::EpollEvent& event);
    // Reads an eventfd of ours that fired while the device is inactive, so that the loop does
    // not report it again at once.
    void drain_inactive(int fd);

    std::vector<std::unique_ptr<ConsolePort>> ports_;
    std::vector<std::uint16_t> queue_max_sizes_;
    std::vector<std::optional<ActiveQueue>> queues_;
    std::vector<SharedEventFd> queue_evts_;
    // Kept over a reset: they stay polled and belong to the next activation.
    std::vector<SharedEventFd> known_queue_evts_;
    DeviceState device_state_;
    std::shared_ptr<ConsoleControl> control_;
    std::uint64_t avail_features_ = (std::uint64_t{1} << VIRTIO_F_VERSION_1) | (1u << VIRTIO_CONSOLE_F_SIZE) |
                                    (1u << VIRTIO_CONSOLE_F_MULTIPORT);
    std::uint64_t acked_features_ = 0;
    std::optional<vmm::utils::EventFd> activate_evt_;
    std::optional<vmm::utils::EventFd> sigwinch_evt_;
    std::array<std::uint8_t, 12> config_{};
};

}  // namespace devices::virtio::console

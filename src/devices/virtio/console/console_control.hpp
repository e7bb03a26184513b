#pragma once

// The control messages the console sends its driver, queued until the driver posts buffers on
// the control receive queue. Shared by the device and every port's receive thread.
//
// The guest decides when the queue drains, so it is bounded: a message for a port and event
// already waiting takes the waiting one's place (the driver only needs the latest), and past
// kMaxQueuedMessages further messages are dropped with a warning.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vmm_base/utils/eventfd.hpp"

namespace devices::virtio::console {

// Control events.
inline constexpr std::uint16_t VIRTIO_CONSOLE_DEVICE_READY = 0;
inline constexpr std::uint16_t VIRTIO_CONSOLE_DEVICE_ADD = 1;
inline constexpr std::uint16_t VIRTIO_CONSOLE_DEVICE_REMOVE = 2;
inline constexpr std::uint16_t VIRTIO_CONSOLE_PORT_READY = 3;
inline constexpr std::uint16_t VIRTIO_CONSOLE_CONSOLE_PORT = 4;
inline constexpr std::uint16_t VIRTIO_CONSOLE_RESIZE = 5;
inline constexpr std::uint16_t VIRTIO_CONSOLE_PORT_OPEN = 6;
inline constexpr std::uint16_t VIRTIO_CONSOLE_PORT_NAME = 7;

struct VirtioConsoleControl {
    std::uint32_t id;
    std::uint16_t event;
    std::uint16_t value;
};
static_assert(sizeof(VirtioConsoleControl) == 8);

class ConsoleControl {
public:
    static constexpr std::size_t kMaxQueuedMessages = 1024;

    static std::shared_ptr<ConsoleControl> create();

    void send_control(VirtioConsoleControl header);
    void send_payload(std::vector<std::uint8_t> payload);
    void send_resize(std::uint32_t port_id, std::uint16_t cols, std::uint16_t rows);
    void send_port_name(std::uint32_t port_id, std::span<const std::uint8_t> name);
    // The oldest message's bytes.
    std::optional<std::vector<std::uint8_t>> pop();

    const vmm::utils::EventFd& queue_evt() const { return queue_evt_; }

private:
    explicit ConsoleControl(vmm::utils::EventFd event) : queue_evt_(std::move(event)) {}
    void push(std::vector<std::uint8_t> message);

    std::mutex mutex_;
    std::deque<std::vector<std::uint8_t>> messages_;
    vmm::utils::EventFd queue_evt_;
};

}  // namespace devices::virtio::console

#pragma once

// The virtio memory balloon. Its one active function is free-page reporting: the guest posts
// ranges of memory it does not use and the device releases the host memory behind them. The
// other queues are consumed and left alone. Driven by the event loop.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "devices/virtio/device.hpp"
#include "vmm_base/event_manager/event_manager.hpp"

namespace devices::virtio::balloon {

inline constexpr std::uint64_t VIRTIO_BALLOON_F_STATS_VQ = 1;
inline constexpr std::uint64_t VIRTIO_BALLOON_F_FREE_PAGE_HINT = 3;
inline constexpr std::uint64_t VIRTIO_BALLOON_F_PAGE_REPORTING = 5;

// Queue indexes.
inline constexpr std::size_t kInflateQueue = 0, kDeflateQueue = 1, kStatsQueue = 2, kPageHintingQueue = 3,
                             kReportingQueue = 4, kQueueCount = 5;

class Balloon final : public VirtioDevice, public vmm::event_manager::EventHandler {
public:
    static std::expected<Balloon, IoError> create();

    std::uint64_t device_features() const override { return avail_features_; }
    std::uint64_t driver_features() const override { return acked_features_; }
    void set_driver_features(std::uint64_t features) override { acked_features_ = features; }
    std::uint32_t device_type() const override { return 5; }
    std::string_view device_name() const override { return "balloon"; }
    std::vector<std::uint16_t> queue_max_sizes() const override {
        return std::vector<std::uint16_t>(kQueueCount, 256);
    }
    void read_config(std::uint64_t offset, std::span<std::uint8_t> data) override;
    void write_config(std::uint64_t offset, std::span<const std::uint8_t> data) override;
    std::expected<void, ActivateError> activate(GuestMemory memory,
                                                std::shared_ptr<DeviceInterrupt> interrupt,
                                                std::vector<ActiveQueue> queues) override;
    bool is_activated() const override { return device_state_.is_activated(); }

    void process(const vmm::event_manager::EpollEvent& event,
                 vmm::event_manager::EventManager& manager) override;
    std::vector<vmm::event_manager::EpollEvent> interest_list() const override;

    // Serves the reporting queue; true when at least one chain was taken.
    bool process_frq();

private:
    explicit Balloon(vmm::utils::EventFd activate_evt) : activate_evt_(std::move(activate_evt)) {}
    void handle_activate_event(vmm::event_manager::EventManager& manager);

    std::optional<std::vector<ActiveQueue>> queues_;
    DeviceState device_state_;
    std::uint64_t avail_features_ =
        (std::uint64_t{1} << VIRTIO_F_VERSION_1) | (1u << VIRTIO_BALLOON_F_STATS_VQ) |
        (1u << VIRTIO_BALLOON_F_FREE_PAGE_HINT) | (1u << VIRTIO_BALLOON_F_PAGE_REPORTING);
    std::uint64_t acked_features_ = 0;
    std::array<std::uint8_t, 16> config_{};
    vmm::utils::EventFd activate_evt_;
};

}  // namespace devices::virtio::balloon

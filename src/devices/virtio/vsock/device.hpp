#pragma once

// The virtio socket device: the guest's transmit queue feeds the connection multiplexer, and
// packets for the guest land in its receive queue at once or from the pending MuxerRxQ. Driven
// by the event loop; its "vsock muxer" and "vsock reaper" threads run from activation until
// stop().

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "devices/virtio/device.hpp"
#include "devices/virtio/vsock/muxer.hpp"
#include "devices/virtio/vsock/packet.hpp"
#include "vmm_base/event_manager/event_manager.hpp"

namespace devices::virtio::vsock {

inline constexpr std::uint64_t VIRTIO_VSOCK_F_DGRAM = 3;
inline constexpr std::uint64_t VIRTIO_F_IN_ORDER = 35;

class Vsock final : public VirtioDevice, public vmm::event_manager::EventHandler {
public:
    static constexpr std::uint16_t kQueueSize = 256;
    static constexpr std::size_t kRxQueue = 0, kTxQueue = 1, kEventQueue = 2;

    static std::expected<Vsock, VsockError> create(std::uint64_t guest_cid,
                                                   std::optional<HostPortMap> host_port_map,
                                                   std::optional<VsockPortMap> port_map,
                                                   std::uint32_t tsi_features);
    Vsock(Vsock&&) noexcept = default;
    Vsock& operator=(Vsock&&) = delete;
    // Stops and joins the threads.
    ~Vsock() override;

    std::uint64_t device_features() const override { return avail_features_; }
    std::uint64_t driver_features() const override { return acked_features_; }
    void set_driver_features(std::uint64_t features) override { acked_features_ = features; }
    std::uint32_t device_type() const override { return 19; }
    std::string_view device_name() const override { return "vsock"; }
    std::vector<std::uint16_t> queue_max_sizes() const override {
        return {kQueueSize, kQueueSize, kQueueSize};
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

    // Moves pending host packets into free receive chains; whether a chain was used.
    bool process_rx();
    bool process_stream_tx();

    // Ends the muxer and reaper threads, waits for them, and closes every proxy (listening
    // sockets and their paths included). Idempotent; the device serves nothing afterwards.
    void stop();

    VsockMuxer& muxer() { return *muxer_; }
    const vmm::utils::EventFd& activate_evt() const { return activate_evt_; }
    // For tests: the clock the reaper reads.
    void set_reaper_clock(ReaperClock clock) { reaper_clock_ = std::move(clock); }

private:
    Vsock(std::uint64_t cid, std::unique_ptr<VsockMuxer> muxer, vmm::utils::EventFd activate_evt,
          std::shared_ptr<vmm::utils::EventFd> stop_evt)
        : cid_(cid),
          muxer_(std::move(muxer)),
          activate_evt_(std::move(activate_evt)),
          stop_evt_(std::move(stop_evt)) {}

    std::uint64_t cid_;
    std::unique_ptr<VsockMuxer> muxer_;
    std::vector<SharedEventFd> queue_events_;
    DeviceState device_state_;
    std::optional<SharedQueue> queue_rx_;
    std::optional<SharedQueue> queue_tx_;
    std::uint64_t avail_features_ = (std::uint64_t{1} << VIRTIO_VSOCK_F_DGRAM) |
                                    (std::uint64_t{1} << VIRTIO_F_VERSION_1) |
                                    (std::uint64_t{1} << VIRTIO_F_IN_ORDER);
    std::uint64_t acked_features_ = 0;
    vmm::utils::EventFd activate_evt_;
    std::shared_ptr<vmm::utils::EventFd> stop_evt_;
    ReaperClock reaper_clock_ = [] { return std::chrono::steady_clock::now(); };
    std::thread muxer_thread_;
    std::thread reaper_thread_;
};

}  // namespace devices::virtio::vsock

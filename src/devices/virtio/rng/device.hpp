#pragma once

// The virtio entropy device: the guest posts buffers on its one queue and gets them back filled
// with random bytes from the host. Driven by the event loop.

#include <cstdint>
#include <optional>
#include <vector>

#include "devices/virtio/device.hpp"
#include "vmm_base/event_manager/event_manager.hpp"

namespace devices::virtio::rng {

class Rng final : public VirtioDevice, public vmm::event_manager::EventHandler {
public:
    static constexpr std::uint16_t kQueueSize = 256;
    // The most random bytes produced and written at a time: a descriptor may claim up to 4 GiB.
    static constexpr std::size_t kPieceSize = 64 << 10;
    // The most one pass of the event loop serves, in bytes and in chains, so that the other
    // devices on the loop are not kept waiting; a pass that stops there comes back through the
    // queue eventfd for the rest. A chain longer than the byte budget is returned with that much.
    static constexpr std::uint64_t kPassBytes = 1 << 20;
    static constexpr std::size_t kPassChains = 64;

    static std::expected<Rng, IoError> create();

    std::uint64_t device_features() const override { return avail_features_; }
    std::uint64_t driver_features() const override { return acked_features_; }
    void set_driver_features(std::uint64_t features) override { acked_features_ = features; }
    std::uint32_t device_type() const override { return 4; }
    std::string_view device_name() const override { return "rng"; }
    std::vector<std::uint16_t> queue_max_sizes() const override { return {kQueueSize}; }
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

    // Serves the available chains up to the pass budget; true when at least one was taken.
    bool process_req();

    const vmm::utils::EventFd& activate_evt() const { return activate_evt_; }

private:
    explicit Rng(vmm::utils::EventFd activate_evt) : activate_evt_(std::move(activate_evt)) {}
    // Fills the first `length` bytes of one descriptor's buffer; false when the filling of the
    // chain must stop.
    bool fill(const GuestMemory& memory, const DescriptorChain& desc, std::uint32_t length);

    std::optional<std::vector<ActiveQueue>> queues_;
    // The request queue's eventfd, kept over a reset: it stays polled, and a notification that
    // arrives while inactive must still be taken off the loop.
    SharedEventFd queue_evt_;
    DeviceState device_state_;
    std::uint64_t avail_features_ = std::uint64_t{1} << VIRTIO_F_VERSION_1;
    std::uint64_t acked_features_ = 0;
    vmm::utils::EventFd activate_evt_;
};

}  // namespace devices::virtio::rng

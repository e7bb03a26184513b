#pragma once

// The virtio file-system device (type 26): serves one host directory to the guest through the
// FUSE server, on a worker thread of its own that drains both queues (high priority and
// requests). It may own a shared-memory window into which the guest maps file ranges.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/virtio/device.hpp"
#include "devices/virtio/fs/linux/passthrough.hpp"
#include "devices/virtio/fs/server.hpp"

namespace devices::virtio::fs {

inline constexpr std::size_t kTagSize = 36;
inline constexpr std::size_t kConfigSize = 40;
inline constexpr std::uint16_t kQueueSize = 1024;

class Fs final : public VirtioDevice {
public:
    // A tag longer than 36 bytes is a configuration fault that stops the VMM. `byte_budget` bounds
    // what the guest may store in the shared directory (PassthroughConfig::byte_budget).
    static std::expected<Fs, IoError> create(const std::string& fs_id, const std::string& shared_dir,
                                             VmmExitCode exit_code, bool allow_root_removal, bool read_only,
                                             std::optional<std::uint64_t> byte_budget = std::nullopt);
    Fs(Fs&&) noexcept = default;
    Fs& operator=(Fs&&) = delete;
    ~Fs() override;

    std::uint64_t device_features() const override { return avail_features_; }
    std::uint64_t driver_features() const override { return acked_features_; }
    void set_driver_features(std::uint64_t features) override { acked_features_ = features; }
    std::uint32_t device_type() const override { return 26; }
    std::string_view device_name() const override { return "fs"; }
    std::vector<std::uint16_t> queue_max_sizes() const override { return {kQueueSize, kQueueSize}; }
    void read_config(std::uint64_t offset, std::span<std::uint8_t> data) override;
    void write_config(std::uint64_t offset, std::span<const std::uint8_t> data) override;
    std::expected<void, ActivateError> activate(GuestMemory memory,
                                                std::shared_ptr<DeviceInterrupt> interrupt,
                                                std::vector<ActiveQueue> queues) override;
    bool is_activated() const override { return state_.is_activated(); }
    bool reset() override;
    std::optional<VirtioShmRegion> shm_region() const override { return shm_region_; }

    void set_shm_region(VirtioShmRegion region) { shm_region_ = region; }
    const PassthroughConfig& passthrough_config() const { return passthrough_cfg_; }

private:
    Fs() = default;

    std::array<std::uint8_t, kConfigSize> config_{};
    std::uint64_t avail_features_ = 0;
    std::uint64_t acked_features_ = 0;
    DeviceState state_;
    std::optional<VirtioShmRegion> shm_region_;
    PassthroughConfig passthrough_cfg_;
    VmmExitCode exit_code_;
    std::optional<std::thread> worker_thread_;
    std::optional<vmm::utils::EventFd> worker_stop_evt_;
    bool read_only_ = false;
};

}  // namespace devices::virtio::fs

#pragma once

// The virtio block device: one queue of 256 entries, served by a worker thread that reads and
// writes a disk image one request at a time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/virtio/block/image/disk_image.hpp"
#include "devices/virtio/descriptor_utils.hpp"
#include "devices/virtio/device.hpp"

namespace devices::virtio::block {

using image::DiskFormat;

// Feature bits.
inline constexpr std::uint64_t VIRTIO_BLK_F_SEG_MAX = 2;
inline constexpr std::uint64_t VIRTIO_BLK_F_RO = 5;
inline constexpr std::uint64_t VIRTIO_BLK_F_FLUSH = 9;
inline constexpr std::uint64_t VIRTIO_BLK_F_DISCARD = 13;
inline constexpr std::uint64_t VIRTIO_BLK_F_WRITE_ZEROES = 14;

// Request types and status bytes.
inline constexpr std::uint32_t VIRTIO_BLK_T_IN = 0;
inline constexpr std::uint32_t VIRTIO_BLK_T_OUT = 1;
inline constexpr std::uint32_t VIRTIO_BLK_T_FLUSH = 4;
inline constexpr std::uint32_t VIRTIO_BLK_T_GET_ID = 8;
inline constexpr std::uint32_t VIRTIO_BLK_T_DISCARD = 11;
inline constexpr std::uint32_t VIRTIO_BLK_T_WRITE_ZEROES = 13;
inline constexpr std::uint8_t VIRTIO_BLK_S_OK = 0;
inline constexpr std::uint8_t VIRTIO_BLK_S_IOERR = 1;

inline constexpr std::uint64_t kSectorSize = 512;
inline constexpr std::size_t kDeviceIdLength = 20;
inline constexpr std::size_t kConfigSpaceSize = 57;

enum class CacheMode : std::uint8_t { NoFlush = 0, Flush = 1 };

using DeviceId = std::array<std::uint8_t, kDeviceIdLength>;

// The opened image behind its one mutex: every call on it holds the lock.
struct SharedDisk {
    std::mutex mutex;
    std::unique_ptr<image::DiskImage> image;
};

// The device id: the decimal texts of the file's device, special-device and inode numbers,
// concatenated, cut to 20 bytes and padded with zeros.
DeviceId device_id_from(std::uint64_t dev, std::uint64_t rdev, std::uint64_t ino);

// The image as the worker uses it. Dropping it with cache mode Flush flushes and syncs the image.
class BlockDisk final : public VolatileFileIo {
public:
    BlockDisk(std::shared_ptr<SharedDisk> disk, DeviceId id, std::uint8_t cache_mode);
    ~BlockDisk() override;
    BlockDisk(const BlockDisk&) = delete;
    BlockDisk& operator=(const BlockDisk&) = delete;

    IoResult<std::size_t> read_vectored_at_volatile(std::span<const VolatileSlice> buffers,
                                                    std::uint64_t offset) override;
    IoResult<std::size_t> write_vectored_at_volatile(std::span<const VolatileSlice> buffers,
                                                     std::uint64_t offset) override;

    const DeviceId& id() const { return id_; }
    // In 512-byte sectors.
    std::uint64_t capacity() const { return capacity_; }
    std::uint8_t cache_mode() const { return cache_mode_; }
    SharedDisk& disk() const { return *disk_; }

private:
    std::shared_ptr<SharedDisk> disk_;
    DeviceId id_;
    std::uint64_t capacity_ = 0;
    std::uint8_t cache_mode_;
};

struct BlockRequestError {
    enum class Kind : std::uint8_t {
        Discarding,
        DiscardingToZero,
        FlushingToDisk,
        InvalidDataLength,
        ReadingFromDescriptor,
        WritingToDescriptor,
        WritingZeroes,
        UnknownRequest,
        // The request's range ends past the capacity, or its end does not fit 64 bits.
        OutOfRange,
    };
    Kind kind;
    IoError io{};

    std::string debug_text() const;
};

// Serves one chain: reads its header, performs the request and writes the status byte; answers
// the used length (data bytes only), or none for a malformed chain that must not be completed.
std::optional<std::uint32_t> handle_chain(const GuestMemory& memory, const DescriptorChain& chain,
                                          BlockDisk& disk);

class Block final : public VirtioDevice {
public:
    static std::expected<Block, IoError> create(std::string block_id, std::uint8_t cache_mode,
                                                const std::filesystem::path& disk_image_path,
                                                std::uint8_t disk_format, bool read_only, bool direct_io,
                                                std::uint32_t sync_mode);
    // Moves only before activation.
    Block(Block&&) noexcept = default;
    Block& operator=(Block&&) = delete;
    ~Block() override;

    const std::string& id() const { return block_id_; }
    const DeviceId& device_id() const { return device_id_; }
    // The opened image the worker serves. Replacing it before activation puts another image
    // (one that wraps it, say) behind the device.
    SharedDisk& disk() { return *disk_; }

    std::uint64_t device_features() const override { return avail_features_; }
    std::uint64_t driver_features() const override { return acked_features_; }
    void set_driver_features(std::uint64_t features) override { acked_features_ = features; }
    std::uint32_t device_type() const override { return 2; }
    std::string_view device_name() const override { return "block"; }
    std::vector<std::uint16_t> queue_max_sizes() const override { return {256}; }
    void read_config(std::uint64_t offset, std::span<std::uint8_t> data) override;
    void write_config(std::uint64_t offset, std::span<const std::uint8_t> data) override;
    std::expected<void, ActivateError> activate(GuestMemory memory,
                                                std::shared_ptr<DeviceInterrupt> interrupt,
                                                std::vector<ActiveQueue> queues) override;
    bool is_activated() const override { return activated_; }
    bool reset() override;

private:
    Block() = default;

    DeviceId device_id_{};
    std::string block_id_;
    std::unique_ptr<BlockDisk> pending_disk_;
    bool activated_ = false;
    std::shared_ptr<SharedDisk> disk_;
    std::optional<std::thread> worker_;
    std::uint64_t avail_features_ = 0;
    std::uint64_t acked_features_ = 0;
    std::optional<vmm::utils::EventFd> stop_evt_;
    std::uint8_t cache_mode_ = 1;
    std::array<std::uint8_t, kConfigSpaceSize> config_{};
};

}  // namespace devices::virtio::block

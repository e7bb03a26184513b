/*
 * Opens a disk image, describes it to the guest and hands it to a worker thread that serves the
 * queue. Block::create builds the shared image, the config bytes and a first BlockDisk; activate
 * moves that BlockDisk into the worker, and reset stops and joins the thread through stop_evt_.
 * BlockDisk is the worker's view of the image and takes the shared mutex around its calls. A
 * second activate needs a reset in between, and disk_ keeps the image open across workers.
 */
#include "devices/virtio/block/device.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/fd.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::block {

namespace {

constexpr std::string_view kTarget = "devices::virtio::block::device";

// Stores the low width bytes of value, lowest first: 0x1234 with width 4 becomes 34 12 00 00. The
// caller must keep offset + width within the 57 config bytes.
void put_le(std::array<std::uint8_t, kConfigSpaceSize>& config, std::size_t offset, std::uint64_t value,
            std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) config[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// In worker.cpp.
void block_worker(GuestMemory memory, std::unique_ptr<BlockDisk> disk, ActiveQueue queue,
                  std::shared_ptr<DeviceInterrupt> interrupt, vmm::utils::EventFd stop_evt);

DeviceId device_id_from(std::uint64_t dev, std::uint64_t rdev, std::uint64_t ino) {
    // Zeroed first, as the copy may fill fewer than 20 bytes. The numbers 2049, 0 and 131 give the
    // text 20490131, 8 bytes followed by 12 zeros; a text of 20 or more characters leaves no zero
    // at the end.
    DeviceId id{};
    const std::string text = std::to_string(dev) + std::to_string(rdev) + std::to_string(ino);
    std::memcpy(id.data(), text.data(), std::min(text.size(), id.size()));
    return id;
}

BlockDisk::BlockDisk(std::shared_ptr<SharedDisk> disk, DeviceId id, std::uint8_t cache_mode)
    : disk_(std::move(disk)), id_(id), cache_mode_(cache_mode) {
    std::uint64_t size = 0;
    {
        std::lock_guard lock(disk_->mutex);
        size = disk_->image->size();
    }
    if (size % kSectorSize != 0) {
        vmm::log_warn(kTarget,
                      "Disk size {} is not a multiple of sector size {}; the remainder will not be visible "
                      "to the guest.",
                      size, kSectorSize);
    }
    // Rounds down to whole sectors: an image of 1000 bytes has a capacity of 1, and its last 488
    // bytes lie past it.
    capacity_ = size >> 9;
}

BlockDisk::~BlockDisk() {
    if (cache_mode_ != static_cast<std::uint8_t>(CacheMode::Flush)) return;
    {
        std::lock_guard lock(disk_->mutex);
        // A failed flush is logged and the sync is still tried; a destructor has no caller to hand
        // the error to.
        if (!disk_->image->flush()) vmm::log_error(kTarget, "Failed to flush block data on drop.");
    }
    std::lock_guard lock(disk_->mutex);
    if (!disk_->image->sync()) vmm::log_error(kTarget, "Failed to sync block data on drop.");
}

IoResult<std::size_t> BlockDisk::read_vectored_at_volatile(std::span<const VolatileSlice> buffers,
                                                           std::uint64_t offset) {
    // With no buffers, neither the lock nor the image is touched.
    if (buffers.empty()) return 0;
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size;
    std::lock_guard lock(disk_->mutex);
    // The value the image returns is not used: success counts as every buffer filled, and the sum
    // of their sizes is reported.
    if (auto read = disk_->image->read_vectored(buffers, offset); !read) return std::unexpected(read.error());
    return total;
}

IoResult<std::size_t> BlockDisk::write_vectored_at_volatile(std::span<const VolatileSlice> buffers,
                                                            std::uint64_t offset) {
    if (buffers.empty()) return 0;
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size;
    std::lock_guard lock(disk_->mutex);
    if (auto written = disk_->image->write_vectored(buffers, offset); !written)
        return std::unexpected(written.error());
    return total;
}

std::expected<Block, IoError> Block::create(std::string block_id, std::uint8_t cache_mode,
                                            const std::filesystem::path& disk_image_path,
                                            std::uint8_t disk_format, bool read_only, bool direct_io,
                                            std::uint32_t sync_mode) {
    // This descriptor is used for fstat alone; FileStorage opens the path again for the actual
    // I/O. A file that cannot be opened already ends create here.
    base::Fd file(::open(disk_image_path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!file.valid()) return std::unexpected(IoError::from_errno(errno));

    Block made;
    Block* block = &made;
    struct stat st {};
    // The id is not vital: on failure it keeps its 20 zero bytes and creation goes on.
    if (::fstat(file.get(), &st) != 0) {
        vmm::log_warn(kTarget, "Could not generate device id. We'll use a default.");
    } else {
        block->device_id_ = device_id_from(st.st_dev, st.st_rdev, st.st_ino);
    }

    auto storage = image::FileStorage::open(disk_image_path, !read_only, direct_io);
    if (!storage) return std::unexpected(storage.error());
    // Values 0 and 1 map straight to the enum; any other, 7 for instance, is taken as Vmdk.
    const auto format = disk_format <= 1 ? static_cast<DiskFormat>(disk_format) : DiskFormat::Vmdk;
    auto opened = image::open_image(*storage, format, !read_only);
    if (!opened) return std::unexpected(opened.error());

    block->disk_ = std::make_shared<SharedDisk>();
    block->disk_->image = std::move(*opened);
    // Made here because the config below needs its capacity. The first activation takes this
    // object over.
    block->pending_disk_ = std::make_unique<BlockDisk>(block->disk_, block->device_id_, cache_mode);
    const std::uint64_t capacity = block->pending_disk_->capacity();

    // Non-blocking, so that reset can drain it after the join without waiting when the worker has
    // already consumed the stop.
    auto stop = vmm::utils::EventFd::create(vmm::utils::EventFd::Blocking::No);
    if (!stop) return std::unexpected(IoError::from_errno(stop.error()));
    block->stop_evt_ = std::move(*stop);

    block->block_id_ = std::move(block_id);
    block->cache_mode_ = cache_mode;
    block->avail_features_ = (std::uint64_t{1} << VIRTIO_F_VERSION_1) |
                             (std::uint64_t{1} << VIRTIO_RING_F_EVENT_IDX) | (1u << VIRTIO_BLK_F_SEG_MAX) |
                             (1u << VIRTIO_BLK_F_DISCARD) | (1u << VIRTIO_BLK_F_WRITE_ZEROES);
    if (read_only) block->avail_features_ |= 1u << VIRTIO_BLK_F_RO;
    // The flush feature depends on sync_mode alone; cache_mode decides only what happens when a
    // BlockDisk is destroyed.
    if (sync_mode != 0) block->avail_features_ |= 1u << VIRTIO_BLK_F_FLUSH;

    auto& config = block->config_;
    put_le(config, 0, capacity, 8);
    // With one header and one status descriptor, 254 data segments exactly fill the queue's 256
    // entries.
    put_le(config, 12, 254, 4);                                   // seg_max
    put_le(config, 36, 0xffffffff, 4);                            // max_discard_sectors
    put_le(config, 40, 1, 4);                                     // max_discard_seg
    // Converts bytes to sectors: an alignment of 4096 is stored as 8.
    put_le(config, 44, (*storage)->discard_alignment() >> 9, 4);  // discard_sector_alignment
    put_le(config, 48, 0xffffffff, 4);                            // max_write_zeroes_sectors
    put_le(config, 52, 1, 4);                                     // max_write_zeroes_seg
    config[56] = 1;                                               // write_zeroes_may_unmap
    return made;
}

// A std::thread destroyed while joinable terminates the process, so the worker must be joined
// before the members go.
Block::~Block() { (void)reset(); }

void Block::read_config(std::uint64_t offset, std::span<std::uint8_t> data) {
    read_config_space(config_, offset, data, kTarget);
}

void Block::write_config(std::uint64_t, std::span<const std::uint8_t>) {
    VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Guest attempted to write config");
}

std::expected<void, ActivateError> Block::activate(GuestMemory memory,
                                                   std::shared_ptr<DeviceInterrupt> interrupt,
                                                   std::vector<ActiveQueue> queues) {
    if (worker_ && worker_->joinable()) vmm::fatal("virtio_blk: worker thread already exists");
    // Refused before pending_disk_ is moved, so a later activate still finds it.
    if (queues.size() != 1) {
        vmm::log_error(kTarget, "Cannot perform activate. Expected {} queue(s)", 1);
        return std::unexpected(ActivateError{ActivateError::Kind::BadActivate});
    }
    std::unique_ptr<BlockDisk> disk = std::move(pending_disk_);
    // The first worker took the prepared BlockDisk with it, so after a reset a new one is built on
    // the same shared image.
    if (!disk) disk = std::make_unique<BlockDisk>(disk_, device_id_, cache_mode_);
    // The clone shares its counter with stop_evt_, so the write in reset reaches the worker while
    // each side owns its own descriptor.
    auto stop = stop_evt_->try_clone();
    if (!stop)
        vmm::fatal("virtio_blk: cannot duplicate the stop eventfd: " + vmm::os_error_text(stop.error()));
    try {
        // std::thread throws system_error when no thread can be started. The disk and the queue
        // may already have been moved out by then, so the failure is treated as fatal.
        worker_.emplace(block_worker, memory, std::move(disk), std::move(queues[0]), interrupt,
                        std::move(*stop));
    } catch (const std::system_error& error) {
        vmm::fatal(std::string("virtio_blk: cannot start the block worker: ") + error.what());
    }
    activated_ = true;
    return {};
}

bool Block::reset() {
    // Without a running worker only the flag is cleared, so reset may be called repeatedly or
    // before any activation.
    if (worker_ && worker_->joinable()) {
        (void)stop_evt_->write(1);
        // The worker owns its BlockDisk, which is destroyed before the join returns; in Flush mode
        // its flush and sync have therefore been attempted by this point.
        worker_->join();
        worker_.reset();
        // The worker is gone: a stop it did not read must not end the next one at once.
        (void)stop_evt_->read();
    }
    activated_ = false;
    return true;
}

}  // namespace devices::virtio::block

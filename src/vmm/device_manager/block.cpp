/*
 * Turns one disk configuration into a virtio block device behind a lock, ready to be shared, and
 * returns the device's own creation error when the disk cannot be set up.
 */
#include "vmm/device_manager/block.hpp"

namespace vmm::device_manager {

std::expected<void, devices::virtio::IoError> create_block_device(BlockList& blocks,
                                                                  const BlockDeviceConfig& config) {
    constexpr std::uint8_t kCacheMode = 1;
    auto block = devices::virtio::block::Block::create(config.block_id, kCacheMode, config.disk_path,
                                                       config.disk_format, config.read_only, config.direct_io,
                                                       config.sync_mode);
    if (!block) return std::unexpected(block.error());
    // Reached only with a valid device, so the list never holds a failed one.
    blocks.push_back(utils::make_locked<devices::virtio::block::Block>(std::move(*block)));
    return {};
}

}  // namespace vmm::device_manager

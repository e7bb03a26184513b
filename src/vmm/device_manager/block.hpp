#pragma once

// The block devices of a VM, made from their configurations in the order they were given.

#include <expected>
#include <vector>

#include "devices/virtio/block/device.hpp"
#include "vmm/resources.hpp"
#include "vmm_base/utils/locked.hpp"

namespace vmm::device_manager {

using BlockList = std::vector<utils::Locked<devices::virtio::block::Block>>;

// Makes the configuration's block device (cache mode 1 for every disk) and appends it to
// `blocks`; on failure the list is unchanged.
std::expected<void, devices::virtio::IoError> create_block_device(BlockList& blocks,
                                                                  const BlockDeviceConfig& config);

}  // namespace vmm::device_manager

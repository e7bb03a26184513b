// Block devices made from their configurations, in configuration order.

#include "vmm/device_manager/block.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace vmm::device_manager {
namespace {

// Creates two raw disks from files in a temporary directory and then attempts two that must fail.
// The list carries over from step to step: the successes have to stand in it in call order, and
// each failure has to leave its size at two. The first disk is read-only and the second writable,
// which must show in the feature bits each device offers.
TEST(CreateBlockDeviceTest, AppendsInConfigurationOrderAndLeavesTheListAloneOnFailure) {
    tavrok::test_support::TempDir dir("create-block");
    // The fill of 'x' suits a raw disk, which takes any bytes, and lacks the qcow2 magic, so the
    // last attempt fails on its format and not on a missing file.
    for (const char* name : {"rootfs.raw", "workspace.raw"}) {
        std::ofstream(dir.path() / name) << std::string(4096, 'x');
    }
    BlockList blocks;
    ASSERT_TRUE(create_block_device(blocks, {.block_id = "rootfs",
                                             .disk_path = dir.path() / "rootfs.raw",
                                             .disk_format = 0,
                                             .read_only = true,
                                             .sync_mode = 1}));
    ASSERT_TRUE(create_block_device(blocks, {.block_id = "workspace",
                                             .disk_path = dir.path() / "workspace.raw",
                                             .disk_format = 0,
                                             .read_only = false,
                                             .sync_mode = 1}));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].lock()->id(), "rootfs");
    EXPECT_EQ(blocks[1].lock()->id(), "workspace");
    // The constant is a bit number, hence the shift.
    EXPECT_NE(blocks[0].lock()->device_features() & (1u << devices::virtio::block::VIRTIO_BLK_F_RO), 0u);
    EXPECT_EQ(blocks[1].lock()->device_features() & (1u << devices::virtio::block::VIRTIO_BLK_F_RO), 0u);

    auto failed =
        create_block_device(blocks, {.block_id = "missing", .disk_path = dir.path() / "missing.raw"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_error, ENOENT);
    EXPECT_EQ(blocks.size(), 2u);
    // A qcow2 configuration over a file that is not qcow2 is refused as well.
    EXPECT_FALSE(create_block_device(
        blocks, {.block_id = "bad", .disk_path = dir.path() / "rootfs.raw", .disk_format = 1}));
    EXPECT_EQ(blocks.size(), 2u);
}

}  // namespace
}  // namespace vmm::device_manager

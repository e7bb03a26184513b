#include "config/daemon_config.hpp"

#include <gtest/gtest.h>

namespace tavrok::config {
namespace {

using namespace std::chrono_literals;

GuestConfig valid_guest() {
    GuestConfig guest;
    guest.kernel_image = "/k";
    guest.rootfs_image = "/r";
    return guest;
}

TEST(GuestConfigTest, Defaults) {
    GuestConfig guest;
    EXPECT_TRUE(guest.kernel_image.empty());
    EXPECT_TRUE(guest.rootfs_image.empty());
    EXPECT_EQ(guest.guest_agent_path, "/usr/local/bin/tavrok-guest-agent");
    EXPECT_FALSE(guest.firmware);
    EXPECT_EQ(guest.boot_timeout, 30s);
    EXPECT_EQ(guest.guest_vsock_port, 11000u);
    EXPECT_EQ(guest.guest_uid, 65534u);
    EXPECT_EQ(guest.guest_gid, 65534u);
    EXPECT_EQ(guest.guest_tmpfs_mib, 64u);
    EXPECT_EQ(guest.kernel_format, host::KernelFormat::Raw);

    DaemonConfig config;
    EXPECT_EQ(config.box_defaults, (BoxDefaults{std::nullopt, 1, 128, 256, false}));
    EXPECT_EQ(config.bundle_id, "tavrok");
    EXPECT_EQ(config.runner_log_limit_bytes, 4194304u);
    EXPECT_EQ(config.warm_pool_size, 1u);
    config.state_dir = "/s";
    EXPECT_EQ(config.runs_dir(), "/s/runs");
    EXPECT_EQ(config.checkpoints_dir(), "/s/checkpoints");
    EXPECT_EQ(config.workspace_dir("w"), "/s/workspaces/w");
}

TEST(GuestConfigTest, ValidationReportsTheFirstFailureInOrder) {
    struct Case {
        const char* name;
        void (*change)(GuestConfig&);
        const char* expected;  // null: valid
    };
    const Case cases[] = {
        {"valid", [](GuestConfig&) {}, nullptr},
        {"kernel", [](GuestConfig& g) { g.kernel_image.clear(); g.rootfs_image.clear(); },
         "invalid configuration: kernel_image must not be empty"},
        {"rootfs", [](GuestConfig& g) { g.rootfs_image.clear(); g.guest_vsock_port = 1; },
         "invalid configuration: rootfs_image must not be empty"},
        {"agent", [](GuestConfig& g) { g.guest_agent_path.clear(); },
         "invalid configuration: guest_agent_path must not be empty"},
        {"port", [](GuestConfig& g) { g.guest_vsock_port = 1023; },
         "invalid configuration: guest_vsock_port must be >= 1024 for sandbox RPC"},
        {"port floor", [](GuestConfig& g) { g.guest_vsock_port = 1024; }, nullptr},
        {"boot", [](GuestConfig& g) { g.boot_timeout = 999ms; },
         "invalid configuration: boot_timeout must be at least one second"},
        {"boot floor", [](GuestConfig& g) { g.boot_timeout = 1s; }, nullptr},
        {"tmpfs", [](GuestConfig& g) { g.guest_tmpfs_mib = 31; },
         "invalid configuration: guest_tmpfs_mib must be at least 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto guest = valid_guest();
        c.change(guest);
        auto result = validate_guest_config(guest);
        if (c.expected == nullptr) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), c.expected);
        }
    }
}

}  // namespace
}  // namespace tavrok::config

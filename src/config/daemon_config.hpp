#pragma once

// The daemon's configuration, built once at start-up and read-only afterwards. The runtime keeps a
// copy; the guest part travels into every runner configuration.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "host/enums.hpp"
#include "host/error.hpp"

namespace tavrok::config {

using host::IsolationMode;
using host::KernelFormat;
using host::Result;

inline constexpr std::uint32_t kDefaultGuestVsockPort = 11000;
inline constexpr std::uint64_t kDefaultRunnerLogLimitBytes = 4194304;
inline constexpr std::uint64_t kDefaultWarmPoolSize = 1;

// How a guest is built and reached.
struct GuestConfig {
    std::filesystem::path kernel_image;  // empty until the start-up resolves the guest kernel
    std::filesystem::path rootfs_image;  // empty until the start-up resolves the root image
    std::filesystem::path guest_agent_path = "/usr/local/bin/tavrok-guest-agent";
    std::optional<std::filesystem::path> firmware;
    std::chrono::nanoseconds boot_timeout = std::chrono::seconds(30);
    std::uint32_t guest_vsock_port = kDefaultGuestVsockPort;
    std::uint32_t guest_uid = 65534;
    std::uint32_t guest_gid = 65534;
    std::uint32_t guest_tmpfs_mib = 64;
    KernelFormat kernel_format = KernelFormat::Raw;

    bool operator==(const GuestConfig&) const = default;
};

// The default settings of a new BOX.
struct BoxDefaults {
    std::optional<std::uint64_t> timeout_ms;
    std::uint32_t cpu_cores = 1;
    std::uint32_t memory_mb = 128;
    std::uint32_t max_processes = 256;
    bool network_enabled = false;

    bool operator==(const BoxDefaults&) const = default;
};

struct DaemonConfig {
    BoxDefaults box_defaults;
    std::filesystem::path state_dir;
    GuestConfig guest;
    std::string bundle_id = "tavrok";
    std::optional<std::filesystem::path> cgroup_parent;
    std::uint64_t runner_log_limit_bytes = kDefaultRunnerLogLimitBytes;
    std::uint64_t warm_pool_size = kDefaultWarmPoolSize;
    IsolationMode isolation_mode = IsolationMode::Compat;

    std::filesystem::path workspaces_dir() const { return state_dir / "workspaces"; }
    std::filesystem::path workspace_dir(const std::string& workspace_id) const {
        return workspaces_dir() / workspace_id;
    }
    std::filesystem::path checkpoints_dir() const { return state_dir / "checkpoints"; }
    std::filesystem::path runs_dir() const { return state_dir / "runs"; }
};

// The guest part's checks, in order; the first failure is InvalidConfiguration:
// "{kernel_image|rootfs_image|guest_agent_path} must not be empty",
// "guest_vsock_port must be >= 1024 for sandbox RPC", "boot_timeout must be at least one second",
// "guest_tmpfs_mib must be at least 32".
Result<void> validate_guest_config(const GuestConfig& guest);

}  // namespace tavrok::config

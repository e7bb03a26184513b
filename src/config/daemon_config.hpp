#pragma once

// The daemon's configuration, built once at start-up and read-only afterwards. The runtime keeps a
// copy; the guest part travels into every runner configuration. Also the locations of one
// command-line run and the state directory's layout.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/box_defaults.hpp"
#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/process.hpp"

namespace tavrok::config {

using host::IsolationMode;
using host::KernelFormat;
using host::Result;

// An IP address with a port; what the BOX API listener binds to.
using SocketAddress = boost::asio::ip::tcp::endpoint;

inline constexpr std::uint32_t kDefaultGuestVsockPort = 11000;
inline constexpr std::uint64_t kDefaultRunnerLogLimitBytes = 4194304;
inline constexpr std::uint64_t kDefaultWarmPoolSize = 1;
inline constexpr std::uint64_t kDefaultWorkspaceMib = 128;
inline constexpr std::string_view kDefaultBundleId = "tavrok";
inline constexpr std::string_view kDefaultEndpoint = "ws://127.0.0.1:7000";

// Names inside the state directory.
inline constexpr std::string_view kWorkspacesDirName = "workspaces";
inline constexpr std::string_view kCheckpointsDirName = "checkpoints";
inline constexpr std::string_view kRunsDirName = "runs";
inline constexpr std::string_view kEmbeddedBundleDirName = "embedded-bundle";
inline constexpr std::string_view kPidFileName = "daemon.pid";
inline constexpr std::string_view kLogFileName = "daemon.log";
// The credential registries: "admins/registry.json" and "boxes/credentials.json".
inline constexpr std::string_view kAdminsDirName = "admins";
inline constexpr std::string_view kAdminRegistryFileName = "registry.json";
inline constexpr std::string_view kBoxesDirName = "boxes";
inline constexpr std::string_view kBoxCredentialsFileName = "credentials.json";

// How a guest is built and reached.
struct GuestConfig {
    std::filesystem::path kernel_image;  // empty until the start-up resolves the guest kernel
    std::filesystem::path rootfs_image;  // empty until the start-up resolves the root image
    std::filesystem::path guest_agent_path = "/usr/local/bin/tavrok-guest-agent";
    std::optional<std::filesystem::path> firmware;
    std::chrono::nanoseconds boot_timeout = std::chrono::seconds(30);
    // How long a guest request without a time limit of its own may go unanswered while the guest
    // sends nothing; none: the guest RPC client's own bound (ten minutes).
    std::optional<std::chrono::nanoseconds> silence_limit;
    std::uint32_t guest_vsock_port = kDefaultGuestVsockPort;
    std::uint32_t guest_uid = 65534;
    std::uint32_t guest_gid = 65534;
    std::uint32_t guest_tmpfs_mib = 64;
    KernelFormat kernel_format = KernelFormat::Raw;

    bool operator==(const GuestConfig&) const = default;
};

struct DaemonConfig {
    BoxDefaults box_defaults;
    std::filesystem::path state_dir;
    GuestConfig guest;
    std::string bundle_id = std::string(kDefaultBundleId);
    std::optional<std::filesystem::path> cgroup_parent;
    std::uint64_t runner_log_limit_bytes = kDefaultRunnerLogLimitBytes;
    bool enable_landlock = false;
    std::uint64_t workspace_mib = kDefaultWorkspaceMib;
    std::uint64_t warm_pool_size = kDefaultWarmPoolSize;
    SocketAddress endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), 7000};
    bool allow_remote_bind = false;
    IsolationMode isolation_mode = IsolationMode::Compat;

    std::filesystem::path workspaces_dir() const { return state_dir / kWorkspacesDirName; }
    // `workspace_id` has passed validate_identifier.
    std::filesystem::path workspace_dir(const std::string& workspace_id) const {
        return workspaces_dir() / workspace_id;
    }
    std::filesystem::path checkpoints_dir() const { return state_dir / kCheckpointsDirName; }
    std::filesystem::path runs_dir() const { return state_dir / kRunsDirName; }

    bool operator==(const DaemonConfig&) const = default;
};

// The locations of one command-line run.
struct ResolvedPaths {
    std::filesystem::path state_dir;
    std::filesystem::path config_path;
    std::string endpoint;  // parsed only later, by parse_endpoint
    std::filesystem::path pid_file;
    std::filesystem::path log_file;

    bool operator==(const ResolvedPaths&) const = default;
};

// From the environment: state_dir (TAVROK_STATE_DIR; XDG_STATE_HOME/tavrok; HOME or "." with
// .local/state/tavrok), config_path (TAVROK_CONFIG; XDG_CONFIG_HOME/tavrok/config.json; HOME or "."
// with .config/tavrok/config.json), endpoint (TAVROK_ENDPOINT when valid UTF-8, else
// "ws://127.0.0.1:7000"), and the pid and log files in state_dir. Never fails, creates nothing.
ResolvedPaths resolve_paths();

// "ws://" and an IP literal with a port ("127.0.0.1:7000", "[::1]:7000", "[fe80::1%2]:7000").
// Failure: InvalidConfiguration "unsupported endpoint {text}" without the prefix, else
// "invalid websocket endpoint {text}: invalid socket address syntax".
Result<SocketAddress> parse_endpoint(std::string_view text);

// Builds the configuration from the TAVROK_* variables; numbers that do not parse and switches
// that are not set give their defaults silently. Fails only through parse_endpoint and with
// InvalidConfiguration "unsupported TAVROK_ISOLATION_MODE: {value as set}".
Result<DaemonConfig> daemon_config_from_env(const std::filesystem::path& state_dir,
                                            std::string_view endpoint);

// The guest part's checks, in order; the first failure is InvalidConfiguration:
// "{kernel_image|rootfs_image|guest_agent_path} must not be empty",
// "guest_vsock_port must be >= 1024 for sandbox RPC", "boot_timeout must be at least one second",
// "guest_tmpfs_mib must be at least 32".
Result<void> validate_guest_config(const GuestConfig& guest);

// Every check of the configuration, in a fixed order; the first failure is InvalidConfiguration.
// Touches no file, so the start-up may call it before it writes anything.
Result<void> validate_daemon_config(const DaemonConfig& config);

// Makes the launched daemon lead a new session without a controlling terminal: the spawn calls
// setsid() in the child before the program image is replaced, and a failure there fails the spawn
// with that error.
void detach_session(host::ProcessSpec& spec);

// Removes `pid_file`; a missing file counts as removed. Failure: Io "removing daemon pid file".
// One unlink: blocking only as far as that system call is.
Result<void> remove_pid_file(const ResolvedPaths& paths);

// The bootstrap admin's texts, each present only when the variable is set and valid UTF-8.
struct BootstrapAdminEnv {
    std::optional<std::string> uuid;
    std::optional<std::string> token;

    bool operator==(const BootstrapAdminEnv&) const = default;
};

// Reads TAVROK_BOOTSTRAP_ADMIN_UUID and TAVROK_BOOTSTRAP_ADMIN_TOKEN and removes both from the
// environment, so the token reaches no child process. Call it in main() before any thread starts:
// unsetenv races with every other reader of the environment.
BootstrapAdminEnv take_bootstrap_admin_env();

}  // namespace tavrok::config

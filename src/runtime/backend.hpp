#pragma once

// The runtime's launcher interface: given the complete description of one sandbox run, a backend
// starts a VM for it and hands back where the guest answers and a handle that stops the VM.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "config/daemon_config.hpp"
#include "host/async.hpp"
#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/uuid.hpp"
#include "runtime/service.hpp"

namespace tavrok::runtime {

using config::GuestConfig;
using host::IsolationMode;

// Where one sandbox run lives on disk. Every path carries the sandbox id, so two runs never share
// a file.
struct SandboxPaths {
    Uuid sandbox_id;
    std::filesystem::path run_root;                // <state>/runs/<id hyphenated>
    std::filesystem::path runtime_dir;             // run_root/runtime
    std::filesystem::path bridge_socket_path;      // /tmp/asb-<id as 32 hex digits>.sock
    std::filesystem::path runner_config_path;      // run_root/libzerp-runner.json
    std::filesystem::path runner_log_path;         // run_root/libzerp-runner.log
    std::filesystem::path guest_console_log_path;  // run_root/guest-console.log

    bool operator==(const SandboxPaths&) const = default;
};

// The paths of a sandbox run under `state_dir`.
SandboxPaths sandbox_paths_for(const std::filesystem::path& state_dir, const Uuid& sandbox_id);

// The bridge socket lives in the daemon-owned 0700 run root, which the secure runner's private
// /tmp does not hide and other local users cannot enter: "bridge.sock" there, or, when that path
// is too long for a socket address (107 bytes), "/run/tavrok/asb-<32 hex>.sock".
inline constexpr std::size_t kMaxUnixSocketPathBytes = 107;
inline constexpr std::string_view kBridgeSocketName = "bridge.sock";
inline constexpr std::string_view kShortSocketDirectory = "/run/tavrok";
std::filesystem::path bridge_socket_path_for(const std::filesystem::path& run_root, const Uuid& sandbox_id);

// A launched VM: a runner process or a runner thread. Releasing the last reference does not stop
// the VM.
class BackendInstance {
public:
    virtual ~BackendInstance() = default;

    // Ends the VM's runner and waits for it within the backend's own limits. Any number of calls
    // is allowed; only the first does work, later ones succeed at once.
    virtual Task<Result<void>> stop() = 0;

    // Whether stop can end the VM without the guest's help, and a second flag that is always true.
    virtual std::pair<bool, bool> can_force_stop() const = 0;

    // Completes once the runner has really ended: the process reaped, or the thread finished.
    // Never fails. After a failed stop the runtime waits on this before the workspace image may be
    // opened by another VM, since the runner may still be writing it.
    virtual Task<void> wait_ended() = 0;
};

// The complete description of one sandbox run, moved into SandboxBackend::launch.
struct BackendLaunchSpec {
    Uuid sandbox_id;
    SandboxLimits limits;
    SandboxPaths paths;
    GuestConfig guest;
    std::filesystem::path workspace_image;
    std::optional<std::filesystem::path> cgroup_parent;
    std::uint64_t runner_log_limit_bytes = 0;
    IsolationMode isolation_mode = IsolationMode::Compat;
};

// What a launch hands back.
struct BackendLaunch {
    std::filesystem::path bridge_socket_path;  // where the VMM accepts guest RPC connections
    std::uint32_t guest_vsock_port = 0;
    std::shared_ptr<BackendInstance> instance;
};

// Starts VMs. One shared backend serves every launch; launches may run concurrently.
class SandboxBackend {
public:
    virtual ~SandboxBackend() = default;

    virtual Task<Result<BackendLaunch>> launch(BackendLaunchSpec spec) = 0;
    virtual std::string_view name() const = 0;
};

}  // namespace tavrok::runtime

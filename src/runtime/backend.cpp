/*
 * Works out where one sandbox keeps its files and socket, from the state directory and the sandbox
 * id; it builds paths only and creates nothing on disk.
 */
#include "runtime/backend.hpp"

#include <fmt/format.h>

namespace tavrok::runtime {

SandboxPaths sandbox_paths_for(const std::filesystem::path& state_dir, const Uuid& sandbox_id) {
    SandboxPaths paths;
    paths.sandbox_id = sandbox_id;
    paths.run_root = state_dir / "runs" / sandbox_id.hyphenated();
    paths.runtime_dir = paths.run_root / "runtime";
    paths.bridge_socket_path = bridge_socket_path_for(paths.run_root, sandbox_id);
    paths.runner_config_path = paths.run_root / "libzerp-runner.json";
    paths.runner_log_path = paths.run_root / "libzerp-runner.log";
    paths.guest_console_log_path = paths.run_root / "guest-console.log";
    return paths;
}

std::filesystem::path bridge_socket_path_for(const std::filesystem::path& run_root, const Uuid& sandbox_id) {
    auto in_run_root = run_root / kBridgeSocketName;
    // Unix socket addresses have a small fixed size, so a long run_root sends the socket to the
    // short directory, where the id keeps names apart.
    if (in_run_root.native().size() <= kMaxUnixSocketPathBytes) return in_run_root;
    return std::filesystem::path(kShortSocketDirectory) / fmt::format("asb-{}.sock", sandbox_id.simple());
}

}  // namespace tavrok::runtime

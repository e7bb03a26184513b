#include "runtime/backend.hpp"

#include <fmt/format.h>

namespace tavrok::runtime {

SandboxPaths sandbox_paths_for(const std::filesystem::path& state_dir, const Uuid& sandbox_id) {
    SandboxPaths paths;
    paths.sandbox_id = sandbox_id;
    paths.run_root = state_dir / "runs" / sandbox_id.hyphenated();
    paths.runtime_dir = paths.run_root / "runtime";
    paths.bridge_socket_path = fmt::format("/tmp/asb-{}.sock", sandbox_id.simple());
    paths.runner_config_path = paths.run_root / "libzerp-runner.json";
    paths.runner_log_path = paths.run_root / "libzerp-runner.log";
    paths.guest_console_log_path = paths.run_root / "guest-console.log";
    return paths;
}

}  // namespace tavrok::runtime

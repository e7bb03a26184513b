#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/json/types.hpp"

namespace tavrok::host {

// The launch description of one sandbox run, written by the daemon as "libzerp-runner.json" and
// read back by the runner process.
struct LibzerpRunnerConfig {
    std::filesystem::path kernel_image;
    KernelFormat kernel_format = KernelFormat::Raw;
    std::filesystem::path rootfs_image;
    std::filesystem::path workspace_image;
    std::filesystem::path runtime_dir;
    std::filesystem::path console_output_path;
    std::optional<std::filesystem::path> firmware;
    std::filesystem::path guest_agent_path;
    std::uint32_t cpu_cores = 0;
    std::uint32_t memory_mb = 0;
    std::uint32_t tmpfs_mib = 0;
    std::uint32_t max_processes = 0;
    bool network_enabled = false;
    std::uint32_t guest_uid = 0;
    std::uint32_t guest_gid = 0;
    std::uint32_t guest_vsock_port = 0;
    std::filesystem::path vsock_socket;
    IsolationMode isolation_mode = IsolationMode::Compat;
    std::uint64_t runner_log_limit_bytes = 0;

    bool operator==(const LibzerpRunnerConfig&) const = default;
};

// The file's bytes: pretty, all 19 keys, firmware null when absent. Fails only on a path that is
// not UTF-8 ("path contains invalid UTF-8 characters").
std::expected<std::string, JsonError> encode_runner_config(const LibzerpRunnerConfig& config);

// The file must hold exactly one JSON object; every refusal is positioned.
json::Decoded<LibzerpRunnerConfig> decode_runner_config(std::string_view text);

// Reads and decodes the file: HostError::Io "reading libzerp runner config" or HostError::Json
// "decoding libzerp runner config".
Result<LibzerpRunnerConfig> load_runner_config(const std::filesystem::path& path);

}  // namespace tavrok::host

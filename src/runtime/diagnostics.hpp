#pragma once

// Explaining failed launches: the runner log and the guest console log are searched for the most
// telling line, and their tails are copied into the daemon log.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/error.hpp"
#include "runtime/backend.hpp"

namespace tavrok::runtime {

inline constexpr std::array<std::string_view, 10> CONSOLE_FAILURE_KEYWORDS = {
    "Kernel panic - not syncing:",
    "VFS: Cannot open root device",
    "VFS: Unable to mount root fs",
    "Can't open blockdev",
    "No working init found",
    "Run /init as init process",
    "mount:",
    "EXT4-fs error",
    "failed",
    "error",
};
inline constexpr std::array<std::string_view, 5> RUNNER_FAILURE_KEYWORDS = {
    "unexpected exception:", "panicked at", "zerp_start_enter failed", "failed with", "error",
};

inline constexpr std::size_t kExcerptLines = 40;
inline constexpr std::size_t kDiagnosisLines = 200;

// The last `count` lines of a file (invalid UTF-8 replaced by U+FFFD), joined by "\n".
Result<std::string> read_log_tail(const std::filesystem::path& path, std::size_t count);

std::optional<std::string> first_nonempty_line(std::string_view text);
std::optional<std::string> first_keyword_line(std::optional<std::string_view> text,
                                              std::span<const std::string_view> keywords);

// Logs the tail of one log file with target "runtime".
void dump_log_excerpt(std::string_view label, const std::filesystem::path& path);

// The failure line of a launch phase, then both log excerpts.
void log_launch_failure(std::string_view workspace_id, const SandboxPaths& paths, std::string_view phase,
                        const host::HostError& error);

// The error to report for a failed launch phase: the given one, or BackendFailure "{phase} failed:
// {line}" with the most telling line of the console or runner log.
host::HostError enrich_launch_error(const SandboxPaths& paths, std::string_view phase, host::HostError error);

}  // namespace tavrok::runtime

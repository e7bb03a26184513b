// The VMM's logger for fuzz targets: lines are dropped (the fuzzer's speed is the point), a
// fatal error aborts so that the fuzzer reports it. Debian's spdlog is built against libstdc++
// and cannot be linked into these libc++ targets.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vmm_base/logging.hpp"

namespace vmm {

bool log_enabled(std::string_view, LogLevel) { return false; }
bool log_level_possible(LogLevel) { return false; }
void log_line(std::string_view, LogLevel, std::string_view) {}
std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}
void fatal(std::string_view message) {
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace vmm

#pragma once

// Disk-image tests that make or check images with qemu-img: whether it is there, and running a
// shell command for its status and output.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace tavrok::test_support {

inline bool have_qemu_img() { return std::system("qemu-img --version > /dev/null 2>&1") == 0; }

#define REQUIRE_QEMU_IMG()                        \
    if (!::tavrok::test_support::have_qemu_img()) \
    GTEST_SKIP() << "qemu-img (qemu-utils) is not installed; scripts/setup installs it"

// Runs a shell command; its exit status (-1 when it did not exit) and its output, stderr included.
inline std::pair<int, std::string> run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// A path as one single-quoted shell word (test paths hold no single quote).
inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace tavrok::test_support

#pragma once

// The scheduler state of one of this process's threads, found by its name.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace test_support {

// The state of this process's thread named `name` as /proc shows it ('R' running, 'S' asleep),
// or 0 when there is none.
inline char thread_state(std::string_view name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name) continue;
        std::ifstream stat(task.path() / "stat");
        if (!std::getline(stat, line)) return 0;
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
    }
    return 0;
}

}  // namespace test_support

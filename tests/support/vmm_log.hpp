#pragma once

// The VMM's log sent to a file for the life of the object (trace level, no colour), and read back.
// Links with tavrok_vmm_logging. For test programs.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"
#include "vmm_base/logging.hpp"

namespace tavrok::test_support {

class CapturedVmmLog {
public:
    CapturedVmmLog() : path_(dir_.path() / "vmm.log") {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || vmm::init_log(fd, 5, 2, 1) != 0) std::abort();
    }
    ~CapturedVmmLog() { vmm::init_log(2, 1, 2, 1); }
    CapturedVmmLog(const CapturedVmmLog&) = delete;
    CapturedVmmLog& operator=(const CapturedVmmLog&) = delete;

    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
    const std::filesystem::path& path() const { return path_; }

private:
    TempDir dir_{"tavrok-vmm-log"};
    std::filesystem::path path_;
};

}  // namespace tavrok::test_support

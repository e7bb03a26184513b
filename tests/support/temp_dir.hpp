#pragma once

// A fresh private directory, removed with everything in it when its owner goes. For test programs.
// By default it lies under the system's temporary directory; tests that bind unix sockets below it
// put it right under /tmp, so that socket paths stay within their 108-byte limit whatever TMPDIR is.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrok::test_support {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "tavrok-test",
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();  // nothing in the test could go on
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Short, right under /tmp: for tests whose unix sockets lie below the directory.
inline constexpr const char* kSocketParent = "/tmp";

}  // namespace tavrok::test_support

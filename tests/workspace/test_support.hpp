#pragma once

// Helpers of the workspace tests: temporary state directories, running tasks to completion, the
// e2fsprogs inspection tools, and fake check/resize tools on a private PATH.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/async.hpp"
#include "host/process.hpp"
#include "support/files.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tavrok::workspace::testing {

namespace asio = host::asio;

// A lineage head file that names no checkpoint, byte for byte.
constexpr std::string_view kNullHead = "{\n  \"head_checkpoint_id\": null\n}";

// A fresh directory under /tmp, removed with everything in it at the end of the test.
using TempDir = tavrok::test_support::TempDir;

// One blocking pool shared by the tests of this executable.
asio::thread_pool& pool();

// Runs a task on a fresh event loop until it completes and returns its value.
template <typename T>
T run(host::Task<T> task) {
    return tavrok::test_support::run_task(std::move(task));
}

// Runs a program (no shell) and returns its exit code and output; aborts the test on spawn failure.
struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// A bare program name is looked up on PATH and then in the system's sbin and bin directories.
CommandResult run_command(std::vector<std::string> argv);
std::string resolve_tool(const std::string& name);
// PATH with the system's sbin and bin directories in front, where e2fsprogs lives.
std::string path_with_system_tools();

// The value of one "Key:   value" line of `dumpe2fs -h`.
std::string dumpe2fs_field(const std::filesystem::path& image, const std::string& key);
// The exit code of `e2fsck -fn image` (0: clean).
int e2fsck_check(const std::filesystem::path& image);

// The file length, the allocated bytes (st_blocks * 512) and the mode bits of a path.
std::uint64_t file_length(const std::filesystem::path& path);
std::uint64_t allocated_bytes(const std::filesystem::path& path);
unsigned mode_bits(const std::filesystem::path& path);

using tavrok::test_support::read_file;
using tavrok::test_support::write_file;
// Writes `content` at `offset` inside an existing file without truncating it.
void write_at(const std::filesystem::path& path, std::uint64_t offset, const std::string& content);
std::string read_at(const std::filesystem::path& path, std::uint64_t offset, std::size_t length);

// Whether two files hold the same bytes (through cmp, which reads holes fast).
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);

// Names of the regular files in a directory, sorted.
std::vector<std::string> file_names(const std::filesystem::path& directory);

// Writes an executable /bin/sh script.
void write_script(const std::filesystem::path& path, const std::string& body);

// Replaces PATH for the scope of the object.
class PathOverride {
public:
    explicit PathOverride(const std::string& value);
    ~PathOverride();
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace tavrok::workspace::testing

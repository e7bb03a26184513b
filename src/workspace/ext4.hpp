#pragma once

// ext4.hpp: ext4 workspace tooling: formatting an image through libext2fs, reading the file
// system's size from its superblock, the e2fsck and resize2fs runs, and resizing a workspace disk.

#include <cstdint>
#include <filesystem>
#include <string>

#include "host/async.hpp"
#include "host/error.hpp"
#include "workspace/workspace_store.hpp"

namespace tavrok::workspace {

inline constexpr std::string_view kFallbackToolDir = "/opt/homebrew/opt/e2fsprogs/sbin/";

// Where the external tools are looked for: first the bare name on PATH, then under `fallback_dir`.
// Not an aggregate on purpose: g++ 12 destroys an aggregate temporary made inside a co_await
// expression twice, and `resize_workspace_disk` defaults this argument there.
struct Ext4Tooling {
    Ext4Tooling() = default;
    explicit Ext4Tooling(std::string fallback_dir_in) : fallback_dir(std::move(fallback_dir_in)) {}

    std::string fallback_dir = std::string(kFallbackToolDir);
};

// Makes a fresh ext4 file system (journal, 4096-byte blocks, 256-byte inodes, label "workspace")
// across the whole of an existing, all-zero image file. Blocking: call it on the blocking pool.
Result<void> format_ext4_image(const std::filesystem::path& image);

// The file system's size in whole MiB from its superblock (block count times block size).
// Failure: BackendFailure "reading ext4 workspace image: {}".
Result<std::uint64_t> read_ext4_size_mib(const std::filesystem::path& image);

// The external tools. Blocking: each waits for its child process.
Result<void> run_e2fsck(const std::filesystem::path& image, const Ext4Tooling& tooling = {});
Result<void> run_resize2fs(const std::filesystem::path& image, std::uint64_t size_mib,
                           const Ext4Tooling& tooling = {});

// Sets the image file's length to size_mib MiB (extending with zeros or truncating).
Result<void> resize_disk_file(const std::filesystem::path& image, std::uint64_t size_mib);

// Brings a stopped BOX's workspace disk (file and file system) to `new_size_mib`. The tools run
// on the blocking pool.
Task<Result<void>> resize_workspace_disk(asio::thread_pool& pool, WorkspaceStore store,
                                         std::string workspace_id, std::uint64_t new_size_mib,
                                         Ext4Tooling tooling = {});

}  // namespace tavrok::workspace

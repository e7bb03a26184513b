#pragma once

// workspace_store.hpp: the workspace disk store: WorkspaceStore, WorkspaceLease, the private state
// directories, creating and measuring workspace disk images, and removing a workspace's state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "host/async.hpp"
#include "host/error.hpp"
#include "host/uuid.hpp"

namespace tavrok::workspace {

namespace asio = host::asio;
using host::Result;
using host::Task;

inline constexpr std::uint64_t kMib = 1024 * 1024;
inline constexpr std::uint64_t kMinimumWorkspaceMib = 64;

// Where workspaces live and how large a new one is. A plain value: the BOX service and the runtime
// each hold a copy; it holds no lock and no cache.
struct WorkspaceStore {
    std::filesystem::path state_dir;
    std::filesystem::path checkpoints_root;  // <state_dir>/checkpoints
    std::uint64_t default_workspace_mib = 128;

    WorkspaceStore() = default;
    WorkspaceStore(std::filesystem::path state_dir, std::uint64_t default_workspace_mib);

    bool operator==(const WorkspaceStore&) const = default;
};

// Names one workspace's disk image; no open file, no lock.
struct WorkspaceLease {
    std::string workspace_id;
    std::filesystem::path disk_path;  // <state_dir>/workspaces/<workspace_id>/workspace.raw

    bool operator==(const WorkspaceLease&) const = default;
};

// <state_dir>/workspaces/<workspace_id> and the image inside it. No identifier check.
std::filesystem::path workspace_dir(const WorkspaceStore& store, std::string_view workspace_id);
std::filesystem::path workspace_disk_path(const WorkspaceStore& store, std::string_view workspace_id);

// Creates `path` with its missing parents and sets `path` itself to 0700.
Result<void> ensure_private_dir_sync(const std::filesystem::path& path);
Task<Result<void>> ensure_private_dir(asio::thread_pool& pool, std::filesystem::path path);

// Makes "workspaces", "runs" and "checkpoints" under the state directory private, in that order,
// stopping at the first failure.
Task<Result<void>> ensure_state_dirs(asio::thread_pool& pool, WorkspaceStore store);

// Makes sure the workspace's private directory, its lineage head and its formatted disk image
// exist. A new image is sized and formatted under a temporary name and only then renamed into
// place, so a present "workspace.raw" is always a whole file system; an existing image is returned
// untouched. Formatting runs on the blocking pool.
Task<Result<WorkspaceLease>> ensure_workspace_disk(asio::thread_pool& pool, WorkspaceStore store,
                                                   std::string workspace_id);

// The image's file length in whole MiB (remainder dropped). A missing image is an error.
Task<Result<std::uint64_t>> workspace_disk_size_mib(asio::thread_pool& pool, WorkspaceStore store,
                                                    std::string workspace_id);
Result<std::uint64_t> workspace_disk_size_mib_sync(const WorkspaceStore& store,
                                                   std::string_view workspace_id);
// The same for the workspace of a BOX named by its id, none when the image cannot be read. A
// hyphenated id is always a valid workspace id, so the path is put together as text without the
// check: listings ask this for every BOX.
std::optional<std::uint64_t> box_workspace_disk_size_mib(const WorkspaceStore& store,
                                                         const host::Uuid& box_id);

// The size of the file system inside the image, in whole MiB, as its superblock records it. After
// a grow whose resize2fs failed the file is longer than the file system; setting changes compare
// against this size, not the file length.
Task<Result<std::uint64_t>> workspace_filesystem_size_mib(asio::thread_pool& pool, WorkspaceStore store,
                                                          std::string workspace_id);

// Removes <state_dir>/workspaces/<workspace_id> and <state_dir>/checkpoints/<workspace_id> with
// everything below them; a missing directory is skipped.
Task<Result<void>> remove_workspace_state(asio::thread_pool& pool, WorkspaceStore store,
                                          std::string workspace_id);

}  // namespace tavrok::workspace

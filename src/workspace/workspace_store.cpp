/*
 * Creates, measures and removes the disk image of each workspace under one state directory. The
 * blocking work sits in plain functions, and most coroutine forms move their arguments into a
 * lambda that runs on the thread pool, so file calls do not hold up the event loop. Creation has a
 * fixed order: identifier check, private directory, lineage head, then the image, built under a
 * temporary name and renamed in. Nothing is cached between calls: the file system is the only
 * record, so a repeated creation finds the image and returns it.
 */
#include "workspace/workspace_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "host/file.hpp"
#include "host/identifier.hpp"
#include "workspace/ext4.hpp"
#include "workspace/file_ops.hpp"
#include "workspace/lineage.hpp"

namespace tavrok::workspace {
namespace {

using host::IoError;

constexpr std::string_view kDiskFileName = "workspace.raw";

using host::io_failure;

// Creates and formats a new image under a temporary name, then moves it into place without
// replacing a file that appeared meanwhile: a present image is always a whole file system, and of
// two concurrent creators the first keeps its disk.
Result<void> create_workspace_image(const std::filesystem::path& image, std::uint64_t size_mib) {
    // A sibling lies in the image's own directory, so the final rename stays within one file
    // system; a rename across two would fail with EXDEV.
    const auto temporary = base::temporary_sibling(image);
    // Unlinks the temporary on each early return below, a lost race included. It keeps a reference
    // to the path, so `temporary` has to be declared before it and outlive it.
    struct RemoveUnlessInstalled {
        const std::filesystem::path& path;
        bool installed = false;
        ~RemoveUnlessInstalled() {
            if (!installed) ::unlink(path.c_str());
        }
    } cleanup{temporary};

    const base::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return io_failure("creating workspace disk", errno);
    // The umask can take bits away from the mode given to open; this sets exactly 0600 whatever
    // the umask is.
    if (::fchmod(fd.get(), 0600) != 0) return io_failure("creating workspace disk", errno);

    // Only the length is set and no data is written, so the new space reads as zeros. A size of
    // 128 MiB gives 128 * 1048576 = 134217728 bytes.
    if (::ftruncate(fd.get(), static_cast<off_t>(size_mib * kMib)) != 0)
        return io_failure("sizing workspace disk", errno);
    TRY(format_ext4_image(temporary));

    // The flag makes the check for an existing image and the rename one step. A plain rename would
    // replace a disk that another creator had already handed to its caller.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, image.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EEXIST) return io_failure("creating workspace disk", errno);
        return {};  // another creator installed its image first; ours is removed
    }
    // Set only after the rename, when the temporary name is gone and there is nothing left to
    // unlink.
    cleanup.installed = true;
    return {};
}

Result<WorkspaceLease> ensure_workspace_disk_sync(const WorkspaceStore& store,
                                                  const std::string& workspace_id) {
    // Has to come before any path is built: joining an absolute path with `/` drops everything to
    // its left, and ".." would climb out of the state directory.
    TRY(host::validate_identifier(workspace_id, "workspace_id"));
    const auto directory = workspace_dir(store, workspace_id);
    WorkspaceLease lease{workspace_id, directory / kDiskFileName};
    TRY(ensure_private_dir_sync(directory));
    // The head comes before the image, so a failure here returns without having created a disk.
    TRY(ensure_lineage_head_sync(store.checkpoints_root, workspace_id));
    // An existing image is taken as it is, whatever its length or contents.
    if (TRY(host::path_exists(lease.disk_path, "checking workspace disk"))) return lease;
    TRY(create_workspace_image(lease.disk_path, store.default_workspace_mib));
    return lease;
}

Result<void> remove_workspace_state_sync(const WorkspaceStore& store, const std::string& workspace_id) {
    TRY(host::validate_identifier(workspace_id, "workspace_id"));
    // The disk goes first, then the checkpoints, and the first failure ends the loop. A repeated
    // call skips what is already gone and carries on with the rest.
    for (const auto& directory :
         {workspace_dir(store, workspace_id), store.checkpoints_root / workspace_id}) {
        if (!TRY(host::path_exists(directory, "checking workspace state path"))) continue;
        std::error_code error;
        std::filesystem::remove_all(directory, error);
        if (error) return io_failure("removing workspace state path", error.value());
    }
    return {};
}

}  // namespace

// Members are initialised in the order of their declaration, and checkpoints_root reads the
// finished state_dir; swapping the two declarations would join onto an unset path.
WorkspaceStore::WorkspaceStore(std::filesystem::path state_dir_in, std::uint64_t default_workspace_mib_in)
    : state_dir(std::move(state_dir_in)),
      checkpoints_root(state_dir / "checkpoints"),
      default_workspace_mib(default_workspace_mib_in) {}

std::filesystem::path workspace_dir(const WorkspaceStore& store, std::string_view workspace_id) {
    return store.state_dir / "workspaces" / workspace_id;
}

std::filesystem::path workspace_disk_path(const WorkspaceStore& store, std::string_view workspace_id) {
    return workspace_dir(store, workspace_id) / kDiskFileName;
}

Result<void> ensure_private_dir_sync(const std::filesystem::path& path) {
    if (auto error = base::create_private_directories(path))
        return io_failure("creating runtime state directory", error.value());
    // Also runs when the directory was already there, so an older, wider mode is narrowed.
    if (::chmod(path.c_str(), 0700) != 0) return io_failure("setting runtime directory permissions", errno);
    return {};
}

Task<Result<void>> ensure_private_dir(asio::thread_pool& pool, std::filesystem::path path) {
    auto work = [path = std::move(path)] { return ensure_private_dir_sync(path); };
    co_return co_await host::run_blocking(pool, "creating runtime state directory", std::move(work));
}

Task<Result<void>> ensure_state_dirs(asio::thread_pool& pool, WorkspaceStore store) {
    for (const char* name : {"workspaces", "runs", "checkpoints"}) {
        auto directory = store.state_dir / name;
        CO_TRY_VOID(co_await ensure_private_dir(pool, std::move(directory)));
    }
    co_return Result<void>{};
}

Task<Result<WorkspaceLease>> ensure_workspace_disk(asio::thread_pool& pool, WorkspaceStore store,
                                                   std::string workspace_id) {
    auto work = [store = std::move(store), workspace_id = std::move(workspace_id)] {
        return ensure_workspace_disk_sync(store, workspace_id);
    };
    co_return co_await host::run_blocking(pool, "creating workspace disk", std::move(work));
}

Result<std::uint64_t> workspace_disk_size_mib_sync(const WorkspaceStore& store,
                                                   std::string_view workspace_id) {
    TRY(host::validate_identifier(workspace_id, "workspace_id"));
    struct stat metadata {};
    if (::stat(workspace_disk_path(store, workspace_id).c_str(), &metadata) != 0) {
        return io_failure("reading workspace disk metadata", errno);
    }
    // Integer division: 128 MiB plus one byte still reports 128.
    return static_cast<std::uint64_t>(metadata.st_size) / kMib;
}

std::optional<std::uint64_t> box_workspace_disk_size_mib(const WorkspaceStore& store,
                                                         const host::Uuid& box_id) {
    std::string path = store.state_dir.native();
    // Adds the separator only where one is needed: "/a" and "/a/" both give "/a/workspaces/", and
    // an empty state_dir keeps the path relative, as `/` would.
    if (!path.empty() && !path.ends_with('/')) path += '/';
    path += "workspaces/";
    path += box_id.hyphenated();
    path += '/';
    path += kDiskFileName;
    struct stat metadata {};
    // Every stat failure gives none, a missing file as much as a denied one; the sync form above
    // returns the error instead.
    if (::stat(path.c_str(), &metadata) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(metadata.st_size) / kMib;
}

Task<Result<std::uint64_t>> workspace_disk_size_mib(asio::thread_pool& pool, WorkspaceStore store,
                                                    std::string workspace_id) {
    auto work = [store = std::move(store), workspace_id = std::move(workspace_id)] {
        return workspace_disk_size_mib_sync(store, workspace_id);
    };
    co_return co_await host::run_blocking(pool, "reading workspace disk metadata", std::move(work));
}

Task<Result<std::uint64_t>> workspace_filesystem_size_mib(asio::thread_pool& pool, WorkspaceStore store,
                                                          std::string workspace_id) {
    auto work = [store = std::move(store),
                 workspace_id = std::move(workspace_id)]() -> Result<std::uint64_t> {
        TRY(host::validate_identifier(workspace_id, "workspace_id"));
        return read_ext4_size_mib(workspace_disk_path(store, workspace_id));
    };
    co_return co_await host::run_blocking(pool, "reading workspace disk metadata", std::move(work));
}

Task<Result<void>> remove_workspace_state(asio::thread_pool& pool, WorkspaceStore store,
                                          std::string workspace_id) {
    auto work = [store = std::move(store), workspace_id = std::move(workspace_id)] {
        return remove_workspace_state_sync(store, workspace_id);
    };
    co_return co_await host::run_blocking(pool, "removing workspace state path", std::move(work));
}

}  // namespace tavrok::workspace

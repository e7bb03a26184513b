#pragma once

// Whole-file helpers: existence tests, whole reads, and the one way to replace a file so that a
// reader, or the system after a crash, finds the old content or the new, never a part or nothing.
// Blocking; results are std::error_code.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fd.hpp"

namespace base {

// How an existence test treats a symbolic link as the last component.
enum class Links : std::uint8_t {
    Follow,    // the link's target decides; a dangling link is absent
    NoFollow,  // the link itself counts, dangling or not
};

// Whether something exists at `path`. Only "no such file" (ENOENT) means absent: any other failed
// test, such as a directory on the way that may not be searched or a file where a directory
// should be, is an error rather than a silent "absent".
std::expected<bool, std::error_code> path_exists(const std::filesystem::path& path, Links links);

// The whole content of a file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// `path` with ".tmp-" and 16 random hex digits added to its file name: a sibling that no other
// writer, in this process or another, picks.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Creates `path` and every missing directory on the way with mode 0700 exactly, whatever the
// umask; directories already present keep their mode. Something else than a directory on the way
// is ENOTDIR.
std::error_code create_private_directories(const std::filesystem::path& path);

// Makes the entries of a directory (a rename into it, say) survive a crash.
std::error_code sync_directory(const std::filesystem::path& directory);

// Whether the new file's permission bits pass through the umask.
enum class Permissions : std::uint8_t {
    FromUmask,  // created with the given bits less the umask
    Exact,      // set to the given bits whatever the umask
};

// Whether a replacement waits for its directory entry to reach the disk. Without it a crash can
// lose the rename and leave the old file; the content is synced before the rename either way, so
// the name never leads to a partial or empty file.
enum class SyncDirectory : std::uint8_t { Yes, No };

// The step of a replacement that failed.
enum class ReplaceStep : std::uint8_t { Open, Chmod, Write, Sync, Close, Rename, SyncDirectory };

struct ReplaceError {
    ReplaceStep step;
    std::error_code error;
};

// One replacement of `target`: the content goes into a temporary sibling that the caller names
// (on the same file system, unique wherever two replacements of one file may overlap), which is
// synced, closed and renamed over the target, after which the directory is synced. Until the
// rename the target is untouched; a replacement dropped before it removes its temporary.
class FileReplacement {
public:
    // Creates (or truncates) the temporary for writing with `mode`.
    static std::expected<FileReplacement, ReplaceError> begin(
        std::filesystem::path target, std::filesystem::path temporary, mode_t mode = 0666,
        Permissions permissions = Permissions::FromUmask);

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&&) = delete;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    // The temporary's descriptor, for callers that write or copy through it themselves.
    int fd() const { return fd_.get(); }
    const std::filesystem::path& temporary() const { return temporary_; }

    std::expected<void, ReplaceError> write(std::string_view data);

    // Sync, close, rename over the target, sync of the directory (unless told not to). After a
    // failure of the last step the target already holds the new content.
    std::expected<void, ReplaceError> commit(SyncDirectory sync_directory = SyncDirectory::Yes);

private:
    FileReplacement(std::filesystem::path target, std::filesystem::path temporary, Fd fd);

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    Fd fd_;
    bool renamed_ = false;
};

// begin, write `content`, commit.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target,
                                               const std::filesystem::path& temporary,
                                               std::string_view content, mode_t mode = 0666,
                                               Permissions permissions = Permissions::FromUmask,
                                               SyncDirectory sync_directory = SyncDirectory::Yes);

}  // namespace base

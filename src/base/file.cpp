/*
 * Reads and tests files, creates directories and replaces files through a temporary that is
 * renamed into place. A replacement runs from begin through any number of writes to one commit,
 * and each failure carries the step at which it happened. The FileReplacement object owns both the
 * descriptor and the temporary's name; its renamed_ flag decides whether the destructor still has
 * a file to remove. Errno values become error codes here, at the boundary to the callers.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/errno.hpp"

namespace base {
namespace {

std::unexpected<ReplaceError> failed(ReplaceStep step, int error) {
    return std::unexpected(ReplaceError{step, errno_code(error)});
}

std::uint64_t random_suffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
    // getrandom cannot fail for 8 bytes once the pool is ready; the pid, a counter and the clock
    // keep the name unique among this host's writers should it ever be unavailable.
    static std::atomic<std::uint64_t> counter{0};
    return (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

std::expected<bool, std::error_code> path_exists(const std::filesystem::path& path, Links links) {
    struct stat status {};
    const int rc = links == Links::Follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
    if (rc == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(last_errno_code());
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_errno_code());
    std::string content;
    // A read that fails midway discards the part already collected.
    if (const int error = read_all(fd.get(), content); error != 0) return std::unexpected(errno_code(error));
    return content;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
    // Room for 5 characters of ".tmp-", 16 digits and the terminator: 22 of 24 bytes.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(random_suffix()));
    auto name = path.filename().string();
    name += suffix;
    // Staying in the same directory matters because rename(2) cannot cross file systems.
    return path.parent_path() / name;
}

std::error_code create_private_directories(const std::filesystem::path& path) {
    if (path.empty()) return errno_code(ENOENT);
    // Mostly the whole path is there already: one test instead of one per component.
    if (struct stat status{}; ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    std::filesystem::path prefix;
    // "/a/b/" iterates as "/", "a", "b" and an empty part, so the prefix grows through "/", "/a"
    // and "/a/b". The root already exists and takes the EEXIST path below.
    for (const auto& part : path) {
        prefix /= part;
        if (part.empty()) continue;  // after a trailing separator
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            // mkdir's mode passes through the umask, which may have taken the owner's bits too.
            if (::chmod(prefix.c_str(), 0700) != 0) return last_errno_code();
            continue;
        }
        // EEXIST also covers a directory that another process created meanwhile. The stat that
        // follows resolves links, so a link to a directory is accepted as one.
        if (errno != EEXIST) return last_errno_code();
        struct stat status {};
        if (::stat(prefix.c_str(), &status) != 0) return last_errno_code();
        if (!S_ISDIR(status.st_mode)) return errno_code(ENOTDIR);
    }
    return {};
}

std::error_code sync_directory(const std::filesystem::path& directory) {
    // The parent of a bare file name such as "data.txt" is an empty path, which open(2) would
    // reject; it stands for the current directory.
    const auto& name = directory.empty() ? std::filesystem::path(".") : directory;
    Fd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return last_errno_code();
    if (::fsync(fd.get()) != 0) return last_errno_code();
    return errno_code(fd.close());
}

std::expected<FileReplacement, ReplaceError> FileReplacement::begin(std::filesystem::path target,
                                                                    std::filesystem::path temporary,
                                                                    mode_t mode, Permissions permissions) {
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return failed(ReplaceStep::Open, errno);
    // From here on the object owns the temporary, so a failing fchmod below also removes it. The
    // errno is read into the result before that destructor runs.
    FileReplacement replacement(std::move(target), std::move(temporary), std::move(fd));
    // The mode given to open(2) is cut by the umask and ignored for a file that already existed,
    // so exact bits need a separate call on the descriptor.
    if (permissions == Permissions::Exact && ::fchmod(replacement.fd(), mode) != 0)
        return failed(ReplaceStep::Chmod, errno);
    return replacement;
}

FileReplacement::FileReplacement(std::filesystem::path target, std::filesystem::path temporary, Fd fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

// The source is marked as renamed, so its destructor leaves alone the temporary that the new
// object now owns.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::move(other.fd_)),
      renamed_(std::exchange(other.renamed_, true)) {}

// Covers every way out before a successful rename, a failed commit included.
FileReplacement::~FileReplacement() {
    if (!renamed_) ::unlink(temporary_.c_str());
}

std::expected<void, ReplaceError> FileReplacement::write(std::string_view data) {
    if (const int error = write_all(fd_.get(), data); error != 0) return failed(ReplaceStep::Write, error);
    return {};
}

std::expected<void, ReplaceError> FileReplacement::commit(SyncDirectory sync_directory) {
    // Synced before the rename, so that after a crash the name never leads to a file whose
    // content had not reached the disk yet.
    if (::fsync(fd_.get()) != 0) return failed(ReplaceStep::Sync, errno);
    // A write error reported only at close stops the replacement while the target is still the old
    // file.
    if (const int error = fd_.close(); error != 0) return failed(ReplaceStep::Close, error);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return failed(ReplaceStep::Rename, errno);
    // Set before the directory sync, whose failure must not make the destructor unlink a name that
    // this object no longer owns.
    renamed_ = true;
    // The parameter hides the function of the same name, hence the base:: qualifier below.
    if (sync_directory == SyncDirectory::No) return {};
    // The rename itself is an entry of the directory: lost in a crash until the directory is synced.
    if (const auto error = base::sync_directory(target_.parent_path()); error)
        return std::unexpected(ReplaceError{ReplaceStep::SyncDirectory, error});
    return {};
}

std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target,
                                               const std::filesystem::path& temporary,
                                               std::string_view content, mode_t mode, Permissions permissions,
                                               SyncDirectory sync_directory) {
    // An early return destroys the replacement, which removes the temporary and leaves the target
    // as it was.
    auto replacement = FileReplacement::begin(target, temporary, mode, permissions);
    if (!replacement) return std::unexpected(replacement.error());
    if (auto written = replacement->write(content); !written) return written;
    return replacement->commit(sync_directory);
}

}  // namespace base

/*
 * Runs the list, upload and download commands as coroutines that await one peer request at a time
 * and push each blocking file-system step onto a thread pool. transfer_files picks the command. An
 * upload checks the local path, then either sends one file or creates the remote directory and
 * lets upload_walk descend depth first. A download lists the remote path first and treats a "not a
 * directory" failure as the sign of a single file. The first error ends the transfer, and whatever
 * was copied before it stays where it is.
 */
#include "tavrok/transfer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "base/fd.hpp"
#include "box_api/client/client.hpp"
#include "host/json/utf8.hpp"
#include "tavrok/daemon_log.hpp"
#include "tavrok/views.hpp"

namespace tavrok::cli {

namespace {

namespace fs = std::filesystem;
using host::HostError;
using host::io_failure;
using host::IoError;
using host::Result;
using host::run_blocking;
using host::Task;
using host::Uuid;

// The whole content of a file, following symbolic links. A directory opens but fails to read
// (EISDIR), which is how a link to a directory inside an upload tree stops the upload.
Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
    constexpr std::string_view kContext = "reading local upload file";
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return io_failure(kContext, errno);
    std::vector<std::uint8_t> bytes;
    struct stat info {};
    // The size is only a hint for the reservation. If fstat fails, or the file reports size 0 or
    // grows meanwhile, the loop below still reads until read returns 0.
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // EINTR means that no byte was transferred by this call, so repeating it neither loses
            // nor doubles data.
            if (errno == EINTR) continue;
            return io_failure(kContext, errno);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

Result<void> create_directories(const fs::path& path, std::string_view context) {
    std::error_code error;
    // The error_code overload reports failure without throwing, and a directory that already
    // exists counts as success.
    fs::create_directories(path, error);
    if (error) return io_failure(context, error.value());
    return {};
}

// A listing entry may only name a place below the download target.
Result<void> check_entry_path(const std::string& entry) {
    // The check is purely lexical and compares whole components: "a/../b" is refused although it
    // would end up inside the target, while "a..b" passes. Absolute paths must be refused too,
    // because joining one to the download target with "/" would replace the target instead of
    // extending it.
    const fs::path path(entry);
    bool escapes = path.is_absolute() || path.has_root_directory() || path.has_root_name();
    for (const auto& component : path) {
        if (component == "..") escapes = true;
    }
    if (escapes) {
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("refusing workspace entry {} outside the download target", entry)));
    }
    return {};
}

// A short read would leave a silently cut file on the host; refuse it instead.
Result<void> check_complete(const host::ReadFileResult& file, std::string_view remote_path) {
    // The decision rests on the peer's flag, not on the byte count, so a file of exactly the limit
    // passes as long as the peer does not mark it truncated.
    if (!file.truncated) return {};
    return std::unexpected(host::invalid_configuration_error(fmt::format(
        "remote file {} is larger than the download limit of {} bytes", remote_path, kReadLimit)));
}

// Lets a unique_ptr own the stream. The pointer calls this only when it is not null, so closedir
// never sees a null stream.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The next entry name of an open directory ("." and ".." skipped), or none at its end.
Result<std::optional<std::string>> next_entry(DIR* dir) {
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno untouched at the
        // end. Without this reset a stale errno would turn a normal end into an error.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) return io_failure("iterating local upload directory", errno);
            return std::optional<std::string>();
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // The name is copied because the view points into storage that the next readdir or
        // closedir may overwrite or free.
        return std::optional<std::string>(std::string(name));
    }
}

// What an upload entry is, by its own metadata (links not followed), and for a non-directory
// whether what it leads to can be read as a file.
enum class EntryKind { Directory, Readable, Special };

Result<EntryKind> classify_entry(const fs::path& path) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return io_failure("reading local upload entry metadata", errno);
    // Only a real directory is descended into. A link to one becomes Readable instead, so a cycle
    // of links cannot make the walk recurse without end.
    if (S_ISDIR(own.st_mode)) return EntryKind::Directory;
    struct stat target {};
    // A dangling link or a link to a directory is left to the read, which reports it.
    if (::stat(path.c_str(), &target) != 0 || S_ISDIR(target.st_mode) || S_ISREG(target.st_mode))
        return EntryKind::Readable;
    // Pipes, sockets and devices: reading one could block forever or never end.
    return EntryKind::Special;
}

// The BOX API client seen as the peer of a transfer.
class ClientFiles final : public RemoteFiles {
public:
    // Only a reference is kept, so the client must outlive this object and every task started from
    // it.
    explicit ClientFiles(box_api::client::BoxApiClient& client) : client_(client) {}

    Task<Result<std::vector<host::FileNode>>> fs_list(const Uuid& box_id, const std::string& path) override {
        // The arguments arrive as references, while the client call is given values it may
        // consume. The copies sit in this coroutine's frame, which lives until the awaited request
        // is done. The other requests do the same.
        Uuid id = box_id;
        std::string remote = path;
        co_return co_await client_.fs_list(std::move(id), std::move(remote));
    }
    Task<Result<host::ReadFileResult>> fs_read(const Uuid& box_id, const std::string& path,
                                               std::uint64_t limit) override {
        Uuid id = box_id;
        std::string remote = path;
        co_return co_await client_.fs_read(std::move(id), std::move(remote), limit);
    }
    Task<Result<void>> fs_write(const Uuid& box_id, const std::string& path,
                                const std::vector<std::uint8_t>& data, bool create_parents) override {
        Uuid id = box_id;
        std::string remote = path;
        // The caller keeps its own bytes, so a file's content exists twice in memory when the
        // request starts.
        std::vector<std::uint8_t> bytes = data;
        co_return co_await client_.fs_write(std::move(id), std::move(remote), std::move(bytes),
                                            create_parents);
    }
    Task<Result<void>> fs_mkdir(const Uuid& box_id, const std::string& path, bool recursive) override {
        Uuid id = box_id;
        std::string remote = path;
        co_return co_await client_.fs_mkdir(std::move(id), std::move(remote), recursive);
    }

private:
    box_api::client::BoxApiClient& client_;
};

// The command line's blocking pool for file work; threads end with the process.
host::asio::thread_pool& transfer_pool() {
    // Created on the first call and deliberately never deleted: destroying an asio pool joins its
    // threads, so a file call that is still blocked would hold up the exit of the process.
    static auto* pool = new host::asio::thread_pool(2);
    return *pool;
}

// The arguments are references used across suspension points, so the caller must keep them alive
// until the task completes.
Task<Result<void>> upload(RemoteFiles& remote, host::asio::thread_pool& pool, const Uuid& box_id,
                          const fs::path& local, const std::string& remote_path) {
    // stat follows links, so a link to a directory given as the top path is uploaded as a tree,
    // unlike such a link found inside a tree. The path is captured by value because the closure
    // runs on a pool thread.
    auto stat_work = [local]() -> Result<bool> {
        struct stat info {};
        if (::stat(local.c_str(), &info) != 0) return io_failure("reading local upload path metadata", errno);
        return S_ISDIR(info.st_mode);
    };
    CO_TRY(const bool is_directory,
           co_await run_blocking(pool, "reading local upload path metadata", std::move(stat_work)));
    if (is_directory) {
        // upload_walk expects its remote directory to exist, so it is made first. The directory's
        // entries go straight into remote_path: a local "src" holding "a.txt", sent to
        // "/workspace/x", becomes "/workspace/x/a.txt".
        CO_TRY_VOID(co_await remote.fs_mkdir(box_id, remote_path, true));
        fs::path local_dir = local;
        std::string remote_dir = remote_path;
        co_return co_await upload_walk(remote, pool, box_id, std::move(local_dir), std::move(remote_dir));
    }
    auto read_work = [local] { return read_whole_file(local); };
    CO_TRY(const auto bytes, co_await run_blocking(pool, "reading local upload file", std::move(read_work)));
    co_return co_await remote.fs_write(box_id, remote_path, bytes, true);
}

Task<Result<void>> download(RemoteFiles& remote, host::asio::thread_pool& pool, const Uuid& box_id,
                            const std::string& remote_path, const fs::path& local) {
    // The listing doubles as the test for what the remote path is, so no separate metadata request
    // is made.
    auto listing = co_await remote.fs_list(box_id, remote_path);
    if (!listing) {
        // Any other listing failure is passed on unchanged. Only the "not a directory" answer
        // leads to the single-file read.
        if (!is_not_a_directory_error(listing.error())) co_return std::unexpected(std::move(listing).error());
        // The remote path is a single file.
        CO_TRY(const auto file, co_await remote.fs_read(box_id, remote_path, kReadLimit));
        CO_TRY_VOID(check_complete(file, remote_path));
        // The target name is worked out inside the closure because download_target_path asks the
        // local file system, which belongs on the pool.
        auto write_work = [remote_path, local, data = file.data] {
            return write_local_file(download_target_path(remote_path, local), data);
        };
        co_return co_await run_blocking(pool, "writing local downloaded file", std::move(write_work));
    }

    // This runs before the entries are looked at, so an empty remote directory still yields an
    // empty local one.
    auto mkdir_work = [local] { return create_directories(local, "creating local download directory"); };
    CO_TRY_VOID(co_await run_blocking(pool, "creating local download directory", std::move(mkdir_work)));
    // The listing holds every entry below the directory, so no subdirectory is listed again.
    for (const host::FileNode& entry : *listing) {
        // Checked before the entry is requested or touches the disk. Entries ahead of a refused
        // one have already been written.
        CO_TRY_VOID(check_entry_path(entry.path));
        // Entry paths keep their place below /workspace, whatever remote_path was: "src/a.txt"
        // downloaded into "out" is read from "/workspace/src/a.txt" and lands in "out/src/a.txt".
        const fs::path target = local / entry.path;
        switch (entry.kind) {
            case host::FileKind::File: {
                const std::string entry_remote = std::string(kWorkspacePrefix) + entry.path;
                CO_TRY(const auto file, co_await remote.fs_read(box_id, entry_remote, kReadLimit));
                CO_TRY_VOID(check_complete(file, entry_remote));
                // write_local_file makes missing parents, so a file may come before its directory
                // in the listing.
                auto write_work = [target, data = file.data] { return write_local_file(target, data); };
                CO_TRY_VOID(
                    co_await run_blocking(pool, "writing local downloaded file", std::move(write_work)));
                break;
            }
            case host::FileKind::Directory: {
                // A directory already made as the parent of an earlier file is no error here. The
                // step matters for empty directories, which no file would create.
                auto dir_work = [target] {
                    return create_directories(target, "creating local downloaded directory");
                };
                CO_TRY_VOID(
                    co_await run_blocking(pool, "creating local downloaded directory", std::move(dir_work)));
                break;
            }
            case host::FileKind::Symlink:
                co_return std::unexpected(host::invalid_configuration_error(
                    fmt::format("downloading symlinks is not supported yet: {}", entry.path)));
        }
    }
    co_return Result<void>{};
}

}  // namespace

// The paths are taken by value so that each level of the recursion owns its own in its frame,
// whatever the caller moves or destroys while this one is suspended.
Task<Result<void>> upload_walk(RemoteFiles& remote, host::asio::thread_pool& pool, const Uuid& box_id,
                               fs::path local_dir, std::string remote_dir) {
    // The shared pointer lets both this frame and the closures on the pool hold the stream, which
    // closes when the last holder goes. A stream stays open while its subdirectories are walked,
    // so a tree of depth n keeps n descriptors open.
    auto open_work = [local_dir]() -> Result<std::shared_ptr<DirHandle>> {
        DIR* dir = ::opendir(local_dir.c_str());
        if (dir == nullptr) return io_failure("reading local upload directory", errno);
        return std::make_shared<DirHandle>(dir);
    };
    CO_TRY(const auto dir,
           co_await run_blocking(pool, "reading local upload directory", std::move(open_work)));
    for (;;) {
        // The directory stream is used by one pool thread at a time, never concurrently.
        auto next_work = [dir] { return next_entry(dir->get()); };
        CO_TRY(const auto name,
               co_await run_blocking(pool, "iterating local upload directory", std::move(next_work)));
        // No name means the end of the directory. A failed read of the directory has already left
        // through CO_TRY.
        if (!name) break;
        fs::path local_child = local_dir / *name;
        // Only the remote name is made valid UTF-8. local_child keeps the raw bytes, since the
        // local file can be opened only under its exact name.
        std::string remote_child = remote_child_path(remote_dir, fs::path(*name));
        auto classify_work = [local_child] { return classify_entry(local_child); };
        CO_TRY(const EntryKind kind,
               co_await run_blocking(pool, "reading local upload entry metadata", std::move(classify_work)));
        switch (kind) {
            case EntryKind::Directory: {
                // Creating the directory before descending meets the walk's own precondition and
                // also carries over directories that hold nothing.
                CO_TRY_VOID(co_await remote.fs_mkdir(box_id, remote_child, true));
                // Both children can be moved from because this is their last use. The subtree is
                // finished before the next sibling is read, and siblings come in the order readdir
                // gives them.
                CO_TRY_VOID(co_await upload_walk(remote, pool, box_id, std::move(local_child),
                                                 std::move(remote_child)));
                break;
            }
            case EntryKind::Readable: {
                auto read_work = [local_child] { return read_whole_file(local_child); };
                CO_TRY(const auto bytes,
                       co_await run_blocking(pool, "reading local upload file", std::move(read_work)));
                CO_TRY_VOID(co_await remote.fs_write(box_id, remote_child, bytes, true));
                break;
            }
            case EntryKind::Special:
                // Stops the whole upload instead of skipping the entry, so a success means that
                // every entry found was sent.
                co_return std::unexpected(host::invalid_configuration_error(fmt::format(
                    "refusing to upload {}: not a regular file, directory or link to a regular file",
                    local_child.string())));
        }
    }
    co_return Result<void>{};
}

Task<Result<std::int32_t>> transfer_files(RemoteFiles& remote, host::asio::thread_pool& pool,
                                          const Uuid& box_id, const FsCommand& command) {
    if (const auto* ls = std::get_if<fs_command::Ls>(&command)) {
        CO_TRY(const auto entries, co_await remote.fs_list(box_id, ls->path));
        // A listing that cannot be printed is an error of the command, although the remote request
        // itself succeeded.
        if (auto shown = show_workspace_files(entries); !shown)
            co_return host::io_failure("writing fs list output", shown.error());
        co_return 0;
    }
    if (const auto* up = std::get_if<fs_command::Upload>(&command)) {
        const fs::path local(up->local);
        CO_TRY_VOID(co_await upload(remote, pool, box_id, local, up->remote));
        co_return 0;
    }
    // std::get throws if the variant holds anything else, so a further kind of command needs its
    // own branch above this line.
    const auto& down = std::get<fs_command::Download>(command);
    const fs::path local(down.local);
    CO_TRY_VOID(co_await download(remote, pool, box_id, down.remote, local));
    co_return 0;
}

Task<Result<std::int32_t>> transfer_files(box_api::client::BoxApiClient& client, const Uuid& box_id,
                                          const FsCommand& command) {
    // The adapter lives in this coroutine's frame. The inner task borrows it, so that task must be
    // awaited here and not returned for the caller to await.
    ClientFiles remote(client);
    co_return co_await transfer_files(remote, transfer_pool(), box_id, command);
}

std::string remote_child_path(std::string_view remote_dir, const fs::path& name) {
    std::string joined(remote_dir);
    // The empty test guards back() and keeps a relative name relative: "" and "a" give "a", while
    // "docs" and "a" give "docs/a".
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined += name.native();
    return utf8_lossy(joined);
}

fs::path download_target_path(std::string_view remote, const fs::path& local) {
    std::error_code error;
    // A path that is missing or cannot be examined counts as no directory and is used as the file
    // name itself. With remote "/workspace/a.txt", an existing directory "out" gives "out/a.txt",
    // but a missing "out" gives the file "out".
    if (!fs::is_directory(local, error)) return local;
    if (remote.empty() || remote.back() == '/') return local / kDefaultFileName;
    const fs::path name = fs::path(remote).filename();
    // "." would name the directory itself and ".." would step out of it, so both get the default
    // name.
    if (name.empty() || name == "." || name == "..") return local / kDefaultFileName;
    return local / name;
}

Result<void> write_local_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    // A bare file name has an empty parent, which stands for the current directory and needs no
    // creating.
    if (const fs::path parent = path.parent_path(); !parent.empty())
        TRY(create_directories(parent, "creating local download parent directory"));
    constexpr std::string_view kContext = "writing local downloaded file";
    // An existing file is emptied and keeps its mode, as the mode argument applies only to a file
    // created here.
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return io_failure(kContext, errno);
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const int error = base::write_all(fd.get(), data); error != 0) return io_failure(kContext, error);
    // Closed explicitly because some file systems report a delayed write error only at close, and
    // a destructor could not return it.
    if (const int error = fd.close(); error != 0) return io_failure(kContext, error);
    return {};
}

// A local I/O error carries its errno, but an error relayed by the peer is recognised by its text
// alone. If the wording of that message changes, downloads of single files stop working, because
// their listing failure is then returned as the result.
bool is_not_a_directory_error(const HostError& error) {
    switch (error.kind()) {
        case HostError::Kind::Io:
            return error.as_io()->source.os_error() == ENOTDIR;
        case HostError::Kind::BackendFailure:
        case HostError::Kind::Protocol: {
            const std::string& message = error.message();
            // The context phrase must be present as well, so that a "Not a directory" from some
            // other step is not mistaken for this one. 20 is the number of ENOTDIR on Linux.
            return message.find("reading workspace directory") != std::string::npos &&
                   (message.find("Not a directory") != std::string::npos ||
                    message.find("os error 20") != std::string::npos);
        }
        default:
            return false;
    }
}

// Steps over whole valid sequences and stops at the first position where none starts. For the
// bytes 61 E2 82 the first moves the index to 1, then the text ends inside a three-byte sequence,
// so the result is index 1 without a length.
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = host::json::utf8_sequence_length(p + i, bytes.size() - i);
        if (length != 0) {
            i += length;
            continue;
        }
        const auto fault = host::json::ill_formed_subpart(p + i, bytes.size() - i);
        // Running out of text inside a sequence means it is merely incomplete.
        if (fault.incomplete) return Utf8Fault{i, std::nullopt};
        return Utf8Fault{i, fault.length};
    }
    return std::nullopt;
}

}  // namespace tavrok::cli

// File operations, workspace snapshots, syncs and runtime statistics.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// The plain SHA-256 functions, not EVP: EVP drags the provider machinery (and its dlopen) into
// the static program for nothing. They are deprecated in OpenSSL 3 but stay supported.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "agent.hpp"
#include "host/base64.hpp"

namespace tavrok::guest_agent {

namespace {

namespace ev = guest_rpc::guest_event;
namespace rq = guest_rpc::guest_request;
using host::FileKind;
using host::FileNode;

// An OS failure: the errno and the text for the error event.
struct OsFailure {
    // Already complete, path and errno text included, so the handlers move it straight into
    // send_error.
    std::string message;
};

// With Outcome<void>, `return {}` is success, and a failed result is returned unchanged by each
// caller up to the handler.
template <typename T>
using Outcome = std::expected<T, OsFailure>;

// The errno comes in as an argument because a clean-up call such as close or unlink may overwrite
// it; callers that clean up first save it in a local.
std::unexpected<OsFailure> os_failure(std::string_view context, const fs::path& path, int error) {
    return std::unexpected(OsFailure{os_error_text(context, path.string(), error)});
}

// --- digests, cached by identity and times so that an unchanged file is not read again

using DigestKey = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;
// Guards digest_cache, because connections are served on separate threads. It is held for a lookup
// or for the exchange at the end of a snapshot, not while a file is being read.
std::mutex digest_mutex;
// Holds the digests used by the snapshot that finished last, in the text form sha256_file returns.
std::map<DigestKey, std::string> digest_cache;

// Device and inode say which file it is; size and times stand in for its contents. The change time
// is part of the key because a program can set the modification time back after an edit, but doing
// so moves the change time on.
DigestKey digest_key(const struct stat& st) {
    // Puts seconds and nanoseconds in one integer: 3 s and 5 ns become 3000000005.
    auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// Hashes the file in pieces of at most 1 MiB, so memory use does not grow with its size. Any open,
// read or hash failure gives nullopt, and the caller then reports the file without a digest.
std::optional<std::string> sha256_file(const fs::path& path) {
    // O_NOFOLLOW makes the open fail if the path has become a symbolic link since walk's lstat, so
    // a link's target is not hashed in place of the file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    SHA256_CTX context;
    bool ok = SHA256_Init(&context) == 1;
    std::vector<char> buffer(1 << 20);
    while (ok) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        // Ends the loop both at end of file and after an error; `ok` tells the two apart. An empty
        // file arrives here on the first read and gets the digest of no input.
        if (n <= 0) break;
        ok = SHA256_Update(&context, buffer.data(), static_cast<std::size_t>(n)) == 1;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    constexpr unsigned int length = SHA256_DIGEST_LENGTH;
    // SHA256_Final stands before `ok` so that it runs even after a failed read; the earlier
    // failure still decides the result.
    ok = SHA256_Final(digest, &context) == 1 && ok;
    ::close(fd);
    if (!ok) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "sha256:";
    for (unsigned int i = 0; i < length; ++i) {
        // High half of the byte first: 0xAF gives index 10, 'a', then index 15, 'f'. The 32 bytes
        // become 64 digits after the prefix.
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

// The digest of a regular file, from the cache when its identity and times are unchanged; every
// digest used is also put in `used`, which becomes the cache after the walk, so that entries of
// removed or changed files do not pile up.
std::optional<std::string> cached_digest(const fs::path& path, const struct stat& st,
                                         std::map<DigestKey, std::string>& used) {
    // The key comes from the lstat made before the file is read, so a file whose size or times
    // change afterwards no longer matches this entry at the next walk.
    auto key = digest_key(st);
    std::optional<std::string> digest;
    {
        std::lock_guard lock(digest_mutex);
        if (auto it = digest_cache.find(key); it != digest_cache.end()) digest = it->second;
    }
    // Hashed with the lock released, so a large file does not hold up another snapshot's lookups.
    // Two snapshots may then hash the same file, which costs time but gives each its own entry.
    if (!digest) digest = sha256_file(path);
    // A failed digest is not stored, so the file is tried again at the next snapshot. Hard links
    // share one key, and emplace keeps the first entry.
    if (digest) used.emplace(key, *digest);
    return digest;
}

// --- walking

// Every entry below `directory`, depth first, each directory's entries sorted by name; paths
// relative to `base`. Symbolic links are reported, never followed, so no directory is entered
// twice.
// `digests`: where file digests are wanted, the cache entries they used.
Outcome<void> walk(const fs::path& directory, const fs::path& base, std::map<DigestKey, std::string>* digests,
                   std::vector<FileNode>& out) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return os_failure("reading workspace directory", directory, errno);
    // The names are collected and the directory closed before any recursion, so a deep tree holds
    // no descriptor open per level. It also lets them be sorted, as readdir promises no order.
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        auto path = directory / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;  // removed while walking
        FileNode node;
        // With base /workspace, the entry /workspace/a/b is reported as a/b. A listing outside the
        // base gets a climbing path: /tmp/x becomes ../tmp/x.
        node.path = as_utf8(path.lexically_relative(base).string());
        if (S_ISDIR(st.st_mode)) {
            node.kind = FileKind::Directory;
            // Pushed before the recursion, so a directory comes before its contents in the result.
            out.push_back(std::move(node));
            // One subdirectory that cannot be opened ends the whole walk with its error; the
            // handlers then send that error and none of the entries gathered so far.
            if (auto inner = walk(path, base, digests, out); !inner) return inner;
        } else if (S_ISLNK(st.st_mode)) {
            node.kind = FileKind::Symlink;
            std::error_code error;
            // If the link vanishes or cannot be read after the lstat, the node is still reported,
            // with its target left unset.
            auto target = fs::read_symlink(path, error);
            if (!error) node.target = as_utf8(target.string());
            node.size = static_cast<std::uint64_t>(st.st_size);
            out.push_back(std::move(node));
        } else {
            node.kind = FileKind::File;
            node.size = static_cast<std::uint64_t>(st.st_size);
            // Sockets, pipes and devices are also reported as files, but are not opened for a
            // digest: opening a named pipe to read would wait for a writer.
            if (digests && S_ISREG(st.st_mode)) node.digest = cached_digest(path, st, *digests);
            out.push_back(std::move(node));
        }
    }
    return {};
}

// Creates `path` and its missing parents, giving each new directory to the workload's user.
Outcome<void> make_directories(const AgentConfig& config, const fs::path& path) {
    struct stat st {};
    // stat follows links, so a symbolic link to a directory counts as an existing directory.
    // Anything else already at the path is reported as EEXIST.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return os_failure("creating directory", path, EEXIST);
    }
    // The recursion climbs until a directory exists, then creates downwards. The second test stops
    // it at the root, whose parent is itself.
    if (path.has_parent_path() && path.parent_path() != path) {
        if (auto parent = make_directories(config, path.parent_path()); !parent) return parent;
    }
    // EEXIST is accepted because another request may create the same directory between the stat
    // above and this call.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return os_failure("creating directory", path, errno);
    give_to_user(config, path);
    return {};
}

// Writes, sets the mode, closes, changes the owner and only then renames, so the finished file
// appears in one step. A failure after the temporary is opened removes it and leaves any existing
// file as it was.
Outcome<void> write_whole_file(const AgentConfig& config, const fs::path& path,
                               const std::vector<std::uint8_t>& data) {
    // A unique temporary beside the file, renamed over it: a reader never sees half a file.
    auto temporary =
        path.parent_path() / ("." + path.filename().string() + ".tavrok-" + std::to_string(::getpid()) + "-" +
                              std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return os_failure("writing file", path, errno);
    std::size_t done = 0;
    // write may take only part of the data, so `done` carries the position on. Empty data skips
    // the loop and leaves an empty file.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return os_failure("writing file", path, error);
        }
        done += static_cast<std::size_t>(n);
    }
    // An existing file keeps its mode; a new one is the workload user's.
    struct stat old {};
    // The mask drops the file type and keeps the mode bits. When no file exists yet, the new one
    // stays at 0644 less the umask.
    if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    // Some file systems report a failed write only at close, so this is checked before the rename
    // replaces the old contents.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return os_failure("writing file", path, error);
    }
    // Done on the temporary, so the file does not appear under its final name with the wrong
    // owner. An existing file that is replaced goes to the workload's user as well.
    give_to_user(config, temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return os_failure("writing file", path, error);
    }
    return {};
}

// Removes contents before their directory, since rmdir takes only empty ones. The first failure
// stops it, and what was removed by then stays removed.
Outcome<void> remove_tree(const fs::path& path) {
    struct stat st {};
    // lstat, so a symbolic link is unlinked itself and the directory it points to is left alone.
    if (::lstat(path.c_str(), &st) != 0) return os_failure("removing path", path, errno);
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return os_failure("removing path", path, errno);
        // Names are read in full first, because removing entries during readdir leaves it
        // unspecified which ones are still returned.
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(dir);
        for (const auto& name : names) {
            if (auto inner = remove_tree(path / name); !inner) return inner;
        }
        if (::rmdir(path.c_str()) != 0) return os_failure("removing path", path, errno);
        return {};
    }
    if (::unlink(path.c_str()) != 0) return os_failure("removing path", path, errno);
    return {};
}

// --- statistics; every reading that fails counts as zero

struct CpuSample {
    // Clock ticks since boot, summed over all processors; only the difference between two samples
    // is meaningful.
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
    std::chrono::steady_clock::time_point at;
};

std::optional<CpuSample> read_cpu() {
    std::ifstream stat("/proc/stat");
    std::string label;
    // The first line of /proc/stat carries the label `cpu` and adds up all processors; the
    // per-processor lines below it are not read.
    if (!(stat >> label) || label != "cpu") return std::nullopt;
    std::uint64_t values[8] = {};
    for (auto& value : values) {
        if (!(stat >> value)) break;
    }
    CpuSample sample;
    for (auto value : values) sample.total += value;
    // Fields 3 and 4 are part of the total, so the subtraction cannot go below zero.
    sample.busy = sample.total - values[3] - values[4];  // idle and iowait
    sample.at = std::chrono::steady_clock::now();
    return sample;
}

// Measures processor use since the previous call, in thousandths of one processor; the sample is
// kept between calls and shared by all connections.
std::uint32_t cpu_millicores() {
    static std::mutex mutex;
    static std::optional<CpuSample> previous;
    auto first = read_cpu();
    if (!first) return 0;
    std::lock_guard lock(mutex);
    // The lock stays held through the sleep, so a request arriving meanwhile waits and then uses
    // the fresh sample.
    if (!previous || first->at - previous->at > std::chrono::seconds(10)) {
        // No recent reading: measure over a short window of our own.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        previous = first;
        first = read_cpu();
        if (!first) return 0;
    }
    auto seconds = std::chrono::duration<double>(first->at - previous->at).count();
    auto ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // The kernel's idle and iowait counts are not strictly monotonic, so a step back counts as no
    // use instead of wrapping around.
    std::uint64_t busy = first->busy >= previous->busy ? first->busy - previous->busy : 0;
    previous = first;
    // Time can be zero or negative when another thread stored a later sample while this one waited
    // for the lock.
    if (seconds <= 0 || ticks_per_second <= 0) return 0;
    // 50 busy ticks at 100 ticks per second over 0.5 s: 50 / 100 / 0.5 * 1000 = 1000, one
    // processor fully used.
    double millicores = static_cast<double>(busy) / ticks_per_second / seconds * 1000.0;
    return static_cast<std::uint32_t>(std::clamp(millicores, 0.0, 4294967295.0));
}

std::uint64_t memory_used_mib() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0, total = 0, available = 0;
    std::string unit;
    while (meminfo >> key >> value) {
        // Takes the rest of the line, ` kB` or nothing, so that the next read starts at a key.
        std::getline(meminfo, unit);
        if (key == "MemTotal:") total = value;
        if (key == "MemAvailable:") available = value;
    }
    // The values are in KiB: 2097152 total and 1572864 available leave 524288, which is 512 MiB. A
    // missing MemTotal gives 0.
    return total > available ? (total - available) / 1024 : 0;
}

std::uint64_t fs_used_mib(const fs::path& workspace) {
    struct statvfs st {};
    if (::statvfs(workspace.c_str(), &st) != 0) return 0;
    auto used_blocks = st.f_blocks >= st.f_bfree ? st.f_blocks - st.f_bfree : 0;
    // Block counts are in units of f_frsize, not f_bsize. 262144 used blocks of 4096 bytes make
    // 1024 MiB.
    return static_cast<std::uint64_t>(used_blocks) * st.f_frsize / (1024 * 1024);
}

std::uint32_t process_count() {
    DIR* dir = ::opendir("/proc");
    if (!dir) return 0;
    std::uint32_t count = 0;
    // Processes are the entries of /proc named by digits alone; threads are not listed there, so
    // they are not counted.
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (!name.empty() &&
            std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace

// Does nothing when privileges are kept. lchown changes a link itself, not its target, and a
// failure is ignored, so callers cannot rely on the new owner.
void give_to_user(const AgentConfig& config, const fs::path& path) {
    if (config.drop_privileges) [[maybe_unused]]
        auto r = ::lchown(path.c_str(), config.uid, config.gid);
}

void handle_list_files(const AgentConfig& config, Connection& connection, const rq::ListFiles& request) {
    std::vector<FileNode> entries;
    // The null digest map turns hashing off, so a listing reads no file contents. Paths stay
    // relative to the workspace, not to the requested directory.
    auto listed = walk(resolve_guest_path(config, request.path), config.workspace, nullptr, entries);
    if (!listed) return connection.send_error(request.request_id, std::move(listed.error().message));
    connection.send(ev::FilesListed{.request_id = request.request_id, .entries = std::move(entries)});
}

void handle_read_file(const AgentConfig& config, Connection& connection, const rq::ReadFile& request) {
    auto path = resolve_guest_path(config, request.path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return connection.send_error(request.request_id, os_error_text("reading file", path.string(), errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // `st` starts zeroed, so after a failed fstat the directory test is false and errno is
        // used.
        int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return connection.send_error(request.request_id, os_error_text("reading file", path.string(), error));
    }
    // One byte beyond the limit tells whether the file holds more.
    std::vector<std::uint8_t> data;
    // With a limit of 10 it reads up to 11 bytes; the eleventh only proves there is more and is
    // cut off below. The largest limit is kept as it is, because adding one would wrap to 0.
    std::uint64_t want = request.limit == UINT64_MAX ? request.limit : request.limit + 1;
    // Sized once: a doubling buffer would hold up to twice the file while it grows.
    if (S_ISREG(st.st_mode))
        data.reserve(std::min<std::uint64_t>(want, static_cast<std::uint64_t>(st.st_size) + 1));
    std::uint8_t buffer[1 << 16];
    // The size from fstat only sets the reservation; the loop reads until end of file or `want`,
    // so a file that grows, or one in /proc that reports size 0, is still read.
    while (data.size() < want) {
        auto room = std::min<std::uint64_t>(sizeof buffer, want - data.size());
        ssize_t n = ::read(fd, buffer, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return connection.send_error(request.request_id,
                                         os_error_text("reading file", path.string(), error));
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    ::close(fd);
    bool truncated = data.size() > request.limit;
    if (truncated) data.resize(request.limit);
    std::string encoded = host::encode_base64_payload(data);
    std::vector<std::uint8_t>().swap(data);  // one form of a large file at a time
    connection.send(
        ev::FileRead{.request_id = request.request_id,
                     .file = {.path = request.path, .data = std::move(encoded), .truncated = truncated}});
}

void handle_write_file(const AgentConfig& config, Connection& connection, rq::WriteFile request) {
    // Decoded before anything is created, so a bad payload leaves no new directories behind.
    auto data = host::decode_base64_payload(request.data);
    std::string().swap(request.data);  // one form of a large file at a time
    if (!data) return connection.send_error(request.request_id, data.error().text());
    auto path = resolve_guest_path(config, request.path);
    if (request.create_parents && path.has_parent_path()) {
        if (auto made = make_directories(config, path.parent_path()); !made) {
            return connection.send_error(request.request_id, std::move(made.error().message));
        }
    }
    auto written = write_whole_file(config, path, *data);
    if (!written) return connection.send_error(request.request_id, std::move(written.error().message));
    connection.send(ev::Ack{request.request_id});
}

void handle_make_dir(const AgentConfig& config, Connection& connection, const rq::MakeDir& request) {
    auto path = resolve_guest_path(config, request.path);
    // The two modes differ on an existing directory: the recursive one succeeds, the plain one
    // fails with EEXIST, as it does with ENOENT for a missing parent.
    if (request.recursive) {
        if (auto made = make_directories(config, path); !made) {
            return connection.send_error(request.request_id, std::move(made.error().message));
        }
    } else {
        if (::mkdir(path.c_str(), 0755) != 0) {
            return connection.send_error(request.request_id,
                                         os_error_text("creating directory", path.string(), errno));
        }
        give_to_user(config, path);
    }
    connection.send(ev::Ack{request.request_id});
}

void handle_remove_path(const AgentConfig& config, Connection& connection, const rq::RemovePath& request) {
    auto path = resolve_guest_path(config, request.path);
    // Refused for both modes, before anything is removed.
    if (path == config.workspace || path == "/") {
        return connection.send_error(request.request_id,
                                     os_error_text("removing path", path.string(), EBUSY));
    }
    Outcome<void> removed;
    if (request.recursive) {
        removed = remove_tree(path);
    } else {
        struct stat st {};
        // Without `recursive`, a directory must be empty, or rmdir fails and nothing is removed.
        if (::lstat(path.c_str(), &st) != 0)
            removed = os_failure("removing path", path, errno);
        else if (S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) != 0 : ::unlink(path.c_str()) != 0) {
            removed = os_failure("removing path", path, errno);
        }
    }
    if (!removed) return connection.send_error(request.request_id, std::move(removed.error().message));
    connection.send(ev::Ack{request.request_id});
}

void handle_snapshot(const AgentConfig& config, Connection& connection,
                     const rq::SnapshotWorkspace& request) {
    std::vector<FileNode> entries;
    std::map<DigestKey, std::string> used;
    auto walked = walk(config.workspace, config.workspace, &used, entries);
    if (!walked) return connection.send_error(request.request_id, std::move(walked.error().message));
    {
        std::lock_guard lock(digest_mutex);
        // Replaces the whole cache, and only after a complete walk; a failed one leaves the old
        // entries in use. When two snapshots overlap, the later to finish decides what stays.
        digest_cache = std::move(used);
    }
    connection.send(ev::WorkspaceSnapshot{.request_id = request.request_id, .entries = std::move(entries)});
}

void handle_sync(const AgentConfig& config, Connection& connection, const rq::SyncWorkspace& request) {
    // syncfs needs any descriptor on the file system; it flushes all of that file system, not just
    // the workspace directory.
    int fd = ::open(config.workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) {
        // Saved first, because close may change errno.
        int error = errno;
        if (fd >= 0) ::close(fd);
        return connection.send_error(request.request_id,
                                     os_error_text("syncing workspace", config.workspace.string(), error));
    }
    ::close(fd);
    connection.send(ev::Ack{request.request_id});
}

void handle_runtime_stats(const AgentConfig& config, Connection& connection,
                          const rq::RuntimeStats& request) {
    // Members of the list are evaluated in order, so the processor reading, which may sleep 100
    // ms, comes before the others.
    guest_rpc::GuestRuntimeStats stats{.cpu_millicores = cpu_millicores(),
                                       .memory_used_mib = memory_used_mib(),
                                       .fs_used_mib = fs_used_mib(config.workspace),
                                       .process_count = process_count()};
    connection.send(ev::RuntimeStats{.request_id = request.request_id, .stats = stats});
}

}  // namespace tavrok::guest_agent

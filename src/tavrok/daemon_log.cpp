/*
 * Prints a log file to a stdio stream and, when asked to follow, keeps polling it for growth. The
 * first read takes the whole file and cuts it to the wanted tail; from then on a byte offset
 * compared with the file's current size decides whether to wait, read on or start over. Each read
 * opens the file anew, so no descriptor is held between polls. A missing file travels as an empty
 * optional rather than an error, which lets a follower wait for it. The loop blocks and sleeps, so
 * the coroutine entry point runs it on a thread pool.
 */
#include "tavrok/daemon_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <thread>

#include "base/fd.hpp"

namespace tavrok::cli {
namespace {

using host::HostError;
using host::io_failure;
using host::IoError;

constexpr auto kFollowInterval = std::chrono::milliseconds(250);

Result<void> write_text(std::FILE* out, std::string_view text, std::string_view context) {
    if (text.empty()) return {};
    // Cleared so that a short write which sets no errno is not reported with a leftover code.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) return io_failure(context, errno);
    return {};
}

Result<void> flush(std::FILE* out, std::string_view context) {
    errno = 0;
    if (std::fflush(out) != 0) return io_failure(context, errno);
    return {};
}

// Everything left to read on `fd`.
Result<std::string> read_to_end(int fd, std::string_view context) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_failure(context, errno);
        }
        // Zero means end of file, so bytes appended during the loop are included and the result
        // can exceed a size measured earlier.
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::nullopt;
        return io_failure("reading daemon log", errno);
    }
    return TRY(read_to_end(fd.get(), "reading daemon log"));
}

// Everything from `offset` to the end; nothing when the file vanished since its size was read.
Result<std::optional<std::string>> read_from(const std::filesystem::path& path, std::uint64_t offset) {
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::nullopt;
        return io_failure("opening daemon log for follow", errno);
    }
    // Seeking past the end succeeds: if the file shrank after its size was read, the result is
    // empty, not an error.
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return io_failure("seeking daemon log", errno);
    }
    return TRY(read_to_end(fd.get(), "reading daemon log follow chunk"));
}

// Holds the stream's stdio lock for a scope. The lock is recursive, so the owning thread can still
// write and flush; copying is disabled because a second destructor would unlock twice.
class StreamLock {
public:
    explicit StreamLock(std::FILE* stream) : stream_(stream) { flockfile(stream_); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;
    ~StreamLock() { funlockfile(stream_); }

private:
    std::FILE* stream_;
};

}  // namespace

// With a tail of 2, "a\nb\r\nc" gives "b\nc\n". Without a tail the converted text comes back
// whole, with no newline added.
std::string tail_lines(std::string_view bytes, std::optional<std::size_t> tail) {
    std::string text = utf8_lossy(bytes);
    if (!tail) return text;
    const std::size_t places = *tail;
    // Holds views into `text`, which must stay unchanged until they are joined.
    std::deque<std::string_view> ring;
    std::string_view rest = text;
    // The test on `places` also keeps a tail of 0 from popping an empty deque.
    while (!rest.empty() && places > 0) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (ring.size() == places) ring.pop_front();
        ring.push_back(line);
        // A final newline ends the last line and does not start an empty one.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    std::string out;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out.append(ring[i]);
    }
    if (!out.empty()) out.push_back('\n');
    return out;
}

Result<int> show_daemon_log(std::FILE* out, const std::filesystem::path& log_file,
                            std::optional<std::size_t> tail, bool follow,
                            const std::function<bool()>& keep_following) {
    const StreamLock lock(out);
    const std::string path_text = log_file.string();

    // The header comes before the file is looked at; it is flushed so that a follower waiting for
    // the file to appear shows it at once.
    TRY(write_text(out, fmt::format("==> {} <==\n", path_text), "writing daemon log header"));
    TRY(flush(out, "writing daemon log header"));

    std::optional<std::string> bytes = TRY(read_whole_file(log_file));
    while (!bytes) {
        if (!follow) {
            return std::unexpected(host::not_found_error(
                fmt::format("daemon log not found at {}; run `tavrok start` first", path_text)));
        }
        // Asked before sleeping, so a stop while the file is still missing ends with success.
        if (!keep_following()) return 0;
        std::this_thread::sleep_for(kFollowInterval);
        bytes = TRY(read_whole_file(log_file));
    }

    const std::string text = tail_lines(*bytes, tail);
    if (!text.empty()) {
        TRY(write_text(out, text, "writing daemon log output"));
        if (!text.ends_with('\n')) TRY(write_text(out, "\n", "terminating daemon log output"));
    }
    TRY(flush(out, "flushing daemon log output"));
    if (!follow) return 0;

    // The offset counts the whole first read, whatever the tail kept.
    std::uint64_t offset = bytes->size();
    while (keep_following()) {
        std::this_thread::sleep_for(kFollowInterval);
        struct stat status {};
        if (::stat(log_file.c_str(), &status) != 0) {
            // The offset is kept while the file is gone, so a smaller successor counts as a
            // restart.
            if (errno == ENOENT) continue;
            return io_failure("reading daemon log metadata", errno);
        }
        const auto size = static_cast<std::uint64_t>(status.st_size);
        if (size < offset) {
            // A new launch truncated the file: start again from its first byte.
            TRY(write_text(out, fmt::format("\n==> {} (restarted) <==\n", path_text),
                           "writing daemon log restart header"));
            TRY(flush(out, "writing daemon log restart header"));
            offset = 0;
        }
        // Also covers a file just truncated to nothing, where both are 0.
        if (size == offset) continue;
        const std::optional<std::string> chunk = TRY(read_from(log_file, offset));
        if (!chunk) continue;
        // Advances by the bytes read, not to `size`: with offset 100, size 150 and 60 bytes read,
        // the next read starts at 160, repeating nothing.
        offset += chunk->size();
        if (!chunk->empty()) {
            TRY(write_text(out, utf8_lossy(*chunk), "writing daemon log follow chunk"));
            TRY(flush(out, "flushing daemon log follow chunk"));
        }
    }
    return 0;
}

// The predicate is constantly true, so following ends only on a failure and occupies a pool thread
// until then.
Task<Result<int>> run_daemon_log(asio::thread_pool& pool, std::filesystem::path log_file,
                                 std::optional<std::size_t> tail, bool follow) {
    auto body = [log_file = std::move(log_file), tail, follow]() {
        return show_daemon_log(stdout, log_file, tail, follow, [] { return true; });
    };
    co_return co_await host::run_blocking(pool, "reading daemon log", std::move(body));
}

}  // namespace tavrok::cli

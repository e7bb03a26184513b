#include "workspace/file_ops.hpp"

#include "host/fd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

namespace tavrok::workspace::detail {
namespace {

using host::IoError;

auto io_failure(std::string_view context, IoError error) {
    return std::unexpected(host::io_error_with_context(context, std::move(error)));
}

auto last_os_failure(std::string_view context) { return io_failure(context, IoError::last_os_error()); }

using host::Fd;
using host::TemporaryFile;
using host::write_all;

// Copies [offset, end) with positioned reads and writes; the fallback where copy_file_range is
// not available between the two files.
int copy_range_by_reading(int in, int out, off_t offset, off_t end) {
    std::vector<char> buffer(1 << 20);
    while (offset < end) {
        const auto want =
            static_cast<std::size_t>(std::min<off_t>(end - offset, static_cast<off_t>(buffer.size())));
        const ssize_t n = ::pread(in, buffer.data(), want, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;  // the source got shorter while it was copied
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(n) - done,
                                       offset + static_cast<off_t>(done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += static_cast<std::size_t>(w);
        }
        offset += n;
    }
    return 0;
}

int copy_range(int in, int out, off_t offset, off_t end, bool& use_copy_file_range) {
    while (use_copy_file_range && offset < end) {
        off_t in_offset = offset;
        off_t out_offset = offset;
        const ssize_t n =
            ::copy_file_range(in, &in_offset, out, &out_offset, static_cast<std::size_t>(end - offset), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                errno == EBADF) {
                use_copy_file_range = false;
                break;
            }
            return errno;
        }
        if (n == 0) return 0;  // the source got shorter while it was copied
        offset += n;
    }
    return offset < end ? copy_range_by_reading(in, out, offset, end) : 0;
}

// Copies the data ranges of `in` into `out`, leaving holes where the source has them.
int copy_data_ranges(int in, int out, off_t size) {
    bool use_copy_file_range = true;
    off_t position = 0;
    while (position < size) {
        off_t data = ::lseek(in, position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            if (errno != EINVAL && errno != EOPNOTSUPP) return errno;
            return copy_range(in, out, position, size, use_copy_file_range);  // no hole support: copy it all
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) {
            if (errno != ENXIO) return errno;
            hole = size;
        }
        hole = std::min(hole, size);
        if (int error = copy_range(in, out, data, hole, use_copy_file_range); error != 0) return error;
        position = hole;
    }
    return 0;
}

}  // namespace

Result<bool> path_exists(const std::filesystem::path& path, std::string_view context) {
    std::error_code error;
    const bool found = std::filesystem::exists(path, error);
    if (error) return io_failure(context, IoError::from_errno(error.value()));
    return found;
}

Result<std::string> read_text_file(const std::filesystem::path& path, std::string_view context) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return last_os_failure(context);
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_failure(context);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string unique_suffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        // getrandom cannot fail for 8 bytes once the pool is ready; the pid and clock still make
        // the name unique among this host's writers should it ever be unavailable.
        static std::atomic<std::uint64_t> counter{0};
        value = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
                static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return fmt::format("{:016x}", value);
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
    auto name = path.filename().string();
    name += ".tmp-";
    name += unique_suffix();
    return path.parent_path() / name;
}

Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view content,
                                  std::string_view context) {
    TemporaryFile temporary(temporary_sibling(path));
    Fd fd(::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return last_os_failure(context);
    if (::fchmod(fd.get(), 0600) != 0) return last_os_failure(context);
    if (int error = write_all(fd.get(), content); error != 0)
        return io_failure(context, IoError::from_errno(error));
    // Synced before the rename so that a crash cannot leave the name pointing at an empty file.
    if (::fsync(fd.get()) != 0) return last_os_failure(context);
    if (int error = fd.close(); error != 0) return io_failure(context, IoError::from_errno(error));
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) return last_os_failure(context);
    temporary.keep();
    return {};
}

Result<void> copy_file_keeping_holes(const std::filesystem::path& source,
                                     const std::filesystem::path& destination, std::string_view context) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return last_os_failure(context);
    struct stat source_stat {};
    if (::fstat(in.get(), &source_stat) != 0) return last_os_failure(context);
    const mode_t mode = source_stat.st_mode & 07777;

    TemporaryFile temporary(temporary_sibling(destination));
    Fd out(::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out.valid()) return last_os_failure(context);
    // The umask must not narrow the copy's bits.
    if (::fchmod(out.get(), mode) != 0) return last_os_failure(context);
    if (int error = copy_data_ranges(in.get(), out.get(), source_stat.st_size); error != 0) {
        return io_failure(context, IoError::from_errno(error));
    }
    // A trailing hole is not copied: the length makes it.
    if (::ftruncate(out.get(), source_stat.st_size) != 0) return last_os_failure(context);
    if (int error = out.close(); error != 0) return io_failure(context, IoError::from_errno(error));
    if (::rename(temporary.path().c_str(), destination.c_str()) != 0) return last_os_failure(context);
    temporary.keep();
    return {};
}

}  // namespace tavrok::workspace::detail

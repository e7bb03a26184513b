#include "workspace/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "host/file.hpp"

namespace tavrok::workspace::detail {
namespace {

using host::IoError;

using host::io_failure;

auto last_os_failure(std::string_view context) { return io_failure(context, IoError::last_os_error()); }

using base::Fd;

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

Result<void> copy_file_keeping_holes(const std::filesystem::path& source,
                                     const std::filesystem::path& destination, std::string_view context) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return last_os_failure(context);
    struct stat source_stat {};
    if (::fstat(in.get(), &source_stat) != 0) return last_os_failure(context);
    const mode_t mode = source_stat.st_mode & 07777;

    // The umask must not narrow the copy's bits.
    auto replacement = base::FileReplacement::begin(destination, base::temporary_sibling(destination), mode,
                                                    base::Permissions::Exact);
    if (!replacement) return host::replace_failure(context, replacement.error());
    if (int error = copy_data_ranges(in.get(), replacement->fd(), source_stat.st_size); error != 0) {
        return io_failure(context, IoError::from_errno(error));
    }
    // A trailing hole is not copied: the length makes it.
    if (::ftruncate(replacement->fd(), source_stat.st_size) != 0) return last_os_failure(context);
    if (auto committed = replacement->commit(); !committed)
        return host::replace_failure(context, committed.error());
    return {};
}

}  // namespace tavrok::workspace::detail

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "devices/virtio/block/image/disk_image.hpp"
#include "vmm_base/memory/guest_memory.hpp"

namespace devices::virtio::block::image {

namespace {

// Direct transfers need buffers, offsets and lengths on this boundary; it suits every file
// system's logical block size.
constexpr std::uint64_t kDirectAlignment = 4096;

bool aligned(std::uint64_t value) { return value % kDirectAlignment == 0; }

// One list per thread, reused across calls.
const std::vector<iovec>& to_iovecs(std::span<const VolatileSlice> buffers) {
    thread_local std::vector<iovec> iov;
    iov.clear();
    for (const auto& buffer : buffers) iov.push_back(iovec{buffer.data, buffer.size});
    return iov;
}

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

}  // namespace

std::span<const VolatileSlice> SliceCursor::take(std::size_t length) {
    taken_.clear();
    while (length > 0 && index_ < buffers_.size()) {
        const auto& buffer = buffers_[index_];
        const std::size_t n = std::min(length, buffer.size - offset_);
        if (n > 0) taken_.push_back(VolatileSlice{buffer.data + offset_, n});
        length -= n;
        offset_ += n;
        if (offset_ == buffer.size) {
            ++index_;
            offset_ = 0;
        }
    }
    return taken_;
}

std::size_t SliceCursor::total() const {
    std::size_t total = 0;
    for (const auto& buffer : buffers_) total += buffer.size;
    return total;
}

IoResult<std::shared_ptr<FileStorage>> FileStorage::open(const std::filesystem::path& path, bool writable,
                                                         bool direct) {
    int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (direct) flags |= O_DIRECT;
    base::Fd fd(::open(path.c_str(), flags));
    if (!fd.valid()) return os_error(errno);
    return std::shared_ptr<FileStorage>(new FileStorage(std::move(fd), writable, direct));
}

IoResult<std::uint64_t> FileStorage::file_size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return os_error(errno);
    if (S_ISBLK(st.st_mode)) {
        const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
        if (end < 0) return os_error(errno);
        return static_cast<std::uint64_t>(end);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::size_t> FileStorage::transfer_direct(std::span<const VolatileSlice> buffers,
                                                   std::uint64_t offset, bool write) const {
    std::size_t total = 0;
    bool all_aligned = aligned(offset);
    for (const auto& buffer : buffers) {
        total += buffer.size;
        all_aligned =
            all_aligned && aligned(reinterpret_cast<std::uintptr_t>(buffer.data)) && aligned(buffer.size);
    }
    if (all_aligned) {
        const auto& iov = to_iovecs(buffers);
        const ssize_t n = write ? ::pwritev(fd_.get(), iov.data(), static_cast<int>(iov.size()), offset)
                                : ::preadv(fd_.get(), iov.data(), static_cast<int>(iov.size()), offset);
        if (n < 0) return os_error(errno);
        return static_cast<std::size_t>(n);
    }
    // Bounce through an aligned buffer covering whole blocks; a write first reads the blocks it
    // only partly covers.
    const std::uint64_t start = offset / kDirectAlignment * kDirectAlignment;
    const std::uint64_t end = (offset + total + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
    const std::size_t span = end - start;
    std::unique_ptr<std::uint8_t, FreeDeleter> bounce(
        static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlignment, span)));
    if (!bounce) return os_error(ENOMEM);
    std::memset(bounce.get(), 0, span);
    const std::size_t head = offset - start;
    if (!write || head != 0 || (offset + total) % kDirectAlignment != 0) {
        const ssize_t n = ::pread(fd_.get(), bounce.get(), span, start);
        if (n < 0) return os_error(errno);
    }
    if (!write) {
        std::size_t done = 0;
        for (const auto& buffer : buffers) {
            vmm::memory::volatile_copy_to(buffer.data, bounce.get() + head + done, buffer.size);
            done += buffer.size;
        }
        return total;
    }
    std::size_t done = 0;
    for (const auto& buffer : buffers) {
        vmm::memory::volatile_copy_from(bounce.get() + head + done, buffer.data, buffer.size);
        done += buffer.size;
    }
    std::size_t written = 0;
    while (written < span) {
        const ssize_t n = ::pwrite(fd_.get(), bounce.get() + written, span - written, start + written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    return total;
}

IoResult<std::size_t> FileStorage::read_vectored(std::span<const VolatileSlice> buffers,
                                                 std::uint64_t offset) const {
    if (buffers.empty()) return 0;
    if (direct_) return transfer_direct(buffers, offset, false);
    const auto& iov = to_iovecs(buffers);
    const ssize_t n =
        ::preadv(fd_.get(), iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    if (n < 0) return os_error(errno);
    return static_cast<std::size_t>(n);
}

IoResult<std::size_t> FileStorage::write_vectored(std::span<const VolatileSlice> buffers,
                                                  std::uint64_t offset) const {
    if (buffers.empty()) return 0;
    if (direct_) return transfer_direct(buffers, offset, true);
    const auto& iov = to_iovecs(buffers);
    const ssize_t n =
        ::pwritev(fd_.get(), iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    if (n < 0) return os_error(errno);
    return static_cast<std::size_t>(n);
}

namespace {

// Runs `transfer` until every byte of `buffers` has moved: interruptions are retried and a short
// transfer carries on from where it stopped. A transfer that moves nothing is answered by
// `at_end` with the buffers still unfilled.
template <typename Transfer, typename AtEnd>
IoResult<void> transfer_all(std::span<const VolatileSlice> buffers, std::uint64_t offset, Transfer transfer,
                            AtEnd at_end) {
    std::size_t total = 0;
    for (const auto& buffer : buffers) total += buffer.size;
    if (total == 0) return {};
    // The usual case: one call moves everything.
    if (auto n = transfer(buffers, offset); n && *n == total) return {};
    std::vector<VolatileSlice> left(buffers.begin(), buffers.end());
    std::size_t first = 0;
    while (first < left.size() && left[first].size == 0) ++first;
    while (first < left.size()) {
        auto n = transfer(std::span<const VolatileSlice>(left).subspan(first), offset);
        if (!n) {
            if (n.error().interrupted()) continue;
            return std::unexpected(n.error());
        }
        if (*n == 0) return at_end(std::span<const VolatileSlice>(left).subspan(first));
        offset += *n;
        std::size_t moved = *n;
        while (moved > 0) {
            const std::size_t step = std::min(moved, left[first].size);
            left[first].data += step;
            left[first].size -= step;
            moved -= step;
            if (left[first].size == 0) ++first;
        }
        while (first < left.size() && left[first].size == 0) ++first;
    }
    return {};
}

}  // namespace

IoResult<void> FileStorage::read_all(std::span<const VolatileSlice> buffers, std::uint64_t offset) const {
    return transfer_all(
        buffers, offset, [this](auto rest, std::uint64_t at) { return read_vectored(rest, at); },
        [](std::span<const VolatileSlice> rest) -> IoResult<void> {
            // Past the end of the file: the rest reads as zeros.
            for (const auto& buffer : rest) vmm::memory::volatile_fill(buffer.data, 0, buffer.size);
            return {};
        });
}

IoResult<void> FileStorage::write_all(std::span<const VolatileSlice> buffers, std::uint64_t offset) const {
    return transfer_all(
        buffers, offset, [this](auto rest, std::uint64_t at) { return write_vectored(rest, at); },
        [](std::span<const VolatileSlice>) -> IoResult<void> {
            return std::unexpected(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
        });
}

IoResult<void> FileStorage::read_all(std::span<std::uint8_t> bytes, std::uint64_t offset) const {
    const VolatileSlice slice{bytes.data(), bytes.size()};
    return read_all(std::span(&slice, 1), offset);
}

IoResult<void> FileStorage::write_all(std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
    const VolatileSlice slice{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    return write_all(std::span(&slice, 1), offset);
}

IoResult<void> FileStorage::sync() const {
    if (::fsync(fd_.get()) != 0) return os_error(errno);
    return {};
}

IoResult<void> FileStorage::punch_hole(std::uint64_t offset, std::uint64_t length) const {
    if (length == 0) return {};
    if (::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) != 0) {
        if (errno == EOPNOTSUPP) return write_zeroes(offset, length);
        return os_error(errno);
    }
    return {};
}

IoResult<void> FileStorage::write_zeroes(std::uint64_t offset, std::uint64_t length) const {
    if (length == 0) return {};
    if (::fallocate(fd_.get(), FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0) {
        return {};
    }
    if (errno != EOPNOTSUPP && errno != EINVAL) return os_error(errno);
    // Write the zeros ourselves, a bounded piece at a time.
    constexpr std::size_t kPiece = 1 << 20;
    std::unique_ptr<std::uint8_t, FreeDeleter> zeros(
        static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlignment, kPiece)));
    if (!zeros) return os_error(ENOMEM);
    std::memset(zeros.get(), 0, kPiece);
    while (length > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece));
        if (auto written = write_all(std::span<const std::uint8_t>(zeros.get(), n), offset); !written)
            return written;
        offset += n;
        length -= n;
    }
    return {};
}

}  // namespace devices::virtio::block::image

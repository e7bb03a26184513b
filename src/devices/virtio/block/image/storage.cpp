/*
 * Moves bytes between lists of memory slices and a file or block device, and also sizes, syncs,
 * grows and zeroes that file. The read_all and write_all overloads end in transfer_all, which
 * repeats read_vectored or write_vectored until the list is done. Those two call preadv or pwritev
 * directly or, for a file opened direct, go through transfer_direct, which bounces misaligned
 * requests through whole blocks. A short count is normal between these layers, and a count of zero
 * on a read means the end of the file. Transfers carry their own offset, so the descriptor's file
 * position plays no part in them.
 */
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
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
// The most a bounced direct transfer holds in memory at once.
constexpr std::size_t kBouncePiece = 1 << 20;

bool aligned(std::uint64_t value) { return value % kDirectAlignment == 0; }

// The iovec list of one transfer, owned by the call: on the stack for the usual short list. A
// list longer than the system takes in one call is cut there; the transfer then comes out short
// and the caller goes on from where it stopped.
class IovecList {
public:
    // Up to 16 entries stay in inline_, longer lists go to heap_, and list_ views whichever was
    // filled. The entries point at the caller's memory, which must outlive the system call.
    explicit IovecList(std::span<const VolatileSlice> buffers) {
        const std::size_t count = std::min<std::size_t>(buffers.size(), IOV_MAX);
        iovec* out = inline_.data();
        if (count > inline_.size()) {
            heap_.resize(count);
            out = heap_.data();
        }
        for (std::size_t i = 0; i < count; ++i) out[i] = iovec{buffers[i].data, buffers[i].size};
        list_ = std::span<const iovec>(out, count);
    }
    // Not copyable, because list_ may point into this object's own inline_ and a copy would still
    // view the source.
    IovecList(const IovecList&) = delete;
    IovecList& operator=(const IovecList&) = delete;
    const iovec* data() const { return list_.data(); }
    int count() const { return static_cast<int>(list_.size()); }

private:
    std::array<iovec, 16> inline_{};
    std::vector<iovec> heap_;
    std::span<const iovec> list_;
};

// Memory from std::aligned_alloc has to be given back with std::free, not delete.
struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

}  // namespace

// Hands out the next `length` bytes as slices and remembers the position in index_ and offset_.
// With buffers of 100 and 200 bytes, take(150) gives 100 and then 50, leaving index_ 1 and offset_
// 50. It gives less when the buffers run out. The result views taken_, which the next call clears,
// so use it before taking again.
std::span<const VolatileSlice> SliceCursor::take(std::size_t length) {
    taken_.clear();
    while (length > 0 && index_ < buffers_.size()) {
        const auto& buffer = buffers_[index_];
        const std::size_t n = std::min(length, buffer.size - offset_);
        // An empty buffer yields no slice, but the test below still steps past it, so the loop
        // cannot stall there.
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

// Sums the whole list, whatever has already been taken.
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
        // For a block device st_size does not give the capacity, so the end is found by seeking.
        // Moving the file position disturbs nothing, since reads and writes here pass explicit
        // offsets.
        const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
        if (end < 0) return os_error(errno);
        return static_cast<std::uint64_t>(end);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// Makes one attempt and returns how many bytes of the request moved, which may be fewer than
// asked. transfer_all supplies the repetition.
IoResult<std::size_t> FileStorage::transfer_direct(std::span<const VolatileSlice> buffers,
                                                   std::uint64_t offset, bool write) const {
    std::size_t total = 0;
    // The offset and each buffer's address and size must all be aligned for the direct path; a
    // single odd buffer sends the whole request through the bounce buffer.
    bool all_aligned = aligned(offset);
    for (const auto& buffer : buffers) {
        total += buffer.size;
        all_aligned =
            all_aligned && aligned(reinterpret_cast<std::uintptr_t>(buffer.data)) && aligned(buffer.size);
    }
    if (all_aligned) {
        const IovecList iov(buffers);
        const ssize_t n = write ? ::pwritev(fd_.get(), iov.data(), iov.count(), static_cast<off_t>(offset))
                                : ::preadv(fd_.get(), iov.data(), iov.count(), static_cast<off_t>(offset));
        // EINTR is passed up too; transfer_all recognises it and tries again.
        if (n < 0) return os_error(errno);
        return static_cast<std::size_t>(n);
    }
    // Bounce through an aligned buffer covering whole blocks, at most kBouncePiece bytes of the
    // request per call (the caller goes on from where a short transfer stopped); a write first
    // reads the blocks it only partly covers.
    const std::size_t head = static_cast<std::size_t>(offset % kDirectAlignment);
    // Taking head off the limit keeps head + length within 1 MiB, so the rounded-up span is never
    // larger than kBouncePiece.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(total, kBouncePiece - head));
    const std::uint64_t start = offset - head;
    // Rounds up to whole blocks. For 8192 bytes at offset 4608, head is 512, start is 4096 and
    // span is 12288, three blocks. std::aligned_alloc also wants a size that is a multiple of the
    // alignment.
    const std::size_t span = (head + length + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
    std::unique_ptr<std::uint8_t, FreeDeleter> bounce(
        static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlignment, span)));
    if (!bounce) return os_error(ENOMEM);
    std::size_t present = span;  // bytes of the span the file holds
    // A read always loads the span. A write loads it only if its first or last block is partly
    // covered, because the whole span is written back and the neighbouring bytes must survive. A
    // write of whole blocks from a misaligned buffer skips this.
    if (!write || head != 0 || (head + length) % kDirectAlignment != 0) {
        present = 0;
        while (present < span) {
            const ssize_t n = ::pread(fd_.get(), bounce.get() + present, span - present,
                                      static_cast<off_t>(start + present));
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_error(errno);
            }
            if (n == 0) break;  // the end of the file
            present += static_cast<std::size_t>(n);
        }
        // Blocks past the end of the file have no old contents, so they are cleared; otherwise
        // uninitialised heap bytes could be written to the file.
        std::memset(bounce.get() + present, 0, span - present);
    }
    SliceCursor cursor(buffers);
    std::size_t done = 0;
    if (!write) {
        // Only what the file holds counts as read; the caller answers the end of the file.
        const std::size_t readable = present > head ? std::min(length, present - head) : 0;
        for (const auto& buffer : cursor.take(readable)) {
            vmm::memory::volatile_copy_to(buffer.data, bounce.get() + head + done, buffer.size);
            done += buffer.size;
        }
        return readable;
    }
    // Lays the new data over the span, starting at head, so that the old bytes on either side stay
    // as they were loaded.
    for (const auto& buffer : cursor.take(length)) {
        vmm::memory::volatile_copy_from(bounce.get() + head + done, buffer.data, buffer.size);
        done += buffer.size;
    }
    std::size_t written = 0;
    while (written < span) {
        const ssize_t n =
            ::pwrite(fd_.get(), bounce.get() + written, span - written, static_cast<off_t>(start + written));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        // A write that makes no progress ends in an error, since repeating it could loop forever.
        if (n == 0) return os_error(EIO);
        written += static_cast<std::size_t>(n);
    }
    // Counts the request's bytes, not the span: the padding around them must not advance the
    // caller's offset.
    return length;
}

IoResult<std::size_t> FileStorage::read_vectored(std::span<const VolatileSlice> buffers,
                                                 std::uint64_t offset) const {
    // One attempt, which may come back short; read_all is the call that fills every buffer.
    if (buffers.empty()) return 0;
    if (direct_) return transfer_direct(buffers, offset, false);
    const IovecList iov(buffers);
    const ssize_t n = ::preadv(fd_.get(), iov.data(), iov.count(), static_cast<off_t>(offset));
    if (n < 0) return os_error(errno);
    return static_cast<std::size_t>(n);
}

IoResult<std::size_t> FileStorage::write_vectored(std::span<const VolatileSlice> buffers,
                                                  std::uint64_t offset) const {
    if (buffers.empty()) return 0;
    if (direct_) return transfer_direct(buffers, offset, true);
    const IovecList iov(buffers);
    const ssize_t n = ::pwritev(fd_.get(), iov.data(), iov.count(), static_cast<off_t>(offset));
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
    // With no bytes to move, a transfer would return 0 and be mistaken for the end, which for a
    // write is an error.
    if (total == 0) return {};
    // The usual case: one call moves everything.
    auto first_moved = transfer(buffers, offset);
    // Tried on the caller's own list, so the usual case needs no copy of it.
    if (first_moved && *first_moved == total) return {};
    if (!first_moved && !first_moved.error().interrupted()) return std::unexpected(first_moved.error());
    if (first_moved && *first_moved == 0) return at_end(buffers);
    // Short: go on from where it stopped.
    std::vector<VolatileSlice> left(buffers.begin(), buffers.end());
    std::size_t first = 0;
    // An interrupted first call counts as zero bytes moved, so the loop below repeats it from the
    // same offset.
    std::size_t moved_first = first_moved ? std::min(*first_moved, total) : 0;
    offset += moved_first;
    // Drops what has moved from the front of the copy. If 6000 bytes of two 4096-byte buffers went
    // through, the first is used up and the second starts 1904 bytes in with 2192 left.
    while (moved_first > 0 && first < left.size()) {
        const std::size_t step = std::min(moved_first, left[first].size);
        left[first].data += step;
        left[first].size -= step;
        moved_first -= step;
        if (left[first].size == 0) ++first;
    }
    while (first < left.size() && left[first].size == 0) ++first;
    // Empty buffers at the front have been skipped by now, so a list with nothing but empty ones
    // left ends the loop as a success instead of producing a zero count that at_end would answer.
    while (first < left.size()) {
        auto n = transfer(std::span<const VolatileSlice>(left).subspan(first), offset);
        if (!n) {
            if (n.error().interrupted()) continue;
            return std::unexpected(n.error());
        }
        if (*n == 0) return at_end(std::span<const VolatileSlice>(left).subspan(first));
        offset += *n;
        std::size_t moved = *n;
        while (moved > 0 && first < left.size()) {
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
            // Unlike a read, a write that moves nothing has no sensible way to complete, so it is
            // reported as a failure.
            return std::unexpected(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
        });
}

// Wraps the bytes in a one-slice list that lives on this stack frame; that is long enough because
// transfer_all finishes before returning.
IoResult<void> FileStorage::read_all(std::span<std::uint8_t> bytes, std::uint64_t offset) const {
    const VolatileSlice slice{bytes.data(), bytes.size()};
    return read_all(std::span(&slice, 1), offset);
}

IoResult<void> FileStorage::write_all(std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
    // The cast is needed because a slice holds a mutable pointer; the write path only reads
    // through it.
    const VolatileSlice slice{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    return write_all(std::span(&slice, 1), offset);
}

IoResult<void> FileStorage::sync() const {
    // fdatasync waits for the data and the metadata needed to read it back, such as a changed
    // size, but may leave out timestamps.
    if (::fdatasync(fd_.get()) != 0) return os_error(errno);
    return {};
}

IoResult<void> FileStorage::extend(std::uint64_t size) const {
    auto current = file_size();
    if (!current) return std::unexpected(current.error());
    // Only ever grows the file: without this test, ftruncate would cut off the tail of a longer
    // one. The added range reads as zeros.
    if (*current >= size) return {};
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return os_error(errno);
    return {};
}

IoResult<void> FileStorage::punch_hole(std::uint64_t offset, std::uint64_t length) const {
    // fallocate rejects a zero length with EINVAL, so an empty range is answered here as a
    // success.
    if (length == 0) return {};
    // Linux accepts PUNCH_HOLE only together with KEEP_SIZE. The hole gives its space back and
    // reads as zeros.
    if (::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) != 0) {
        // Without support for holes the range is zeroed instead, so it reads the same but its
        // space may stay allocated.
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
    // These two errors are taken to mean that the range cannot be zeroed this way, so the zeros
    // are written by hand; others, such as a full disk, are returned.
    if (errno != EOPNOTSUPP && errno != EINVAL) return os_error(errno);
    // Write the zeros ourselves, a bounded piece at a time.
    constexpr std::size_t kPiece = 1 << 20;
    // The aligned buffer lets whole pieces at an aligned offset go out on a direct file without
    // bouncing.
    std::unique_ptr<std::uint8_t, FreeDeleter> zeros(
        static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlignment, kPiece)));
    if (!zeros) return os_error(ENOMEM);
    std::memset(zeros.get(), 0, kPiece);
    while (length > 0) {
        // A length of 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB. On an error, the pieces
        // already written stay zeroed.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece));
        if (auto written = write_all(std::span<const std::uint8_t>(zeros.get(), n), offset); !written)
            return written;
        offset += n;
        length -= n;
    }
    return {};
}

}  // namespace devices::virtio::block::image

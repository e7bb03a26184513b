/*
 * Moves bytes between lists of memory slices and a file descriptor at a given offset. Reading and
 * writing take the same path: the slices become an iovec array, one positioned system call runs on
 * it, and its count or errno becomes the result.
 */
#include "devices/virtio/file_traits.hpp"

#include <sys/uio.h>

#include <cerrno>
#include <vector>

namespace devices::virtio {

namespace {

std::vector<iovec> to_iovecs(std::span<const VolatileSlice> buffers) {
    std::vector<iovec> iov;
    iov.reserve(buffers.size());
    for (const auto& buffer : buffers) iov.push_back(iovec{buffer.data, buffer.size});
    return iov;
}

}  // namespace

IoResult<std::size_t> FileVolatileIo::read_vectored_at_volatile(std::span<const VolatileSlice> buffers,
                                                                std::uint64_t offset) {
    // An empty list answers 0 here without touching the descriptor, so a closed or wrong one goes
    // unnoticed.
    if (buffers.empty()) return 0;
    const auto iov = to_iovecs(buffers);
    const ssize_t n = ::preadv(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    if (n < 0) return os_error(errno);
    return static_cast<std::size_t>(n);
}

IoResult<std::size_t> FileVolatileIo::write_vectored_at_volatile(std::span<const VolatileSlice> buffers,
                                                                 std::uint64_t offset) {
    if (buffers.empty()) return 0;
    const auto iov = to_iovecs(buffers);
    const ssize_t n = ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    if (n < 0) return os_error(errno);
    return static_cast<std::size_t>(n);
}

}  // namespace devices::virtio

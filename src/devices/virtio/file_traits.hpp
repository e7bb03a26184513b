#pragma once

// Positioned vectored I/O between guest buffers and something that holds bytes: a host file, or
// a disk image. A short count is a valid answer.

#include <cstddef>
#include <cstdint>
#include <span>

#include "devices/virtio/io_error.hpp"

namespace devices::virtio {

// A contiguous piece of host memory that maps part of one guest memory region. The guest may
// change it at any time: copies through it are volatile.
struct VolatileSlice {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

class VolatileFileIo {
public:
    virtual ~VolatileFileIo() = default;
    // Fills the buffers in order from the contents at `offset`.
    virtual IoResult<std::size_t> read_vectored_at_volatile(std::span<const VolatileSlice> buffers,
                                                            std::uint64_t offset) = 0;
    // Writes the buffers' contents in order at `offset`.
    virtual IoResult<std::size_t> write_vectored_at_volatile(std::span<const VolatileSlice> buffers,
                                                             std::uint64_t offset) = 0;
};

// A host file descriptor (not owned): one preadv or pwritev per call, no retry of short transfers.
class FileVolatileIo : public VolatileFileIo {
public:
    explicit FileVolatileIo(int fd) : fd_(fd) {}
    IoResult<std::size_t> read_vectored_at_volatile(std::span<const VolatileSlice> buffers,
                                                    std::uint64_t offset) override;
    IoResult<std::size_t> write_vectored_at_volatile(std::span<const VolatileSlice> buffers,
                                                     std::uint64_t offset) override;

private:
    int fd_;
};

}  // namespace devices::virtio

#pragma once

// The disk images the block device serves: raw files, qcow2 (versions 2 and 3, without backing
// files, compression or encryption) and monolithic sparse vmdk (read-only). Every call completes
// on the calling thread before it returns; the caller serialises calls on one image.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "devices/virtio/file_traits.hpp"
#include "devices/virtio/io_error.hpp"

namespace devices::virtio::block::image {

enum class DiskFormat : std::uint8_t { Raw = 0, Qcow2 = 1, Vmdk = 2 };

// The image file underneath a format. With direct access the file bypasses the page cache; the
// transfers then go through an aligned bounce buffer wherever the caller's buffers, offset or
// length are not aligned. The transfers and the calls that change the file are virtual so that a
// test can watch or fail them.
class FileStorage {
public:
    static IoResult<std::shared_ptr<FileStorage>> open(const std::filesystem::path& path, bool writable,
                                                       bool direct);
    virtual ~FileStorage() = default;

    int fd() const { return fd_.get(); }
    bool writable() const { return writable_; }
    bool direct() const { return direct_; }
    // The granularity in bytes at which discarding frees space.
    std::uint64_t discard_alignment() const { return 1; }

    IoResult<std::uint64_t> file_size() const;
    // One positioned vectored transfer; short counts are answered as they come.
    virtual IoResult<std::size_t> read_vectored(std::span<const VolatileSlice> buffers,
                                                std::uint64_t offset) const;
    virtual IoResult<std::size_t> write_vectored(std::span<const VolatileSlice> buffers,
                                                 std::uint64_t offset) const;
    // All of the bytes; a read past the end of the file yields zeros.
    IoResult<void> read_all(std::span<const VolatileSlice> buffers, std::uint64_t offset) const;
    IoResult<void> write_all(std::span<const VolatileSlice> buffers, std::uint64_t offset) const;
    IoResult<void> read_all(std::span<std::uint8_t> bytes, std::uint64_t offset) const;
    IoResult<void> write_all(std::span<const std::uint8_t> bytes, std::uint64_t offset) const;
    // Makes the data written so far, and the file size, durable (file times are left to the
    // system).
    virtual IoResult<void> sync() const;
    // Frees the range's blocks, keeping the file size; the range then reads zeros.
    virtual IoResult<void> punch_hole(std::uint64_t offset, std::uint64_t length) const;
    // Zeroes the range in place, writing zeros where the file system cannot do it for us.
    virtual IoResult<void> write_zeroes(std::uint64_t offset, std::uint64_t length) const;
    // Grows the file to `size` bytes (the new part reads zeros); a larger file is left alone.
    virtual IoResult<void> extend(std::uint64_t size) const;

protected:
    FileStorage(base::Fd fd, bool writable, bool direct)
        : fd_(std::move(fd)), writable_(writable), direct_(direct) {}

private:
    IoResult<std::size_t> transfer_direct(std::span<const VolatileSlice> buffers, std::uint64_t offset,
                                          bool write) const;

    base::Fd fd_;
    bool writable_;
    bool direct_;
};

class DiskImage {
public:
    virtual ~DiskImage() = default;
    // The size the guest sees, in bytes.
    virtual std::uint64_t size() const = 0;
    // All of the buffers, or an error.
    virtual IoResult<void> read_vectored(std::span<const VolatileSlice> buffers, std::uint64_t offset) = 0;
    virtual IoResult<void> write_vectored(std::span<const VolatileSlice> buffers, std::uint64_t offset) = 0;
    // Writes out what the image keeps in memory.
    virtual IoResult<void> flush() = 0;
    // Makes data and metadata durable.
    virtual IoResult<void> sync() = 0;
    virtual IoResult<void> discard(std::uint64_t offset, std::uint64_t length) = 0;
    // The range reads zeros afterwards; with `may_unmap` its storage may be freed.
    virtual IoResult<void> write_zeroes(std::uint64_t offset, std::uint64_t length, bool may_unmap) = 0;
};

// Opens `format` over the storage. `writable` is honoured by raw and qcow2; vmdk is read-only.
IoResult<std::unique_ptr<DiskImage>> open_image(std::shared_ptr<FileStorage> storage, DiskFormat format,
                                                bool writable);

IoResult<std::unique_ptr<DiskImage>> open_raw(std::shared_ptr<FileStorage> storage);
IoResult<std::unique_ptr<DiskImage>> open_qcow2(std::shared_ptr<FileStorage> storage, bool writable);
IoResult<std::unique_ptr<DiskImage>> open_vmdk(std::shared_ptr<FileStorage> storage);

// Walks a list of buffers as one byte range: `take(n)` yields the next n bytes as slices.
class SliceCursor {
public:
    explicit SliceCursor(std::span<const VolatileSlice> buffers) : buffers_(buffers) {}
    std::span<const VolatileSlice> take(std::size_t length);
    std::size_t total() const;

private:
    std::span<const VolatileSlice> buffers_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
    std::vector<VolatileSlice> taken_;
};

}  // namespace devices::virtio::block::image

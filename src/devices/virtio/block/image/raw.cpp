/*
 * Presents a disk image whose bytes are those of the backing file, and picks the opener that
 * matches an image format. open_image switches on the format, and open_raw asks the storage for
 * its length and wraps both in a RawImage. Requests there pass the range check first, then, if
 * they change data, the writable test, and only then reach FileStorage, which does the I/O.
 */
#include <limits>

#include "devices/virtio/block/image/disk_image.hpp"

namespace devices::virtio::block::image {

namespace {

// A raw image is the file itself: guest offset = file offset.
class RawImage final : public DiskImage {
public:
    RawImage(std::shared_ptr<FileStorage> storage, std::uint64_t size)
        : storage_(std::move(storage)), size_(size) {}

    std::uint64_t size() const override { return size_; }

    IoResult<void> read_vectored(std::span<const VolatileSlice> buffers, std::uint64_t offset) override {
        if (auto checked = check(offset, SliceCursor(buffers).total()); !checked) return checked;
        return storage_->read_all(buffers, offset);
    }
    IoResult<void> write_vectored(std::span<const VolatileSlice> buffers, std::uint64_t offset) override {
        if (auto checked = check(offset, SliceCursor(buffers).total()); !checked) return checked;
        if (!storage_->writable()) return os_error(EROFS);
        return storage_->write_all(buffers, offset);
    }
    // Nothing to do: writes go to the storage within write_vectored and no data is held back here.
    // Durability is left to sync.
    IoResult<void> flush() override { return {}; }
    IoResult<void> sync() override { return storage_->sync(); }
    IoResult<void> discard(std::uint64_t offset, std::uint64_t length) override {
        if (auto checked = check(offset, length); !checked) return checked;
        if (!storage_->writable()) return os_error(EROFS);
        return storage_->punch_hole(offset, length);
    }
    IoResult<void> write_zeroes(std::uint64_t offset, std::uint64_t length, bool may_unmap) override {
        if (auto checked = check(offset, length); !checked) return checked;
        if (!storage_->writable()) return os_error(EROFS);
        return may_unmap ? storage_->punch_hole(offset, length) : storage_->write_zeroes(offset, length);
    }

private:
    // A range whose end does not fit a file offset is refused; anything else is the file's matter.
    static IoResult<void> check(std::uint64_t offset, std::uint64_t length) {
        // File offsets are signed 64-bit. The first test keeps the subtraction in the second from
        // wrapping: with offset kMaxOffset - 511, a length of 511 passes and 512 is refused.
        constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();
        if (offset > kMaxOffset || length > kMaxOffset - offset) return os_error(EINVAL);
        return {};
    }

    std::shared_ptr<FileStorage> storage_;
    std::uint64_t size_;
};

}  // namespace

// The length is read before the storage is moved into the image; if that fails, the error is
// returned and no image is made.
IoResult<std::unique_ptr<DiskImage>> open_raw(std::shared_ptr<FileStorage> storage) {
    auto size = storage->file_size();
    if (!size) return std::unexpected(size.error());
    return std::make_unique<RawImage>(std::move(storage), *size);
}

IoResult<std::unique_ptr<DiskImage>> open_image(std::shared_ptr<FileStorage> storage, DiskFormat format,
                                                bool writable) {
    switch (format) {
        case DiskFormat::Raw:
            return open_raw(std::move(storage));
        case DiskFormat::Qcow2:
            return open_qcow2(std::move(storage), writable);
        case DiskFormat::Vmdk:
            return open_vmdk(std::move(storage));
    }
    // Reached by a value that is none of the enumerators, which is then opened as Vmdk.
    return open_vmdk(std::move(storage));
}

}  // namespace devices::virtio::block::image

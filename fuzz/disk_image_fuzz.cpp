// A disk image file is as hostile as its maker: a guest can write any bytes into an image that
// is later attached to another BOX. This opens fuzzer-made files as raw, qcow2 and vmdk images
// and runs a few reads, writes, discards, zeroings, flushes and syncs on them, then opens the
// file again and reads it. Nothing may crash, hang, read or write outside its buffers
// (AddressSanitizer watches) or grow memory without bound, and a small write must read back.
//
// Input: one control byte (bits 0-1: format, 0 raw, 1 qcow2, 2 vmdk; bit 2: writable), then
// kOps operations of 8 bytes each, then the image file itself.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "devices/virtio/block/image/disk_image.hpp"
#include "fuzz_input.hpp"

using namespace devices::virtio;
using namespace devices::virtio::block::image;

namespace {

constexpr std::size_t kOps = 6;
// The longest transfer, and the longest discarded or zeroed range.
constexpr std::size_t kMaxTransfer = 64 << 10;
constexpr std::uint64_t kMaxRange = 4 << 20;

struct Operation {
    std::uint8_t kind;
    std::uint8_t shape;  // how the buffers are split; where the offset points
    std::uint16_t length;
    std::uint32_t offset;
};
static_assert(sizeof(Operation) == 8);

// The image file, on a memfd that every run refills.
struct File {
    File() {
        fd = ::memfd_create("disk-image-fuzz", MFD_CLOEXEC);
        if (fd < 0) std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    void fill(const std::uint8_t* data, std::size_t size) const {
        if (::ftruncate(fd, 0) != 0) std::abort();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    int fd = -1;
    std::string path;
};

std::unique_ptr<DiskImage> open(const File& file, DiskFormat format, bool writable) {
    auto storage = FileStorage::open(file.path, writable, false);
    if (!storage) return nullptr;
    auto image = open_image(*storage, format, writable);
    if (!image) return nullptr;
    return std::move(*image);
}

// Mostly inside the image or just past its end, sometimes where offset + length overflows.
std::uint64_t offset_of(const Operation& op, std::uint64_t size) {
    switch (op.shape >> 6) {
        case 0:
            return std::numeric_limits<std::uint64_t>::max() - op.offset;
        case 1:
            return op.offset;
        default: {
            constexpr std::uint64_t kPast = 2 * kMaxTransfer;
            const std::uint64_t span =
                size > std::numeric_limits<std::uint64_t>::max() - kPast ? size : size + kPast;
            return (std::uint64_t{op.offset} * 512 + (op.shape & 0x3f)) % span;
        }
    }
}

// `length` bytes of `buffer` as one to three slices, split where `shape` says.
std::vector<VolatileSlice> slices_of(std::uint8_t* buffer, std::size_t length, std::uint8_t shape) {
    std::vector<VolatileSlice> slices;
    const std::size_t pieces = 1 + (shape & 3) % 3;
    std::size_t at = 0;
    for (std::size_t i = 1; i < pieces && at < length; ++i) {
        const std::size_t n = std::min(length - at, std::size_t{1} << ((shape >> 2) & 15));
        slices.push_back({buffer + at, n});
        at += n;
    }
    slices.push_back({buffer + at, length - at});
    return slices;
}

void run(DiskImage& image, const Operation* ops, std::vector<std::uint8_t>& buffer) {
    for (std::size_t i = 0; i < kOps; ++i) {
        const Operation& op = ops[i];
        const std::uint64_t offset = offset_of(op, image.size());
        const std::size_t length =
            std::min<std::size_t>(kMaxTransfer, std::size_t{op.length} * 2 + (op.kind >> 7));
        switch (op.kind % 7) {
            case 0:
            case 1: {
                const auto slices = slices_of(buffer.data(), length, op.shape);
                (void)image.read_vectored(slices, offset);
                break;
            }
            case 2: {
                for (std::size_t b = 0; b < length; ++b)
                    buffer[b] = static_cast<std::uint8_t>(op.kind + b * 7 + 1);
                const auto slices = slices_of(buffer.data(), length, op.shape);
                const bool written = image.write_vectored(slices, offset).has_value();
                // What was written reads back, when it lies inside one 512-byte block and so
                // inside one cluster or grain: a crafted image may map several of those to one
                // place in the file, but only a write that landed on the image's own tables (or
                // nowhere) changes what one of them reads.
                if (written && length > 0 && offset / 512 == (offset + length - 1) / 512) {
                    std::uint8_t back[512];
                    const VolatileSlice whole{back, length};
                    if (image.read_vectored(std::span(&whole, 1), offset) &&
                        std::memcmp(back, buffer.data(), length) != 0) {
                        std::fprintf(stderr, "a write of %zu bytes at %llu reads back other bytes\n", length,
                                     static_cast<unsigned long long>(offset));
                        std::abort();
                    }
                }
                break;
            }
            case 3:
                (void)image.discard(offset, std::uint64_t{op.length} * 64 % kMaxRange);
                break;
            case 4:
                (void)image.write_zeroes(offset, std::uint64_t{op.length} * 64 % kMaxRange,
                                         (op.shape & 1) != 0);
                break;
            case 5:
                (void)image.flush();
                break;
            default:
                (void)image.sync();
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const File file;
    static std::vector<std::uint8_t> buffer(kMaxTransfer);
    Input in{data, size};
    const auto control = in.take<std::uint8_t>();
    Operation ops[kOps];
    for (auto& op : ops) op = in.take<Operation>();
    file.fill(in.data, in.size);

    const auto format = static_cast<DiskFormat>((control & 3) % 3);
    const bool writable = (control & 4) != 0;
    {
        auto image = open(file, format, writable);
        if (!image) return 0;
        run(*image, ops, buffer);
        (void)image->flush();
    }
    // What the operations left must open again (or be refused) and read like any other image.
    if (auto again = open(file, format, false)) {
        const std::size_t length = std::min<std::uint64_t>(kMaxTransfer, again->size());
        const VolatileSlice whole{buffer.data(), length};
        (void)again->read_vectored(std::span(&whole, 1), 0);
    }
    return 0;
}

// Monolithic sparse vmdk, read-only: a grain directory points at grain tables, whose entries
// point at the grains (runs of sectors) that hold data; everything else reads as zeros.

#include <endian.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "devices/virtio/block/image/disk_image.hpp"
#include "vmm_base/memory/guest_memory.hpp"

namespace devices::virtio::block::image {

namespace {

constexpr std::uint32_t kMagic = 0x564d444b;  // "KDMV"
constexpr std::uint32_t kFlagCompressed = 1u << 16;
constexpr std::uint32_t kFlagMarkers = 1u << 17;
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kGrainDirectoryAtEnd = ~std::uint64_t{0};
// Bounds the memory spent on grain tables: a table holds at most 65536 entries of 4 bytes, so 64
// of them take up to 16 MiB, or 128 KiB at 512 entries each.
constexpr std::size_t kCachedTables = 64;

IoError format_error(std::string text) {
    return IoError::custom(IoError::Kind::InvalidData, "vmdk image " + std::move(text));
}
IoError unsupported(std::string text) {
    return IoError::custom(IoError::Kind::Unsupported, "vmdk image " + std::move(text));
}

// Reads a little-endian integer of 2, 4 or 8 bytes. The memcpy matters because header fields sit
// at unaligned offsets, such as the 8-byte grain size at 20 and the 2-byte compression field at
// 77.
template <typename T>
T le(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (sizeof(T) == 2) return le16toh(v);
    if constexpr (sizeof(T) == 4) return le32toh(v);
    return le64toh(v);
}

// The value of `key="value"` (or key=value) in the descriptor text; empty when absent.
std::string descriptor_value(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        // A prefix match alone is not enough: the check for '=' further down rejects a longer key
        // that merely starts with this one. The first line that passes both wins.
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty() || line.front() != '=') continue;
        line.remove_prefix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '"')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '"'))
            line.remove_suffix(1);
        return std::string(line);
    }
    return {};
}

// Lookup state is filled once by open(), which must succeed before any read; after that only the
// table cache changes. That cache is updated without a lock, so calls on one image must not
// overlap.
class VmdkImage final : public DiskImage {
public:
    explicit VmdkImage(std::shared_ptr<FileStorage> storage) : file_(std::move(storage)) {}

    IoResult<void> open();

    // Cannot overflow: open() caps the capacity at 2^41 sectors, which is 2^50 bytes.
    std::uint64_t size() const override { return capacity_ * kSector; }
    IoResult<void> read_vectored(std::span<const VolatileSlice> buffers, std::uint64_t offset) override;
    IoResult<void> write_vectored(std::span<const VolatileSlice>, std::uint64_t) override {
        return os_error(EROFS);
    }
    // Nothing is ever written through this class, so there is nothing to flush or sync and both
    // succeed at once.
    IoResult<void> flush() override { return {}; }
    IoResult<void> sync() override { return {}; }
    IoResult<void> discard(std::uint64_t, std::uint64_t) override { return os_error(EROFS); }
    IoResult<void> write_zeroes(std::uint64_t, std::uint64_t, bool) override { return os_error(EROFS); }

private:
    // The file offset of the grain holding `grain`, or 0 when it reads as zeros.
    IoResult<std::uint64_t> grain_offset(std::uint64_t grain);

    std::shared_ptr<FileStorage> file_;
    // Counted in sectors, as is the grain size below; both come straight from the header.
    std::uint64_t capacity_ = 0;
    std::uint64_t grain_sectors_ = 0;
    std::uint64_t entries_per_table_ = 0;
    // One entry per grain table, holding the sector where that table starts, or 0 when the table
    // does not exist.
    std::vector<std::uint32_t> directory_;
    // Grain tables already read, keyed by their start sector in the file rather than by directory
    // index.
    std::map<std::uint64_t, std::vector<std::uint32_t>> tables_;
};

// Checks run from cheap to costly: signature, version and features, then field limits, then
// positions against the file size. The limits come first because the later arithmetic and
// allocations depend on them.
IoResult<void> VmdkImage::open() {
    std::uint8_t header[512] = {};
    if (auto read = file_->read_all(std::span(header, sizeof header), 0); !read) return read;
    if (le<std::uint32_t>(header) != kMagic) {
        // A text descriptor has no binary signature, so it is recognised by its first 21
        // characters to give a more useful error than a missing signature.
        if (std::string_view(reinterpret_cast<const char*>(header), 21) == "# Disk DescriptorFile") {
            return std::unexpected(
                unsupported("is a descriptor file; only monolithic sparse images are supported"));
        }
        return std::unexpected(format_error("has no sparse extent signature"));
    }
    const auto version = le<std::uint32_t>(header + 4);
    const auto flags = le<std::uint32_t>(header + 8);
    capacity_ = le<std::uint64_t>(header + 12);
    grain_sectors_ = le<std::uint64_t>(header + 20);
    const auto descriptor_offset = le<std::uint64_t>(header + 28);
    const auto descriptor_size = le<std::uint64_t>(header + 36);
    entries_per_table_ = le<std::uint32_t>(header + 44);
    const auto directory_offset = le<std::uint64_t>(header + 56);
    const auto compression = le<std::uint16_t>(header + 77);
    if (version < 1 || version > 3)
        return std::unexpected(unsupported(fmt::format("has version {}", version)));
    if ((flags & kFlagCompressed) != 0 || compression != 0 || (flags & kFlagMarkers) != 0) {
        return std::unexpected(
            unsupported("has compressed grains (stream-optimized), which are not supported"));
    }
    if (directory_offset == kGrainDirectoryAtEnd)
        return std::unexpected(unsupported("keeps its grain directory at the end, which is not supported"));
    // A nonzero value with a single bit set is a power of two: 128 & 127 is 0 and passes, 96 & 95
    // is 64 and fails. The upper limit of 2048 sectors makes a grain at most 1 MiB.
    if (grain_sectors_ == 0 || grain_sectors_ > 2048 || (grain_sectors_ & (grain_sectors_ - 1)) != 0) {
        return std::unexpected(
            format_error(fmt::format("has an invalid grain size of {} sectors", grain_sectors_)));
    }
    // Zero would divide by zero in the table count and in grain_offset(); the upper limit keeps
    // one table read to 256 KiB.
    if (entries_per_table_ == 0 || entries_per_table_ > 65536)
        return std::unexpected(format_error("has an invalid grain table size"));
    // Keeps the rounding and byte conversions below within 64 bits: even with one-sector grains
    // and one-entry tables, the directory size is at most 2^43 bytes.
    if (capacity_ > (std::uint64_t{1} << 41)) return std::unexpected(format_error("has an invalid capacity"));

    // What the header names must lie inside the file: the grain directory's size follows from
    // header fields alone and is only trusted once the file holds that much.
    auto file_size = file_->file_size();
    if (!file_size) return std::unexpected(file_size.error());
    const std::uint64_t file_sectors = *file_size / kSector;
    if (descriptor_offset != 0 && descriptor_size != 0) {
        if (descriptor_size > 2048)
            return std::unexpected(format_error("has a descriptor that is too large"));
        // The offset is compared first so that the subtraction cannot wrap; adding offset and size
        // instead could overflow for large header values.
        if (descriptor_offset > file_sectors || descriptor_size > file_sectors - descriptor_offset)
            return std::unexpected(format_error("has a descriptor past the end of the file"));
        std::string text(descriptor_size * kSector, '\0');
        if (auto read = file_->read_all(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()),
                                        descriptor_offset * kSector);
            !read)
            return read;
        // Cuts the text at its first NUL, dropping the padding that fills the last sectors. A
        // std::string is always terminated, so strlen stops even when the block has no NUL.
        text.resize(std::strlen(text.c_str()));
        const std::string type = descriptor_value(text, "createType");
        // A missing createType is accepted; only a type that is present and different is refused.
        // The parent check below treats a missing parentCID the same way.
        if (!type.empty() && type != "monolithicSparse") {
            return std::unexpected(
                unsupported(fmt::format("is of type {}; only monolithicSparse is supported", type)));
        }
        const std::string parent = descriptor_value(text, "parentCID");
        if (!parent.empty() && parent != "ffffffff")
            return std::unexpected(unsupported("has a parent image, which is not supported"));
    }

    // Both divisions round up so that a partial last grain or table still counts. A capacity of
    // 2097152 sectors with 128-sector grains and 512 entries per table gives 16384 grains and 32
    // tables, so a directory of 128 bytes.
    const std::uint64_t grains = (capacity_ + grain_sectors_ - 1) / grain_sectors_;
    const std::uint64_t tables = (grains + entries_per_table_ - 1) / entries_per_table_;
    if (directory_offset > file_sectors || tables * 4 > *file_size - directory_offset * kSector)
        return std::unexpected(format_error("has a grain directory past the end of the file"));
    std::vector<std::uint8_t> raw(tables * 4);
    if (auto read = file_->read_all(std::span(raw), directory_offset * kSector); !read) return read;
    directory_.resize(tables);
    for (std::size_t i = 0; i < tables; ++i) directory_[i] = le<std::uint32_t>(raw.data() + 4 * i);
    return {};
}

// Splits the grain number into a directory index and a table index: with 512 entries per table,
// grain 1000 is entry 488 of table 1. The caller must keep the grain within the capacity, because
// the directory is indexed unchecked.
IoResult<std::uint64_t> VmdkImage::grain_offset(std::uint64_t grain) {
    const std::uint64_t table_sector = directory_[grain / entries_per_table_];
    // A missing table makes its whole range read as zeros, without touching the file.
    if (table_sector == 0) return 0;
    auto found = tables_.find(table_sector);
    if (found == tables_.end()) {
        std::vector<std::uint8_t> raw(entries_per_table_ * 4);
        // A failed read returns before anything is cached, so a later request for the same table
        // tries again.
        if (auto read = file_->read_all(std::span(raw), table_sector * kSector); !read)
            return std::unexpected(read.error());
        std::vector<std::uint32_t> table(entries_per_table_);
        for (std::size_t i = 0; i < table.size(); ++i) table[i] = le<std::uint32_t>(raw.data() + 4 * i);
        // The map is ordered by sector, so this drops the table with the lowest start sector, not
        // the oldest or least used. It happens before the insert, so the new entry cannot be the
        // one evicted.
        if (tables_.size() >= kCachedTables) tables_.erase(tables_.begin());
        found = tables_.emplace(table_sector, std::move(table)).first;
    }
    const std::uint32_t entry = found->second[grain % entries_per_table_];
    // 0: never written; 1: a grain known to be zeros.
    if (entry <= 1) return 0;
    // The product is 64 bits wide; entry 8388608 already lies at 4 GiB.
    return std::uint64_t{entry} * kSector;
}

IoResult<void> VmdkImage::read_vectored(std::span<const VolatileSlice> buffers, std::uint64_t offset) {
    SliceCursor cursor(buffers);
    std::uint64_t length = cursor.total();
    // Comparing the length with what remains after the offset avoids the overflow that offset +
    // length could hit. It also keeps each grain number inside the directory.
    if (offset > size() || length > size() - offset) return os_error(EINVAL);
    const std::uint64_t grain_bytes = grain_sectors_ * kSector;
    // Splits the request at grain boundaries, since neighbouring grains may lie anywhere in the
    // file. With 65536-byte grains, 100000 bytes at offset 70000 become 61072 bytes from position
    // 4464 of grain 1, then 38928 bytes from the start of grain 2.
    while (length > 0) {
        const std::uint64_t in_grain = offset % grain_bytes;
        const std::uint64_t chunk = std::min(length, grain_bytes - in_grain);
        // Taking the slices advances the cursor by the same amount as offset and length below, so
        // the three stay in step.
        const auto slices = cursor.take(chunk);
        auto host = grain_offset(offset / grain_bytes);
        if (!host) return std::unexpected(host.error());
        if (*host == 0) {
            for (const auto& s : slices) vmm::memory::volatile_fill(s.data, 0, s.size);
        } else if (auto read = file_->read_all(slices, *host + in_grain); !read) {
            // Chunks before the failing one have already been written to the buffers.
            return read;
        }
        offset += chunk;
        length -= chunk;
    }
    return {};
}

}  // namespace

IoResult<std::unique_ptr<DiskImage>> open_vmdk(std::shared_ptr<FileStorage> storage) {
    auto image = std::make_unique<VmdkImage>(std::move(storage));
    // An image that fails to open is destroyed here, so callers only receive one whose directory
    // is loaded.
    if (auto opened = image->open(); !opened) return std::unexpected(opened.error());
    return image;
}

}  // namespace devices::virtio::block::image

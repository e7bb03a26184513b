// qcow2, versions 2 and 3: a two-level table (L1, then L2 tables of one cluster each) maps every
// guest cluster to a host cluster of the file, and reference counts (a table of refcount blocks)
// tell which host clusters are in use. Metadata is written through, and every write that
// another one depends on is made durable before it (one sync per request at most in the usual
// case): refcounts and data before the table entries that use them, cleared table entries
// before the refcounts that free their clusters, a new refcount table before the header names
// it and the header before the old table is freed. A crash or a power loss can then at worst
// leak clusters, never leave an entry pointing at a cluster counted free. Clusters that hold
// metadata are known while the image is open for writing; no guest write, zeroing or discard
// may land on them, whatever the tables claim.

#include <endian.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "devices/virtio/block/image/disk_image.hpp"
#include "vmm_base/logging.hpp"
#include "vmm_base/memory/guest_memory.hpp"

namespace devices::virtio::block::image {

namespace {

constexpr std::string_view kTarget = "devices::virtio::block::image::qcow2";

constexpr std::uint32_t kMagic = 0x514649fb;  // "QFI\xfb"
constexpr std::uint64_t kOffsetMask = 0x00fffffffffffe00ull;
constexpr std::uint64_t kCopied = 1ull << 63;
constexpr std::uint64_t kCompressed = 1ull << 62;
constexpr std::uint64_t kZero = 1;  // version 3: the cluster reads as zeros

constexpr std::uint64_t kIncompatibleDirty = 1;
constexpr std::uint64_t kIncompatibleCorrupt = 2;
constexpr std::uint64_t kIncompatibleExternalData = 4;
constexpr std::uint64_t kIncompatibleCompressionType = 8;
constexpr std::uint64_t kIncompatibleExtendedL2 = 16;

// Header field offsets.
constexpr std::uint64_t kRefcountTableOffsetField = 48;
constexpr std::uint64_t kAutoclearField = 88;

// The most L2 tables and refcount blocks kept in memory.
constexpr std::size_t kCachedTables = 64;

IoError format_error(std::string text) {
    return IoError::custom(IoError::Kind::InvalidData, "qcow2 image " + std::move(text));
}
IoError unsupported(std::string text) {
    return IoError::custom(IoError::Kind::Unsupported, "qcow2 image " + std::move(text));
}

std::uint32_t be32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return be32toh(v);
}
std::uint64_t be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return be64toh(v);
}

// Tables by file offset, the least recently used one evicted when full.
template <typename T>
class TableCache {
public:
    T* find(std::uint64_t offset) {
        const auto found = entries_.find(offset);
        if (found == entries_.end()) return nullptr;
        found->second.used = ++clock_;
        return &found->second.value;
    }
    T& insert(std::uint64_t offset, T value) {
        if (entries_.size() >= kCachedTables && !entries_.contains(offset)) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->second.used < oldest->second.used) oldest = it;
            }
            entries_.erase(oldest);
        }
        Entry& entry = entries_[offset];
        entry.value = std::move(value);
        entry.used = ++clock_;
        return entry.value;
    }
    void erase(std::uint64_t offset) { entries_.erase(offset); }

private:
    struct Entry {
        T value;
        std::uint64_t used = 0;
    };
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::uint64_t clock_ = 0;
};

class Qcow2Image final : public DiskImage {
public:
    Qcow2Image(std::shared_ptr<FileStorage> storage, bool writable)
        : file_(std::move(storage)), writable_(writable) {}

    IoResult<void> open();

    std::uint64_t size() const override { return size_; }
    IoResult<void> read_vectored(std::span<const VolatileSlice> buffers, std::uint64_t offset) override;
    IoResult<void> write_vectored(std::span<const VolatileSlice> buffers, std::uint64_t offset) override;
    IoResult<void> flush() override { return {}; }
    IoResult<void> sync() override { return file_->sync(); }
    IoResult<void> discard(std::uint64_t offset, std::uint64_t length) override;
    IoResult<void> write_zeroes(std::uint64_t offset, std::uint64_t length, bool may_unmap) override;

private:
    using Table = std::vector<std::uint64_t>;

    // An L1 or L2 entry a request changes: in memory at once, in the file only when the request
    // commits, once what it points at is durable.
    struct EntryUpdate {
        std::uint64_t l2_table;  // 0 for an L1 entry
        std::uint64_t index;
        std::uint64_t value;
        std::uint64_t previous;
    };

    IoResult<void> check_range(std::uint64_t offset, std::uint64_t length) const {
        if (offset > size_ || length > size_ - offset) return os_error(EINVAL);
        return {};
    }
    std::uint64_t l1_index(std::uint64_t guest) const { return guest >> (cluster_bits_ + l2_bits_); }
    std::uint64_t l2_index(std::uint64_t guest) const { return (guest >> cluster_bits_) & (l2_entries_ - 1); }
    bool is_metadata(std::uint64_t host) const { return metadata_.contains(host >> cluster_bits_); }

    IoResult<Table*> load_l2(std::uint64_t l2_offset);
    // The L2 entry for a guest offset; 0 when its table does not exist.
    IoResult<std::uint64_t> l2_entry(std::uint64_t guest);
    // The L2 table for a guest offset, made when missing; answers its file offset.
    IoResult<std::uint64_t> ensure_l2(std::uint64_t guest);
    IoResult<void> stage_l2_entry(std::uint64_t l2_offset, std::uint64_t index, std::uint64_t entry);
    // Writes the staged entries, after a sync when something they point at was written.
    IoResult<void> commit();
    // Takes back the staged entries that were not written.
    void roll_back(std::size_t from = 0);

    IoResult<std::vector<std::uint8_t>*> load_refblock(std::uint64_t offset);
    IoResult<std::uint64_t> refcount(std::uint64_t cluster);
    IoResult<void> set_refcount(std::uint64_t cluster, std::uint64_t value);
    std::uint64_t refblock_get(const std::vector<std::uint8_t>& block, std::uint64_t index) const;
    void refblock_set(std::vector<std::uint8_t>& block, std::uint64_t index, std::uint64_t value) const;
    IoResult<void> write_refblock_entry(std::uint64_t block_offset, std::vector<std::uint8_t>& block,
                                        std::uint64_t index);
    // A free host cluster, now counted as used; its file offset.
    IoResult<std::uint64_t> allocate_cluster();
    IoResult<void> free_cluster(std::uint64_t offset);
    // Past `in_use` as well, the cluster being counted when the table ran out.
    IoResult<void> grow_refcount_table(std::uint64_t needed_entries, std::uint64_t in_use);
    // Writes `data` at `in_cluster` of a host cluster whose old contents are void and makes the
    // rest of it read zeros, without writing zeros where the file system can give them.
    IoResult<void> fill_cluster(std::uint64_t host, std::uint64_t in_cluster,
                                std::span<const VolatileSlice> data);
    IoResult<void> write_clusters(std::span<const VolatileSlice> buffers, std::uint64_t offset);
    // Frees or zeroes the whole guest clusters inside [offset, offset + length) and zero-fills the
    // partial ones at its edges (when `zero`); answers the host clusters to free once the
    // cleared entries are durable.
    IoResult<void> clear_range(std::uint64_t offset, std::uint64_t length, bool zero, bool unmap,
                               std::vector<std::uint64_t>& to_free);
    IoResult<void> clear(std::uint64_t offset, std::uint64_t length, bool zero, bool unmap);

    std::shared_ptr<FileStorage> file_;
    bool writable_;
    std::uint32_t version_ = 0;
    std::uint32_t cluster_bits_ = 0;
    std::uint64_t cluster_size_ = 0;
    std::uint32_t l2_bits_ = 0;
    std::uint64_t l2_entries_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t l1_offset_ = 0;
    Table l1_;
    std::uint64_t refcount_table_offset_ = 0;
    std::uint64_t refcount_table_clusters_ = 0;
    Table refcount_table_;
    std::uint32_t refcount_order_ = 4;
    std::uint64_t refblock_entries_ = 0;
    std::uint64_t free_hint_ = 0;
    TableCache<Table> l2_cache_;
    TableCache<std::vector<std::uint8_t>> refblock_cache_;
    // Clusters of the header, L1 table, refcount table and blocks and L2 tables (kept only when
    // writable).
    std::set<std::uint64_t> metadata_;
    std::vector<EntryUpdate> staged_;
    // Whether the staged entries point at something written since the last sync.
    bool barrier_ = false;
};

constexpr const char* kOverlapping =
    "has tables or data that overlap its metadata; it can only be opened read-only";

IoResult<void> Qcow2Image::open() {
    std::uint8_t header[112] = {};
    auto file_size = file_->file_size();
    if (!file_size) return std::unexpected(file_size.error());
    if (*file_size < 72) return std::unexpected(format_error("is too short for its header"));
    if (auto read = file_->read_all(std::span(header, sizeof header), 0); !read) return read;
    if (be32(header) != kMagic) return std::unexpected(format_error("has no qcow2 signature"));
    version_ = be32(header + 4);
    if (version_ != 2 && version_ != 3)
        return std::unexpected(
            unsupported(fmt::format("has version {}; only versions 2 and 3 are supported", version_)));
    if (be64(header + 8) != 0)
        return std::unexpected(unsupported("has a backing file, which is not supported"));
    cluster_bits_ = be32(header + 20);
    if (cluster_bits_ < 9 || cluster_bits_ > 21)
        return std::unexpected(
            format_error(fmt::format("has an invalid cluster size (2^{})", cluster_bits_)));
    cluster_size_ = 1ull << cluster_bits_;
    l2_bits_ = cluster_bits_ - 3;
    l2_entries_ = 1ull << l2_bits_;
    size_ = be64(header + 24);
    if (be32(header + 32) != 0) return std::unexpected(unsupported("is encrypted, which is not supported"));
    const std::uint32_t l1_size = be32(header + 36);
    l1_offset_ = be64(header + 40);
    refcount_table_offset_ = be64(header + 48);
    refcount_table_clusters_ = be32(header + 56);
    const std::uint32_t snapshots = be32(header + 60);
    if (version_ == 3) {
        const std::uint64_t incompatible = be64(header + 72);
        const std::uint64_t autoclear = be64(header + 88);
        refcount_order_ = be32(header + 96);
        const std::uint32_t header_length = be32(header + 100);
        if (header_length < 104)
            return std::unexpected(format_error("has a version 3 header that is too short"));
        if ((incompatible & kIncompatibleExternalData) != 0)
            return std::unexpected(unsupported("keeps its data in an external file, which is not supported"));
        if ((incompatible & kIncompatibleCompressionType) != 0 || (header_length > 104 && header[104] != 0)) {
            return std::unexpected(
                unsupported("uses a compression type other than zlib, which is not supported"));
        }
        if ((incompatible & kIncompatibleExtendedL2) != 0)
            return std::unexpected(unsupported("uses extended L2 entries, which are not supported"));
        const std::uint64_t known = kIncompatibleDirty | kIncompatibleCorrupt;
        if ((incompatible & ~known) != 0)
            return std::unexpected(
                unsupported(fmt::format("has unknown incompatible features 0x{:x}", incompatible & ~known)));
        if (writable_ && (incompatible & kIncompatibleCorrupt) != 0)
            return std::unexpected(unsupported("is marked corrupt; it can only be opened read-only"));
        if (writable_ && (incompatible & kIncompatibleDirty) != 0)
            return std::unexpected(
                unsupported("is marked dirty; repair it with qemu-img check -r all before writing"));
        if (refcount_order_ > 6)
            return std::unexpected(
                format_error(fmt::format("has an invalid refcount order {}", refcount_order_)));
        if (writable_ && autoclear != 0) {
            // Features we do not keep up to date (such as bitmaps) must be marked stale.
            const std::uint64_t cleared = 0;
            if (auto written = file_->write_all(std::span(reinterpret_cast<const std::uint8_t*>(&cleared), 8),
                                                kAutoclearField);
                !written)
                return written;
        }
    }
    if (writable_ && snapshots != 0)
        return std::unexpected(unsupported("has internal snapshots; it can only be opened read-only"));
    refblock_entries_ = (cluster_size_ * 8) >> refcount_order_;

    // The L1 table must cover the whole guest size.
    const std::uint64_t bytes_per_l1 = cluster_size_ * l2_entries_;
    const std::uint64_t needed_l1 = size_ / bytes_per_l1 + (size_ % bytes_per_l1 != 0);
    if (l1_size < needed_l1) return std::unexpected(format_error("has an L1 table too small for its size"));
    if (l1_size > (32u << 20) / 8) return std::unexpected(format_error("has an L1 table that is too large"));
    if (l1_offset_ % cluster_size_ != 0 || refcount_table_offset_ % cluster_size_ != 0) {
        return std::unexpected(format_error("has a misaligned table"));
    }
    // Every table must lie inside the file: a header naming tables past its end would have us
    // read (and size memory for) what is not there.
    const auto inside_file = [&](std::uint64_t offset, std::uint64_t length) {
        return offset <= *file_size && length <= *file_size - offset;
    };
    if (!inside_file(l1_offset_, std::uint64_t{l1_size} * 8))
        return std::unexpected(format_error("has an L1 table past the end of the file"));
    std::vector<std::uint8_t> raw(std::uint64_t{l1_size} * 8);
    if (auto read = file_->read_all(std::span(raw), l1_offset_); !read) return read;
    l1_.resize(l1_size);
    for (std::size_t i = 0; i < l1_size; ++i) l1_[i] = be64(raw.data() + 8 * i);

    if (refcount_table_clusters_ == 0 || refcount_table_clusters_ > (8u << 20) / cluster_size_ + 1) {
        return std::unexpected(format_error("has an invalid refcount table size"));
    }
    if (!inside_file(refcount_table_offset_, refcount_table_clusters_ * cluster_size_))
        return std::unexpected(format_error("has a refcount table past the end of the file"));
    raw.assign(refcount_table_clusters_ * cluster_size_, 0);
    if (auto read = file_->read_all(std::span(raw), refcount_table_offset_); !read) return read;
    refcount_table_.resize(raw.size() / 8);
    for (std::size_t i = 0; i < refcount_table_.size(); ++i) refcount_table_[i] = be64(raw.data() + 8 * i);

    // Before anything is written: each metadata cluster must be counted (or an allocation would
    // hand it out again) and no table may lie on another, nor data on a table (or a write would
    // land in place on it).
    const auto add_range = [&](std::uint64_t offset, std::uint64_t length) {
        for (std::uint64_t c = offset / cluster_size_; c * cluster_size_ < offset + length; ++c)
            metadata_.insert(c);
    };
    const auto counted = [&](std::uint64_t cluster) -> IoResult<void> {
        auto count = refcount(cluster);
        if (!count) return std::unexpected(count.error());
        if (*count == 0)
            return std::unexpected(
                unsupported("has metadata its refcounts do not count; it can only be opened read-only"));
        return {};
    };
    if (writable_) {
        add_range(0, cluster_size_);
        add_range(l1_offset_, std::max<std::uint64_t>(std::uint64_t{l1_size} * 8, 1));
        add_range(refcount_table_offset_, refcount_table_clusters_ * cluster_size_);
        for (const std::uint64_t entry : refcount_table_) {
            if (const std::uint64_t block = entry & kOffsetMask; block != 0) {
                if (block % cluster_size_ != 0 || !metadata_.insert(block / cluster_size_).second)
                    return std::unexpected(unsupported(kOverlapping));
            }
        }
        for (const std::uint64_t cluster : metadata_) {
            if (auto checked = counted(cluster); !checked) return checked;
        }
    }
    // The L2 tables first, from the L1 table alone; then one pass over their entries.
    std::set<std::uint64_t> l2_tables;
    for (const std::uint64_t entry : l1_) {
        const std::uint64_t l2_offset = entry & kOffsetMask;
        if (l2_offset == 0) continue;
        if (l2_offset % cluster_size_ != 0) return std::unexpected(format_error("has a misaligned L2 table"));
        if (!inside_file(l2_offset, cluster_size_))
            return std::unexpected(format_error("has an L2 table past the end of the file"));
        if (writable_ && metadata_.contains(l2_offset / cluster_size_))
            return std::unexpected(unsupported(kOverlapping));
        l2_tables.insert(l2_offset / cluster_size_);
    }
    if (writable_) {
        for (const std::uint64_t cluster : l2_tables) {
            if (auto checked = counted(cluster); !checked) return checked;
            metadata_.insert(cluster);
        }
    }
    // Every mapped cluster must be one we can read: compressed clusters are refused here rather
    // than misread later.
    for (const std::uint64_t cluster : l2_tables) {
        auto table = load_l2(cluster * cluster_size_);
        if (!table) return std::unexpected(table.error());
        for (const std::uint64_t l2 : **table) {
            if ((l2 & kCompressed) != 0)
                return std::unexpected(unsupported("holds compressed clusters, which are not supported"));
            const std::uint64_t data = l2 & kOffsetMask;
            if (data % cluster_size_ != 0)
                return std::unexpected(format_error("maps a misaligned data cluster"));
            if (writable_ && data != 0 && metadata_.contains(data / cluster_size_))
                return std::unexpected(unsupported(kOverlapping));
        }
    }
    return {};
}

IoResult<Qcow2Image::Table*> Qcow2Image::load_l2(std::uint64_t l2_offset) {
    if (Table* found = l2_cache_.find(l2_offset)) return found;
    std::vector<std::uint8_t> raw(cluster_size_);
    if (auto read = file_->read_all(std::span(raw), l2_offset); !read) return std::unexpected(read.error());
    Table table(l2_entries_);
    for (std::size_t i = 0; i < l2_entries_; ++i) table[i] = be64(raw.data() + 8 * i);
    return &l2_cache_.insert(l2_offset, std::move(table));
}

IoResult<std::uint64_t> Qcow2Image::l2_entry(std::uint64_t guest) {
    const std::uint64_t l2_offset = l1_[l1_index(guest)] & kOffsetMask;
    if (l2_offset == 0) return 0;
    auto table = load_l2(l2_offset);
    if (!table) return std::unexpected(table.error());
    return (**table)[l2_index(guest)];
}

IoResult<void> Qcow2Image::stage_l2_entry(std::uint64_t l2_offset, std::uint64_t index, std::uint64_t entry) {
    auto table = load_l2(l2_offset);
    if (!table) return std::unexpected(table.error());
    staged_.push_back({l2_offset, index, entry, (**table)[index]});
    (**table)[index] = entry;
    return {};
}

IoResult<void> Qcow2Image::commit() {
    if (staged_.empty()) return {};
    if (barrier_) {
        if (auto synced = file_->sync(); !synced) {
            roll_back();
            return synced;
        }
        barrier_ = false;
    }
    // Neighbouring entries of one table go out in one write.
    std::vector<std::uint8_t> run;
    std::size_t first = 0;
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        const auto& update = staged_[i];
        const std::uint64_t table = update.l2_table == 0 ? l1_offset_ : update.l2_table;
        const std::uint64_t raw = htobe64(update.value);
        run.insert(run.end(), reinterpret_cast<const std::uint8_t*>(&raw),
                   reinterpret_cast<const std::uint8_t*>(&raw) + 8);
        const bool last = i + 1 == staged_.size();
        if (!last && staged_[i + 1].l2_table == update.l2_table && staged_[i + 1].index == update.index + 1)
            continue;
        const std::uint64_t at = table + 8 * staged_[first].index;
        if (auto written = file_->write_all(std::span<const std::uint8_t>(run), at); !written) {
            roll_back(first);
            return written;
        }
        run.clear();
        first = i + 1;
    }
    staged_.clear();
    return {};
}

void Qcow2Image::roll_back(std::size_t from) {
    for (std::size_t i = staged_.size(); i > from; --i) {
        const auto& update = staged_[i - 1];
        if (update.l2_table == 0) {
            l1_[update.index] = update.previous;
            // A table made for this entry is leaked: counted, but no longer named.
            if ((update.value & kOffsetMask) != 0) l2_cache_.erase(update.value & kOffsetMask);
        } else if (Table* table = l2_cache_.find(update.l2_table)) {
            (*table)[update.index] = update.previous;
        }
    }
    staged_.clear();
    barrier_ = false;
}

IoResult<std::uint64_t> Qcow2Image::ensure_l2(std::uint64_t guest) {
    const std::uint64_t index = l1_index(guest);
    if (const std::uint64_t existing = l1_[index] & kOffsetMask; existing != 0) return existing;
    auto cluster = allocate_cluster();
    if (!cluster) return cluster;
    metadata_.insert(*cluster >> cluster_bits_);
    if (auto zeroed = fill_cluster(*cluster, 0, {}); !zeroed) return std::unexpected(zeroed.error());
    l2_cache_.insert(*cluster, Table(l2_entries_, 0));
    const std::uint64_t entry = *cluster | kCopied;
    staged_.push_back({0, index, entry, l1_[index]});
    l1_[index] = entry;
    barrier_ = true;
    return *cluster;
}

IoResult<std::vector<std::uint8_t>*> Qcow2Image::load_refblock(std::uint64_t offset) {
    if (auto* found = refblock_cache_.find(offset)) return found;
    std::vector<std::uint8_t> block(cluster_size_);
    if (auto read = file_->read_all(std::span(block), offset); !read) return std::unexpected(read.error());
    return &refblock_cache_.insert(offset, std::move(block));
}

std::uint64_t Qcow2Image::refblock_get(const std::vector<std::uint8_t>& block, std::uint64_t index) const {
    switch (refcount_order_) {
        case 0:
            return (block[index / 8] >> (index % 8)) & 1;
        case 1:
            return (block[index / 4] >> (2 * (index % 4))) & 3;
        case 2:
            return (block[index / 2] >> (4 * (index % 2))) & 15;
        case 3:
            return block[index];
        case 4:
            return (std::uint64_t{block[2 * index]} << 8) | block[2 * index + 1];
        case 5:
            return be32(block.data() + 4 * index);
        default:
            return be64(block.data() + 8 * index);
    }
}

void Qcow2Image::refblock_set(std::vector<std::uint8_t>& block, std::uint64_t index,
                              std::uint64_t value) const {
    switch (refcount_order_) {
        case 0:
            block[index / 8] = static_cast<std::uint8_t>((block[index / 8] & ~(1u << (index % 8))) |
                                                         ((value & 1) << (index % 8)));
            return;
        case 1:
            block[index / 4] = static_cast<std::uint8_t>((block[index / 4] & ~(3u << (2 * (index % 4)))) |
                                                         ((value & 3) << (2 * (index % 4))));
            return;
        case 2:
            block[index / 2] = static_cast<std::uint8_t>((block[index / 2] & ~(15u << (4 * (index % 2)))) |
                                                         ((value & 15) << (4 * (index % 2))));
            return;
        case 3:
            block[index] = static_cast<std::uint8_t>(value);
            return;
        case 4:
            block[2 * index] = static_cast<std::uint8_t>(value >> 8);
            block[2 * index + 1] = static_cast<std::uint8_t>(value);
            return;
        case 5: {
            const std::uint32_t v = htobe32(static_cast<std::uint32_t>(value));
            std::memcpy(block.data() + 4 * index, &v, 4);
            return;
        }
        default: {
            const std::uint64_t v = htobe64(value);
            std::memcpy(block.data() + 8 * index, &v, 8);
            return;
        }
    }
}

IoResult<void> Qcow2Image::write_refblock_entry(std::uint64_t block_offset, std::vector<std::uint8_t>& block,
                                                std::uint64_t index) {
    // The bytes that hold the entry (a whole byte for sub-byte widths).
    const std::uint64_t bits = 1ull << refcount_order_;
    const std::uint64_t first = index * bits / 8;
    const std::uint64_t length = std::max<std::uint64_t>(1, bits / 8);
    return file_->write_all(std::span<const std::uint8_t>(block.data() + first, length),
                            block_offset + first);
}

IoResult<std::uint64_t> Qcow2Image::refcount(std::uint64_t cluster) {
    const std::uint64_t table_index = cluster / refblock_entries_;
    if (table_index >= refcount_table_.size()) return 0;
    const std::uint64_t block_offset = refcount_table_[table_index] & kOffsetMask;
    if (block_offset == 0) return 0;
    auto block = load_refblock(block_offset);
    if (!block) return std::unexpected(block.error());
    return refblock_get(**block, cluster % refblock_entries_);
}

IoResult<void> Qcow2Image::set_refcount(std::uint64_t cluster, std::uint64_t value) {
    const std::uint64_t table_index = cluster / refblock_entries_;
    if (table_index >= refcount_table_.size() && value == 0) return {};
    if (table_index >= refcount_table_.size()) {
        if (auto grown = grow_refcount_table(table_index + 1, cluster); !grown) return grown;
    }
    std::uint64_t block_offset = refcount_table_[table_index] & kOffsetMask;
    if (block_offset == 0 && value == 0) return {};
    if (block_offset == 0) {
        // Every cluster this block describes is free: put the block in the first of them that is
        // not `cluster`, counting itself.
        std::uint64_t self = table_index * refblock_entries_;
        if (self == cluster) ++self;
        if (metadata_.contains(self)) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget,
                            "qcow2 image counts its metadata at host offset 0x{:x} as free; "
                            "refusing to put a refcount block there",
                            self * cluster_size_);
            return std::unexpected(format_error("counts its metadata as free"));
        }
        block_offset = self * cluster_size_;
        std::vector<std::uint8_t> block(cluster_size_, 0);
        refblock_set(block, self % refblock_entries_, 1);
        if (auto written = file_->write_all(std::span(block), block_offset); !written) return written;
        // The block must be whole on the disk before the table names it.
        if (auto synced = file_->sync(); !synced) return synced;
        const std::uint64_t raw = htobe64(block_offset);
        if (auto written = file_->write_all(std::span(reinterpret_cast<const std::uint8_t*>(&raw), 8),
                                            refcount_table_offset_ + 8 * table_index);
            !written) {
            return written;
        }
        metadata_.insert(self);
        refcount_table_[table_index] = block_offset;
        refblock_cache_.insert(block_offset, std::move(block));
    }
    auto block = load_refblock(block_offset);
    if (!block) return std::unexpected(block.error());
    if (refcount_order_ < 6 && (value >> (1u << refcount_order_)) != 0) return os_error(EOVERFLOW);
    refblock_set(**block, cluster % refblock_entries_, value);
    if (value != 0) barrier_ = true;
    return write_refblock_entry(block_offset, **block, cluster % refblock_entries_);
}

IoResult<std::uint64_t> Qcow2Image::allocate_cluster() {
    for (std::uint64_t cluster = free_hint_;; ++cluster) {
        auto count = refcount(cluster);
        if (!count) return std::unexpected(count.error());
        if (*count != 0) continue;
        if (metadata_.contains(cluster)) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget,
                            "qcow2 image counts its metadata at host offset 0x{:x} as free; refusing to "
                            "allocate it",
                            cluster * cluster_size_);
            return std::unexpected(format_error("counts its metadata as free"));
        }
        if (auto set = set_refcount(cluster, 1); !set) return std::unexpected(set.error());
        // A refcount block made for this cluster may have taken the one after it; either way the
        // cluster itself is now counted.
        free_hint_ = cluster + 1;
        return cluster * cluster_size_;
    }
}

IoResult<void> Qcow2Image::free_cluster(std::uint64_t offset) {
    const std::uint64_t cluster = offset / cluster_size_;
    if (auto set = set_refcount(cluster, 0); !set) return set;
    free_hint_ = std::min(free_hint_, cluster);
    return file_->punch_hole(offset, cluster_size_);
}

IoResult<void> Qcow2Image::grow_refcount_table(std::uint64_t needed_entries, std::uint64_t in_use) {
    // The new table, and the refcount blocks describing it, go past the end of the file and of
    // every table.
    const std::uint64_t entries_per_cluster = cluster_size_ / 8;
    std::uint64_t entries = std::max<std::uint64_t>(needed_entries, refcount_table_.size() * 2);
    auto file_size = file_->file_size();
    if (!file_size) return std::unexpected(file_size.error());
    std::uint64_t start = (*file_size + cluster_size_ - 1) / cluster_size_;
    if (!metadata_.empty()) start = std::max(start, *metadata_.rbegin() + 1);
    start = std::max({start, free_hint_, in_use + 1});

    Table table(refcount_table_);
    std::uint64_t table_clusters = 0;
    std::map<std::uint64_t, std::vector<std::uint8_t>> new_blocks;  // by table index
    // Grow until the table, plus the blocks that count its clusters and themselves, fit.
    for (;;) {
        table_clusters = (entries + entries_per_cluster - 1) / entries_per_cluster;
        new_blocks.clear();
        std::uint64_t end = start + table_clusters;
        for (;;) {
            std::uint64_t missing = 0;
            for (std::uint64_t c = start; c < end; ++c) {
                const std::uint64_t index = c / refblock_entries_;
                if ((index >= refcount_table_.size() || (refcount_table_[index] & kOffsetMask) == 0) &&
                    !new_blocks.contains(index)) {
                    new_blocks[index] = std::vector<std::uint8_t>(cluster_size_, 0);
                    ++missing;
                }
            }
            if (missing == 0) break;
            end = start + table_clusters + new_blocks.size();
        }
        const std::uint64_t last_index = (end - 1) / refblock_entries_;
        if (last_index < entries) break;
        entries = last_index + 1;
    }
    table.resize(table_clusters * entries_per_cluster, 0);
    const std::uint64_t table_offset = start * cluster_size_;
    std::uint64_t next_block = start + table_clusters;
    std::map<std::uint64_t, std::uint64_t> block_offsets;
    for (auto& [index, data] : new_blocks) {
        block_offsets[index] = next_block * cluster_size_;
        table[index] = next_block * cluster_size_;
        ++next_block;
    }
    // Count the table's clusters and the new blocks: in the new blocks in memory, or through the
    // blocks that exist already.
    for (std::uint64_t c = start; c < next_block; ++c) {
        const std::uint64_t index = c / refblock_entries_;
        if (auto found = new_blocks.find(index); found != new_blocks.end()) {
            refblock_set(found->second, c % refblock_entries_, 1);
        } else if (auto set = set_refcount(c, 1); !set) {
            return set;
        }
    }
    for (auto& [index, data] : new_blocks) {
        if (auto written = file_->write_all(std::span(data), block_offsets[index]); !written) return written;
    }
    std::vector<std::uint8_t> raw(table.size() * 8);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::uint64_t v = htobe64(table[i]);
        std::memcpy(raw.data() + 8 * i, &v, 8);
    }
    if (auto written = file_->write_all(std::span(raw), table_offset); !written) return written;
    // The new table and its blocks are durable before the header names them.
    if (auto synced = file_->sync(); !synced) return synced;
    // Switch the header to the new table in one write of its offset and cluster count.
    std::uint8_t field[12];
    const std::uint64_t offset_be = htobe64(table_offset);
    const std::uint32_t clusters_be = htobe32(static_cast<std::uint32_t>(table_clusters));
    std::memcpy(field, &offset_be, 8);
    std::memcpy(field + 8, &clusters_be, 4);
    if (auto written = file_->write_all(std::span<const std::uint8_t>(field, 12), kRefcountTableOffsetField);
        !written)
        return written;
    const std::uint64_t old_offset = refcount_table_offset_;
    const std::uint64_t old_clusters = refcount_table_clusters_;
    refcount_table_offset_ = table_offset;
    refcount_table_clusters_ = table_clusters;
    refcount_table_ = std::move(table);
    for (auto& [index, data] : new_blocks) refblock_cache_.insert(block_offsets[index], std::move(data));
    for (std::uint64_t c = start; c < next_block; ++c) metadata_.insert(c);
    // The header names the new table on the disk before the old one is freed: freed first, a
    // power loss would leave the header naming a table that counts nothing.
    if (auto synced = file_->sync(); !synced) return synced;
    for (std::uint64_t i = 0; i < old_clusters; ++i) {
        metadata_.erase(old_offset / cluster_size_ + i);
        if (auto freed = free_cluster(old_offset + i * cluster_size_); !freed) return freed;
    }
    return {};
}

IoResult<void> Qcow2Image::read_vectored(std::span<const VolatileSlice> buffers, std::uint64_t offset) {
    SliceCursor cursor(buffers);
    std::uint64_t length = cursor.total();
    if (auto checked = check_range(offset, length); !checked) return checked;
    // Guest clusters that follow each other in the file as well are read in one transfer.
    std::vector<VolatileSlice> run;
    std::uint64_t run_start = 0;
    std::uint64_t run_end = 0;
    const auto read_run = [&]() -> IoResult<void> {
        if (run.empty()) return {};
        auto read = file_->read_all(run, run_start);
        run.clear();
        return read;
    };
    while (length > 0) {
        const std::uint64_t in_cluster = offset & (cluster_size_ - 1);
        const std::uint64_t chunk = std::min(length, cluster_size_ - in_cluster);
        auto slices = cursor.take(chunk);
        auto entry = l2_entry(offset);
        if (!entry) return std::unexpected(entry.error());
        const std::uint64_t host = *entry & kOffsetMask;
        if (host == 0 || (version_ == 3 && (*entry & kZero) != 0)) {
            for (const auto& s : slices) vmm::memory::volatile_fill(s.data, 0, s.size);
        } else {
            if (run.empty() || host + in_cluster != run_end) {
                if (auto read = read_run(); !read) return read;
                run_start = host + in_cluster;
            }
            run.insert(run.end(), slices.begin(), slices.end());
            run_end = host + in_cluster + chunk;
        }
        offset += chunk;
        length -= chunk;
    }
    return read_run();
}

IoResult<void> Qcow2Image::fill_cluster(std::uint64_t host, std::uint64_t in_cluster,
                                        std::span<const VolatileSlice> data) {
    std::uint64_t data_length = 0;
    for (const auto& s : data) data_length += s.size;
    auto file_size = file_->file_size();
    if (!file_size) return std::unexpected(file_size.error());
    // Past the end of the file the bytes read zeros already; inside it they are zeroed in place.
    const auto zero = [&](std::uint64_t from, std::uint64_t to) -> IoResult<void> {
        to = std::min(to, *file_size);
        if (from >= to) return {};
        return file_->write_zeroes(from, to - from);
    };
    if (auto zeroed = zero(host, host + in_cluster); !zeroed) return zeroed;
    if (auto zeroed = zero(host + in_cluster + data_length, host + cluster_size_); !zeroed) return zeroed;
    if (data_length > 0) {
        if (auto written = file_->write_all(data, host + in_cluster); !written) return written;
    }
    // The file holds whole clusters.
    if (host + cluster_size_ > std::max(*file_size, host + in_cluster + data_length)) {
        if (auto extended = file_->extend(host + cluster_size_); !extended) return extended;
    }
    barrier_ = true;
    return {};
}

IoResult<void> Qcow2Image::write_clusters(std::span<const VolatileSlice> buffers, std::uint64_t offset) {
    SliceCursor cursor(buffers);
    std::uint64_t length = cursor.total();
    while (length > 0) {
        const std::uint64_t in_cluster = offset & (cluster_size_ - 1);
        const std::uint64_t chunk = std::min(length, cluster_size_ - in_cluster);
        const auto taken = cursor.take(chunk);
        const std::vector<VolatileSlice> slices(taken.begin(), taken.end());
        auto l2_offset = ensure_l2(offset);
        if (!l2_offset) return std::unexpected(l2_offset.error());
        auto entry = l2_entry(offset);
        if (!entry) return std::unexpected(entry.error());
        const std::uint64_t host = *entry & kOffsetMask;
        const bool zero = version_ == 3 && (*entry & kZero) != 0;
        if (host != 0 && is_metadata(host)) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget,
                            "qcow2 image maps guest offset 0x{:x} onto its metadata at host offset 0x{:x}; "
                            "refusing the write",
                            offset, host);
            return std::unexpected(format_error("maps guest data onto its metadata"));
        }
        if (host != 0 && !zero) {
            if (auto written = file_->write_all(slices, host + in_cluster); !written) return written;
        } else {
            std::uint64_t target = host;
            if (target == 0) {
                auto cluster = allocate_cluster();
                if (!cluster) return std::unexpected(cluster.error());
                target = *cluster;
            }
            if (auto written = fill_cluster(target, in_cluster, slices); !written) return written;
            if (auto staged = stage_l2_entry(*l2_offset, l2_index(offset), target | kCopied); !staged)
                return staged;
        }
        offset += chunk;
        length -= chunk;
    }
    return {};
}

IoResult<void> Qcow2Image::write_vectored(std::span<const VolatileSlice> buffers, std::uint64_t offset) {
    if (!writable_) return os_error(EROFS);
    SliceCursor cursor(buffers);
    if (auto checked = check_range(offset, cursor.total()); !checked) return checked;
    if (auto written = write_clusters(buffers, offset); !written) {
        roll_back();
        return written;
    }
    return commit();
}

IoResult<void> Qcow2Image::clear_range(std::uint64_t offset, std::uint64_t length, bool zero, bool unmap,
                                       std::vector<std::uint64_t>& to_free) {
    const auto refuse = [&](std::uint64_t host) -> IoResult<void> {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget,
                        "qcow2 image maps guest offset 0x{:x} onto its metadata at host offset 0x{:x}; "
                        "refusing to zero or free it",
                        offset, host);
        return std::unexpected(format_error("maps guest data onto its metadata"));
    };
    while (length > 0) {
        const std::uint64_t in_cluster = offset & (cluster_size_ - 1);
        const std::uint64_t chunk = std::min(length, cluster_size_ - in_cluster);
        auto entry = l2_entry(offset);
        if (!entry) return std::unexpected(entry.error());
        const std::uint64_t host = *entry & kOffsetMask;
        const bool reads_zero = host == 0 || (version_ == 3 && (*entry & kZero) != 0);
        const std::uint64_t l2_offset = l1_[l1_index(offset)] & kOffsetMask;
        if (host != 0 && is_metadata(host)) {
            if (auto refused = refuse(host); !refused) return refused;
        }
        if (chunk < cluster_size_) {
            // Part of a cluster: only zeroing has anything to do, and only where data lies.
            if (zero && !reads_zero) {
                if (auto zeroed = file_->write_zeroes(host + in_cluster, chunk); !zeroed) return zeroed;
            }
        } else if (!zero) {
            if (host != 0) {
                if (auto staged = stage_l2_entry(l2_offset, l2_index(offset), 0); !staged) return staged;
                to_free.push_back(host);
            }
        } else if (version_ == 3) {
            if (!(reads_zero && (host == 0 || !unmap))) {
                auto table = ensure_l2(offset);
                if (!table) return std::unexpected(table.error());
                const std::uint64_t kept = unmap || host == 0 ? 0 : (host | kCopied);
                if (auto staged = stage_l2_entry(*table, l2_index(offset), kept | kZero); !staged)
                    return staged;
                if (unmap && host != 0) to_free.push_back(host);
            }
        } else if (host != 0) {
            // Version 2 has no zero flag: an unmapped cluster reads zeros, a kept one is zeroed.
            if (unmap) {
                if (auto staged = stage_l2_entry(l2_offset, l2_index(offset), 0); !staged) return staged;
                to_free.push_back(host);
            } else if (auto zeroed = file_->write_zeroes(host, cluster_size_); !zeroed) {
                return zeroed;
            }
        }
        offset += chunk;
        length -= chunk;
    }
    return {};
}

IoResult<void> Qcow2Image::clear(std::uint64_t offset, std::uint64_t length, bool zero, bool unmap) {
    if (!writable_) return os_error(EROFS);
    if (auto checked = check_range(offset, length); !checked) return checked;
    std::vector<std::uint64_t> to_free;
    if (auto cleared = clear_range(offset, length, zero, unmap, to_free); !cleared) {
        roll_back();
        return cleared;
    }
    if (auto committed = commit(); !committed) return committed;
    if (to_free.empty()) return {};
    // The cleared entries reach the disk before their clusters count as free, or a power loss
    // could leave an entry naming a cluster that a later allocation hands out again.
    if (auto synced = file_->sync(); !synced) return synced;
    for (const std::uint64_t host : to_free) {
        if (auto freed = free_cluster(host); !freed) return freed;
    }
    return {};
}

IoResult<void> Qcow2Image::discard(std::uint64_t offset, std::uint64_t length) {
    return clear(offset, length, false, true);
}

IoResult<void> Qcow2Image::write_zeroes(std::uint64_t offset, std::uint64_t length, bool may_unmap) {
    return clear(offset, length, true, may_unmap);
}

}  // namespace

IoResult<std::unique_ptr<DiskImage>> open_qcow2(std::shared_ptr<FileStorage> storage, bool writable) {
    auto image = std::make_unique<Qcow2Image>(std::move(storage), writable);
    if (auto opened = image->open(); !opened) return std::unexpected(opened.error());
    return image;
}

}  // namespace devices::virtio::block::image

#pragma once

// Guest physical memory: a sorted set of non-overlapping regions, each backed by host memory.
// Every access is bounds-checked without wrapping, and copies go through volatile loads and
// stores because the guest changes the same bytes concurrently. A GuestMemory is a cheap handle:
// copies share the regions, which stay mapped while any handle holds them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace vmm::memory {

using GuestAddress = std::uint64_t;

struct MemoryError {
    enum class Kind : std::uint8_t {
        // A region of length 0, or one whose end does not fit 64 bits.
        InvalidRange,
        // Two regions share an address.
        Overlap,
        // Host memory could not be mapped (os_error).
        Mmap,
        // [address, address + length) is not all guest memory (or not in one region where one
        // region is needed).
        OutOfBounds,
        // An atomic access at an address that is not aligned to its width.
        Misaligned,
    };
    Kind kind;
    GuestAddress address = 0;
    std::uint64_t length = 0;
    int os_error = 0;

    std::string text() const;
};

template <typename T>
using MemoryResult = std::expected<T, MemoryError>;

// One guest region and the host memory behind it.
class GuestRegion {
public:
    // Fresh zeroed anonymous host memory of `size` bytes at guest address `start`.
    static MemoryResult<GuestRegion> anonymous(GuestAddress start, std::uint64_t size);
    // Host memory that someone else maps and unmaps (it must outlive every handle on it).
    static MemoryResult<GuestRegion> borrowed(GuestAddress start, std::uint8_t* host, std::uint64_t size);
    // Host memory that `keeper` keeps mapped: the region holds it for as long as any handle lives.
    static MemoryResult<GuestRegion> kept(GuestAddress start, std::uint8_t* host, std::uint64_t size,
                                          std::shared_ptr<const void> keeper);
    // Host memory mapped with mmap that the region unmaps when its last handle is gone.
    static MemoryResult<GuestRegion> adopted(GuestAddress start, std::uint8_t* host, std::uint64_t size);

    GuestAddress start() const { return start_; }
    std::uint64_t size() const { return size_; }
    // The last guest address of the region (start + size - 1; never wraps).
    GuestAddress last() const { return start_ + (size_ - 1); }
    std::uint8_t* host() const { return host_; }
    bool contains(GuestAddress address) const { return address >= start_ && address - start_ < size_; }

private:
    struct Mapping;
    GuestRegion(GuestAddress start, std::uint64_t size, std::uint8_t* host, std::shared_ptr<Mapping> mapping)
        : start_(start), size_(size), host_(host), mapping_(std::move(mapping)) {}

    GuestAddress start_;
    std::uint64_t size_;
    std::uint8_t* host_;
    std::shared_ptr<Mapping> mapping_;
};

// Byte copies between guest and host memory through volatile accesses.
void volatile_copy_from(std::uint8_t* to, const std::uint8_t* guest, std::size_t length);
void volatile_copy_to(std::uint8_t* guest, const std::uint8_t* from, std::size_t length);
void volatile_fill(std::uint8_t* guest, std::uint8_t value, std::size_t length);

class GuestMemory {
public:
    GuestMemory() = default;

    // The regions, in any order; Overlap when two share an address.
    static MemoryResult<GuestMemory> from_regions(std::vector<GuestRegion> regions);
    struct RegionSpec {
        GuestAddress start;
        std::uint64_t size;
    };
    // Anonymous host memory for each (start, size).
    static MemoryResult<GuestMemory> anonymous(std::span<const RegionSpec> specs);

    // A new handle holding these regions and `region` (this one is unchanged).
    MemoryResult<GuestMemory> with_region(GuestRegion region) const;

    std::span<const GuestRegion> regions() const;
    std::size_t region_count() const { return regions().size(); }
    // The highest guest address any region covers; none without regions.
    std::optional<GuestAddress> last_address() const;
    const GuestRegion* find_region(GuestAddress address) const;

    // Host view of [address, address + length), which must lie in one region.
    MemoryResult<std::span<std::uint8_t>> slice(GuestAddress address, std::uint64_t length) const;
    MemoryResult<std::uint8_t*> host_address(GuestAddress address) const;
    // Whether [address, address + length) is all guest memory (regions may be adjacent).
    bool covers(GuestAddress address, std::uint64_t length) const;

    // Copies that may run across adjacent regions; nothing is copied unless all of the range is
    // guest memory.
    MemoryResult<void> read(GuestAddress address, std::span<std::uint8_t> bytes) const;
    MemoryResult<void> write(GuestAddress address, std::span<const std::uint8_t> bytes) const;
    MemoryResult<void> fill(GuestAddress address, std::uint8_t value, std::uint64_t length) const;

    template <typename T>
    MemoryResult<T> read_obj(GuestAddress address) const {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        auto* bytes = reinterpret_cast<std::uint8_t*>(&value);
        if (auto result = read(address, std::span<std::uint8_t>(bytes, sizeof(T))); !result) {
            return std::unexpected(result.error());
        }
        return value;
    }
    template <typename T>
    MemoryResult<void> write_obj(GuestAddress address, const T& value) const {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
        return write(address, std::span<const std::uint8_t>(bytes, sizeof(T)));
    }

    // 16-bit atomic accesses, as the split virtqueues' indexes need them.
    MemoryResult<std::uint16_t> load_u16(GuestAddress address, std::memory_order order) const;
    MemoryResult<void> store_u16(GuestAddress address, std::uint16_t value, std::memory_order order) const;

private:
    explicit GuestMemory(std::shared_ptr<const std::vector<GuestRegion>> regions)
        : regions_(std::move(regions)) {}

    std::shared_ptr<const std::vector<GuestRegion>> regions_;
};

}  // namespace vmm::memory

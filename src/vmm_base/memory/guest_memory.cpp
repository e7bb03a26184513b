/*
 * Builds guest memory out of host mappings and turns guest addresses into host pointers for copies
 * and 16-bit atomics. The region factories validate a range and tie the host bytes to a shared
 * Mapping; from_regions then sorts the regions, rejects overlaps and freezes them in a shared
 * const vector. Lookups binary-search that vector, so they depend on its order and take no lock.
 * Copies and fills go through walk, which checks the whole range before touching a byte and can
 * cross adjacent regions, while slice and the atomics need one region. Failures come back as
 * MemoryError values.
 */
#include "vmm_base/memory/guest_memory.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "vmm_base/logging.hpp"

namespace vmm::memory {

// Keeps a region's host bytes alive. Copies of a GuestRegion share one Mapping, so the destructor
// runs when the last copy goes. Either address is set and the bytes are unmapped here, or address
// stays null and releasing keeper is all that happens.
struct GuestRegion::Mapping {
    void* address = nullptr;
    std::size_t length = 0;
    std::shared_ptr<const void> keeper;
    ~Mapping() {
        if (address != nullptr) ::munmap(address, length);
    }
};

namespace {

bool valid_range(GuestAddress start, std::uint64_t size) {
    // Comparing against the maximum minus (size - 1) avoids a sum that wraps, and still admits a
    // region ending on the very last address: start 0xFFFFFFFFFFFFF000 passes with size 0x1000 and
    // fails with 0x1001. Size 0 is refused because last() computes size - 1.
    return size != 0 && start <= std::numeric_limits<std::uint64_t>::max() - (size - 1);
}

MemoryError invalid_range(GuestAddress start, std::uint64_t size) {
    return MemoryError{.kind = MemoryError::Kind::InvalidRange, .address = start, .length = size};
}

MemoryError out_of_bounds(GuestAddress address, std::uint64_t length) {
    return MemoryError{.kind = MemoryError::Kind::OutOfBounds, .address = address, .length = length};
}

// Walks [address, address + length) region by region; `step` gets the host pointer, the offset
// into the range and the bytes in that region. Nothing is walked unless all of it is memory.
template <typename Step>
MemoryResult<void> walk(const GuestMemory& memory, GuestAddress address, std::uint64_t length, Step step) {
    // An empty range succeeds at any address, even one outside guest memory.
    if (length == 0) return {};
    if (!memory.covers(address, length)) return std::unexpected(out_of_bounds(address, length));
    std::uint64_t done = 0;
    while (done < length) {
        const GuestAddress at = address + done;
        // Never null here: covers() has just shown that each address in the range lies in a
        // region.
        const GuestRegion* region = memory.find_region(at);
        const std::uint64_t offset = at - region->start();
        // Stops at whichever ends first, the range or the region. With regions 0x0-0xFFF and
        // 0x1000-0x1FFF, 0x20 bytes at 0xFF0 become a chunk of 0x10 at offset 0xFF0, then one of
        // 0x10 at offset 0 of the second region.
        const std::uint64_t chunk = std::min(length - done, region->size() - offset);
        step(region->host() + offset, done, chunk);
        done += chunk;
    }
    return {};
}

// The compiler's atomic builtins rather than std::atomic_ref, which the fuzz build's standard
// library (libc++ 16) lacks.
int atomic_order(std::memory_order order) {
    switch (order) {
        case std::memory_order_relaxed:
            return __ATOMIC_RELAXED;
        // Consume is strengthened to acquire, which gives at least the ordering asked for.
        case std::memory_order_consume:
        case std::memory_order_acquire:
            return __ATOMIC_ACQUIRE;
        case std::memory_order_release:
            return __ATOMIC_RELEASE;
        case std::memory_order_acq_rel:
            return __ATOMIC_ACQ_REL;
        default:
            return __ATOMIC_SEQ_CST;
    }
}

}  // namespace

std::string MemoryError::text() const {
    switch (kind) {
        case Kind::InvalidRange:
            return fmt::format("invalid guest memory range at 0x{:x} of 0x{:x} bytes", address, length);
        case Kind::Overlap:
            return fmt::format("guest memory region at 0x{:x} of 0x{:x} bytes overlaps another", address,
                               length);
        case Kind::Mmap:
            return fmt::format("cannot map 0x{:x} bytes of guest memory: {}", length,
                               os_error_text(os_error));
        case Kind::OutOfBounds:
            return fmt::format("guest address 0x{:x} with 0x{:x} bytes is outside guest memory", address,
                               length);
        case Kind::Misaligned:
            return fmt::format("guest address 0x{:x} is not aligned for a {}-byte access", address, length);
    }
    return "guest memory error";
}

MemoryResult<GuestRegion> GuestRegion::anonymous(GuestAddress start, std::uint64_t size) {
    // The second test matters where size_t is narrower than 64 bits: mmap would otherwise receive
    // a truncated length while the region kept the full size.
    if (!valid_range(start, size) || size > std::numeric_limits<std::size_t>::max()) {
        return std::unexpected(invalid_range(start, size));
    }
    // The kernel supplies zeroed pages on first touch, and MAP_NORESERVE asks it not to set swap
    // aside for the whole size, so a large guest costs host memory mainly for what it uses.
    void* host =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (host == MAP_FAILED) {
        return std::unexpected(MemoryError{
            .kind = MemoryError::Kind::Mmap, .address = start, .length = size, .os_error = errno});
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->address = host;
    mapping->length = size;
    return GuestRegion(start, size, static_cast<std::uint8_t*>(host), std::move(mapping));
}

MemoryResult<GuestRegion> GuestRegion::borrowed(GuestAddress start, std::uint8_t* host, std::uint64_t size) {
    if (!valid_range(start, size) || host == nullptr) return std::unexpected(invalid_range(start, size));
    // With no Mapping, dropping the region releases nothing; the host bytes remain the caller's to
    // unmap.
    return GuestRegion(start, size, host, nullptr);
}

MemoryResult<GuestRegion> GuestRegion::kept(GuestAddress start, std::uint8_t* host, std::uint64_t size,
                                            std::shared_ptr<const void> keeper) {
    if (!valid_range(start, size) || host == nullptr) return std::unexpected(invalid_range(start, size));
    auto mapping = std::make_shared<Mapping>();
    // address stays null, so the destructor skips munmap and the host bytes last as long as
    // keeper's own object does.
    mapping->keeper = std::move(keeper);
    return GuestRegion(start, size, host, std::move(mapping));
}

// Ownership passes only on success: after an error nothing has been recorded, and the caller still
// has to unmap host. The pointer and size go to munmap as given, so host must be page-aligned, and
// nobody else may unmap it afterwards.
MemoryResult<GuestRegion> GuestRegion::adopted(GuestAddress start, std::uint8_t* host, std::uint64_t size) {
    if (!valid_range(start, size) || host == nullptr) return std::unexpected(invalid_range(start, size));
    auto mapping = std::make_shared<Mapping>();
    mapping->address = host;
    mapping->length = size;
    return GuestRegion(start, size, host, std::move(mapping));
}

void volatile_copy_from(std::uint8_t* to, const std::uint8_t* guest, std::size_t length) {
    std::size_t i = 0;
    // Whole aligned words where both sides allow, bytes elsewhere.
    if (reinterpret_cast<std::uintptr_t>(to) % 8 == reinterpret_cast<std::uintptr_t>(guest) % 8) {
        // Single bytes up to the first 8-byte boundary. If both pointers are 5 past a boundary and
        // length is 20, this copies 3 bytes, the word loop 16 and the tail 1.
        for (; i < length && reinterpret_cast<std::uintptr_t>(guest + i) % 8 != 0; ++i) {
            to[i] = *static_cast<const volatile std::uint8_t*>(guest + i);
        }
        for (; i + 8 <= length; i += 8) {
            *reinterpret_cast<std::uint64_t*>(to + i) =
                *reinterpret_cast<const volatile std::uint64_t*>(guest + i);
        }
    }
    // The tail after the words, or the whole copy when the two pointers sit differently within a
    // word and i is still 0.
    for (; i < length; ++i) to[i] = *static_cast<const volatile std::uint8_t*>(guest + i);
}

// Mirror of volatile_copy_from with the volatile side as the destination. The copy as a whole is
// not atomic: a concurrent guest can see some of the new bytes next to old ones.
void volatile_copy_to(std::uint8_t* guest, const std::uint8_t* from, std::size_t length) {
    std::size_t i = 0;
    if (reinterpret_cast<std::uintptr_t>(from) % 8 == reinterpret_cast<std::uintptr_t>(guest) % 8) {
        for (; i < length && reinterpret_cast<std::uintptr_t>(guest + i) % 8 != 0; ++i) {
            *static_cast<volatile std::uint8_t*>(guest + i) = from[i];
        }
        for (; i + 8 <= length; i += 8) {
            *reinterpret_cast<volatile std::uint64_t*>(guest + i) =
                *reinterpret_cast<const std::uint64_t*>(from + i);
        }
    }
    for (; i < length; ++i) *static_cast<volatile std::uint8_t*>(guest + i) = from[i];
}

void volatile_fill(std::uint8_t* guest, std::uint8_t value, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) *static_cast<volatile std::uint8_t*>(guest + i) = value;
}

MemoryResult<GuestMemory> GuestMemory::from_regions(std::vector<GuestRegion> regions) {
    // find_region and last_address depend on this order, and it lets the overlap check below look
    // at neighbours only.
    std::sort(regions.begin(), regions.end(),
              [](const GuestRegion& a, const GuestRegion& b) { return a.start() < b.start(); });
    for (std::size_t i = 1; i < regions.size(); ++i) {
        // Using last() rather than an exclusive end keeps this correct for a region that reaches
        // the top of the address space. A region 0x0-0xFFF followed by one at 0x1000 is accepted
        // as adjacent; one at 0xFFF is an overlap, as are two equal starts. The error names the
        // later region in sorted order.
        if (regions[i].start() <= regions[i - 1].last()) {
            return std::unexpected(MemoryError{.kind = MemoryError::Kind::Overlap,
                                               .address = regions[i].start(),
                                               .length = regions[i].size()});
        }
    }
    return GuestMemory(std::make_shared<const std::vector<GuestRegion>>(std::move(regions)));
}

MemoryResult<GuestMemory> GuestMemory::anonymous(std::span<const RegionSpec> specs) {
    std::vector<GuestRegion> regions;
    regions.reserve(specs.size());
    for (const auto& spec : specs) {
        auto region = GuestRegion::anonymous(spec.start, spec.size);
        // Returning early destroys the regions made so far, which unmaps their host memory.
        if (!region) return std::unexpected(region.error());
        regions.push_back(std::move(*region));
    }
    return from_regions(std::move(regions));
}

MemoryResult<GuestMemory> GuestMemory::with_region(GuestRegion region) const {
    // Copying a region copies its pointer and its share of the Mapping, not guest bytes, so the
    // old and new handles see the same memory.
    std::vector<GuestRegion> regions(this->regions().begin(), this->regions().end());
    regions.push_back(std::move(region));
    return from_regions(std::move(regions));
}

std::span<const GuestRegion> GuestMemory::regions() const {
    // A default-constructed handle has no vector and behaves as memory with no regions.
    if (!regions_) return {};
    return *regions_;
}

std::optional<GuestAddress> GuestMemory::last_address() const {
    const auto all = regions();
    if (all.empty()) return std::nullopt;
    return all.back().last();  // sorted and disjoint: the last region ends highest
}

const GuestRegion* GuestMemory::find_region(GuestAddress address) const {
    const auto all = regions();
    // The last region starting at or below the address.
    auto it = std::upper_bound(
        all.begin(), all.end(), address,
        [](GuestAddress value, const GuestRegion& region) { return value < region.start(); });
    // The address lies below the lowest region, or there are no regions, so there is nothing to
    // step back to.
    if (it == all.begin()) return nullptr;
    --it;
    // The candidate may end before the address. With regions 0x0-0xFFF and one at 0x4000, address
    // 0x2000 steps back to the first, which does not contain it, so the result is null.
    return it->contains(address) ? &*it : nullptr;
}

MemoryResult<std::span<std::uint8_t>> GuestMemory::slice(GuestAddress address, std::uint64_t length) const {
    const GuestRegion* region = find_region(address);
    if (region == nullptr) return std::unexpected(out_of_bounds(address, length));
    const std::uint64_t offset = address - region->start();
    // offset is below size(), so the subtraction cannot wrap. In a region 0x1000-0x1FFF, address
    // 0x1FF0 leaves 0x10 bytes and a length of 0x20 fails, even if another region follows
    // directly. A zero length still needs an address inside a region.
    if (length > region->size() - offset) return std::unexpected(out_of_bounds(address, length));
    return std::span<std::uint8_t>(region->host() + offset, length);
}

// Checks a single byte only; the result says nothing about how many bytes after it belong to the
// region. Use slice when a length matters.
MemoryResult<std::uint8_t*> GuestMemory::host_address(GuestAddress address) const {
    const GuestRegion* region = find_region(address);
    if (region == nullptr) return std::unexpected(out_of_bounds(address, 1));
    return region->host() + (address - region->start());
}

bool GuestMemory::covers(GuestAddress address, std::uint64_t length) const {
    if (length == 0) return true;
    if (address > std::numeric_limits<std::uint64_t>::max() - (length - 1)) return false;
    const GuestAddress last = address + (length - 1);
    GuestAddress at = address;
    // Before each turn, everything from address up to at - 1 is known to be covered. A gap ends
    // the loop with false, and at rises every turn, so it terminates.
    while (true) {
        const GuestRegion* region = find_region(at);
        if (region == nullptr) return false;
        if (region->last() >= last) return true;
        at = region->last() + 1;  // no wrap: region->last() < last
    }
}

MemoryResult<void> GuestMemory::read(GuestAddress address, std::span<std::uint8_t> bytes) const {
    return walk(*this, address, bytes.size(),
                [&](std::uint8_t* host, std::uint64_t done, std::uint64_t chunk) {
                    volatile_copy_from(bytes.data() + done, host, chunk);
                });
}

MemoryResult<void> GuestMemory::write(GuestAddress address, std::span<const std::uint8_t> bytes) const {
    return walk(*this, address, bytes.size(),
                [&](std::uint8_t* host, std::uint64_t done, std::uint64_t chunk) {
                    volatile_copy_to(host, bytes.data() + done, chunk);
                });
}

MemoryResult<void> GuestMemory::fill(GuestAddress address, std::uint8_t value, std::uint64_t length) const {
    return walk(*this, address, length, [&](std::uint8_t* host, std::uint64_t, std::uint64_t chunk) {
        volatile_fill(host, value, chunk);
    });
}

MemoryResult<std::uint16_t> GuestMemory::load_u16(GuestAddress address, std::memory_order order) const {
    // Checked before the bounds, so an odd address outside guest memory reports Misaligned.
    if (address % 2 != 0) {
        return std::unexpected(
            MemoryError{.kind = MemoryError::Kind::Misaligned, .address = address, .length = 2});
    }
    auto span = slice(address, 2);
    if (!span) return std::unexpected(span.error());
    // One atomic load of both bytes. read() would fetch these two bytes separately and could mix
    // halves of an old and a new value. The value stays in host byte order, and order must be one
    // that is valid for a load.
    return __atomic_load_n(reinterpret_cast<std::uint16_t*>(span->data()), atomic_order(order));
}

MemoryResult<void> GuestMemory::store_u16(GuestAddress address, std::uint16_t value,
                                          std::memory_order order) const {
    if (address % 2 != 0) {
        return std::unexpected(
            MemoryError{.kind = MemoryError::Kind::Misaligned, .address = address, .length = 2});
    }
    auto span = slice(address, 2);
    if (!span) return std::unexpected(span.error());
    // With a release order, whatever this thread wrote before becomes visible to a thread that
    // acquires the new value.
    __atomic_store_n(reinterpret_cast<std::uint16_t*>(span->data()), value, atomic_order(order));
    return {};
}

}  // namespace vmm::memory

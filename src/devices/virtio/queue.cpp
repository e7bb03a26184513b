/*
 * Implements the device side of a split virtqueue in guest memory. Queue::pop takes the next chain
 * head from the available ring and DescriptorChain reads its descriptors; after serving it, the
 * caller hands the head back with add_used and asks needs_notification whether to signal the
 * driver. A drain loop brackets its pops with disable_notification and enable_notification, and
 * drains again when the latter answers true. The ring indices are free-running 16-bit counters
 * that wrap, so they are compared by inequality or 16-bit difference. Guest addresses are added
 * with overflow checks, and a failed access gives an empty result or an error.
 */
#include "devices/virtio/queue.hpp"

#include <atomic>
#include <limits>

#include "vmm_base/logging.hpp"

namespace devices::virtio {

namespace {

constexpr std::string_view kTarget = "devices::virtio::queue";

// a + b, or none when it does not fit 64 bits.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    // Compared by subtraction because a + b would already have wrapped by the time it could be
    // tested.
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
    return a + b;
}

std::unexpected<QueueError> overflow() {
    return std::unexpected(QueueError{QueueError::Kind::AddressOverflow, {}});
}
std::unexpected<QueueError> memory_error(const MemoryError& error) {
    return std::unexpected(QueueError{QueueError::Kind::GuestMemory, error});
}

// Little-endian view of one descriptor table entry.
struct RawDescriptor {
    std::uint64_t addr;
    std::uint32_t len;
    std::uint16_t flags;
    std::uint16_t next;
};
// Entries are copied as raw bytes from guest memory, so the struct must have the table's exact
// 16-byte layout without padding.
static_assert(sizeof(RawDescriptor) == 16);

struct UsedElement {
    std::uint32_t id;
    std::uint32_t len;
};
static_assert(sizeof(UsedElement) == 8);

}  // namespace

std::string QueueError::debug_text() const {
    // Indexed by Kind, so the order must match the enum. The assertion below checks the number of
    // names, not their order.
    static constexpr const char* kNames[] = {
        "AddressOverflow",
        "GuestMemory",
        "InvalidIndirectDescriptor",
        "InvalidIndirectDescriptorTable",
        "InvalidChain",
        "InvalidDescriptorIndex",
        "InvalidMaxSize",
        "InvalidSize",
        "InvalidDescTableAlign",
        "InvalidAvailRingAlign",
        "InvalidUsedRingAlign",
        "InvalidAvailRingIndex",
        "QueueNotReady",
        "VolatileMemoryError",
        "DescriptorChainOverflow",
        "FindMemoryRegion",
        "GuestMemoryError",
        "SplitOutOfBounds",
    };
    static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::SplitOutOfBounds) + 1);
    std::string text = kNames[static_cast<std::size_t>(kind)];
    if (memory) text += "(" + memory->text() + ")";
    if (kind == Kind::SplitOutOfBounds) text += "(" + std::to_string(length) + ")";
    return text;
}

std::optional<DescriptorChain> DescriptorChain::from_table(const GuestMemory& mem, GuestAddress desc_table,
                                                           std::uint16_t queue_size, std::uint16_t index) {
    // The ttl starts at the queue size and next_descriptor passes on one less at each step, a
    // budget that bounds the walk when the guest links its descriptors in a loop.
    return read(mem, desc_table, queue_size, index, queue_size);
}

std::optional<DescriptorChain> DescriptorChain::read(const GuestMemory& mem, GuestAddress desc_table,
                                                     std::uint16_t queue_size, std::uint16_t index,
                                                     std::uint16_t ttl) {
    if (index >= queue_size) return std::nullopt;
    const auto desc = checked_add(desc_table, std::uint64_t{16} * index);
    if (!desc) return std::nullopt;
    const auto* region = mem.find_region(*desc);
    if (region == nullptr) return std::nullopt;
    // The byte after the entry must be guest memory as well.
    const auto after = checked_add(*desc, 16);
    if (!after) return std::nullopt;
    RawDescriptor raw{};
    // A region is contiguous, so if it holds both the entry's first byte and the byte after its
    // end, the whole entry lies inside.
    if (region->contains(*after)) {
        // The usual case: the entry lies inside one region, read in place.
        vmm::memory::volatile_copy_from(reinterpret_cast<std::uint8_t*>(&raw),
                                        region->host() + (*desc - region->start()), sizeof(raw));
    } else {
        if (mem.find_region(*after) == nullptr) return std::nullopt;
        auto entry = mem.read_obj<RawDescriptor>(*desc);
        if (!entry) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Failed to read from memory");
            return std::nullopt;
        }
        raw = *entry;
    }
    DescriptorChain chain{&mem, desc_table, queue_size, ttl, index, raw.addr, raw.len, raw.flags, raw.next};
    // A link outside the table rejects this descriptor too, not just the next one. With the ttl
    // used up the link will not be followed, so its value does not matter.
    if ((chain.flags & VIRTQ_DESC_F_NEXT) != 0 && chain.ttl > 1 && chain.next >= queue_size)
        return std::nullopt;
    return chain;
}

std::optional<DescriptorChain> DescriptorChain::next_descriptor() const {
    if (!has_next()) return std::nullopt;
    return read(*mem, desc_table, queue_size, next, static_cast<std::uint16_t>(ttl - 1));
}

std::optional<DescriptorChain> Queue::pop(const GuestMemory& mem) {
    const auto idx_addr = checked_add(avail_ring, 2);
    if (!idx_addr) return std::nullopt;
    // Acquire pairs with the driver's publication of the index: the ring entry and descriptors
    // written before it are visible to the reads below.
    const auto avail_idx = mem.load_u16(*idx_addr, std::memory_order_acquire);
    if (!avail_idx || *avail_idx == next_avail) return std::nullopt;
    const std::uint16_t n = actual_size();
    if (n == 0) return std::nullopt;
    const auto entry =
        checked_add(avail_ring, 4 + 2 * std::uint64_t{static_cast<std::uint16_t>(next_avail % n)});
    if (!entry) return std::nullopt;
    const auto head = mem.load_u16(*entry, std::memory_order_relaxed);
    if (!head) return std::nullopt;
    auto chain = DescriptorChain::from_table(mem, desc_table, n, *head);
    // The position moves on only for a chain that could be read. A bad head stays at the front and
    // the next pop meets it again, so callers must not loop until the ring looks empty.
    if (chain) ++next_avail;
    return chain;
}

std::expected<void, QueueError> Queue::add_used(const GuestMemory& mem, std::uint16_t head,
                                                std::uint32_t length) {
    // Also covers a size of 0, for which every head is out of range, so the remainder below never
    // divides by zero.
    if (head >= size) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget,
                        "attempted to add out of bounds descriptor to used ring: {}", head);
        return std::unexpected(QueueError{QueueError::Kind::InvalidDescriptorIndex, {}});
    }
    const auto addr =
        checked_add(used_ring, 4 + 8 * std::uint64_t{static_cast<std::uint16_t>(next_used % size)});
    if (!addr) return overflow();
    const UsedElement element{head, length};
    if (auto in_place = mem.slice(*addr, sizeof(element))) {
        // The usual case: the element lies inside one region.
        vmm::memory::volatile_copy_to(in_place->data(), reinterpret_cast<const std::uint8_t*>(&element),
                                      sizeof(element));
    } else if (auto written = mem.write_obj(*addr, element); !written) {
        return memory_error(written.error());
    }
    // The counter wraps from 65535 to 0 as the ring format expects; num_added remembers how many
    // elements needs_notification has yet to consider.
    ++next_used;
    ++num_added;
    const auto idx_addr = checked_add(used_ring, 2);
    if (!idx_addr) return overflow();
    // Release: the element is visible before the index that publishes it.
    if (auto stored = mem.store_u16(*idx_addr, next_used, std::memory_order_release); !stored) {
        return memory_error(stored.error());
    }
    return {};
}

std::expected<void, QueueError> Queue::set_used_flags_or_event(const GuestMemory& mem, std::uint16_t value,
                                                               bool event) {
    std::optional<std::uint64_t> addr =
        event ? checked_add(used_ring, 4 + 8 * std::uint64_t{size}) : used_ring;
    if (!addr) return overflow();
    if (auto stored = mem.store_u16(*addr, value, std::memory_order_relaxed); !stored) {
        return memory_error(stored.error());
    }
    return {};
}

std::expected<bool, QueueError> Queue::enable_notification(const GuestMemory& mem) {
    if (event_idx) {
        // Writing next_avail as the event asks the driver to notify when it adds the very next
        // entry.
        if (auto set = set_used_flags_or_event(mem, next_avail, true); !set)
            return std::unexpected(set.error());
    } else {
        if (auto set = set_used_flags_or_event(mem, 0, false); !set) return std::unexpected(set.error());
    }
    // A driver that adds a chain after our last pop either sees notifications on again or is
    // seen by the read below.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const auto idx_addr = checked_add(avail_ring, 2);
    if (!idx_addr) return overflow();
    const auto avail_idx = mem.load_u16(*idx_addr, std::memory_order_relaxed);
    if (!avail_idx) return memory_error(avail_idx.error());
    // True means entries arrived before notifications were back on. The driver may not have
    // signalled them, so the caller has to drain again.
    return *avail_idx != next_avail;
}

std::expected<void, QueueError> Queue::disable_notification(const GuestMemory& mem) {
    if (event_idx) return {};  // the device just stops moving avail_event
    return set_used_flags_or_event(mem, VIRTQ_USED_F_NO_NOTIFY, false);
}

bool Queue::needs_notification(const GuestMemory& mem) {
    // The used index published by add_used is ordered before the read of used_event.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!event_idx) return true;
    const std::uint16_t added = num_added;
    // Cleared so that the next call judges just the elements added after this one.
    num_added = 0;
    const auto addr = checked_add(avail_ring, 4 + 2 * std::uint64_t{size});
    if (!addr) return true;
    const auto used_event = mem.load_u16(*addr, std::memory_order_relaxed);
    // When the driver's threshold cannot be read, an extra interrupt is preferred to a lost one.
    if (!used_event) return true;
    // True if used_event lies among the last added elements. With next_used = 10 and added = 2,
    // used_event 8 gives 1, below 2, so signal; used_event 10 gives 65535, so stay quiet. The cast
    // keeps this right across the wrap.
    return static_cast<std::uint16_t>(next_used - *used_event - 1) < added;
}

std::uint16_t Queue::len(const GuestMemory& mem) const {
    const auto idx_addr = checked_add(avail_ring, 2);
    if (!idx_addr) return 0;
    const auto avail_idx = mem.load_u16(*idx_addr, std::memory_order_acquire);
    if (!avail_idx) return 0;
    // The 16-bit difference stays right when the index has wrapped: 2 against next_avail = 65534
    // gives 4. An unreadable index counts as an empty ring.
    return static_cast<std::uint16_t>(*avail_idx - next_avail);
}

}  // namespace devices::virtio

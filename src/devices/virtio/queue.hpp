#pragma once

// The device side of one virtio split virtqueue in guest memory, and the descriptors of the
// chains taken from it. Every guest access is checked against guest memory: a driver that writes
// bad addresses or indexes gets errors or empty results, never host memory outside the regions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vmm_base/memory/guest_memory.hpp"

namespace devices::virtio {

using vmm::memory::GuestAddress;
using vmm::memory::GuestMemory;
using vmm::memory::MemoryError;

inline constexpr std::uint16_t VIRTQ_DESC_F_NEXT = 1;
inline constexpr std::uint16_t VIRTQ_DESC_F_WRITE = 2;
inline constexpr std::uint16_t VIRTQ_USED_F_NO_NOTIFY = 1;

struct QueueError {
    enum class Kind : std::uint8_t {
        AddressOverflow,
        GuestMemory,
        InvalidIndirectDescriptor,
        InvalidIndirectDescriptorTable,
        InvalidChain,
        InvalidDescriptorIndex,
        InvalidMaxSize,
        InvalidSize,
        InvalidDescTableAlign,
        InvalidAvailRingAlign,
        InvalidUsedRingAlign,
        InvalidAvailRingIndex,
        QueueNotReady,
        VolatileMemoryError,
        DescriptorChainOverflow,
        FindMemoryRegion,
        GuestMemoryError,
        SplitOutOfBounds,
    };
    Kind kind;
    std::optional<MemoryError> memory;  // GuestMemory, VolatileMemoryError, GuestMemoryError
    std::size_t length = 0;             // SplitOutOfBounds

    // The variant name, with its inner error in parentheses.
    std::string debug_text() const;
};

// One descriptor of a chain, with what it takes to walk on. It refers to the guest memory it was
// read from, which must outlive it.
class DescriptorChain {
public:
    // The descriptor `index` of the table at `desc_table`; none when the index, the entry's
    // address or its next link is not valid.
    static std::optional<DescriptorChain> from_table(const GuestMemory& mem, GuestAddress desc_table,
                                                     std::uint16_t queue_size, std::uint16_t index);

    bool has_next() const { return (flags & VIRTQ_DESC_F_NEXT) != 0 && ttl > 1; }
    bool is_write_only() const { return (flags & VIRTQ_DESC_F_WRITE) != 0; }
    std::optional<DescriptorChain> next_descriptor() const;

    const GuestMemory* mem;
    GuestAddress desc_table;
    std::uint16_t queue_size;
    // How many descriptors the chain may still have, this one included.
    std::uint16_t ttl;
    std::uint16_t index;
    std::uint64_t addr;
    std::uint32_t len;
    std::uint16_t flags;
    std::uint16_t next;

private:
    static std::optional<DescriptorChain> read(const GuestMemory& mem, GuestAddress desc_table,
                                               std::uint16_t queue_size, std::uint16_t index,
                                               std::uint16_t ttl);
};

// Calls `f` with each descriptor of the chain starting at `head`.
template <typename F>
void for_each_descriptor(const DescriptorChain& head, F&& f) {
    std::optional<DescriptorChain> current = head;
    while (current) {
        f(*current);
        current = current->next_descriptor();
    }
}
// The readable walk: from the head up to, not including, the first write-only descriptor.
template <typename F>
void for_each_readable(const DescriptorChain& head, F&& f) {
    std::optional<DescriptorChain> current = head;
    while (current && !current->is_write_only()) {
        f(*current);
        current = current->next_descriptor();
    }
}
// The writable walk: from the first write-only descriptor to the end, whatever the later flags.
template <typename F>
void for_each_writable(const DescriptorChain& head, F&& f) {
    std::optional<DescriptorChain> current = head;
    while (current && !current->is_write_only()) current = current->next_descriptor();
    while (current) {
        f(*current);
        current = current->next_descriptor();
    }
}

class Queue {
public:
    explicit Queue(std::uint16_t max_size) : max_size(max_size) {}

    std::uint16_t actual_size() const { return size < max_size ? size : max_size; }

    std::optional<DescriptorChain> pop(const GuestMemory& mem);
    // Gives back the chain popped last; it must not also be returned used.
    void undo_pop() { --next_avail; }
    std::expected<void, QueueError> add_used(const GuestMemory& mem, std::uint16_t head,
                                             std::uint32_t length);
    // Whether more chains became available while notifications were off.
    std::expected<bool, QueueError> enable_notification(const GuestMemory& mem);
    std::expected<void, QueueError> disable_notification(const GuestMemory& mem);
    bool needs_notification(const GuestMemory& mem);
    // Available entries not yet popped; 0 when the ring cannot be read.
    std::uint16_t len(const GuestMemory& mem) const;

    std::uint16_t max_size;
    std::uint16_t size = 0;
    bool ready = false;
    GuestAddress desc_table = 0;
    GuestAddress avail_ring = 0;
    GuestAddress used_ring = 0;
    std::uint16_t next_avail = 0;
    std::uint16_t next_used = 0;
    std::uint16_t num_added = 0;
    bool event_idx = false;

private:
    std::expected<void, QueueError> set_used_flags_or_event(const GuestMemory& mem, std::uint16_t value,
                                                            bool event);
};

}  // namespace devices::virtio

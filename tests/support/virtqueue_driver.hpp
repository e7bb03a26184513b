#pragma once

// The driver's side of split virtqueues, for device tests: guest memory of real mmap'd regions,
// descriptor tables and rings laid out in it, chains made and published as a guest driver does,
// and the used ring read back.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "devices/virtio/queue.hpp"
#include "vmm_base/memory/guest_memory.hpp"

namespace test_support {

using vmm::memory::GuestAddress;
using vmm::memory::GuestMemory;

// Guest memory with a bump allocator over its first region.
class GuestArena {
public:
    explicit GuestArena(std::uint64_t size = 16 << 20, GuestAddress base = 0) : next_(base + 0x1000) {
        const GuestMemory::RegionSpec spec{base, size};
        auto memory = GuestMemory::anonymous(std::span(&spec, 1));
        EXPECT_TRUE(memory) << memory.error().text();
        memory_ = *memory;
        end_ = base + size;
    }

    // A bump allocator over [start, end) of guest memory made elsewhere (as the VMM lays it out).
    GuestArena(GuestMemory memory, GuestAddress start, GuestAddress end)
        : memory_(std::move(memory)), next_(start), end_(end) {}

    const GuestMemory& memory() const { return memory_; }

    // `size` bytes aligned to `align`, zeroed.
    GuestAddress allocate(std::uint64_t size, std::uint64_t align = 16) {
        next_ = (next_ + align - 1) / align * align;
        const GuestAddress at = next_;
        next_ += size;
        EXPECT_LE(next_, end_) << "guest arena exhausted";
        EXPECT_TRUE(memory_.fill(at, 0, size));
        return at;
    }
    GuestAddress put(std::span<const std::uint8_t> bytes) {
        const GuestAddress at = allocate(bytes.size());
        EXPECT_TRUE(memory_.write(at, bytes));
        return at;
    }
    GuestAddress put(std::string_view text) {
        return put(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    std::vector<std::uint8_t> get(GuestAddress at, std::uint64_t size) const {
        std::vector<std::uint8_t> bytes(size);
        EXPECT_TRUE(memory_.read(at, bytes));
        return bytes;
    }
    std::string text(GuestAddress at, std::uint64_t size) const {
        auto bytes = get(at, size);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    GuestMemory memory_;
    GuestAddress next_;
    GuestAddress end_ = 0;
};

// One buffer of a chain as the driver posts it.
struct Buffer {
    GuestAddress addr;
    std::uint32_t len;
    bool writable = false;
};

struct UsedElement {
    std::uint32_t id;
    std::uint32_t len;
};

// One split ring in guest memory, driven as a guest driver drives it.
class DriverQueue {
public:
    DriverQueue(GuestArena& arena, std::uint16_t size) : memory_(&arena.memory()), size_(size) {
        desc_table = arena.allocate(16ull * size, 16);
        avail_ring = arena.allocate(6 + 2ull * size, 2);
        used_ring = arena.allocate(6 + 8ull * size, 4);
    }
    // A ring at given addresses (which may lie outside guest memory).
    DriverQueue(const GuestMemory& memory, std::uint16_t size, GuestAddress desc, GuestAddress avail,
                GuestAddress used)
        : desc_table(desc), avail_ring(avail), used_ring(used), memory_(&memory), size_(size) {}

    std::uint16_t size() const { return size_; }

    void set_descriptor(std::uint16_t index, std::uint64_t addr, std::uint32_t len, std::uint16_t flags,
                        std::uint16_t next) {
        const GuestAddress at = desc_table + 16ull * index;
        EXPECT_TRUE(memory_->write_obj(at, addr));
        EXPECT_TRUE(memory_->write_obj(at + 8, len));
        EXPECT_TRUE(memory_->write_obj(at + 12, flags));
        EXPECT_TRUE(memory_->write_obj(at + 14, next));
    }

    // Lays the buffers out as one chain in free descriptors (taken round the table) and returns
    // its head; not yet published.
    std::uint16_t make_chain(std::span<const Buffer> buffers) {
        const std::uint16_t head = next_desc_;
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            const std::uint16_t index = next_desc_;
            next_desc_ = static_cast<std::uint16_t>((next_desc_ + 1) % size_);
            const bool last = i + 1 == buffers.size();
            std::uint16_t flags = buffers[i].writable ? devices::virtio::VIRTQ_DESC_F_WRITE : 0;
            if (!last) flags |= devices::virtio::VIRTQ_DESC_F_NEXT;
            set_descriptor(index, buffers[i].addr, buffers[i].len, flags, last ? 0 : next_desc_);
        }
        return head;
    }
    std::uint16_t make_chain(std::initializer_list<Buffer> buffers) {
        return make_chain(std::span(buffers.begin(), buffers.size()));
    }

    // Puts `head` in the available ring and moves the available index on.
    void publish(std::uint16_t head) {
        EXPECT_TRUE(memory_->write_obj(avail_ring + 4 + 2ull * (avail_idx_ % size_), head));
        ++avail_idx_;
        EXPECT_TRUE(memory_->store_u16(avail_ring + 2, avail_idx_, std::memory_order_release));
    }
    std::uint16_t add(std::initializer_list<Buffer> buffers) {
        const std::uint16_t head = make_chain(buffers);
        publish(head);
        return head;
    }
    void set_avail_idx(std::uint16_t idx) {
        avail_idx_ = idx;
        EXPECT_TRUE(memory_->store_u16(avail_ring + 2, idx, std::memory_order_release));
    }
    std::uint16_t avail_idx() const { return avail_idx_; }
    // Then a full fence, as a driver has before it looks at the used ring again: otherwise it
    // may miss a completion whose interrupt the device suppressed on the old value.
    void set_used_event(std::uint16_t value) {
        EXPECT_TRUE(memory_->store_u16(avail_ring + 4 + 2ull * size_, value, std::memory_order_relaxed));
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }

    std::uint16_t used_idx() const { return read16(used_ring + 2); }
    std::uint16_t used_flags() const { return read16(used_ring); }
    std::uint16_t avail_event() const { return read16(used_ring + 4 + 8ull * size_); }
    UsedElement used(std::uint16_t i) const {
        auto element = memory_->read_obj<UsedElement>(used_ring + 4 + 8ull * (i % size_));
        EXPECT_TRUE(element);
        return element.value_or(UsedElement{});
    }
    // The used elements added since the last call.
    std::vector<UsedElement> take_used() {
        std::vector<UsedElement> taken;
        const std::uint16_t idx = used_idx();
        while (seen_used_ != idx) taken.push_back(used(seen_used_++));
        return taken;
    }

    GuestAddress desc_table = 0;
    GuestAddress avail_ring = 0;
    GuestAddress used_ring = 0;

private:
    std::uint16_t read16(GuestAddress at) const {
        auto value = memory_->load_u16(at, std::memory_order_acquire);
        EXPECT_TRUE(value);
        return value.value_or(0);
    }

    const GuestMemory* memory_;
    std::uint16_t size_;
    std::uint16_t next_desc_ = 0;
    std::uint16_t avail_idx_ = 0;
    std::uint16_t seen_used_ = 0;
};

// A device-side Queue pointing at the driver's ring.
inline devices::virtio::Queue device_queue(const DriverQueue& driver, std::uint16_t max_size = 256) {
    devices::virtio::Queue queue(max_size);
    queue.size = driver.size();
    queue.ready = true;
    queue.desc_table = driver.desc_table;
    queue.avail_ring = driver.avail_ring;
    queue.used_ring = driver.used_ring;
    return queue;
}

}  // namespace test_support

// Split virtqueues against a driver's rings in real guest memory: sizes the driver never checked,
// bad heads and links, index wrap, notification suppression, and rings outside guest memory.

#include "devices/virtio/queue.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "support/virtqueue_driver.hpp"

namespace devices::virtio {
namespace {

using test_support::Buffer;
using test_support::DriverQueue;
using test_support::GuestArena;

// Lists the table index of every descriptor visited, head included. Repeats are kept, so a looping
// chain shows as 0, 1, 0, 1.
std::vector<std::uint16_t> walk_indexes(const DescriptorChain& head) {
    std::vector<std::uint16_t> indexes;
    for_each_descriptor(head, [&](const DescriptorChain& d) { indexes.push_back(d.index); });
    return indexes;
}

TEST(QueueTest, PopYieldsPublishedChainsInOrderAndAddUsedPublishesThem) {
    GuestArena arena;
    DriverQueue driver(arena, 8);
    Queue queue = test_support::device_queue(driver);
    const GuestAddress a = arena.allocate(64), b = arena.allocate(32);
    const auto first = driver.add({{a, 64}, {b, 32, true}});
    const auto second = driver.add({{b, 16, true}});
    // Counts chains, not descriptors: three descriptors were added, but as two chains.
    EXPECT_EQ(queue.len(arena.memory()), 2);

    auto chain = queue.pop(arena.memory());
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->index, first);
    EXPECT_EQ(chain->addr, a);
    EXPECT_EQ(chain->len, 64u);
    EXPECT_FALSE(chain->is_write_only());
    auto next = chain->next_descriptor();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->is_write_only());
    EXPECT_FALSE(next->next_descriptor());
    // A used element names the chain by its head index, not by the last descriptor. The length
    // stands for the bytes the device wrote, here all 32 of the writable buffer.
    ASSERT_TRUE(queue.add_used(arena.memory(), chain->index, 32));

    auto other = queue.pop(arena.memory());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->index, second);
    // Both published chains are taken, and an empty ring yields nothing rather than an error.
    EXPECT_FALSE(queue.pop(arena.memory()));
    ASSERT_TRUE(queue.add_used(arena.memory(), other->index, 16));

    const auto used = driver.take_used();
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[0].id, first);
    EXPECT_EQ(used[0].len, 32u);
    EXPECT_EQ(used[1].id, second);
    // Nothing has asked for a notification decision yet, so both elements still count as the
    // current batch.
    EXPECT_EQ(queue.num_added, 2);
}

TEST(QueueTest, SizeZeroPopsNothingAndRefusesEveryHead) {
    GuestArena arena;
    DriverQueue driver(arena, 4);
    Queue queue = test_support::device_queue(driver);
    // The driver's ring keeps its four entries and one published chain, so the failed pop below is
    // due to the size and not to an empty ring.
    queue.size = 0;
    driver.add({{arena.allocate(8), 8}});
    EXPECT_FALSE(queue.pop(arena.memory()));
    // A head must be below the queue size, and with size 0 even head 0 fails that test.
    for (std::uint16_t head : {0, 1, 255}) {
        auto result = queue.add_used(arena.memory(), head, 0);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, QueueError::Kind::InvalidDescriptorIndex);
    }
    // The refused elements are not published: the driver sees no movement of the used index.
    EXPECT_EQ(driver.used_idx(), 0);
}

TEST(QueueTest, SizeAboveMaximumReadsAvailModuloMaxAndWritesUsedModuloSize) {
    GuestArena arena;
    DriverQueue driver(arena, 8);
    // The driver lays out its rings for 8 entries while the device allows 4, so size and
    // actual_size() differ. The two rings then wrap at different points.
    Queue queue = test_support::device_queue(driver, /*max_size=*/4);
    ASSERT_EQ(queue.actual_size(), 4);
    const GuestAddress buffer = arena.allocate(8);
    for (std::uint16_t i = 0; i < 4; ++i) driver.set_descriptor(i, buffer, 8, 0, 0);
    // Avail entries 0..4; entry 4 is never read, entry 0 is read twice.
    for (std::uint16_t head : {3, 2, 1, 0, 7}) driver.publish(head);
    std::vector<std::uint16_t> heads;
    // The fifth pop has next_avail 4 and reads slot 4 % 4 = 0, which gives head 3 again, and the
    // head 7 stored in slot 4 never appears. Its used element goes to slot 4 % 8 = 4. The loop
    // ends when next_avail reaches the published index, 5.
    while (auto chain = queue.pop(arena.memory())) {
        heads.push_back(chain->index);
        ASSERT_TRUE(queue.add_used(arena.memory(), chain->index, 1));
    }
    EXPECT_EQ(heads, (std::vector<std::uint16_t>{3, 2, 1, 0, 3}));
    // The fifth used element lands in slot 4 of the 8-entry used ring.
    EXPECT_EQ(driver.used(4).id, 3u);
    EXPECT_EQ(driver.used_idx(), 5);
}

TEST(QueueTest, HeadEqualToSizeStallsTheQueueOnThatEntry) {
    GuestArena arena;
    DriverQueue driver(arena, 4);
    Queue queue = test_support::device_queue(driver);
    // Valid heads for size 4 are 0 to 3, so 4 is the smallest bad one.
    driver.publish(4);
    driver.add({{arena.allocate(8), 8}});
    // A bad head is not consumed: pop returns nothing and next_avail stays, so the good chain
    // published behind it is never reached however often pop is called.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_FALSE(queue.pop(arena.memory()));
        EXPECT_EQ(queue.next_avail, 0);
    }
}

TEST(QueueTest, ChainWalksEndAfterQueueSizeDescriptors) {
    GuestArena arena;
    const GuestAddress buffer = arena.allocate(8);
    struct Link {
        std::uint16_t flags;
        std::uint16_t next;
    };
    struct Case {
        const char* name;
        std::uint16_t size;
        std::vector<Link> table;
        bool head_valid;
        std::vector<std::uint16_t> walk;
    };
    // Flag 1 is NEXT. A chain may visit at most as many descriptors as the queue has entries,
    // which is what ends the loops. While visits remain, a link is checked as its descriptor is
    // loaded: next 5 with size 2 makes the head itself invalid. In the last row descriptor 1 links
    // to 7 with size 4, so it fails to load and the walk stops after 0.
    const std::vector<Case> cases = {
        {"loop 0->1->0", 4, {{1, 1}, {1, 0}, {0, 0}, {0, 0}}, true, {0, 1, 0, 1}},
        {"self loop", 3, {{1, 0}, {0, 0}, {0, 0}}, true, {0, 0, 0}},
        {"next out of range at the head", 2, {{1, 5}, {0, 0}}, false, {}},
        // The second descriptor has ttl 1: its link is never followed, so it is not checked.
        {"next out of range on the last allowed", 2, {{1, 1}, {1, 9}}, true, {0, 1}},
        {"broken link shortens the walk", 4, {{1, 1}, {1, 7}, {0, 0}, {0, 0}}, true, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverQueue driver(arena, c.size);
        for (std::uint16_t i = 0; i < c.table.size(); ++i) {
            driver.set_descriptor(i, buffer, 8, c.table[i].flags, c.table[i].next);
        }
        // Loading the head checks only its own link. A fault further down the chain shows up
        // later, as a shorter walk.
        auto head = DescriptorChain::from_table(arena.memory(), driver.desc_table, c.size, 0);
        ASSERT_EQ(head.has_value(), c.head_valid);
        if (head) {
            EXPECT_EQ(walk_indexes(*head), c.walk);
        }
    }
}

TEST(QueueTest, ReadableAndWritableWalksSplitAtTheFirstWriteOnlyDescriptor) {
    GuestArena arena;
    DriverQueue driver(arena, 8);
    const GuestAddress buffer = arena.allocate(8);
    // The lengths 1 to 5 serve as labels. Descriptor 4 is readable but follows a write-only one,
    // an order a well-behaved driver does not produce.
    const auto head =
        driver.make_chain({{buffer, 1}, {buffer, 2}, {buffer, 3, true}, {buffer, 4}, {buffer, 5, true}});
    auto chain = DescriptorChain::from_table(arena.memory(), driver.desc_table, 8, head);
    ASSERT_TRUE(chain);
    std::vector<std::uint32_t> readable, writable;
    for_each_readable(*chain, [&](const DescriptorChain& d) { readable.push_back(d.len); });
    // The writable walk starts at the first write-only descriptor and takes everything after it
    // without looking at the flag again, so 4 is listed here and missing from the readable walk.
    for_each_writable(*chain, [&](const DescriptorChain& d) { writable.push_back(d.len); });
    EXPECT_EQ(readable, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(writable, (std::vector<std::uint32_t>{3, 4, 5}));
}

TEST(QueueTest, IndexesWrapFrom65535ToZero) {
    GuestArena arena;
    DriverQueue driver(arena, 4);
    Queue queue = test_support::device_queue(driver);
    // Device and driver must start from the same index. With both at 65535, the next chain carries
    // each counter across the wrap.
    queue.next_avail = 65535;
    queue.next_used = 65535;
    driver.set_avail_idx(65535);
    const auto head = driver.add({{arena.allocate(8), 8}});
    EXPECT_EQ(driver.avail_idx(), 0);
    // The difference is taken in 16 bits: 0 - 65535 gives 1. In wider arithmetic it would be
    // negative and the chain would be lost.
    EXPECT_EQ(queue.len(arena.memory()), 1);
    auto chain = queue.pop(arena.memory());
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->index, head);
    EXPECT_EQ(queue.next_avail, 0);
    ASSERT_TRUE(queue.add_used(arena.memory(), head, 8));
    EXPECT_EQ(queue.next_used, 0);
    EXPECT_EQ(driver.used_idx(), 0);
    // The slot comes from the index before it is advanced: 65535 % 4 = 3.
    EXPECT_EQ(driver.used(65535 % 4).id, head);
    // Stepping back from 0 wraps as well, so a chain popped at 65535 can be offered again.
    queue.undo_pop();
    EXPECT_EQ(queue.next_avail, 65535);
}

TEST(QueueTest, EventIndexDecidesNotifications) {
    struct Case {
        bool event_idx;
        std::uint16_t used_event;
        std::uint16_t next_used_before;
        std::uint16_t added;
        bool notify;
    };
    // The rows with the event index fit the 16-bit test new - event - 1 < new - old. From 10 with
    // 2 added, new is 12: event 10 gives 1 < 2 and notifies, event 5 gives 6 and does not, event
    // 12 gives 65535 and does not. Across the wrap new is 1, and 1 - 65535 - 1 is again 1.
    const Case cases[] = {
        {true, 10, 10, 2, true},        // the driver asked to hear about element 10
        {true, 5, 10, 2, false},        // it asked about 5, already passed before this batch
        {true, 11, 10, 2, true},        // 11 is inside the batch
        {true, 12, 10, 2, false},       // 12 is beyond it
        {true, 65535, 65535, 2, true},  // across the wrap
        {false, 0, 0, 1, true},
        {false, 0, 0, 0, true},  // without the event index every decision notifies
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "event_idx " << c.event_idx << " used_event " << c.used_event
                                          << " from " << c.next_used_before);
        GuestArena arena;
        DriverQueue driver(arena, 4);
        Queue queue = test_support::device_queue(driver);
        queue.event_idx = c.event_idx;
        // Sets the starting point directly; add_used counts on from next_used, so no earlier
        // elements have to be written.
        queue.next_used = c.next_used_before;
        driver.set_used_event(c.used_event);
        for (std::uint16_t i = 0; i < c.added; ++i) ASSERT_TRUE(queue.add_used(arena.memory(), 0, 0));
        EXPECT_EQ(queue.needs_notification(arena.memory()), c.notify);
        if (c.event_idx) {
            // The decision closes the batch, so the next one judges only elements added after it.
            EXPECT_EQ(queue.num_added, 0);
        }
    }
}

TEST(QueueTest, EnableAndDisableNotificationWriteFlagsOrAvailEvent) {
    GuestArena arena;
    DriverQueue driver(arena, 4);
    Queue queue = test_support::device_queue(driver);

    ASSERT_TRUE(queue.disable_notification(arena.memory()));
    EXPECT_EQ(driver.used_flags(), VIRTQ_USED_F_NO_NOTIFY);
    auto more = queue.enable_notification(arena.memory());
    // The result has two layers: the outer one tells whether guest memory could be accessed, the
    // inner bool whether chains are already waiting. A caller that gets true must look at the ring
    // again, since the driver may have sent no notification for them.
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
    EXPECT_EQ(driver.used_flags(), 0);
    driver.add({{arena.allocate(8), 8}});
    more = queue.enable_notification(arena.memory());
    ASSERT_TRUE(more);
    EXPECT_TRUE(*more);  // a chain came while notifications were off

    queue.event_idx = true;
    // Takes the waiting chain, which moves next_avail to 1 and leaves the ring empty.
    ASSERT_TRUE(queue.pop(arena.memory()));
    ASSERT_TRUE(queue.disable_notification(arena.memory()));
    EXPECT_EQ(driver.used_flags(), 0);  // with the event index the flags stay alone
    more = queue.enable_notification(arena.memory());
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
    // The value written is next_avail: the driver is asked to notify when it publishes the entry
    // at index 1.
    EXPECT_EQ(driver.avail_event(), 1);
}

TEST(QueueTest, RingsOutsideGuestMemoryGiveErrorsOrNothing) {
    GuestArena arena(1 << 20);
    // 0x4000'0000 is 1 GiB, far above the 1 MiB arena, so the sum of ring address and offset is
    // valid but hits no memory.
    const GuestAddress outside = 0x4000'0000;
    // This is 2^64 - 2, so adding the 2 bytes that lead to a ring's index field already wraps to
    // 0.
    const GuestAddress near_end = std::numeric_limits<std::uint64_t>::max() - 1;
    struct Case {
        const char* name;
        GuestAddress avail;
        GuestAddress used;
        QueueError::Kind used_error;
    };
    const Case cases[] = {
        {"outside", outside, outside, QueueError::Kind::GuestMemory},
        {"address overflow", near_end, near_end, QueueError::Kind::AddressOverflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverQueue inside(arena, 4);
        Queue queue = test_support::device_queue(inside);
        // Only the two rings move; the descriptor table stays in the arena, so the failures below
        // come from the rings.
        queue.avail_ring = c.avail;
        queue.used_ring = c.used;
        // pop and len have no way to report an error and answer as if the ring were empty. The
        // calls after them return the error instead.
        EXPECT_FALSE(queue.pop(arena.memory()));
        EXPECT_EQ(queue.len(arena.memory()), 0);
        auto added = queue.add_used(arena.memory(), 0, 0);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().kind, c.used_error);
        EXPECT_FALSE(queue.enable_notification(arena.memory()));
        EXPECT_FALSE(queue.disable_notification(arena.memory()));
        queue.event_idx = true;
        // The driver's chosen event cannot be read here, and the decision falls back to notifying:
        // an extra interrupt costs little, while a missed one could leave the driver waiting.
        EXPECT_TRUE(queue.needs_notification(arena.memory()));
    }
}

TEST(QueueTest, DescriptorEntriesMustLieInGuestMemoryWithRoomAfterThem) {
    GuestArena arena(1 << 20);
    const GuestAddress end = 1 << 20;
    struct Case {
        GuestAddress table;
        std::uint16_t index;
        bool valid;
    };
    // An entry takes 16 bytes and must end below the end of memory, not at it. In the first row
    // entry 0 ends 16 bytes short of the end and passes; entry 1 ends exactly there and fails. In
    // the last row 2^64 - 65 plus 128 wraps to 63, an ordinary low address, so the overflow has to
    // be caught in the addition.
    const Case cases[] = {
        {end - 32, 0, true},
        {end - 32, 1, false},  // the last slot of the highest region never validates
        {end - 16, 0, false},
        {end, 0, false},
        {std::numeric_limits<std::uint64_t>::max() - 15, 0, false},
        {std::numeric_limits<std::uint64_t>::max() - 64, 8, false},  // table + 16 * index wraps
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.table << " index " << c.index);
        // The table size of 16 keeps indexes 0, 1 and 8 in range, so every refusal comes from the
        // address.
        EXPECT_EQ(DescriptorChain::from_table(arena.memory(), c.table, 16, c.index).has_value(), c.valid);
    }
}

// A table entry may run from one region into the next when they touch; across a gap it cannot
// be read, even when the byte after it is memory again.
TEST(QueueTest, DescriptorEntriesAcrossRegions) {
    struct Case {
        const char* name;
        std::vector<GuestMemory::RegionSpec> regions;
        GuestAddress table;
        bool valid;
    };
    // In the first row the entry starts 8 bytes before the boundary: its address field lies in the
    // first region, and length, flags and next lie in the second. In the gap row the bytes 0x10000
    // to 0x10007 are missing, exactly the second half of the entry.
    const std::vector<Case> cases{
        {"across touching regions", {{0, 0x10000}, {0x10000, 0x10000}}, 0x10000 - 8, true},
        {"ending where the second region ends", {{0, 0x10000}, {0x10000, 0x10000}}, 0x20000 - 16, false},
        {"across a gap", {{0, 0x10000}, {0x10008, 0x10000}}, 0x10000 - 8, false},
        {"inside the second region", {{0, 0x10000}, {0x10000, 0x10000}}, 0x10000 + 32, true},
    };
    // Mirrors the split-ring descriptor: 8 + 4 + 2 + 2 bytes, 16 in all with no padding, so it can
    // be written to guest memory as one object.
    struct Entry {
        std::uint64_t addr;
        std::uint32_t len;
        std::uint16_t flags;
        std::uint16_t next;
    };
    // Address, length and flags are all nonzero, so a half that was not read would show. NEXT is
    // not set, which keeps the link out of the check.
    const Entry entry{0x1234'5678'9abc, 0x4000, VIRTQ_DESC_F_WRITE, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto memory = GuestMemory::anonymous(c.regions);
        ASSERT_TRUE(memory);
        if (c.valid) ASSERT_TRUE(memory->write_obj(c.table, entry));
        const auto desc = DescriptorChain::from_table(*memory, c.table, 16, 0);
        ASSERT_EQ(desc.has_value(), c.valid);
        if (!desc) continue;
        EXPECT_EQ(desc->addr, entry.addr);
        EXPECT_EQ(desc->len, entry.len);
        EXPECT_EQ(desc->flags, entry.flags);
        EXPECT_TRUE(desc->is_write_only());
    }
}

// A used element may likewise run from one region into the next when they touch; across a gap
// nothing is written and the index stays.
TEST(QueueTest, UsedElementsAcrossRegions) {
    struct Case {
        const char* name;
        std::vector<GuestMemory::RegionSpec> regions;
        bool written;
    };
    // The 4-byte id fits in front of 0x10000 in both rows. Only the length field depends on what
    // follows: memory in the first row, an 8-byte hole in the second.
    const std::vector<Case> cases{
        {"across touching regions", {{0, 0x10000}, {0x10000, 0x10000}}, true},
        {"across a gap", {{0, 0x10000}, {0x10008, 0x10000}}, false},
    };
    // Element 0 at used_ring + 4 = 0x10000 - 4: its length lies past the first region.
    const GuestAddress used_ring = 0x10000 - 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto memory = GuestMemory::anonymous(c.regions);
        ASSERT_TRUE(memory);
        // No driver is needed: the test sets only what add_used works from, the ring address and a
        // size above head 5.
        Queue queue(16);
        queue.size = 16;
        queue.used_ring = used_ring;
        auto added = queue.add_used(*memory, 5, 77);
        ASSERT_EQ(added.has_value(), c.written);
        if (!c.written) {
            EXPECT_EQ(added.error().kind, QueueError::Kind::GuestMemory);
            // The index at 0x10000 - 6 lies in the first region and could have been written. It
            // stays 0 because a failed element must not be published.
            EXPECT_EQ(memory->load_u16(used_ring + 2, std::memory_order_acquire).value(), 0);
            continue;
        }
        EXPECT_EQ(memory->read_obj<std::uint32_t>(used_ring + 4).value(), 5u);
        EXPECT_EQ(memory->read_obj<std::uint32_t>(used_ring + 8).value(), 77u);
        // The index moves to 1 only with the whole element in place, the id before the boundary
        // and the length after it.
        EXPECT_EQ(memory->load_u16(used_ring + 2, std::memory_order_acquire).value(), 1);
    }
}

TEST(QueueTest, DebugFormNamesTheVariantAndItsInnerError) {
    // A kind without detail prints its bare name; the other two put their value or inner error in
    // parentheses.
    EXPECT_EQ((QueueError{QueueError::Kind::InvalidDescriptorIndex, {}}).debug_text(),
              "InvalidDescriptorIndex");
    EXPECT_EQ((QueueError{QueueError::Kind::SplitOutOfBounds, {}, 17}).debug_text(), "SplitOutOfBounds(17)");
    const MemoryError error{.kind = MemoryError::Kind::OutOfBounds, .address = 0x10, .length = 2};
    // The expected text is built from error.text(), so the test fixes the wrapping and not the
    // wording of the memory error.
    EXPECT_EQ((QueueError{QueueError::Kind::GuestMemory, error}).debug_text(),
              "GuestMemory(" + error.text() + ")");
}

}  // namespace
}  // namespace devices::virtio

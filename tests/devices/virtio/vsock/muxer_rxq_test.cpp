// Control packets for the guest: written into a free receive buffer at once, or kept in order in
// the bounded pending queue.

#include "devices/virtio/vsock/muxer_rxq.hpp"

#include <gtest/gtest.h>

#include "support/virtqueue_driver.hpp"
#include "support/vsock_guest.hpp"

namespace devices::virtio::vsock {
namespace {

using test_support::DriverQueue;
using test_support::GuestArena;
using test_support::VsockHeader;

// Pushes control items for the guest through push_packet and looks at where they end up. The
// driver side decides the path: with a receive chain available the item becomes a packet in guest
// memory and the chain shows up in the used ring, and without one the item waits in the pending
// queue. The members build on each other in declaration order, since the driver lays its queue in
// the arena and the device's queue is made from the driver's.
struct RxFixture {
    GuestArena arena;
    DriverQueue driver{arena, 16};
    SharedQueue queue = vmm::utils::make_locked<Queue>(test_support::device_queue(driver));
    SharedMuxerRxQ rxq = make_muxer_rxq();

    void push(const MuxerRx& item) { push_packet(3, item, rxq, queue, arena.memory()); }
};

// No chain is ever added, so each push falls back to the pending queue. Of 300 items the first 256
// stay and the last 44 are dropped; local_port carries the push number, so the loop at the end
// would notice an item lost from the front or out of order.
TEST(MuxerRxTest, WithoutReceiveBuffersTheFirst256ItemsWaitInOrder) {
    RxFixture f;
    for (std::uint32_t i = 0; i < 300; ++i) {
        f.push(MuxerRx{.kind = MuxerRx::Kind::Reset, .local_port = i, .peer_port = 5000});
    }
    // Keeps the pending queue locked until the test ends, so pushes have to be finished by now.
    auto pending = f.rxq.lock();
    ASSERT_EQ(pending->size(), 256u);
    for (std::uint32_t i = 0; i < 256; ++i) EXPECT_EQ((*pending)[i].local_port, i);
}

TEST(MuxerRxTest, ItemsBecomeTheirPacketsInAFreeBuffer) {
    struct Case {
        const char* name;
        MuxerRx item;
        VsockHeader header;  // src_cid, dst_cid are always 2 and 3
        // The header's 44 bytes, plus the data where there is any: 44 + 4096 = 4140 for the
        // connect result, which counts the full data length and not just the four bytes of the
        // result.
        std::uint32_t used;
        std::optional<std::int32_t> result;  // the first four data bytes
    };
    const Case cases[] = {
        {"credit update",
         {.kind = MuxerRx::Kind::CreditUpdate, .local_port = 11000, .peer_port = 5000, .fwd_cnt = 4194304},
         {.src_port = 11000,
          .dst_port = 5000,
          .type = TYPE_STREAM,
          .op = OP_CREDIT_UPDATE,
          .buf_alloc = 8388608,
          .fwd_cnt = 4194304},
         44,
         {}},
        {"reset",
         {.kind = MuxerRx::Kind::Reset, .local_port = 11000, .peer_port = 5000},
         {.src_port = 11000, .dst_port = 5000, .type = TYPE_STREAM, .op = OP_RST},
         44,
         {}},
        {"request",
         {.kind = MuxerRx::Kind::OpRequest, .local_port = 4000, .peer_port = 11000},
         {.src_port = 4000, .dst_port = 11000, .type = TYPE_STREAM, .op = OP_REQUEST, .buf_alloc = 8388608},
         44,
         {}},
        {"connect result",
         {.kind = MuxerRx::Kind::ConnectResponse, .local_port = 1025, .peer_port = 5000, .result = -111},
         {.src_port = 1025, .dst_port = 5000, .len = 4096, .type = TYPE_DGRAM, .op = OP_RW},
         4140,
         -111},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so the used ring holds this case's chain alone.
        RxFixture f;
        const GuestAddress header = f.arena.allocate(44), data = f.arena.allocate(4096);
        f.driver.add({{header, 44, true}, {data, 4096, true}});
        f.push(c.item);
        const auto used = f.driver.take_used();
        ASSERT_EQ(used.size(), 1u);
        EXPECT_EQ(used[0].len, c.used);
        const auto written = f.arena.memory().read_obj<VsockHeader>(header).value();
        // The CIDs are compared with constants and not with the case's header. The 3 is the first
        // argument that push() passes to push_packet.
        EXPECT_EQ(written.src_cid, 2u);
        EXPECT_EQ(written.dst_cid, 3u);
        EXPECT_EQ(written.src_port, c.header.src_port);
        EXPECT_EQ(written.dst_port, c.header.dst_port);
        EXPECT_EQ(written.len, c.header.len);
        EXPECT_EQ(written.type, c.header.type);
        EXPECT_EQ(written.op, c.header.op);
        EXPECT_EQ(written.flags, 0u);
        EXPECT_EQ(written.buf_alloc, c.header.buf_alloc);
        EXPECT_EQ(written.fwd_cnt, c.header.fwd_cnt);
        if (c.result) {
            EXPECT_EQ(f.arena.memory().read_obj<std::int32_t>(data).value(), *c.result);
        }
        // An item written to a buffer must not be queued as well, or the guest would get it twice.
        EXPECT_TRUE(f.rxq.lock()->empty());
    }
}

// A chain the device cannot write to is still taken from the queue and handed back with length 0.
// The item is not moved to the pending queue, so it does not wait for a better buffer.
TEST(MuxerRxTest, AnInvalidReceiveChainIsReturnedEmptyAndTheItemLost) {
    RxFixture f;
    f.driver.add({{f.arena.allocate(44), 44, false}});  // not device-writable
    f.push(MuxerRx{.kind = MuxerRx::Kind::Reset, .local_port = 1, .peer_port = 2});
    const auto used = f.driver.take_used();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].len, 0u);
    EXPECT_TRUE(f.rxq.lock()->empty());
}

}  // namespace
}  // namespace devices::virtio::vsock

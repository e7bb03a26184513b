// Vsock packets laid over receive and transmit chains in guest memory.

#include "devices/virtio/vsock/packet.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "support/virtqueue_driver.hpp"

namespace devices::virtio::vsock {
namespace {

using test_support::Buffer;
using test_support::DriverQueue;
using test_support::GuestArena;

// Builds vsock packets over descriptor chains and checks which guest memory they refer to, or
// which error they give. The driver half adds a chain, the device half pops it, and the popped
// chain goes to from_rx_chain or from_tx_chain. Both halves work on the same arena, so a test can
// compare a packet's view with the guest address it laid out itself.
struct ChainFixture {
    GuestArena arena;
    DriverQueue driver{arena, 16};
    Queue queue = test_support::device_queue(driver);

    // Adds and pops in one step, so no earlier chain is left in the queue and the one returned is
    // made of these buffers.
    DescriptorChain chain(std::initializer_list<Buffer> buffers) {
        driver.add(buffers);
        auto head = queue.pop(arena.memory());
        EXPECT_TRUE(head);
        return *head;
    }
    // Writes only the length field, at offset 24, behind two 8-byte CIDs and two 4-byte ports.
    // Transmit packets take their payload length from there, so it has to be in guest memory
    // before the chain is parsed.
    GuestAddress header_with_len(std::uint32_t len, std::uint32_t size = 44) {
        const GuestAddress at = arena.allocate(size);
        EXPECT_TRUE(arena.memory().write_obj(at + 24, len));
        return at;
    }
};

// Checks a packet made from a chain against the error expected (none: it must be made); whether
// there is a packet to check further.
bool made_as_expected(const std::expected<VsockPacket, VsockError>& packet,
                      std::optional<VsockError::Kind> error, std::uint32_t error_value) {
    if (!error) {
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a result that holds a packet.
        EXPECT_TRUE(packet) << packet.error().text();
        return packet.has_value();
    }
    EXPECT_FALSE(packet);
    // A packet where an error was expected has no error() to read, so the checks below must not be
    // reached.
    if (packet) return false;
    EXPECT_EQ(packet.error().kind, *error);
    EXPECT_EQ(packet.error().value, error_value);
    // False even when the error is the right one: the caller uses the answer to skip checks that
    // need a packet.
    return false;
}

// A second descriptor is used for the data even when the head has room of its own: a head of 100
// bytes with a second of 50 gives 50. Without one, the data follows the header in the head, so
// 4096 bytes leave 4096 - 44 = 4052.
TEST(VsockPacketTest, ReceiveChainsFindTheirDataBuffer) {
    struct Case {
        const char* name;
        std::uint32_t head_len;
        bool head_writable;
        std::optional<std::uint32_t> second_len;  // a second descriptor of this length
        std::optional<VsockError::Kind> error;
        std::uint32_t error_value;
        std::uint64_t data_offset;  // from the head (0: the second descriptor)
        std::uint32_t data_len;
    };
    const Case cases[] = {
        {"header alone, data in the second descriptor", 44, true, 100, {}, 0, 0, 100},
        {"header alone without a second descriptor", 44, true, {}, VsockError::Kind::BufDescMissing, 0, 0, 0},
        {"one 4 KiB descriptor", 4096, true, {}, {}, 0, 44, 4052},
        {"a longer head still uses the second descriptor", 100, true, 50, {}, 0, 0, 50},
        {"a read-only head", 4096, false, {}, VsockError::Kind::UnwritableDescriptor, 0, 0, 0},
        {"a head shorter than the header", 40, true, 100, VsockError::Kind::HdrDescTooSmall, 40, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChainFixture f;
        const GuestAddress head = f.arena.allocate(c.head_len);
        // Allocates one byte when the case has no second descriptor, so that the address exists;
        // the chain then leaves it out.
        const GuestAddress second = f.arena.allocate(c.second_len.value_or(1));
        auto chain = c.second_len
                         ? f.chain({{head, c.head_len, c.head_writable}, {second, *c.second_len, false}})
                         : f.chain({{head, c.head_len, c.head_writable}});
        auto packet = VsockPacket::from_rx_chain(chain);
        if (!made_as_expected(packet, c.error, c.error_value)) continue;
        ASSERT_TRUE(packet->buf());
        const auto expected_start = c.data_offset == 0 ? second : head + c.data_offset;
        // Compares host addresses, which shows that the buffer is a view of guest memory and not a
        // copy.
        EXPECT_EQ(packet->buf()->data(), f.arena.memory().slice(expected_start, 1)->data());
        EXPECT_EQ(packet->buf()->size(), c.data_len);
    }
}

// The header's length field is checked against the limit of 65536 and against the data descriptor.
// In the case one byte above the limit the descriptor is 65537 bytes long as well, so only the
// limit can refuse it.
TEST(VsockPacketTest, TransmitChainsCheckTheLengthAgainstTheData) {
    struct Case {
        const char* name;
        std::uint32_t len;
        std::optional<std::uint32_t> data_len;
        bool data_writable;
        std::optional<VsockError::Kind> error;
        // Only InvalidPktLen carries a value here, the refused length; the other errors leave it
        // 0.
        std::uint32_t error_value;
        std::optional<std::uint32_t> buffer;  // the payload view's length, none for no view
    };
    const Case cases[] = {
        {"len 0 ignores a second descriptor", 0, 100, false, {}, 0, {}},
        {"the largest payload", 65536, 65536, false, {}, 0, 65536},
        {"one byte above the largest", 65537, 65537, false, VsockError::Kind::InvalidPktLen, 65537, {}},
        {"a larger descriptor is cut to len", 60, 100, false, {}, 0, 60},
        {"a descriptor shorter than len", 120, 100, false, VsockError::Kind::BufDescTooSmall, 0, {}},
        {"payload without a descriptor", 10, {}, false, VsockError::Kind::BufDescMissing, 0, {}},
        {"a device-writable payload", 10, 100, true, VsockError::Kind::UnreadableDescriptor, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChainFixture f;
        const GuestAddress header = f.header_with_len(c.len);
        const GuestAddress data = f.arena.allocate(c.data_len.value_or(1));
        auto chain = c.data_len ? f.chain({{header, 44}, {data, *c.data_len, c.data_writable}})
                                : f.chain({{header, 44}});
        auto packet = VsockPacket::from_tx_chain(chain);
        if (!made_as_expected(packet, c.error, c.error_value)) continue;
        // With length 0 there is no view at all, which differs from a view of size 0, even if a
        // second descriptor is present.
        ASSERT_EQ(packet->buf().has_value(), c.buffer.has_value());
        if (c.buffer) {
            // The view has the header's length, not the descriptor's: 60 from a descriptor of 100
            // bytes.
            EXPECT_EQ(packet->buf()->size(), *c.buffer);
            EXPECT_EQ(packet->buf()->data(), f.arena.memory().slice(data, 1)->data());
        }
    }
}

TEST(VsockPacketTest, TransmitHeadErrors) {
    ChainFixture f;
    auto writable = VsockPacket::from_tx_chain(f.chain({{f.header_with_len(0), 44, true}}));
    ASSERT_FALSE(writable);
    EXPECT_EQ(writable.error().text(), "UnreadableDescriptor");
    // One byte short of the 44-byte header. The memory behind it is still 44 bytes, so the
    // descriptor's length alone causes the error, and the text repeats it.
    auto short_head = VsockPacket::from_tx_chain(f.chain({{f.header_with_len(0), 43}}));
    ASSERT_FALSE(short_head);
    EXPECT_EQ(short_head.error().text(), "HdrDescTooSmall(43)");
    // A header that runs off guest memory.
    const GuestAddress end = 16 << 20;
    // The descriptor claims the full 44 bytes, so it passes the length check, but only 20 of them
    // lie before the end and 24 beyond it.
    auto outside = VsockPacket::from_tx_chain(f.chain({{end - 20, 44}}));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind, VsockError::Kind::GuestMemoryMmap);
}

TEST(VsockPacketTest, FieldsAreLittleEndianAtTheirOffsetsInGuestMemory) {
    ChainFixture f;
    const GuestAddress head = f.arena.allocate(4096);
    // The chain is a temporary that ends with this statement, while the packet is used to write
    // and read the header for the rest of the test.
    auto packet = VsockPacket::from_rx_chain(f.chain({{head, 4096, true}}));
    ASSERT_TRUE(packet);
    // The values have distinct bytes where they can, so a swapped order or a wrong offset changes
    // what is read back.
    packet->set_src_cid(0x0102030405060708).set_dst_cid(3).set_src_port(0x11223344).set_dst_port(11000);
    packet->set_len(0xa0b0c0d0).set_type(TYPE_DGRAM).set_op(OP_CREDIT_UPDATE).set_flags(3);
    packet->set_buf_alloc(0x800000).set_fwd_cnt(0xfffffffe);
    const auto bytes = f.arena.get(head, 44);
    // Puts a value together byte by byte, lowest first, so the result does not depend on the
    // host's byte order. For at(16, 4) the bytes 44 33 22 11 give 0x11223344.
    auto at = [&](std::size_t offset, std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[offset + i]} << (8 * i);
        return value;
    };
    EXPECT_EQ(at(0, 8), 0x0102030405060708u);
    EXPECT_EQ(at(8, 8), 3u);
    EXPECT_EQ(at(16, 4), 0x11223344u);
    EXPECT_EQ(at(20, 4), 11000u);
    EXPECT_EQ(at(24, 4), 0xa0b0c0d0u);
    // Type and operation are compared with plain numbers, which also pins the values of TYPE_DGRAM
    // and OP_CREDIT_UPDATE that the guest sees.
    EXPECT_EQ(at(28, 2), 3u);
    EXPECT_EQ(at(30, 2), 6u);
    EXPECT_EQ(at(32, 4), 3u);
    EXPECT_EQ(at(36, 4), 0x800000u);
    EXPECT_EQ(at(40, 4), 0xfffffffeu);
    // The getters must agree with the setters, also for a value close to the top of 32 bits.
    EXPECT_EQ(packet->fwd_cnt(), 0xfffffffeu);
    EXPECT_EQ(packet->src_cid(), 0x0102030405060708u);
}

}  // namespace
}  // namespace devices::virtio::vsock

/*
 * Turns control items into vsock packets in the guest's receive buffers. `push_packet` writes an
 * item straight into a free buffer, or parks it in a bounded queue that the device's receive path
 * drains later through the same `write_to_packet`. One item fills one buffer, and the packet's
 * data length must be set before the used length is computed from it.
 */
#include "devices/virtio/vsock/muxer_rxq.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "vmm_base/logging.hpp"

namespace devices::virtio::vsock {

namespace {
constexpr std::string_view kTarget = "devices::virtio::vsock::muxer";

// Does no bounds check: the caller makes sure that four bytes fit at `at`. The volatile copy is
// used because the target is memory the guest can access at the same time.
void put_le(std::span<std::uint8_t> buf, std::size_t at, std::uint32_t value) {
    vmm::memory::volatile_copy_to(buf.data() + at, reinterpret_cast<const std::uint8_t*>(&value), 4);
}
}  // namespace

void MuxerRx::write_to_packet(std::uint64_t guest_cid, VsockPacket& packet) const {
    packet.set_src_cid(kHostCid).set_dst_cid(guest_cid).set_src_port(local_port).set_dst_port(peer_port);
    // The buffer may hold old contents, so fields without a meaning for this item are written as
    // zero, not skipped.
    packet.set_flags(0);
    auto stream = [&](std::uint16_t op, std::uint32_t buf_alloc, std::uint32_t fwd) {
        packet.set_op(op).set_type(TYPE_STREAM).set_len(0).set_buf_alloc(buf_alloc).set_fwd_cnt(fwd);
    };
    const auto buffer = packet.buf();
    // A chain without a data part counts as length 0, which makes the size checks below skip the
    // payload.
    const std::uint32_t buffer_len = buffer ? static_cast<std::uint32_t>(buffer->size()) : 0;
    auto dgram = [&] {
        // The announced length is the whole data buffer, not the bytes written: with a 4096-byte
        // buffer a connect answer says 4096 though its result takes 4.
        packet.set_op(OP_RW).set_type(TYPE_DGRAM).set_len(buffer_len).set_buf_alloc(0).set_fwd_cnt(0);
    };
    switch (kind) {
        case Kind::Reset:
            stream(OP_RST, 0, 0);
            break;
        case Kind::OpRequest:
            stream(OP_REQUEST, kHostBufAlloc, 0);
            break;
        case Kind::OpResponse:
            stream(OP_RESPONSE, kHostBufAlloc, 0);
            break;
        case Kind::CreditRequest:
            stream(OP_CREDIT_REQUEST, kHostBufAlloc, fwd_cnt);
            break;
        case Kind::CreditUpdate:
            stream(OP_CREDIT_UPDATE, kHostBufAlloc, fwd_cnt);
            break;
        case Kind::ConnectResponse:
        case Kind::ListenResponse:
        case Kind::AcceptResponse:
            dgram();
            // The cast keeps the bit pattern of a negative result: -111 goes out as 0xFFFFFF91.
            if (buffer_len >= 4) put_le(*buffer, 0, static_cast<std::uint32_t>(result));
            break;
        case Kind::GetnameResponse: {
            dgram();
            std::uint16_t family = 0;
            std::memcpy(&family, getname.addr.data(), 2);
            // A unix address is copied at its stored length if that lies between 2, the family
            // field alone, and 110, the size of `sockaddr_un` on Linux. Otherwise the whole
            // 128-byte area is copied.
            const std::size_t n = family == AF_UNIX && getname.unix_len >= 2 && getname.unix_len <= 110
                                      ? getname.unix_len
                                      : getname.addr.size();
            // Both limits count. A 20-byte unix address needs only 28 bytes but still requires
            // 132, while the full 128-byte area requires 136. In a smaller buffer nothing is
            // written.
            if (buffer_len >= 132 && buffer_len >= 8 + n) {
                put_le(*buffer, 0, static_cast<std::uint32_t>(getname.result));
                put_le(*buffer, 4, getname.addr_len);
                vmm::memory::volatile_copy_to(buffer->data() + 8, getname.addr.data(), n);
            }
            break;
        }
    }
}

SharedMuxerRxQ make_muxer_rxq() { return vmm::utils::make_locked<std::deque<MuxerRx>>(); }

void push_packet(std::uint64_t guest_cid, const MuxerRx& item, const SharedMuxerRxQ& rxq,
                 const SharedQueue& queue_rx, const GuestMemory& memory) {
    {
        auto queue = queue_rx.lock();
        if (auto head = queue->pop(memory)) {
            std::uint32_t used = 0;
            if (auto packet = VsockPacket::from_rx_chain(*head)) {
                item.write_to_packet(guest_cid, *packet);
                // Stays 0 for a chain that cannot be parsed, which is handed back without a
                // packet.
                used = packet->len() + static_cast<std::uint32_t>(kPacketHeaderSize);
            }
            if (auto added = queue->add_used(memory, head->index, used); !added) {
                VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "failed to add used elements to the queue: {}",
                                added.error().debug_text());
            }
            return;
        }
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "couldn't push pkt to queue, adding it to rxq");
    }
    // The receive queue's lock ended with the block above. `process_rx` takes this lock while
    // holding that one, so taking them nested the other way round here could deadlock.
    auto pending = rxq.lock();
    if (pending->size() < kMuxerRxQCapacity) pending->push_back(item);
}

}  // namespace devices::virtio::vsock

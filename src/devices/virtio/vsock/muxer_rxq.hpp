#pragma once

// Control packets from the host to the guest: one MuxerRx item each, written into a free receive
// buffer at once, or kept in the bounded MuxerRxQ until the receive path finds one.

#include <array>
#include <cstdint>
#include <deque>
#include <unordered_set>

#include "devices/virtio/queue.hpp"
#include "devices/virtio/vsock/packet.hpp"
#include "vmm_base/utils/locked.hpp"

namespace devices::virtio::vsock {

// The receive buffer size the host advertises on every stream packet it sends.
inline constexpr std::uint32_t kHostBufAlloc = 0x800000;
inline constexpr std::size_t kMuxerRxQCapacity = 256;

struct TsiGetnameRsp {
    std::int32_t result = 0;
    std::uint32_t addr_len = 0;
    // A socket-address area; the first two bytes are the family.
    std::array<std::uint8_t, 128> addr{};
    // The stored length of a unix-domain address (meaningful for AF_UNIX only).
    std::uint32_t unix_len = 0;
};

struct MuxerRx {
    enum class Kind : std::uint32_t {
        Reset = 0,
        GetnameResponse = 1,
        ConnectResponse = 2,
        OpRequest = 3,
        OpResponse = 4,
        CreditRequest = 5,
        CreditUpdate = 6,
        ListenResponse = 7,
        AcceptResponse = 8,
    };
    Kind kind;
    std::uint32_t local_port = 0;
    std::uint32_t peer_port = 0;
    std::uint32_t fwd_cnt = 0;  // CreditRequest, CreditUpdate
    std::int32_t result = 0;    // ConnectResponse, ListenResponse, AcceptResponse
    TsiGetnameRsp getname{};    // GetnameResponse

    // Fills the packet's header (and, for the datagram answers, its data) for this item.
    void write_to_packet(std::uint64_t guest_cid, VsockPacket& packet) const;
};

using SharedQueue = vmm::utils::Locked<Queue>;
using SharedRxWaiters = vmm::utils::Locked<std::unordered_set<std::uint64_t>>;
using SharedMuxerRxQ = vmm::utils::Locked<std::deque<MuxerRx>>;

SharedMuxerRxQ make_muxer_rxq();

// Sends `item` to the guest now, or keeps it in `rxq` when no receive buffer is free (dropping it
// silently when 256 items already wait). Raises no interrupt: the caller does.
void push_packet(std::uint64_t guest_cid, const MuxerRx& item, const SharedMuxerRxQ& rxq,
                 const SharedQueue& queue_rx, const GuestMemory& memory);

}  // namespace devices::virtio::vsock

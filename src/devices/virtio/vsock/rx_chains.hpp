#pragma once

// The receive loop the proxies share: the guest's free receive chains, one by one, filled from a
// host socket.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "devices/virtio/vsock/unix.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::vsock {

struct RxFillResult {
    bool have_used = false;   // a chain went back to the guest
    bool no_buffers = false;  // stopped for want of a free chain
};

// Offers each free receive chain's packet and data buffer to `fill`, which writes the packet
// (header and payload) and answers its payload size, or nothing to put the chain back and stop.
// A chain that is not a receive packet goes back unused. With no free chain left, the proxy
// `id` waits for the guest to post some (`waiting_rx_buffers` set, `id` among the waiters).
// `limit_queue_errors`: the log of malformed chains is rate-limited.
template <typename Fill>
RxFillResult fill_rx_chains(const GuestLink& link, std::uint64_t id, std::string_view target,
                            bool limit_queue_errors, bool& waiting_rx_buffers, Fill fill) {
    RxFillResult result;
    auto queue = link.queue_rx.lock();
    for (;;) {
        auto head = queue->pop(link.memory);
        if (!head) {
            // Registered while the receive queue is locked: a notification for buffers posted
            // after this pop finds the id. Polled again then, instead of spinning on a readable
            // socket.
            result.no_buffers = true;
            waiting_rx_buffers = true;
            link.rx_waiters.lock()->insert(id);
            break;
        }
        auto packet = VsockPacket::from_rx_chain(*head);
        if (!packet) {
            if (limit_queue_errors) {
                VMM_LOG_LIMITED(vmm::LogLevel::Debug, target, "recv_pkt: RX queue error: {}",
                                packet.error().text());
            } else {
                vmm::log_debug(target, "recv_pkt: RX queue error: {}", packet.error().text());
            }
            (void)queue->add_used(link.memory, head->index, 0);
            continue;
        }
        if (!packet->buf()) {
            vmm::log_debug(target, "recv_pkt: pkt without buf");
            queue->undo_pop();
            break;
        }
        const std::optional<std::uint32_t> count = fill(*packet, *packet->buf());
        if (!count) {
            queue->undo_pop();
            break;
        }
        result.have_used = true;
        if (auto added = queue->add_used(link.memory, head->index, *count + kPacketHeaderSize); !added) {
            vmm::log_error(target, "failed to add used elements to the queue: {}",
                           added.error().debug_text());
        }
    }
    vmm::log_debug(target, "recv_pkt: have_used={}", result.have_used);
    return result;
}

// How reading a host stream into one receive buffer ended.
enum class StreamRead : std::uint8_t { Data, NoCredit, Error, Closed };

// Reads the host stream `fd` into `buffer`, no more than the guest's `credit`; with Data, how
// many bytes it read.
inline std::pair<StreamRead, std::uint32_t> read_within_credit(int fd, std::span<std::uint8_t> buffer,
                                                               std::uint32_t credit,
                                                               std::string_view target) {
    const std::size_t max_len = std::min<std::size_t>(credit, buffer.size());
    vmm::log_debug(target, "recv_to_pkt: peer_avail_credit={}, buf.len={}, max_len={}", credit, buffer.size(),
                   max_len);
    if (max_len == 0) return {StreamRead::NoCredit, 0};
    const ssize_t n = ::recv(fd, buffer.data(), max_len, MSG_DONTWAIT);
    if (n < 0) {
        vmm::log_debug(target, "recv_pkt: recv error: {}", vmm::os_error_text(errno));
        return {StreamRead::Error, 0};
    }
    if (n == 0) return {StreamRead::Closed, 0};
    return {StreamRead::Data, static_cast<std::uint32_t>(n)};
}

}  // namespace devices::virtio::vsock

/*
 * Sends guest datagrams through a host datagram socket and copies what that socket receives into
 * guest receive buffers. There are two ways to send: connect fixes the peer for sendmsg, or
 * sendto_addr stores a destination that sendto_data then uses, so the address has to arrive before
 * the data. The methods never touch the polling set themselves but return the change they want in
 * a ProxyUpdate. Receiving starts after a connect or the first bind, pauses when the guest has no
 * free buffers, and resumes through rx_buffers_posted.
 */
#include "devices/virtio/vsock/tsi_dgram.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "devices/virtio/vsock/rx_chains.hpp"
#include "devices/virtio/vsock/tsi_stream.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::vsock {

namespace {
constexpr std::string_view kTarget = "devices::virtio::vsock::tsi_dgram";

std::span<const std::uint8_t> data_of(const VsockPacket& packet) {
    const auto buffer = packet.buf();
    if (!buffer) return {};
    return buffer->first(std::min<std::size_t>(buffer->size(), packet.len()));
}
}  // namespace

std::expected<std::unique_ptr<UdpProxy>, ProxyError> UdpProxy::create(std::uint64_t id, GuestLink link,
                                                                      std::uint16_t family,
                                                                      std::uint32_t peer_port) {
    // No reuse option is set, unlike for stream sockets.
    auto fd = tsi_socket(id, family, SOCK_DGRAM, false);
    if (!fd) return std::unexpected(fd.error());
    return std::unique_ptr<UdpProxy>(new UdpProxy(id, std::move(link), std::move(*fd), peer_port));
}

std::optional<ProxyUpdate> UdpProxy::connect(const VsockPacket& packet, const TsiConnectReq& request) {
    vmm::log_debug(kTarget, "connect: addr={}", request.addr.debug_text());
    std::int32_t result = 0;
    // On a datagram socket this only records the peer, so there is no in-progress state to track,
    // and the response goes out before returning, whether it worked or not.
    if (::connect(fd_.get(), request.addr.get(), request.addr.length()) == 0) {
        vmm::log_debug(kTarget, "connect: Connected");
        status_ = ProxyStatus::Connected;
    } else {
        result = -errno;
        vmm::log_debug(kTarget, "Error connecting: {}", vmm::os_error_text(-result));
    }
    peer_buf_alloc_ = packet.buf_alloc();
    peer_fwd_cnt_ = packet.fwd_cnt();
    link_.push(MuxerRx{.kind = MuxerRx::Kind::ConnectResponse,
                       .local_port = packet.dst_port(),
                       .peer_port = packet.src_port(),
                       .result = result});
    ProxyUpdate update;
    // A bound socket is already polled for input since sendto_addr, so it is not registered again.
    if (result == 0 && !bound_) update.polling = Polling{id_, fd_.get(), EventSet(EventSet::IN)};
    update.signal_queue = true;
    return update;
}

// Returns true even on failure, because the reply it pushes already carries the error; false would
// make the muxer push a second one.
bool UdpProxy::getpeername(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "process_getpeername");
    TsiGetnameRsp reply;
    socklen_t len = reply.addr.size();
    const auto zero_address = [&] {
        reply.addr.fill(0);
        reply.addr[0] = AF_INET;
    };
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(reply.addr.data()), &len) != 0) {
        reply.result = -errno;
        // The failed call may have left the area partly written, so it is reset before it goes to
        // the guest.
        zero_address();
    } else if (len < 2 || len > 128) {
        reply.result = -EINVAL;
        zero_address();
    }
    std::uint16_t family = 0;
    std::memcpy(&family, reply.addr.data(), 2);
    // 110 is the size of a full unix address, 2 bytes of family and 108 of path. Such an address
    // keeps its real length, while anything else is reported as the whole area: an IPv4 peer of 16
    // bytes gives addr_len 128, where the stream proxy would give 16.
    if (reply.result == 0 && family == AF_UNIX && len <= 110) {
        reply.addr_len = len;
        reply.unix_len = len;
    } else {
        reply.addr_len = 128;
    }
    link_.push(MuxerRx{.kind = MuxerRx::Kind::GetnameResponse,
                       .local_port = packet.dst_port(),
                       .peer_port = packet.src_port(),
                       .getname = reply});
    return true;
}

// Needs a connected socket. The result is only logged: a datagram that cannot be sent is lost, and
// the guest is not told.
ProxyUpdate UdpProxy::sendmsg(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "sendmsg");
    std::int64_t result = -EINVAL;
    const auto data = data_of(packet);
    if (!data.empty()) {
        const ssize_t sent = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            result = -errno;
        } else {
            tx_cnt_ += static_cast<std::uint32_t>(sent);
            result = sent;
        }
    }
    vmm::log_debug(kTarget, "sendmsg ret={}", result);
    return {};
}

std::optional<ProxyUpdate> UdpProxy::sendto_addr(const TsiSendtoAddr& request) {
    vmm::log_debug(kTarget, "sendto_addr: addr={}", request.addr.debug_text());
    // Stays in force for each later sendto_data until another request replaces it, even if the
    // bind below fails.
    sendto_addr_ = request.addr;
    ProxyUpdate update;
    // Port 0 lets the kernel pick a free port, on which replies can then arrive, and input polling
    // starts with it. If the bind fails, bound_ stays false and the next request tries again.
    if (!bound_) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) == 0) {
            bound_ = true;
            update.polling = Polling{id_, fd_.get(), EventSet(EventSet::IN)};
        } else {
            vmm::log_debug(kTarget, "couldn't bind socket: {}", vmm::os_error_text(errno));
        }
    }
    return update;
}

void UdpProxy::sendto_data(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "sendto_data");
    peer_buf_alloc_ = packet.buf_alloc();
    peer_fwd_cnt_ = packet.fwd_cnt();
    const auto data = data_of(packet);
    if (!sendto_addr_) {
        vmm::log_debug(kTarget, "sendto_data without sendto_addr");
        return;
    }
    if (data.empty()) {
        vmm::log_debug(kTarget, "sendto_data pkt without buffer");
        return;
    }
    const ssize_t sent = ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, sendto_addr_->get(),
                                  sendto_addr_->length());
    if (sent < 0) {
        vmm::log_debug(kTarget, "error in sendto: {}", vmm::os_error_text(errno));
    } else {
        // Counts bytes the socket took and wraps at 32 bits; packets to the guest carry it as
        // fwd_cnt.
        tx_cnt_ += static_cast<std::uint32_t>(sent);
    }
}

ProxyUpdate UdpProxy::update_credit(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "update_credit: buf_alloc={} rx_cnt={} fwd_cnt={}", packet.buf_alloc(), rx_cnt_,
                   packet.fwd_cnt());
    peer_buf_alloc_ = packet.buf_alloc();
    peer_fwd_cnt_ = packet.fwd_cnt();
    ProxyUpdate update;
    update.polling = Polling{id_, fd_.get(), EventSet(EventSet::IN)};
    return update;
}

// Closes nothing here; the socket is closed when the proxy that owns it is destroyed.
ProxyUpdate UdpProxy::release() {
    vmm::log_debug(kTarget, "release");
    ProxyUpdate update;
    update.remove = ProxyRemoval::Deferred;
    return update;
}

ProxyUpdate UdpProxy::rx_buffers_posted() {
    ProxyUpdate update;
    // Polling changes only if the receive path had stopped for lack of buffers; otherwise the
    // empty update leaves it alone.
    if (!waiting_rx_buffers_) return update;
    waiting_rx_buffers_ = false;
    update.polling = Polling{id_, fd_.get(), EventSet(EventSet::IN)};
    return update;
}

ProxyUpdate UdpProxy::process_event(EventSet events) {
    ProxyUpdate update;
    // Comes first and returns, so input reported in the same event is not read.
    if (events.contains(EventSet::HANG_UP)) {
        update.remove = ProxyRemoval::Deferred;
        return update;
    }
    if (events.contains(EventSet::IN)) {
        const auto filled = fill_rx_chains(
            link_, id_, kTarget, false, waiting_rx_buffers_,
            [&](VsockPacket& packet, std::span<std::uint8_t> buffer) -> std::optional<std::uint32_t> {
                // Takes one datagram per call. One longer than the buffer is cut and its rest is
                // lost, as datagram sockets do; with nothing left to read, the error ends the
                // filling.
                const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
                if (n < 0) {
                    vmm::log_debug(kTarget, "recv_pkt: recv error: {}", vmm::os_error_text(errno));
                    return std::nullopt;
                }
                if (n == 0) {
                    status_ = ProxyStatus::Closed;
                    return std::nullopt;
                }
                const auto count = static_cast<std::uint32_t>(n);
                vmm::log_debug(kTarget, "recv cnt={}", count);
                rx_cnt_ += count;
                vmm::log_debug(kTarget, "init_pkt: id={}, src_port={}, dst_port={}", id_, 0, peer_port_);
                packet.set_src_cid(link_.cid).set_dst_cid(kHostCid).set_src_port(0).set_dst_port(peer_port_);
                packet.set_len(count)
                    .set_type(TYPE_DGRAM)
                    .set_op(OP_RW)
                    .set_buf_alloc(kHostBufAlloc)
                    .set_fwd_cnt(tx_cnt_);
                vmm::log_debug(kTarget, "recv_pkt: pushing packet with {} bytes", count + kPacketHeaderSize);
                return count;
            });
        // Polling stops while the guest has no buffers. The unread datagram would otherwise report
        // input again and again; rx_buffers_posted turns it back on.
        if (filled.no_buffers) update.polling = Polling{id_, fd_.get(), EventSet()};
        update.signal_queue = filled.have_used;
    }
    // This class asks only for IN or for nothing.
    if (events.contains(EventSet::OUT)) vmm::log_error(kTarget, "EventSet::OUT unexpected");
    return update;
}

}  // namespace devices::virtio::vsock

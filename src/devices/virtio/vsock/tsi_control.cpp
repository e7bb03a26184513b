// The impersonation channel's control requests: the guest asks, on eight datagram ports of the
// host CID, for host sockets to be created and driven on its behalf.

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "devices/virtio/vsock/muxer.hpp"
#include "devices/virtio/vsock/tsi_dgram.hpp"
#include "devices/virtio/vsock/tsi_stream.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::vsock {

namespace {
constexpr std::string_view kTarget = "devices::virtio::vsock::muxer";

// Gives the bytes the packet really carries: the smaller of its buffer and its length field. A
// packet with no buffer gives an empty span, so the size checks of the callers turn it down
// without a case of its own.
std::span<const std::uint8_t> payload(const VsockPacket& packet) {
    const auto buffer = packet.buf();
    if (!buffer) return {};
    return buffer->first(std::min<std::size_t>(buffer->size(), packet.len()));
}

// Copies with memcpy because the payload need not be aligned for a 32-bit load. Nothing is checked
// here: the caller must already know that at + 4 bytes are present.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Swaps the two ports, so the reply seems to come from the control port the guest wrote to and
// reaches the port it wrote from.
MuxerRx answer(MuxerRx::Kind kind, const VsockPacket& packet, std::int32_t result) {
    return MuxerRx{
        .kind = kind, .local_port = packet.dst_port(), .peer_port = packet.src_port(), .result = result};
}

// Takes the map lock itself, so it must not be called by a thread that already holds it.
std::size_t proxy_count(ProxyMap& proxies) {
    std::shared_lock lock(proxies.lock);
    return proxies.proxies.size();
}
}  // namespace

// Checks the request, opens the host socket while no map lock is held, and only then puts the
// proxy in the map. The guest gets no answer either way: a refused or failed creation is logged at
// most, and later requests then find no new proxy under this id.
void VsockMuxer::tsi_proxy_create(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "proxy create request");
    const auto bytes = payload(packet);
    // The layout is a 4-byte port, a 2-byte family and a 2-byte type; only the first six bytes are
    // required.
    if (bytes.size() < 6) return;
    const std::uint32_t peer_port = read_u32(bytes, 0);
    std::uint16_t family = 0;
    std::memcpy(&family, bytes.data() + 4, 2);
    std::uint16_t type = 0;
    // Copies as much of the type as was sent. With exactly 6 bytes nothing is copied and the type
    // stays 0, which matches neither kind below and ends as an unknown type.
    std::memcpy(&type, bytes.data() + 6, std::min<std::size_t>(bytes.size() - 6, 2));
    vmm::log_debug(kTarget, "proxy create request: peer_port={}, type={}", peer_port, type);
    if (!memory_) {
        vmm::log_error(kTarget, "proxy creation without mem");
        return;
    }
    if (!queue_rx_) {
        vmm::log_error(kTarget, "stream proxy creation without stream queue");
        return;
    }
    // The same pair of peer port and PROXY_LOCAL_PORT is used by the connect, sendto, listen and
    // accept requests, which is how they find this proxy again.
    const std::uint64_t id = connection_id(peer_port, PROXY_LOCAL_PORT);
    const bool unix_family = family == AF_UNIX;
    // A family that is neither unix nor inet passes both feature checks below and is refused by
    // tsi_socket with InvalidFamily.
    const bool inet_family = family == AF_INET || family == AF_INET6;
    std::unique_ptr<Proxy> proxy;
    if (type == SOCK_DGRAM) {
        vmm::log_debug(kTarget, "proxy create dgram");
        if (unix_family && (tsi_features_ & HIJACK_UNIX) == 0) {
            vmm::log_warn(kTarget, "rejecting dgram unix proxy because HIJACK_UNIX is disabled");
            return;
        }
        if (inet_family && (tsi_features_ & HIJACK_INET) == 0) {
            vmm::log_warn(kTarget, "rejecting dgram inet proxy because HIJACK_INET is disabled");
            return;
        }
        auto created = UdpProxy::create(id, *link(), family, peer_port);
        if (!created) {
            vmm::log_debug(kTarget, "error creating udp proxy: {}", created.error().text());
            return;
        }
        proxy = std::move(*created);
    } else if (type == SOCK_STREAM) {
        vmm::log_debug(kTarget, "proxy create stream");
        if (unix_family && (tsi_features_ & HIJACK_UNIX) == 0) {
            vmm::log_warn(kTarget, "rejecting stream unix proxy because HIJACK_UNIX is disabled");
            return;
        }
        if (inet_family && (tsi_features_ & HIJACK_INET) == 0) {
            vmm::log_warn(kTarget, "rejecting stream inet proxy because HIJACK_INET is disabled");
            return;
        }
        // The source port of this request becomes the proxy's control port, to which it later
        // sends its connect and accept answers.
        auto created = TcpProxy::create(id, *link(), family, PROXY_LOCAL_PORT, peer_port, packet.src_port(),
                                        tsi_unix_dir_);
        if (!created) {
            vmm::log_debug(kTarget, "error creating tcp proxy: {}", created.error().text());
            return;
        }
        proxy = std::move(*created);
    } else {
        vmm::log_debug(kTarget, "unknown type on connection request");
        return;
    }
    // Declared outside the locked block so that its reference to the old cell is dropped after the
    // map lock. If it is the last one, closing the socket and removing a unix socket name do not
    // hold up other users of the map.
    std::shared_ptr<ProxyCell> replaced;
    {
        // Held exclusively from the lookup to the insertion, so the check, the count and the swap
        // all see one state of the map. tsi_proxy_count takes no lock and can run here;
        // proxy_count would lock the same mutex twice.
        std::unique_lock lock(proxies_->lock);
        auto found = proxies_->proxies.find(id);
        const Proxy* existing = found != proxies_->proxies.end() ? found->second->proxy.get() : nullptr;
        const bool impersonated = dynamic_cast<const TcpProxy*>(existing) != nullptr ||
                                  dynamic_cast<const UdpProxy*>(existing) != nullptr;
        // Only an impersonated socket is replaced: a listen-mode port's listener shares the id
        // form, and a guest must not be able to close it.
        if (existing != nullptr && !impersonated) {
            vmm::log_warn(kTarget, "proxy create request for a port in use: {}", peer_port);
            return;
        }
        // A replacement takes the place it frees; a new one needs room.
        if (!impersonated && tsi_proxy_count(*proxies_) >= tsi_proxy_limit_) {
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                            "refusing an impersonation proxy: the guest has {} already", tsi_proxy_limit_);
            return;
        }
        // For a new id, operator[] makes an empty slot and the moved-out pointer is null; for an
        // id in use it is the old cell.
        auto& slot = proxies_->proxies[id];
        replaced = std::move(slot);
        slot = std::make_shared<ProxyCell>(std::move(proxy));
    }
    // The replaced proxy's socket leaves the epoll set as it closes.
}

// Dispatches on the destination port. Requests that are too short or do not parse are dropped
// without an answer. Connect, getname, listen and accept requests that find no proxy are answered
// with an error; sendto and release requests are not.
void VsockMuxer::tsi_control(const VsockPacket& packet) {
    const std::uint32_t port = packet.dst_port();
    const auto bytes = payload(packet);
    // Runs `operation` on the proxy `id` under the map's and the proxy's locks; whether the proxy
    // exists and has the operation.
    auto with_proxy = [&](std::uint64_t id, auto&& operation) -> bool {
        // Kept outside the block because the rest of the update is applied once both locks are
        // dropped.
        std::optional<ProxyUpdate> update;
        {
            // The map lock is shared and always taken before the cell's mutex: requests for
            // different proxies can run side by side, while those for one proxy take turns.
            std::shared_lock lock(proxies_->lock);
            auto cell = proxies_->find(id);
            if (!cell) return false;
            std::lock_guard guard(cell->mutex);
            update = operation(*cell->proxy);
            if (!update) return false;
            // Done while the proxy is still locked, so the polling set matches the state the
            // operation just left and no other request can change it in between.
            apply_polling_now(*epoll_, *update);
        }
        apply_proxy_update(id, std::move(*update));
        return true;
    };
    auto signal = [&] {
        if (interrupt_) interrupt_->signal_used_queue();
    };

    switch (port) {
        case kTsiProxyCreatePort:
            tsi_proxy_create(packet);
            return;
        case kTsiConnectPort: {
            vmm::log_debug(kTarget, "proxy connect request");
            auto request = TsiConnectReq::parse(packet);
            if (!request) return;
            const std::uint64_t id = connection_id(request->peer_port, PROXY_LOCAL_PORT);
            vmm::log_debug(kTarget, "proxy connect request: id={}", id);
            // The address is checked before the proxy is looked up, so a refused one never reaches
            // a socket.
            if (const int refused = check_tsi_address(tsi_unix_dir_, request->addr); refused != 0) {
                push_packet(answer(MuxerRx::Kind::ConnectResponse, packet, refused));
                signal();
                return;
            }
            // When this succeeds the proxy answers for itself, at once or, for a stream connect
            // still in progress, when the socket reports the outcome. The refusal here covers a
            // missing proxy and one that returns no update.
            if (!with_proxy(id, [&](Proxy& proxy) { return proxy.connect(packet, *request); })) {
                push_packet(answer(MuxerRx::Kind::ConnectResponse, packet, -ECONNREFUSED));
            }
            signal();
            return;
        }
        case kTsiGetnamePort: {
            vmm::log_debug(kTarget, "new getname request");
            if (bytes.size() < 12) return;
            const std::uint32_t peer_port = read_u32(bytes, 0), local_port = read_u32(bytes, 4);
            // The local port is read from the request instead of being fixed, so ids with another
            // local port than PROXY_LOCAL_PORT can be asked about too.
            const std::uint64_t id = connection_id(peer_port, local_port);
            vmm::log_debug(kTarget, "new getname request: id={}, peer_port={}, local_port={}", id, peer_port,
                           local_port);
            bool answered = false;
            {
                std::shared_lock lock(proxies_->lock);
                if (auto cell = proxies_->find(id)) {
                    std::lock_guard guard(cell->mutex);
                    answered = cell->proxy->getpeername(packet);
                }
            }
            // A proxy that was found reports its own errors inside its reply, so this fallback is
            // for an id without a proxy, or a proxy that declines. It names AF_INET as the
            // proxies' own error replies do.
            if (!answered) {
                MuxerRx item{.kind = MuxerRx::Kind::GetnameResponse,
                             .local_port = packet.dst_port(),
                             .peer_port = packet.src_port()};
                item.getname.result = -EINVAL;
                item.getname.addr[0] = AF_INET;
                push_packet(item);
            }
            signal();
            return;
        }
        case kTsiSendtoAddrPort: {
            vmm::log_debug(kTarget, "new DGRAM sendto addr: src={}", packet.src_port());
            auto request = TsiSendtoAddr::parse(packet);
            if (!request) return;
            const std::uint64_t id = connection_id(request->peer_port, PROXY_LOCAL_PORT);
            vmm::log_debug(kTarget, "new DGRAM sendto addr: id={}", id);
            // A refused address is never stored: later data has nowhere to go.
            if (check_tsi_address(tsi_unix_dir_, request->addr) != 0) return;
            (void)with_proxy(id, [&](Proxy& proxy) { return proxy.sendto_addr(*request); });
            return;
        }
        case kTsiSendtoDataPort: {
            // The payload is data from its first byte, so the proxy is found by the source port:
            // the guest has to send from the port it named when creating the proxy.
            const std::uint64_t id = connection_id(packet.src_port(), PROXY_LOCAL_PORT);
            vmm::log_debug(kTarget, "DGRAM sendto data: id={} src={}", id, packet.src_port());
            std::shared_lock lock(proxies_->lock);
            if (auto cell = proxies_->find(id)) {
                std::lock_guard guard(cell->mutex);
                cell->proxy->sendto_data(packet);
            }
            return;
        }
        case kTsiListenPort: {
            vmm::log_debug(kTarget, "DGRAM listen request: src={}", packet.src_port());
            auto request = TsiListenReq::parse(packet);
            if (!request) return;
            const std::uint64_t id = connection_id(request->peer_port, PROXY_LOCAL_PORT);
            vmm::log_debug(kTarget, "DGRAM listen request: id={}", id);
            if (const int refused = check_tsi_address(tsi_unix_dir_, request->addr); refused != 0) {
                push_packet(answer(MuxerRx::Kind::ListenResponse, packet, refused));
                signal();
                return;
            }
            // The proxy pushes its own response, even when bind or listen fails; -EPERM is only
            // for a missing proxy or one that returns no update.
            if (!with_proxy(id,
                            [&](Proxy& proxy) { return proxy.listen(packet, *request, host_port_map_); })) {
                push_packet(answer(MuxerRx::Kind::ListenResponse, packet, -EPERM));
            }
            signal();
            return;
        }
        case kTsiAcceptPort: {
            vmm::log_debug(kTarget, "DGRAM accept request: src={}", packet.src_port());
            if (bytes.size() < 8) return;
            const std::uint32_t peer_port = read_u32(bytes, 0), flags = read_u32(bytes, 4);
            const std::uint64_t id = connection_id(peer_port, PROXY_LOCAL_PORT);
            vmm::log_debug(kTarget, "DGRAM accept request: id={}", id);
            // Signals only on failure. A proxy that answers sets signal_queue in its update, and
            // an accept that has to wait has nothing to announce yet.
            if (!with_proxy(id, [&](Proxy& proxy) { return proxy.accept(peer_port, flags); })) {
                push_packet(answer(MuxerRx::Kind::AcceptResponse, packet, -EINVAL));
                signal();
            }
            return;
        }
        case kTsiReleasePort: {
            vmm::log_debug(kTarget, "DGRAM release request: src={}", packet.src_port());
            if (bytes.size() >= 8) {
                const std::uint32_t peer_port = read_u32(bytes, 0), local_port = read_u32(bytes, 4);
                const std::uint64_t id = connection_id(peer_port, local_port);
                vmm::log_debug(kTarget, "DGRAM release request: id={} local_port={} peer_port={}", id,
                               local_port, peer_port);
                // The lambda's return type turns the plain ProxyUpdate of release into the
                // optional that with_proxy tests. Releasing an unknown id is only logged.
                if (!with_proxy(
                        id, [&](Proxy& proxy) -> std::optional<ProxyUpdate> { return proxy.release(); })) {
                    vmm::log_debug(kTarget, "release without proxy: id={}, proxies={}", id,
                                   proxy_count(*proxies_));
                }
            }
            vmm::log_debug(kTarget, "DGRAM release request: proxies={}", proxy_count(*proxies_));
            return;
        }
        default:
            return;
    }
}

}  // namespace devices::virtio::vsock

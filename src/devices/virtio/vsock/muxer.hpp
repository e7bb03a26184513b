#pragma once

// The connection multiplexer: the table of live proxies, the guest-to-host packet path, and
// the application of what a proxy asks for (polling changes, removal, interrupts). Its thread
// (muxer_thread) waits on every proxy's host socket.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "devices/virtio/device.hpp"
#include "devices/virtio/vsock/proxy.hpp"
#include "devices/virtio/vsock/reaper.hpp"
#include "devices/virtio/vsock/tsi_stream.hpp"
#include "devices/virtio/vsock/unix.hpp"
#include "vmm_base/event_manager/epoll.hpp"

namespace devices::virtio::vsock {

struct PortEntry {
    std::string path;
    bool listen = false;
};
// Guest port -> host unix-socket path and listen flag.
using VsockPortMap = std::map<std::uint32_t, PortEntry>;
using HostPortMap = std::map<std::uint16_t, std::uint16_t>;

using SharedEpoll = std::shared_ptr<const vmm::event_manager::Epoll>;

// Applies a polling change to the muxer's epoll instance; failures are ignored.
void update_polling(const vmm::event_manager::Epoll& epoll, const Polling& polling);
// Applies the update's polling change now and takes it out of the update. Called while the
// proxy's mutex is still held: two threads handling the same proxy would otherwise apply their
// changes in the wrong order, leaving a connection unpolled for good.
void apply_polling_now(const vmm::event_manager::Epoll& epoll, ProxyUpdate& update);
// Takes a proxy out of the map now (destroying it once no caller holds it any more).
void remove_proxy(ProxyMap& proxies, std::uint64_t id);

class VsockMuxer {
public:
    VsockMuxer(std::uint64_t cid, VsockPortMap port_map, std::optional<HostPortMap> host_port_map,
               std::uint32_t tsi_features, SharedEpoll epoll)
        : cid_(cid),
          port_map_(std::move(port_map)),
          host_port_map_(std::move(host_port_map)),
          tsi_features_(tsi_features),
          rxq_(make_muxer_rxq()),
          rx_waiters_(vmm::utils::make_locked<std::unordered_set<std::uint64_t>>()),
          proxies_(std::make_shared<ProxyMap>()),
          epoll_(std::move(epoll)),
          tsi_proxy_limit_(kMaxTsiProxies) {}

    // What activation gives the multiplexer.
    void activate(GuestMemory memory, SharedQueue queue_rx, std::shared_ptr<DeviceInterrupt> interrupt,
                  SharedReaperSender reaper);
    // Drops the reaper's sending end (the reaper ends once every sending end is gone).
    void drop_reaper() { reaper_.reset(); }

    // Drains the transmit queue; whether a chain was used.
    bool process_stream_tx(Queue& queue_tx, const GuestMemory& memory);
    void send_pkt(const VsockPacket& packet);
    // Handles one guest datagram; false asks the caller to put the chain back.
    bool send_dgram_pkt(const VsockPacket& packet);
    void apply_proxy_update(std::uint64_t id, ProxyUpdate update);
    void push_packet(const MuxerRx& item);
    // Polls again the connections that waited for receive buffers (the guest posted some).
    void wake_rx_waiters();

    std::uint64_t cid() const { return cid_; }
    std::uint32_t tsi_features() const { return tsi_features_; }
    const std::optional<HostPortMap>& host_port_map() const { return host_port_map_; }
    const VsockPortMap& port_map() const { return port_map_; }
    const SharedMuxerRxQ& rxq() const { return rxq_; }
    const SharedRxWaiters& rx_waiters() const { return rx_waiters_; }
    const SharedProxyMap& proxies() const { return proxies_; }
    const SharedEpoll& epoll() const { return epoll_; }
    const std::optional<SharedQueue>& queue_rx() const { return queue_rx_; }
    // The directory the guest's impersonated unix sockets are confined to; without one every
    // unix address is refused.
    void set_tsi_unix_dir(SharedTsiUnixDir dir) { tsi_unix_dir_ = std::move(dir); }
    const SharedTsiUnixDir& tsi_unix_dir() const { return tsi_unix_dir_; }
    // How many impersonation proxies the guest may have at once (kMaxTsiProxies unless changed
    // before activation).
    void set_tsi_proxy_limit(std::size_t limit) { tsi_proxy_limit_ = limit; }
    std::size_t tsi_proxy_limit() const { return tsi_proxy_limit_; }

private:
    void op_request(const VsockPacket& packet, std::uint64_t id);
    std::optional<GuestLink> link() const;
    // A request on one of the impersonation channel's control ports.
    void tsi_control(const VsockPacket& packet);
    void tsi_proxy_create(const VsockPacket& packet);

    std::uint64_t cid_;
    VsockPortMap port_map_;
    std::optional<HostPortMap> host_port_map_;
    std::uint32_t tsi_features_;
    std::optional<GuestMemory> memory_;
    std::optional<SharedQueue> queue_rx_;
    std::shared_ptr<DeviceInterrupt> interrupt_;
    SharedMuxerRxQ rxq_;
    SharedRxWaiters rx_waiters_;
    SharedProxyMap proxies_;
    SharedEpoll epoll_;
    SharedReaperSender reaper_;
    SharedTsiUnixDir tsi_unix_dir_;
    std::size_t tsi_proxy_limit_;
};

// What the muxer thread owns.
struct MuxerThreadContext {
    std::uint64_t cid = 0;
    SharedEpoll epoll;
    SharedMuxerRxQ rxq;
    SharedRxWaiters rx_waiters;
    SharedProxyMap proxies;
    GuestMemory memory;
    SharedQueue queue_rx;
    std::shared_ptr<DeviceInterrupt> interrupt;
    SharedReaperSender reaper;
    VsockPortMap port_map;
    // How many impersonation proxies may exist: a host connection to a guest listener past it is
    // closed at once.
    std::size_t tsi_proxy_limit = 0;
    // Readable when the thread must end.
    std::shared_ptr<const vmm::utils::EventFd> stop;
};

// The epoll data word of the stop eventfd; no proxy id has both ports at u32 max.
inline constexpr std::uint64_t kMuxerStopId = ~std::uint64_t{0};

// The "vsock muxer" thread's body: sets up the listeners, then serves proxy events until the
// stop eventfd is signalled.
void muxer_thread_loop(MuxerThreadContext context);

}  // namespace devices::virtio::vsock

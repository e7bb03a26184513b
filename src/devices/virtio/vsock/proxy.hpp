#pragma once

// What every proxy implements (one host socket carried as vsock connections), the values it
// reports and the change requests it returns, and the table of live proxies.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/fd.hpp"
#include "devices/virtio/vsock/muxer_rxq.hpp"
#include "devices/virtio/vsock/packet.hpp"
#include "devices/virtio/vsock/tsi_address.hpp"
#include "vmm_base/event_manager/epoll.hpp"

namespace devices::virtio::vsock {

using vmm::event_manager::EventSet;

// The host port of listening proxies' connection ids.
inline constexpr std::uint32_t PROXY_LOCAL_PORT = 620;

// (guest port << 32) | host port.
constexpr std::uint64_t connection_id(std::uint32_t guest_port, std::uint32_t host_port) {
    return (std::uint64_t{guest_port} << 32) | host_port;
}

enum class ProxyStatus : std::uint8_t {
    Idle = 0,
    Connecting = 1,
    Connected = 2,
    Listening = 3,
    Closed = 4,
    WaitingCreditUpdate = 5,
    ReverseInit = 6,
    WaitingOnAccept = 7,
};
std::string_view status_name(ProxyStatus status);

enum class ProxyRemoval : std::uint8_t { Keep = 0, Immediate = 1, Deferred = 2 };

// A host connection accepted by a listening proxy, for the muxer thread to turn into a proxy.
struct NewProxy {
    int family = 0;
    base::Fd fd;
    std::uint32_t port = 0;
    bool unix_socket = true;
};

struct Polling {
    std::uint64_t id = 0;
    int fd = -1;
    EventSet events;  // empty: only deregister
};

struct ProxyUpdate {
    std::optional<Polling> polling;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> push_accept;
    std::optional<MuxerRx> push_credit_req;
    std::optional<NewProxy> new_proxy;
    bool signal_queue = false;
    ProxyRemoval remove = ProxyRemoval::Keep;
};

// One proxy. The operations a kind of proxy has no meaning for answer an empty update and touch
// nothing: a guest can address any proxy's id, so they must be harmless.
class Proxy {
public:
    virtual ~Proxy() = default;

    virtual int fd() const = 0;
    virtual std::uint64_t id() const = 0;
    virtual ProxyStatus status() const = 0;

    virtual ProxyUpdate connect(const VsockPacket&) { return {}; }
    virtual std::optional<ProxyUpdate> confirm_connect(const VsockPacket&) { return std::nullopt; }
    virtual ProxyUpdate sendmsg(const VsockPacket&) { return {}; }
    virtual ProxyUpdate update_credit(const VsockPacket&) { return {}; }
    virtual void push_op_request() {}
    virtual ProxyUpdate process_op_response(const VsockPacket&) { return {}; }
    virtual void enqueue_accept() {}
    virtual void shutdown(const VsockPacket&) {}
    virtual ProxyUpdate release() { return {}; }
    virtual ProxyUpdate process_event(EventSet events) = 0;
    // The guest posted receive buffers after this proxy found none.
    virtual ProxyUpdate rx_buffers_posted() { return {}; }

    // The impersonation channel's operations. None (or false) from a proxy without the
    // operation: the request is answered as if no proxy had the id.
    virtual std::optional<ProxyUpdate> connect(const VsockPacket&, const TsiConnectReq&) {
        return std::nullopt;
    }
    virtual bool getpeername(const VsockPacket&) { return false; }
    virtual std::optional<ProxyUpdate> sendto_addr(const TsiSendtoAddr&) { return std::nullopt; }
    virtual void sendto_data(const VsockPacket&) {}
    virtual std::optional<ProxyUpdate> listen(const VsockPacket&, const TsiListenReq&,
                                              const std::optional<std::map<std::uint16_t, std::uint16_t>>&) {
        return std::nullopt;
    }
    virtual std::optional<ProxyUpdate> accept(std::uint32_t /*peer_port*/, std::uint32_t /*flags*/) {
        return std::nullopt;
    }
    virtual void push_accept_rsp(std::int32_t) {}
};

// One proxy behind its own mutex.
struct ProxyCell {
    explicit ProxyCell(std::unique_ptr<Proxy> p) : proxy(std::move(p)) {}
    std::mutex mutex;
    std::unique_ptr<Proxy> proxy;
};

// The live proxies by connection id. Packet handling takes the read lock; creation and removal
// the write lock. Lock order: map, then one proxy's mutex.
struct ProxyMap {
    std::shared_mutex lock;
    std::unordered_map<std::uint64_t, std::shared_ptr<ProxyCell>> proxies;

    // Under the read lock.
    std::shared_ptr<ProxyCell> find(std::uint64_t id) const {
        auto found = proxies.find(id);
        return found == proxies.end() ? nullptr : found->second;
    }
};
using SharedProxyMap = std::shared_ptr<ProxyMap>;

}  // namespace devices::virtio::vsock

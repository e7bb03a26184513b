#pragma once

// The stream proxy of the impersonation channel: a host stream socket (inet, inet6 or unix) that
// connects out for a guest socket and relays its stream, or listens and hands each accepted host
// connection to the guest as a new connection.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "devices/virtio/vsock/proxy.hpp"
#include "devices/virtio/vsock/stream_backlog.hpp"
#include "devices/virtio/vsock/unix.hpp"

namespace devices::virtio::vsock {

// How many impersonation proxies (stream and datagram, the connections a guest listener accepted
// included) one VM may have at once: the guest picks their ports freely, and each holds a host
// socket and up to kHostBufAlloc bytes of backlog (128 of them: 1 GiB at most).
inline constexpr std::size_t kMaxTsiProxies = 128;

// The impersonation proxies in `proxies`; the caller holds the map's lock.
std::size_t tsi_proxy_count(const ProxyMap& proxies);

// A host socket of `family` (1, 2 or 10) and `type`, non-blocking, with the address-reuse option
// of its family set.
std::expected<base::Fd, ProxyError> tsi_socket(std::uint64_t id, std::uint16_t family, int type,
                                               bool reuse_option);

class TcpProxy final : public Proxy {
public:
    static std::expected<std::unique_ptr<TcpProxy>, ProxyError> create(
        std::uint64_t id, GuestLink link, std::uint16_t family, std::uint32_t local_port,
        std::uint32_t peer_port, std::uint32_t control_port, SharedTsiUnixDir unix_dir);
    // A host connection accepted by the listener `parent_id`.
    static std::unique_ptr<TcpProxy> new_reverse(std::uint64_t id, GuestLink link, std::uint64_t parent_id,
                                                 std::uint16_t family, std::uint32_t local_port,
                                                 std::uint32_t peer_port, base::Fd fd);
    ~TcpProxy() override;

    int fd() const override { return fd_.get(); }
    std::uint64_t id() const override { return id_; }
    ProxyStatus status() const override { return status_; }

    using Proxy::connect;
    std::optional<ProxyUpdate> connect(const VsockPacket& packet, const TsiConnectReq& request) override;
    std::optional<ProxyUpdate> confirm_connect(const VsockPacket& packet) override;
    bool getpeername(const VsockPacket& packet) override;
    ProxyUpdate sendmsg(const VsockPacket& packet) override;
    std::optional<ProxyUpdate> listen(
        const VsockPacket& packet, const TsiListenReq& request,
        const std::optional<std::map<std::uint16_t, std::uint16_t>>& host_port_map) override;
    std::optional<ProxyUpdate> accept(std::uint32_t peer_port, std::uint32_t flags) override;
    ProxyUpdate update_credit(const VsockPacket& packet) override;
    void push_op_request() override;
    ProxyUpdate process_op_response(const VsockPacket& packet) override;
    void enqueue_accept() override;
    void push_accept_rsp(std::int32_t result) override;
    void shutdown(const VsockPacket& packet) override;
    ProxyUpdate release() override;
    ProxyUpdate process_event(EventSet events) override;
    ProxyUpdate rx_buffers_posted() override;

    std::uint32_t tx_cnt() const { return tx_cnt_; }
    std::uint32_t rx_cnt() const { return rx_cnt_; }
    std::uint32_t peer_port() const { return peer_port_; }
    std::uint64_t pending_accepts() const { return pending_accepts_; }
    // Guest bytes taken but not yet written to the host socket.
    std::size_t backlog_size() const { return backlog_.size(); }

private:
    enum class RecvEnd : std::uint8_t { Stopped, NoCredit, Closed };

    TcpProxy(std::uint64_t id, GuestLink link, std::uint16_t family, base::Fd fd)
        : id_(id), link_(std::move(link)), family_(family), fd_(std::move(fd)) {}
    void switch_to_blocking();
    void push_connect_rsp(std::int32_t result);
    void push_reset();
    std::uint32_t peer_avail_credit() const { return peer_buf_alloc_ + peer_fwd_cnt_ - rx_cnt_; }
    std::pair<bool, RecvEnd> recv_pkt();
    // The events of a connection that carries data: IN while the guest can take more, OUT while
    // guest bytes wait for room in the socket.
    EventSet data_events() const;
    // A credit update when one is due, never while guest bytes still wait: they use its credit.
    void credit_if_due(ProxyUpdate& update, std::uint32_t local_port, std::uint32_t peer_port);
    // Writes waiting guest bytes; then the deferred shutdown and the credit that are due.
    void flush_backlog(ProxyUpdate& update);

    std::uint64_t id_;
    GuestLink link_;
    std::uint16_t family_;
    base::Fd fd_;
    std::uint64_t parent_id_ = 0;
    std::uint64_t pending_accepts_ = 0;
    std::uint32_t local_port_ = 0;
    std::uint32_t peer_port_ = 0;
    std::uint32_t control_port_ = 0;
    std::uint32_t rx_cnt_ = 0;
    std::uint32_t tx_cnt_ = 0;
    std::uint32_t last_tx_cnt_ = 0;
    std::uint32_t peer_buf_alloc_ = 0;
    std::uint32_t peer_fwd_cnt_ = 0;
    std::uint32_t push_cnt_ = 0;
    ProxyStatus status_ = ProxyStatus::Idle;
    SharedTsiUnixDir unix_dir_;
    // A socket name in unix_dir_ this proxy removes when dropped.
    std::optional<std::string> path_;
    // The receive path found no guest buffer and waits for the guest to post some.
    bool waiting_rx_buffers_ = false;
    // Sends never block: what the socket does not take waits here, within the guest's credit.
    StreamBacklog backlog_{kHostBufAlloc};
    // A guest shutdown for writing that waits for the backlog to be written.
    bool shutdown_write_pending_ = false;
};

}  // namespace devices::virtio::vsock

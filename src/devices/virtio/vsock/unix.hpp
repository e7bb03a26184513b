#pragma once

// The unix-socket proxies: a stream connection whose host end is a unix-domain stream socket, and
// the listening socket of a listen-mode port, whose accepted connections become new streams.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "devices/virtio/vsock/proxy.hpp"

namespace devices::virtio::vsock {

// The most bytes forwarded between two credit updates.
inline constexpr std::uint32_t kCreditUpdateThreshold = 0x400000;

// How many bytes forwarded since the last credit update make the next one due. A guest sends at
// most its window, the host's buf_alloc capped at its own buf_alloc (Linux caps it so): half of
// that window, so that the guest never runs dry waiting for an update, and never more than
// kCreditUpdateThreshold. A guest advertising 8 MiB or more is credited every 4 MiB.
std::uint32_t credit_update_threshold(std::uint32_t peer_buf_alloc);
// The port connect results are reported from.
inline constexpr std::uint32_t kTsiConnectPort = 1025;

struct ProxyError {
    enum class Kind : std::uint8_t { CreatingSocket, InvalidFamily, SettingReuseAddr, SettingReusePort };
    Kind kind = Kind::CreatingSocket;
    int os_error = 0;

    // "CreatingSocket(EADDRINUSE)", "InvalidFamily".
    std::string text() const;
};

// What a stream proxy needs to reach the guest.
struct GuestLink {
    std::uint64_t cid = 0;
    GuestMemory memory;
    SharedQueue queue_rx;
    SharedMuxerRxQ rxq;
    // Connections that found no free receive buffer; the device's receive notification polls
    // them again.
    SharedRxWaiters rx_waiters;

    void push(const MuxerRx& item) const { push_packet(cid, item, rxq, queue_rx, memory); }
    // Sends a credit update (and moves `last_tx_cnt` up) once `tx_cnt` is the threshold for a
    // guest advertising `peer_buf_alloc` past `last_tx_cnt`; whether it sent one. `target` and
    // `id` name the proxy in the log.
    bool push_credit_update_if_due(std::string_view target, std::uint64_t id, std::uint32_t local_port,
                                   std::uint32_t peer_port, std::uint32_t peer_buf_alloc,
                                   std::uint32_t tx_cnt, std::uint32_t& last_tx_cnt) const;
};

class UnixStreamProxy final : public Proxy {
public:
    // A guest-initiated connection to `path` (not connected yet).
    static std::expected<std::unique_ptr<UnixStreamProxy>, ProxyError> create(std::uint64_t id,
                                                                              std::uint32_t local_port,
                                                                              std::uint32_t control_port,
                                                                              GuestLink link,
                                                                              std::string path);
    // A host-initiated connection on an accepted socket.
    static std::unique_ptr<UnixStreamProxy> new_reverse(std::uint64_t id, std::uint32_t local_port,
                                                        std::uint32_t peer_port, base::Fd fd, GuestLink link);

    int fd() const override { return fd_.get(); }
    std::uint64_t id() const override { return id_; }
    ProxyStatus status() const override { return status_; }

    using Proxy::connect;
    ProxyUpdate connect(const VsockPacket& packet) override;
    std::optional<ProxyUpdate> confirm_connect(const VsockPacket& packet) override;
    ProxyUpdate sendmsg(const VsockPacket& packet) override;
    ProxyUpdate update_credit(const VsockPacket& packet) override;
    void push_op_request() override;
    ProxyUpdate process_op_response(const VsockPacket& packet) override;
    void shutdown(const VsockPacket& packet) override;
    ProxyUpdate release() override;
    ProxyUpdate process_event(EventSet events) override;
    ProxyUpdate rx_buffers_posted() override;

    // The bytes the guest may still be sent, never below zero.
    std::uint32_t peer_avail_credit() const;
    // Guest bytes taken but not yet written to the host socket.
    std::size_t backlog_size() const { return backlog_.size() - backlog_start_; }
    std::uint32_t peer_buf_alloc() const { return peer_buf_alloc_; }
    std::uint32_t tx_cnt() const { return tx_cnt_; }
    std::uint32_t rx_cnt() const { return rx_cnt_; }

    // For tests of the counters' wrapping: every counter set to `value`.
    void set_counters_for_test(std::uint32_t value);

private:
    UnixStreamProxy(std::uint64_t id, std::uint32_t local_port, std::uint32_t peer_port,
                    std::uint32_t control_port, base::Fd fd, GuestLink link, std::string path,
                    ProxyStatus status)
        : link_(std::move(link)),
          path_(std::move(path)),
          id_(id),
          fd_(std::move(fd)),
          peer_port_(peer_port),
          local_port_(local_port),
          control_port_(control_port),
          status_(status) {}

    enum class RecvEnd { Empty, NoBuffers, NoCredit, Closed };
    // Fills free receive chains from the socket; whether any chain was used, and why it stopped.
    std::pair<bool, RecvEnd> recv_pkt();
    void push_connect_rsp(std::int32_t result);
    void push_reset();
    void mark_connected();
    // Takes the guest's credit from `packet` and is connected from then on.
    ProxyUpdate take_peer_credit(const VsockPacket& packet);
    // The events to poll for in the current state.
    EventSet wanted_events() const;
    Polling polling() const { return Polling{id_, fd_.get(), wanted_events()}; }
    // Writes as much of the backlog as the socket takes; false on a socket error (the backlog is
    // dropped).
    bool flush_backlog();
    void keep_in_backlog(std::span<const std::uint8_t> bytes);
    // Counts written bytes; a credit update when due (and nothing is waiting to be written).
    void count_written(std::size_t n, ProxyUpdate& update, std::uint32_t local, std::uint32_t peer);

    GuestLink link_;
    std::string path_;
    std::uint64_t id_;
    base::Fd fd_;
    std::uint32_t peer_port_;
    std::uint32_t local_port_;
    std::uint32_t control_port_;
    std::uint32_t peer_fwd_cnt_ = 0;
    std::uint32_t peer_buf_alloc_ = 0;
    std::uint32_t tx_cnt_ = 0;
    std::uint32_t last_tx_cnt_ = 0;
    std::uint32_t push_cnt_ = 0;
    std::uint32_t rx_cnt_ = 0;
    ProxyStatus status_;
    // Guest payload the host socket has not taken yet. It holds at most the credit granted to
    // the guest, since no credit is given back for it until it is written.
    std::vector<std::uint8_t> backlog_;
    std::size_t backlog_start_ = 0;
    // A guest shutdown for writing that waits for the backlog to be written.
    bool shutdown_write_pending_ = false;
    // The socket is not read until the guest posts receive buffers: polled meanwhile, it would
    // report the same readiness over and over.
    bool waiting_rx_buffers_ = false;
};

class UnixListenerProxy final : public Proxy {
public:
    // Binds and listens at `path`; only its owner may connect (mode 0600 before listening).
    static std::expected<std::unique_ptr<UnixListenerProxy>, ProxyError> create(std::uint64_t id,
                                                                                const std::string& path,
                                                                                std::uint32_t port);
    // Removes the socket file it bound, unless something else took the path since.
    ~UnixListenerProxy() override;

    int fd() const override { return fd_.get(); }
    std::uint64_t id() const override { return id_; }
    ProxyStatus status() const override { return ProxyStatus::WaitingOnAccept; }
    ProxyUpdate process_event(EventSet events) override;

private:
    UnixListenerProxy(std::uint64_t id, std::uint32_t port, base::Fd fd, std::string path, dev_t dev,
                      ino_t ino)
        : id_(id), port_(port), fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}

    std::uint64_t id_;
    std::uint32_t port_;
    base::Fd fd_;
    std::string path_;
    dev_t dev_;
    ino_t ino_;
};

}  // namespace devices::virtio::vsock

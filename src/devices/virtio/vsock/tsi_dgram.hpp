#pragma once

// The datagram proxy of the impersonation channel: a host datagram socket (inet, inet6 or unix)
// that sends for a guest socket and delivers each datagram it receives to the guest as one
// datagram packet.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "devices/virtio/vsock/proxy.hpp"
#include "devices/virtio/vsock/unix.hpp"

namespace devices::virtio::vsock {

class UdpProxy final : public Proxy {
public:
    static std::expected<std::unique_ptr<UdpProxy>, ProxyError> create(std::uint64_t id, GuestLink link,
                                                                       std::uint16_t family,
                                                                       std::uint32_t peer_port);

    int fd() const override { return fd_.get(); }
    std::uint64_t id() const override { return id_; }
    ProxyStatus status() const override { return status_; }

    using Proxy::connect;
    std::optional<ProxyUpdate> connect(const VsockPacket& packet, const TsiConnectReq& request) override;
    bool getpeername(const VsockPacket& packet) override;
    ProxyUpdate sendmsg(const VsockPacket& packet) override;
    std::optional<ProxyUpdate> sendto_addr(const TsiSendtoAddr& request) override;
    void sendto_data(const VsockPacket& packet) override;
    std::optional<ProxyUpdate> listen(const VsockPacket&, const TsiListenReq&,
                                      const std::optional<std::map<std::uint16_t, std::uint16_t>>&) override {
        return ProxyUpdate{};
    }
    std::optional<ProxyUpdate> accept(std::uint32_t, std::uint32_t) override { return ProxyUpdate{}; }
    ProxyUpdate update_credit(const VsockPacket& packet) override;
    ProxyUpdate release() override;
    ProxyUpdate process_event(EventSet events) override;
    ProxyUpdate rx_buffers_posted() override;

    std::uint32_t tx_cnt() const { return tx_cnt_; }
    std::uint32_t rx_cnt() const { return rx_cnt_; }
    bool bound() const { return bound_; }

private:
    UdpProxy(std::uint64_t id, GuestLink link, base::Fd fd, std::uint32_t peer_port)
        : id_(id), link_(std::move(link)), fd_(std::move(fd)), peer_port_(peer_port) {}

    std::uint64_t id_;
    GuestLink link_;
    base::Fd fd_;
    std::uint32_t peer_port_;
    std::optional<TsiSockaddr> sendto_addr_;
    std::uint32_t rx_cnt_ = 0;
    std::uint32_t tx_cnt_ = 0;
    std::uint32_t peer_buf_alloc_ = 0;
    std::uint32_t peer_fwd_cnt_ = 0;
    bool bound_ = false;
    // The receive path found no guest buffer and waits for the guest to post some.
    bool waiting_rx_buffers_ = false;
    ProxyStatus status_ = ProxyStatus::Idle;
};

}  // namespace devices::virtio::vsock

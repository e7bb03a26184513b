/*
 * Runs host stream sockets for the guest, with status_ deciding how each socket event is read. An
 * outgoing connection goes from connect through Connecting to Connected, and confirm_connect
 * starts the data. A listener accepts host connections, each of which becomes a proxy of its own
 * in ReverseInit; once the guest confirms it, the listener's accept can be answered. Guest data
 * goes to the socket directly or through the backlog, and host data is read only within the
 * guest's credit. Two helpers shared with the datagram proxy and the muxer open sockets and count
 * proxies.
 */
#include "devices/virtio/vsock/tsi_stream.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "devices/virtio/vsock/rx_chains.hpp"
#include "devices/virtio/vsock/tsi_dgram.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::vsock {

namespace {
constexpr std::string_view kTarget = "devices::virtio::vsock::tsi_stream";
// The status flags the platform defines; a descriptor with any other bit is left alone.
constexpr int kKnownFlags = 0x7f7fc3;
// A bit of the guest's accept flags: with it set, an accept that finds no connection is answered
// -EAGAIN instead of being left waiting.
constexpr std::uint32_t kAcceptNonBlock = 0x800;

// Reads the flags first so that only O_NONBLOCK changes. Failures are logged and not returned: the
// descriptor then stays in the mode it had.
void set_blocking(int fd, std::uint64_t id, bool nonblocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        vmm::log_error(kTarget, "couldn't obtain fd flags id={}, err={}", id, vmm::os_error_text(errno));
        return;
    }
    if ((flags & ~kKnownFlags) != 0) {
        vmm::log_error(kTarget, "invalid fd flags id={}", id);
        return;
    }
    const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, wanted) < 0) {
        if (nonblocking) {
            vmm::log_warn(kTarget, "error switching to non-blocking: id={}, err={}", id,
                          vmm::os_error_text(errno));
        } else {
            vmm::log_warn(kTarget, "error switching to blocking: id={}, err={}", id,
                          vmm::os_error_text(errno));
        }
    }
}
}  // namespace

// Tells impersonated proxies from others, such as plain listeners, by their dynamic type. It takes
// no lock, so the caller must hold the map's.
std::size_t tsi_proxy_count(const ProxyMap& proxies) {
    return static_cast<std::size_t>(
        std::count_if(proxies.proxies.begin(), proxies.proxies.end(), [](const auto& entry) {
            const Proxy* proxy = entry.second->proxy.get();
            return dynamic_cast<const TcpProxy*>(proxy) != nullptr ||
                   dynamic_cast<const UdpProxy*>(proxy) != nullptr;
        }));
}

// Opens the host socket for either kind of proxy, close-on-exec and switched to non-blocking, so
// that a stream connect returns EINPROGRESS instead of waiting. On a later error the Fd closes the
// socket as it goes out of scope.
std::expected<base::Fd, ProxyError> tsi_socket(std::uint64_t id, std::uint16_t family, int type,
                                               bool reuse_option) {
    // The family is a number sent by the guest, so anything but these three is refused before a
    // socket is made.
    if (family != AF_UNIX && family != AF_INET && family != AF_INET6) {
        return std::unexpected(ProxyError{ProxyError::Kind::InvalidFamily, 0});
    }
    base::Fd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(ProxyError{ProxyError::Kind::CreatingSocket, errno});
    set_blocking(fd.get(), id, true);
    if (reuse_option) {
        const int one = 1;
        const bool unix_family = family == AF_UNIX;
        // Inet sockets get SO_REUSEPORT, which lets several sockets bind one port if each of them
        // sets it; unix sockets get SO_REUSEADDR.
        if (::setsockopt(fd.get(), SOL_SOCKET, unix_family ? SO_REUSEADDR : SO_REUSEPORT, &one, sizeof(one)) <
            0) {
            return std::unexpected(ProxyError{
                unix_family ? ProxyError::Kind::SettingReuseAddr : ProxyError::Kind::SettingReusePort,
                errno});
        }
    }
    return fd;
}

// Builds the proxy for a guest's create request. The control port is stored because connect and
// accept answers may be due long after the request packet is gone.
std::expected<std::unique_ptr<TcpProxy>, ProxyError> TcpProxy::create(
    std::uint64_t id, GuestLink link, std::uint16_t family, std::uint32_t local_port, std::uint32_t peer_port,
    std::uint32_t control_port, SharedTsiUnixDir unix_dir) {
    auto fd = tsi_socket(id, family, SOCK_STREAM, true);
    if (!fd) return std::unexpected(fd.error());
    std::unique_ptr<TcpProxy> proxy(new TcpProxy(id, std::move(link), family, std::move(*fd)));
    proxy->local_port_ = local_port;
    proxy->peer_port_ = peer_port;
    proxy->control_port_ = control_port;
    proxy->unix_dir_ = std::move(unix_dir);
    return proxy;
}

// Wraps a connection already accepted by the listener parent_id. It stays in ReverseInit until
// process_op_response, and with no path_ of its own its destructor removes nothing.
std::unique_ptr<TcpProxy> TcpProxy::new_reverse(std::uint64_t id, GuestLink link, std::uint64_t parent_id,
                                                std::uint16_t family, std::uint32_t local_port,
                                                std::uint32_t peer_port, base::Fd fd) {
    vmm::log_debug(kTarget, "new_reverse: id={} local_port={} peer_port={}", id, local_port, peer_port);
    std::unique_ptr<TcpProxy> proxy(new TcpProxy(id, std::move(link), family, std::move(fd)));
    proxy->parent_id_ = parent_id;
    proxy->local_port_ = local_port;
    proxy->peer_port_ = peer_port;
    proxy->status_ = ProxyStatus::ReverseInit;
    return proxy;
}

TcpProxy::~TcpProxy() {
    // path_ is set only after a successful bind, so a proxy that never bound a name leaves the
    // directory alone.
    if (path_ && unix_dir_) (void)unix_dir_->remove(*path_);
}

// Also marks the connection as up. As the descriptor may block from here on, sendmsg has to ask
// for MSG_DONTWAIT on its direct send.
void TcpProxy::switch_to_blocking() {
    status_ = ProxyStatus::Connected;
    set_blocking(fd_.get(), id_, false);
}

// Uses the fixed connect port and the stored control port, not a packet's ports, because
// process_event also calls it and has no request at hand.
void TcpProxy::push_connect_rsp(std::int32_t result) {
    vmm::log_debug(kTarget, "push_connect_rsp: id: {}, control_port: {}, result: {}", id_, control_port_,
                   result);
    link_.push(MuxerRx{.kind = MuxerRx::Kind::ConnectResponse,
                       .local_port = kTsiConnectPort,
                       .peer_port = control_port_,
                       .result = result});
}

void TcpProxy::push_reset() {
    vmm::log_debug(kTarget, "push_reset: id: {}, peer_port: {}, local_port: {}", id_, peer_port_,
                   local_port_);
    link_.push(MuxerRx{.kind = MuxerRx::Kind::Reset, .local_port = local_port_, .peer_port = peer_port_});
}

// Has three outcomes. A connection made at once is answered 0, and an immediate error is answered
// with its negative errno. One in progress is not answered here: process_event does it on OUT or
// on a hang-up.
std::optional<ProxyUpdate> TcpProxy::connect(const VsockPacket& /*packet*/, const TsiConnectReq& request) {
    std::int32_t result = 0;
    if (::connect(fd_.get(), request.addr.get(), request.addr.length()) == 0) {
        vmm::log_debug(kTarget, "connect: Connected");
        switch_to_blocking();
    } else if (errno == EINPROGRESS) {
        vmm::log_debug(kTarget, "connect: Connecting");
        status_ = ProxyStatus::Connecting;
    } else {
        result = -errno;
        vmm::log_debug(kTarget, "TcpProxy: Error connecting: {}", vmm::os_error_text(-result));
    }
    ProxyUpdate update;
    if (status_ == ProxyStatus::Connecting) {
        // Output is the only event of interest here, since a socket becomes writable when its
        // connect completes.
        update.polling = Polling{id_, fd_.get(), EventSet(EventSet::OUT | EventSet::EDGE_TRIGGERED)};
        return update;
    }
    if (status_ == ProxyStatus::Connected) update.polling = Polling{id_, fd_.get(), EventSet(EventSet::IN)};
    push_connect_rsp(result);
    return update;
}

// Handles the guest's own request for the connection. The packet's ports replace the stored ones,
// so later data and resets carry the pair the guest uses, and its credit figures are taken before
// reading from the socket is turned on.
std::optional<ProxyUpdate> TcpProxy::confirm_connect(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "confirm_connect: local_port={} peer_port={}, src_port={}, dst_port={}",
                   local_port_, peer_port_, packet.src_port(), packet.dst_port());
    peer_buf_alloc_ = packet.buf_alloc();
    peer_fwd_cnt_ = packet.fwd_cnt();
    local_port_ = packet.dst_port();
    peer_port_ = packet.src_port();
    link_.push(
        MuxerRx{.kind = MuxerRx::Kind::OpResponse, .local_port = local_port_, .peer_port = peer_port_});
    ProxyUpdate update;
    update.polling = Polling{id_, fd_.get(), data_events()};
    update.signal_queue = true;
    return update;
}

// Returns true even on failure, as the reply carries the error and the muxer must not push
// another.
bool TcpProxy::getpeername(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "getpeername: id={}", id_);
    TsiGetnameRsp reply;
    socklen_t len = reply.addr.size();
    const auto zero_address = [&] {
        reply.addr.fill(0);
        reply.addr[0] = AF_INET;
        reply.addr_len = 0;
    };
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(reply.addr.data()), &len) != 0) {
        reply.result = -errno;
        zero_address();
    } else if (len < 2 || len > 128) {
        reply.result = -EINVAL;
        zero_address();
    } else {
        std::uint16_t family = 0;
        std::memcpy(&family, reply.addr.data(), 2);
        // The family the system reports must match the one the proxy was made with. An IPv4 peer
        // is then given as 16 bytes and an IPv6 peer as 28, not as the whole area; a mismatch
        // becomes -EINVAL with length 0.
        if (family_ == AF_INET6 && family == AF_INET6) {
            reply.addr_len = sizeof(sockaddr_in6);
        } else if (family_ == AF_INET && family == AF_INET) {
            reply.addr_len = sizeof(sockaddr_in);
        } else if (family_ == AF_UNIX && family == AF_UNIX && len <= 110) {
            reply.addr_len = len;
            reply.unix_len = len;
        } else {
            reply.result = -EINVAL;
            reply.addr_len = 0;
        }
    }
    vmm::log_debug(kTarget, "getpeername: reply=TsiGetnameRsp {{ result: {}, addr_len: {} }}", reply.result,
                   reply.addr_len);
    link_.push(MuxerRx{.kind = MuxerRx::Kind::GetnameResponse,
                       .local_port = packet.dst_port(),
                       .peer_port = packet.src_port(),
                       .getname = reply});
    return true;
}

// Works out the polling set from the state, so callers must change status_, the backlog or the
// waiting flag first. Reading and writing are independent: while waiting for credit or buffers IN
// is left out, yet held data still asks for OUT. The result can be empty.
EventSet TcpProxy::data_events() const {
    std::uint32_t bits = 0;
    if (status_ == ProxyStatus::Connected && !waiting_rx_buffers_) bits |= EventSet::IN;
    if (!backlog_.empty()) bits |= EventSet::OUT;
    return EventSet(bits);
}

void TcpProxy::credit_if_due(ProxyUpdate& update, std::uint32_t local_port, std::uint32_t peer_port) {
    // No credit goes out while data is still held, or the guest would be invited to send more to a
    // socket that is not keeping up.
    if (!backlog_.empty()) return;
    if (link_.push_credit_update_if_due(kTarget, id_, local_port, peer_port, peer_buf_alloc_, tx_cnt_,
                                        last_tx_cnt_))
        update.signal_queue = true;
}

// The send never blocks: a host peer that stops reading would otherwise stall the thread that
// serves every device, with the queue, map and proxy locks held. What the socket does not take
// waits in the backlog, written when the socket reports room, in order.
ProxyUpdate TcpProxy::sendmsg(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "sendmsg");
    ProxyUpdate update;
    const auto data = packet.buf();
    if (!data || packet.len() == 0) {
        vmm::log_debug(kTarget, "sendmsg ret={}", -EINVAL);
        return update;
    }
    const auto payload = data->first(std::min<std::size_t>(data->size(), packet.len()));
    // Bytes already held must go out first, so with a backlog the new payload is queued behind it
    // and not sent directly.
    const bool had_backlog = !backlog_.empty();
    std::size_t sent = 0;
    if (!had_backlog) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process.
        const ssize_t n = ::send(fd_.get(), payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            vmm::log_debug(kTarget, "sendmsg ret={}", -errno);
            return update;
        }
        // A full socket counts as 0 bytes sent. If it takes 600 of 1000 bytes, the other 400 go to
        // the backlog and tx_cnt_ grows by 600 only.
        sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    // keep returns how many bytes it did not take; those are lost and logged.
    if (const std::size_t dropped = backlog_.keep(payload.subspan(sent)); dropped != 0) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "guest sent beyond its credit: id={}, dropped={}", id_,
                        dropped);
    }
    tx_cnt_ += static_cast<std::uint32_t>(sent);
    if (sent > 0) credit_if_due(update, packet.dst_port(), packet.src_port());
    // Needed only when the backlog goes from empty to filled; with data held before, OUT was
    // already asked for.
    if (!had_backlog && !backlog_.empty()) update.polling = Polling{id_, fd_.get(), data_events()};
    vmm::log_debug(kTarget, "sendmsg ret={}", sent);
    return update;
}

// Writes what is held and adds it to tx_cnt_. Only once the backlog is empty do the postponed
// shutdown and then the credit update follow, in that order.
void TcpProxy::flush_backlog(ProxyUpdate& update) {
    if (backlog_.flush(fd_.get(), tx_cnt_) == StreamBacklog::Flush::Failed)
        vmm::log_debug(kTarget, "writing backlog: id={}, err={}", id_, vmm::os_error_text(errno));
    if (!backlog_.empty()) return;
    if (shutdown_write_pending_) {
        shutdown_write_pending_ = false;
        // The last held byte has been handed to the socket by now, so the peer sees the end of the
        // stream after the data and not before it.
        if (::shutdown(fd_.get(), SHUT_WR) != 0)
            vmm::log_warn(kTarget, "error sending shutdown to socket: {}", vmm::os_error_text(errno));
    }
    credit_if_due(update, local_port_, peer_port_);
}

std::optional<ProxyUpdate> TcpProxy::listen(
    const VsockPacket& packet, const TsiListenReq& request,
    const std::optional<std::map<std::uint16_t, std::uint16_t>>& host_port_map) {
    vmm::log_debug(kTarget, "listen: id={} addr={}, vm_port={} backlog={}", id_, request.addr.debug_text(),
                   request.vm_port, request.backlog);
    ProxyUpdate update;
    std::int32_t result = 0;
    // A listener that gets a second request is not bound again; it is simply answered with 0.
    if (status_ != ProxyStatus::Listening && status_ != ProxyStatus::WaitingOnAccept) {
        TsiSockaddr address = request.addr;
        bool valid = true;
        // Without a map the address is used as it came. With one, inet ports are translated, and a
        // family other than unix or inet, or a unix length outside 2 to 110, is refused with
        // -EINVAL.
        if (host_port_map) {
            if (address.family() == AF_INET || address.family() == AF_INET6) {
                if (address.family() == AF_INET) {
                    vmm::log_debug(kTarget, "sockaddr is ipv4");
                } else {
                    vmm::log_debug(kTarget, "sockaddr is ipv6");
                }
                std::uint16_t port = 0;
                // Both inet layouts keep the port at offset 2 in network byte order. If the map
                // sends 80 to 8080, ntohs gives the key 80 and 8080 is written back through htons;
                // a port that is not in the map is kept.
                std::memcpy(&port, address.storage.data() + 2, 2);
                if (auto mapped = host_port_map->find(ntohs(port)); mapped != host_port_map->end()) {
                    const std::uint16_t host_port = htons(mapped->second);
                    std::memcpy(address.storage.data() + 2, &host_port, 2);
                    // Offset 24 of an IPv6 address is its scope id, after 2 bytes of family, 2 of
                    // port, 4 of flow info and 16 of address. It is cleared only when the port was
                    // mapped.
                    if (address.family() == AF_INET6) std::memset(address.storage.data() + 24, 0, 4);
                }
            } else if (address.family() == AF_UNIX && address.unix_len >= 2 && address.unix_len <= 110) {
                vmm::log_debug(kTarget, "sockaddr is unix");
            } else {
                valid = false;
                result = -EINVAL;
            }
        }
        if (valid) {
            // A stale socket of an earlier listener in the VM's socket directory is replaced;
            // nothing outside that directory is ever removed.
            std::optional<std::string> remembered;
            if (address.family() == AF_UNIX && unix_dir_) {
                if (auto name = unix_dir_->confine(address)) {
                    vmm::log_debug(kTarget, "unix socket path_str={}", unix_dir_->path() + "/" + *name);
                    if (unix_dir_->is_socket(*name)) {
                        vmm::log_debug(kTarget, "unix socket path is socket");
                        remembered = *name;
                        // A failed removal is only logged, because the bind below then fails on
                        // the name still in use and gives the guest the error.
                        if (!unix_dir_->remove(*name)) {
                            vmm::log_debug(kTarget, "error removing socket: {}", vmm::os_error_text(errno));
                        }
                    } else {
                        vmm::log_debug(kTarget, "unix socket path is NOT a socket");
                    }
                }
            }
            if (::bind(fd_.get(), address.get(), address.length()) != 0) {
                result = -errno;
                vmm::log_warn(kTarget, "tcp bind: id={} err={}", id_, vmm::os_error_text(-result));
            } else {
                vmm::log_debug(kTarget, "tcp bind: id={}", id_);
                // Set only after the bind, so a proxy whose bind failed does not remove the name
                // of a socket it does not own.
                path_ = remembered;
                // Keeps the guest's number within bounds: -1 becomes 0 and 100000 becomes 4096.
                const int backlog = std::clamp(request.backlog, 0, 4096);
                if (::listen(fd_.get(), backlog) != 0) {
                    result = -errno;
                    vmm::log_warn(kTarget, "proxy: id={} err={}", id_, vmm::os_error_text(-result));
                } else {
                    vmm::log_debug(kTarget, "proxy: id={}", id_);
                }
            }
        }
    }
    link_.push(MuxerRx{.kind = MuxerRx::Kind::ListenResponse,
                       .local_port = packet.dst_port(),
                       .peer_port = packet.src_port(),
                       .result = result});
    if (result == 0) {
        // From here on peer_port_ is the guest port that connections accepted by this listener are
        // passed to, by way of NewProxy. After a failure the port, status and polling all stay as
        // they were.
        peer_port_ = request.vm_port;
        status_ = ProxyStatus::Listening;
        update.polling = Polling{id_, fd_.get(), EventSet(EventSet::IN)};
    }
    update.signal_queue = true;
    return update;
}

// Pairs guest accepts with connections the guest has already confirmed. One that is waiting is
// used up at once; otherwise a non-blocking accept is told -EAGAIN, and a blocking one gets no
// answer until enqueue_accept.
std::optional<ProxyUpdate> TcpProxy::accept(std::uint32_t peer_port, std::uint32_t flags) {
    vmm::log_debug(kTarget, "accept: id={} flags={}", peer_port, flags);
    ProxyUpdate update;
    if (pending_accepts_ > 0) {
        --pending_accepts_;
        push_accept_rsp(0);
        update.signal_queue = true;
    } else if ((flags & kAcceptNonBlock) != 0) {
        push_accept_rsp(-EAGAIN);
        update.signal_queue = true;
    } else {
        status_ = ProxyStatus::WaitingOnAccept;
    }
    return update;
}

void TcpProxy::push_accept_rsp(std::int32_t result) {
    vmm::log_debug(kTarget, "push_accept_rsp: control_port: {}, result: {}", control_port_, result);
    link_.push(MuxerRx{.kind = MuxerRx::Kind::AcceptResponse,
                       .local_port = kTsiAcceptPort,
                       .peer_port = control_port_,
                       .result = result});
}

// The other half of accept. A waiting accept is answered and the state returns to Listening, so
// one connection serves one accept; without a waiter the connection is counted. Two connections
// that come early leave the count at 2, and the next two accepts are answered at once.
void TcpProxy::enqueue_accept() {
    vmm::log_debug(kTarget, "enqueue_accept: control_port: {}", control_port_);
    if (status_ == ProxyStatus::WaitingOnAccept) {
        status_ = ProxyStatus::Listening;
        push_accept_rsp(0);
    } else {
        ++pending_accepts_;
    }
}

// Asks the guest to take a connection that came in on the host side; its reply arrives in
// process_op_response.
void TcpProxy::push_op_request() {
    vmm::log_debug(kTarget, "push_op_request: id={}, local_port={} peer_port={}", id_, local_port_,
                   peer_port_);
    link_.push(MuxerRx{.kind = MuxerRx::Kind::OpRequest, .local_port = local_port_, .peer_port = peer_port_});
}

// The guest has taken the connection. Its credit is stored before polling begins, as recv_pkt
// reads only within it.
ProxyUpdate TcpProxy::process_op_response(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "process_op_response: id={} src_port={} dst_port={}", id_, packet.src_port(),
                   packet.dst_port());
    peer_buf_alloc_ = packet.buf_alloc();
    peer_fwd_cnt_ = packet.fwd_cnt();
    switch_to_blocking();
    ProxyUpdate update;
    update.polling = Polling{id_, fd_.get(), data_events()};
    // Names this proxy and its listener, so that the guest's accept is completed only now that the
    // connection is usable.
    update.push_accept = std::pair{id_, parent_id_};
    update.signal_queue = true;
    return update;
}

ProxyUpdate TcpProxy::update_credit(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "update_credit: buf_alloc={} rx_cnt={} fwd_cnt={}", packet.buf_alloc(), rx_cnt_,
                   packet.fwd_cnt());
    peer_buf_alloc_ = packet.buf_alloc();
    peer_fwd_cnt_ = packet.fwd_cnt();
    // Ends the wait for credit: data_events asks for IN again only in this state, so the status
    // has to change before polling is worked out.
    status_ = ProxyStatus::Connected;
    ProxyUpdate update;
    update.polling = Polling{id_, fd_.get(), data_events()};
    return update;
}

void TcpProxy::shutdown(const VsockPacket& packet) {
    const std::uint32_t flags = packet.flags();
    // Applies unless the receive bit is set: the send bit alone, or neither bit, closes only the
    // write side, while both bits close both.
    int how = SHUT_WR;
    if ((flags & SHUTDOWN_RCV) != 0) how = (flags & SHUTDOWN_SEND) != 0 ? SHUT_RDWR : SHUT_RD;
    // The write side closes only after what the guest already sent has been written.
    if (how != SHUT_RD && !backlog_.empty()) {
        // Remembered for flush_backlog. If both sides were to close while 400 bytes are held, the
        // read side closes now and the write side after those bytes are written.
        shutdown_write_pending_ = true;
        if (how == SHUT_WR) return;
        how = SHUT_RD;
    }
    if (::shutdown(fd_.get(), how) != 0) {
        vmm::log_warn(kTarget, "error sending shutdown to socket: {}", vmm::os_error_text(errno));
    }
}

ProxyUpdate TcpProxy::release() {
    vmm::log_debug(kTarget, "release: id={}, tx_cnt={}, last_tx_cnt={}", id_, tx_cnt_, last_tx_cnt_);
    ProxyUpdate update;
    // Data not yet written is given up, along with a shutdown that was waiting for it. The polling
    // set is worked out after the clearing, so OUT is no longer in it.
    if (!backlog_.empty()) {
        backlog_.clear();
        shutdown_write_pending_ = false;
        update.polling = Polling{id_, fd_.get(), data_events()};
    }
    // A listener is taken out at once, while a proxy in another state is removed later.
    update.remove = status_ == ProxyStatus::Listening ? ProxyRemoval::Immediate : ProxyRemoval::Deferred;
    return update;
}

ProxyUpdate TcpProxy::rx_buffers_posted() {
    ProxyUpdate update;
    if (!waiting_rx_buffers_) return update;
    // Cleared before data_events runs, which leaves out IN while the flag is set. A proxy that is
    // also waiting for credit is not polled here; update_credit does that.
    waiting_rx_buffers_ = false;
    if (status_ == ProxyStatus::Connected) update.polling = Polling{id_, fd_.get(), data_events()};
    return update;
}

// Moves data from the socket into guest buffers until it runs out of data, buffers or credit.
// Returns whether any buffer was used and why reading ended; Stopped covers every end other than
// missing credit or a closed peer.
std::pair<bool, TcpProxy::RecvEnd> TcpProxy::recv_pkt() {
    RecvEnd end = RecvEnd::Stopped;
    const auto filled = fill_rx_chains(
        link_, id_, kTarget, false, waiting_rx_buffers_,
        [&](VsockPacket& packet, std::span<std::uint8_t> buffer) -> std::optional<std::uint32_t> {
            // The read is limited by the buffer and by the room the guest has announced, so the
            // guest is never sent more than it said it can hold.
            const auto [outcome, count] = read_within_credit(fd_.get(), buffer, peer_avail_credit(), kTarget);
            if (outcome == StreamRead::NoCredit) end = RecvEnd::NoCredit;
            if (outcome == StreamRead::Closed) {
                status_ = ProxyStatus::Closed;
                end = RecvEnd::Closed;
            }
            if (outcome != StreamRead::Data) return std::nullopt;
            vmm::log_debug(kTarget, "recv cnt={}", count);
            vmm::log_debug(kTarget, "recv rx_cnt={}", rx_cnt_);
            // Counts payload only, while push_cnt_ below adds the header of each packet as well.
            rx_cnt_ += count;
            vmm::log_debug(kTarget, "init_data_pkt: id={}, local_port={}, peer_port={}", id_, local_port_,
                           peer_port_);
            packet.set_src_cid(kHostCid)
                .set_dst_cid(link_.cid)
                .set_src_port(local_port_)
                .set_dst_port(peer_port_);
            // Each data packet also reports tx_cnt_ as fwd_cnt, which tells the guest how much of
            // its own data has reached the socket.
            packet.set_len(count)
                .set_type(TYPE_STREAM)
                .set_op(OP_RW)
                .set_buf_alloc(kHostBufAlloc)
                .set_fwd_cnt(tx_cnt_);
            push_cnt_ += count + static_cast<std::uint32_t>(kPacketHeaderSize);
            vmm::log_debug(kTarget, "recv_pkt: pushing packet with {} bytes, push_cnt={}",
                           count + kPacketHeaderSize, push_cnt_);
            return count;
        });
    return {filled.have_used, end};
}

ProxyUpdate TcpProxy::process_event(EventSet events) {
    ProxyUpdate update;
    // Handled before the other events and returns, so nothing more is read or written after a
    // hang-up.
    if (events.contains(EventSet::HANG_UP)) {
        vmm::log_debug(kTarget, "process_event: HANG_UP");
        // While connecting, the guest is still waiting for its connect answer and gets that; in
        // other states it is told by a reset. Whatever made the connect fail, the guest sees
        // ECONNREFUSED.
        if (status_ == ProxyStatus::Connecting) {
            push_connect_rsp(-ECONNREFUSED);
        } else {
            push_reset();
        }
        status_ = ProxyStatus::Closed;
        backlog_.clear();
        update.polling = Polling{id_, fd_.get(), EventSet()};
        update.signal_queue = true;
        update.remove = ProxyRemoval::Deferred;
        return update;
    }
    if (events.contains(EventSet::IN)) {
        vmm::log_debug(kTarget, "process_event: IN");
        switch (status_) {
            case ProxyStatus::Connected: {
                const auto [have_used, end] = recv_pkt();
                update.signal_queue = have_used;
                if (end == RecvEnd::NoCredit && status_ != ProxyStatus::WaitingCreditUpdate) {
                    // Stops reading until update_credit sets Connected again, so the request below
                    // goes out once per stall.
                    status_ = ProxyStatus::WaitingCreditUpdate;
                    update.push_credit_req = MuxerRx{.kind = MuxerRx::Kind::CreditRequest,
                                                     .local_port = local_port_,
                                                     .peer_port = peer_port_,
                                                     .fwd_cnt = tx_cnt_};
                }
                // recv_pkt set this on the end of the stream. The guest is sent a reset and
                // polling ends, but unlike after a hang-up no removal is asked for here.
                if (status_ == ProxyStatus::Closed) {
                    vmm::log_debug(kTarget, "process_event: endpoint closed, sending reset: id={}", id_);
                    push_reset();
                    backlog_.clear();
                    update.polling = Polling{id_, fd_.get(), EventSet()};
                    update.signal_queue = true;
                    return update;
                }
                if (status_ == ProxyStatus::WaitingCreditUpdate || waiting_rx_buffers_) {
                    if (status_ == ProxyStatus::WaitingCreditUpdate) {
                        vmm::log_debug(kTarget, "process_event: WaitingCreditUpdate");
                    }
                    // With reading paused, data_events drops IN, as unread data would keep
                    // reporting it, but keeps OUT if data is held.
                    update.polling = Polling{id_, fd_.get(), data_events()};
                }
                break;
            }
            case ProxyStatus::Listening:
            case ProxyStatus::WaitingOnAccept: {
                // Takes one connection per event. The listener is not edge-triggered, so further
                // ones raise IN again.
                base::Fd accepted(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (accepted.valid()) {
                    update.new_proxy = NewProxy{.family = family_,
                                                .fd = std::move(accepted),
                                                .port = peer_port_,
                                                .unix_socket = false};
                } else {
                    vmm::log_warn(kTarget, "error accepting connection: id={}, err={}", id_,
                                  vmm::os_error_text(errno));
                }
                update.signal_queue = true;
                return update;
            }
            default:
                vmm::log_debug(kTarget, "EventSet::IN while not connected: {}", status_name(status_));
                break;
        }
    }
    if (events.contains(EventSet::OUT)) {
        vmm::log_debug(kTarget, "process_event: OUT");
        // A hang-up has returned above, so output readiness in this state is taken as a completed
        // connect.
        if (status_ == ProxyStatus::Connecting) {
            switch_to_blocking();
            push_connect_rsp(0);
            // Not read before the guest's request for the connection; only what it sent already
            // is written.
            flush_backlog(update);
            // Built by hand because status_ is already Connected and data_events would add IN;
            // confirm_connect turns reading on.
            update.polling = Polling{id_, fd_.get(), backlog_.empty() ? EventSet() : EventSet(EventSet::OUT)};
            update.signal_queue = true;
        } else if (!backlog_.empty()) {
            flush_backlog(update);
            // Worked out after the flush, so an emptied backlog drops OUT. A writable socket would
            // otherwise report it without end.
            update.polling = Polling{id_, fd_.get(), data_events()};
        } else {
            vmm::log_debug(kTarget, "EventSet::OUT while not connecting");
        }
    }
    return update;
}

}  // namespace devices::virtio::vsock

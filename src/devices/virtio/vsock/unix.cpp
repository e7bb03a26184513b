/*
 * Relays byte streams between a guest's vsock connections and host Unix sockets, and turns
 * connections made to a listening host socket into new proxies. Guest bytes go from sendmsg to the
 * socket, and what it does not take waits in a backlog that process_event writes out on OUT; host
 * bytes go through recv_pkt into guest receive buffers, within the credit the guest last reported.
 * The methods return a ProxyUpdate that tells the caller what to poll, whether to signal the queue
 * and whether to remove the proxy, while answers to the guest are queued through the link. Status,
 * backlog and waiting_rx_buffers_ together decide the polled events, so a change to one of them
 * has to be followed by a fresh polling().
 */
#include "devices/virtio/vsock/unix.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "devices/virtio/vsock/rx_chains.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::vsock {

namespace {

constexpr std::string_view kTarget = "devices::virtio::vsock::unix";

// F_GETFL returns the access mode along with the status flags, so O_ACCMODE has to be in the mask:
// a socket reports O_RDWR and would otherwise be refused by set_nonblocking.
constexpr int kKnownStatusFlags = O_ACCMODE | O_APPEND | O_ASYNC | O_DIRECT | O_DSYNC | O_LARGEFILE |
                                  O_NOATIME | O_NONBLOCK | O_PATH | O_SYNC;

// Returns a positive errno value on failure, so callers can treat it like a failed system call;
// connect negates it for the guest.
std::expected<sockaddr_un, int> unix_address(const std::string& path) {
    // The kernel ends a path name at the first NUL and reads a leading NUL as an abstract name, so
    // such a string would address something other than the given path.
    if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    sockaddr_un address{};
    // The comparison is >= because the terminating NUL needs a byte: with the 108-byte sun_path of
    // Linux, 107 characters fit and 108 do not. The terminator itself comes from the zeroed
    // struct.
    if (path.size() >= sizeof(address.sun_path)) return std::unexpected(ENAMETOOLONG);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

std::unexpected<ProxyError> creating_socket(int error) {
    return std::unexpected(ProxyError{ProxyError::Kind::CreatingSocket, error});
}

// Adds O_NONBLOCK to the flags already set. Failures are only logged and leave the descriptor's
// flags as they were; the caller is not told.
void set_nonblocking(int fd, std::uint64_t id) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        vmm::log_error(kTarget, "couldn't obtain fd flags id={}, err={}", id, vmm::os_error_text(errno));
        return;
    }
    if ((flags & ~kKnownStatusFlags) != 0) {
        vmm::log_error(kTarget, "invalid fd flags id={}", id);
        return;
    }
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        vmm::log_warn(kTarget, "error switching to non-blocking: id={}, err={}", id,
                      vmm::os_error_text(errno));
    }
}

}  // namespace

// Gives the kind with the symbolic errno name, for example "CreatingSocket(EMFILE)". InvalidFamily
// returns early because it carries no system error to show.
std::string ProxyError::text() const {
    const char* kind_name = "CreatingSocket";
    switch (kind) {
        case Kind::CreatingSocket:
            break;
        case Kind::InvalidFamily:
            return "InvalidFamily";
        case Kind::SettingReuseAddr:
            kind_name = "SettingReuseAddr";
            break;
        case Kind::SettingReusePort:
            kind_name = "SettingReusePort";
            break;
    }
    // The name is null for a number the C library does not know, and the number itself is printed
    // then.
    const char* name = ::strerrorname_np(os_error);
    return std::string(kind_name) + "(" + (name != nullptr ? name : std::to_string(os_error)) + ")";
}

std::string_view status_name(ProxyStatus status) {
    switch (status) {
        case ProxyStatus::Idle:
            return "Idle";
        case ProxyStatus::Connecting:
            return "Connecting";
        case ProxyStatus::Connected:
            return "Connected";
        case ProxyStatus::Listening:
            return "Listening";
        case ProxyStatus::Closed:
            return "Closed";
        case ProxyStatus::WaitingCreditUpdate:
            return "WaitingCreditUpdate";
        case ProxyStatus::ReverseInit:
            return "ReverseInit";
        case ProxyStatus::WaitingOnAccept:
            return "WaitingOnAccept";
    }
    // Reached only for a value that matches no case. Without a default label, a compiler can still
    // warn when a new enumerator is not handled above.
    return "Unknown";
}

// ---- Stream proxy ----

std::uint32_t credit_update_threshold(std::uint32_t peer_buf_alloc) {
    // Half of the smaller window, so that the update goes out before a guest with a small buffer
    // has used up its credit. A peer_buf_alloc of 4096 gives 2048; a value of 0 or 1 gives 0,
    // which the clamp raises to 1 so that an update is not due when nothing new was written.
    const std::uint32_t window = std::min(kHostBufAlloc, peer_buf_alloc);
    return std::clamp<std::uint32_t>(window / 2, 1, kCreditUpdateThreshold);
}

bool GuestLink::push_credit_update_if_due(std::string_view target, std::uint64_t id, std::uint32_t local_port,
                                          std::uint32_t peer_port, std::uint32_t peer_buf_alloc,
                                          std::uint32_t tx_cnt, std::uint32_t& last_tx_cnt) const {
    // The counters are free-running 32-bit values, and the unsigned difference stays right across
    // the wrap: tx_cnt 0x10 with last_tx_cnt 0xFFFFFFF0 gives 32 bytes.
    if (tx_cnt - last_tx_cnt < credit_update_threshold(peer_buf_alloc)) return false;
    vmm::log_debug(target, "sending credit update: id={}, tx_cnt={}, last_tx_cnt={}", id, tx_cnt,
                   last_tx_cnt);
    // Recording the reported count here starts the next interval; last_tx_cnt is the caller's own
    // field, passed by reference. Without this, each later call past the threshold would queue
    // another update.
    last_tx_cnt = tx_cnt;
    push(MuxerRx{.kind = MuxerRx::Kind::CreditUpdate,
                 .local_port = local_port,
                 .peer_port = peer_port,
                 .fwd_cnt = tx_cnt});
    return true;
}

// Only makes the socket. The path is stored unchecked, and a bad one shows up in connect as a
// negative result for the guest. The peer port is 0 until confirm_connect takes it from the
// guest's packet.
std::expected<std::unique_ptr<UnixStreamProxy>, ProxyError> UnixStreamProxy::create(
    std::uint64_t id, std::uint32_t local_port, std::uint32_t control_port, GuestLink link,
    std::string path) {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return creating_socket(errno);
    set_nonblocking(fd.get(), id);
    return std::unique_ptr<UnixStreamProxy>(new UnixStreamProxy(
        id, local_port, 0, control_port, std::move(fd), std::move(link), std::move(path), ProxyStatus::Idle));
}

// Wraps a host socket that is already connected, so there is no path and no control port to answer
// on. The proxy stays in ReverseInit, where IN is not polled, until process_op_response takes the
// guest's credit and marks it connected.
std::unique_ptr<UnixStreamProxy> UnixStreamProxy::new_reverse(std::uint64_t id, std::uint32_t local_port,
                                                              std::uint32_t peer_port, base::Fd fd,
                                                              GuestLink link) {
    vmm::log_debug(kTarget, "new_reverse: id={} local_port={} peer_port={}", id, local_port, peer_port);
    return std::unique_ptr<UnixStreamProxy>(new UnixStreamProxy(
        id, local_port, peer_port, 0, std::move(fd), std::move(link), {}, ProxyStatus::ReverseInit));
}

std::uint32_t UnixStreamProxy::peer_avail_credit() const {
    // A guest that reports more consumed than it was sent would otherwise wrap the credit into
    // a huge number.
    const std::uint32_t in_flight = rx_cnt_ - peer_fwd_cnt_;
    // With rx_cnt_ 10000, peer_fwd_cnt_ 7000 and peer_buf_alloc_ 4096, 3000 bytes are in flight
    // and 1096 may be sent. A reported 10001 makes in_flight wrap to 0xFFFFFFFF, which exceeds the
    // buffer and gives 0. The same test covers a guest that shrinks its buffer below what is in
    // flight.
    return in_flight > peer_buf_alloc_ ? 0 : peer_buf_alloc_ - in_flight;
}

void UnixStreamProxy::set_counters_for_test(std::uint32_t value) {
    // Equal values mean nothing in flight and no credit update due, so a test can start the
    // counters just below the 32-bit wrap without changing the proxy's behavior.
    peer_fwd_cnt_ = tx_cnt_ = last_tx_cnt_ = push_cnt_ = rx_cnt_ = value;
}

// Derives the poll set from the current state, so callers must change the state first and ask
// afterwards. IN is left out while the guest has no credit (WaitingCreditUpdate) or no buffers,
// since the data could not be delivered. OUT stays in as long as backlog bytes wait, whatever the
// status.
EventSet UnixStreamProxy::wanted_events() const {
    std::uint32_t bits = 0;
    if (status_ == ProxyStatus::Connecting) bits = EventSet::IN | EventSet::OUT;
    if (status_ == ProxyStatus::Connected && !waiting_rx_buffers_) bits |= EventSet::IN;
    if (backlog_size() != 0) bits |= EventSet::OUT;
    return EventSet(bits);
}

// Sends and receives use MSG_DONTWAIT: a full host socket must never block the thread that
// serves every connection of the device.
void UnixStreamProxy::mark_connected() { status_ = ProxyStatus::Connected; }

// The answer goes to the control port rather than to the connection's own ports, which are not
// known before confirm_connect. The result is 0 or a negative errno value.
void UnixStreamProxy::push_connect_rsp(std::int32_t result) {
    vmm::log_debug(kTarget, "push_connect_rsp: id: {}, control_port: {}, result: {}", id_, control_port_,
                   result);
    link_.push(MuxerRx{.kind = MuxerRx::Kind::ConnectResponse,
                       .local_port = kTsiConnectPort,
                       .peer_port = control_port_,
                       .result = result});
}

void UnixStreamProxy::push_reset() {
    vmm::log_debug(kTarget, "push_reset: id: {}, peer_port: {}, local_port: {}", id_, peer_port_,
                   local_port_);
    link_.push(MuxerRx{.kind = MuxerRx::Kind::Reset, .local_port = local_port_, .peer_port = peer_port_});
}

// Answers the guest at once on success or failure, but not on EINPROGRESS: then process_event
// sends the answer when the socket reports OUT or HANG_UP. After a failure the status is unchanged
// and no polling is requested.
ProxyUpdate UnixStreamProxy::connect(const VsockPacket&) {
    ProxyUpdate update;
    std::int32_t result = 0;
    auto address = unix_address(path_);
    if (!address) {
        result = -address.error();
    } else if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
        vmm::log_debug(kTarget, "connect: Connected");
        mark_connected();
    } else if (errno == EINPROGRESS) {
        vmm::log_debug(kTarget, "connect: Connecting");
        status_ = ProxyStatus::Connecting;
        update.polling = polling();
        return update;
    } else {
        // errno is saved before logging, because the log call may overwrite it.
        result = -errno;
        vmm::log_debug(kTarget, "Error connecting: {}", vmm::os_error_text(-result));
    }
    push_connect_rsp(result);
    if (status_ == ProxyStatus::Connected) update.polling = polling();
    return update;
}

// Learns the connection's ports and the guest's first credit. The ports are seen from the host
// side, so the packet's destination becomes the local port. The status is left alone and nullopt
// means the polling does not change.
std::optional<ProxyUpdate> UnixStreamProxy::confirm_connect(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "confirm_connect: local_port={} peer_port={}, src_port={}, dst_port={}",
                   packet.dst_port(), packet.src_port(), local_port_, peer_port_);
    peer_buf_alloc_ = packet.buf_alloc();
    peer_fwd_cnt_ = packet.fwd_cnt();
    local_port_ = packet.dst_port();
    peer_port_ = packet.src_port();
    link_.push(
        MuxerRx{.kind = MuxerRx::Kind::OpResponse, .local_port = local_port_, .peer_port = peer_port_});
    return std::nullopt;
}

ProxyUpdate UnixStreamProxy::process_op_response(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "process_op_response: id={} src_port={} dst_port={}", id_, packet.src_port(),
                   packet.dst_port());
    return take_peer_credit(packet);
}

ProxyUpdate UnixStreamProxy::update_credit(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "update_credit: buf_alloc={} rx_cnt={} fwd_cnt={}", packet.buf_alloc(), rx_cnt_,
                   packet.fwd_cnt());
    return take_peer_credit(packet);
}

// Both values are absolute, so the newest packet simply replaces the old ones. Marking the proxy
// connected is what ends ReverseInit and WaitingCreditUpdate, and the new polling turns IN back on
// unless guest buffers are still missing.
ProxyUpdate UnixStreamProxy::take_peer_credit(const VsockPacket& packet) {
    peer_buf_alloc_ = packet.buf_alloc();
    peer_fwd_cnt_ = packet.fwd_cnt();
    mark_connected();
    ProxyUpdate update;
    update.polling = polling();
    return update;
}

void UnixStreamProxy::push_op_request() {
    vmm::log_debug(kTarget, "push_op_request: id={}, local_port={} peer_port={}", id_, local_port_,
                   peer_port_);
    link_.push(MuxerRx{.kind = MuxerRx::Kind::OpRequest, .local_port = local_port_, .peer_port = peer_port_});
}

void UnixStreamProxy::keep_in_backlog(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // Written bytes stay at the front until they make up at least half of the vector, so an erase
    // never moves more bytes than it drops: with 100 bytes stored and 60 written, 40 are moved.
    // Erasing on each partial write would move the remainder again and again.
    if (backlog_start_ != 0 && backlog_start_ >= backlog_.size() / 2) {
        backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(backlog_start_));
        backlog_start_ = 0;
    }
    // A guest within its credit never has more than kHostBufAlloc bytes unwritten.
    const std::size_t room = kHostBufAlloc - std::min<std::size_t>(backlog_size(), kHostBufAlloc);
    // Keeps the unwritten bytes within kHostBufAlloc whatever the guest sends: the part that fits
    // is kept and the rest is dropped. The min above keeps the subtraction from wrapping.
    if (bytes.size() > room) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "guest sent beyond its credit: id={}, dropped={}", id_,
                        bytes.size() - room);
        bytes = bytes.first(room);
    }
    // The bytes are copied because they must outlast this call; flush_backlog writes them on a
    // later event.
    const std::size_t at = backlog_.size();
    backlog_.resize(at + bytes.size());
    vmm::memory::volatile_copy_from(backlog_.data() + at, bytes.data(), bytes.size());
}

// Adds n to tx_cnt_, the count reported to the guest as consumed, and sends a credit update when
// one is due. The backlog must already hold the unsent rest of a packet when this is called, or
// credit would go back too early.
void UnixStreamProxy::count_written(std::size_t n, ProxyUpdate& update, std::uint32_t local,
                                    std::uint32_t peer) {
    tx_cnt_ += static_cast<std::uint32_t>(n);
    // No credit goes back while guest bytes still wait to be written: they use up its credit.
    if (backlog_size() != 0) return;
    if (link_.push_credit_update_if_due(kTarget, id_, local, peer, peer_buf_alloc_, tx_cnt_, last_tx_cnt_)) {
        update.signal_queue = true;
    }
}

ProxyUpdate UnixStreamProxy::sendmsg(const VsockPacket& packet) {
    ProxyUpdate update;
    const auto payload = packet.buf();
    if (!payload) {
        vmm::log_debug(kTarget, "sendmsg ret={}", -EINVAL);
        return update;
    }
    const bool had_backlog = backlog_size() != 0;
    std::size_t sent = 0;
    // While older bytes wait, new ones must queue behind them; sending directly would put them
    // into the stream out of order.
    if (!had_backlog) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it the SIGPIPE would by
        // default end the whole process.
        const ssize_t n = ::send(fd_.get(), payload->data(), payload->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            vmm::log_debug(kTarget, "sendmsg ret={}", -errno);
            return update;
        }
        sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    // If the socket takes 300 of 1000 bytes, 700 go to the backlog, tx_cnt_ grows by 300 and
    // count_written holds the credit back. After EAGAIN sent is 0 and the whole payload waits.
    keep_in_backlog(payload->subspan(sent));
    count_written(sent, update, packet.dst_port(), packet.src_port());
    // OUT needs to be requested only when the backlog goes from empty to filled; if it was filled
    // before, OUT is already being polled.
    if (!had_backlog && backlog_size() != 0) update.polling = polling();
    vmm::log_debug(kTarget, "sendmsg ret={}", sent);
    return update;
}

// Writes until the backlog is empty or the socket is full, both of which return true. Any other
// error drops the backlog and returns false, so an empty backlog alone does not prove that the
// bytes were written.
bool UnixStreamProxy::flush_backlog() {
    while (backlog_size() != 0) {
        const ssize_t n =
            ::send(fd_.get(), backlog_.data() + backlog_start_, backlog_size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            vmm::log_debug(kTarget, "writing backlog: id={}, err={}", id_, vmm::os_error_text(errno));
            backlog_.clear();
            backlog_start_ = 0;
            return false;
        }
        // A short write only moves the start offset. tx_cnt_ is raised here directly, which is why
        // process_event later calls count_written with 0.
        backlog_start_ += static_cast<std::size_t>(n);
        tx_cnt_ += static_cast<std::uint32_t>(n);
    }
    backlog_.clear();
    backlog_start_ = 0;
    return true;
}

void UnixStreamProxy::shutdown(const VsockPacket& packet) {
    const std::uint32_t flags = packet.flags();
    // Both flags give SHUT_RDWR and SHUTDOWN_RCV alone gives SHUT_RD; without SHUTDOWN_RCV the
    // result is SHUT_WR.
    int how = (flags & SHUTDOWN_RCV) != 0 ? ((flags & SHUTDOWN_SEND) != 0 ? SHUT_RDWR : SHUT_RD) : SHUT_WR;
    // The write side closes only after what the guest already sent has been written.
    if (how != SHUT_RD && backlog_size() != 0) {
        // process_event closes the write side once the backlog is empty. A request for both
        // directions is split: reading ends now, writing later.
        shutdown_write_pending_ = true;
        if (how == SHUT_WR) return;
        how = SHUT_RD;
    }
    if (::shutdown(fd_.get(), how) != 0) {
        vmm::log_warn(kTarget, "error sending shutdown to socket: {}", vmm::os_error_text(errno));
    }
}

// Drops guest bytes not yet written, together with the shutdown that waited for them. The polling
// is renewed after the clearing so that it no longer contains OUT, which would otherwise keep
// waking a proxy with nothing to write.
ProxyUpdate UnixStreamProxy::release() {
    vmm::log_debug(kTarget, "release: id={}, tx_cnt={}, last_tx_cnt={}", id_, tx_cnt_, last_tx_cnt_);
    ProxyUpdate update;
    if (backlog_size() != 0) {
        backlog_.clear();
        backlog_start_ = 0;
        shutdown_write_pending_ = false;
        update.polling = polling();
    }
    update.remove = ProxyRemoval::Deferred;
    return update;
}

// Fills guest receive buffers from the socket through the callback and returns whether any were
// used and why it ended. The callback returns a byte count for a filled packet or nullopt when
// there is nothing to deliver.
std::pair<bool, UnixStreamProxy::RecvEnd> UnixStreamProxy::recv_pkt() {
    RecvEnd end = RecvEnd::Empty;
    const auto filled = fill_rx_chains(
        link_, id_, kTarget, true, waiting_rx_buffers_,
        [&](VsockPacket& packet, std::span<std::uint8_t> buffer) -> std::optional<std::uint32_t> {
            // The credit is computed anew for each buffer, because rx_cnt_ grows with each packet:
            // with 1096 bytes of credit, a 1000-byte read leaves 96 for the next one.
            const auto [outcome, count] = read_within_credit(fd_.get(), buffer, peer_avail_credit(), kTarget);
            if (outcome == StreamRead::NoCredit) end = RecvEnd::NoCredit;
            if (outcome == StreamRead::Closed) {
                status_ = ProxyStatus::Closed;
                end = RecvEnd::Closed;
            }
            if (outcome != StreamRead::Data) return std::nullopt;
            rx_cnt_ += count;
            vmm::log_debug(kTarget, "recv cnt={}", count);
            packet.set_op(OP_RW).set_src_cid(kHostCid).set_dst_cid(link_.cid).set_src_port(local_port_);
            packet.set_dst_port(peer_port_)
                .set_type(TYPE_STREAM)
                .set_buf_alloc(kHostBufAlloc)
                .set_fwd_cnt(tx_cnt_);
            packet.set_len(count);
            push_cnt_ += count + static_cast<std::uint32_t>(kPacketHeaderSize);
            return count;
        });
    if (filled.no_buffers) end = RecvEnd::NoBuffers;
    return {filled.have_used, end};
}

ProxyUpdate UnixStreamProxy::process_event(EventSet events) {
    ProxyUpdate update;
    // Handled first and alone: a hang-up ends the proxy, so IN and OUT reported with it are not
    // looked at. A pending connect is answered with an error, while other states get a reset.
    if (events.contains(EventSet::HANG_UP)) {
        if (status_ == ProxyStatus::Connecting) {
            push_connect_rsp(-ECONNREFUSED);
        } else {
            // What the peer wrote before it closed is still in the socket: hand it to the guest
            // (as far as its credit goes) before the reset.
            if (status_ == ProxyStatus::Connected) recv_pkt();
            push_reset();
        }
        status_ = ProxyStatus::Closed;
        backlog_.clear();
        backlog_start_ = 0;
        // The empty event set takes the socket out of polling; polling() is not used, as the set
        // must be empty here regardless of the state.
        update.polling = Polling{id_, fd_.get(), EventSet()};
        update.signal_queue = true;
        update.remove = ProxyRemoval::Deferred;
        return update;
    }
    if (events.contains(EventSet::IN)) {
        vmm::log_debug(kTarget, "process_event: IN");
        if (status_ != ProxyStatus::Connected) {
            vmm::log_debug(kTarget, "EventSet::IN while not connected: {}", status_name(status_));
        } else {
            const auto [have_used, end] = recv_pkt();
            update.signal_queue = have_used;
            if (end == RecvEnd::NoBuffers) {
                update.polling = polling();
            } else if (end == RecvEnd::NoCredit) {
                // The unread data stays in the socket. The status must change before polling() is
                // called, so that IN is left out; the guest's next credit packet restores it
                // through take_peer_credit. The request sent along asks the guest for that packet.
                status_ = ProxyStatus::WaitingCreditUpdate;
                update.push_credit_req = MuxerRx{.kind = MuxerRx::Kind::CreditRequest,
                                                 .local_port = local_port_,
                                                 .peer_port = peer_port_,
                                                 .fwd_cnt = tx_cnt_};
                update.polling = polling();
                vmm::log_debug(kTarget, "process_event: WaitingCreditUpdate");
            } else if (end == RecvEnd::Closed) {
                vmm::log_debug(kTarget, "process_event: endpoint closed, sending reset: id={}", id_);
                push_reset();
                // recv_pkt has already set Closed, so IN is no longer polled, while OUT remains if
                // guest bytes still wait to be written.
                update.polling = polling();
                update.signal_queue = true;
                return update;
            }
        }
    }
    if (events.contains(EventSet::OUT)) {
        vmm::log_debug(kTarget, "process_event: OUT");
        // Completes a connect that returned EINPROGRESS: the guest now gets the result that
        // connect held back.
        if (status_ == ProxyStatus::Connecting) {
            mark_connected();
            push_connect_rsp(0);
            update.polling = polling();
            update.signal_queue = true;
        } else if (backlog_size() != 0) {
            flush_backlog();
            if (backlog_size() == 0) {
                // The order matters: closing the write side before the backlog is empty would cut
                // off bytes the guest sent before its shutdown.
                if (shutdown_write_pending_) {
                    shutdown_write_pending_ = false;
                    if (::shutdown(fd_.get(), SHUT_WR) != 0) {
                        vmm::log_warn(kTarget, "error sending shutdown to socket: {}",
                                      vmm::os_error_text(errno));
                    }
                }
                // flush_backlog has already counted the bytes, so 0 is added; the call is only
                // there to send the credit held back while the backlog was filled.
                count_written(0, update, local_port_, peer_port_);
                update.polling = polling();
            }
        } else {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "EventSet::OUT while not connecting");
        }
    }
    return update;
}

// Resumes reading after recv_pkt ran out of guest buffers. A proxy that was not waiting returns an
// update without a polling change, so this can be called for it at any time.
ProxyUpdate UnixStreamProxy::rx_buffers_posted() {
    ProxyUpdate update;
    if (!waiting_rx_buffers_) return update;
    waiting_rx_buffers_ = false;
    update.polling = polling();
    return update;
}

// ---- Listening proxy ----

std::expected<std::unique_ptr<UnixListenerProxy>, ProxyError> UnixListenerProxy::create(
    std::uint64_t id, const std::string& path, std::uint32_t port) {
    // Non-blocking: a readiness report with nothing to accept must not stall the muxer thread,
    // which serves every connection, in accept.
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return creating_socket(errno);
    auto address = unix_address(path);
    if (!address) return creating_socket(address.error());
    // Bind creates the socket file and fails if the path already exists. Nothing is unlinked on
    // this failure, since the file there is not one this call made.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        return creating_socket(errno);
    }
    // Only the owner may connect: the mode is set before listen, so no connection can be made
    // under the umask's mode.
    struct stat bound {};
    // From here on the file exists, so each failure must remove it again. The device and inode
    // numbers read by stat identify the file for the destructor.
    if (::chmod(path.c_str(), 0600) != 0 || ::stat(path.c_str(), &bound) != 0 || ::listen(fd.get(), 5) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int error = errno;
        ::unlink(path.c_str());
        return creating_socket(error);
    }
    return std::unique_ptr<UnixListenerProxy>(
        new UnixListenerProxy(id, port, std::move(fd), path, bound.st_dev, bound.st_ino));
}

// Another socket may have been bound at the same path since then. The file is removed only if
// device and inode still match the one made in create, so a successor keeps its socket.
UnixListenerProxy::~UnixListenerProxy() {
    struct stat now {};
    if (::stat(path_.c_str(), &now) == 0 && now.st_dev == dev_ && now.st_ino == ino_) ::unlink(path_.c_str());
}

ProxyUpdate UnixListenerProxy::process_event(EventSet events) {
    ProxyUpdate update;
    if (events.contains(EventSet::HANG_UP)) {
        vmm::log_debug(kTarget, "process_event: HANG_UP");
        update.polling = Polling{id_, fd_.get(), EventSet()};
        update.signal_queue = true;
        update.remove = ProxyRemoval::Deferred;
        return update;
    }
    if (events.contains(EventSet::IN)) {
        // Takes one connection per event. The accepted socket does not inherit O_NONBLOCK on
        // Linux; the stream proxy's sends pass MSG_DONTWAIT with each call instead.
        base::Fd accepted(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted.valid()) {
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "error accepting connection: id={}, err={}", id_,
                            vmm::os_error_text(errno));
        } else {
            // The descriptor moves into the update, and the caller builds the proxy for the guest
            // from it. The listener keeps no record of the connections it accepts.
            update.new_proxy =
                NewProxy{.family = AF_UNIX, .fd = std::move(accepted), .port = port_, .unix_socket = true};
        }
        update.signal_queue = true;
    }
    return update;
}

}  // namespace devices::virtio::vsock

/*
 * Routes packets from the guest to the proxy that owns the connection and carries out what that
 * proxy asks for in return. Datagram and stream packets take separate paths, but both derive an id
 * from ports, find the proxy under the map lock and call it under its own mutex. The resulting
 * `ProxyUpdate` is applied in two stages: the polling change while the mutex is held, then removal
 * and interrupt once both locks are released, because removal needs the map lock exclusively.
 * Answers to the guest need the memory and receive queue that `activate` supplies.
 */
#include "devices/virtio/vsock/muxer.hpp"

#include <fmt/ranges.h>

#include <mutex>
#include <shared_mutex>

#include "vmm_base/logging.hpp"

namespace devices::virtio::vsock {

namespace {
constexpr std::string_view kTarget = "devices::virtio::vsock::muxer";
using vmm::event_manager::ControlOperation;
using vmm::event_manager::EpollEvent;
}  // namespace

// Deletes and adds again instead of modifying, so it works whether or not the descriptor was
// registered before. The proxy id becomes the epoll data word, which leads an event back to its
// proxy.
void update_polling(const vmm::event_manager::Epoll& epoll, const Polling& polling) {
    vmm::log_debug(kTarget, "update_polling id={} fd={} evset={}", polling.id, polling.fd,
                   polling.events.debug_text());
    (void)epoll.ctl(ControlOperation::Delete, polling.fd, EpollEvent());
    // An empty event set means stop polling, so the delete alone is enough.
    if (polling.events.bits() != 0) {
        (void)epoll.ctl(ControlOperation::Add, polling.fd, EpollEvent(polling.events, polling.id));
    }
}

void apply_polling_now(const vmm::event_manager::Epoll& epoll, ProxyUpdate& update) {
    if (!update.polling) return;
    update_polling(epoll, *update.polling);
    // Clearing the change keeps `apply_proxy_update` from applying it a second time after the
    // mutex is released, when another thread may have set a newer one.
    update.polling.reset();
}

void remove_proxy(ProxyMap& proxies, std::uint64_t id) {
    // Declared before the lock so that it is destroyed after it: if this was the last reference,
    // the proxy's destructor runs with the map already unlocked.
    std::shared_ptr<ProxyCell> removed;
    std::unique_lock lock(proxies.lock);
    if (auto found = proxies.proxies.find(id); found != proxies.proxies.end()) {
        removed = std::move(found->second);
        proxies.proxies.erase(found);
    }
}

// Until this has run, `link` returns nothing and `push_packet` drops its items.
void VsockMuxer::activate(GuestMemory memory, SharedQueue queue_rx,
                          std::shared_ptr<DeviceInterrupt> interrupt, SharedReaperSender reaper) {
    memory_ = std::move(memory);
    queue_rx_ = std::move(queue_rx);
    interrupt_ = std::move(interrupt);
    reaper_ = std::move(reaper);
}

// Gathers what a new proxy needs to reach the guest; `op_request` creates none while this is
// empty.
std::optional<GuestLink> VsockMuxer::link() const {
    if (!memory_ || !queue_rx_) return std::nullopt;
    return GuestLink{
        .cid = cid_, .memory = *memory_, .queue_rx = *queue_rx_, .rxq = rxq_, .rx_waiters = rx_waiters_};
}

void VsockMuxer::wake_rx_waiters() {
    std::unordered_set<std::uint64_t> waiting;
    // Takes the whole set in one step and unlocks at the end of the statement. A proxy that starts
    // waiting again during the loop lands in the emptied set and is left for the next call.
    waiting.swap(*rx_waiters_.lock());
    for (const auto id : waiting) {
        ProxyUpdate update;
        {
            std::shared_lock lock(proxies_->lock);
            auto cell = proxies_->find(id);
            // The proxy may have been removed since it began to wait.
            if (!cell) continue;
            std::lock_guard proxy(cell->mutex);
            update = cell->proxy->rx_buffers_posted();
            apply_polling_now(*epoll_, update);
        }
        // Called outside the block because it may remove the proxy, and taking the map lock
        // exclusively while this thread still holds it shared would deadlock.
        apply_proxy_update(id, std::move(update));
    }
}

void VsockMuxer::push_packet(const MuxerRx& item) {
    if (!memory_) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "proxy creation without mem");
        return;
    }
    if (!queue_rx_) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "stream proxy creation without stream queue");
        return;
    }
    // The qualifier is needed to reach the free function, since the member of the same name hides
    // it.
    vsock::push_packet(cid_, item, rxq_, *queue_rx_, *memory_);
}

// Callers must hold neither the map lock nor a proxy's mutex here. Most of the polling changes
// have already been taken out by `apply_polling_now`; one still present is applied first, before
// the proxy can go away.
void VsockMuxer::apply_proxy_update(std::uint64_t id, ProxyUpdate update) {
    if (update.polling) update_polling(*epoll_, *update.polling);
    if (update.remove == ProxyRemoval::Immediate) {
        vmm::log_info(kTarget, "immediately removing proxy: {}", id);
        remove_proxy(*proxies_, id);
    } else if (update.remove == ProxyRemoval::Deferred) {
        if (reaper_) {
            vmm::log_info(kTarget, "deferring proxy removal: {}", id);
            // If the reaper no longer accepts ids, the proxy is removed at once so that it does
            // not stay in the map.
            if (!reaper_->send(id)) remove_proxy(*proxies_, id);
        }
    }
    if (update.signal_queue && interrupt_) interrupt_->signal_used_queue();
}

bool VsockMuxer::process_stream_tx(Queue& queue_tx, const GuestMemory& memory) {
    vmm::log_debug(kTarget, "process_stream_tx()");
    bool used = false;
    while (auto head = queue_tx.pop(memory)) {
        auto packet = VsockPacket::from_tx_chain(*head);
        // An unreadable chain is logged and still returned below, so the guest gets its
        // descriptors back.
        if (!packet) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "error reading TX packet: {}",
                            packet.error().text());
        } else if (packet->type() == TYPE_DGRAM) {
            vmm::log_debug(kTarget, "process_stream_tx() is DGRAM");
            if (!send_dgram_pkt(*packet)) {
                queue_tx.undo_pop();
                break;
            }
        } else {
            vmm::log_debug(kTarget, "process_stream_tx() is STREAM");
            send_pkt(*packet);
        }
        // The used length is 0 because a transmit chain is only read; nothing is written into it.
        if (auto added = queue_tx.add_used(memory, head->index, 0); !added) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "failed to add used elements to the queue: {}",
                            added.error().debug_text());
        }
        used = true;
    }
    return used;
}

bool VsockMuxer::send_dgram_pkt(const VsockPacket& packet) {
    vmm::log_debug(kTarget, "send_dgram_pkt: src_port={} dst_port={}", packet.src_port(), packet.dst_port());
    // A dropped packet returns true as well: it counts as handled, and the caller gives the chain
    // back.
    if (packet.dst_cid() != kHostCid) {
        vmm::log_debug(kTarget, "dropping guest packet for unknown CID: {}", packet.header_bytes());
        return true;
    }
    // Both ends of the control port range are included. With no features enabled, these ports get
    // no special treatment and the packet goes on as ordinary data.
    if (tsi_features_ != 0 && packet.dst_port() >= kTsiProxyCreatePort &&
        packet.dst_port() <= kTsiReleasePort) {
        tsi_control(packet);
        return true;
    }
    if (packet.op() != OP_RW) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "unexpected dgram pkt: {}", packet.op());
        return true;
    }
    vmm::log_debug(kTarget, "DGRAM OP_RW");
    // The id uses a fixed local port in place of the packet's destination, so datagrams from one
    // guest port reach the same proxy wherever they are addressed.
    const std::uint64_t id = connection_id(packet.src_port(), PROXY_LOCAL_PORT);
    ProxyUpdate update;
    {
        std::shared_lock lock(proxies_->lock);
        auto cell = proxies_->find(id);
        if (!cell) {
            vmm::log_debug(kTarget, "DGRAM ignoring OP_RW for {}", packet.src_port());
            return true;
        }
        vmm::log_debug(kTarget, "DGRAM allowing OP_RW for {}", packet.src_port());
        // The order is map lock first, proxy mutex second, as in the other handlers; reversing it
        // in one place could deadlock.
        std::lock_guard proxy(cell->mutex);
        update = cell->proxy->sendmsg(packet);
        apply_polling_now(*epoll_, update);
    }
    apply_proxy_update(id, std::move(update));
    return true;
}

void VsockMuxer::op_request(const VsockPacket& packet, std::uint64_t id) {
    std::optional<ProxyUpdate> update;
    {
        // Exclusive, unlike the other lookups, because a miss may insert: search and insertion
        // must be one step, or two requests with the same id could each create a proxy.
        std::unique_lock lock(proxies_->lock);
        if (auto cell = proxies_->find(id)) {
            std::lock_guard proxy(cell->mutex);
            update = cell->proxy->confirm_connect(packet);
            if (update) apply_polling_now(*epoll_, *update);
        } else {
            const auto entry = port_map_.find(packet.dst_port());
            if (entry == port_map_.end()) return;
            if (entry->second.listen) {
                vmm::log_warn(kTarget, "Attempting to connect a socket that is listening, sending rst");
                // The ports are swapped for the answer. A request from guest port 1024 to port
                // 5000 yields local port 5000 and peer port 1024, so the reset appears to come
                // from the port the guest addressed. The receive queue is locked inside this call
                // while the map lock is held, so that order must be kept elsewhere.
                push_packet(MuxerRx{.kind = MuxerRx::Kind::Reset,
                                    .local_port = packet.dst_port(),
                                    .peer_port = packet.src_port()});
                return;
            }
            auto guest = link();
            if (!guest) return;
            auto proxy =
                UnixStreamProxy::create(id, packet.dst_port(), packet.src_port(), *guest, entry->second.path);
            if (!proxy) {
                // No half-made connection: the guest hears at once that there is none.
                vmm::log_warn(kTarget, "error creating unix proxy: {}", proxy.error().text());
                push_packet(MuxerRx{.kind = MuxerRx::Kind::Reset,
                                    .local_port = packet.dst_port(),
                                    .peer_port = packet.src_port()});
                return;
            }
            update = (*proxy)->connect(packet);
            // Polling may start before the proxy is in the map, but the exclusive lock is still
            // held, so a thread that looks up the id waits until the insertion below is done. The
            // new proxy's mutex is not needed yet, as no other thread can find it.
            apply_polling_now(*epoll_, *update);
            (void)(*proxy)->confirm_connect(packet);
            proxies_->proxies[id] = std::make_shared<ProxyCell>(std::move(*proxy));
        }
    }
    if (update) apply_proxy_update(id, std::move(*update));
}

void VsockMuxer::send_pkt(const VsockPacket& packet) {
    const std::uint16_t op = packet.op();
    vmm::log_debug(kTarget, "send_pkt: src_port={} dst_port={}, op={}", packet.src_port(), packet.dst_port(),
                   op);
    if (packet.dst_cid() != kHostCid) {
        vmm::log_debug(kTarget, "dropping guest packet for unknown CID: {}", packet.header_bytes());
        return;
    }
    // Both ports form the id, so one guest port can hold separate connections to several host
    // ports.
    const std::uint64_t id = connection_id(packet.src_port(), packet.dst_port());
    // Handled apart because a request is the one stream op here that may create a proxy; the ops
    // below need an existing one.
    if (op == OP_REQUEST) {
        vmm::log_debug(kTarget, "OP_REQUEST");
        op_request(packet, id);
        return;
    }
    // This range test relies on the op codes from response to credit update being consecutive. Ops
    // outside it reach no proxy.
    if (op < OP_RESPONSE || op > OP_CREDIT_UPDATE) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "stream: unhandled op={}", op);
        return;
    }

    // Stays empty when no proxy has this id, and also after a shutdown, which yields no update.
    std::optional<ProxyUpdate> update;
    {
        std::shared_lock lock(proxies_->lock);
        auto cell = proxies_->find(id);
        if (cell) {
            std::lock_guard proxy(cell->mutex);
            Proxy& target = *cell->proxy;
            switch (op) {
                case OP_RESPONSE:
                    vmm::log_debug(kTarget, "OP_RESPONSE");
                    update = target.process_op_response(packet);
                    break;
                case OP_RST:
                    vmm::log_debug(kTarget, "allowing OP_RST: id={} src={} dst={}", id, packet.src_port(),
                                   packet.dst_port());
                    update = target.release();
                    break;
                case OP_SHUTDOWN:
                    vmm::log_debug(kTarget, "OP_SHUTDOWN");
                    target.shutdown(packet);
                    break;
                case OP_RW:
                    vmm::log_debug(kTarget, "allowing OP_RW: src={} dst={}", packet.src_port(),
                                   packet.dst_port());
                    update = target.sendmsg(packet);
                    break;
                case OP_CREDIT_UPDATE:
                    vmm::log_debug(kTarget, "OP_CREDIT_UPDATE");
                    update = target.update_credit(packet);
                    break;
                default:
                    break;
            }
            if (update) apply_polling_now(*epoll_, *update);
        }
    }
    if (!update) {
        if (op == OP_RST) vmm::log_debug(kTarget, "invalid OP_RST for {}", packet.src_port());
        // `sendmsg` yields an update whenever a proxy was found, so an empty one here means the
        // guest is writing to a connection that does not exist. The reset tells it so.
        if (op == OP_RW) {
            vmm::log_debug(kTarget, "invalid OP_RW for {}, sending reset", packet.src_port());
            if (!memory_) {
                VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "OP_RW without mem");
            } else if (!queue_rx_) {
                VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "OP_RW without queue");
            } else {
                push_packet(MuxerRx{.kind = MuxerRx::Kind::Reset,
                                    .local_port = packet.dst_port(),
                                    .peer_port = packet.src_port()});
            }
        }
        return;
    }
    // The listener is locked only after the first proxy's mutex and the map lock are released, so
    // this path never holds two proxy mutexes at once. A listener that has gone in the meantime is
    // skipped.
    if (update->push_accept) {
        std::shared_lock lock(proxies_->lock);
        if (auto listener = proxies_->find(update->push_accept->second)) {
            std::lock_guard proxy(listener->mutex);
            listener->proxy->enqueue_accept();
        }
    }
    apply_proxy_update(id, std::move(*update));
}

}  // namespace devices::virtio::vsock

/*
 * Runs the epoll loop that drives the host side of a guest's vsock connections. Listeners for the
 * configured ports are created and registered first; then the loop takes each event's 64-bit data
 * as a connection id, lets the proxy with that id handle the event, and has apply carry out the
 * ProxyUpdate it returns. An accepted host connection arrives through such an update and becomes a
 * new proxy in the shared map. The loop locks the map before a proxy's mutex and releases both
 * before the update is applied.
 */
#include <array>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "devices/virtio/vsock/muxer.hpp"
#include "devices/virtio/vsock/tsi_stream.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::vsock {

namespace {

constexpr std::string_view kTarget = "devices::virtio::vsock::muxer_thread";
constexpr std::size_t kMaxEvents = 32;
using vmm::event_manager::ControlOperation;
using vmm::event_manager::EpollEvent;

void signal(const MuxerThreadContext& context) {
    vmm::log_debug(kTarget, "signal IRQ");
    context.interrupt->signal_used_queue();
}

void start_listeners(MuxerThreadContext& context) {
    for (const auto& [port, entry] : context.port_map) {
        if (!entry.listen) continue;
        // The low half is 620, below the 1024 from which accept_new draws its host ports, so an
        // accepted connection on the same guest port cannot take the listener's id.
        const std::uint64_t id = connection_id(port, PROXY_LOCAL_PORT);
        auto listener = UnixListenerProxy::create(id, entry.path, port);
        if (!listener) {
            vmm::log_warn(kTarget, "Failed to create listening proxy at {}: {}", entry.path,
                          listener.error().text());
            continue;
        }
        // Read before the move below, which leaves the listener pointer empty.
        const int fd = (*listener)->fd();
        // Declared outside the lock scope: if this is the last reference to a proxy that held the
        // id, its destructor runs with the map unlocked.
        std::shared_ptr<ProxyCell> replaced;
        {
            std::unique_lock lock(context.proxies->lock);
            auto& slot = context.proxies->proxies[id];
            replaced = std::move(slot);
            slot = std::make_shared<ProxyCell>(std::move(*listener));
        }
        update_polling(*context.epoll, Polling{id, fd, EventSet(EventSet::IN)});
    }
}

void accept_new(MuxerThreadContext& context, std::mt19937_64& random, std::uint64_t parent_id,
                NewProxy accepted) {
    std::uniform_int_distribution<std::uint32_t> ports(1024, 4294967294u);
    const std::uint32_t host_port = ports(random);
    // Guest port 80 with host port 1024 gives 80 * 2^32 + 1024 = 343597384704.
    const std::uint64_t id = connection_id(accepted.port, host_port);
    GuestLink link{.cid = context.cid,
                   .memory = context.memory,
                   .queue_rx = context.queue_rx,
                   .rxq = context.rxq,
                   .rx_waiters = context.rx_waiters};
    std::unique_ptr<Proxy> proxy;
    if (accepted.unix_socket) {
        proxy = UnixStreamProxy::new_reverse(id, host_port, accepted.port, std::move(accepted.fd),
                                             std::move(link));
    } else {
        proxy =
            TcpProxy::new_reverse(id, std::move(link), parent_id, static_cast<std::uint16_t>(accepted.family),
                                  host_port, accepted.port, std::move(accepted.fd));
    }
    std::shared_ptr<ProxyCell> replaced;
    {
        std::unique_lock lock(context.proxies->lock);
        // Counted under the write lock that also covers the insertion, so the count cannot change
        // in between. With a limit of 10, a count of 9 passes and a count of 10 is refused;
        // unix-socket connections skip the check.
        if (!accepted.unix_socket && tsi_proxy_count(*context.proxies) >= context.tsi_proxy_limit) {
            // Dropped at once: the host peer sees its connection end.
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                            "refusing a host connection to a guest listener: the guest has {} "
                            "impersonation proxies already",
                            context.tsi_proxy_limit);
            return;
        }
        auto& slot = context.proxies->proxies[id];
        replaced = std::move(slot);
        slot = std::make_shared<ProxyCell>(std::move(proxy));
    }
    {
        // The request is pushed only once the proxy is in the map, so that the guest's answer
        // finds the id. The lock was released in between, hence the second lookup.
        std::shared_lock lock(context.proxies->lock);
        if (auto cell = context.proxies->find(id)) {
            std::lock_guard guard(cell->mutex);
            cell->proxy->push_op_request();
        }
    }
    signal(context);
}

// Must run without the map lock held: accept_new takes it for writing, and a shared_mutex cannot
// be taken again by the thread that holds it. The interrupt comes last, when a credit request is
// already queued.
void apply(MuxerThreadContext& context, std::mt19937_64& random, std::uint64_t id, ProxyUpdate update) {
    if (update.polling) update_polling(*context.epoll, *update.polling);
    if (update.push_credit_req) {
        vmm::log_debug(kTarget, "send_credit_request");
        push_packet(context.cid, *update.push_credit_req, context.rxq, context.queue_rx, context.memory);
    }
    if (update.remove == ProxyRemoval::Immediate) {
        vmm::log_warn(kTarget, "immediately removing proxy: {}", id);
        remove_proxy(*context.proxies, id);
    } else if (update.remove == ProxyRemoval::Deferred) {
        vmm::log_warn(kTarget, "deferring proxy removal: {}", id);
        // If the reaper does not take the id, nothing would remove the proxy later, so it goes
        // now.
        if (!context.reaper->send(id)) remove_proxy(*context.proxies, id);
    }
    if (update.new_proxy) {
        accept_new(context, random, id, std::move(*update.new_proxy));
    } else if (update.signal_queue) {
        signal(context);
    }
}

}  // namespace

void muxer_thread_loop(MuxerThreadContext context) {
    std::random_device seed;
    // Two 32-bit draws fill the 64-bit seed.
    std::mt19937_64 random((std::uint64_t{seed()} << 32) | seed());
    start_listeners(context);
    (void)context.epoll->ctl(ControlOperation::Add, context.stop->fd(),
                             EpollEvent(EventSet(EventSet::IN), kMuxerStopId));

    std::array<EpollEvent, kMaxEvents> events{};
    for (;;) {
        auto count = context.epoll->wait(events, kMaxEvents, -1);
        if (!count) {
            vmm::log_debug(kTarget, "failed to consume muxer epoll event: {}",
                           vmm::os_error_text(count.error()));
            continue;
        }
        for (std::size_t i = 0; i < *count; ++i) {
            const std::uint64_t id = events[i].data;
            vmm::log_debug(kTarget, "Event: ev.data={} ev.fd={}", id, events[i].fd());
            // Only a non-zero read from the stop descriptor ends the thread; otherwise the event
            // goes through the ordinary lookup below.
            if (id == kMuxerStopId && context.stop->read().value_or(0) != 0) return;
            const EventSet set = events[i].event_set();
            ProxyUpdate update;
            {
                std::shared_lock lock(context.proxies->lock);
                auto cell = context.proxies->find(id);
                // An earlier event of the same batch, or another thread, may have removed the
                // proxy since epoll reported it.
                if (!cell) continue;
                std::lock_guard guard(cell->mutex);
                update = cell->proxy->process_event(set);
                apply_polling_now(*context.epoll, update);
            }
            apply(context, random, id, std::move(update));
        }
    }
}

}  // namespace devices::virtio::vsock

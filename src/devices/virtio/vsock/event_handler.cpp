/*
 * Handles the vsock device's eventfds on the event manager and moves packets between the guest's
 * queues and the muxer. At first just the activation eventfd is watched; when it fires, `process`
 * registers the receive and transmit eventfds under the same handler and drops the activation one.
 * After that a receive event fills guest buffers with waiting control items, and a transmit event
 * hands the guest's chains to the muxer, then retries any answers still waiting. Both drains
 * report whether they used a chain, and that single flag decides at the end whether the guest is
 * interrupted.
 */
#include "devices/virtio/vsock/device.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::vsock {

namespace {
// Receive-path messages go out under the device and muxer targets, event dispatch under its own.
constexpr std::string_view kTarget = "devices::virtio::vsock::event_handler";
constexpr std::string_view kDeviceTarget = "devices::virtio::vsock::device";
constexpr std::string_view kMuxerTarget = "devices::virtio::vsock::muxer";
}  // namespace

using vmm::event_manager::EpollEvent;
using vmm::event_manager::EventManager;

// The queue eventfds are left out because `process` adds them once the device is activated.
std::vector<EpollEvent> Vsock::interest_list() const {
    return {EpollEvent(EventSet(EventSet::IN), static_cast<std::uint64_t>(activate_evt_.fd()))};
}

bool Vsock::process_rx() {
    vmm::log_debug(kDeviceTarget, "process_stream_rx()");
    const auto* state = device_state_.activated();
    if (state == nullptr || !queue_rx_) vmm::fatal("queue_rx should exist when activated");
    bool used = false;
    auto queue = queue_rx_->lock();
    while (auto head = queue->pop(state->memory)) {
        auto packet = VsockPacket::from_rx_chain(*head);
        std::uint32_t length = 0;
        // A malformed chain still goes back to the guest, with length 0, and no waiting item is
        // spent on it.
        if (!packet) {
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kDeviceTarget, "RX queue error: {}", packet.error().text());
        } else {
            vmm::log_debug(kMuxerTarget, "recv_stream_pkt");
            std::optional<MuxerRx> item;
            {
                // The item queue is locked while the receive queue's lock is already held, so no
                // thread may take the two nested in the opposite order.
                auto pending = muxer_->rxq().lock();
                if (!pending->empty()) {
                    item = pending->front();
                    pending->pop_front();
                }
            }
            if (!item) {
                // The buffer was popped before anyone knew whether an item was waiting. Putting it
                // back keeps it free for later packets; without this the guest would lose one
                // buffer on each idle pass.
                queue->undo_pop();
                break;
            }
            item->write_to_packet(cid_, *packet);
            vmm::log_debug(kDeviceTarget, "process_rx: something to queue");
            // The used length counts header plus data, so a reset, whose data length is 0, reports
            // the header size alone.
            length = packet->len() + static_cast<std::uint32_t>(kPacketHeaderSize);
        }
        if (auto added = queue->add_used(state->memory, head->index, length); !added) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kDeviceTarget,
                            "failed to add used elements to the queue: {}", added.error().debug_text());
        }
        used = true;
    }
    return used;
}

bool Vsock::process_stream_tx() {
    const auto* state = device_state_.activated();
    if (state == nullptr || !queue_tx_) return false;
    auto queue = queue_tx_->lock();
    return muxer_->process_stream_tx(*queue, state->memory);
}

void Vsock::process(const EpollEvent& event, EventManager& manager) {
    const int source = event.fd();
    // Device state has to be in place before the activate event is handled, since here it would
    // return without registering the queues.
    if (!device_state_.is_activated()) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                        "The device is not yet activated. Spurious event received: {}", source);
        return;
    }
    // Accepts an event only if it is exactly IN, then clears the eventfd's counter. On false the
    // caller returns without draining the queue.
    auto consume = [&](std::size_t index, std::string_view name) {
        if (event.event_set() != EventSet(EventSet::IN)) {
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "{} unexpected event {}", name,
                            event.event_set().debug_text());
            return false;
        }
        // Reading before the drain matters: a guest kick that arrives while chains are being
        // processed raises the counter again and brings a new event.
        if (auto read = queue_events_[index]->read(); !read) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Failed to get vsock {} event: {}",
                            index == kRxQueue ? "rx queue" : "tx queue", vmm::os_error_text(read.error()));
            return false;
        }
        return true;
    };
    bool signal = false;
    if (source == queue_events_[kRxQueue]->fd()) {
        vmm::log_debug(kTarget, "RX queue event");
        if (!consume(kRxQueue, "rxq")) return;
        signal = process_rx();
        // Runs after `process_rx` so that waiting control items get the new buffers first, and
        // after that call has released the receive queue's lock.
        muxer_->wake_rx_waiters();
    } else if (source == queue_events_[kTxQueue]->fd()) {
        vmm::log_debug(kTarget, "TX queue event");
        if (!consume(kTxQueue, "txq")) return;
        signal = process_stream_tx();
        // Handling guest packets may have left answers waiting for a buffer. The temporary lock
        // ends with the condition, before `process_rx` takes it again, and `process_rx` stands
        // left of `||` so that it runs even when `signal` is already true.
        if (!muxer_->rxq().lock()->empty()) signal = process_rx() || signal;
    } else if (source == queue_events_[kEventQueue]->fd()) {
        vmm::log_debug(kTarget, "event queue event");
        (void)queue_events_[kEventQueue]->read();
    } else if (source == activate_evt_.fd()) {
        vmm::log_debug(kTarget, "activate event");
        if (auto read = activate_evt_.read(); !read) {
            vmm::log_error(kTarget, "Failed to consume vsock activate event: {}",
                           vmm::os_error_text(read.error()));
        }
        // The lookup goes by the activation descriptor, so it has to come before that descriptor
        // is unregistered below.
        auto handler = manager.handler_for(activate_evt_.fd());
        if (!handler) vmm::fatal("vsock: no handler registered for its own activate event");
        for (const auto index : {kRxQueue, kTxQueue}) {
            const int fd = queue_events_[index]->fd();
            // The descriptor doubles as the event's data word, which lets the comparisons above
            // tell the sources apart.
            if (auto registered = manager.register_fd(fd, EpollEvent(EventSet(EventSet::IN), fd), *handler);
                !registered) {
                vmm::log_error(kTarget, "Failed to register vsock {} with event manager: {}",
                               index == kRxQueue ? "rxq" : "txq", registered.error().text());
            }
        }
        if (auto unregistered = manager.unregister(activate_evt_.fd()); !unregistered) {
            vmm::log_error(kTarget, "Failed to unregister vsock activate evt: {}",
                           unregistered.error().text());
        }
    } else {
        vmm::log_warn(kTarget, "Unexpected vsock event received: {}", source);
    }
    if (signal) {
        vmm::log_debug(kTarget, "raising IRQ");
        device_state_.signal_used_queue();
    }
}

}  // namespace devices::virtio::vsock

/*
 * Runs the console's share of the event loop: process takes every epoll event and picks the work
 * by the file descriptor that fired. At first the loop polls the activation, window-size and
 * control-message eventfds; the queue eventfds join them when the activation event is handled.
 * Control queues are served right here, while an event on a port's queue merely wakes that port's
 * thread. Events that arrive while the device is inactive are read and dropped before any queue is
 * looked up.
 */
#include "devices/virtio/console/device.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::console {

namespace {
constexpr std::string_view kTarget = "devices::virtio::console::event_handler";
}

using vmm::event_manager::EpollEvent;
using vmm::event_manager::EventManager;
using vmm::event_manager::EventSet;

// The descriptor itself is stored as the event's data, which is how process can tell the sources
// apart through event.fd(). Queue eventfds are left out because handle_activate_event registers
// them later.
std::vector<EpollEvent> Console::interest_list() const {
    const EventSet in(EventSet::IN);
    return {EpollEvent(in, static_cast<std::uint64_t>(activate_evt_->fd())),
            EpollEvent(in, static_cast<std::uint64_t>(sigwinch_evt_->fd())),
            EpollEvent(in, static_cast<std::uint64_t>(control_->queue_evt().fd()))};
}

// Returns true only when the event is exactly IN and the eventfd could be read, so callers can tie
// the used-queue signal to it. The index is not checked here and must be below queue_evts_.size().
bool Console::read_queue_event(std::size_t index, const EpollEvent& event) {
    VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTarget, "Event on queue {}: {}", index,
                    event.event_set().debug_text());
    if (event.event_set() != EventSet(EventSet::IN)) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "Unexpected event from queue index {}: {}", index,
                        event.event_set().debug_text());
        return false;
    }
    if (auto read = queue_evts_[index]->read(); !read) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Failed to read event from queue index {}: {}", index,
                        vmm::os_error_text(read.error()));
        return false;
    }
    return true;
}

void Console::drain_inactive(int fd) {
    if (fd == activate_evt_->fd()) {
        (void)activate_evt_->read();
    } else if (fd == sigwinch_evt_->fd()) {
        (void)sigwinch_evt_->read();
    } else if (fd == control_->queue_evt().fd()) {
        // The messages stay queued; the next notification of this eventfd delivers them.
        (void)control_->queue_evt().read();
    } else {
        // Searches the list that outlives a reset, since eventfds from an earlier activation can
        // still fire while the device is inactive. A descriptor found nowhere is left unread.
        for (const auto& event : known_queue_evts_) {
            if (event->fd() == fd) (void)event->read();
        }
    }
}

void Console::process(const EpollEvent& event, EventManager& manager) {
    const int source = event.fd();
    // This test has to come first: the lookups below index queue_evts_ at 2 and 3 without a bounds
    // check.
    if (!device_state_.is_activated()) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                        "console: The device is not yet activated. Spurious event received: {}", source);
        drain_inactive(source);
        return;
    }
    // Both control queues must be matched before the general loop below, whose arithmetic would
    // turn index 2 or 3 into port 0 and wake the wrong thread.
    if (source == queue_evts_[kControlTxQueue]->fd()) {
        if (!read_queue_event(kControlTxQueue, event)) return;
        if (process_control_tx()) device_state_.signal_used_queue();
        return;
    }
    if (source == control_->queue_evt().fd()) {
        // Unlike a queue event, an odd event set or a failed read is only logged here, and the
        // waiting messages are still delivered.
        if (event.event_set() != EventSet(EventSet::IN)) {
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "Unexpected event {}",
                            event.event_set().debug_text());
        }
        if (auto read = control_->queue_evt().read(); !read) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Failed to read the ConsoleControl event: {}",
                            vmm::os_error_text(read.error()));
        }
        if (process_control_rx()) device_state_.signal_used_queue();
        return;
    }
    if (source == queue_evts_[kControlRxQueue]->fd()) {
        // The driver posted buffers: messages that waited for them go out now. The Linux driver
        // posts its buffers again only after it handled the previous messages, so a reply queued
        // meanwhile (to PORT_READY) would otherwise wait for a next message that never comes,
        // and the console port would never open.
        if (read_queue_event(kControlRxQueue, event)) {
            (void)process_control_rx();
            device_state_.signal_used_queue();
        }
        return;
    }
    for (std::size_t i = 0; i < queue_evts_.size(); ++i) {
        if (queue_evts_[i]->fd() != source) continue;
        const bool read = read_queue_event(i, event);
        // Undoes rx_queue_of and tx_queue_of: indexes 0 and 1 are port 0, 4 and 5 give port 1 (5 /
        // 2 - 1 = 1), 6 and 7 give port 2. Even indexes receive, odd ones transmit.
        const std::uint32_t port = i < 2 ? 0 : static_cast<std::uint32_t>(i / 2 - 1);
        if (i % 2 == 0) {
            VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTarget, "Notify rx (queue event)");
            // The thread is woken even if the eventfd could not be read; only the signal further
            // down depends on the read. The bounds test covers a queue pair that has no port
            // behind it.
            if (port < ports_.size()) ports_[port]->wake_rx();
        } else {
            VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTarget, "Notify tx (queue event)");
            if (port < ports_.size()) ports_[port]->wake_tx();
        }
        if (read) device_state_.signal_used_queue();
        return;
    }
    if (source == activate_evt_->fd()) {
        handle_activate_event(manager);
    } else if (source == sigwinch_evt_->fd()) {
        handle_sigwinch_event(event);
    } else {
        vmm::log_warn(kTarget, "Unexpected console event received: {}", source);
    }
}

void Console::handle_activate_event(EventManager& manager) {
    VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "console: activate event");
    if (auto read = activate_evt_->read(); !read) {
        vmm::log_error(kTarget, "Failed to consume console activate event: {}",
                       vmm::os_error_text(read.error()));
    }
    // The queue eventfds are to reach the same handler as the activation eventfd, so it is looked
    // up by that descriptor. This must happen before the descriptor is unregistered below.
    auto handler = manager.handler_for(activate_evt_->fd());
    if (!handler) vmm::fatal("console: " + handler.error().text());
    for (std::size_t i = 0; i < queue_evts_.size(); ++i) {
        const int fd = queue_evts_[i]->fd();
        // A queue that cannot be registered is logged and the others still go in, whereas a
        // missing handler above ends the VMM.
        if (auto registered = manager.register_fd(fd, EpollEvent(EventSet(EventSet::IN), fd), *handler);
            !registered) {
            vmm::log_error(kTarget, "Failed to register queue index {} with event manager: {}", i,
                           registered.error().text());
        }
    }
    if (auto unregistered = manager.unregister(activate_evt_->fd()); !unregistered) {
        vmm::log_error(kTarget, "{}", unregistered.error().text());
    }
}

void Console::handle_sigwinch_event(const EpollEvent& event) {
    vmm::log_debug(kTarget, "console: SIGWINCH event");
    if (event.event_set() != EventSet(EventSet::IN)) {
        vmm::log_warn(kTarget, "console: sigwinch unexpected event {}", event.event_set().debug_text());
    }
    if (auto read = sigwinch_evt_->read(); !read) {
        vmm::log_error(kTarget, "Failed to read the sigwinch event: {}", vmm::os_error_text(read.error()));
    }
    // The index in ports_ doubles as the port id sent to the guest. Sizes are queried now rather
    // than carried by the event, so several signals that merge into one eventfd read still report
    // the current size. Ports without a terminal are skipped.
    for (std::uint32_t p = 0; p < ports_.size(); ++p) {
        if (auto* terminal = ports_[p]->terminal()) {
            const auto [cols, rows] = terminal->get_win_size();
            vmm::log_debug(kTarget, "update_console_size {}: {} {}", p, cols, rows);
            control_->send_resize(p, cols, rows);
        }
    }
}

}  // namespace devices::virtio::console

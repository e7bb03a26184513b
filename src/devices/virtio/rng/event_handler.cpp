/*
 * Handles the device's two eventfds in turn. The loop first polls activate_evt_ alone; once
 * activation signals it, process puts the queue's eventfd on the loop under the same handler and
 * takes activate_evt_ off. From then on a queue event is read, process_req serves the chains, and
 * the guest gets its interrupt if one was taken.
 */
#include "devices/virtio/rng/device.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::rng {

namespace {
constexpr std::string_view kTarget = "devices::virtio::rng::event_handler";
}

using vmm::event_manager::EpollEvent;
using vmm::event_manager::EventManager;
using vmm::event_manager::EventSet;

std::vector<EpollEvent> Rng::interest_list() const {
    return {EpollEvent(EventSet(EventSet::IN), static_cast<std::uint64_t>(activate_evt_.fd()))};
}

void Rng::process(const EpollEvent& event, EventManager& manager) {
    const int source = event.fd();
    if (!queues_ || !device_state_.is_activated()) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                        "rng: The device is not yet activated. Spurious event received: {}", source);
        // Take the event off the loop: an eventfd left readable is reported again at once.
        if (source == activate_evt_.fd()) (void)activate_evt_.read();
        // Goes through queue_evt_ because queues_ is empty after a reset; it is null until the
        // first activation.
        if (queue_evt_ && source == queue_evt_->fd()) (void)queue_evt_->read();
        return;
    }
    const auto& queue_evt = (*queues_)[0].event;
    if (source == queue_evt->fd()) {
        VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "rng: request queue event");
        if (event.event_set() != EventSet(EventSet::IN)) {
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "rng: request queue unexpected event {}",
                            event.event_set().debug_text());
            return;
        }
        // Read before serving, which zeroes the count: a notification or resume write made during
        // process_req then triggers another pass, where a later read would swallow it.
        if (auto read = queue_evt->read(); !read) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Failed to read request queue event: {}",
                            vmm::os_error_text(read.error()));
            return;
        }
        if (process_req()) device_state_.signal_used_queue();
    } else if (source == activate_evt_.fd()) {
        VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "rng: activate event");
        if (auto read = activate_evt_.read(); !read) {
            vmm::log_error(kTarget, "Failed to consume rng activate event: {}",
                           vmm::os_error_text(read.error()));
        }
        // The lookup goes by activate_evt_'s fd, so it must come before that fd is unregistered
        // below.
        auto handler = manager.handler_for(activate_evt_.fd());
        if (!handler) vmm::fatal("rng: no handler registered for its own activate event");
        // A guest notification sent before this point is not lost: the eventfd keeps its count and
        // reports readable once polled.
        if (auto registered = manager.register_fd(
                queue_evt->fd(), EpollEvent(EventSet(EventSet::IN), queue_evt->fd()), *handler);
            !registered) {
            vmm::log_error(kTarget, "Failed to register rng frq with event manager: {}",
                           registered.error().text());
        }
        if (auto unregistered = manager.unregister(activate_evt_.fd()); !unregistered) {
            vmm::log_error(kTarget, "Failed to unregister rng activate evt: {}", unregistered.error().text());
        }
    } else {
        vmm::log_warn(kTarget, "Unexpected rng event received: {}", source);
    }
}

}  // namespace devices::virtio::rng

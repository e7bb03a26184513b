/*
 * Routes the balloon's event-loop wakeups. At first the activation event is the one descriptor
 * watched; when it fires, handle_activate_event registers the five queue events under the same
 * handler and stops watching it. After that, process matches an event's descriptor to a queue: the
 * first four are acknowledged and logged with their chains left in place, while the reporting
 * queue is served by process_frq, followed by one interrupt if a chain was taken.
 */
#include "devices/virtio/balloon/device.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::balloon {

namespace {

constexpr std::string_view kTarget = "devices::virtio::balloon::event_handler";

// The log texts for one queue that gets no service. unexpected and read_failure are used as
// run-time formats with a single argument, so neither may hold more than one placeholder.
struct QueueTexts {
    vmm::LogLevel notice_level;
    const char* notice;
    const char* unexpected;
    const char* read_failure;  // a format with the error, or nullptr for the error alone
};

// Indexed by queue number, so the order must follow kInflateQueue to kPageHintingQueue; process
// reads entries 0 to 3.
constexpr QueueTexts kQueueTexts[] = {
    {vmm::LogLevel::Error, "balloon: unsupported inflate queue event", "balloon: inflate unexpected event {}",
     "Failed to read balloon inflate queue event: {}"},
    {vmm::LogLevel::Error, "balloon: unsupported deflate queue event", "balloon: deflate unexpected event {}",
     nullptr},
    {vmm::LogLevel::Debug, "balloon: stats queue event (ignored)", "balloon: stats unexpected event {}",
     "Failed to read balloon stats queue event: {}"},
    {vmm::LogLevel::Error, "balloon: unsupported page-hinting queue event",
     "balloon: page-hinting unexpected event {}", "Failed to read balloon page-hinting queue event: {}"},
};

// One entry for each of the five queues, in index order. The nullptr at index 3, page hinting,
// makes the handler log the bare error.
constexpr const char* kRegisterFailures[] = {"Failed to register balloon ifq with event manager: {}",
                                             "Failed to register balloon dfq with event manager: {}",
                                             "Failed to register balloon stq with event manager: {}", nullptr,
                                             "Failed to register balloon frq with event manager: {}"};

}  // namespace

using vmm::event_manager::EpollEvent;
using vmm::event_manager::EventManager;
using vmm::event_manager::EventSet;

std::vector<EpollEvent> Balloon::interest_list() const {
    // The queue events cannot be listed here, because the device has none until activate hands
    // them over.
    return {EpollEvent(EventSet(EventSet::IN), static_cast<std::uint64_t>(activate_evt_.fd()))};
}

void Balloon::handle_activate_event(EventManager& manager) {
    VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "balloon: activate event");
    // A failed read is logged and the setup goes on, since the queues must be watched in any case.
    if (auto read = activate_evt_.read(); !read) {
        vmm::log_error(kTarget, "Failed to consume balloon activate event: {}",
                       vmm::os_error_text(read.error()));
    }
    // The lookup goes by the activation descriptor, so it has to come before that descriptor is
    // unregistered below.
    auto handler = manager.handler_for(activate_evt_.fd());
    if (!handler) vmm::fatal("balloon: " + handler.error().text());
    for (std::size_t i = 0; i < kQueueCount; ++i) {
        const int fd = (*queues_)[i].event->fd();
        // A failed registration does not end the loop: that queue gets no events, but the
        // remaining ones are still registered.
        if (auto registered = manager.register_fd(fd, EpollEvent(EventSet(EventSet::IN), fd), *handler);
            !registered) {
            if (kRegisterFailures[i] != nullptr) {
                vmm::log_error(kTarget, fmt::runtime(kRegisterFailures[i]), registered.error().text());
            } else {
                vmm::log_error(kTarget, "{}", registered.error().text());
            }
        }
    }
    if (auto unregistered = manager.unregister(activate_evt_.fd()); !unregistered) {
        vmm::log_error(kTarget, "Failed to unregister balloon activate evt: {}", unregistered.error().text());
    }
}

void Balloon::process(const EpollEvent& event, EventManager& manager) {
    const int source = event.fd();
    // The code below indexes queues_ directly, so all five must be present before an event is
    // matched.
    if (!queues_ || queues_->size() != kQueueCount) vmm::fatal("queues should exist");
    if (!device_state_.is_activated()) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                        "balloon: The device is not yet activated. Spurious event received: {}", source);
        return;
    }
    const bool only_in = event.event_set() == EventSet(EventSet::IN);
    for (std::size_t i = 0; i < kReportingQueue; ++i) {
        const auto& queue_evt = *(*queues_)[i].event;
        if (source != queue_evt.fd()) continue;
        const auto& texts = kQueueTexts[i];
        VMM_LOG_LIMITED(texts.notice_level, kTarget, "{}", texts.notice);
        if (!only_in) {
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, fmt::runtime(texts.unexpected),
                            event.event_set().debug_text());
            return;
        }
        // Reading resets the eventfd's counter; otherwise a level-triggered wait would report it
        // again at once. A failed read is only logged, as no work on the queue depends on it.
        if (auto read = queue_evt.read(); !read) {
            if (texts.read_failure != nullptr) {
                VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, fmt::runtime(texts.read_failure),
                                vmm::os_error_text(read.error()));
            } else {
                VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "{}", vmm::os_error_text(read.error()));
            }
        }
        return;
    }
    const auto& reporting = *(*queues_)[kReportingQueue].event;
    if (source == reporting.fd()) {
        VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "balloon: free-page reporting queue event");
        if (!only_in) {
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "balloon: free-page reporting unexpected event {}",
                            event.event_set().debug_text());
            return;
        }
        // The counter is cleared before the queue is drained, so a notification that arrives
        // during process_frq sets it again and brings another event. In the opposite order that
        // notification could be swallowed.
        if (auto read = reporting.read(); !read) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget,
                            "Failed to read balloon free-page reporting queue event: {}",
                            vmm::os_error_text(read.error()));
            return;
        }
        // One interrupt covers the whole batch of chains, and none is sent when the queue was
        // empty.
        if (process_frq()) device_state_.signal_used_queue();
    } else if (source == activate_evt_.fd()) {
        handle_activate_event(manager);
    } else {
        vmm::log_warn(kTarget, "Unexpected balloon event received: {}", source);
    }
}

}  // namespace devices::virtio::balloon

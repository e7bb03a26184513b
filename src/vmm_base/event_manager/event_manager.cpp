/*
 * Dispatches epoll events to handlers through a map from descriptor to shared handler. Adding a
 * handler registers each descriptor of its interest list; a run waits once, then calls process()
 * for each ready descriptor still in the map. Handlers get the manager itself and may change
 * registrations while a batch is being dispatched.
 */
#include "vmm_base/event_manager/event_manager.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "vmm_base/logging.hpp"

namespace vmm::event_manager {

std::string EventManagerError::text() const {
    switch (kind) {
        case Kind::EpollCreate:
            return fmt::format("Unable to create epoll fd: {}", os_error_text(os_error));
        case Kind::Poll:
            return fmt::format("Error during epoll call: {}", os_error_text(os_error));
        case Kind::AlreadyExists:
            return fmt::format("A handler for the specified pollable {} already exists.", fd);
        case Kind::NotFound:
            return fmt::format("A handler for the specified pollable {} was not found.", fd);
    }
    return "event manager error";
}

std::expected<EventManager, EventManagerError> EventManager::create() {
    auto epoll = Epoll::create();
    if (!epoll) {
        return std::unexpected(
            EventManagerError{.kind = EventManagerError::Kind::EpollCreate, .os_error = epoll.error()});
    }
    return EventManager(std::move(*epoll));
}

std::expected<void, EventManagerError> EventManager::add_handler(const SharedHandler& handler) {
    // The list is taken in one statement, so the temporary lock is gone before registration
    // starts. If a later descriptor fails, the earlier ones stay registered.
    const std::vector<EpollEvent> interest = handler.lock()->interest_list();
    for (const EpollEvent& event : interest) {
        if (auto result = register_fd(event.fd(), event, handler); !result) return result;
    }
    return {};
}

// The event's data must carry `fd` in its low 32 bits, since dispatch finds the handler from the
// event alone.
std::expected<void, EventManagerError> EventManager::register_fd(int fd, EpollEvent event,
                                                                 const SharedHandler& handler) {
    if (handlers_.contains(fd)) {
        return std::unexpected(EventManagerError{.kind = EventManagerError::Kind::AlreadyExists, .fd = fd});
    }
    if (auto added = epoll_.ctl(ControlOperation::Add, fd, event); !added) {
        return std::unexpected(
            EventManagerError{.kind = EventManagerError::Kind::Poll, .os_error = added.error()});
    }
    // Added only after the kernel accepted the descriptor, so a failed Add leaves no entry behind.
    handlers_.emplace(fd, handler);
    return {};
}

std::expected<void, EventManagerError> EventManager::unregister(int fd) {
    // The map entry goes first: even if the kernel's Delete then fails, the handler is no longer
    // called for this descriptor.
    if (handlers_.erase(fd) == 0) {
        return std::unexpected(EventManagerError{.kind = EventManagerError::Kind::NotFound, .fd = fd});
    }
    if (auto deleted = epoll_.ctl(ControlOperation::Delete, fd, EpollEvent{}); !deleted) {
        return std::unexpected(
            EventManagerError{.kind = EventManagerError::Kind::Poll, .os_error = deleted.error()});
    }
    return {};
}

std::expected<SharedHandler, EventManagerError> EventManager::handler_for(int fd) const {
    auto it = handlers_.find(fd);
    if (it == handlers_.end()) {
        return std::unexpected(EventManagerError{.kind = EventManagerError::Kind::NotFound, .fd = fd});
    }
    return it->second;
}

std::expected<std::size_t, EventManagerError> EventManager::run_with_timeout(int timeout_ms) {
    auto ready = epoll_.wait(ready_, kMaxEvents, timeout_ms);
    if (!ready) {
        // A signal counts as a wait with no events, so the caller can simply run again.
        if (ready.error() == EINTR) return 0;
        return std::unexpected(
            EventManagerError{.kind = EventManagerError::Kind::Poll, .os_error = ready.error()});
    }
    for (std::size_t i = 0; i < *ready; ++i) {
        const EpollEvent event = ready_[i];
        // A handler of this batch may have unregistered the descriptor.
        auto it = handlers_.find(event.fd());
        if (it == handlers_.end()) continue;
        // A copy: process() may unregister its own descriptor.
        const SharedHandler handler = it->second;
        // The lock lasts for the whole process() call, so a handler that passes itself to
        // add_handler() from there would request its own lock again.
        handler.lock()->process(event, *this);
    }
    // Counts what epoll reported, including events skipped above.
    return *ready;
}

}  // namespace vmm::event_manager

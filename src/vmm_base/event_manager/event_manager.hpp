#pragma once

// The VMM's one dispatcher of readiness events: an epoll instance on the event-loop thread, the
// handler of each watched descriptor, and the loop that waits and calls them. Every event-loop
// device and the Vmm's exit handling are handlers here.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "vmm_base/event_manager/epoll.hpp"
#include "vmm_base/utils/locked.hpp"

namespace vmm::event_manager {

class EventManager;

class EventHandler {
public:
    virtual ~EventHandler() = default;
    // Handles one readiness event; may register and unregister descriptors through `manager`.
    virtual void process(const EpollEvent& event, EventManager& manager) = 0;
    // The descriptors and bits wanted when the handler is added.
    virtual std::vector<EpollEvent> interest_list() const = 0;
};

using SharedHandler = utils::Locked<EventHandler>;

struct EventManagerError {
    enum class Kind : std::uint8_t { EpollCreate, Poll, AlreadyExists, NotFound };
    Kind kind;
    int os_error = 0;  // EpollCreate, Poll
    int fd = -1;       // AlreadyExists, NotFound

    std::string text() const;
};

class EventManager {
public:
    // The most events one wait returns.
    static constexpr std::size_t kMaxEvents = 128;

    static std::expected<EventManager, EventManagerError> create();

    // Registers every entry of the handler's interest list, stopping at the first error (earlier
    // registrations stay).
    std::expected<void, EventManagerError> add_handler(const SharedHandler& handler);
    std::expected<void, EventManagerError> register_fd(int fd, EpollEvent event,
                                                       const SharedHandler& handler);
    // The descriptor leaves the table even when the epoll deletion fails.
    std::expected<void, EventManagerError> unregister(int fd);
    std::expected<SharedHandler, EventManagerError> handler_for(int fd) const;

    // Waits (up to `timeout_ms`, -1 without limit) and dispatches; the number of events received.
    // A wait interrupted by a signal counts as 0.
    std::expected<std::size_t, EventManagerError> run_with_timeout(int timeout_ms);
    std::expected<std::size_t, EventManagerError> run() { return run_with_timeout(-1); }

    // Asks the loop that runs this manager to end after the current dispatch (for a handler,
    // on the loop's own thread); the loop checks stopped() between runs.
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }

private:
    explicit EventManager(Epoll epoll) : epoll_(std::move(epoll)) {}

    Epoll epoll_;
    std::unordered_map<int, SharedHandler> handlers_;
    std::array<EpollEvent, kMaxEvents> ready_{};
    bool stopped_ = false;
};

}  // namespace vmm::event_manager

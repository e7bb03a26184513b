/*
 * Wraps the epoll system calls and turns their failures into errno values for the caller. Event
 * records go to the kernel and come back without conversion, which relies on EpollEvent having
 * exactly the layout of epoll_event.
 */
#include "vmm_base/event_manager/epoll.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "vmm_base/logging.hpp"

namespace vmm::event_manager {

std::string EventSet::debug_text() const {
    static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
        {IN, "IN"},
        {OUT, "OUT"},
        {ERROR, "ERROR"},
        {READ_HANG_UP, "READ_HANG_UP"},
        {EDGE_TRIGGERED, "EDGE_TRIGGERED"},
        {HANG_UP, "HANG_UP"},
        {PRIORITY, "PRIORITY"},
        {WAKE_UP, "WAKE_UP"},
        {ONE_SHOT, "ONE_SHOT"},
        {EXCLUSIVE, "EXCLUSIVE"},
    };
    if (bits_ == 0) return "(empty)";
    std::string text;
    for (const auto& [bit, name] : kNames) {
        if ((bits_ & bit) == 0) continue;
        if (!text.empty()) text += " | ";
        text += name;
    }
    if (const std::uint32_t other = bits_ & ~kAllNamed; other != 0) {
        if (!text.empty()) text += " | ";
        text += fmt::format("0x{:x}", other);
    }
    return text;
}

EventSet EpollEvent::event_set() const {
    const std::uint32_t bits = events;
    // EventSet's constructor accepts any bits, so kernel-reported events are checked here.
    if ((bits & ~EventSet::kAllNamed) != 0) fatal(fmt::format("Unknown epoll event bits: 0x{:x}", bits));
    return EventSet(bits);
}

std::expected<Epoll, int> Epoll::create() {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return Epoll(base::Fd(fd));
}

std::expected<void, int> Epoll::ctl(ControlOperation operation, int fd, EpollEvent event) const {
    // `event` is a by-value copy, so its address can be passed as the non-const pointer epoll_ctl
    // takes. Delete ignores its contents.
    if (::epoll_ctl(fd_.get(), static_cast<int>(operation), fd, reinterpret_cast<epoll_event*>(&event)) < 0) {
        return std::unexpected(errno);
    }
    return {};
}

std::expected<std::size_t, int> Epoll::wait(std::span<EpollEvent> events, std::size_t max_events,
                                            int timeout_ms) const {
    // Capping at the span's size keeps the kernel from writing past the buffer. The result must be
    // above 0, because epoll_wait rejects a zero count with EINVAL.
    const int count = static_cast<int>(std::min(events.size(), max_events));
    const int ready =
        ::epoll_wait(fd_.get(), reinterpret_cast<epoll_event*>(events.data()), count, timeout_ms);
    if (ready < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(ready);
}

}  // namespace vmm::event_manager

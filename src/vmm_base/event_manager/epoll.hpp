#pragma once

// A thin layer over epoll: the event bit set, the kernel's event record and an owned epoll
// descriptor.

#include <sys/epoll.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/fd.hpp"

namespace vmm::event_manager {

class EventSet {
public:
    static constexpr std::uint32_t IN = EPOLLIN;
    static constexpr std::uint32_t OUT = EPOLLOUT;
    static constexpr std::uint32_t ERROR = EPOLLERR;
    static constexpr std::uint32_t READ_HANG_UP = EPOLLRDHUP;
    static constexpr std::uint32_t EDGE_TRIGGERED = EPOLLET;
    static constexpr std::uint32_t HANG_UP = EPOLLHUP;
    static constexpr std::uint32_t PRIORITY = EPOLLPRI;
    static constexpr std::uint32_t WAKE_UP = EPOLLWAKEUP;
    static constexpr std::uint32_t ONE_SHOT = EPOLLONESHOT;
    static constexpr std::uint32_t EXCLUSIVE = EPOLLEXCLUSIVE;
    static constexpr std::uint32_t kAllNamed = IN | OUT | ERROR | READ_HANG_UP | EDGE_TRIGGERED | HANG_UP |
                                               PRIORITY | WAKE_UP | ONE_SHOT | EXCLUSIVE;

    constexpr EventSet() = default;
    constexpr explicit EventSet(std::uint32_t bits) : bits_(bits) {}

    constexpr std::uint32_t bits() const { return bits_; }
    constexpr bool contains(std::uint32_t bits) const { return (bits_ & bits) == bits; }
    constexpr bool operator==(const EventSet&) const = default;
    friend constexpr EventSet operator|(EventSet a, EventSet b) { return EventSet(a.bits_ | b.bits_); }

    // The set bits' names in declared order joined by " | ", then other bits as one "0x" number;
    // "(empty)" for the empty set.
    std::string debug_text() const;

private:
    std::uint32_t bits_ = 0;
};

// The kernel's epoll_event: event bits, then 64 bits of data, packed into 12 bytes.
struct __attribute__((packed)) EpollEvent {
    std::uint32_t events = 0;
    std::uint64_t data = 0;

    EpollEvent() = default;
    EpollEvent(EventSet set, std::uint64_t data_value) : events(set.bits()), data(data_value) {}

    // The low 32 bits of the data as a descriptor.
    int fd() const { return static_cast<int>(static_cast<std::uint32_t>(data)); }
    // The bits as an EventSet; a bit the set does not name ends the process.
    EventSet event_set() const;
};
static_assert(sizeof(EpollEvent) == sizeof(epoll_event) && sizeof(EpollEvent) == 12);

enum class ControlOperation : int { Add = EPOLL_CTL_ADD, Modify = EPOLL_CTL_MOD, Delete = EPOLL_CTL_DEL };

class Epoll {
public:
    // epoll_create1 with close-on-exec.
    static std::expected<Epoll, int> create();

    std::expected<void, int> ctl(ControlOperation operation, int fd, EpollEvent event) const;
    // Waits up to `timeout_ms` (-1: no limit) for at most `max_events` events; the count, or the
    // errno (EINTR included).
    std::expected<std::size_t, int> wait(std::span<EpollEvent> events, std::size_t max_events,
                                         int timeout_ms) const;

    int fd() const { return fd_.get(); }

private:
    explicit Epoll(base::Fd fd) : fd_(std::move(fd)) {}
    base::Fd fd_;
};

}  // namespace vmm::event_manager

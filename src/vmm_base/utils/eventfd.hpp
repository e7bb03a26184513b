#pragma once

// An eventfd: a counter that devices, vCPUs and KVM signal each other through.

#include <cstdint>
#include <expected>

#include "base/fd.hpp"

namespace vmm::utils {

class EventFd {
public:
    // A new counter at 0, close-on-exec, non-blocking unless asked otherwise.
    enum class Blocking : bool { No, Yes };
    static std::expected<EventFd, int> create(Blocking blocking = Blocking::No);

    // Adds `value` to the counter.
    std::expected<void, int> write(std::uint64_t value = 1) const;
    // Takes the counter's value, leaving 0 (EAGAIN when it is 0 and the descriptor is non-blocking).
    std::expected<std::uint64_t, int> read() const;
    // Another descriptor for the same counter.
    std::expected<EventFd, int> try_clone() const;

    int fd() const { return fd_.get(); }

private:
    explicit EventFd(base::Fd fd) : fd_(std::move(fd)) {}
    base::Fd fd_;
};

}  // namespace vmm::utils

/*
 * Wraps the eventfd system calls in an owning descriptor, reporting failures as errno values.
 * Transfers are whole 8-byte integers, and calls interrupted by a signal are retried.
 */
#include "vmm_base/utils/eventfd.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace vmm::utils {

std::expected<EventFd, int> EventFd::create(Blocking blocking) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | (blocking == Blocking::No ? EFD_NONBLOCK : 0));
    if (fd < 0) return std::unexpected(errno);
    return EventFd(base::Fd(fd));
}

std::expected<void, int> EventFd::write(std::uint64_t value) const {
    while (::write(fd_.get(), &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
        // EINTR means nothing was added, so retrying cannot count twice. A non-blocking descriptor
        // gives EAGAIN when the sum would exceed the counter's maximum.
        if (errno != EINTR) return std::unexpected(errno);
    }
    return {};
}

std::expected<std::uint64_t, int> EventFd::read() const {
    std::uint64_t value = 0;
    while (::read(fd_.get(), &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return value;
}

std::expected<EventFd, int> EventFd::try_clone() const {
    // The duplicate shares the counter and the non-blocking setting.
    const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    return EventFd(base::Fd(fd));
}

}  // namespace vmm::utils

#include "devices/virtio/vsock/stream_backlog.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "vmm_base/memory/guest_memory.hpp"

namespace devices::virtio::vsock {

std::size_t StreamBacklog::keep(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return 0;
    // What was written already goes once it is half the buffer, so the buffer never creeps.
    if (start_ != 0 && start_ >= bytes_.size() / 2) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    const std::size_t room = limit_ - std::min(size(), limit_);
    const std::size_t taken = std::min(bytes.size(), room);
    const std::size_t at = bytes_.size();
    bytes_.resize(at + taken);
    vmm::memory::volatile_copy_from(bytes_.data() + at, bytes.data(), taken);
    return bytes.size() - taken;
}

StreamBacklog::Flush StreamBacklog::flush(int fd, std::uint32_t& written) {
    while (!empty()) {
        const ssize_t n = ::send(fd, bytes_.data() + start_, size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Flush::Blocked;
            clear();
            return Flush::Failed;
        }
        start_ += static_cast<std::size_t>(n);
        written += static_cast<std::uint32_t>(n);
    }
    // Drained: the room stays for the next time the socket is full.
    bytes_.clear();
    start_ = 0;
    return Flush::Drained;
}

void StreamBacklog::clear() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    start_ = 0;
}

}  // namespace devices::virtio::vsock

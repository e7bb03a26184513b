#pragma once

// Guest payload that a host stream socket has not taken yet. A proxy sends without blocking (a
// host peer that stops reading must never stall the thread that serves every connection) and
// keeps here what the socket refused, writing it out when the socket reports room. It holds at
// most the credit granted to the guest: no credit goes back for bytes still waiting here.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace devices::virtio::vsock {

class StreamBacklog {
public:
    // `limit`: the credit the host grants the guest (its advertised buffer).
    explicit StreamBacklog(std::size_t limit) : limit_(limit) {}

    std::size_t size() const { return bytes_.size() - start_; }
    bool empty() const { return size() == 0; }

    // Keeps `bytes` (guest memory, copied with volatile loads) behind what waits already, as far as
    // the limit allows; answers how many bytes beyond it were dropped (a guest past its credit).
    std::size_t keep(std::span<const std::uint8_t> bytes);

    enum class Flush : std::uint8_t { Drained, Blocked, Failed };
    // Writes what waits to `fd` as far as the socket takes it without blocking; `written` grows by
    // the bytes written. Failed: a socket error, after which what waited is dropped.
    Flush flush(int fd, std::uint32_t& written);

    // Drops what waits and gives its memory back.
    void clear();

private:
    std::size_t limit_;
    std::vector<std::uint8_t> bytes_;
    std::size_t start_ = 0;
};

}  // namespace devices::virtio::vsock

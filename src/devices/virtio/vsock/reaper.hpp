#pragma once

// Removes released proxies from the proxy map some seconds after their release, so that late
// packets of a closed connection still find it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "devices/virtio/vsock/proxy.hpp"
#include "vmm_base/utils/channel.hpp"

namespace devices::virtio::vsock {

using ReaperSender = vmm::utils::Channel<std::uint64_t>::Sender;
// Shared by the multiplexer and its thread; the reaper ends when every holder is gone.
using SharedReaperSender = std::shared_ptr<const ReaperSender>;
using ReaperReceiver = vmm::utils::Channel<std::uint64_t>::Receiver;
using ReaperClock = std::function<std::chrono::steady_clock::time_point()>;

class ProxyReaper {
public:
    static constexpr std::chrono::seconds kDelay{5};

    explicit ProxyReaper(SharedProxyMap proxies) : proxies_(std::move(proxies)) {}

    // Remembers `id` as released at `now` (a second release restarts its delay).
    void release(std::uint64_t id, std::chrono::steady_clock::time_point now) { pending_[id] = now; }
    // Removes every id released at least the delay before `now`; then how long to wait for the
    // next one to come due, none when nothing is pending.
    std::optional<std::chrono::nanoseconds> reap(std::chrono::steady_clock::time_point now);
    std::size_t pending() const { return pending_.size(); }

    // The thread's body: runs until the sending ends of `ids` are gone.
    void run(const ReaperReceiver& ids, const ReaperClock& clock);

private:
    SharedProxyMap proxies_;
    std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> pending_;
};

}  // namespace devices::virtio::vsock

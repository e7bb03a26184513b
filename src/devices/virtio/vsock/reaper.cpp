/*
 * Takes released proxies out of the shared map once their delay has passed. The thread alternates
 * between reap, which removes what is due and computes the next wait, and a receive on the id
 * channel that lasts at most that long.
 */
#include "devices/virtio/vsock/reaper.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "vmm_base/logging.hpp"

namespace devices::virtio::vsock {

namespace {
constexpr std::string_view kTarget = "devices::virtio::vsock::reaper";
}

std::optional<std::chrono::nanoseconds> ProxyReaper::reap(std::chrono::steady_clock::time_point now) {
    std::vector<std::uint64_t> due;
    // Whether something stays pending is kept apart from its age: an id released in this very
    // tick has age zero and must still be waited for.
    std::optional<std::chrono::nanoseconds> oldest;
    for (const auto& [id, released] : pending_) {
        // A release time later than `now` counts as age zero.
        const auto age = std::max(std::chrono::nanoseconds(0), now - released);
        if (age >= kDelay) {
            due.push_back(id);
        } else {
            oldest = std::max(oldest.value_or(age), age);
        }
    }
    if (!due.empty()) {
        // Keeps the removed cells alive past the lock scope, so that proxies whose last reference
        // is here are destroyed with the map unlocked.
        std::vector<std::shared_ptr<ProxyCell>> removed;
        {
            std::unique_lock lock(proxies_->lock);
            for (const auto id : due) {
                vmm::log_debug(kTarget, "removing proxy: {}", id);
                if (auto found = proxies_->proxies.find(id); found != proxies_->proxies.end()) {
                    removed.push_back(std::move(found->second));
                    proxies_->proxies.erase(found);
                }
                pending_.erase(id);
            }
            vmm::log_debug(kTarget, "remainig proxies: {}", proxies_->proxies.size());
        }
    }
    if (!oldest) return std::nullopt;
    // With ids released 2 and 4 seconds ago, the oldest is 4 and the wait is 1 second.
    return std::chrono::nanoseconds(kDelay) - *oldest;
}

void ProxyReaper::run(const ReaperReceiver& ids, const ReaperClock& clock) {
    for (;;) {
        const auto wait = reap(clock());
        // Rounded up, so that 1.2 ms becomes 2 ms: rounding down would wake the thread before the
        // id is due.
        const auto received =
            wait ? ids.recv_timeout(std::chrono::ceil<std::chrono::milliseconds>(*wait)) : ids.recv();
        using Status = vmm::utils::Channel<std::uint64_t>::Status;
        if (received.status == Status::Value) release(*received.value, clock());
        if (received.status == Status::Closed) return;
    }
}

}  // namespace devices::virtio::vsock

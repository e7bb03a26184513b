#pragma once

// The guest's readiness: the latest ready payload, none until the first. Every change wakes
// every waiter. Closing the watch (the connection ended) fails waits that have no payload yet.

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/doorbell.hpp"
#include "guest_rpc/messages.hpp"
#include "host/async.hpp"

namespace tavrok::guest_rpc {

class ReadyWatch {
public:
    ReadyWatch() = default;
    ReadyWatch(const ReadyWatch&) = delete;
    ReadyWatch& operator=(const ReadyWatch&) = delete;

    // Replaces the payload and wakes every waiter.
    void set(GuestRpcReady ready);
    // No payload will come any more; waiters without one fail.
    void close();
    std::optional<GuestRpcReady> current() const;

    // The payload at once when there is one; otherwise the first that arrives within `timeout`.
    // Protocol "guest RPC closed before ready" when the watch closes first, Timeout "guest RPC
    // did not become ready" when the time runs out.
    host::Task<host::Result<GuestRpcReady>> wait(std::chrono::steady_clock::duration timeout);

private:
    void ring_all_locked();

    mutable std::mutex mutex_;  // never held across an await
    std::optional<GuestRpcReady> value_;
    bool closed_ = false;
    std::list<std::shared_ptr<base::Doorbell>> waiters_;
};

}  // namespace tavrok::guest_rpc

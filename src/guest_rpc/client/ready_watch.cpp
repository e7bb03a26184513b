/*
 * Each waiter puts its own doorbell in a shared list, then loops: it looks at the state under the
 * mutex, sleeps until rung or out of time, and looks again. Setting or closing changes that state
 * and rings the listed bells under the same mutex, so a ring only prompts another look.
 */
#include "guest_rpc/client/ready_watch.hpp"

namespace tavrok::guest_rpc {

namespace asio = host::asio;

void ReadyWatch::set(GuestRpcReady ready) {
    std::lock_guard lock(mutex_);
    value_ = std::move(ready);
    ring_all_locked();
}

void ReadyWatch::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ring_all_locked();
}

std::optional<GuestRpcReady> ReadyWatch::current() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void ReadyWatch::ring_all_locked() {
    for (const auto& bell : waiters_) bell->ring();
}

host::Task<host::Result<GuestRpcReady>> ReadyWatch::wait(std::chrono::steady_clock::duration timeout) {
    // Fixed once, so repeated rings cannot stretch the wait; a zero timeout still gets one look at
    // the state.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Registered before the first look, so that a change between the look and the wait still
    // rings (the bell keeps one ring).
    auto bell = std::make_shared<base::Doorbell>(co_await asio::this_coro::executor);
    std::list<std::shared_ptr<base::Doorbell>>::iterator registration;
    {
        std::lock_guard lock(mutex_);
        registration = waiters_.insert(waiters_.end(), bell);
    }
    // Runs on every way out, including destruction of the suspended coroutine; the list iterator
    // stays valid while other waiters come and go.
    struct Unregister {
        ReadyWatch* watch;
        std::list<std::shared_ptr<base::Doorbell>>::iterator at;
        ~Unregister() {
            std::lock_guard lock(watch->mutex_);
            watch->waiters_.erase(at);
        }
    } unregister{this, registration};

    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Tested before closed_, so a payload set before the close is still returned.
            if (value_) co_return *value_;
            if (closed_) co_return std::unexpected(host::protocol_error("guest RPC closed before ready"));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return std::unexpected(host::timeout_error("guest RPC did not become ready"));
        if (!co_await bell->wait_for(deadline - now))
            co_return std::unexpected(host::timeout_error("guest RPC did not become ready"));
    }
}

}  // namespace tavrok::guest_rpc

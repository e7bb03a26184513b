#pragma once

// The delivery end of one exec or shell route. The guest reader hands events over without
// waiting: they collect in the route's own backlog, and a pump task moves them into the route's
// bounded queue at the consumer's pace. A consumer that falls behind holds up only its own route,
// never the route tables or the rest of the sandbox, until its backlog reaches a bound in bytes.
// Past the bound the reader waits for that consumer to make room (holding no lock), so memory
// stays bounded and a slow consumer loses nothing; one that takes nothing for the stall limit is
// cut off with an explicit end instead.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/bounded_queue.hpp"
#include "base/doorbell.hpp"
#include "host/async.hpp"

namespace tavrok::guest_rpc {

namespace asio = host::asio;
using host::Task;

// What an event weighs against a backlog bound: its payload plus a fixed overhead, so that a
// flood of empty chunks is bounded too.
template <typename Event>
std::size_t backlog_weight(const Event& event) {
    constexpr std::size_t kEventOverhead = 64;
    return std::visit(
        [](const auto& e) -> std::size_t {
            if constexpr (requires { e.data; }) {
                return e.data.size() + kEventOverhead;
            } else {
                return kEventOverhead;
            }
        },
        event);
}

template <typename Event>
class RouteFeed : public std::enable_shared_from_this<RouteFeed<Event>> {
public:
    RouteFeed(asio::any_io_executor executor, base::QueueSender<Event> sender, std::size_t backlog_limit)
        : executor_(executor), room_(executor), sender_(std::move(sender)), backlog_limit_(backlog_limit) {}
    RouteFeed(const RouteFeed&) = delete;
    RouteFeed& operator=(const RouteFeed&) = delete;

    enum class Delivery { Queued, Dropped, Overflow };

    // Queues one event for the consumer without waiting. Dropped when the consumer has gone or
    // the route has ended; Overflow, leaving `event` with the caller, when the backlog would pass
    // its bound. A backlog that is empty takes any single event, however large.
    Delivery deliver(Event& event) {
        {
            std::lock_guard lock(mutex_);
            if (finished_ || consumer_gone_ || !sender_.is_open()) return Delivery::Dropped;
            const std::size_t weight = backlog_weight(event);
            if (!has_room_locked(weight)) return Delivery::Overflow;
            backlog_bytes_ += weight;
            backlog_.push_back(std::move(event));
            if (!claim_pump_locked()) return Delivery::Queued;
        }
        start_pump();
        return Delivery::Queued;
    }

    // Waits until an event of `weight` fits the backlog (or would be dropped anyway). False when
    // the consumer has taken nothing for `stall_limit`.
    Task<bool> wait_for_room(std::size_t weight, std::chrono::steady_clock::duration stall_limit) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (has_room_locked(weight) || finished_ || consumer_gone_ || !sender_.is_open())
                    co_return true;
            }
            // The pump rings after every event it takes; a ring while nobody waits is kept.
            if (!co_await room_.wait_for(stall_limit)) co_return false;
        }
    }

    // Queues the route's last events (beyond any bound) and closes the queue once the consumer
    // has taken them. Later deliveries are dropped.
    void finish(std::vector<Event> last_events) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            if (!consumer_gone_) {
                for (auto& event : last_events) {
                    backlog_bytes_ += backlog_weight(event);
                    backlog_.push_back(std::move(event));
                }
            }
            if (backlog_.empty()) {
                if (!pumping_) sender_.close();
                return;
            }
            if (!claim_pump_locked()) return;
        }
        start_pump();
    }

private:
    bool has_room_locked(std::size_t weight) const {
        return backlog_.empty() || backlog_bytes_ + weight <= backlog_limit_;
    }

    // True when the caller is to start the pump, which it does after releasing the lock: the
    // spawn may run the pump at once on this thread, and the pump takes the lock.
    bool claim_pump_locked() {
        if (pumping_) return false;
        pumping_ = true;
        return true;
    }

    void start_pump() { asio::co_spawn(executor_, pump(this->shared_from_this()), asio::detached); }

    // Only one pump runs at a time (pumping_), and while it runs nobody else touches sender_
    // except to ask whether it is open; close happens under the lock with no pump running.
    static Task<void> pump(std::shared_ptr<RouteFeed> self) {
        for (;;) {
            std::optional<Event> next;
            {
                std::lock_guard lock(self->mutex_);
                if (self->backlog_.empty()) {
                    self->pumping_ = false;
                    if (self->finished_) self->sender_.close();
                    co_return;
                }
                next.emplace(std::move(self->backlog_.front()));
                self->backlog_.pop_front();
                self->backlog_bytes_ -= backlog_weight(*next);
            }
            self->room_.ring();
            Event event = std::move(*next);
            const bool sent = co_await self->sender_.send(std::move(event));
            if (!sent) {
                std::lock_guard lock(self->mutex_);
                self->consumer_gone_ = true;
                self->backlog_.clear();
                self->backlog_bytes_ = 0;
                self->room_.ring();
            }
        }
    }

    asio::any_io_executor executor_;
    base::Doorbell room_;  // rung when room is made
    std::mutex mutex_;     // guards the fields below; never held across an await
    base::QueueSender<Event> sender_;
    std::deque<Event> backlog_;
    std::size_t backlog_bytes_ = 0;
    const std::size_t backlog_limit_;
    bool pumping_ = false;
    bool finished_ = false;
    bool consumer_gone_ = false;
};

}  // namespace tavrok::guest_rpc

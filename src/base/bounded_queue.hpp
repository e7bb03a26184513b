#pragma once

// A bounded single-producer, single-consumer queue between two tasks, in two move-only halves.
// The receiver drains every queued item before it reports the end; dropping the receiver makes
// the sender's pending and later sends fail at once, so a producer never waits for a consumer that
// has gone.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async.hpp"
#include "base/doorbell.hpp"

namespace base {

namespace detail {

template <typename T>
struct QueueState {
    QueueState(asio::any_io_executor executor, std::size_t capacity)
        : capacity(capacity), item_ready(executor), space_ready(executor) {}

    std::mutex mutex;  // guards the fields below; never held across an await
    std::deque<T> items;
    const std::size_t capacity;
    bool sender_gone = false;
    bool receiver_gone = false;

    Doorbell item_ready;   // rung for the receiver: an item arrived or the sender went
    Doorbell space_ready;  // rung for the sender: an item was taken or the receiver went
};

}  // namespace detail

template <typename T>
class QueueSender {
public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    QueueSender(const QueueSender&) = delete;
    QueueSender& operator=(const QueueSender&) = delete;
    ~QueueSender() { close(); }

    // Waits while the queue is full. False when the receiver has gone; the item is then dropped.
    Task<bool> send(T item) {
        auto state = state_;
        if (!state) co_return false;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->receiver_gone) co_return false;
                if (state->items.size() < state->capacity) {
                    state->items.push_back(std::move(item));
                    state->item_ready.ring();
                    co_return true;
                }
            }
            co_await state->space_ready.wait();
        }
    }

    // Queues the item only if there is room now and the receiver is still there.
    bool try_send(T item) {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone || state_->items.size() >= state_->capacity) return false;
        state_->items.push_back(std::move(item));
        state_->item_ready.ring();
        return true;
    }

    bool is_open() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_gone;
    }

    // Ends the queue for the receiver once it has taken what is queued.
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
            state_->item_ready.ring();
        }
        state_.reset();
    }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    // The next item; none once the sender has gone and every queued item has been taken.
    Task<std::optional<T>> recv() {
        auto state = state_;
        if (!state) co_return std::nullopt;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->items.empty()) {
                    T item = std::move(state->items.front());
                    state->items.pop_front();
                    state->space_ready.ring();
                    co_return std::optional<T>(std::move(item));
                }
                if (state->sender_gone) co_return std::nullopt;
            }
            co_await state->item_ready.wait();
        }
    }

    // Drops what is queued and turns every send away from now on.
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->items.clear();
            state_->space_ready.ring();
        }
        state_.reset();
    }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
struct BoundedQueue {
    QueueSender<T> sender;
    QueueReceiver<T> receiver;
};

template <typename T>
BoundedQueue<T> make_bounded_queue(asio::any_io_executor executor, std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(std::move(executor), capacity);
    return BoundedQueue<T>{QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace base

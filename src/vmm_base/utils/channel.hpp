/*
 * Passes values from a Sender to a Receiver through one mutex-guarded queue that both ends own
 * jointly. send queues a value and wakes the receiver, whose calls differ only in how long they
 * wait before taking the front of the queue. Closing or destroying an end clears its alive flag,
 * which the other end sees on its next call or wake-up. Ends come in pairs from create; a
 * default-constructed or moved-from end has no state and must not be used to send or receive.
 */
#pragma once

// An unbounded channel between two threads: one sending end, one receiving end, each told when
// the other is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vmm::utils {

template <typename T>
class Channel {
    // Shared by both ends and freed when the second one lets go. The mutex guards the queue and
    // both flags.
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> values;
        bool sender_alive = true;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            // Closes the channel held so far first, so its receiver learns that no more values
            // will come.
            close();
            state_ = std::move(other.state_);
            return *this;
        }
        ~Sender() { close(); }

        // False when the receiver is gone (the value is dropped).
        bool send(T value) const {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_alive) return false;
                state_->values.push_back(std::move(value));
            }
            // Notifying after the unlock spares the woken receiver from blocking on a mutex still
            // held here.
            state_->ready.notify_one();
            return true;
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void close() {
            if (!state_) return;
            {
                // The flag must change under the mutex: otherwise a receiver that had just tested
                // it could go to sleep after the notification and miss it.
                std::lock_guard lock(state_->mutex);
                state_->sender_alive = false;
            }
            state_->ready.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    enum class Status { Value, Empty, Timeout, Closed };
    struct Received {
        Status status;
        std::optional<T> value;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            close();
            state_ = std::move(other.state_);
            return *this;
        }
        ~Receiver() { close(); }

        // Value, Empty, or Closed (nothing left and the sender is gone).
        Received try_recv() const {
            std::lock_guard lock(state_->mutex);
            return take();
        }
        // Waits for a value; Closed when none can come any more.
        Received recv() const {
            std::unique_lock lock(state_->mutex);
            // Either condition rules out Empty, so take() answers Value or Closed here.
            state_->ready.wait(lock, [&] { return !state_->values.empty() || !state_->sender_alive; });
            return take();
        }
        // As recv, Timeout after `timeout`.
        Received recv_timeout(std::chrono::milliseconds timeout) const {
            std::unique_lock lock(state_->mutex);
            // wait_for returns the condition's final result, so a value that arrives right at the
            // deadline is still delivered instead of reported as Timeout.
            if (!state_->ready.wait_for(lock, timeout,
                                        [&] { return !state_->values.empty() || !state_->sender_alive; })) {
                return {Status::Timeout, std::nullopt};
            }
            return take();
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        // The caller must hold the mutex. Queued values go before the closed check: if the sender
        // leaves after queuing two, the receiver gets Value twice and then Closed.
        Received take() const {
            if (!state_->values.empty()) {
                Received received{Status::Value, std::move(state_->values.front())};
                state_->values.pop_front();
                return received;
            }
            return {state_->sender_alive ? Status::Empty : Status::Closed, std::nullopt};
        }
        void close() {
            if (!state_) return;
            // Declared before the lock so that it is destroyed after it: the mutex is released
            // before the State holding it can be freed. No notification is needed, since the
            // sender never waits.
            const auto state = std::move(state_);
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> create() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace vmm::utils

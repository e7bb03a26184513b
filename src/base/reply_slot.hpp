#pragma once

// A single-use slot through which one task hands one value to another that waits for it: the
// reply to a request, or the outcome of an authentication. Putting never waits; a sender dropped
// without a value closes the slot, which the waiter sees as no value.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "base/async.hpp"

namespace base {

namespace detail {
// The value travels behind a pointer: a channel default-constructs its value for a closed
// receive, which for a bare result makes g++ warn about an uninitialised error.
template <typename T>
using SlotChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::unique_ptr<T>)>;
}  // namespace detail

template <typename T>
class SlotReceiver;

template <typename T>
class SlotSender {
public:
    SlotSender() = default;
    explicit SlotSender(std::shared_ptr<detail::SlotChannel<T>> channel) : channel_(std::move(channel)) {}
    SlotSender(SlotSender&&) noexcept = default;
    SlotSender& operator=(SlotSender&& other) noexcept {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    SlotSender(const SlotSender&) = delete;
    SlotSender& operator=(const SlotSender&) = delete;
    ~SlotSender() { close(); }

    // Whether the slot has not been used yet.
    bool is_waiting() const { return channel_ != nullptr; }

    // Whether this sender feeds the slot that `receiver` waits on.
    bool feeds(const SlotReceiver<T>& receiver) const {
        return channel_ != nullptr && channel_ == receiver.channel_;
    }

    // A slot whose waiter has gone simply keeps the value until it is freed.
    void send(T value) {
        if (!channel_) return;
        channel_->try_send(boost::system::error_code{}, std::make_unique<T>(std::move(value)));
        channel_.reset();
    }

private:
    void close() {
        if (channel_) std::exchange(channel_, nullptr)->close();
    }
    std::shared_ptr<detail::SlotChannel<T>> channel_;
};

template <typename T>
class SlotReceiver {
public:
    explicit SlotReceiver(std::shared_ptr<detail::SlotChannel<T>> channel) : channel_(std::move(channel)) {}

    // The value, or none when the slot was closed without one.
    Task<std::optional<T>> receive() {
        auto channel = channel_;
        std::tuple<boost::system::error_code, std::unique_ptr<T>> outcome =
            co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(outcome) || !std::get<1>(outcome)) co_return std::nullopt;
        co_return std::optional<T>(std::move(*std::get<1>(outcome)));
    }

private:
    friend class SlotSender<T>;
    std::shared_ptr<detail::SlotChannel<T>> channel_;
};

template <typename T>
struct ReplySlot {
    SlotSender<T> sender;
    SlotReceiver<T> receiver;
};

template <typename T>
ReplySlot<T> make_reply_slot(asio::any_io_executor executor) {
    auto channel = std::make_shared<detail::SlotChannel<T>>(std::move(executor), 1);
    return ReplySlot<T>{SlotSender<T>(channel), SlotReceiver<T>(channel)};
}

}  // namespace base

#pragma once

// Single-use slots through which the reader hands one value to the task waiting for it: the reply
// (or the error that replaces it) of one request, and the outcome of the authentication. Putting
// never waits; a sender dropped without a value closes the slot, which the waiter sees as no value.

#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "host/async.hpp"
#include "host/error.hpp"
#include "protocol/messages.hpp"

namespace tavrok::box_api::client {

namespace detail {
// The value travels behind a pointer: a channel default-constructs its value for a closed receive.
template <typename T>
using SlotChannel =
    host::asio::experimental::concurrent_channel<void(boost::system::error_code, std::unique_ptr<T>)>;
}  // namespace detail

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
    host::Task<std::optional<T>> receive() {
        auto channel = channel_;
        std::tuple<boost::system::error_code, std::unique_ptr<T>> outcome =
            co_await channel->async_receive(host::asio::as_tuple(host::asio::use_awaitable));
        if (std::get<0>(outcome) || !std::get<1>(outcome)) co_return std::nullopt;
        co_return std::optional<T>(std::move(*std::get<1>(outcome)));
    }

private:
    std::shared_ptr<detail::SlotChannel<T>> channel_;
};

template <typename T>
struct Slot {
    SlotSender<T> sender;
    SlotReceiver<T> receiver;
};

template <typename T>
Slot<T> make_slot(host::asio::any_io_executor executor) {
    auto channel = std::make_shared<detail::SlotChannel<T>>(std::move(executor), 1);
    return Slot<T>{SlotSender<T>(channel), SlotReceiver<T>(channel)};
}

// A request's reply, or the error event or connection failure that stands in for it.
using ReplyResult = host::Result<protocol::BoxResponse>;
using ReplySender = SlotSender<ReplyResult>;
using ReplyReceiver = SlotReceiver<ReplyResult>;

// Success, or why the daemon did not accept the connection's authentication.
using AuthResult = host::Result<void>;
using AuthSender = SlotSender<AuthResult>;
using AuthReceiver = SlotReceiver<AuthResult>;

}  // namespace tavrok::box_api::client

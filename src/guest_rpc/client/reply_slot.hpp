#pragma once

// The single-use slot through which the guest reader hands one reply to the request that waits
// for it. Putting never waits; a sender dropped without a value closes the slot, which the waiter
// sees as "guest response channel closed".

#include <chrono>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "guest_rpc/client/guest_reply.hpp"
#include "host/async.hpp"

namespace tavrok::guest_rpc {

namespace asio = host::asio;
using host::Task;

using ReplyResult = host::Result<GuestReply>;

namespace detail {
// The value travels behind a pointer: a channel default-constructs its value for a closed
// receive, which for a bare result makes g++ warn about an uninitialised error.
using ReplyChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::unique_ptr<ReplyResult>)>;
}  // namespace detail

class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<detail::ReplyChannel> channel) : channel_(std::move(channel)) {}
    ReplySender(ReplySender&& other) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { close(); }

    // Puts the reply; a slot whose waiter has gone keeps it until the slot is freed.
    void send(ReplyResult result) {
        if (!channel_) return;
        channel_->try_send(boost::system::error_code{}, std::make_unique<ReplyResult>(std::move(result)));
        channel_.reset();
    }

    // Whether this sender feeds the slot of `channel`.
    bool feeds(const std::shared_ptr<detail::ReplyChannel>& channel) const { return channel_ == channel; }

private:
    void close() {
        if (channel_) std::exchange(channel_, nullptr)->close();
    }
    std::shared_ptr<detail::ReplyChannel> channel_;
};

class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyChannel> channel) : channel_(std::move(channel)) {}

    // The reply, or none when the slot was closed without one.
    Task<std::optional<ReplyResult>> receive() {
        auto channel = channel_;
        std::tuple<boost::system::error_code, std::unique_ptr<ReplyResult>> outcome =
            co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(outcome) || !std::get<1>(outcome)) co_return std::nullopt;
        co_return std::optional<ReplyResult>(std::move(*std::get<1>(outcome)));
    }

    const std::shared_ptr<detail::ReplyChannel>& channel() const { return channel_; }

private:
    std::shared_ptr<detail::ReplyChannel> channel_;
};

struct ReplySlot {
    ReplySender sender;
    ReplyReceiver receiver;
};

inline ReplySlot make_reply_slot(asio::any_io_executor executor) {
    auto channel = std::make_shared<detail::ReplyChannel>(std::move(executor), 1);
    return ReplySlot{ReplySender(channel), ReplyReceiver(channel)};
}

}  // namespace tavrok::guest_rpc

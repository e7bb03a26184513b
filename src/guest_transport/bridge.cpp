/*
 * Reaches the guest agent in two nested retry loops. The inner one, connect_bridge_socket, polls
 * for the socket file and connects to it; the outer one, connect_guest_rpc, wraps each connected
 * stream in a client and waits for the guest to report ready, starting over on a new connection if
 * it does not. Both keep their latest error, so that running out of time reports a cause where one
 * is known.
 */
#include "guest_transport/bridge.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/file.hpp"

namespace tavrok::guest_transport {

namespace {

using Clock = std::chrono::steady_clock;

// The error goes into a local code because use_awaitable would otherwise throw when the wait is
// cancelled; a cancelled pause simply ends early.
Task<void> pause(Duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

constexpr std::string_view kChecking = "checking guest vsock bridge socket";

// Whether the connect failed only because nobody listens on the path yet: the VMM binds the
// socket before it listens, and the file may be replaced between the check and the connect.
bool not_listening_yet(const boost::system::error_code& error) {
    return error == asio::error::connection_refused ||
           error == boost::system::errc::no_such_file_or_directory;
}

}  // namespace

Task<Result<guest_rpc::BridgeStream>> connect_bridge_socket(asio::thread_pool& pool,
                                                            std::filesystem::path path, Duration time_limit) {
    const auto start = Clock::now();
    auto executor = co_await asio::this_coro::executor;
    // Kept across rounds: once a connect was refused, a timeout reports that refusal, even if the
    // file has since vanished.
    std::optional<host::HostError> refused;
    for (;;) {
        // Named first: g++ 12 destroys a lambda temporary inside a co_await expression twice.
        auto check = [path] {
            return host::with_io_context(base::path_exists(path, base::Links::Follow), kChecking);
        };
        CO_TRY(const bool present, co_await host::run_blocking(pool, kChecking, std::move(check)));
        if (present) {
            guest_rpc::BridgeStream stream(executor);
            boost::system::error_code error;
            // The endpoint's constructor throws when the path is too long for a unix socket
            // address. The catch turns that into an error code, which is not retryable and so ends
            // the call at once.
            std::optional<asio::local::stream_protocol::endpoint> endpoint;
            try {
                endpoint.emplace(path.string());
            } catch (const boost::system::system_error& failure) {
                error = failure.code();
            }
            if (endpoint)
                co_await stream.async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, error));
            if (!error) co_return std::move(stream);
            auto failure = host::io_error_with_context("connecting to guest vsock bridge",
                                                       host::IoError::from_error_code(error));
            if (!not_listening_yet(error)) co_return std::unexpected(std::move(failure));
            refused = std::move(failure);
        }
        // Tested only after a failed try, so even a zero limit allows one. With a limit of 120 ms
        // and quick failures, tries fall near 0, 50, 100 and 150 ms, and the last one gives up.
        if (Clock::now() - start > time_limit) {
            if (refused) co_return std::unexpected(std::move(*refused));
            co_return std::unexpected(host::timeout_error(
                fmt::format("timed out waiting for guest vsock bridge {}", path.string())));
        }
        co_await pause(kRetryPause);
    }
}

Task<Result<guest_rpc::GuestRpcClient>> connect_guest_rpc(asio::thread_pool& pool, std::filesystem::path path,
                                                          Duration boot_timeout,
                                                          guest_rpc::GuestRpcLimits limits) {
    const auto deadline = Clock::now() + boot_timeout;
    std::optional<host::HostError> last_error;
    for (;;) {
        const auto now = Clock::now();
        // Clamped so that a passed deadline gives exactly zero, which the next test relies on.
        const Duration remaining = now < deadline ? deadline - now : Duration::zero();
        if (remaining == Duration::zero()) {
            if (last_error) co_return std::unexpected(std::move(*last_error));
            co_return std::unexpected(host::timeout_error("guest RPC did not become ready"));
        }
        // The socket may use up all the boot time that is left. Its failure is returned as it is,
        // ahead of any last_error.
        CO_TRY(guest_rpc::BridgeStream stream, co_await connect_bridge_socket(pool, path, remaining));
        auto client = guest_rpc::GuestRpcClient::create(std::move(stream), limits);
        // The last wait may end up to one attempt after the deadline.
        const Duration attempt = std::min(remaining, kReadyAttemptLimit);
        auto ready = co_await client.wait_guest_ready(attempt);
        if (ready) co_return client;
        last_error = std::move(ready).error();
        // The next attempt uses a fresh connection; this one must not linger with its reader.
        client.disconnect();
        co_await pause(kRetryPause);
    }
}

}  // namespace tavrok::guest_transport

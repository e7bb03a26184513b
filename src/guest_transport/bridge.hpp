#pragma once

// The road from the host to a sandbox's guest agent: the unix socket on which the VMM joins
// connections to the agent's vsock port, and the launch's guest connect phase over it.

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>

#include "guest_rpc/client/client.hpp"
#include "host/async.hpp"
#include "host/error.hpp"

namespace tavrok::guest_transport {

namespace asio = host::asio;
using host::Result;
using host::Task;
using Duration = std::chrono::steady_clock::duration;

// The longest single wait for the guest's ready event, and the pause between two attempts.
inline constexpr Duration kReadyAttemptLimit = std::chrono::milliseconds(750);
inline constexpr Duration kRetryPause = std::chrono::milliseconds(50);

// Connects to the bridge socket at `path`. Until `time_limit` has passed, a socket file that does
// not exist yet, or that refuses the connection because the VMM has bound it but not yet begun
// to listen, is tried again every 50 ms. Existence checks run on `pool`.
//   Timeout "timed out waiting for guest vsock bridge {path}" when the file never appeared;
//   Io "connecting to guest vsock bridge" for any other connect failure, and for refusals that
//   lasted until the time limit;
//   Io "checking guest vsock bridge socket" when the check itself fails.
Task<Result<guest_rpc::BridgeStream>> connect_bridge_socket(asio::thread_pool& pool,
                                                            std::filesystem::path path, Duration time_limit);

// The launch's guest connect phase: connects and waits for the guest's ready event, in attempts
// of at most 750 ms with 50 ms pauses, on fresh connections, until `boot_timeout` has passed.
// A failed attempt's client is disconnected. Fails with the last attempt's error, or Timeout
// "guest RPC did not become ready" when no attempt was made; a connect failure ends it at once.
Task<Result<guest_rpc::GuestRpcClient>> connect_guest_rpc(asio::thread_pool& pool, std::filesystem::path path,
                                                          Duration boot_timeout,
                                                          guest_rpc::GuestRpcLimits limits = {});

}  // namespace tavrok::guest_transport

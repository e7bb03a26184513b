#pragma once

// The BOX API WebSocket server: the accept task, one task per connection with its login and
// message loop, and the shutdown signal that ends them.

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/credentials.hpp"
#include "boxes/service.hpp"
#include "host/async.hpp"
#include "host/error.hpp"

namespace tavrok::box_api::server {

namespace asio = host::asio;
using host::Result;
using host::Task;

// A boolean with change notification, false at first. Any holder may set it; each receiver waits
// for the next change and then reads the current value, so a receiver that missed intermediate
// changes still sees the last value.
class ShutdownSignal {
public:
    class Receiver;

    static std::shared_ptr<ShutdownSignal> create() {
        return std::shared_ptr<ShutdownSignal>(new ShutdownSignal());
    }

    void set(bool value);
    bool value() const;

private:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    ShutdownSignal() = default;
    std::uint64_t subscribe(const std::shared_ptr<Channel>& channel);

    mutable std::mutex mutex_;
    bool value_ = false;
    std::uint64_t version_ = 0;
    std::vector<std::weak_ptr<Channel>> channels_;
};

// One receiving side, with the last version it has seen. Used by one task at a time.
class ShutdownSignal::Receiver {
public:
    Receiver(std::shared_ptr<ShutdownSignal> signal, asio::any_io_executor executor);

    // Completes when the value has changed since this receiver last looked, or once stop() has
    // been called; cancellable.
    Task<void> changed();
    bool value() const { return signal_->value(); }
    // Makes a waiting changed() and every later one complete at once: its task is to end.
    void stop();
    bool stopped() const { return stopped_.load(); }

private:
    std::shared_ptr<ShutdownSignal> signal_;
    std::shared_ptr<Channel> channel_;
    std::uint64_t seen_version_ = 0;
    std::atomic<bool> stopped_{false};
};

// The server state; the accept task gives each connection a copy. `pool` runs every blocking file
// operation of the services and outlives them: it is destroyed after the last copy lets go.
struct BoxApiServer {
    std::shared_ptr<asio::thread_pool> pool;
    std::string endpoint;  // "ws://" and the address the listener is bound to
    std::shared_ptr<boxes::BoxService> box_service;
    std::shared_ptr<auth::AdminRegistryStore> admin_store;
    std::shared_ptr<auth::BoxCredentialStore> box_store;
    std::shared_ptr<ShutdownSignal> shutdown;
    // Runs the credential stores' file work apart from the BOX service's, so that logins never
    // queue behind BOX reads; outlives the stores as `pool` does. Null where the stores use `pool`.
    std::shared_ptr<asio::thread_pool> credential_pool;
    // Single-threaded event loops that take the connections in turn: each connection's reads and
    // writes run on the one thread of its loop, with no hand-over between threads, and so does a
    // ping. Empty: each connection runs on a strand of the listener's executor.
    std::vector<asio::any_io_executor> connection_loops;
    // Where every request but a ping and the forwarders run, so that their waits and CPU work hold
    // up no other connection of a loop. Empty: on the connection's own executor.
    asio::any_io_executor request_executor;
    // Where the logins' registry checks run: a loop of their own, since a burst of logins takes
    // the store's lock one after another and each hand-over must not queue behind requests' work.
    // Empty: where requests run.
    asio::any_io_executor login_executor;
};

// Starts `count` single-threaded event loops (at least one) that run until the process ends.
// Failure: BackendFailure "starting box api connection threads: {cause}".
Result<std::vector<asio::any_io_executor>> start_connection_loops(std::size_t count);

// How long the accept loop pauses after a transient failure (out of descriptors or memory, an
// aborted connection) before it accepts again.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// Whether an accept failure is transient: the loop logs it and retries instead of ending.
bool is_transient_accept_error(const boost::system::error_code& error);

// How many connections the daemon holds at once when it may have `open_files` descriptors open:
// each connection holds one, and the rest stay for the daemon's own files (logs, records, images,
// runner pipes and sockets of the running BOXes).
std::size_t max_connections_for(std::uint64_t open_files);

// Accepts until the shutdown signal is seen true (success, listener closed) or accepting fails for
// good (Io "accepting box api connection"). Each connection runs as a detached task on the next
// of the server's connection loops, or else on a strand of its own. While `max_connections` connections are
// open no further one is accepted: new ones wait in the listener's backlog until one ends.
Task<Result<void>> serve_box_api(asio::ip::tcp::acceptor listener, BoxApiServer server,
                                 std::size_t max_connections = std::numeric_limits<std::size_t>::max());

// Runs handle_connection; a failure is written to standard error as
// "box api connection failed: {}\n".
Task<void> connection_task(asio::ip::tcp::socket socket, BoxApiServer server);

// The WebSocket handshake, the message loop and the closing of the connection's shells.
Task<Result<void>> handle_connection(asio::ip::tcp::socket socket, BoxApiServer server);

}  // namespace tavrok::box_api::server

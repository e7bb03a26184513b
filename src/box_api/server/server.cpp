#include "box_api/server/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "base/fd.hpp"
#include "box_api/server/connection.hpp"
#include "box_api/server/dispatch.hpp"
#include "host/log_event.hpp"
#include "protocol/messages.hpp"

namespace tavrok::box_api::server {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// The shutdown signal.

void ShutdownSignal::set(bool value) {
    std::vector<std::shared_ptr<Channel>> waiting;
    {
        std::lock_guard lock(mutex_);
        value_ = value;
        ++version_;
        for (auto& weak : channels_)
            if (auto channel = weak.lock()) waiting.push_back(std::move(channel));
        std::erase_if(channels_, [](const auto& weak) { return weak.expired(); });
    }
    // One pending notification per receiver is enough: a receiver reads the value after waking.
    for (auto& channel : waiting) channel->try_send(error_code{});
}

bool ShutdownSignal::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

std::uint64_t ShutdownSignal::subscribe(const std::shared_ptr<Channel>& channel) {
    std::lock_guard lock(mutex_);
    std::erase_if(channels_, [](const auto& weak) { return weak.expired(); });
    channels_.push_back(channel);
    return version_;
}

ShutdownSignal::Receiver::Receiver(std::shared_ptr<ShutdownSignal> signal, asio::any_io_executor executor)
    : signal_(std::move(signal)), channel_(std::make_shared<Channel>(std::move(executor), 1)) {
    // Subscribing and reading the version under one lock: no change can slip between the two.
    seen_version_ = signal_->subscribe(channel_);
}

void ShutdownSignal::Receiver::stop() {
    stopped_ = true;
    channel_->try_send(error_code{});
}

Task<void> ShutdownSignal::Receiver::changed() {
    for (;;) {
        if (stopped_) co_return;
        {
            std::lock_guard lock(signal_->mutex_);
            if (signal_->version_ != seen_version_) {
                seen_version_ = signal_->version_;
                co_return;
            }
        }
        auto [error] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;  // cancelled: the caller has stopped waiting
    }
}

namespace {

// Waits for `operation` or for a change of the signal, whichever completes first (none: the
// signal). The loser is cancelled. When both are ready at once neither is preferred: the order in
// which the two are started, and so the winner, is drawn at random on every wait.
template <typename T>
Task<std::optional<T>> unless_signalled(ShutdownSignal::Receiver& shutdown, Task<T> operation) {
    thread_local std::minstd_rand coin{std::random_device{}()};
    auto signal = shutdown.changed();
    if (coin() & 1U) {
        auto either = std::move(signal) || std::move(operation);
        auto next = co_await std::move(either);
        if (next.index() == 0) co_return std::nullopt;
        co_return std::optional<T>(std::move(std::get<1>(next)));
    }
    auto either = std::move(operation) || std::move(signal);
    auto next = co_await std::move(either);
    if (next.index() == 1) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(next)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The accept task.

bool is_transient_accept_error(const error_code& error) {
    if (error.category() != boost::system::system_category()) return false;
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

namespace {

asio::any_io_executor without_strand(asio::any_io_executor executor) {
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        return strand->get_inner_executor();
    if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
        return strand->get_inner_executor();
    return executor;
}

// The count of open connections, shared by the accept task and the connections; an ending
// connection wakes the accept task when it waits for a free place.
class ConnectionCount {
public:
    explicit ConnectionCount(asio::any_io_executor executor) : freed_(std::move(executor), 1) {}

    std::size_t open() const { return open_.load(); }
    void add() { ++open_; }
    void remove() {
        --open_;
        freed_.try_send(error_code{});  // one pending wake-up is enough: the waiter counts again
    }
    // Completes after some connection has ended since the last wait; cancellable.
    Task<bool> freed() {
        auto [error] = co_await freed_.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return !error;
    }

private:
    std::atomic<std::size_t> open_{0};
    asio::experimental::concurrent_channel<void(error_code)> freed_;
};

// One open connection's place in the count, given back when the connection ends.
class CountedConnection {
public:
    explicit CountedConnection(std::shared_ptr<ConnectionCount> count) : count_(std::move(count)) {
        count_->add();
    }
    CountedConnection(CountedConnection&& other) noexcept = default;
    CountedConnection(const CountedConnection&) = delete;
    CountedConnection& operator=(const CountedConnection&) = delete;
    ~CountedConnection() {
        if (count_) count_->remove();
    }

private:
    std::shared_ptr<ConnectionCount> count_;
};

Task<void> counted_connection_task(asio::ip::tcp::socket socket, BoxApiServer server,
                                   CountedConnection place) {
    co_await connection_task(std::move(socket), std::move(server));
    (void)place;
}

}  // namespace

Result<std::vector<asio::any_io_executor>> start_connection_loops(std::size_t count) {
    // The loops and their threads live as long as the process: a connection may end, and so let go
    // of the last reference to anything shared, on any of these threads.
    struct Loop {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    };
    std::vector<asio::any_io_executor> loops;
    try {
        for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
            auto* loop = new Loop();
            loops.emplace_back(loop->context.get_executor());
            std::thread([loop] { loop->context.run(); }).detach();
        }
    } catch (const std::exception& error) {
        return std::unexpected(host::backend_failure_error(
            fmt::format("starting box api connection threads: {}", error.what())));
    }
    return loops;
}

std::size_t max_connections_for(std::uint64_t open_files) {
    // A quarter for the daemon's own files, at least 64 of them where the limit allows; never
    // fewer than one connection.
    const std::uint64_t reserved =
        std::max<std::uint64_t>(open_files / 4, std::min<std::uint64_t>(64, open_files / 2));
    const std::uint64_t connections = std::max<std::uint64_t>(1, open_files - reserved);
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(connections, std::numeric_limits<std::size_t>::max()));
}

Task<Result<void>> serve_box_api(asio::ip::tcp::acceptor listener, BoxApiServer server,
                                 std::size_t max_connections) {
    auto executor = co_await asio::this_coro::executor;
    // Connection strands are made on the plain io_context executor: a strand made from this task's
    // own strand would run every connection behind that one strand.
    const auto io_executor = without_strand(listener.get_executor());
    ShutdownSignal::Receiver shutdown(server.shutdown, executor);
    auto count = std::make_shared<ConnectionCount>(executor);
    std::size_t next_loop = 0;
    for (;;) {
        if (count->open() >= max_connections) {
            // Full: the next connection waits in the backlog until one ends.
            auto freed = co_await unless_signalled(shutdown, count->freed());
            if (!freed && shutdown.value()) {
                listener.close();
                co_return Result<void>{};
            }
            continue;
        }
        // Each connection gets the next event loop in turn, or else a strand of its own, which
        // all of its tasks share.
        asio::any_io_executor connection_executor;
        if (server.connection_loops.empty()) {
            connection_executor = asio::make_strand(io_executor);
        } else {
            connection_executor = server.connection_loops[next_loop];
            next_loop = (next_loop + 1) % server.connection_loops.size();
        }
        auto accept = listener.async_accept(connection_executor, asio::as_tuple(asio::use_awaitable));
        auto next = co_await unless_signalled(shutdown, std::move(accept));
        if (!next) {
            if (!shutdown.value()) continue;
            listener.close();
            co_return Result<void>{};
        }
        auto [error, socket] = std::move(*next);
        if (!error) {
            auto socket_executor = socket.get_executor();
            asio::co_spawn(socket_executor,
                           counted_connection_task(std::move(socket), server, CountedConnection(count)),
                           asio::detached);
            continue;
        }
        if (is_transient_accept_error(error)) {
            // Running out of descriptors or memory passes; ending the loop would end the daemon.
            host::log_event("daemon",
                            fmt::format("accepting box api connection failed: {}", error.message()));
            asio::steady_timer pause(executor, kAcceptRetryDelay);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        listener.close();
        co_return host::io_failure("accepting box api connection", host::IoError::from_error_code(error));
    }
}

// ---------------------------------------------------------------------------------------------
// Connections.

Task<void> connection_task(asio::ip::tcp::socket socket, BoxApiServer server) {
    auto result = co_await handle_connection(std::move(socket), std::move(server));
    if (!result) {
        // The error may echo what the client sent (a message's unknown tag, say): escaped and cut,
        // so that a client can neither forge log lines nor fill the log.
        auto line = fmt::format("box api connection failed: {}\n",
                                host::log_excerpt(host::host_error_message(result.error())));
        (void)base::write_all(STDERR_FILENO, line);
    }
}

namespace {

// What the message loop of one connection works with.
struct ConnectionState {
    BoxApiServer& server;
    // Where requests other than a ping run (the server's request executor), or else the socket's
    // own executor.
    asio::any_io_executor work;
    asio::any_io_executor login_work;             // where logins' registry checks run
    std::shared_ptr<const std::string> endpoint;  // the server's, shared by every dispatch
    std::shared_ptr<WebSocket> socket;
    std::shared_ptr<ConnectionSender> sender;
    std::shared_ptr<ShellSessionMap> shells;
    std::optional<protocol::Principal> principal;
    std::string login_token_hash;  // the digest of the token the principal logged in with
};

// After one message: read the next one, or leave the loop normally.
enum class Next { Read, Leave };

Task<Result<Next>> authentication_failed(ConnectionState& state) {
    protocol::BoxEvent event{protocol::box_event::Error{std::nullopt, "authentication failed"}};
    CO_TRY_VOID(co_await send_event(state.sender, std::move(event)));
    co_return Next::Leave;
}

Task<Result<Next>> authenticated(ConnectionState& state, protocol::Principal principal,
                                 std::string token_hash) {
    state.principal = principal;
    state.socket->logged_in();
    state.login_token_hash = std::move(token_hash);
    protocol::ServerMessage message{protocol::server_message::Authenticated{std::move(principal)}};
    CO_TRY_VOID(co_await send_server_message(state.sender, std::move(message)));
    co_return Next::Read;
}

// Whether the credential the connection logged in with has been revoked since, in this process.
bool login_in_force(const ConnectionState& state) {
    if (const auto* admin = std::get_if<protocol::principal::Admin>(&*state.principal))
        return state.server.admin_store->admin_login_in_force(admin->admin_uuid, state.login_token_hash);
    const auto& box = std::get<protocol::principal::Box>(*state.principal);
    return state.server.box_store->box_login_in_force(box.box_id, state.login_token_hash);
}

Task<Result<Next>> handle_request(ConnectionState& state, protocol::BoxRequest request) {
    std::string request_id = request_id_of(request);
    if (!state.principal) {
        protocol::BoxEvent event{protocol::box_event::Error{request_id, "authentication required"}};
        CO_TRY_VOID(co_await send_event(state.sender, std::move(event)));
        co_return Next::Read;
    }
    if (!login_in_force(state)) {
        // The admin was removed or the BOX was given new credentials since this login: the
        // connection loses its principal for good, as a failed login would.
        protocol::BoxEvent event{protocol::box_event::Error{request_id, "authentication failed"}};
        CO_TRY_VOID(co_await send_event(state.sender, std::move(event)));
        co_return Next::Leave;
    }
    DispatchContext context{state.endpoint,
                            state.server.box_service,
                            state.server.admin_store,
                            state.server.box_store,
                            state.sender,
                            state.shells};
    auto principal = *state.principal;
    // A ping is answered on the connection's own loop; every other request may wait on files or
    // encode a large reply, and runs apart so that the loop's other connections go on meanwhile.
    const bool ping = std::holds_alternative<protocol::box_request::Ping>(request);
    auto dispatching = dispatch_request(std::move(context), std::move(principal), std::move(request));
    if (!ping) dispatching = run_on(state.work, std::move(dispatching));
    auto outcome = co_await std::move(dispatching);
    if (!outcome) {
        protocol::BoxEvent event{protocol::box_event::Error{request_id, host_error_string(outcome.error())}};
        CO_TRY_VOID(co_await send_event(state.sender, std::move(event)));
        co_return Next::Read;
    }
    switch (*outcome) {
        case DispatchOutcome::Continue:
            co_return Next::Read;
        case DispatchOutcome::Close:
            co_return Next::Leave;
        case DispatchOutcome::Shutdown:
            state.server.shutdown->set(true);
            co_return Next::Leave;
    }
    co_return Next::Leave;
}

// An admin or BOX login.
Task<Result<Next>> handle_login(ConnectionState& state, protocol::ClientMessage message) {
    if (auto* admin = std::get_if<protocol::client_message::AuthenticateAdmin>(&message)) {
        auto token_hash = host::hash_token(admin->admin_token);
        auto verifying = state.server.admin_store->verify_admin_token_hash(admin->admin_uuid, token_hash);
        auto checking = run_on(state.login_work, std::move(verifying));
        CO_TRY(bool valid, co_await std::move(checking));
        if (!valid) co_return co_await authentication_failed(state);
        protocol::Principal principal{protocol::principal::Admin{admin->admin_uuid}};
        co_return co_await authenticated(state, std::move(principal), std::move(token_hash));
    }
    auto& box = std::get<protocol::client_message::AuthenticateBox>(message);
    // A BOX login always needs its token; without one the registry is not even read.
    if (!box.box_token) co_return co_await authentication_failed(state);
    auto token_hash = host::hash_token(*box.box_token);
    auto verifying = state.server.box_store->verify_box_token_hash(box.box_id, token_hash);
    auto checking = run_on(state.login_work, std::move(verifying));
    CO_TRY(bool valid, co_await std::move(checking));
    if (!valid) co_return co_await authentication_failed(state);
    protocol::Principal principal{protocol::principal::Box{box.box_id}};
    co_return co_await authenticated(state, std::move(principal), std::move(token_hash));
}

// A plain function: a request is handled in its own task, with no frame of this one around it.
Task<Result<Next>> handle_message(ConnectionState& state, protocol::ClientMessage message) {
    if (auto* request = std::get_if<protocol::client_message::Request>(&message))
        return handle_request(state, std::move(request->request));
    return handle_login(state, std::move(message));
}

// Watches the shutdown signal for one connection, so that its reads need not race the signal
// each: when the daemon shuts down it marks the connection as leaving and cancels the pending
// read. Runs on the connection's loop; ends when the connection stops the receiver.
struct ShutdownWatch {
    ShutdownWatch(std::shared_ptr<ShutdownSignal> signal, asio::any_io_executor executor,
                  std::shared_ptr<WebSocket> socket)
        : receiver(std::move(signal), std::move(executor)), socket(std::move(socket)) {}

    ShutdownSignal::Receiver receiver;
    std::shared_ptr<WebSocket> socket;
    bool leaving = false;  // read and written on the connection's loop only
};

Task<void> watch_for_shutdown(std::shared_ptr<ShutdownWatch> watch) {
    for (;;) {
        co_await watch->receiver.changed();
        if (watch->receiver.stopped()) co_return;
        if (watch->receiver.value()) {
            watch->leaving = true;
            watch->socket->cancel_read();
            co_return;
        }
    }
}

// Messages up to this size are decoded on the connection's loop; a larger one (a file being
// written, say) is decoded where requests run, so that the loop's other connections go on.
constexpr std::size_t kLargestMessageDecodedOnLoop = 64 * 1024;

Task<protocol::Decoded<protocol::ClientMessage>> decode_message(std::string_view text) {
    co_return protocol::decode_client_message(text);
}

Task<Result<void>> message_loop(ConnectionState& state, const ShutdownWatch& shutdown) {
    using Kind = WebSocket::Received::Kind;
    for (;;) {
        // Checked and started without a suspension between them: the watcher, on the same loop,
        // either has marked the connection before or finds the read to cancel.
        if (shutdown.leaving) co_return Result<void>{};
        auto received = co_await state.socket->read();
        if (shutdown.leaving) co_return Result<void>{};
        if (received.kind == Kind::Closed) co_return Result<void>{};
        if (received.kind == Kind::Failed) {
            co_return std::unexpected(host::backend_failure_error(
                fmt::format("reading box api websocket: {}", received.error.message())));
        }
        if (received.kind == Kind::Binary) continue;  // binary frames carry no messages
        // The text goes as soon as it is decoded: a large message is not held twice while it is
        // carried out. Nothing reads meanwhile, so the text stays in place while it is decoded
        // elsewhere.
        protocol::Decoded<protocol::ClientMessage> decoded;
        if (received.text.size() > kLargestMessageDecodedOnLoop) {
            auto decoding = run_on(state.work, decode_message(received.text));
            decoded = co_await std::move(decoding);
        } else {
            decoded = protocol::decode_client_message(received.text);
        }
        state.socket->release_message();
        if (!decoded) {
            co_return std::unexpected(
                host::json_error_with_context(protocol::kDecodingRequestContext, decoded.error()));
        }
        auto handling = handle_message(state, std::move(*decoded));
        CO_TRY(auto what_next, co_await std::move(handling));
        if (what_next == Next::Leave) co_return Result<void>{};
    }
}

}  // namespace

Task<Result<void>> handle_connection(asio::ip::tcp::socket socket, BoxApiServer server) {
    auto executor = socket.get_executor();
    auto stream = std::make_shared<WebSocket>(std::move(socket));
    CO_TRY_VOID(co_await stream->accept());

    auto work = server.request_executor ? server.request_executor : executor;
    auto login_work = server.login_executor ? server.login_executor : work;
    ConnectionState state{server,
                          work,
                          login_work,
                          std::make_shared<const std::string>(server.endpoint),
                          stream,
                          std::make_shared<ConnectionSender>(stream, work),
                          std::make_shared<ShellSessionMap>(executor),
                          std::nullopt,
                          {}};
    auto shutdown = std::make_shared<ShutdownWatch>(server.shutdown, executor, stream);
    asio::co_spawn(executor, watch_for_shutdown(shutdown), asio::detached);
    auto outcome = co_await message_loop(state, *shutdown);
    shutdown->receiver.stop();

    // Close the shells this connection opened; a failure does not stop the others from closing.
    {
        auto guard = co_await state.shells->mutex.lock();
        auto remaining = std::move(state.shells->entries);
        state.shells->entries.clear();
        for (auto& [session_id, entry] : remaining) {
            (void)session_id;
            auto closing = std::move(entry);
            (void)co_await close_shell_session(std::move(closing));
        }
    }
    co_return outcome;
}

}  // namespace tavrok::box_api::server

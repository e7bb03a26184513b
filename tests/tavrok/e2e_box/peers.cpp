/*
 * Provides two loopback peers for tests: a TCP proxy that can break a connection at a chosen
 * moment, and a WebSocket server that answers requests through a caller-supplied function. Each
 * binds a port picked by the system, then runs one accepting thread that starts a further thread
 * per connection. The proxy copies bytes both ways and cuts according to its mode, while the
 * server decodes frames, records requests and writes back the replies. Both destructors stop
 * accepting first and join the connection threads afterwards, so no thread is added while the
 * others are being collected.
 */
#include "tavrok/e2e_box/peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrok::cli::testing_support {

namespace {

int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays zero here, which asks the kernel for a free one; getsockname below then reads
    // back which it picked.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("proxy cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts on that
// port.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the whole test process. A send may also be partial: if 600 of 1000 bytes go
        // out, the next pass sends the remaining 400.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Ends a connection at once, with a reset rather than an orderly close.
void cut(int fd) {
    // Lingering switched on with a zero timeout makes close discard unsent data and send a reset.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

}  // namespace

CuttingProxy::CuttingProxy(std::uint16_t target_port, CutMode mode) : target_port_(target_port), mode_(mode) {
    listener_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

CuttingProxy::~CuttingProxy() {
    // Set before the shutdown, so that a connection accepted at the last moment is closed instead
    // of relayed.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, nothing appends to threads_, and the relays notice stopping_
    // after at most one poll timeout when idle.
    acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    std::lock_guard lock(threads_mutex_);
    for (auto& thread : threads_) thread.join();
}

void CuttingProxy::accept_loop() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0 || stopping_) {
            if (client >= 0) ::close(client);
            return;
        }
        // Numbering starts at 1, and only connection 1 may be cut. A client that reconnects gets
        // number 2 and is relayed normally.
        const int number = ++connections_;
        std::lock_guard lock(threads_mutex_);
        threads_.emplace_back([this, client, number] { relay(client, number == 1); });
    }
}

// Copies data between the client and a fresh connection to the target until either side ends, the
// proxy stops or the cut is due. It owns both descriptors and closes them on every path.
void CuttingProxy::relay(int client, int first_connection) {
    const int server = connect_loopback(target_port_);
    if (server < 0) {
        ::close(client);
        return;
    }
    const bool cutting = first_connection && mode_ != CutMode::Never;
    // The client writes the upgrade request, then the authentication, then its first request,
    // each after an answer: one read per write.
    int client_writes = 0;
    char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // The 200 ms timeout exists so that an idle relay still gets to check stopping_; without
        // it the destructor could wait forever in join.
        if (::poll(fds, 2, 200) < 0) break;
        if (stopping_) break;
        // Any event counts, not just POLLIN: after a hang-up or error, recv returns zero or less
        // and the loop ends.
        if (fds[0].revents != 0) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            ++client_writes;
            // Reads 1 and 2 are forwarded; the third triggers the cut before send_all, so the
            // target never receives that request.
            const bool first_request = cutting && client_writes == 3 && mode_ != CutMode::BeforeStoppedReply;
            if (first_request && !cut_done_) {
                cut_done_ = true;
                // The listener goes down before the client sees the reset, so an immediate
                // reconnect finds nothing accepting.
                if (mode_ == CutMode::BeforeFirstRequestThenVanish) ::shutdown(listener_, SHUT_RDWR);
                cut(client);
                cut(server);
                return;
            }
            if (!send_all(server, buffer, static_cast<std::size_t>(n))) break;
        }
        if (fds[1].revents != 0) {
            const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            const std::string_view data(buffer, static_cast<std::size_t>(n));
            if (cutting && mode_ == CutMode::BeforeStoppedReply && !cut_done_ &&
                data.find("\"status\":\"stopped\"") != std::string_view::npos) {
                // The chunk holding the stopped status is dropped here: the target has sent its
                // answer, but the client sees only a reset.
                cut_done_ = true;
                cut(client);
                cut(server);
                return;
            }
            if (!send_all(client, buffer, static_cast<std::size_t>(n))) break;
        }
    }
    ::close(client);
    ::close(server);
}

// ---------------------------------------------------------------------------------------------

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Shared by the owner, the accepting thread and the session threads through a shared_ptr. The
// mutex guards the three vectors; io is never run, because all socket calls are blocking.
struct ScriptedDaemon::State {
    Responder responder;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    mutable std::mutex mutex;
    std::vector<protocol::BoxRequest> requests;
    std::vector<std::thread> sessions;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
};

namespace {

// Serves one client until it disconnects, sends a frame that does not decode, or a reply fails to
// encode. Exceptions end the session quietly, since a read interrupted by shutdown also throws.
void serve_session(std::shared_ptr<tcp::socket> socket, ScriptedDaemon* owner,
                   const std::function<void(const protocol::BoxRequest&)>& record,
                   const Responder& responder) {
    (void)owner;
    try {
        beast::websocket::stream<tcp::socket&> ws(*socket);
        ws.accept();
        ws.text(true);
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer);
            const std::string text = beast::buffers_to_string(buffer.data());
            auto message = protocol::decode_client_message_frame(text);
            if (!message) return;
            std::vector<protocol::ServerMessage> replies;
            // Any admin is accepted and gets its own uuid echoed back. Requests are recorded
            // before the responder runs, and other message kinds get no reply.
            if (const auto* admin = std::get_if<protocol::client_message::AuthenticateAdmin>(&*message)) {
                replies.push_back(
                    protocol::server_message::Authenticated{protocol::principal::Admin{admin->admin_uuid}});
            } else if (const auto* request = std::get_if<protocol::client_message::Request>(&*message)) {
                record(request->request);
                replies = responder(request->request);
            }
            for (const auto& reply : replies) {
                auto frame = protocol::encode_server_message_frame(reply);
                if (!frame) return;
                ws.write(asio::buffer(*frame));
            }
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

ScriptedDaemon::ScriptedDaemon(Responder responder) : state_(std::make_shared<State>()) {
    state_->responder = std::move(responder);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // The port is known and the socket already listening before the thread starts, so clients may
    // connect as soon as the constructor returns.
    port_ = state_->acceptor.local_endpoint().port();
    acceptor_ = std::thread([state = state_, this] {
        auto record = [state](const protocol::BoxRequest& request) {
            std::lock_guard lock(state->mutex);
            state->requests.push_back(request);
        };
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(state->io);
            boost::system::error_code error;
            state->acceptor.accept(*socket, error);
            if (error) return;
            std::lock_guard lock(state->mutex);
            state->sockets.push_back(socket);
            state->sessions.emplace_back(
                [socket, this, record, state] { serve_session(socket, this, record, state->responder); });
        }
    });
}

ScriptedDaemon::~ScriptedDaemon() {
    boost::system::error_code ignored;
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    acceptor_.join();
    state_->acceptor.close(ignored);
    std::vector<std::thread> sessions;
    {
        // Shutting the sockets down wakes sessions blocked in a read. The threads are moved out
        // and joined after the lock is released, because a session recording a request needs this
        // same mutex and would deadlock.
        std::lock_guard lock(state_->mutex);
        for (auto& socket : state_->sockets) ::shutdown(socket->native_handle(), SHUT_RDWR);
        sessions = std::move(state_->sessions);
    }
    for (auto& session : sessions) session.join();
}

// Returns a copy taken under the lock, so callers can inspect it while sessions keep recording.
std::vector<protocol::BoxRequest> ScriptedDaemon::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

protocol::ServerMessage response(std::string request_id, protocol::BoxResponse body) {
    return protocol::server_message::Event{
        protocol::box_event::Response{std::move(request_id), std::move(body)}};
}

protocol::ServerMessage event(protocol::BoxEvent body) {
    return protocol::server_message::Event{std::move(body)};
}

std::string request_id_of(const protocol::BoxRequest& request) {
    // Works for every request alternative because each has a request_id member; one without it
    // would fail to compile.
    return std::visit([](const auto& r) { return r.request_id; }, request);
}

}  // namespace tavrok::cli::testing_support

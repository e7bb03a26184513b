#pragma once

// A scripted BOX API peer for client tests: a real WebSocket server on a loopback port whose test
// decides frame by frame what the daemon says. Scripts and client code run as tasks of one
// multi-threaded io_context; a failed script step throws, and the harness records it.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "protocol/messages.hpp"

namespace tavrok::box_api::client::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using host::Task;

// One accepted connection, driven by one script task.
class Peer {
public:
    explicit Peer(tcp::socket socket) : websocket_(std::move(socket)) {}

    Task<void> accept() {
        websocket_.read_message_max(std::size_t{256} * 1024 * 1024);
        co_await websocket_.async_accept(asio::use_awaitable);
        websocket_.text(true);
    }

    // The next text frame; none when the client closed the connection or it failed.
    Task<std::optional<std::string>> read_text() {
        beast::flat_buffer buffer;
        auto [error, size] = co_await websocket_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)size;
        if (error) co_return std::nullopt;
        co_return beast::buffers_to_string(buffer.data());
    }

    Task<std::string> expect_text() {
        auto text = co_await read_text();
        if (!text) throw std::runtime_error("the client sent no more frames");
        co_return std::move(*text);
    }

    Task<protocol::ClientMessage> read_message() {
        auto text = co_await expect_text();
        auto message = protocol::decode_client_message(text);
        if (!message) throw std::runtime_error("undecodable client frame: " + text);
        co_return std::move(*message);
    }

    // The next request, with the raw text it came in.
    Task<protocol::BoxRequest> read_request(std::string* raw = nullptr) {
        auto text = co_await expect_text();
        if (raw != nullptr) *raw = text;
        auto message = protocol::decode_client_message(text);
        if (!message) throw std::runtime_error("undecodable client frame: " + text);
        auto* request = std::get_if<protocol::client_message::Request>(&*message);
        if (request == nullptr) throw std::runtime_error("expected a request, got: " + text);
        co_return std::move(request->request);
    }

    Task<void> send_text(std::string text) {
        co_await websocket_.async_write(asio::buffer(text), asio::use_awaitable);
    }

    Task<void> send_binary(std::string bytes) {
        websocket_.binary(true);
        co_await websocket_.async_write(asio::buffer(bytes), asio::use_awaitable);
        websocket_.text(true);
    }

    // A closing handshake.
    Task<void> close() {
        auto [error] = co_await websocket_.async_close(websocket::close_code::normal,
                                                       asio::as_tuple(asio::use_awaitable));
        (void)error;
    }

    // Goes away without a closing handshake.
    void drop() {
        boost::system::error_code ignored;
        websocket_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        websocket_.next_layer().close(ignored);
    }

private:
    websocket::stream<tcp::socket> websocket_;
};

class Harness {
public:
    Harness() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    ~Harness() { stop(); }

    asio::io_context& io() { return io_; }
    std::string endpoint() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

    // The next connection, after the WebSocket handshake.
    Task<Peer> accept() {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        Peer peer(std::move(socket));
        co_await peer.accept();
        co_return peer;
    }

    // `task` is a callable giving a Task<void>; it captures only references.
    template <typename F>
    void spawn(F task) {
        {
            std::lock_guard lock(mutex_);
            ++pending_;
        }
        asio::co_spawn(io_, std::move(task), [this](std::exception_ptr failure) {
            std::lock_guard lock(mutex_);
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& error) {
                    failures_.emplace_back(error.what());
                } catch (...) {
                    failures_.emplace_back("unknown exception");
                }
            }
            if (--pending_ == 0) done_.notify_all();
        });
    }

    // Runs the io_context on three threads until every spawned task has ended. False when `limit`
    // (a hang bound, generous for loaded or sanitized builds) passed first.
    bool run(std::chrono::seconds limit = std::chrono::seconds(120)) {
        auto guard = asio::make_work_guard(io_);
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
        bool finished;
        {
            std::unique_lock lock(mutex_);
            finished = done_.wait_for(lock, limit, [this] { return pending_ == 0; });
        }
        stop();
        return finished;
    }

    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    void stop() {
        io_.stop();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::condition_variable done_;
    int pending_ = 0;
    std::vector<std::string> failures_;
    std::vector<std::thread> threads_;
};

}  // namespace tavrok::box_api::client::testing

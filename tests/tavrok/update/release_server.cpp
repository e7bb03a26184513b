#include "release_server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tavrok::cli::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

std::string_view reason(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

ReleaseServer::ReleaseServer(const TestCertificates& certificates)
    : tls_(asio::ssl::context::tls_server), acceptor_(io_) {
    tls_.use_certificate_chain(asio::buffer(certificates.server_cert_pem));
    tls_.use_private_key(asio::buffer(certificates.server_key_pem), asio::ssl::context::pem);
    const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    auto loop = [this]() -> asio::awaitable<void> { co_await accept_loop(); };
    asio::co_spawn(io_, std::move(loop), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

ReleaseServer::~ReleaseServer() {
    io_.stop();
    thread_.join();
}

std::string ReleaseServer::base() const { return fmt::format("https://127.0.0.1:{}", port_); }

void ReleaseServer::route(const std::string& target, Response response) {
    const std::lock_guard lock(mutex_);
    routes_[target] = std::move(response);
}

std::vector<ReleaseServer::Request> ReleaseServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> ReleaseServer::targets() const {
    std::vector<std::string> out;
    for (const auto& request : requests()) out.push_back(request.target);
    return out;
}

ReleaseServer::Response ReleaseServer::lookup(const Request& request) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
    const auto it = routes_.find(request.target);
    if (it == routes_.end()) return Response{404, "{\"message\":\"Not Found\"}", {}, false};
    return it->second;
}

asio::awaitable<void> ReleaseServer::accept_loop() {
    for (;;) {
        tcp::socket socket(io_);
        boost::system::error_code error;
        co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
        asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> ReleaseServer::session(tcp::socket socket) {
    try {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> message;
            co_await http::async_read(stream, buffer, message, asio::use_awaitable);
            Request request;
            request.target = std::string(message.target());
            request.accept = std::string(message[http::field::accept]);
            request.user_agent = std::string(message[http::field::user_agent]);
            const Response response = lookup(request);
            const std::size_t announced = response.body.size() + (response.truncate ? 100 : 0);
            std::string raw = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", response.status,
                                          reason(response.status), announced);
            for (const auto& [name, value] : response.headers) raw += fmt::format("{}: {}\r\n", name, value);
            raw += "\r\n";
            raw += response.body;
            co_await asio::async_write(stream, asio::buffer(raw), asio::use_awaitable);
            // Dropping the stream closes the connection without finishing the announced body.
            if (response.truncate) co_return;
        }
    } catch (const std::exception&) {
        // The client went away or refused the handshake; nothing to answer.
    }
}

}  // namespace tavrok::cli::testing

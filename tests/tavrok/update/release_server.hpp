#pragma once

// A stand-in for the code-hosting service: an HTTPS/1.1 server on a loopback port that answers
// fixed responses by request target and records every request it read.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_certificates.hpp"

namespace tavrok::cli::testing {

class ReleaseServer {
public:
    struct Response {
        unsigned status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        // Announce more body than is sent, then drop the connection.
        bool truncate = false;
    };
    struct Request {
        std::string target;
        std::string accept;
        std::string user_agent;
    };

    explicit ReleaseServer(const TestCertificates& certificates);
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;
    ~ReleaseServer();

    // "https://127.0.0.1:PORT"
    std::string base() const;
    unsigned short port() const { return port_; }

    // Unknown targets get 404.
    void route(const std::string& target, Response response);
    std::vector<Request> requests() const;
    std::vector<std::string> targets() const;

private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);
    Response lookup(const Request& request);

    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Response> routes_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace tavrok::cli::testing

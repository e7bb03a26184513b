#pragma once

// Peers for the box command tests: a TCP proxy in front of a real daemon that can cut the
// connection in the middle of a stop, and a scripted BOX API daemon that answers each request with
// the server messages a test chooses.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/messages.hpp"

namespace tavrok::cli::testing_support {

// Where the proxy cuts the first connection; later connections are relayed untouched.
enum class CutMode {
    // Relay everything.
    Never,
    // Drop the daemon's reply that reports the BOX stopped, then cut: the stop happened, the
    // client never hears of it.
    BeforeStoppedReply,
    // Drop the first request after the authentication and cut: the daemon never sees the stop.
    BeforeFirstRequest,
    // The same, and the proxy stops accepting: reconnecting is refused, as with a daemon gone.
    BeforeFirstRequestThenVanish,
};

class CuttingProxy {
public:
    CuttingProxy(std::uint16_t target_port, CutMode mode);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // Connections accepted so far.
    int connections() const { return connections_.load(); }
    bool cut_done() const { return cut_done_.load(); }

private:
    void accept_loop();
    void relay(int client, int first_connection);

    std::uint16_t target_port_;
    CutMode mode_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> cut_done_{false};
    std::atomic<bool> stopping_{false};
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// What the scripted daemon sends back for one request.
using Responder = std::function<std::vector<protocol::ServerMessage>(const protocol::BoxRequest&)>;

class ScriptedDaemon {
public:
    explicit ScriptedDaemon(Responder responder);
    ~ScriptedDaemon();
    ScriptedDaemon(const ScriptedDaemon&) = delete;
    ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

    std::uint16_t port() const { return port_; }
    // Every request received, in order.
    std::vector<protocol::BoxRequest> requests() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
};

// Helpers for scripted replies.
protocol::ServerMessage response(std::string request_id, protocol::BoxResponse body);
protocol::ServerMessage event(protocol::BoxEvent body);
std::string request_id_of(const protocol::BoxRequest& request);

}  // namespace tavrok::cli::testing_support

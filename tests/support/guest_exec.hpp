#pragma once

// The guest agent driven through the daemon's guest RPC client: a task run on an event loop that
// other threads run, what one exec produced, and a test base that holds a connected client.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "guest_rpc/client/client.hpp"
#include "guest_transport/bridge.hpp"

namespace tavrok::test_support {

// Runs `task` on `io` and waits for its value; a task not done within `limit` throws instead of
// hanging the test.
template <typename T>
T run_on(boost::asio::io_context& io, host::Task<T> task, std::chrono::seconds limit) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        io,
        [](host::Task<T> work, std::shared_ptr<std::promise<T>> result) -> host::Task<void> {
            result->set_value(co_await std::move(work));
        }(std::move(task), promise),
        boost::asio::detached);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation hung");
    return future.get();
}

// What one exec produced, gathered from its event queue.
struct GatheredExec {
    std::string stdout_text;
    std::string stderr_text;
    std::vector<host::ExecStream> order;  // stream of each chunk, in arrival order
    std::optional<host::ExecStatus> status;
    std::string error;  // why the exec did not start
};

// Starts `request` and gathers its output and end.
inline host::Task<GatheredExec> gather_exec(guest_rpc::GuestRpcClient client,
                                            guest_rpc::GuestExecRequest request) {
    GatheredExec gathered;
    auto started = co_await client.start_exec(std::move(request));
    if (!started) {
        gathered.error = started.error().text();
        co_return gathered;
    }
    while (auto event = co_await started->events.recv()) {
        if (auto* output = std::get_if<guest_rpc::exec_event::Output>(&*event)) {
            auto& target =
                output->stream == host::ExecStream::Stdout ? gathered.stdout_text : gathered.stderr_text;
            target.append(output->data.begin(), output->data.end());
            gathered.order.push_back(output->stream);
        } else {
            gathered.status = std::get<guest_rpc::exec_event::Exit>(*event).status;
        }
    }
    co_return gathered;
}

// A test that talks to a guest agent through the daemon's guest RPC client: two threads run the
// event loop, a blocking pool serves the bridge connect, and TearDown disconnects the client and
// joins every thread before the test's own members (the agent, what carries its socket) go.
class GuestRpcClientTest : public ::testing::Test {
protected:
    // `run_limit`: how long one task run through run() may take before it fails the test.
    explicit GuestRpcClientTest(std::chrono::seconds run_limit) : run_limit_(run_limit) {}

    // Starts the loop threads and connects through `socket` (the agent's, or a bridge in front of
    // it), waiting up to a minute for the guest's ready event.
    void connect_client(const std::filesystem::path& socket) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        auto connected = run(guest_transport::connect_guest_rpc(pool_, socket, std::chrono::seconds(60)));
        ASSERT_TRUE(connected.has_value()) << connected.error().text();
        client_.emplace(std::move(*connected));
    }

    void TearDown() override {
        if (client_) client_->disconnect();
        client_.reset();
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
        pool_.join();
    }

    // Runs a task on the loop and waits for it (a hang fails the test instead of hanging it).
    template <typename T>
    T run(host::Task<T> task) {
        return run_on(io_, std::move(task), run_limit_);
    }

    guest_rpc::GuestRpcClient& client() { return *client_; }

    GatheredExec run_exec(guest_rpc::GuestExecRequest request) {
        return run(gather_exec(client(), std::move(request)));
    }

private:
    std::chrono::seconds run_limit_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        boost::asio::make_work_guard(io_)};
    boost::asio::thread_pool pool_{2};
    std::vector<std::thread> threads_;
    std::optional<guest_rpc::GuestRpcClient> client_;
};

}  // namespace tavrok::test_support

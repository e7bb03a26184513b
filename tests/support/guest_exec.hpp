#pragma once

// The guest agent driven through the daemon's guest RPC client: a task run on an event loop that
// other threads run, and what one exec produced.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "guest_rpc/client/client.hpp"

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

}  // namespace tavrok::test_support

#pragma once

// Runs one coroutine to its end, for tests of asynchronous code.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "base/async.hpp"

namespace tavrok::test_support {

// The task's value, run on `io` until the loop has no more work; an exception the task throws
// is thrown again here. A task still waiting when the loop runs dry (on something no one will
// do) is an error, not a hang.
template <typename T>
T run_task(boost::asio::io_context& io, base::Task<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::logic_error("the task did not finish: its event loop ran out of work");
    }
    return future.get();
}

// The same on a fresh event loop.
template <typename T>
T run_task(base::Task<T> task) {
    boost::asio::io_context io;
    return run_task(io, std::move(task));
}

}  // namespace tavrok::test_support

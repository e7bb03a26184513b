#pragma once

// Runs one coroutine to its end on a fresh event loop, for tests of asynchronous code.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"

namespace tavrok::test_support {

// The task's value; an exception it throws is thrown again here.
template <typename T>
T run_task(base::Task<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

}  // namespace tavrok::test_support

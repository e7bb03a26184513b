#pragma once

// Runs one coroutine on an io_context until the context has no work left, on `threads` threads
// (this one included).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace base::testing {

template <typename F>
void run_on(boost::asio::io_context& io, F body, int threads = 1) {
    boost::asio::co_spawn(io, body(), boost::asio::detached);
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& thread : extra) thread.join();
}

}  // namespace base::testing

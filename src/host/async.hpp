#pragma once

// The host side's asynchronous vocabulary: the base toolkit's coroutines and primitives, and
// blocking work on the shared thread pool with the host's error for a task that fails.

#include <string_view>
#include <type_traits>
#include <utility>

#include "base/async.hpp"
#include "host/error.hpp"

namespace tavrok::host {

namespace asio = base::asio;
using base::AsyncMutex;
using base::AsyncSemaphore;
using base::Task;

// Runs `work`, which returns a Result, on the blocking pool (base::run_blocking). Should the task
// not complete, the result is Io "{context}: background task failed". `context` must outlive the
// await: a literal, or a named string.
template <typename F>
Task<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, std::string_view context, F work) {
    using R = std::invoke_result_t<F>;
    static_assert(std::is_same_v<typename R::error_type, HostError>, "blocking work returns a Result");
    auto outcome = co_await base::run_blocking(pool, std::move(work));
    if (!outcome) co_return io_failure(context, IoError::from_message("background task failed"));
    co_return std::move(*outcome);
}

}  // namespace tavrok::host

// The process entry of every role: command line, daemon and runner.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/libzerp/runner.hpp"
#include "config/daemon_config.hpp"
#include "host/async.hpp"
#include "host/heap.hpp"
#include "tavrok/app.hpp"

namespace {

namespace asio = boost::asio;

// The product's limits. The stand-in executable exists for tests only: there,
// TAVROK_STANDIN_START_WAIT_MS shortens how long `start` waits for a daemon that never answers.
tavrok::cli::AppLimits app_limits() {
    tavrok::cli::AppLimits limits;
#ifdef TAVROK_STANDIN
    if (const char* text = std::getenv("TAVROK_STANDIN_START_WAIT_MS")) {
        const std::string_view digits(text);
        unsigned long value = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ptr ==
                digits.data() + digits.size() &&
            !digits.empty())
            limits.start_wait = std::chrono::milliseconds(value);
    }
#endif
    return limits;
}
using tavrok::host::HostError;

// Ends the process without tearing anything down: tasks still running on the runtime (a BOX API
// reader, a terminal reader) are abandoned rather than joined, and no static destructor runs
// under threads that may still use what it destroys.
[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

[[noreturn]] void finish_with_error(const HostError& error) {
    std::fputs(fmt::format("tavrok error: {}\n", error.text()).c_str(), stderr);
    finish(1);
}

unsigned worker_count() {
    unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);

    // The runner confines itself in a new user namespace, which a process with more than one
    // thread cannot enter: it runs here, before any runtime exists.
    if (!words.empty() && words.front() == "__libzerp-runner") {
        auto config_path = tavrok::backend::libzerp::check_runner_args(words);
        if (!config_path) finish_with_error(config_path.error());
        if (*config_path) {
            auto ran = tavrok::backend::libzerp::run_libzerp_runner(**config_path);
            if (!ran) finish_with_error(ran.error());
            finish(0);
        }
    }

    tavrok::host::keep_heap_top();

    // unsetenv races with every other reader of the environment: taken before threads start.
    auto bootstrap = tavrok::config::take_bootstrap_admin_env();
    // A peer that went away shows up as EPIPE on the write, not as a signal that ends the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<asio::thread_pool> pool;
    std::vector<std::thread> threads;
    unsigned workers = worker_count();
    try {
        io = std::make_unique<asio::io_context>(static_cast<int>(workers));
        pool = std::make_unique<asio::thread_pool>(workers);
    } catch (const std::exception& error) {
        std::fputs(fmt::format("Failed building the Runtime: {}\n", error.what()).c_str(), stderr);
        finish(1);
    }

    auto top = [words = std::move(words), bootstrap = std::move(bootstrap), pool = pool.get(),
                limits = app_limits()]() mutable -> tavrok::host::Task<void> {
        auto outcome = co_await tavrok::cli::run_app(std::move(words), std::move(bootstrap), *pool, limits);
        if (!outcome) finish_with_error(outcome.error());
        finish(*outcome);
    };
    asio::co_spawn(*io, std::move(top), [](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            std::fputs(fmt::format("tavrok error: {}\n", error.what()).c_str(), stderr);
        } catch (...) {
            std::fputs("tavrok error: unknown failure\n", stderr);
        }
        finish(1);
    });

    try {
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io->run(); });
    } catch (const std::exception& error) {
        std::fputs(fmt::format("Failed building the Runtime: {}\n", error.what()).c_str(), stderr);
        finish(1);
    }
    io->run();
    // The top-level task ends the process itself; reaching here means it never ran to its end.
    finish(1);
}

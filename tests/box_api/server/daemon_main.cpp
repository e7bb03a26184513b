// The daemon the way the process entry starts it: the bootstrap admin variables leave the
// environment before any thread exists, SIGPIPE is ignored, and run_daemon is awaited on a
// multi-threaded io_context. Accepts an optional "daemon" word, like `tavrok daemon`.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "box_api/server/daemon.hpp"
#include "config/daemon_config.hpp"
#include "host/error.hpp"

int main(int argc, char** argv) {
    using namespace tavrok;
    if (argc > 2 || (argc == 2 && std::string_view(argv[1]) != "daemon")) {
        std::fputs("usage: tavrok-daemon-test [daemon]\n", stderr);
        return 2;
    }
    auto bootstrap = config::take_bootstrap_admin_env();
    ::signal(SIGPIPE, SIG_IGN);
    const auto paths = config::resolve_paths();

    boost::asio::io_context io;
    std::optional<host::Result<void>> outcome;
    auto body = [&]() -> host::Task<void> {
        outcome = co_await box_api::server::run_daemon(paths, "/proc/self/exe", std::move(bootstrap));
        io.stop();
    };
    boost::asio::co_spawn(io, body(), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : threads) thread.join();

    int status = 0;
    if (!outcome) {
        std::fputs("tavrok error: daemon task did not finish\n", stderr);
        status = 1;
    } else if (!*outcome) {
        std::fprintf(stderr, "tavrok error: %s\n", outcome->error().text().c_str());
        status = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached connection tasks may still hold the services; end without running their teardown.
    std::_Exit(status);
}

// `tavrok box ...` as the process entry runs it, without the other roles: the words after the
// program name are parsed, a `box` command runs on a multi-threaded runtime with the user
// configuration named by TAVROK_CONFIG, and the process exits with its status or prints
// "tavrok error: {}" and exits 1.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrok/args.hpp"
#include "tavrok/box_commands.hpp"

namespace {

[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavrok;
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> words(argv + 1, argv + argc);
    auto parsed = cli::parse_args(words);
    if (!parsed) {
        std::fputs(fmt::format("tavrok error: {}\n", parsed.error().text()).c_str(), stderr);
        finish(1);
    }
    auto* box = std::get_if<cli::command::Box>(&*parsed);
    const char* config = std::getenv("TAVROK_CONFIG");
    if (box == nullptr || config == nullptr) {
        std::fputs("usage: TAVROK_CONFIG=<path> box-driver box ...\n", stderr);
        finish(2);
    }

    boost::asio::io_context io;
    std::optional<host::Result<std::int32_t>> outcome;
    auto body = [&]() -> host::Task<void> {
        outcome = co_await cli::run_box_command(box->command, config);
        io.stop();
    };
    boost::asio::co_spawn(io, body(), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : threads) thread.join();
    if (!outcome || !*outcome) {
        const std::string text = outcome ? outcome->error().text() : "box command did not finish";
        std::fputs(fmt::format("tavrok error: {}\n", text).c_str(), stderr);
        finish(1);
    }
    finish(**outcome);
}

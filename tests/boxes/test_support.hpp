#pragma once

// What the BOX tests share: a temporary state directory, a host probe with fixed facts, and
// a way to run a coroutine to its end.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boxes/capacity.hpp"
#include "host/async.hpp"
#include "support/temp_dir.hpp"

namespace tavrok::boxes::testing {

namespace asio = host::asio;

using TempDir = tavrok::test_support::TempDir;

// Fixed host facts; a test changes the ones it is about.
class FixedProbe final : public HostProbe {
public:
    std::optional<std::uint64_t> cpus = 8;
    std::int64_t pages = 4 * 1024 * 1024;  // 16 GiB of 4 KiB pages
    std::int64_t page = 4096;
    std::optional<FreeSpace> space = FreeSpace{10 * 256 * 1024, 4096};  // 10 GiB free
    std::optional<ProcessLimit> processes = ProcessLimit{true, 0};

    // How often each fact has been asked for, in the order of the members above.
    mutable std::array<std::atomic<int>, 5> asked{};

    std::optional<std::uint64_t> available_cpus() const override {
        ++asked[0];
        return cpus;
    }
    std::int64_t physical_pages() const override {
        ++asked[1];
        return pages;
    }
    std::int64_t page_size() const override {
        ++asked[2];
        return page;
    }
    std::optional<FreeSpace> free_space(const std::filesystem::path&) const override {
        ++asked[3];
        return space;
    }
    std::optional<ProcessLimit> process_limit() const override {
        ++asked[4];
        return processes;
    }
    std::array<int, 5> asked_counts() const {
        return {asked[0].load(), asked[1].load(), asked[2].load(), asked[3].load(), asked[4].load()};
    }
};

// Runs the task on `io` until it ends (with `threads` threads) and returns its value.
template <typename T>
T run_task(asio::io_context& io, host::Task<T> task, int threads = 1) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error) result.emplace(std::move(value));
    });
    io.restart();
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& thread : extra) thread.join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline void run_task(asio::io_context& io, host::Task<void> task, int threads = 1) {
    auto wrapped = [](host::Task<void> inner) -> host::Task<bool> {
        co_await std::move(inner);
        co_return true;
    };
    run_task(io, wrapped(std::move(task)), threads);
}

inline std::string read_file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The error's text, or "ok".
template <typename T>
std::string outcome(const host::Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

}  // namespace tavrok::boxes::testing

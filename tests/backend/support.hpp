#pragma once

// Helpers of the backend tests: a temporary directory, one event loop and blocking pool per test,
// launch specs, and waiting for the fake runner's reports.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_runner.hpp"
#include "host/async.hpp"
#include "host/uuid.hpp"
#include "runtime/backend.hpp"
#include "support/temp_dir.hpp"

namespace tavrok::backend::testing_support {

namespace asio = host::asio;
namespace fs = std::filesystem;

using TempDir = tavrok::test_support::TempDir;

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Runs tasks to completion on one event loop that lives as long as the object.
class Loop {
public:
    template <typename T>
    T run(host::Task<T> task) {
        std::optional<T> out;
        std::exception_ptr failure;
        io_.restart();
        asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e) out.emplace(std::move(value));
        });
        io_.run();
        if (failure) std::rethrow_exception(failure);
        return std::move(*out);
    }
    void run(host::Task<void> task) {
        std::exception_ptr failure;
        io_.restart();
        asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) { failure = e; });
        io_.run();
        if (failure) std::rethrow_exception(failure);
    }
    // Lets posted work (a background reaper) run for a while.
    void run_for(std::chrono::milliseconds time) {
        io_.restart();
        io_.run_for(time);
    }
    asio::io_context& io() { return io_; }
    asio::thread_pool& pool() { return pool_; }

private:
    asio::io_context io_;
    asio::thread_pool pool_{2};
};

inline runtime::BackendLaunchSpec make_spec(const fs::path& state, host::IsolationMode mode) {
    const auto id = host::Uuid::new_v4();
    const auto run_root = state / "runs" / id.hyphenated();
    fs::create_directories(run_root / "runtime");
    fs::permissions(run_root, fs::perms::owner_all, fs::perm_options::replace);
    runtime::BackendLaunchSpec spec;
    spec.sandbox_id = id;
    spec.limits = {
        .cpu_cores = 2, .memory_mb = 512, .max_processes = 100, .network_enabled = false, .timeout_ms = {}};
    spec.paths = runtime::SandboxPaths{
        .sandbox_id = id,
        .run_root = run_root,
        .runtime_dir = run_root / "runtime",
        .bridge_socket_path = run_root / "bridge.sock",
        .runner_config_path = run_root / "libzerp-runner.json",
        .runner_log_path = run_root / "libzerp-runner.log",
        .guest_console_log_path = run_root / "guest-console.log",
    };
    spec.guest.kernel_image = state / "embedded-bundle/tavrok/vmlinuz-virt";
    spec.guest.rootfs_image = state / "embedded-bundle/tavrok/rootfs.raw";
    spec.workspace_image = state / "workspaces/w1/workspace.raw";
    spec.runner_log_limit_bytes = 4194304;
    spec.isolation_mode = mode;
    return spec;
}

// Waits up to 30 s for a file to appear.
inline bool wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(path);
}

// The fake runner's report: repeated keys keep every value in order.
inline std::multimap<std::string, std::string> parse_report(const fs::path& path) {
    std::multimap<std::string, std::string> fields;
    std::istringstream in(read_file(path.string()));
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) fields.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return fields;
}

inline std::vector<std::string> values(const std::multimap<std::string, std::string>& fields,
                                       const std::string& key) {
    std::vector<std::string> out;
    auto [begin, end] = fields.equal_range(key);
    for (auto it = begin; it != end; ++it) out.push_back(it->second);
    return out;
}

// Whether a process id still names a process (a zombie counts).
inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace tavrok::backend::testing_support

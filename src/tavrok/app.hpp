#pragma once

// The top-level task of every run: recognises the hidden runner entry, parses the words into a
// command, works out the paths of this run, runs the command and gives the process's exit status.

#include <chrono>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/error.hpp"

namespace tavrok::config {
struct BootstrapAdminEnv;
}  // namespace tavrok::config

namespace tavrok::cli {

// Limits that the product fixes; only the stand-in executable that tests run may shorten them.
struct AppLimits {
    std::chrono::milliseconds start_wait = std::chrono::seconds(30);  // `start` waiting for its daemon
};

// `words` are the process arguments after the program name; `bootstrap` is the admin identity that
// the process entry took out of the environment before any thread started (only `daemon` uses it);
// `pool` carries the blocking file work of the commands. Gives the exit status, or the error that
// the entry prints as "tavrok error: {}" with status 1.
host::Task<host::Result<int>> run_app(std::vector<std::string> words, config::BootstrapAdminEnv bootstrap,
                                      host::asio::thread_pool& pool, AppLimits limits = {});

}  // namespace tavrok::cli

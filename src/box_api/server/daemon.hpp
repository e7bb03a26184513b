#pragma once

// The body of `tavrok daemon`: builds the runtime, the BOX service and the credential stores,
// publishes the pid file and the BOX API listener, and serves until an admin shuts it down.

#include <filesystem>

#include "config/daemon_config.hpp"
#include "host/async.hpp"
#include "host/error.hpp"

namespace tavrok::box_api::server {

// Runs the daemon on the caller's io_context until the BOX API accept task has ended. `executable`
// is the program's own path (it chooses how runners start); `bootstrap` holds the admin identity
// the process entry took from the environment before any thread started.
host::Task<host::Result<void>> run_daemon(const config::ResolvedPaths& paths,
                                          std::filesystem::path executable,
                                          config::BootstrapAdminEnv bootstrap);

}  // namespace tavrok::box_api::server

#pragma once

// `tavrok admin add` and `tavrok admin remove me`, as the admin of the user configuration.

#include <filesystem>

#include "host/async.hpp"
#include "host/error.hpp"
#include "tavrok/args.hpp"

namespace tavrok::cli {

// Gives 0, or the failure; an unreadable configuration and an unreachable daemon are backend
// failures that end with the advice to run `tavrok start`.
host::Task<host::Result<int>> run_admin(AdminCommand command, std::filesystem::path config_path);

}  // namespace tavrok::cli

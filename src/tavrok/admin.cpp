/*
 * Runs one admin command in fixed steps: load the user configuration, connect to the daemon as
 * admin, make the call, print the outcome. Failures of the first two steps gain the advice to
 * start the daemon; later ones are returned without it.
 */
#include "tavrok/admin.hpp"

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "box_api/client/client.hpp"
#include "tavrok/views.hpp"

namespace tavrok::cli {
namespace {

using box_api::client::BoxApiClient;
using host::HostError;
using host::Result;

// The command cannot work without a reachable daemon; say how to get one.
HostError with_start_advice(const HostError& error) {
    // Only the text of the error is carried over: the result is a backend failure whatever kind
    // came in.
    return host::backend_failure_error(fmt::format("{}; run `tavrok start` first", error.text()));
}

Result<void> written(IoResult result, std::string_view context) {
    if (!result) return std::unexpected(HostError::io(context, result.error()));
    return {};
}

}  // namespace

host::Task<Result<int>> run_admin(AdminCommand command, std::filesystem::path config_path) {
    // One small file, read before anything else of this command runs.
    auto loaded = auth::load_user_config(config_path);
    if (!loaded) co_return std::unexpected(with_start_advice(loaded.error()));
    host::UserConfig config = std::move(*loaded);

    auto connected = co_await BoxApiClient::connect_admin(std::move(config));
    if (!connected) co_return std::unexpected(with_start_advice(connected.error()));
    BoxApiClient client = std::move(*connected);

    if (std::holds_alternative<admin_command::Add>(command)) {
        CO_TRY(const host::AdminCredentialBundle bundle, co_await client.admin_add());
        // Printing comes after the call, so an output error here means that the daemon's call had
        // already succeeded.
        CO_TRY_VOID(written(show_admin_added(bundle), "writing admin add output"));
    } else {
        // This arm takes every alternative but Add, so a new admin command needs its own branch or
        // it would run the removal.
        CO_TRY_VOID(co_await client.admin_remove_me());
        CO_TRY_VOID(written(show_admin_removed(), "writing admin remove output"));
    }
    co_return 0;
}

}  // namespace tavrok::cli

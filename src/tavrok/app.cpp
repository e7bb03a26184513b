/*
 * Takes the process's words to one finished command and its exit status. The runner check comes
 * first, then parsing, then the paths, and last a chain of tests on the command variant that
 * awaits the matching task. Errors travel back as results and are not printed here. The help,
 * update and daemon tasks give 0 on success, while a box command supplies its own status.
 */
#include "tavrok/app.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include "backend/libzerp/runner.hpp"
#include "box_api/server/daemon.hpp"
#include "config/daemon_config.hpp"
#include "tavrok/admin.hpp"
#include "tavrok/args.hpp"
#include "tavrok/box_commands.hpp"
#include "tavrok/daemon_control.hpp"
#include "tavrok/daemon_log.hpp"
#include "tavrok/help.hpp"
#include "tavrok/ui.hpp"
#include "tavrok/update.hpp"
#include "tavrok/views.hpp"

namespace tavrok::cli {

namespace {

Task<Result<int>> run_help(HelpTopic topic) {
    auto page = render_help(topic);
    auto written = print_line(page);
    // A page that could not be written, for example to a closed pipe, makes the run fail instead
    // of ending with 0.
    if (!written) co_return host::io_failure("writing help output", written.error());
    co_return 0;
}

Task<Result<int>> run_update_command(asio::thread_pool& pool) {
    CO_TRY(auto outcome, co_await run_update(pool));
    auto written =
        show_update_result(outcome.updated(), outcome.release_tag, outcome.platform, outcome.executable_path);
    if (!written) co_return host::io_failure("writing update output", written.error());
    co_return 0;
}

Task<Result<int>> run_daemon_command(DaemonCommand command, const config::ResolvedPaths& paths,
                                     config::BootstrapAdminEnv bootstrap, asio::thread_pool& pool) {
    // The log command needs just the log file's path, so it leaves before the executable is looked
    // up and still works when that lookup would fail.
    if (auto* log = std::get_if<daemon_command::Log>(&command)) {
        std::filesystem::path log_file = paths.log_file;
        co_return co_await run_daemon_log(pool, std::move(log_file), log->tail, log->follow);
    }
    CO_TRY(auto executable, current_executable());
    // This waits until the daemon's task ends, so the 0 below is its exit status after an orderly
    // end.
    CO_TRY_VOID(co_await box_api::server::run_daemon(paths, std::move(executable), std::move(bootstrap)));
    co_return 0;
}

}  // namespace

Task<Result<int>> run_app(std::vector<std::string> words, config::BootstrapAdminEnv bootstrap,
                          asio::thread_pool& pool, AppLimits limits) {
    // The hidden runner entry is recognised only in first place; elsewhere the word is the
    // grammar's. The process entry normally runs it before any thread exists.
    CO_TRY(auto runner_config, backend::libzerp::check_runner_args(words));
    // No value means that the words are not a runner call and go on to the parser. An error from
    // the check has already left the function.
    if (runner_config) {
        CO_TRY_VOID(backend::libzerp::run_libzerp_runner(*runner_config));
        co_return 0;
    }

    // The words are moved away here, so the runner check must stay above. Bad words also fail
    // before any path is worked out.
    CO_TRY(auto command, parse_args(std::move(words)));
    const auto paths = config::resolve_paths();

    // Each arm runs its command to the end; nothing runs in the background of another command.
    if (auto* help = std::get_if<command::Help>(&command)) co_return co_await run_help(help->topic);
    if (std::holds_alternative<command::Start>(command))
        co_return co_await run_start(pool, paths, limits.start_wait);
    if (std::holds_alternative<command::Quit>(command)) co_return co_await run_quit(pool, paths);
    if (std::holds_alternative<command::Update>(command)) co_return co_await run_update_command(pool);
    if (auto* daemon = std::get_if<command::Daemon>(&command)) {
        // The parts are moved into locals that live in this coroutine's frame, as paths does, so
        // the reference handed on stays valid during the wait.
        DaemonCommand daemon_command = std::move(daemon->command);
        co_return co_await run_daemon_command(std::move(daemon_command), paths, std::move(bootstrap), pool);
    }
    if (auto* admin = std::get_if<command::Admin>(&command)) {
        AdminCommand admin_command = admin->command;
        std::filesystem::path config_path = paths.config_path;
        co_return co_await run_admin(std::move(admin_command), std::move(config_path));
    }
    // The other alternatives have all returned by now. A new command needs its own arm above this
    // line, otherwise std::get throws std::bad_variant_access.
    auto& box = std::get<command::Box>(command);
    BoxCommand box_command = std::move(box.command);
    std::filesystem::path config_path = paths.config_path;
    CO_TRY(std::int32_t status, co_await run_box_command(std::move(box_command), std::move(config_path)));
    co_return status;
}

}  // namespace tavrok::cli

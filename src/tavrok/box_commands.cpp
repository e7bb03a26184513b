/*
 * Carries out one parsed `box` command against the daemon and gives back an exit status or a
 * HostError. run_box_command loads the user configuration, connects as admin and hands the client
 * to dispatch, which picks the client call by variant alternative and passes the resulting record
 * to a view for printing. Exec differs: its status comes from the remote command, and its bytes go
 * straight to the descriptors, so stdio has to be flushed around them. Stop differs too: a
 * connection lost midway leads to follow-up connections that look at the BOX's state before the
 * stop is called failed.
 */
#include "tavrok/box_commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <utility>

#include "auth/credentials.hpp"
#include "base/fd.hpp"
#include "box_api/client/client.hpp"
#include "tavrok/shell.hpp"
#include "tavrok/transfer.hpp"
#include "tavrok/views.hpp"

namespace tavrok::cli {

namespace {

namespace asio = host::asio;
using box_api::client::BoxApiClient;
using box_api::client::is_connection_closed_error;
using host::HostError;
using host::Result;
using host::Task;
using host::Uuid;

// How long a stop whose connection dropped is followed up on new connections, and how often.
constexpr auto kStopRecoveryWindow = std::chrono::seconds(2);
// With the two-second window this allows roughly twenty attempts when each one answers at once;
// slower answers mean fewer.
constexpr auto kStopRecoveryPause = std::chrono::milliseconds(100);

// Failing to read the configuration or to reach the daemon both mean the daemon is not set up.
HostError not_started(const HostError& cause) {
    // The cause's text leads and the hint follows, so a cause reading "no config" becomes "no
    // config; run `tavrok start` first".
    return host::backend_failure_error(fmt::format("{}; run `tavrok start` first", cause.text()));
}

// Turns a view's write result into the command's status. By now the daemon has already answered,
// so an error from here means the output failed, not the operation.
Result<std::int32_t> shown(IoResult result, std::string_view context) {
    if (!result) return host::io_failure(context, result.error());
    return 0;
}

// Writes past stdio, directly to the descriptor. Empty output returns before touching it, so a
// closed descriptor cannot fail a command that had nothing to write there.
Result<void> write_stream(int fd, std::span<const std::uint8_t> bytes, std::string_view context) {
    if (bytes.empty()) return {};
    // The view carries an explicit length, so zero bytes in the output are written like all
    // others.
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const int error = base::write_all(fd, data); error != 0)
        return host::io_failure(context, host::IoError::from_errno(error));
    return {};
}

// Both streams are written by descriptor; flushing pushes out whatever the stdio layers still hold.
Result<void> flush_stream(int fd, std::string_view context) {
    // Only descriptors 1 and 2 have a stdio stream here; for another descriptor passed by a caller
    // there is nothing to flush, and that counts as success.
    std::FILE* stream = fd == STDERR_FILENO ? stderr : fd == STDOUT_FILENO ? stdout : nullptr;
    if (stream == nullptr) return {};
    // std::cout goes first because its text may land in the stdout buffer, which the fflush below
    // then empties.
    if (fd == STDOUT_FILENO) std::cout.flush();
    if (std::fflush(stream) != 0) return host::io_failure(context, host::IoError::last_os_error());
    return {};
}

// An interactive session takes over completely and supplies its own status. The bash and python
// modes wait for the whole outcome and print it afterwards.
Task<Result<std::int32_t>> exec_command(BoxApiClient& client, const box_command::Exec& exec) {
    Uuid box_id = exec.box_id;
    if (const auto* interactive = std::get_if<exec_mode::Interactive>(&exec.mode))
        co_return co_await interactive_exec(client, box_id, interactive->target);
    // Both branches below assign this before it is read.
    Result<box_api::client::ExecOutcome> outcome;
    if (const auto* bash = std::get_if<exec_mode::Bash>(&exec.mode)) {
        std::string command = bash->command;
        outcome = co_await client.exec_bash(std::move(box_id), std::move(command));
    } else {
        std::vector<std::string> args = std::get<exec_mode::Python>(exec.mode).args;
        outcome = co_await client.exec_python(std::move(box_id), std::move(args));
    }
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    // Output is written before the status is looked at, so a remote command that failed still
    // shows what it printed. A write error here replaces the remote status.
    CO_TRY_VOID(
        write_exec_output(outcome->stdout_bytes, outcome->stderr_bytes, ExecOutputOrder::WriteBothThenFlush));
    co_return exec_exit_status(outcome->status);
}

// The outcome of one follow-up attempt after a stop lost its connection.
enum class Attempt { Retry, GiveUp };

// Carries a stop through after its connection dropped: the BOX counts as stopped once a fresh
// connection reports it in any state but running. Gives the record, or the stop error when the
// daemon is gone, answers otherwise, or still reports the BOX running after the window.
Task<Result<host::BoxRecord>> recover_stop(const BoxApiClient& client, const Uuid& box_id,
                                           HostError stop_error) {
    // Fixed once, on a clock that wall-time changes don't move. It is checked only after an
    // attempt, so at least one attempt is made, and a slow one can run past the window.
    const auto deadline = std::chrono::steady_clock::now() + kStopRecoveryWindow;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Retry stands when the connection closes again or the BOX is still running; other errors
        // switch it to GiveUp.
        Attempt attempt = Attempt::Retry;
        {
            auto fresh = co_await client.reconnect();
            if (!fresh) {
                if (!is_connection_closed_error(fresh.error())) attempt = Attempt::GiveUp;
            } else {
                Uuid id = box_id;
                auto record = co_await fresh->get_box(std::move(id));
                if (!record) {
                    if (!is_connection_closed_error(record.error())) attempt = Attempt::GiveUp;
                } else if (record->status != host::BoxStatus::Running) {
                    co_return std::move(*record);
                }
            }
            // The fresh connection is dropped here, before the pause.
        }
        // The caller gets the original stop error, not the one from the follow-up, since the stop
        // is what the user asked for.
        if (attempt == Attempt::GiveUp || std::chrono::steady_clock::now() >= deadline)
            co_return std::unexpected(std::move(stop_error));
        // Waiting on a timer suspends this coroutine without blocking the executor's thread.
        asio::steady_timer timer(executor, kStopRecoveryPause);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// A closed connection leaves the outcome unknown, because the daemon may have acted on the request
// before the drop. Only that case goes to recover_stop; other errors are returned at once.
Task<Result<std::int32_t>> stop_command(BoxApiClient& client, const Uuid& box_id) {
    Uuid id = box_id;
    auto stopped = co_await client.stop_box(std::move(id));
    if (!stopped) {
        if (!is_connection_closed_error(stopped.error()))
            co_return std::unexpected(std::move(stopped).error());
        HostError stop_error = std::move(stopped).error();
        // From here `stopped` holds a record from either the stop itself or the recovery, and both
        // print the same way.
        stopped = co_await recover_stop(client, box_id, std::move(stop_error));
        if (!stopped) co_return std::unexpected(std::move(stopped).error());
    }
    co_return shown(show_box_details(kBoxStoppedLabel, *stopped), "writing box stop output");
}

Task<Result<std::int32_t>> checkpoint_command_run(BoxApiClient& client,
                                                  const box_command::Checkpoint& checkpoint) {
    // One copy serves all branches: each may move it away because each one returns.
    Uuid box_id = checkpoint.box_id;
    const CheckpointCommand& command = checkpoint.command;
    if (const auto* create = std::get_if<checkpoint_command::Create>(&command)) {
        std::optional<std::string> name = create->name;
        host::json::StringMap metadata = create->metadata;
        CO_TRY(const auto record,
               co_await client.checkpoint_create(std::move(box_id), std::move(name), std::move(metadata)));
        co_return shown(show_checkpoint_created(record.summary.checkpoint_id),
                        "writing checkpoint create output");
    }
    if (std::holds_alternative<checkpoint_command::List>(command)) {
        CO_TRY(const auto records, co_await client.checkpoint_list(std::move(box_id)));
        co_return shown(show_checkpoint_lineage(records), "writing checkpoint list output");
    }
    if (const auto* restore = std::get_if<checkpoint_command::Restore>(&command)) {
        // The copy is moved into the call, which leaves the command's own id intact for the
        // message below.
        std::string checkpoint_id = restore->checkpoint_id;
        CO_TRY_VOID(
            co_await client.checkpoint_restore(std::move(box_id), std::move(checkpoint_id), restore->mode));
        // The id as typed, not the returned record's.
        co_return shown(show_checkpoint_restored(restore->checkpoint_id),
                        "writing checkpoint restore output");
    }
    if (const auto* fork = std::get_if<checkpoint_command::Fork>(&command)) {
        std::string checkpoint_id = fork->checkpoint_id;
        std::optional<std::string> name = fork->name;
        CO_TRY(const auto record,
               co_await client.checkpoint_fork(std::move(box_id), std::move(checkpoint_id), std::move(name)));
        // A fork yields a BOX record, so it is printed with the box view and not a checkpoint one.
        co_return shown(show_box_details(kBoxForkedLabel, record), "writing checkpoint fork output");
    }
    // Delete is the one alternative left. A new alternative without its own branch above would
    // make this std::get throw std::bad_variant_access at run time.
    const auto& remove = std::get<checkpoint_command::Delete>(command);
    std::string checkpoint_id = remove.checkpoint_id;
    CO_TRY_VOID(co_await client.checkpoint_delete(std::move(box_id), std::move(checkpoint_id)));
    co_return shown(show_checkpoint_deleted(remove.checkpoint_id), "writing checkpoint delete output");
}

// Each branch returns, so exactly one alternative runs.
Task<Result<std::int32_t>> dispatch(BoxApiClient& client, const BoxCommand& command) {
    if (std::holds_alternative<box_command::List>(command)) {
        CO_TRY(const auto boxes, co_await client.list_boxes());
        co_return shown(show_box_inventory(boxes), "writing box list output");
    }
    if (std::holds_alternative<box_command::New>(command)) {
        CO_TRY(const auto record, co_await client.new_box());
        co_return shown(show_box_details(kBoxCreatedLabel, record), "writing box create output");
    }
    if (const auto* start = std::get_if<box_command::Start>(&command)) {
        Uuid box_id = start->box_id;
        CO_TRY(const auto record, co_await client.start_box(std::move(box_id)));
        co_return shown(show_box_details(kBoxStartedLabel, record), "writing box start output");
    }
    if (const auto* stop = std::get_if<box_command::Stop>(&command))
        co_return co_await stop_command(client, stop->box_id);
    if (const auto* remove = std::get_if<box_command::Remove>(&command)) {
        Uuid box_id = remove->box_id;
        CO_TRY_VOID(co_await client.remove_box(std::move(box_id)));
        // The id as given: the echoed one is not shown.
        co_return shown(show_box_removed(remove->box_id), "writing box remove output");
    }
    if (const auto* set = std::get_if<box_command::Set>(&command)) {
        // The short form names no BOX, so the list is fetched and must hold exactly one; with an
        // explicit id that extra request is skipped.
        Uuid box_id;
        if (set->box_id) {
            box_id = *set->box_id;
        } else {
            CO_TRY(const auto boxes, co_await client.list_boxes());
            CO_TRY(box_id, infer_box_id(boxes));
        }
        host::BoxSettingValue value = set->value;
        CO_TRY(const auto record, co_await client.set_box_setting(std::move(box_id), std::move(value)));
        co_return shown(show_box_details(kBoxSettingsUpdatedLabel, record), "writing box set output");
    }
    if (const auto* exec = std::get_if<box_command::Exec>(&command))
        co_return co_await exec_command(client, *exec);
    if (const auto* files = std::get_if<box_command::Fs>(&command))
        co_return co_await transfer_files(client, files->box_id, files->command);
    // Relies on the branches above covering every alternative but Checkpoint; a new one needs its
    // branch before this line.
    co_return co_await checkpoint_command_run(client, std::get<box_command::Checkpoint>(command));
}

}  // namespace

// Both parameters are taken by value so that they live in the coroutine frame: dispatch holds
// references to the command and the client across its suspensions.
Task<Result<std::int32_t>> run_box_command(BoxCommand command, std::filesystem::path config_path) {
    auto config = auth::load_user_config(config_path);
    if (!config) co_return std::unexpected(not_started(config.error()));
    auto client = co_await BoxApiClient::connect_admin(std::move(*config));
    if (!client) co_return std::unexpected(not_started(client.error()));
    // Errors past this point are returned without the `tavrok start` hint, as the daemon was
    // reached.
    co_return co_await dispatch(*client, command);
}

// A remote exit code passes through unchanged, so 3 gives 3. A timeout gives 124, as the `timeout`
// utility does, and a kill gives 137, the shell convention of 128 plus signal 9.
std::int32_t exec_exit_status(const host::ExecStatus& status) {
    switch (status.kind) {
        case host::ExecStatus::Kind::Success:
            return 0;
        case host::ExecStatus::Kind::ExitCode:
            return status.code;
        case host::ExecStatus::Kind::Timeout:
            return 124;
        case host::ExecStatus::Kind::Killed:
            return 137;
    }
    // Reached only if kind holds a value outside the enumerators; it is then reported like a kill.
    return 137;
}

// Picks the BOX only when there is no choice to make: no BOXes is a not-found error, one gives its
// id, and two or more are refused instead of guessing.
Result<Uuid> infer_box_id(std::span<const host::BoxRecord> boxes) {
    if (boxes.empty())
        return std::unexpected(
            host::not_found_error("no BOXes found; create one first or specify BOX_ID explicitly"));
    if (boxes.size() > 1)
        return std::unexpected(
            host::invalid_configuration_error("multiple BOXes found; specify BOX_ID explicitly"));
    return boxes.front().box_id;
}

Result<void> write_exec_output(std::span<const std::uint8_t> stdout_bytes,
                               std::span<const std::uint8_t> stderr_bytes, ExecOutputOrder order,
                               int stdout_fd, int stderr_fd) {
    // Anything the views left in stdio goes out before the command's own bytes.
    std::cout.flush();
    // The bytes below bypass stdio, so text still buffered here would otherwise appear after them.
    std::fflush(stdout);
    // The order decides whether stderr bytes may go out before stdout is flushed. In both orders
    // the first failure returns, so a failed stdout write means stderr is not written.
    if (order == ExecOutputOrder::WriteBothThenFlush) {
        TRY(write_stream(stdout_fd, stdout_bytes, "writing exec stdout"));
        TRY(write_stream(stderr_fd, stderr_bytes, "writing exec stderr"));
        TRY(flush_stream(stdout_fd, "flushing exec stdout"));
        TRY(flush_stream(stderr_fd, "flushing exec stderr"));
    } else {
        TRY(write_stream(stdout_fd, stdout_bytes, "writing exec stdout"));
        TRY(flush_stream(stdout_fd, "flushing exec stdout"));
        TRY(write_stream(stderr_fd, stderr_bytes, "writing exec stderr"));
        TRY(flush_stream(stderr_fd, "flushing exec stderr"));
    }
    return {};
}

}  // namespace tavrok::cli

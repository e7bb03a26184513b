/*
 * Sends requests to a guest over one shared stream and hands back what the guest answers. A caller
 * puts a waiter into a table of the shared `ClientState` before its request is written: a reply
 * slot keyed by request id for a round trip, an event feed keyed by a fresh UUID for an exec or a
 * shell. Writes go out one line at a time under the writer lock, and the first failed write is
 * kept and returned to later senders. A caller that fails or gives up takes its own waiter out
 * again, so the tables do not fill with abandoned entries.
 */
#include "guest_rpc/client/client.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "guest_rpc/client/client_state.hpp"
#include "guest_rpc/client/shell_driver.hpp"
#include "guest_rpc/client/wait_within.hpp"
#include "host/base64.hpp"

namespace tavrok::guest_rpc {

using detail::ClientState;

namespace {

// The index of a shell command (`bash -c COMMAND`, `sh -lc COMMAND`, ...) too long for the guest
// kernel to pass as one argument.
std::optional<std::size_t> oversized_shell_command(const GuestExecRequest& request) {
    // With no slash in the program, `find_last_of` gives `npos`, and adding 1 wraps to 0, so the
    // whole string is the name: both "bash" and "/usr/bin/bash" match.
    const std::string_view program = request.program;
    const std::string_view name = program.substr(program.find_last_of('/') + 1);
    if (name != "bash" && name != "sh") return std::nullopt;
    for (std::size_t i = 1; i < request.args.size(); ++i) {
        const std::string_view option = request.args[i - 1];
        // A cluster of short options that contains `c`, such as `-c` or `-lc`. The second dash
        // rules out long options like `--rcfile`, which also has a `c` in it.
        const bool takes_command = option.size() >= 2 && option[0] == '-' && option[1] != '-' &&
                                   option.find('c') != std::string_view::npos;
        if (takes_command) {
            // The first such option settles it, since the shell takes what follows the command as
            // positional parameters, where another `-c` means nothing to it. A command of exactly
            // `kGuestArgumentMaxBytes` still goes as an argument.
            if (request.args[i].size() > kGuestArgumentMaxBytes) return i;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Started on the connection's strand, under the writer lock: the JSON text, then its line feed.
Task<Result<void>> write_request_line(std::shared_ptr<ClientState> state, std::string text) {
    // `text` lives in this coroutine's frame, so the buffer stays valid until the write has
    // completed.
    boost::system::error_code error;
    co_await asio::async_write(state->connection, asio::buffer(text),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return std::unexpected(
            host::io_error_with_context("writing guest request", host::IoError::from_error_code(error)));
    static constexpr char kNewline = '\n';
    // A failure here leaves a line without its end on the stream, and the next request would run
    // into it. That is why `send_guest_request` treats a write error as final for the connection.
    co_await asio::async_write(state->connection, asio::buffer(&kNewline, 1),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        co_return std::unexpected(
            host::io_error_with_context("terminating guest request", host::IoError::from_error_code(error)));
    }
    co_return Result<void>{};
}

template <typename Key, typename Value, typename Hash>
Result<void> register_waiter(detail::WaiterTable<Key, Value, Hash>& table, const Key& key, Value value) {
    // The check of `ended` and the insertion share one hold of the mutex, so no other holder can
    // end the table between them and leave a waiter nobody will wake. An ended table refuses with
    // its stored reason.
    std::lock_guard lock(table.mutex);
    if (table.ended) return std::unexpected(host::protocol_error(*table.ended));
    // An entry already under the key is replaced; dropping it closes its slot or queue.
    table.entries.insert_or_assign(key, std::move(value));
    return {};
}

// Removes the route under `id` if it is still `feed`.
template <typename Feed>
void remove_route(detail::WaiterTable<Uuid, std::shared_ptr<Feed>, detail::UuidHash>& table, const Uuid& id,
                  const std::shared_ptr<Feed>& feed) {
    std::shared_ptr<Feed> removed;  // dropped after the lock is released
    // Locals are destroyed in reverse order, so declaring the lock after `removed` releases the
    // mutex before the feed's reference is dropped.
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(id);
    if (found != table.entries.end() && found->second == feed) {
        removed = std::move(found->second);
        table.entries.erase(found);
    }
}

// Gives up a round trip's waiter. The entry goes only if its sender feeds this very receiver, so a
// waiter that has since replaced it under the same id is left alone; finding no entry is not an
// error.
void remove_pending(ClientState& state, const std::string& request_id, const ReplyReceiver& receiver) {
    ReplySender removed;  // closed after the lock is released
    std::lock_guard lock(state.pending.mutex);
    auto found = state.pending.entries.find(request_id);
    if (found != state.pending.entries.end() && found->second.feeds(receiver)) {
        removed = std::move(found->second);
        state.pending.entries.erase(found);
    }
}

}  // namespace

// The reader is started before the client is returned, so no request can be sent ahead of that.
GuestRpcClient GuestRpcClient::create(BridgeStream stream, GuestRpcLimits limits) {
    auto state = std::make_shared<ClientState>(std::move(stream), limits);
    detail::start_guest_reader(state);
    return GuestRpcClient(std::move(state));
}

// `fetch_add` returns the value before the increment: a counter at 7 yields "7" and becomes 8, so
// concurrent callers get different ids.
std::string GuestRpcClient::next_guest_request_id() const {
    return std::to_string(state_->request_counter.fetch_add(1));
}

// Finishes once the line is written, without waiting for a reply. The local `state` reference
// keeps the connection alive across the suspensions.
Task<Result<void>> GuestRpcClient::send_guest_request(GuestRequest request) const {
    auto state = state_;
    // Serialised before the lock is taken: the lock covers only the two writes. The request goes
    // once it is serialised, so that a large one is not held twice while it is written.
    auto encoded = [](GuestRequest owned) { return encode_guest_request(owned); }(std::move(request));
    CO_TRY(std::string text, host::with_json_context(std::move(encoded), "encoding guest request"));
    auto guard = co_await state->writer.lock();
    // Looked at only once the lock is held, because the previous holder may have failed while this
    // request was waiting for its turn.
    if (state->write_failure) co_return std::unexpected(*state->write_failure);
    // Only the write runs on the strand. The guard stays in this frame until it is done, so the
    // lines of two requests cannot mix.
    Result<void> written = co_await asio::co_spawn(state->strand, write_request_line(state, std::move(text)),
                                                   asio::use_awaitable);
    if (!written) state->write_failure = written.error();
    co_return written;
}

// The core of the calls that expect one reply. The time limit starts after the request is written,
// so with a limit of 5 s and a send that takes 2 s the call may last 7 s.
Task<Result<GuestReply>> GuestRpcClient::guest_round_trip(GuestRequest request, TimeLimit time_limit) const {
    auto state = state_;
    const std::string request_id = guest_request_id(request);
    const std::string_view tag = guest_request_type(request);
    auto slot = base::make_reply_slot<ReplyResult>(state->executor);
    // Registered before sending, or a quick reply could arrive while no waiter is there to take
    // it.
    CO_TRY_VOID(register_waiter(state->pending, request_id, std::move(slot.sender)));

    auto sent = co_await send_guest_request(std::move(request));
    if (!sent) {
        remove_pending(*state, request_id, slot.receiver);
        co_return std::unexpected(std::move(sent).error());
    }

    // Two kinds of absence are told apart below: an empty `answered` means the waiting ended
    // without an answer, while an empty `reply` means the slot was closed, for example because
    // another waiter replaced it.
    std::optional<ReplyResult> reply;
    if (time_limit) {
        auto answered = co_await detail::wait_within(slot.receiver.receive(), *time_limit);
        if (!answered) {
            // Without this the entry would stay in the table after its caller has left.
            remove_pending(*state, request_id, slot.receiver);
            const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*time_limit).count();
            co_return std::unexpected(host::timeout_error(fmt::format(
                "guest RPC {} request {} got no answer within {} ms", tag, request_id, limit_ms)));
        }
        reply = std::move(*answered);
    } else {
        // No time-out of its own, but a guest that stays silent does not keep it for ever.
        const auto limit = state->limits.silence_limit;
        auto answered = co_await detail::wait_unless(
            slot.receiver.receive(),
            detail::silence(state->last_heard, std::chrono::steady_clock::now(), limit));
        if (!answered) {
            remove_pending(*state, request_id, slot.receiver);
            const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
            co_return std::unexpected(host::timeout_error(
                fmt::format("guest RPC {} request {} got no answer, and the guest sent nothing for {} ms",
                            tag, request_id, limit_ms)));
        }
        reply = std::move(*answered);
    }
    if (!reply) co_return std::unexpected(host::protocol_error("guest response channel closed"));
    co_return std::move(*reply);
}

// For requests whose answer carries no data. Either `Ack` or `Pong` will do; any other reply is a
// protocol error, even though the guest did answer.
Task<Result<void>> GuestRpcClient::expect_guest_ack(GuestRequest request, TimeLimit time_limit) const {
    CO_TRY(GuestReply reply, co_await guest_round_trip(std::move(request), time_limit));
    if (std::holds_alternative<guest_reply::Ack>(reply) || std::holds_alternative<guest_reply::Pong>(reply)) {
        co_return Result<void>{};
    }
    co_return std::unexpected(host::protocol_error("unexpected guest acknowledgement"));
}

Task<Result<void>> GuestRpcClient::guest_sync_workspace(TimeLimit time_limit) const {
    GuestRequest request = guest_request::SyncWorkspace{next_guest_request_id()};
    co_return co_await expect_guest_ack(std::move(request), time_limit);
}

Task<Result<host::SnapshotMap>> GuestRpcClient::guest_snapshot_workspace(TimeLimit time_limit) const {
    GuestRequest request = guest_request::SnapshotWorkspace{next_guest_request_id()};
    CO_TRY(GuestReply reply, co_await guest_round_trip(std::move(request), time_limit));
    // A reply is matched to its request by id, which says nothing about its kind, so the variant
    // is checked before its contents are moved out.
    auto* snapshot = std::get_if<guest_reply::WorkspaceSnapshot>(&reply);
    if (snapshot == nullptr)
        co_return std::unexpected(host::protocol_error("unexpected workspace snapshot response"));
    co_return std::move(snapshot->entries);
}

// Sends nothing: it only waits on the shared `ready` state, for at most `timeout`.
Task<Result<GuestRpcReady>> GuestRpcClient::wait_guest_ready(
    std::chrono::steady_clock::duration timeout) const {
    auto state = state_;
    co_return co_await state->ready.wait(timeout);
}

Task<Result<std::vector<FileNode>>> GuestRpcClient::list_files(std::string path, TimeLimit time_limit) const {
    GuestRequest request = guest_request::ListFiles{next_guest_request_id(), std::move(path)};
    CO_TRY(GuestReply reply, co_await guest_round_trip(std::move(request), time_limit));
    auto* listed = std::get_if<guest_reply::FilesListed>(&reply);
    if (listed == nullptr) co_return std::unexpected(host::protocol_error("unexpected file list response"));
    co_return std::move(listed->entries);
}

Task<Result<host::ReadFileResult>> GuestRpcClient::read_file(std::string path, std::uint64_t limit,
                                                             TimeLimit time_limit) const {
    GuestRequest request = guest_request::ReadFile{next_guest_request_id(), std::move(path), limit};
    CO_TRY(GuestReply reply, co_await guest_round_trip(std::move(request), time_limit));
    auto* read = std::get_if<guest_reply::FileRead>(&reply);
    if (read == nullptr) co_return std::unexpected(host::protocol_error("unexpected file read response"));
    co_return std::move(read->file);
}

Task<Result<void>> GuestRpcClient::write_file(std::string path, std::vector<std::uint8_t> data,
                                              bool create_parents, TimeLimit time_limit) const {
    // JSON cannot carry raw bytes, so the data goes as base64, 4 characters for every 3 bytes: 3
    // MiB becomes 4 MiB. Swapping with an empty vector then frees the original's memory, where
    // `clear()` would keep its capacity.
    std::string encoded = host::encode_base64_payload(data);
    std::vector<std::uint8_t>().swap(data);  // only one form of a large file is held at a time
    GuestRequest request = guest_request::WriteFile{next_guest_request_id(), std::move(path),
                                                    std::move(encoded), create_parents};
    co_return co_await expect_guest_ack(std::move(request), time_limit);
}

Task<Result<void>> GuestRpcClient::make_dir(std::string path, bool recursive, TimeLimit time_limit) const {
    GuestRequest request = guest_request::MakeDir{next_guest_request_id(), std::move(path), recursive};
    co_return co_await expect_guest_ack(std::move(request), time_limit);
}

Task<Result<void>> GuestRpcClient::remove_path(std::string path, bool recursive, TimeLimit time_limit) const {
    GuestRequest request = guest_request::RemovePath{next_guest_request_id(), std::move(path), recursive};
    co_return co_await expect_guest_ack(std::move(request), time_limit);
}

Task<Result<GuestRuntimeStats>> GuestRpcClient::runtime_stats(TimeLimit time_limit) const {
    GuestRequest request = guest_request::RuntimeStats{next_guest_request_id()};
    CO_TRY(GuestReply reply, co_await guest_round_trip(std::move(request), time_limit));
    auto* stats = std::get_if<guest_reply::RuntimeStats>(&reply);
    if (stats == nullptr)
        co_return std::unexpected(host::protocol_error("unexpected runtime stats response"));
    co_return stats->stats;
}

// Waits for the guest's acknowledgement and leaves the connection open; ending that is up to
// `disconnect`.
Task<Result<void>> GuestRpcClient::shutdown_guest(TimeLimit time_limit) const {
    GuestRequest request = guest_request::Shutdown{next_guest_request_id()};
    co_return co_await expect_guest_ack(std::move(request), time_limit);
}

// Success means that the exec request was written, not that the program has started in the guest.
Task<Result<StartedExec>> GuestRpcClient::start_exec(GuestExecRequest request) const {
    // A command the guest kernel would refuse as an argument travels as a file in the guest's
    // /tmp, which the shell sources: its first line removes the file, the rest is the command,
    // run in the shell itself as `-c` would run it.
    std::optional<std::string> command_file;
    if (const auto at = oversized_shell_command(request)) {
        std::string& command = request.args[*at];
        // A fresh UUID in the name keeps execs running side by side from overwriting each other's
        // file.
        command_file = fmt::format("/tmp/.tavrok-command-{}", Uuid::new_v4().simple());
        // The file can remove itself because the shell has already opened it by the time this line
        // runs.
        const std::string removal = fmt::format("rm -f -- {}\n", *command_file);
        std::vector<std::uint8_t> file(removal.begin(), removal.end());
        file.insert(file.end(), command.begin(), command.end());
        std::string().swap(command);
        // If the file cannot be written, the exec is never sent. With no time limit given, the
        // guest's silence limit still bounds the wait.
        CO_TRY_VOID(co_await write_file(*command_file, std::move(file), false, std::nullopt));
        // Only the command's own argument changes, so the parameters after it keep their places:
        // `-c LONG x` becomes `-c ". /tmp/.tavrok-command-ID" x`, and `$0` is still `x`.
        command = ". " + *command_file;
    }
    auto started = co_await start_exec_line(std::move(request));
    // The shell that would have removed the file never got its request. The outcome is ignored,
    // since the caller needs the error of the exec itself.
    if (!started && command_file) (void)co_await remove_path(*command_file, false, std::nullopt);
    co_return started;
}

Task<Result<StartedExec>> GuestRpcClient::start_exec_line(GuestExecRequest request) const {
    auto state = state_;
    const Uuid exec_id = Uuid::new_v4();
    auto queue = guest_rpc::make_exec_event_queue(state->executor);
    auto feed = std::make_shared<detail::ExecFeed>(state->executor, std::move(queue.sender),
                                                   state->limits.route_backlog_bytes);
    // The route exists before the request goes out, so no output of the exec can miss it.
    CO_TRY_VOID(register_waiter(state->exec_routes, exec_id, feed));
    // The request id is not entered in `pending`, so nothing waits for a direct reply; what the
    // exec produces reaches the caller through the queue.
    GuestRequest exec = guest_request::Exec{next_guest_request_id(), exec_id, std::move(request)};
    auto sent = co_await send_guest_request(std::move(exec));
    if (!sent) {
        remove_route(state->exec_routes, exec_id, feed);
        co_return std::unexpected(std::move(sent).error());
    }
    co_return StartedExec{exec_id, std::move(queue.receiver)};
}

// Unlike `start_exec_line`, this waits for the guest to confirm. The route is registered first, so
// events that closely follow the confirmation already have a queue to go to.
Task<Result<guest_rpc::OpenedShell>> GuestRpcClient::open_shell(GuestShellRequest request,
                                                                TimeLimit time_limit) const {
    auto state = state_;
    const Uuid session_id = Uuid::new_v4();
    const std::string request_id = next_guest_request_id();
    auto queue = guest_rpc::make_shell_event_queue(state->executor);
    auto feed = std::make_shared<detail::ShellFeed>(state->executor, std::move(queue.sender),
                                                    state->limits.route_backlog_bytes);
    CO_TRY_VOID(register_waiter(state->shell_routes, session_id, feed));
    GuestRequest open = guest_request::OpenShell{request_id, session_id, std::move(request)};
    auto reply = co_await guest_round_trip(std::move(open), time_limit);
    if (reply) {
        auto* opened = std::get_if<guest_reply::ShellOpened>(&*reply);
        // The confirmation must name the session asked for. Another id, or another kind of reply,
        // falls through to the same cleanup as a failed round trip.
        if (opened != nullptr && opened->session_id == session_id) {
            co_return guest_rpc::OpenedShell{session_id, std::move(queue.receiver),
                                             std::make_shared<GuestShellSessionDriver>(*this)};
        }
    }
    remove_route(state->shell_routes, session_id, feed);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    co_return std::unexpected(host::protocol_error("guest returned an unexpected shell response"));
}

void GuestRpcClient::disconnect() const { detail::shut_down_connection(*state_); }

// The tables are locked one after another, not together, so under load the three counts may belong
// to slightly different moments.
GuestRpcClient::WaiterCounts GuestRpcClient::waiter_counts() const {
    auto count = [](auto& table) {
        std::lock_guard lock(table.mutex);
        return table.entries.size();
    };
    return WaiterCounts{count(state_->pending), count(state_->exec_routes), count(state_->shell_routes)};
}

namespace detail {

// `shutdown` ends both directions but keeps the descriptor open, so a pending read wakes up and
// the number cannot be reused under an operation still in progress. The result is ignored: on a
// socket that is no longer connected the call merely fails.
void shut_down_connection(ClientState& state) { ::shutdown(state.descriptor, SHUT_RDWR); }

}  // namespace detail

}  // namespace tavrok::guest_rpc

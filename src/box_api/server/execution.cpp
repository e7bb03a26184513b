/*
 * Builds the guest command lines for exec and shell requests, looks up shell sessions, and carries
 * process output back to the client. The handlers call the spec builders first, start the process
 * through the service, then leave its event stream to a forwarder coroutine that sends each chunk
 * as a base64 event and ends after the exit event. The shell map is shared between the handlers
 * and the shell forwarders, so every access here takes its mutex.
 */
#include "box_api/server/execution.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth/access.hpp"
#include "host/base64.hpp"

namespace tavrok::box_api::server {

namespace {

constexpr std::string_view kWorkingDirectory = "/workspace";
// The base64 decoder words its refusals "invalid base64 payload: <reason>"; the payload's own
// context replaces that lead.
constexpr std::string_view kDecoderLead = "invalid base64 payload: ";

}  // namespace

guest_rpc::GuestExecRequest bash_exec_spec(std::string command) {
    guest_rpc::GuestExecRequest spec;
    spec.program = "/bin/bash";
    // Bash requires its long options ahead of the short ones. The command follows -lc as one
    // argument and bash parses it, so `echo a b` needs no quoting here.
    spec.args = {"--noprofile", "--norc", "-lc", std::move(command)};
    spec.cwd = std::string(kWorkingDirectory);
    spec.kill_grace_ms = kDefaultKillGraceMs;
    return spec;
}

guest_rpc::GuestExecRequest python_exec_spec(std::vector<std::string> args,
                                             std::optional<std::uint64_t> timeout_ms,
                                             std::optional<std::uint64_t> kill_grace_ms) {
    guest_rpc::GuestExecRequest spec;
    spec.program = "/usr/bin/env";
    // One extra slot is for "python3", which env looks up on the PATH. Arguments {"-c",
    // "print(1)"} become {"python3", "-c", "print(1)"}.
    spec.args.reserve(args.size() + 1);
    spec.args.push_back("python3");
    for (auto& arg : args) spec.args.push_back(std::move(arg));
    spec.cwd = std::string(kWorkingDirectory);
    spec.timeout_ms = timeout_ms;
    // Only a missing value takes the default; an explicit 0 stays 0.
    spec.kill_grace_ms = kill_grace_ms.value_or(kDefaultKillGraceMs);
    return spec;
}

guest_rpc::GuestShellRequest shell_spec(host::ShellTarget target) {
    // Any target other than Bash gets the Python shell below, so a new target needs its own
    // branch.
    if (target == host::ShellTarget::Bash) return guest_rpc::default_shell_spec();
    guest_rpc::GuestShellRequest spec;
    spec.program = "/usr/bin/env";
    // -i keeps Python interactive even when its input is not a terminal, and PYTHONUNBUFFERED
    // below makes output arrive without waiting for a full buffer.
    spec.args = {"python3", "-i"};
    spec.cwd = std::string(kWorkingDirectory);
    spec.env = {{"PYTHONUNBUFFERED", "1"}, {"TERM", "dumb"}};
    return spec;
}

Result<std::vector<std::uint8_t>> decode_request_payload(std::string_view context, std::string_view text) {
    auto decoded = host::decode_base64_payload(text);
    if (decoded) return decoded;
    std::string_view reason = decoded.error().message();
    // With the context "invalid file payload", "invalid base64 payload: bad length" becomes
    // "invalid file payload: bad length". A message without that lead is kept whole.
    if (reason.starts_with(kDecoderLead)) reason.remove_prefix(kDecoderLead.size());
    return std::unexpected(host::protocol_error(fmt::format("{}: {}", context, reason)));
}

Task<Result<ShellSessionEntry>> shell_session_for(std::shared_ptr<ShellSessionMap> shells,
                                                  protocol::Principal principal, Uuid shell_id) {
    std::optional<ShellSessionEntry> found;
    {
        auto guard = co_await shells->mutex.lock();
        auto it = shells->entries.find(shell_id);
        // The entry is copied so that the lock can end with this block.
        if (it != shells->entries.end()) found = it->second;
    }
    if (!found) {
        co_return std::unexpected(host::invalid_configuration_error(
            fmt::format("unknown shell session {}", shell_id.hyphenated())));
    }
    // The BOX is known only from the entry, so an unknown id is reported before access can be
    // checked.
    CO_TRY_VOID(auth::require_box_access(principal, found->box_id));
    co_return std::move(*found);
}

Task<Result<std::optional<ShellSessionEntry>>> take_shell_session(std::shared_ptr<ShellSessionMap> shells,
                                                                  protocol::Principal principal,
                                                                  Uuid shell_id) {
    // Lookup, access check and erase share one lock, so two simultaneous closes cannot both
    // receive the entry. A refused caller leaves it in the map.
    auto guard = co_await shells->mutex.lock();
    auto it = shells->entries.find(shell_id);
    if (it == shells->entries.end()) co_return std::optional<ShellSessionEntry>{};
    CO_TRY_VOID(auth::require_box_access(principal, it->second.box_id));
    ShellSessionEntry entry = std::move(it->second);
    shells->entries.erase(it);
    co_return std::optional<ShellSessionEntry>(std::move(entry));
}

void spawn_exec_forwarder(std::shared_ptr<ConnectionSender> sender, std::string request_id,
                          runtime::ExecEventStream events) {
    // Fetched first because the next statement moves `sender`, and the evaluation order of call
    // arguments is not fixed.
    auto executor = sender->executor();
    asio::co_spawn(executor, forward_exec_output(std::move(sender), std::move(request_id), std::move(events)),
                   asio::detached);
}

Task<void> forward_exec_output(std::shared_ptr<ConnectionSender> sender, std::string request_id,
                               runtime::ExecEventStream events) {
    for (;;) {
        auto next = co_await events.recv();
        if (!next) co_return;  // the queue ended without an exit: nothing more to say
        if (auto* output = std::get_if<runtime::exec_event::Output>(&*next)) {
            // Each chunk is encoded separately, so clients must decode event by event: "hi" is
            // sent as "aGk=". The request id is copied because later events need it too.
            protocol::BoxEvent event{protocol::box_event::ExecOutput{
                request_id, output->stream, host::encode_base64_payload(output->data)}};
            auto sent = co_await send_event(sender, std::move(event));
            // A failed send ends the forwarder, which drops the stream and any output still
            // queued.
            if (!sent) co_return;
            continue;
        }
        // std::get throws on any other alternative, so a new event type must be handled above this
        // line.
        const auto& exit = std::get<runtime::exec_event::Exit>(*next);
        protocol::BoxEvent event{protocol::box_event::ExecExit{request_id, exit.status}};
        // The permit goes back when `events` is dropped on return, right after the exit was
        // handed to the socket (or failed to be).
        (void)co_await send_event(sender, std::move(event));
        co_return;
    }
}

Task<void> forward_shell_output(base::QueueReceiver<runtime::ShellEvent> events,
                                std::shared_ptr<ConnectionSender> sender,
                                std::shared_ptr<ShellSessionMap> shells, Uuid session_id) {
    for (;;) {
        auto next = co_await events.recv();
        if (!next) co_return;  // the entry stays until close_shell or the connection's end
        if (auto* output = std::get_if<runtime::shell_event::Output>(&*next)) {
            protocol::BoxEvent event{
                protocol::box_event::ShellOutput{session_id, host::encode_base64_payload(output->data)}};
            auto sent = co_await send_event(sender, std::move(event));
            if (!sent) co_return;
            continue;
        }
        const auto& exit = std::get<runtime::shell_event::Exit>(*next);
        {
            // Once the shell has ended, the id must be unknown before the client hears of the exit.
            std::optional<ShellSessionEntry> removed;
            // Declared after `removed`, so the lock is released before the entry is destroyed. If
            // close_shell took the entry first, there is nothing to erase and the exit is still
            // sent.
            auto guard = co_await shells->mutex.lock();
            auto it = shells->entries.find(session_id);
            if (it != shells->entries.end()) {
                removed = std::move(it->second);
                shells->entries.erase(it);
            }
        }
        protocol::BoxEvent event{protocol::box_event::ShellExit{session_id, exit.code}};
        (void)co_await send_event(sender, std::move(event));
        co_return;
    }
}

}  // namespace tavrok::box_api::server

#pragma once

// Commands and interactive shells: the guest specifications built from BOX requests, the decoding
// of base64 payloads, the shell lookups of a connection and the tasks that forward exec and shell
// output to the client.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.hpp"
#include "box_api/server/connection.hpp"
#include "guest_rpc/messages.hpp"
#include "host/enums.hpp"
#include "protocol/messages.hpp"
#include "runtime/exec_stream.hpp"

namespace tavrok::box_api::server {

// The kill grace of a command whose request gives none.
inline constexpr std::uint64_t kDefaultKillGraceMs = 250;

// "/bin/bash" "--noprofile" "--norc" "-lc" <command> in "/workspace", empty env, no time-out and
// the default kill grace; the dispatcher then applies the request's time-out and kill grace.
guest_rpc::GuestExecRequest bash_exec_spec(std::string command);

// "/usr/bin/env" "python3" <args...> in "/workspace", empty env; the kill grace is the request's
// (0 included) or the default.
guest_rpc::GuestExecRequest python_exec_spec(std::vector<std::string> args,
                                             std::optional<std::uint64_t> timeout_ms,
                                             std::optional<std::uint64_t> kill_grace_ms);

// bash: the guest's default shell; python: "/usr/bin/env" "python3" "-i" in "/workspace" with
// PYTHONUNBUFFERED=1 and TERM=dumb.
guest_rpc::GuestShellRequest shell_spec(host::ShellTarget target);

// Canonical standard base64 only. Failure: Protocol "{context}: {decoder's message}".
Result<std::vector<std::uint8_t>> decode_request_payload(std::string_view context, std::string_view text);

// The shell's driver, session id and BOX, if this connection opened it and the principal may use
// its BOX. InvalidConfiguration "unknown shell session {}" for a shell the map does not hold; the
// access error otherwise. The entry stays in the map.
Task<Result<ShellSessionEntry>> shell_session_for(std::shared_ptr<ShellSessionMap> shells,
                                                  protocol::Principal principal, Uuid shell_id);

// Takes the shell out of the map when the principal may use its BOX (the entry stays when access
// is refused). An unknown shell is no failure: the result is empty.
Task<Result<std::optional<ShellSessionEntry>>> take_shell_session(std::shared_ptr<ShellSessionMap> shells,
                                                                  protocol::Principal principal,
                                                                  Uuid shell_id);

// Starts forward_exec_output as a detached task where the connection's forwarders run (the
// sender's executor) and returns at once.
void spawn_exec_forwarder(std::shared_ptr<ConnectionSender> sender, std::string request_id,
                          runtime::ExecEventStream events);

// Sends each exec event as exec_output / exec_exit under `request_id` until the exit, a failed
// send or the end of the queue. Dropping `events` at the end gives the BOX's exec permit back.
Task<void> forward_exec_output(std::shared_ptr<ConnectionSender> sender, std::string request_id,
                               runtime::ExecEventStream events);

// Sends each shell event as shell_output / shell_exit until the exit, a failed send or the end of
// the queue; on exit the session leaves the map before shell_exit is sent.
Task<void> forward_shell_output(base::QueueReceiver<runtime::ShellEvent> events,
                                std::shared_ptr<ConnectionSender> sender,
                                std::shared_ptr<ShellSessionMap> shells, Uuid session_id);

}  // namespace tavrok::box_api::server

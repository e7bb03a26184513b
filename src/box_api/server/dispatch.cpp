/*
 * Turns one decoded BOX request into the matching service, shell or credential-store call and its
 * reply. dispatch_request picks a `serve` overload by request type; most overloads check access
 * first, await the work, then pass a response and an outcome to `answer`. Exec requests differ:
 * their output forwarder answers them, and checkpoint requests are handed with the sender to the
 * checkpoints functions. Shell requests share the connection's shell map, which is read and
 * changed under its mutex. An error from any step ends the handler early and goes back to the
 * caller, which does the reporting.
 */
#include "box_api/server/dispatch.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth/access.hpp"
#include "box_api/server/checkpoints.hpp"
#include "box_api/server/execution.hpp"
#include "host/records/box_record.hpp"

namespace tavrok::box_api::server {

namespace request = protocol::box_request;
namespace response = protocol::box_response;
using protocol::Principal;

// Used where a handler looks for the BOX itself, as credential issuing does; the id is printed in
// its hyphenated form.
host::HostError unknown_box_error(const Uuid& box_id) {
    return host::not_found_error(fmt::format("unknown BOX {}", box_id.hyphenated()));
}

std::string host_error_string(const host::HostError& error) { return host::host_error_message(error); }

// The lambda names its return type so that a reference comes back instead of a copy. That
// reference lives only as long as `request`, and the handlers move the id out, so a caller that
// needs the id for an error report must copy it before handing the request to dispatch_request.
const std::string& request_id_of(const protocol::BoxRequest& request) {
    return std::visit([](const auto& variant) -> const std::string& { return variant.request_id; }, request);
}

namespace {

using Outcome = Result<DispatchOutcome>;

// The outcome is returned only once the reply went through; a failed send returns the error
// instead, so Close or Shutdown never reaches the caller without its reply. `context` may be a
// reference because each handler awaits this call while its own copy is still alive.
Task<Outcome> answer(const DispatchContext& context, std::string request_id, protocol::BoxResponse response,
                     DispatchOutcome outcome = DispatchOutcome::Continue) {
    CO_TRY_VOID(co_await reply(context.sender, std::move(request_id), std::move(response)));
    co_return outcome;
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::ListBoxes r) {
    // The request names no single BOX, so there is no per-BOX access to test and the admin check
    // stands in its place.
    CO_TRY_VOID(auth::require_admin(principal));
    CO_TRY(auto boxes, co_await context.box_service->list_boxes());
    protocol::BoxResponse response{response::BoxList{std::move(boxes)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::GetBox r) {
    // The check gets only the principal and the id and runs before the service is asked, so a
    // refused caller does not learn whether the BOX exists.
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY(auto record, co_await context.box_service->get_box(r.box_id));
    protocol::BoxResponse response{response::Box{std::move(record)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::NewBox r) {
    CO_TRY_VOID(auth::require_admin(principal));
    CO_TRY(auto record, co_await context.box_service->new_box());
    protocol::BoxResponse response{response::Box{std::move(record)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::StartBox r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY(auto record, co_await context.box_service->start_box(r.box_id));
    protocol::BoxResponse response{response::Box{std::move(record)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::StopBox r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY(auto record, co_await context.box_service->stop_box(r.box_id));
    protocol::BoxResponse response{response::Box{std::move(record)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::RemoveBox r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY_VOID(co_await context.box_service->remove_box(r.box_id));
    // No record is left to return after a removal, so the reply carries just the id.
    protocol::BoxResponse response{response::BoxRemoved{r.box_id}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::SetBoxSetting r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    // Only `value` is moved out here; `request_id` stays intact for the reply below. The handlers
    // move requests member by member for this reason.
    CO_TRY(auto record, co_await context.box_service->set_box_setting(r.box_id, std::move(r.value)));
    protocol::BoxResponse response{response::Box{std::move(record)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

// Starts the command and its forwarder; the command's events are its only answer.
Task<Outcome> run_exec(DispatchContext context, std::string request_id, Uuid box_id,
                       guest_rpc::GuestExecRequest spec) {
    // If the command cannot be started, the error returns from here and no forwarder exists. Once
    // the forwarder is spawned, it owns the request id and the event stream, and this dispatch
    // ends without waiting for the command, so the connection can read its next message while
    // output is still arriving.
    CO_TRY(auto events, co_await context.box_service->exec(box_id, std::move(spec)));
    spawn_exec_forwarder(context.sender, std::move(request_id), std::move(events));
    co_return DispatchOutcome::Continue;
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::ExecBash r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    auto spec = bash_exec_spec(std::move(r.command));
    // The timeout is copied even when absent, which leaves the spec without one. The grace period
    // is overwritten only when the request has a value: with timeout_ms 5000 and no kill_grace_ms,
    // the spec gets 5000 and keeps the kDefaultKillGraceMs set by bash_exec_spec.
    spec.timeout_ms = r.timeout_ms;
    if (r.kill_grace_ms) spec.kill_grace_ms = *r.kill_grace_ms;
    co_return co_await run_exec(std::move(context), std::move(r.request_id), r.box_id, std::move(spec));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::ExecPython r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    // python_exec_spec applies the same rule for a missing grace period itself, so nothing is
    // patched afterwards.
    auto spec = python_exec_spec(std::move(r.args), r.timeout_ms, r.kill_grace_ms);
    co_return co_await run_exec(std::move(context), std::move(r.request_id), r.box_id, std::move(spec));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::OpenShell r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    auto spec = shell_spec(r.target);
    CO_TRY(auto opened, co_await context.box_service->open_shell(r.box_id, std::move(spec)));
    {
        // The entry is stored before the forwarder is spawned, because the forwarder erases it
        // when the shell exits. In the other order, a shell that ends at once could be erased
        // before it was added, leaving a dead entry behind.
        std::optional<ShellSessionEntry> replaced;  // released after the lock
        // Locals are destroyed in reverse order, so `guard` must stay declared after `replaced`:
        // the mutex is unlocked first and the old entry is let go afterwards.
        auto guard = co_await context.shells->mutex.lock();
        ShellSessionEntry entry{opened.driver, opened.session_id, r.box_id};
        // try_emplace leaves an existing value alone when the id is already present. In that case
        // the old entry moves to `replaced` and the new one takes its slot, so the id refers to
        // the shell opened last.
        auto [it, inserted] = context.shells->entries.try_emplace(opened.session_id, entry);
        if (!inserted) {
            replaced = std::move(it->second);
            it->second = std::move(entry);
        }
    }
    // The forwarder starts before the reply, so the shell's output may reach the client first.
    asio::co_spawn(
        context.sender->executor(),
        forward_shell_output(std::move(opened.events), context.sender, context.shells, opened.session_id),
        asio::detached);
    // Only `events` was moved out of `opened`, so its session id can still be read here.
    protocol::BoxResponse response{response::ShellOpened{opened.session_id, r.box_id}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::ShellInput r) {
    // The session check comes first: an unknown shell is reported before a bad payload.
    CO_TRY(auto entry, co_await shell_session_for(context.shells, principal, r.shell_id));
    CO_TRY(auto bytes, decode_request_payload("invalid shell input payload", r.data));
    // `entry` is a copy taken under the map's lock, which is already released; slow input to one
    // shell therefore does not hold up requests for the others. The Ack follows only after
    // send_input has succeeded.
    CO_TRY_VOID(co_await entry.driver->send_input(entry.session_id, std::move(bytes)));
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::ResizeShell r) {
    // The request carries a shell id but no BOX id, so access is judged by the BOX recorded in the
    // entry when the shell was opened.
    CO_TRY(auto entry, co_await shell_session_for(context.shells, principal, r.shell_id));
    CO_TRY_VOID(co_await entry.driver->resize(entry.session_id, r.cols, r.rows));
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::CloseShell r) {
    // The entry leaves the map before the shell is closed, so no later request can find a shell
    // that is being closed. An unknown id yields an empty optional and still gets an Ack: closing
    // the same shell twice succeeds both times.
    CO_TRY(auto entry, co_await take_shell_session(context.shells, principal, r.shell_id));
    if (entry) CO_TRY_VOID(co_await close_shell_session(std::move(*entry)));
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::FsList r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    // `path` is passed without a move because the reply below returns it along with the entries.
    CO_TRY(auto entries, co_await context.box_service->fs_list(r.box_id, r.path));
    protocol::BoxResponse response{response::Files{std::move(r.path), std::move(entries)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::FsRead r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY(auto file, co_await context.box_service->fs_read(r.box_id, std::move(r.path), r.limit));
    protocol::BoxResponse response{response::File{std::move(file)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::FsWrite r) {
    // Access before the payload: a refused caller learns nothing about its data.
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    // Decoding comes before the service call, so a malformed payload is refused without the
    // service being asked to write.
    CO_TRY(auto bytes, decode_request_payload("invalid file payload", r.data));
    // Swapping with a temporary frees the buffer, whereas clear() would normally keep its
    // capacity. Base64 uses 4 characters for 3 bytes, so a 3 MiB file arrives as 4 MiB of text
    // that would otherwise stay allocated during the write.
    std::string().swap(r.data);  // the encoded copy is not kept while the file is written
    CO_TRY_VOID(co_await context.box_service->fs_write(r.box_id, std::move(r.path), std::move(bytes),
                                                       r.create_parents));
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::FsMkdir r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY_VOID(co_await context.box_service->fs_mkdir(r.box_id, std::move(r.path), r.recursive));
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::FsRemove r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY_VOID(co_await context.box_service->fs_remove(r.box_id, std::move(r.path), r.recursive));
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

// The checkpoint overloads below neither check access nor reply themselves, so the principal, the
// sender and the request id all travel in this context. The shared handles are copied; the
// principal and the id are moved in, and the caller must not use them afterwards.
checkpoints::CheckpointRequestContext checkpoint_context(const DispatchContext& context, Principal principal,
                                                         std::string request_id, Uuid box_id) {
    return checkpoints::CheckpointRequestContext{context.box_service, context.sender, std::move(principal),
                                                 std::move(request_id), box_id};
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::CheckpointCreate r) {
    auto handler_context =
        checkpoint_context(context, std::move(principal), std::move(r.request_id), r.box_id);
    // `handler_context` already owns the request id, so only the remaining fields are moved from
    // `r`. Continue is returned once the handler has finished without an error; an error passes
    // through to the caller like that of any other request.
    CO_TRY_VOID(
        co_await checkpoints::create(std::move(handler_context), std::move(r.name), std::move(r.metadata)));
    co_return DispatchOutcome::Continue;
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::CheckpointList r) {
    auto handler_context =
        checkpoint_context(context, std::move(principal), std::move(r.request_id), r.box_id);
    CO_TRY_VOID(co_await checkpoints::list(std::move(handler_context)));
    co_return DispatchOutcome::Continue;
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::CheckpointRestore r) {
    auto handler_context =
        checkpoint_context(context, std::move(principal), std::move(r.request_id), r.box_id);
    CO_TRY_VOID(
        co_await checkpoints::restore(std::move(handler_context), std::move(r.checkpoint_id), r.mode));
    co_return DispatchOutcome::Continue;
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::CheckpointFork r) {
    auto handler_context =
        checkpoint_context(context, std::move(principal), std::move(r.request_id), r.box_id);
    CO_TRY_VOID(co_await checkpoints::fork(std::move(handler_context), std::move(r.checkpoint_id),
                                           std::move(r.new_box_name)));
    co_return DispatchOutcome::Continue;
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::CheckpointDelete r) {
    auto handler_context =
        checkpoint_context(context, std::move(principal), std::move(r.request_id), r.box_id);
    CO_TRY_VOID(co_await checkpoints::remove(std::move(handler_context), std::move(r.checkpoint_id)));
    co_return DispatchOutcome::Continue;
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::ShutdownDaemon r) {
    CO_TRY_VOID(auth::require_admin(principal));
    // Every running BOX is stopped before the answer; a failure keeps the daemon running.
    CO_TRY_VOID(co_await context.box_service->shutdown());
    // The Ack is sent before Shutdown is returned, since the connection ends on that outcome and
    // could not deliver the reply later.
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response),
                              DispatchOutcome::Shutdown);
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::AdminAdd r) {
    CO_TRY_VOID(auth::require_admin(principal));
    // The endpoint is dereferenced without a test, here and in credential issuing, so whoever
    // builds the context must set it.
    CO_TRY(auto bundle, co_await context.admin_store->admin_add(*context.endpoint));
    protocol::BoxResponse response{response::AdminAdded{std::move(bundle)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::BoxIssueCredentials r) {
    CO_TRY_VOID(auth::require_admin(principal));
    // The credential store is given only an id and the endpoint, so existence is checked here
    // against the service's current list.
    CO_TRY(auto boxes, co_await context.box_service->list_boxes());
    // An unknown BOX gets no credentials and leaves the registry untouched.
    if (!host::contains_box(boxes, r.box_id)) co_return std::unexpected(unknown_box_error(r.box_id));
    CO_TRY(auto bundle, co_await context.box_store->box_issue_credentials(r.box_id, *context.endpoint));
    protocol::BoxResponse response{response::BoxCredentials{std::move(bundle)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> serve(DispatchContext context, Principal principal, request::AdminRemoveMe r) {
    // require_admin yields the caller's own id and the request names no other, so an admin can
    // remove only itself. A principal that is not an admin stops here.
    CO_TRY(auto admin_uuid, auth::require_admin(principal));
    CO_TRY_VOID(co_await context.admin_store->admin_remove_me(admin_uuid));
    protocol::BoxResponse response{response::Ack{}};
    // Close makes the connection end after the Ack, so the removed admin does not go on using it.
    co_return co_await answer(context, std::move(r.request_id), std::move(response), DispatchOutcome::Close);
}

// The principal is left unnamed because no access rule applies: every principal that reaches
// dispatch gets a Pong. The sender can be moved since nothing uses the context afterwards.
Task<Outcome> serve(DispatchContext context, Principal, request::Ping r) {
    CO_TRY_VOID(co_await reply(std::move(context.sender), std::move(r.request_id),
                               protocol::BoxResponse{response::Pong{}}));
    co_return DispatchOutcome::Continue;
}

}  // namespace

Task<Result<DispatchOutcome>> dispatch_request(DispatchContext context, Principal principal,
                                               protocol::BoxRequest request) {
    // One overload of `serve` per request type: a type without one does not compile. A plain
    // function: the handler's task, which owns its arguments, is the dispatch's own.
    return std::visit(
        [&](auto& alternative) {
            // The reference captures are used only while std::visit runs. `serve` takes all three
            // arguments by value, so its coroutine frame keeps them after this function has
            // returned; a reference parameter there would dangle. Every overload must also return
            // the same Task type, because std::visit needs one common result.
            return serve(std::move(context), std::move(principal), std::move(alternative));
        },
        request);
}

}  // namespace tavrok::box_api::server

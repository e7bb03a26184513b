#include "box_api/server/dispatch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "auth/access.hpp"
#include "box_api/server/checkpoints.hpp"
#include "box_api/server/execution.hpp"
#include "host/records/box_record.hpp"

namespace tavrok::box_api::server {

namespace request = protocol::box_request;
namespace response = protocol::box_response;
using protocol::Principal;

host::HostError unknown_box_error(const Uuid& box_id) {
    return host::not_found_error(fmt::format("unknown BOX {}", box_id.hyphenated()));
}

std::string host_error_string(const host::HostError& error) { return host::host_error_message(error); }

const std::string& request_id_of(const protocol::BoxRequest& request) {
    return std::visit([](const auto& variant) -> const std::string& { return variant.request_id; }, request);
}

namespace {

using Outcome = Result<DispatchOutcome>;

Task<Outcome> answer(const DispatchContext& context, std::string request_id, protocol::BoxResponse response,
                     DispatchOutcome outcome = DispatchOutcome::Continue) {
    CO_TRY_VOID(co_await reply(context.sender, std::move(request_id), std::move(response)));
    co_return outcome;
}

Task<Outcome> list_boxes(DispatchContext context, Principal principal, request::ListBoxes r) {
    CO_TRY_VOID(auth::require_admin(principal));
    CO_TRY(auto boxes, co_await context.box_service->list_boxes());
    protocol::BoxResponse response{response::BoxList{std::move(boxes)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> get_box(DispatchContext context, Principal principal, request::GetBox r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY(auto record, co_await context.box_service->get_box(r.box_id));
    protocol::BoxResponse response{response::Box{std::move(record)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> new_box(DispatchContext context, Principal principal, request::NewBox r) {
    CO_TRY_VOID(auth::require_admin(principal));
    CO_TRY(auto record, co_await context.box_service->new_box());
    protocol::BoxResponse response{response::Box{std::move(record)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> start_box(DispatchContext context, Principal principal, request::StartBox r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY(auto record, co_await context.box_service->start_box(r.box_id));
    protocol::BoxResponse response{response::Box{std::move(record)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> stop_box(DispatchContext context, Principal principal, request::StopBox r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY(auto record, co_await context.box_service->stop_box(r.box_id));
    protocol::BoxResponse response{response::Box{std::move(record)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> remove_box(DispatchContext context, Principal principal, request::RemoveBox r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY_VOID(co_await context.box_service->remove_box(r.box_id));
    protocol::BoxResponse response{response::BoxRemoved{r.box_id}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> set_box_setting(DispatchContext context, Principal principal, request::SetBoxSetting r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY(auto record, co_await context.box_service->set_box_setting(r.box_id, std::move(r.value)));
    protocol::BoxResponse response{response::Box{std::move(record)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

// Starts the command and its forwarder; the command's events are its only answer.
Task<Outcome> run_exec(DispatchContext context, std::string request_id, Uuid box_id,
                       guest_rpc::GuestExecRequest spec) {
    CO_TRY(auto events, co_await context.box_service->exec(box_id, std::move(spec)));
    spawn_exec_forwarder(context.sender, std::move(request_id), std::move(events));
    co_return DispatchOutcome::Continue;
}

Task<Outcome> exec_bash(DispatchContext context, Principal principal, request::ExecBash r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    auto spec = bash_exec_spec(std::move(r.command));
    spec.timeout_ms = r.timeout_ms;
    if (r.kill_grace_ms) spec.kill_grace_ms = *r.kill_grace_ms;
    co_return co_await run_exec(std::move(context), std::move(r.request_id), r.box_id, std::move(spec));
}

Task<Outcome> exec_python(DispatchContext context, Principal principal, request::ExecPython r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    auto spec = python_exec_spec(std::move(r.args), r.timeout_ms, r.kill_grace_ms);
    co_return co_await run_exec(std::move(context), std::move(r.request_id), r.box_id, std::move(spec));
}

Task<Outcome> open_shell(DispatchContext context, Principal principal, request::OpenShell r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    auto spec = shell_spec(r.target);
    CO_TRY(auto opened, co_await context.box_service->open_shell(r.box_id, std::move(spec)));
    {
        std::optional<ShellSessionEntry> replaced;  // released after the lock
        auto guard = co_await context.shells->mutex.lock();
        ShellSessionEntry entry{opened.driver, opened.session_id, r.box_id};
        auto [it, inserted] = context.shells->entries.try_emplace(opened.session_id, entry);
        if (!inserted) {
            replaced = std::move(it->second);
            it->second = std::move(entry);
        }
    }
    // The forwarder starts before the reply, so the shell's output may reach the client first.
    asio::co_spawn(context.sender->executor(),
                   forward_shell_output(std::move(opened.events), context.sender, context.shells, opened.session_id),
                   asio::detached);
    protocol::BoxResponse response{response::ShellOpened{opened.session_id, r.box_id}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> shell_input(DispatchContext context, Principal principal, request::ShellInput r) {
    // The session check comes first: an unknown shell is reported before a bad payload.
    CO_TRY(auto entry, co_await shell_session_for(context.shells, principal, r.shell_id));
    CO_TRY(auto bytes, decode_request_payload("invalid shell input payload", r.data));
    CO_TRY_VOID(co_await entry.driver->send_input(entry.session_id, std::move(bytes)));
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> resize_shell(DispatchContext context, Principal principal, request::ResizeShell r) {
    CO_TRY(auto entry, co_await shell_session_for(context.shells, principal, r.shell_id));
    CO_TRY_VOID(co_await entry.driver->resize(entry.session_id, r.cols, r.rows));
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> close_shell(DispatchContext context, Principal principal, request::CloseShell r) {
    CO_TRY(auto entry, co_await take_shell_session(context.shells, principal, r.shell_id));
    if (entry) CO_TRY_VOID(co_await close_shell_session(std::move(*entry)));
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> fs_list(DispatchContext context, Principal principal, request::FsList r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY(auto entries, co_await context.box_service->fs_list(r.box_id, r.path));
    protocol::BoxResponse response{response::Files{std::move(r.path), std::move(entries)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> fs_read(DispatchContext context, Principal principal, request::FsRead r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY(auto file, co_await context.box_service->fs_read(r.box_id, std::move(r.path), r.limit));
    protocol::BoxResponse response{response::File{std::move(file)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> fs_write(DispatchContext context, Principal principal, request::FsWrite r) {
    // Access before the payload: a refused caller learns nothing about its data.
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY(auto bytes, decode_request_payload("invalid file payload", r.data));
    CO_TRY_VOID(co_await context.box_service->fs_write(r.box_id, std::move(r.path), std::move(bytes),
                                                       r.create_parents));
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> fs_mkdir(DispatchContext context, Principal principal, request::FsMkdir r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY_VOID(co_await context.box_service->fs_mkdir(r.box_id, std::move(r.path), r.recursive));
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> fs_remove(DispatchContext context, Principal principal, request::FsRemove r) {
    CO_TRY_VOID(auth::require_box_access(principal, r.box_id));
    CO_TRY_VOID(co_await context.box_service->fs_remove(r.box_id, std::move(r.path), r.recursive));
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

checkpoints::CheckpointRequestContext checkpoint_context(const DispatchContext& context, Principal principal,
                                                         std::string request_id, Uuid box_id) {
    return checkpoints::CheckpointRequestContext{context.box_service, context.sender, std::move(principal),
                                                 std::move(request_id), box_id};
}

Task<Outcome> checkpoint_request(DispatchContext context, Principal principal, protocol::BoxRequest r) {
    if (auto* create = std::get_if<request::CheckpointCreate>(&r)) {
        auto handler_context = checkpoint_context(context, principal, std::move(create->request_id), create->box_id);
        CO_TRY_VOID(co_await checkpoints::create(std::move(handler_context), std::move(create->name),
                                                 std::move(create->metadata)));
    } else if (auto* list = std::get_if<request::CheckpointList>(&r)) {
        auto handler_context = checkpoint_context(context, principal, std::move(list->request_id), list->box_id);
        CO_TRY_VOID(co_await checkpoints::list(std::move(handler_context)));
    } else if (auto* restore = std::get_if<request::CheckpointRestore>(&r)) {
        auto handler_context = checkpoint_context(context, principal, std::move(restore->request_id), restore->box_id);
        CO_TRY_VOID(co_await checkpoints::restore(std::move(handler_context), std::move(restore->checkpoint_id),
                                                  restore->mode));
    } else if (auto* fork = std::get_if<request::CheckpointFork>(&r)) {
        auto handler_context = checkpoint_context(context, principal, std::move(fork->request_id), fork->box_id);
        CO_TRY_VOID(co_await checkpoints::fork(std::move(handler_context), std::move(fork->checkpoint_id),
                                               std::move(fork->new_box_name)));
    } else {
        auto& remove = std::get<request::CheckpointDelete>(r);
        auto handler_context = checkpoint_context(context, principal, std::move(remove.request_id), remove.box_id);
        CO_TRY_VOID(co_await checkpoints::remove(std::move(handler_context), std::move(remove.checkpoint_id)));
    }
    co_return DispatchOutcome::Continue;
}

Task<Outcome> shutdown_daemon(DispatchContext context, Principal principal, request::ShutdownDaemon r) {
    CO_TRY_VOID(auth::require_admin(principal));
    // Every running BOX is stopped before the answer; a failure keeps the daemon running.
    CO_TRY_VOID(co_await context.box_service->shutdown());
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response), DispatchOutcome::Shutdown);
}

Task<Outcome> admin_add(DispatchContext context, Principal principal, request::AdminAdd r) {
    CO_TRY_VOID(auth::require_admin(principal));
    CO_TRY(auto bundle, co_await context.admin_store->admin_add(context.endpoint));
    protocol::BoxResponse response{response::AdminAdded{std::move(bundle)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> box_issue_credentials(DispatchContext context, Principal principal, request::BoxIssueCredentials r) {
    CO_TRY_VOID(auth::require_admin(principal));
    CO_TRY(auto boxes, co_await context.box_service->list_boxes());
    // An unknown BOX gets no credentials and leaves the registry untouched.
    if (!host::contains_box(boxes, r.box_id)) co_return std::unexpected(unknown_box_error(r.box_id));
    CO_TRY(auto bundle, co_await context.box_store->box_issue_credentials(r.box_id, context.endpoint));
    protocol::BoxResponse response{response::BoxCredentials{std::move(bundle)}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

Task<Outcome> admin_remove_me(DispatchContext context, Principal principal, request::AdminRemoveMe r) {
    CO_TRY(auto admin_uuid, auth::require_admin(principal));
    CO_TRY_VOID(co_await context.admin_store->admin_remove_me(admin_uuid));
    protocol::BoxResponse response{response::Ack{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response), DispatchOutcome::Close);
}

Task<Outcome> ping(DispatchContext context, request::Ping r) {
    protocol::BoxResponse response{response::Pong{}};
    co_return co_await answer(context, std::move(r.request_id), std::move(response));
}

template <typename R>
R take(protocol::BoxRequest& request) {
    return std::move(std::get<R>(request));
}

}  // namespace

Task<Result<DispatchOutcome>> dispatch_request(DispatchContext context, Principal principal,
                                               protocol::BoxRequest request) {
    // Each arm names its request before awaiting: g++ 12 mishandles temporaries built inside a
    // co_await expression.
#define TAVROK_DISPATCH_ARM(index, handler, type)                                                  \
    case index: {                                                                               \
        auto arm_request = take<request::type>(request);                                        \
        co_return co_await handler(std::move(context), std::move(principal), std::move(arm_request)); \
    }
    switch (request.index()) {
        case 0: {
            auto arm_request = take<request::Ping>(request);
            co_return co_await ping(std::move(context), std::move(arm_request));
        }
        TAVROK_DISPATCH_ARM(1, list_boxes, ListBoxes)
        TAVROK_DISPATCH_ARM(2, get_box, GetBox)
        TAVROK_DISPATCH_ARM(3, new_box, NewBox)
        TAVROK_DISPATCH_ARM(4, start_box, StartBox)
        TAVROK_DISPATCH_ARM(5, stop_box, StopBox)
        TAVROK_DISPATCH_ARM(6, remove_box, RemoveBox)
        TAVROK_DISPATCH_ARM(7, set_box_setting, SetBoxSetting)
        TAVROK_DISPATCH_ARM(8, exec_bash, ExecBash)
        TAVROK_DISPATCH_ARM(9, exec_python, ExecPython)
        TAVROK_DISPATCH_ARM(10, open_shell, OpenShell)
        TAVROK_DISPATCH_ARM(11, shell_input, ShellInput)
        TAVROK_DISPATCH_ARM(12, resize_shell, ResizeShell)
        TAVROK_DISPATCH_ARM(13, close_shell, CloseShell)
        TAVROK_DISPATCH_ARM(14, fs_list, FsList)
        TAVROK_DISPATCH_ARM(15, fs_read, FsRead)
        TAVROK_DISPATCH_ARM(16, fs_write, FsWrite)
        TAVROK_DISPATCH_ARM(17, fs_mkdir, FsMkdir)
        TAVROK_DISPATCH_ARM(18, fs_remove, FsRemove)
        case 19:
        case 20:
        case 21:
        case 22:
        case 23: co_return co_await checkpoint_request(std::move(context), std::move(principal), std::move(request));
        TAVROK_DISPATCH_ARM(24, shutdown_daemon, ShutdownDaemon)
        TAVROK_DISPATCH_ARM(25, admin_add, AdminAdd)
        TAVROK_DISPATCH_ARM(26, box_issue_credentials, BoxIssueCredentials)
        TAVROK_DISPATCH_ARM(27, admin_remove_me, AdminRemoveMe)
    }
#undef TAVROK_DISPATCH_ARM
    std::abort();  // every alternative of BoxRequest has its arm above
}

}  // namespace tavrok::box_api::server

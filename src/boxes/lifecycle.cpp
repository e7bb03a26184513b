// BOX start, stop, removal and shutdown.

#include <fmt/format.h>

#include <algorithm>

#include "boxes/service.hpp"
#include "boxes/store.hpp"
#include "host/log_event.hpp"

namespace tavrok::boxes {

using host::BoxStatus;
using host::run_blocking;

// Takes the BOX's lock and leaves the work to start_box_locked. Code that already holds the lock,
// such as checkpoint_restore, calls the locked form directly.
Task<Result<BoxRecord>> BoxService::start_box(Uuid box_id) {
    auto lock = co_await lock_box(box_id);
    co_return co_await start_box_locked(box_id);
}

// The caller must hold the BOX's lock. Any leftover sandbox is destroyed first, then a new one is
// launched, entered in the running map and finally recorded on disk; a failure before the launch
// succeeds leaves the BOX marked failed once its settings have been checked.
Task<Result<BoxRecord>> BoxService::start_box_locked(Uuid box_id) {
    CO_TRY(auto record, co_await lookup_box(box_id));
    if (record.status == BoxStatus::Running) {
        co_return std::unexpected(
            host::conflict_error(fmt::format("BOX {} is already running", box_id.hyphenated())));
    }
    host::log_event("box", fmt::format("start requested box_id={}", box_id.hyphenated()));
    const std::string workspace_id = box_id.hyphenated();
    // Checked before anything is destroyed or launched, since the limits below are read straight
    // from these settings.
    if (!record.settings) {
        co_return std::unexpected(host::backend_failure_error(
            fmt::format("BOX {} is missing persisted settings", box_id.hyphenated())));
    }
    // A sandbox that an earlier failure left behind still has the workspace attached.
    auto destroyed = co_await destroy_lingering_sandbox(record);
    if (!destroyed) {
        host::log_event("box", fmt::format("start failed box_id={} error={}", box_id.hyphenated(),
                                           destroyed.error().text()));
        // The entry is handed over with MayStillRun because the old sandbox was not confirmed
        // gone. If the marking itself fails, that error is returned instead of the destroy error.
        CO_TRY_VOID(co_await mark_box_failed(std::move(record), destroyed.error().text(),
                                             SandboxFate::MayStillRun, running_entry(box_id)));
        co_return std::unexpected(std::move(destroyed).error());
    }

    // This refers into record, so it must not be used once record has been moved into one of the
    // calls below.
    const auto& settings = *record.settings;
    runtime::SandboxLaunchRequest request;
    // The sandbox gets the current values, not the maximums; the timeout comes from the daemon's
    // configuration instead of the BOX.
    request.limits.cpu_cores = settings.cpu_cores.current;
    request.limits.memory_mb = settings.memory_mb.current;
    request.limits.max_processes = settings.max_processes.current;
    request.limits.network_enabled = settings.network_enabled.current;
    request.limits.timeout_ms = config_.defaults.timeout_ms;
    request.workspace_id = workspace_id;

    auto launched = co_await runtime_->launch(std::move(request));
    if (!launched) {
        const std::string text = launched.error().text();
        host::log_event("box", fmt::format("start failed box_id={} error={}", box_id.hyphenated(), text));
        // A failed launch gives no sandbox id, so there is nothing to keep for a later stop.
        CO_TRY_VOID(co_await mark_box_failed(std::move(record), text, SandboxFate::Gone));
        co_return std::unexpected(std::move(launched).error());
    }
    const Uuid sandbox_id = launched->sandbox_id;
    set_running_entry(box_id, sandbox_id);
    record.status = BoxStatus::Running;
    record.active_sandbox_id = sandbox_id;
    record.last_start_at_ms = now_ms();
    record.last_error.reset();
    host::log_event("box", fmt::format("start succeeded box_id={} sandbox_id={}", box_id.hyphenated(),
                                       sandbox_id.hyphenated()));
    // On a failed save the sandbox keeps running and the map keeps it, so a later operation can
    // still destroy it.
    CO_TRY_VOID(co_await save_record(record));
    co_return co_await reconcile_box_runtime(std::move(record));
}

// Finds the sandbox of a BOX marked running, and can change state on the way: with no id to be
// found, the BOX is marked failed. The hint is appended to the message as it stands, so it must
// bring its own separator.
Task<Result<BoxService::RunningBox>> BoxService::resolve_active_sandbox(Uuid box_id,
                                                                        std::string_view not_running_hint) {
    CO_TRY(auto record, co_await lookup_box(box_id));
    if (record.status != BoxStatus::Running) {
        co_return std::unexpected(host::conflict_error(
            fmt::format("BOX {} is not running{}", box_id.hyphenated(), not_running_hint)));
    }
    // The stored id wins over the running map, which only fills in when the record has none.
    const std::optional<Uuid> sandbox_id =
        record.active_sandbox_id ? record.active_sandbox_id : running_entry(box_id);
    if (!sandbox_id) {
        auto message = fmt::format("BOX {} is marked running but has no active sandbox; start it again",
                                   box_id.hyphenated());
        CO_TRY_VOID(co_await mark_box_failed(std::move(record), message, SandboxFate::Gone));
        co_return std::unexpected(host::backend_failure_error(message));
    }
    // Brings the map into line with the chosen id, so later running_entry calls see the same
    // sandbox.
    set_running_entry(box_id, *sandbox_id);
    co_return RunningBox{std::move(record), *sandbox_id};
}

Task<Result<BoxRecord>> BoxService::stop_box(Uuid box_id) {
    auto lock = co_await lock_box(box_id);
    co_return co_await stop_box_locked(box_id);
}

// The caller must hold the BOX's lock. A running BOX gets its sandbox id from
// resolve_active_sandbox, any other BOX from the running map; without an entry there, the stop is
// refused as a conflict.
Task<Result<BoxRecord>> BoxService::stop_box_locked(Uuid box_id) {
    CO_TRY(auto record, co_await lookup_box(box_id));
    std::optional<Uuid> sandbox_id;
    if (record.status != BoxStatus::Running) {
        // A BOX that failed while its sandbox may still run keeps that sandbox in the running map;
        // stopping it is the way to end that sandbox.
        sandbox_id = running_entry(box_id);
        if (!sandbox_id) {
            co_return std::unexpected(
                host::conflict_error(fmt::format("BOX {} is not running", box_id.hyphenated())));
        }
        host::log_event("box", fmt::format("stop requested box_id={}", box_id.hyphenated()));
    } else {
        host::log_event("box", fmt::format("stop requested box_id={}", box_id.hyphenated()));
        CO_TRY(auto running, co_await resolve_active_sandbox(box_id, ""));
        sandbox_id = running.sandbox_id;
    }

    auto destroyed = co_await runtime_->destroy(*sandbox_id);
    // A sandbox the runtime does not know counts as stopped, not as a failure. The record was
    // given away to the marking, so the answer is read afresh.
    if (!destroyed && runtime::is_unknown_sandbox_error(destroyed.error())) {
        CO_TRY_VOID(co_await mark_box_stopped(std::move(record)));
        co_return co_await lookup_box(box_id);
    }
    if (!destroyed) {
        const std::string text = destroyed.error().text();
        host::log_event("box", fmt::format("stop failed box_id={} sandbox_id={} error={}",
                                           box_id.hyphenated(), sandbox_id->hyphenated(), text));
        // The sandbox id goes along with the failure, so that a later stop can try the same
        // sandbox again.
        CO_TRY_VOID(co_await mark_box_failed(std::move(record), text, SandboxFate::MayStillRun, sandbox_id));
        co_return std::unexpected(std::move(destroyed).error());
    }
    // Erased before the save: if the save then runs out of space, the missing entry tells
    // remove_box that the sandbox is gone.
    erase_running_entry(box_id);
    record.status = BoxStatus::Stopped;
    record.active_sandbox_id.reset();
    record.last_stop_at_ms = now_ms();
    record.last_error.reset();
    host::log_event("box", fmt::format("stop succeeded box_id={} sandbox_id={}", box_id.hyphenated(),
                                       sandbox_id->hyphenated()));
    CO_TRY_VOID(co_await save_record(record));
    co_return record;
}

Task<Result<void>> BoxService::remove_box(Uuid box_id) {
    auto lock = co_await lock_box(box_id);
    CO_TRY(auto record, co_await lookup_box(box_id));
    // The map is asked as well because a failed BOX can still have a sandbox, which its status
    // alone would not show.
    if (record.status == BoxStatus::Running || running_entry(box_id)) {
        // Nothing of the workspace may go while a sandbox could still write it.
        auto stopped = co_await stop_box_locked(box_id);
        // On a full disk the sandbox can be gone while its record could not be saved as stopped:
        // the removal goes on, since it frees space.
        if (!stopped && (!is_out_of_space(stopped.error()) || running_entry(box_id))) {
            // Reached for errors other than lack of space, and for lack of space too while the map
            // still holds an entry, since the sandbox may then be alive.
            co_return std::unexpected(std::move(stopped).error());
        }
        // The stop may have changed the stored record, so the copy read before it is out of date.
        CO_TRY(record, co_await lookup_box(box_id));
    }
    co_return co_await discard_box_record(std::move(record));
}

// Removes a BOX in steps: mark, workspace, map entry, registry entry. Also used by checkpoint_fork
// to take back a half-made BOX. The caller must hold the lock and have dealt with any sandbox, as
// none is destroyed here.
Task<Result<void>> BoxService::discard_box_record(BoxRecord record) {
    const Uuid box_id = record.box_id;
    record.status = BoxStatus::Removing;
    record.active_sandbox_id.reset();
    record.last_error.reset();
    if (auto marked = co_await save_record(record); !marked) {
        // Without room for the mark, the removal itself is what frees space; a crash before its
        // end then leaves the record with its earlier status rather than "removing".
        if (!is_out_of_space(marked.error())) co_return std::unexpected(std::move(marked).error());
        host::log_event("box", fmt::format("marking BOX removing failed box_id={} error={}",
                                           box_id.hyphenated(), marked.error().text()));
    }
    // The workspace goes before the registry entry, so an error here leaves a record that still
    // names the BOX.
    CO_TRY_VOID(co_await workspace::remove_workspace_state(pool_, config_.workspaces, box_id.hyphenated()));
    erase_running_entry(box_id);
    // The lambda captures box_id by reference; awaiting it here keeps this coroutine's frame alive
    // until the blocking work ends.
    co_return co_await run_blocking(pool_, "removing BOX registry entry",
                                    [&] { return delete_box_record(config_.state_dir, box_id); });
}

Task<Result<void>> BoxService::shutdown() {
    std::vector<Uuid> box_ids;
    // Only the ids are collected. Each sandbox is looked up again under its BOX's lock, because it
    // can change while earlier BOXes are being shut down.
    for (const auto& [box_id, sandbox_id] : running_boxes()) box_ids.push_back(box_id);
    std::ranges::sort(box_ids);
    for (const auto& box_id : box_ids) {
        auto lock = co_await lock_box(box_id);
        // The first error ends the loop, leaving the BOXes later in the sorted order untouched.
        CO_TRY_VOID(co_await shutdown_box_locked(box_id));
    }
    co_return Result<void>{};
}

Task<Result<void>> BoxService::shutdown_box_locked(Uuid box_id) {
    CO_TRY(auto record, co_await lookup_box(box_id));
    if (record.status != BoxStatus::Running) {
        // An entry for a BOX that is not running is a sandbox that a failure left behind: it is
        // destroyed like any other, not merely forgotten.
        co_return co_await destroy_lingering_sandbox(std::move(record));
    }
    const std::optional<Uuid> sandbox_id =
        record.active_sandbox_id ? record.active_sandbox_id : running_entry(box_id);
    // With no sandbox to destroy, the BOX is simply marked stopped, whereas resolve_active_sandbox
    // treats the same state as a failure.
    if (!sandbox_id) co_return co_await mark_box_stopped(std::move(record));
    set_running_entry(box_id, *sandbox_id);
    auto destroyed = co_await runtime_->destroy(*sandbox_id);
    if (destroyed || runtime::is_unknown_sandbox_error(destroyed.error())) {
        co_return co_await mark_box_stopped(std::move(record));
    }
    // Marked failed with its sandbox id, and the destroy error is then returned, which also ends
    // the loop in shutdown.
    CO_TRY_VOID(co_await mark_box_failed(std::move(record), destroyed.error().text(),
                                         SandboxFate::MayStillRun, sandbox_id));
    co_return std::unexpected(std::move(destroyed).error());
}

}  // namespace tavrok::boxes

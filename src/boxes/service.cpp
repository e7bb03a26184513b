/*
 * Answers queries, changes settings and passes file and shell calls on to a BOX's sandbox, by
 * joining the record file on disk, the in-memory map of running sandboxes and the runtime itself.
 * A method that may rewrite an existing record first takes that BOX's lock, loads the record and
 * hands a copy to a helper that changes and saves it. The runtime decides whether a sandbox still
 * lives: when it cannot confirm one, the record is marked failed. The running map then keeps the
 * id of a sandbox that may still run, until destroy_lingering_sandbox clears it.
 */
#include "boxes/service.hpp"

#include <fmt/format.h>

#include "boxes/store.hpp"
#include "host/identifier.hpp"
#include "host/log_event.hpp"
#include "workspace/ext4.hpp"

namespace tavrok::boxes {

using host::BoxStatus;
using host::run_blocking;

// `limits_` is filled from the member `config_`, not from the parameter, which has been moved from
// by then. This relies on `config_` being declared before `limits_` in the class, since members
// are initialised in declaration order. The pool is held by reference and must outlive the
// service.
BoxService::BoxService(asio::any_io_executor executor, asio::thread_pool& blocking_pool,
                       BoxServiceConfig config, std::shared_ptr<runtime::RuntimeService> runtime,
                       std::shared_ptr<const HostProbe> probe)
    : executor_(std::move(executor)),
      pool_(blocking_pool),
      config_(std::move(config)),
      runtime_(std::move(runtime)),
      limits_{config_.defaults,       config_.state_dir,  config_.default_workspace_mib,
              config_.isolation_mode, config_.workspaces, std::move(probe)} {}

// ---------------------------------------------------------------------------------------------
// Per-BOX locks and the running map

std::shared_ptr<host::AsyncMutex> BoxService::box_mutex(const Uuid& box_id) {
    // Finding and creating the mutex happen under one hold of locks_mutex_. Otherwise two callers
    // could both see an expired entry and each make a mutex, and both would then believe they own
    // the BOX.
    std::lock_guard lock(locks_mutex_);
    // A mutex lives while a holder or a waiter keeps it; an expired entry is replaced, which is
    // safe because nobody can be inside or waiting for it any more.
    // Swept when the map has doubled since the last sweep: a listing takes every BOX's mutex in
    // turn, and a sweep on each would cost the square of the BOX count.
    if (box_locks_.size() >= 2 * swept_lock_count_ + 16) {
        // With nothing swept yet the threshold is 2 * 0 + 16 = 16 entries; if 10 survive that
        // sweep, the next one comes at 2 * 10 + 16 = 36. The sweep must stay ahead of the lookup
        // below, because a fresh slot is an empty weak_ptr, counts as expired and would be erased
        // while `slot` still refers to it.
        std::erase_if(box_locks_, [](const auto& entry) { return entry.second.expired(); });
        swept_lock_count_ = box_locks_.size();
    }
    auto& slot = box_locks_[box_id];
    auto mutex = slot.lock();
    if (!mutex) {
        mutex = std::make_shared<host::AsyncMutex>(executor_);
        // The map keeps only a weak reference, so the caller's shared_ptr is what keeps the mutex
        // alive.
        slot = mutex;
    }
    return mutex;
}

// Waits for the lock without blocking a thread. The result carries the mutex along with the guard,
// since the map does not own it; BoxLock declares the mutex first so that the guard is destroyed,
// and the lock released, before the mutex can go.
Task<BoxService::BoxLock> BoxService::lock_box(Uuid box_id) {
    auto mutex = box_mutex(box_id);
    auto guard = co_await mutex->lock();
    co_return BoxLock{std::move(mutex), std::move(guard)};
}

// Returns nullopt at once when somebody else holds the lock. Queries use this so that a long
// lifecycle operation on one BOX cannot stall them.
std::optional<BoxService::BoxLock> BoxService::try_lock_box(const Uuid& box_id) {
    auto mutex = box_mutex(box_id);
    auto guard = mutex->try_lock();
    if (!guard.owns_lock()) return std::nullopt;
    return BoxLock{std::move(mutex), std::move(guard)};
}

// Returns a copy, so the caller can walk it without the mutex; entries may have changed by the
// time it is read.
std::map<Uuid, Uuid> BoxService::running_boxes() const {
    std::lock_guard lock(running_mutex_);
    return running_boxes_;
}

std::optional<Uuid> BoxService::running_entry(const Uuid& box_id) const {
    std::lock_guard lock(running_mutex_);
    const auto it = running_boxes_.find(box_id);
    if (it == running_boxes_.end()) return std::nullopt;
    return it->second;
}

// Overwrites an earlier entry: the map tracks at most one sandbox for a BOX.
void BoxService::set_running_entry(const Uuid& box_id, const Uuid& sandbox_id) {
    std::lock_guard lock(running_mutex_);
    running_boxes_[box_id] = sandbox_id;
}

void BoxService::erase_running_entry(const Uuid& box_id) {
    std::lock_guard lock(running_mutex_);
    running_boxes_.erase(box_id);
}

// ---------------------------------------------------------------------------------------------
// Shared helpers

Task<Result<BoxRecord>> BoxService::lookup_box(Uuid box_id) {
    // The caller must hold the BOX's lock, because refreshing the limits may write the record. The
    // lambda captures by reference, which relies on this coroutine's frame staying suspended until
    // the blocking step has ended.
    co_return co_await run_blocking(pool_, "reading BOX registry entry", [&]() -> Result<BoxRecord> {
        // Tested before the load so that an unknown id gives a not-found error instead of a plain
        // I/O failure from opening the file.
        if (!TRY(box_record_exists(config_.state_dir, box_id))) {
            return std::unexpected(host::not_found_error(fmt::format("unknown BOX {}", box_id.hyphenated())));
        }
        auto record = TRY(load_box_record(box_record_path(config_.state_dir, box_id)));
        return refresh_box_limits(std::move(record), limits_);
    });
}

Task<Result<BoxRecord>> BoxService::load_stored_box(Uuid box_id) {
    // Leaves the limits as they are stored and so writes nothing, which is why get_box may call it
    // without the lock.
    co_return co_await run_blocking(pool_, "reading BOX registry entry", [&]() -> Result<BoxRecord> {
        if (!TRY(box_record_exists(config_.state_dir, box_id))) {
            return std::unexpected(host::not_found_error(fmt::format("unknown BOX {}", box_id.hyphenated())));
        }
        return load_box_record(box_record_path(config_.state_dir, box_id));
    });
}

Task<Result<void>> BoxService::save_record(BoxRecord record) {
    co_return co_await run_blocking(pool_, "writing BOX registry entry",
                                    [&] { return save_box_record(config_.state_dir, record); });
}

Task<Result<BoxRecord>> BoxService::create_box_record(Uuid box_id, std::optional<std::string> name,
                                                      std::optional<host::BoxSettings> settings) {
    // The disk is made before the record, so a failure here leaves no record that names a disk
    // which does not exist.
    CO_TRY(const auto lease,
           co_await workspace::ensure_workspace_disk(pool_, config_.workspaces, box_id.hyphenated()));
    BoxRecord record;
    record.box_id = box_id;
    record.name = std::move(name);
    record.status = BoxStatus::Created;
    record.settings = std::move(settings);
    record.workspace_path = lease.disk_path;
    record.created_at_ms = now_ms();
    co_return co_await run_blocking(pool_, "writing BOX registry entry", [&]() -> Result<BoxRecord> {
        // Limits are bound before the save, so the first file written for the BOX already carries
        // them.
        auto refreshed = TRY(refresh_box_limits(std::move(record), limits_));
        TRY(save_box_record(config_.state_dir, refreshed));
        return refreshed;
    });
}

Task<Result<BoxRecord>> BoxService::reconcile_box_runtime(BoxRecord record) {
    // Usage read from the file describes an earlier moment, so it is dropped first and set again
    // only from a fresh answer of the runtime. The caller must hold the BOX's lock, since a
    // sandbox that cannot be confirmed leads to a write.
    record.runtime_usage.reset();
    if (record.status != BoxStatus::Running) co_return record;
    const Uuid box_id = record.box_id;
    // The record's own sandbox id wins; the running map is the fallback for a running record that
    // lacks one.
    std::optional<Uuid> sandbox_id =
        record.active_sandbox_id ? record.active_sandbox_id : running_entry(box_id);
    if (!sandbox_id) {
        CO_TRY_VOID(co_await mark_box_failed(
            std::move(record),
            fmt::format("BOX {} is marked running but has no active sandbox; start it again",
                        box_id.hyphenated()),
            SandboxFate::Gone));
        // Read again instead of returned from memory, because the record was moved into
        // mark_box_failed. The caller thus gets a successful result whose status is Failed, not an
        // error.
        co_return co_await lookup_box(box_id);
    }
    auto stats = co_await runtime_->runtime_stats(*sandbox_id);
    if (stats) {
        record.runtime_usage = *stats;
        co_return record;
    }
    // Only an unknown-sandbox answer proves that the sandbox is gone. Any other error says nothing
    // about it, so the two cases differ in whether the running map keeps the id.
    if (runtime::is_unknown_sandbox_error(stats.error())) {
        CO_TRY_VOID(co_await mark_box_failed(
            std::move(record),
            fmt::format("BOX {} runtime is no longer available; start it again", box_id.hyphenated()),
            SandboxFate::Gone));
    } else {
        // The runtime could not report on the sandbox, which may well still run: keep its handle.
        CO_TRY_VOID(co_await mark_box_failed(std::move(record), stats.error().text(),
                                             SandboxFate::MayStillRun, sandbox_id));
    }
    co_return co_await lookup_box(box_id);
}

Task<Result<void>> BoxService::mark_box_failed(BoxRecord record, std::string error, SandboxFate fate,
                                               std::optional<Uuid> sandbox_id) {
    host::log_event(
        "box",
        fmt::format("marked failed box_id={} sandbox_id={} error={}", record.box_id.hyphenated(),
                    record.active_sandbox_id ? record.active_sandbox_id->hyphenated() : "none", error));
    // Must come before the reset below, or the id held by the record would be lost and a sandbox
    // that may still run could not be destroyed later. An id passed by the caller takes
    // precedence, which matters when it came from the running map and the record has none.
    if (!sandbox_id) sandbox_id = record.active_sandbox_id;
    record.status = BoxStatus::Failed;
    record.active_sandbox_id.reset();
    record.last_error = std::move(error);
    // A sandbox that may still run stays in the running map, so that the next stop, start,
    // removal, setting change, restore or shutdown of the BOX destroys it before touching the
    // workspace disk.
    if (fate == SandboxFate::MayStillRun && sandbox_id) {
        // The map is updated before the record is saved, so the sandbox stays tracked even when
        // that save fails.
        set_running_entry(record.box_id, *sandbox_id);
    } else {
        erase_running_entry(record.box_id);
    }
    co_return co_await save_record(std::move(record));
}

// Clears the error of an earlier failure as well, so a BOX that was stopped cleanly does not go on
// showing it. It does not touch the sandbox itself: the caller must have ended it, because the
// running map forgets its id here.
Task<Result<void>> BoxService::mark_box_stopped(BoxRecord record) {
    record.status = BoxStatus::Stopped;
    record.active_sandbox_id.reset();
    record.last_stop_at_ms = now_ms();
    record.last_error.reset();
    erase_running_entry(record.box_id);
    co_return co_await save_record(std::move(record));
}

Task<Result<void>> BoxService::destroy_lingering_sandbox(BoxRecord record) {
    // Looks only at the running map and not at the status, so the caller must first rule out a BOX
    // that is properly running, as set_box_setting does; otherwise its live sandbox would be
    // destroyed.
    const auto sandbox_id = running_entry(record.box_id);
    if (!sandbox_id) co_return Result<void>{};
    host::log_event("box", fmt::format("destroying lingering sandbox box_id={} sandbox_id={}",
                                       record.box_id.hyphenated(), sandbox_id->hyphenated()));
    auto destroyed = co_await runtime_->destroy(*sandbox_id);
    // A sandbox unknown to the runtime counts as destroyed. On any other error the map entry
    // stays, so a later call can try again, and the caller must not go on to touch the disk.
    if (!destroyed && !runtime::is_unknown_sandbox_error(destroyed.error())) {
        co_return std::unexpected(std::move(destroyed).error());
    }
    erase_running_entry(record.box_id);
    co_return Result<void>{};
}

// ---------------------------------------------------------------------------------------------
// Queries and creation

Task<Result<std::vector<BoxRecord>>> BoxService::list_boxes() {
    // The host is measured once for the whole listing. Used by one blocking step at a time.
    const HostProbeSnapshot host(*limits_.probe);
    struct Listed {
        BoxRecord record;
        std::string path;
        bool needs_lock = false;  // its limits moved, or it says it runs: it may be written
    };
    // Each record is read once and its limits bound without a lock: a record whose limits stand
    // and that does not run is reported as it is read, with nothing to write.
    auto read_all = [&]() -> Result<std::vector<Listed>> {
        // The listing works in three passes: read everything without locks, read again under their
        // locks those that may need a write, then ask the runtime about those that claim to run.
        const auto files = TRY(list_box_record_files(config_.state_dir));
        std::vector<Listed> listed;
        listed.reserve(files.size());
        for (const auto& file : files) {
            auto record = load_box_record(file.path);
            // A file may vanish between the directory scan and the open, which is no error for a
            // listing; any other failure to load ends the whole listing.
            if (!record && is_missing_record(record.error())) continue;  // removed meanwhile
            if (!record) return std::unexpected(std::move(record).error());
            // A record whose file is not named by its own id is reported as its file stands: the
            // lock of its id guards another file.
            bool needs_lock = false;
            if (record->box_id == file.id) {
                auto settings = refreshed_box_settings(*record, limits_, host);
                // Compares without writing. A stopped BOX with unchanged limits therefore costs
                // one file read and no lock.
                needs_lock = record->status == BoxStatus::Running || record->settings != settings;
                if (!needs_lock) record->runtime_usage.reset();
            }
            listed.push_back({std::move(*record), file.path, needs_lock});
        }
        // Sorted through an index: a record is large to move.
        std::vector<std::uint32_t> order(listed.size());
        // The sort moves only these indexes, and each record is then moved once. Creation times
        // 30, 10, 20 give the order 1, 2, 0. Equal times fall back to the box id, so repeated
        // listings keep the same order.
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) {
            const auto& first = listed[a].record;
            const auto& second = listed[b].record;
            if (first.created_at_ms != second.created_at_ms)
                return first.created_at_ms < second.created_at_ms;
            return first.box_id < second.box_id;
        });
        std::vector<Listed> sorted;
        sorted.reserve(listed.size());
        for (const auto i : order) sorted.push_back(std::move(listed[i]));
        return sorted;
    };
    CO_TRY(auto listed, co_await run_blocking(pool_, "reading BOX registry entry", std::move(read_all)));

    // The rest are read again under their lock, so that the write of their refreshed limits
    // cannot undo a lifecycle operation that ended meanwhile. A BOX under a lifecycle operation
    // now is reported as its file stood.
    std::map<Uuid, BoxLock> locks;
    for (const auto& entry : listed) {
        if (!entry.needs_lock) continue;
        // Several locks are held at once here, which cannot deadlock because try_lock_box never
        // waits for one.
        if (auto lock = try_lock_box(entry.record.box_id))
            locks.emplace(entry.record.box_id, std::move(*lock));
    }
    if (!locks.empty()) {
        auto refresh_locked = [&]() -> Result<void> {
            for (auto& entry : listed) {
                if (!locks.contains(entry.record.box_id)) continue;
                auto record = load_box_record(entry.path);
                if (!record && is_missing_record(record.error())) {
                    // Dropping the lock also keeps the last loop from reconciling this entry,
                    // which could write the record of a removed BOX back to disk.
                    locks.erase(entry.record.box_id);  // removed meanwhile: reported as it was read
                    continue;
                }
                if (!record) return std::unexpected(std::move(record).error());
                entry.record = TRY(refresh_box_limits(std::move(*record), limits_, host));
            }
            return {};
        };
        CO_TRY_VOID(co_await run_blocking(pool_, "reading BOX registry entry", std::move(refresh_locked)));
    }
    std::vector<BoxRecord> boxes;
    boxes.reserve(listed.size());
    for (auto& entry : listed) {
        // Taking the lock out of the map ties it to this iteration, so each BOX is released as
        // soon as it is dealt with. An empty node means the BOX was not locked, and then its
        // record is passed on without asking the runtime, even if it says Running.
        auto lock = locks.extract(entry.record.box_id);
        if (lock.empty() || entry.record.status != BoxStatus::Running) {
            if (!lock.empty()) entry.record.runtime_usage.reset();
            boxes.push_back(std::move(entry.record));
            continue;
        }
        CO_TRY(auto reconciled, co_await reconcile_box_runtime(std::move(entry.record)));
        boxes.push_back(std::move(reconciled));
    }
    co_return boxes;
}

Task<Result<BoxRecord>> BoxService::get_box(Uuid box_id) {
    // With the lock held elsewhere the stored record is returned as it stands: refreshing or
    // reconciling it could overwrite what the lock's holder is about to save.
    auto lock = try_lock_box(box_id);
    if (!lock) co_return co_await load_stored_box(box_id);
    CO_TRY(auto record, co_await lookup_box(box_id));
    co_return co_await reconcile_box_runtime(std::move(record));
}

Task<Result<BoxRecord>> BoxService::new_box() { co_return co_await new_box_named(std::nullopt); }

Task<Result<BoxRecord>> BoxService::new_box_named(std::optional<std::string> name) {
    // No lock is taken, as nobody else can know the fresh random id yet.
    co_return co_await create_box_record(Uuid::new_v4(), std::move(name), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Setting changes

Task<Result<BoxRecord>> BoxService::set_box_setting(Uuid box_id, BoxSettingValue value) {
    // Held to the end of the method, so the BOX cannot be started between the status check and the
    // save, even while a resize is under way.
    auto lock = co_await lock_box(box_id);
    CO_TRY(auto record, co_await lookup_box(box_id));
    if (record.status == BoxStatus::Running) {
        co_return std::unexpected(host::conflict_error(
            fmt::format("BOX {} must be stopped before updating settings", box_id.hyphenated())));
    }
    if (!record.settings) {
        co_return std::unexpected(host::backend_failure_error(
            fmt::format("BOX {} is missing persisted settings", box_id.hyphenated())));
    }
    // A sandbox left behind by a failure may still write the disk that a resize is about to change.
    CO_TRY_VOID(co_await destroy_lingering_sandbox(record));
    // A reference into `record`, so the assignments below change the copy that is saved at the
    // end. Each new value is checked against the `max` that lookup_box has just refreshed, and an
    // early return leaves the stored settings as they were.
    auto& settings = *record.settings;
    if (const auto* cpu = std::get_if<host::box_setting_value::CpuCores>(&value)) {
        CO_TRY_VOID(check_setting_range_u32("cpu_cores", cpu->value, settings.cpu_cores.max, 1));
        settings.cpu_cores.current = cpu->value;
    } else if (const auto* memory = std::get_if<host::box_setting_value::MemoryMb>(&value)) {
        CO_TRY_VOID(check_setting_range_u32("memory_mb", memory->value, settings.memory_mb.max, 128));
        settings.memory_mb.current = memory->value;
    } else if (const auto* size = std::get_if<host::box_setting_value::FsSizeMib>(&value)) {
        CO_TRY_VOID(check_setting_range_u64("fs_size_mib", size->value, settings.fs_size_mib.max, 64));
        const std::string workspace_id = box_id.hyphenated();
        // Compare against what the file system itself records: after a grow whose resize2fs failed
        // the file is already long while the file system is not, and only a real resize mends it.
        auto filesystem_mib =
            co_await workspace::workspace_filesystem_size_mib(pool_, config_.workspaces, workspace_id);
        // Skips the resize only when the file system and the record both already show the
        // requested size. Asking for 256 with both at 256 does nothing; a file system at 256 with
        // a record still at 128, as after a failed save, goes through the resize again. A size
        // that cannot be read also leads to a resize.
        if (!filesystem_mib || *filesystem_mib != size->value ||
            settings.fs_size_mib.current != size->value) {
            // Passed explicitly: g++ 12 destroys a defaulted class-type argument of a coroutine
            // twice when the call is awaited.
            workspace::Ext4Tooling tooling;
            CO_TRY_VOID(co_await workspace::resize_workspace_disk(pool_, config_.workspaces, workspace_id,
                                                                  size->value, std::move(tooling)));
        }
        // Set only after the resize has succeeded, so a failed one does not record a size the disk
        // never reached.
        settings.fs_size_mib.current = size->value;
    } else if (const auto* processes = std::get_if<host::box_setting_value::MaxProcesses>(&value)) {
        CO_TRY_VOID(
            check_setting_range_u32("max_processes", processes->value, settings.max_processes.max, 1));
        settings.max_processes.current = processes->value;
    } else {
        // Takes whatever the branches above did not match. An alternative added to the variant
        // without its own branch would end up here and make std::get throw
        // std::bad_variant_access.
        const bool network = std::get<host::box_setting_value::NetworkEnabled>(value).value;
        // Only switching on is checked against the limit; switching off is accepted even where the
        // network is not allowed.
        if (network && !settings.network_enabled.max) {
            co_return std::unexpected(
                host::invalid_configuration_error("network_enabled cannot be set to true for this BOX"));
        }
        settings.network_enabled.current = network;
    }
    co_return co_await run_blocking(pool_, "writing BOX registry entry", [&]() -> Result<BoxRecord> {
        // Saved first: if the write fails, the error is returned and the caller never sees
        // settings that are not on disk.
        TRY(save_box_record(config_.state_dir, record));
        return refresh_box_limits(std::move(record), limits_);
    });
}

// ---------------------------------------------------------------------------------------------
// Operations on a running BOX

Task<Result<Uuid>> BoxService::require_running_sandbox(Uuid box_id) {
    // The lock is released when this returns, so the sandbox id is a snapshot: a stop may end the
    // sandbox before or while the caller uses it.
    auto lock = co_await lock_box(box_id);
    co_return co_await require_running_sandbox_locked(box_id);
}

Task<Result<Uuid>> BoxService::require_running_sandbox_locked(Uuid box_id) {
    CO_TRY(auto running, co_await resolve_active_sandbox(box_id, "; start it first"));
    auto& record = running.record;
    const std::optional<Uuid> sandbox_id = running.sandbox_id;
    // Serves as a liveness check; the figures themselves are dropped. Unlike
    // reconcile_box_runtime, a failure here is returned as an error after the record has been
    // marked failed, because the caller needs a sandbox and not a record.
    auto stats = co_await runtime_->runtime_stats(*sandbox_id);
    if (stats) co_return *sandbox_id;
    if (runtime::is_unknown_sandbox_error(stats.error())) {
        auto message =
            fmt::format("BOX {} runtime is no longer available; start it again", box_id.hyphenated());
        CO_TRY_VOID(co_await mark_box_failed(std::move(record), message, SandboxFate::Gone));
        co_return std::unexpected(host::backend_failure_error(message));
    }
    CO_TRY_VOID(co_await mark_box_failed(std::move(record), stats.error().text(), SandboxFate::MayStillRun,
                                         sandbox_id));
    co_return std::unexpected(std::move(stats).error());
}

Task<Result<std::vector<FileNode>>> BoxService::fs_list(Uuid box_id, std::string path) {
    // The pattern of all the calls below: confirm the sandbox under the lock, then call the
    // runtime without it. Arguments are taken by value because the coroutine suspends here before
    // using them, and a reference could outlive the caller's object.
    CO_TRY(const Uuid sandbox_id, co_await require_running_sandbox(box_id));
    co_return co_await runtime_->list_files(sandbox_id, std::move(path));
}

Task<Result<ReadFileResult>> BoxService::fs_read(Uuid box_id, std::string path, std::uint64_t limit) {
    CO_TRY(const Uuid sandbox_id, co_await require_running_sandbox(box_id));
    co_return co_await runtime_->read_file(sandbox_id, std::move(path), limit);
}

Task<Result<void>> BoxService::fs_write(Uuid box_id, std::string path, std::vector<std::uint8_t> data,
                                        bool create_parents) {
    CO_TRY(const Uuid sandbox_id, co_await require_running_sandbox(box_id));
    co_return co_await runtime_->write_file(sandbox_id, std::move(path), std::move(data), create_parents);
}

Task<Result<void>> BoxService::fs_mkdir(Uuid box_id, std::string path, bool recursive) {
    CO_TRY(const Uuid sandbox_id, co_await require_running_sandbox(box_id));
    co_return co_await runtime_->make_dir(sandbox_id, std::move(path), recursive);
}

Task<Result<void>> BoxService::fs_remove(Uuid box_id, std::string path, bool recursive) {
    CO_TRY(const Uuid sandbox_id, co_await require_running_sandbox(box_id));
    co_return co_await runtime_->remove_path(sandbox_id, std::move(path), recursive);
}

Task<Result<runtime::ExecEventStream>> BoxService::exec(Uuid box_id, guest_rpc::GuestExecRequest request) {
    // The returned stream is handed out after the lock is gone, so a long command does not block a
    // stop of the same BOX.
    CO_TRY(const Uuid sandbox_id, co_await require_running_sandbox(box_id));
    co_return co_await runtime_->exec(sandbox_id, std::move(request));
}

Task<Result<runtime::OpenedShell>> BoxService::open_shell(Uuid box_id, guest_rpc::GuestShellRequest request) {
    CO_TRY(const Uuid sandbox_id, co_await require_running_sandbox(box_id));
    co_return co_await runtime_->open_shell(sandbox_id, std::move(request));
}

}  // namespace tavrok::boxes

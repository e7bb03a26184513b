// Checkpoint operations of the BOX service.

#include "workspace/checkpoints.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "boxes/service.hpp"
#include "host/identifier.hpp"
#include "host/log_event.hpp"
#include "workspace/lineage.hpp"

namespace tavrok::boxes {

using host::BoxStatus;

namespace {

host::HostError unknown_checkpoint(std::string_view checkpoint_id) {
    return host::not_found_error(fmt::format("unknown checkpoint {}", checkpoint_id));
}

}  // namespace

Task<Result<WorkspaceCheckpointRecord>> BoxService::checkpoint_create(Uuid box_id,
                                                                      std::optional<std::string> name,
                                                                      host::json::StringMap metadata) {
    // Held across the runtime's checkpoint, so no stop or restore of this BOX runs under it.
    auto lock = co_await lock_box(box_id);
    CO_TRY(const Uuid sandbox_id, co_await require_running_sandbox_locked(box_id));
    co_return co_await runtime_->checkpoint(sandbox_id, std::move(name), std::move(metadata));
}

Task<Result<std::vector<WorkspaceCheckpointRecord>>> BoxService::checkpoint_list(Uuid box_id) {
    auto lock = co_await lock_box(box_id);
    CO_TRY_VOID(co_await lookup_box(box_id));
    const std::string workspace_id = box_id.hyphenated();
    CO_TRY_VOID(host::validate_identifier(workspace_id, "workspace_id"));
    co_return co_await workspace::list_checkpoints(pool_, config_.workspaces.checkpoints_root, workspace_id);
}

Task<Result<WorkspaceCheckpointRecord>> BoxService::checkpoint_restore(Uuid box_id, std::string checkpoint_id,
                                                                       host::RestoreMode mode) {
    auto lock = co_await lock_box(box_id);
    CO_TRY(const auto record, co_await lookup_box(box_id));
    const bool was_running = record.status == BoxStatus::Running;
    const std::string workspace_id = box_id.hyphenated();
    // Everything that can refuse the restore is checked while a running BOX still runs: a bad or
    // unknown checkpoint id must not cost the BOX its sandbox.
    CO_TRY_VOID(host::validate_identifier(workspace_id, "workspace_id"));
    CO_TRY_VOID(host::validate_identifier(checkpoint_id, "checkpoint_id"));
    CO_TRY(const auto lineage,
           co_await workspace::list_checkpoints(pool_, config_.workspaces.checkpoints_root, workspace_id));
    if (std::ranges::none_of(lineage, [&](const auto& checkpoint) {
            return checkpoint.summary.checkpoint_id == checkpoint_id;
        })) {
        co_return std::unexpected(unknown_checkpoint(checkpoint_id));
    }

    if (was_running || running_entry(box_id)) CO_TRY_VOID(co_await stop_box_locked(box_id));
    CO_TRY(auto restored, co_await workspace::restore_checkpoint_disk(pool_, config_.workspaces, workspace_id,
                                                                      checkpoint_id, mode));
    if (was_running) CO_TRY_VOID(co_await start_box_locked(box_id));
    co_return restored;
}

Task<Result<BoxRecord>> BoxService::checkpoint_fork(Uuid box_id, std::string checkpoint_id,
                                                    std::optional<std::string> new_box_name) {
    // The source's lock keeps its checkpoint from being deleted or rolled back during the copy.
    auto source_lock = co_await lock_box(box_id);
    CO_TRY(const auto source, co_await lookup_box(box_id));
    const std::string source_workspace = source.box_id.hyphenated();
    CO_TRY_VOID(host::validate_identifier(source_workspace, "workspace_id"));
    CO_TRY_VOID(host::validate_identifier(checkpoint_id, "checkpoint_id"));
    CO_TRY(const auto found, co_await workspace::get_checkpoint(pool_, config_.workspaces.checkpoints_root,
                                                                source_workspace, checkpoint_id));
    if (!found) co_return std::unexpected(unknown_checkpoint(checkpoint_id));

    // The new BOX is visible in the registry from its first save; its lock keeps a start away
    // until its disk holds the checkpoint.
    const Uuid new_box_id = Uuid::new_v4();
    auto new_lock = co_await lock_box(new_box_id);
    CO_TRY(const auto created,
           co_await create_box_record(new_box_id, std::move(new_box_name), source.settings));
    const std::string new_workspace = new_box_id.hyphenated();

    auto copied = co_await [&]() -> Task<Result<void>> {
        CO_TRY_VOID(host::validate_identifier(new_workspace, "new_workspace_id"));
        CO_TRY(const auto lease,
               co_await workspace::ensure_workspace_disk(pool_, config_.workspaces, new_workspace));
        CO_TRY_VOID(co_await workspace::copy_checkpoint_disk(
            pool_, config_.workspaces.checkpoints_root, source_workspace, checkpoint_id, lease.disk_path));
        co_return co_await workspace::set_lineage_head(pool_, config_.workspaces.checkpoints_root,
                                                       new_workspace, std::nullopt);
    }();
    if (!copied) {
        // A BOX without the checkpoint's contents is no fork; take it out again.
        auto discarded = co_await discard_box_record(created);
        if (!discarded) {
            host::log_event("box", fmt::format("fork cleanup failed box_id={} error={}",
                                               new_box_id.hyphenated(), discarded.error().text()));
        }
        co_return std::unexpected(std::move(copied).error());
    }
    // The copied disk may differ in size from a new one; report the BOX as it now stands.
    co_return co_await lookup_box(new_box_id);
}

Task<Result<void>> BoxService::checkpoint_delete(Uuid box_id, std::string checkpoint_id) {
    auto lock = co_await lock_box(box_id);
    CO_TRY_VOID(co_await lookup_box(box_id));
    const std::string workspace_id = box_id.hyphenated();
    CO_TRY_VOID(host::validate_identifier(workspace_id, "workspace_id"));
    CO_TRY_VOID(host::validate_identifier(checkpoint_id, "checkpoint_id"));
    const auto& root = config_.workspaces.checkpoints_root;
    CO_TRY(const auto head, co_await workspace::read_lineage_head(pool_, root, workspace_id));
    CO_TRY(const auto found, co_await workspace::get_checkpoint(pool_, root, workspace_id, checkpoint_id));
    CO_TRY_VOID(co_await workspace::remove_checkpoint_dir(pool_, root, workspace_id, checkpoint_id));
    if (head == checkpoint_id) {
        std::optional<std::string> new_head;
        if (found) new_head = found->source_checkpoint_id;
        CO_TRY_VOID(co_await workspace::set_lineage_head(pool_, root, workspace_id, std::move(new_head)));
    }
    co_return Result<void>{};
}

}  // namespace tavrok::boxes

/*
 * Returns a workspace to one of its checkpoints by chaining the store's and the lineage's
 * coroutines. A failing step ends the restore with its error and leaves the earlier steps in
 * effect, so their order matters: find the checkpoint, copy its disk, drop later checkpoints, then
 * move the head.
 */
#include "workspace/checkpoints.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "host/identifier.hpp"
#include "workspace/lineage.hpp"

namespace tavrok::workspace {

Task<Result<host::WorkspaceCheckpointRecord>> restore_checkpoint_disk(asio::thread_pool& pool,
                                                                      WorkspaceStore store,
                                                                      std::string workspace_id,
                                                                      std::string checkpoint_id,
                                                                      host::RestoreMode mode) {
    CO_TRY_VOID(host::validate_identifier(workspace_id, "workspace_id"));
    CO_TRY_VOID(host::validate_identifier(checkpoint_id, "checkpoint_id"));
    CO_TRY(const auto lease, co_await ensure_workspace_disk(pool, store, workspace_id));
    CO_TRY(const auto records, co_await list_checkpoints(pool, store.checkpoints_root, workspace_id));
    const auto found = std::ranges::find_if(
        records, [&](const auto& record) { return record.summary.checkpoint_id == checkpoint_id; });
    // An unknown id stops here, before the disk is overwritten or a checkpoint is removed.
    if (found == records.end()) {
        co_return std::unexpected(host::not_found_error(fmt::format("unknown checkpoint {}", checkpoint_id)));
    }
    // The copy precedes the removals, so a failed copy leaves the later checkpoints in place.
    CO_TRY_VOID(co_await copy_checkpoint_disk(pool, store.checkpoints_root, workspace_id, checkpoint_id,
                                              lease.disk_path));
    // With c1, c2, c3 in list order, rolling back to c2 removes c3 alone. In another mode c3 stays
    // and just the head moves.
    if (mode == host::RestoreMode::Rollback) {
        // Everything after the restored checkpoint in list order goes, whatever its ancestry.
        for (auto later = std::next(found); later != records.end(); ++later) {
            CO_TRY_VOID(co_await remove_checkpoint_dir(pool, store.checkpoints_root, workspace_id,
                                                       later->summary.checkpoint_id));
        }
    }
    // Outside rollback the restored checkpoint need not be the newest, so the head has to name it
    // explicitly.
    std::optional<std::string> head = checkpoint_id;
    CO_TRY_VOID(co_await set_lineage_head(pool, store.checkpoints_root, workspace_id, std::move(head)));
    co_return *found;
}

Task<Result<host::WorkspaceCheckpointRecord>> restore_workspace_checkpoint(asio::thread_pool& pool,
                                                                           WorkspaceStore store,
                                                                           std::string workspace_id,
                                                                           std::string checkpoint_id) {
    co_return co_await restore_checkpoint_disk(pool, std::move(store), std::move(workspace_id),
                                               std::move(checkpoint_id), host::RestoreMode::Rollback);
}

}  // namespace tavrok::workspace

#pragma once

// checkpoints.hpp: the workspace-level checkpoint restore used by the runtime and, as its disk
// steps, by the BOX service's restore.

#include <string>

#include "host/async.hpp"
#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/records/checkpoint.hpp"
#include "workspace/workspace_store.hpp"

namespace tavrok::workspace {

// Puts a checkpoint's disk back into the workspace: validates the ids, ensures the workspace disk,
// finds the checkpoint in list order ("unknown checkpoint {}" when absent), copies its disk over
// the workspace disk, in RestoreMode::Rollback removes every later checkpoint in list order, and
// makes it the lineage head. Returns the restored record as stored. Touches no BOX record.
Task<Result<host::WorkspaceCheckpointRecord>> restore_checkpoint_disk(asio::thread_pool& pool,
                                                                      WorkspaceStore store,
                                                                      std::string workspace_id,
                                                                      std::string checkpoint_id,
                                                                      host::RestoreMode mode);

// restore_checkpoint_disk in rollback mode; the runtime's restore before a launch.
Task<Result<host::WorkspaceCheckpointRecord>> restore_workspace_checkpoint(asio::thread_pool& pool,
                                                                           WorkspaceStore store,
                                                                           std::string workspace_id,
                                                                           std::string checkpoint_id);

}  // namespace tavrok::workspace

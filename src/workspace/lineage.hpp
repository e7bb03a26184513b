#pragma once

// lineage.hpp: the checkpoint lineage store: "checkpoints/<workspace_id>/head.json" and one
// directory per checkpoint with "record.json" and a hole-preserving copy "workspace.raw".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/async.hpp"
#include "host/error.hpp"
#include "host/records/checkpoint.hpp"
#include "workspace/workspace_store.hpp"

namespace tavrok::workspace {

using host::WorkspaceCheckpointRecord;

// Building blocks; none validates identifiers.
std::filesystem::path lineage_dir(const std::filesystem::path& checkpoints_root,
                                  std::string_view workspace_id);
std::filesystem::path lineage_head_path(const std::filesystem::path& checkpoints_root,
                                        std::string_view workspace_id);
std::filesystem::path checkpoint_dir(const std::filesystem::path& checkpoints_root,
                                     std::string_view workspace_id, std::string_view checkpoint_id);
std::filesystem::path checkpoint_record_path(const std::filesystem::path& checkpoints_root,
                                             std::string_view workspace_id, std::string_view checkpoint_id);
std::filesystem::path checkpoint_disk_path(const std::filesystem::path& checkpoints_root,
                                           std::string_view workspace_id, std::string_view checkpoint_id);

// List order: ascending created_at_ms, then checkpoint_id byte by byte; the newest is last.
bool checkpoint_list_less(const WorkspaceCheckpointRecord& a, const WorkspaceCheckpointRecord& b);

// Blocking building blocks (callers on the event loop use the Task forms below).
Result<std::vector<WorkspaceCheckpointRecord>> list_checkpoint_records(
    const std::filesystem::path& checkpoints_root, std::string_view workspace_id);
Result<WorkspaceCheckpointRecord> read_checkpoint_record(const std::filesystem::path& path);
// Writes the head through a uniquely named temporary sibling and a rename.
Result<void> write_lineage_head(const std::filesystem::path& path, const std::optional<std::string>& head);
// Copies one file to another keeping its holes; the destination is replaced by rename once the
// copy is whole and takes the source's permission bits. Failure: Io "copying disk for {label}".
Result<void> copy_workspace_disk(const std::filesystem::path& source,
                                 const std::filesystem::path& destination, std::string_view label);

// The lineage store's operations. Identifiers are validated before any file is touched.
Task<Result<std::vector<WorkspaceCheckpointRecord>>> list_checkpoints(asio::thread_pool& pool,
                                                                      std::filesystem::path checkpoints_root,
                                                                      std::string workspace_id);
Task<Result<std::optional<WorkspaceCheckpointRecord>>> get_checkpoint(asio::thread_pool& pool,
                                                                      std::filesystem::path checkpoints_root,
                                                                      std::string workspace_id,
                                                                      std::string checkpoint_id);
Task<Result<void>> create_checkpoint(asio::thread_pool& pool, std::filesystem::path checkpoints_root,
                                     WorkspaceLease lease, WorkspaceCheckpointRecord record);
Task<Result<void>> remove_checkpoint_dir(asio::thread_pool& pool, std::filesystem::path checkpoints_root,
                                         std::string workspace_id, std::string checkpoint_id);
Task<Result<std::optional<std::string>>> read_lineage_head(asio::thread_pool& pool,
                                                           std::filesystem::path checkpoints_root,
                                                           std::string workspace_id);
Task<Result<void>> set_lineage_head(asio::thread_pool& pool, std::filesystem::path checkpoints_root,
                                    std::string workspace_id, std::optional<std::string> head);
Task<Result<void>> ensure_lineage_head(asio::thread_pool& pool, std::filesystem::path checkpoints_root,
                                       std::string workspace_id);
Task<Result<void>> copy_checkpoint_disk(asio::thread_pool& pool, std::filesystem::path checkpoints_root,
                                        std::string workspace_id, std::string checkpoint_id,
                                        std::filesystem::path destination);

// Blocking forms of the two operations the disk store calls from its own blocking work.
Result<void> ensure_lineage_head_sync(const std::filesystem::path& checkpoints_root,
                                      std::string_view workspace_id);

}  // namespace tavrok::workspace

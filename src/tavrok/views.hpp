#pragma once

// The views: each command's result as the lines printed on standard output. Every `show_*`
// decides colour once, writes its lines, flushes, and returns the I/O outcome; the calling command
// wraps a failure as HostError::Io with its own context phrase ("writing box list output", ...).
// The `*_lines` builders give the same lines (without their "\n") for a given colour decision.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/box_record.hpp"
#include "host/records/checkpoint.hpp"
#include "host/records/credentials.hpp"
#include "host/records/file_records.hpp"
#include "host/uuid.hpp"
#include "tavrok/ui.hpp"

namespace tavrok::cli {

// The settings shown for a record that carries none.
host::BoxSettings default_view_settings();

// Labels given to show_box_details by the commands.
inline constexpr std::string_view kBoxCreatedLabel = "created";
inline constexpr std::string_view kBoxStartedLabel = "started";
inline constexpr std::string_view kBoxStoppedLabel = "stopped";
inline constexpr std::string_view kBoxSettingsUpdatedLabel = "settings updated";
inline constexpr std::string_view kBoxForkedLabel = "forked";

std::vector<std::string> box_removed_lines(bool colour, const host::Uuid& box_id);
std::vector<std::string> box_inventory_lines(bool colour, std::span<const host::BoxRecord> records);
std::vector<std::string> box_details_lines(bool colour, std::string_view label,
                                           const host::BoxRecord& record);
std::vector<std::string> workspace_files_lines(bool colour, std::span<const host::FileNode> entries);
std::vector<std::string> checkpoint_lineage_lines(bool colour,
                                                  std::span<const host::WorkspaceCheckpointRecord> records);
std::vector<std::string> checkpoint_created_lines(bool colour, std::string_view checkpoint_id);
std::vector<std::string> checkpoint_deleted_lines(bool colour, std::string_view checkpoint_id);
std::vector<std::string> checkpoint_restored_lines(bool colour, std::string_view checkpoint_id);
std::vector<std::string> admin_added_lines(bool colour, const host::AdminCredentialBundle& bundle);
std::vector<std::string> admin_removed_lines(bool colour);
std::vector<std::string> daemon_started_lines(bool colour, std::string_view endpoint, bool already_running,
                                              bool secure);
std::vector<std::string> daemon_stopped_lines(bool colour, bool stopped);
std::vector<std::string> update_result_lines(bool colour, bool updated, std::string_view release_tag,
                                             std::string_view platform,
                                             const std::filesystem::path& executable);

IoResult show_box_removed(const host::Uuid& box_id);
IoResult show_box_inventory(std::span<const host::BoxRecord> records);
IoResult show_box_details(std::string_view label, const host::BoxRecord& record);
IoResult show_workspace_files(std::span<const host::FileNode> entries);
IoResult show_checkpoint_lineage(std::span<const host::WorkspaceCheckpointRecord> records);
IoResult show_checkpoint_created(std::string_view checkpoint_id);
IoResult show_checkpoint_deleted(std::string_view checkpoint_id);
IoResult show_checkpoint_restored(std::string_view checkpoint_id);
IoResult show_admin_added(const host::AdminCredentialBundle& bundle);
IoResult show_admin_removed();
// `already_running`: a daemon already answered; `secure`: the isolation mode is secure.
IoResult show_daemon_started(std::string_view endpoint, bool already_running, bool secure);
// `stopped`: a running daemon was stopped (else it was already stopped).
IoResult show_daemon_stopped(bool stopped);
// `updated`: the executable was replaced (else already on the latest release).
IoResult show_update_result(bool updated, std::string_view release_tag, std::string_view platform,
                            const std::filesystem::path& executable);

}  // namespace tavrok::cli

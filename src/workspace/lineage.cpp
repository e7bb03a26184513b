/*
 * Stores each workspace's checkpoints as directories on disk, together with a head file that names
 * the current checkpoint. The public coroutines move their arguments into a closure and run it
 * through run_blocking; the closures validate the ids and then do plain file work. A directory
 * counts as a checkpoint once its record file exists, so creation writes the record last and
 * removal deletes it first. The sorted list defines which checkpoint is newest, and that one
 * stands in wherever a head file is absent.
 */
#include "workspace/lineage.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.hpp"
#include "host/file.hpp"
#include "host/identifier.hpp"
#include "host/schemas.hpp"
#include "workspace/file_ops.hpp"

namespace tavrok::workspace {
namespace {

using host::IoError;
namespace fs = std::filesystem;

// The layout is root/workspace_id/head.json, with root/workspace_id/checkpoint_id/ beside it
// holding record.json and workspace.raw.
constexpr std::string_view kHeadFileName = "head.json";
constexpr std::string_view kRecordFileName = "record.json";
constexpr std::string_view kDiskFileName = "workspace.raw";

using host::io_failure;

// Ids become path components, so the synchronous helpers call this before they build a path from
// one.
Result<void> validate(std::string_view identifier, std::string_view label) {
    return host::validate_identifier(identifier, label);
}

// Relies on the records being sorted by checkpoint_list_less, since it takes the last one. An
// empty lineage gives nullopt, which is a valid head value.
std::optional<std::string> newest_id(const std::vector<WorkspaceCheckpointRecord>& records) {
    if (records.empty()) return std::nullopt;
    return records.back().summary.checkpoint_id;
}

// The result of create_private_directories is true on failure, the reverse of Result. An existing
// directory has to be accepted, because ensure_lineage_head_sync comes through here on each call.
Result<void> make_checkpoint_directory(const fs::path& path) {
    if (auto error = base::create_private_directories(path))
        return io_failure("creating workspace checkpoint directory", error.value());
    return {};
}

// A head file that names no checkpoint is an answer in itself: nullopt is returned without falling
// back to the newest one. A stored id is returned without checking that its checkpoint still
// exists.
Result<std::optional<std::string>> read_lineage_head_sync(const fs::path& root,
                                                          const std::string& workspace_id) {
    TRY(validate(workspace_id, "workspace_id"));
    const auto head_path = lineage_head_path(root, workspace_id);
    if (TRY(host::path_exists(head_path, "checking workspace checkpoint head"))) {
        const auto text = TRY(host::read_text_file(head_path, "reading workspace metadata"));
        auto head =
            TRY(host::with_json_context(host::decode_lineage_head(text), "decoding workspace metadata"));
        return std::move(head.head_checkpoint_id);
    }
    // No head file: the newest checkpoint stands in, and nothing is written.
    return newest_id(TRY(list_checkpoint_records(root, workspace_id)));
}

// A nullopt head is allowed and records that the lineage has no current checkpoint; just a real id
// is validated.
Result<void> set_lineage_head_sync(const fs::path& root, const std::string& workspace_id,
                                   const std::optional<std::string>& head) {
    TRY(validate(workspace_id, "workspace_id"));
    if (head) TRY(validate(*head, "checkpoint_id"));
    // Makes the lineage directory that the write below needs. If the head file was absent, it is
    // first written with the newest id and then replaced with the requested one.
    TRY(ensure_lineage_head_sync(root, workspace_id));
    return write_lineage_head(lineage_head_path(root, workspace_id), head);
}

// Makes a checkpoint from the leased disk without moving the head to it; that is left to
// set_lineage_head. For example, if c1 exists without a head file, creating c2 writes a head
// naming c1 and leaves it there.
Result<void> create_checkpoint_sync(const fs::path& root, const WorkspaceLease& lease,
                                    const WorkspaceCheckpointRecord& record) {
    const auto& summary = record.summary;
    TRY(validate(lease.workspace_id, "workspace_id"));
    TRY(validate(summary.workspace_id, "workspace_id"));
    TRY(validate(summary.checkpoint_id, "checkpoint_id"));
    // The source id is checked for its form alone; no lookup tells whether that checkpoint exists.
    if (record.source_checkpoint_id) TRY(validate(*record.source_checkpoint_id, "source_checkpoint_id"));
    // The directory and the disk come from the lease while the record carries its own workspace
    // id, so a mismatch would file one workspace's disk under a record that names another.
    if (summary.workspace_id != lease.workspace_id) {
        return std::unexpected(host::invalid_configuration_error(fmt::format(
            "checkpoint workspace {} does not match lease {}", summary.workspace_id, lease.workspace_id)));
    }
    // A lineage without a head file gets one naming the newest checkpoint before this one.
    TRY(ensure_lineage_head_sync(root, lease.workspace_id));
    const auto directory = checkpoint_dir(root, lease.workspace_id, summary.checkpoint_id);
    TRY(make_checkpoint_directory(directory));
    TRY(copy_workspace_disk(lease.disk_path, directory / kDiskFileName, "checkpoint"));
    // The record comes last: until it exists the directory is not a checkpoint.
    const auto text =
        TRY(host::with_json_context(host::json::encode_pretty(record), "encoding workspace metadata"));
    return host::replace_file(directory / kRecordFileName, text, "writing workspace metadata", 0600,
                              base::Permissions::Exact);
}

// Removing a checkpoint whose directory is absent succeeds, so a removal can be repeated. The head
// file is not touched: a caller that removes the current checkpoint has to set the head itself.
Result<void> remove_checkpoint_dir_sync(const fs::path& root, const std::string& workspace_id,
                                        const std::string& checkpoint_id) {
    TRY(validate(workspace_id, "workspace_id"));
    TRY(validate(checkpoint_id, "checkpoint_id"));
    const auto directory = checkpoint_dir(root, workspace_id, checkpoint_id);
    if (!TRY(host::path_exists(directory, "checking checkpoint directory"))) return {};
    // The record goes first: a removal that stops half-way leaves no listed checkpoint without its
    // disk copy.
    if (::unlink((directory / kRecordFileName).c_str()) != 0 && errno != ENOENT) {
        // ENOENT is let through because a creation or removal that stopped half-way leaves a
        // directory without a record, and the rest of it still has to go.
        return io_failure("removing checkpoint directory", errno);
    }
    // The error_code overload reports a failure as a value, which becomes a Result instead of an
    // exception.
    std::error_code error;
    fs::remove_all(directory, error);
    if (error) return io_failure("removing checkpoint directory", error.value());
    return {};
}

// Looks for the record file and not the directory, so a half-made checkpoint gives nullopt, as an
// unknown id does.
Result<std::optional<WorkspaceCheckpointRecord>> get_checkpoint_sync(const fs::path& root,
                                                                     const std::string& workspace_id,
                                                                     const std::string& checkpoint_id) {
    TRY(validate(workspace_id, "workspace_id"));
    TRY(validate(checkpoint_id, "checkpoint_id"));
    const auto path = checkpoint_record_path(root, workspace_id, checkpoint_id);
    if (!TRY(host::path_exists(path, "checking checkpoint record"))) return std::nullopt;
    return TRY(read_checkpoint_record(path));
}

}  // namespace

// Composes the path without touching the disk or checking the id. The path operator discards the
// left side when the right one is absolute, so callers must validate the id first.
fs::path lineage_dir(const fs::path& checkpoints_root, std::string_view workspace_id) {
    return checkpoints_root / workspace_id;
}

fs::path lineage_head_path(const fs::path& checkpoints_root, std::string_view workspace_id) {
    return lineage_dir(checkpoints_root, workspace_id) / kHeadFileName;
}

fs::path checkpoint_dir(const fs::path& checkpoints_root, std::string_view workspace_id,
                        std::string_view checkpoint_id) {
    return lineage_dir(checkpoints_root, workspace_id) / checkpoint_id;
}

fs::path checkpoint_record_path(const fs::path& checkpoints_root, std::string_view workspace_id,
                                std::string_view checkpoint_id) {
    return checkpoint_dir(checkpoints_root, workspace_id, checkpoint_id) / kRecordFileName;
}

// Must name the same file that create_checkpoint_sync writes, since copy_checkpoint_disk reads it
// back from here.
fs::path checkpoint_disk_path(const fs::path& checkpoints_root, std::string_view workspace_id,
                              std::string_view checkpoint_id) {
    return checkpoint_dir(checkpoints_root, workspace_id, checkpoint_id) / kDiskFileName;
}

// Orders oldest first, with the id breaking ties: at equal times "c10" comes before "c9", because
// '1' is less than '9'. This order decides which checkpoint is newest and which ones a rollback
// removes.
bool checkpoint_list_less(const WorkspaceCheckpointRecord& a, const WorkspaceCheckpointRecord& b) {
    if (a.summary.created_at_ms != b.summary.created_at_ms)
        return a.summary.created_at_ms < b.summary.created_at_ms;
    // std::string compares as unsigned bytes, a proper prefix first.
    return a.summary.checkpoint_id < b.summary.checkpoint_id;
}

// Expects a validated workspace id. A missing lineage directory gives an empty list, while one
// record that cannot be read or decoded fails the whole listing.
Result<std::vector<WorkspaceCheckpointRecord>> list_checkpoint_records(const fs::path& checkpoints_root,
                                                                       std::string_view workspace_id) {
    std::vector<WorkspaceCheckpointRecord> records;
    const auto directory = lineage_dir(checkpoints_root, workspace_id);
    if (!TRY(host::path_exists(directory, "checking workspace checkpoints"))) return records;

    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error) return io_failure("reading workspace checkpoints", error.value());
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        // The status is that of the entry itself, so a symbolic link to a directory is skipped
        // below as a non-directory.
        const auto status = entries->symlink_status(error);
        // An entry gone since it was listed (a concurrent writer's temporary file renamed into
        // place, a checkpoint being removed) is no longer part of the lineage.
        if (error == std::errc::no_such_file_or_directory) {
            error.clear();
            continue;
        }
        if (error) return io_failure("reading workspace checkpoint entry type", error.value());
        // Passes over plain files such as the head file, which lies beside the checkpoint
        // directories.
        if (!fs::is_directory(status)) continue;
        const auto record_path = entries->path() / kRecordFileName;
        if (!TRY(host::path_exists(record_path, "checking checkpoint record"))) continue;
        records.push_back(TRY(read_checkpoint_record(record_path)));
    }
    // A failed increment turns the iterator into the end iterator, so the loop can finish as if it
    // were complete. This check keeps a partial list from being returned as a full one.
    if (error) return io_failure("iterating workspace checkpoints", error.value());
    // Directory iteration has no defined order, and newest_id and the rollback loop depend on a
    // fixed one.
    std::stable_sort(records.begin(), records.end(), checkpoint_list_less);
    return records;
}

Result<WorkspaceCheckpointRecord> read_checkpoint_record(const fs::path& path) {
    const auto text = TRY(host::read_text_file(path, "reading workspace metadata"));
    return host::with_json_context(host::decode_checkpoint_record(text), "decoding workspace metadata");
}

// Writing nullopt still creates a head file, which from then on keeps readers from falling back to
// the newest checkpoint.
Result<void> write_lineage_head(const fs::path& path, const std::optional<std::string>& head) {
    const auto text = TRY(host::with_json_context(host::json::encode_pretty(host::WorkspaceLineageHead{head}),
                                                  "encoding workspace metadata"));
    return host::replace_file(path, text, "writing workspace metadata", 0600, base::Permissions::Exact);
}

// The label goes into the error context: "checkpoint" gives "copying disk for checkpoint".
Result<void> copy_workspace_disk(const fs::path& source, const fs::path& destination,
                                 std::string_view label) {
    return detail::copy_file_keeping_holes(source, destination, fmt::format("copying disk for {}", label));
}

// An existing head is left as it is, so repeated calls change nothing. create_checkpoint_sync has
// to call this before its own record exists, or the new checkpoint would be taken as the newest.
Result<void> ensure_lineage_head_sync(const fs::path& checkpoints_root, std::string_view workspace_id) {
    TRY(validate(workspace_id, "workspace_id"));
    TRY(make_checkpoint_directory(lineage_dir(checkpoints_root, workspace_id)));
    const auto head_path = lineage_head_path(checkpoints_root, workspace_id);
    if (TRY(host::path_exists(head_path, "checking workspace checkpoint head"))) return {};
    return write_lineage_head(head_path,
                              newest_id(TRY(list_checkpoint_records(checkpoints_root, workspace_id))));
}

Task<Result<std::vector<WorkspaceCheckpointRecord>>> list_checkpoints(asio::thread_pool& pool,
                                                                      fs::path checkpoints_root,
                                                                      std::string workspace_id) {
    // The closure owns its copies, so the work does not depend on the caller's strings. The return
    // type is spelled out because a lambda with a deduced type needs the same type from each
    // return, including the early one inside TRY.
    auto work = [root = std::move(checkpoints_root),
                 workspace_id = std::move(workspace_id)]() -> Result<std::vector<WorkspaceCheckpointRecord>> {
        TRY(validate(workspace_id, "workspace_id"));
        return list_checkpoint_records(root, workspace_id);
    };
    co_return co_await host::run_blocking(pool, "reading workspace checkpoints", std::move(work));
}

Task<Result<std::optional<WorkspaceCheckpointRecord>>> get_checkpoint(asio::thread_pool& pool,
                                                                      fs::path checkpoints_root,
                                                                      std::string workspace_id,
                                                                      std::string checkpoint_id) {
    auto work = [root = std::move(checkpoints_root), workspace_id = std::move(workspace_id),
                 checkpoint_id = std::move(checkpoint_id)] {
        return get_checkpoint_sync(root, workspace_id, checkpoint_id);
    };
    co_return co_await host::run_blocking(pool, "checking checkpoint record", std::move(work));
}

Task<Result<void>> create_checkpoint(asio::thread_pool& pool, fs::path checkpoints_root, WorkspaceLease lease,
                                     WorkspaceCheckpointRecord record) {
    // The lease moves into the closure along with the record, so it lasts as long as the copy that
    // reads its disk path.
    auto work = [root = std::move(checkpoints_root), lease = std::move(lease), record = std::move(record)] {
        return create_checkpoint_sync(root, lease, record);
    };
    co_return co_await host::run_blocking(pool, "copying disk for checkpoint", std::move(work));
}

Task<Result<void>> remove_checkpoint_dir(asio::thread_pool& pool, fs::path checkpoints_root,
                                         std::string workspace_id, std::string checkpoint_id) {
    auto work = [root = std::move(checkpoints_root), workspace_id = std::move(workspace_id),
                 checkpoint_id = std::move(checkpoint_id)] {
        return remove_checkpoint_dir_sync(root, workspace_id, checkpoint_id);
    };
    co_return co_await host::run_blocking(pool, "removing checkpoint directory", std::move(work));
}

Task<Result<std::optional<std::string>>> read_lineage_head(asio::thread_pool& pool, fs::path checkpoints_root,
                                                           std::string workspace_id) {
    auto work = [root = std::move(checkpoints_root), workspace_id = std::move(workspace_id)] {
        return read_lineage_head_sync(root, workspace_id);
    };
    co_return co_await host::run_blocking(pool, "reading workspace metadata", std::move(work));
}

Task<Result<void>> set_lineage_head(asio::thread_pool& pool, fs::path checkpoints_root,
                                    std::string workspace_id, std::optional<std::string> head) {
    auto work = [root = std::move(checkpoints_root), workspace_id = std::move(workspace_id),
                 head = std::move(head)] { return set_lineage_head_sync(root, workspace_id, head); };
    co_return co_await host::run_blocking(pool, "writing workspace metadata", std::move(work));
}

Task<Result<void>> ensure_lineage_head(asio::thread_pool& pool, fs::path checkpoints_root,
                                       std::string workspace_id) {
    auto work = [root = std::move(checkpoints_root), workspace_id = std::move(workspace_id)] {
        return ensure_lineage_head_sync(root, workspace_id);
    };
    co_return co_await host::run_blocking(pool, "writing workspace metadata", std::move(work));
}

// Copies through a temporary sibling, so a failure before the final rename leaves the old
// destination intact. The checkpoint's record is not consulted; restore_checkpoint_disk looks it
// up beforehand.
Task<Result<void>> copy_checkpoint_disk(asio::thread_pool& pool, fs::path checkpoints_root,
                                        std::string workspace_id, std::string checkpoint_id,
                                        fs::path destination) {
    auto work = [root = std::move(checkpoints_root), workspace_id = std::move(workspace_id),
                 checkpoint_id = std::move(checkpoint_id),
                 destination = std::move(destination)]() -> Result<void> {
        TRY(validate(workspace_id, "workspace_id"));
        TRY(validate(checkpoint_id, "checkpoint_id"));
        return copy_workspace_disk(checkpoint_disk_path(root, workspace_id, checkpoint_id), destination,
                                   "checkpoint workspace");
    };
    co_return co_await host::run_blocking(pool, "copying disk for checkpoint workspace", std::move(work));
}

}  // namespace tavrok::workspace

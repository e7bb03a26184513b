#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/enums.hpp"

namespace tavrok::host {

// One workspace entry as the guest reports it.
struct FileNode {
    std::string path;
    FileKind kind = FileKind::File;
    std::uint64_t size = 0;
    std::optional<std::string> digest;  // stands for the content; only compared for equality
    std::optional<std::string> target;  // where a symbolic link points

    bool operator==(const FileNode&) const = default;
};

// The bytes of one file read from a BOX.
struct ReadFileResult {
    std::string path;
    std::vector<std::uint8_t> data;
    bool truncated = false;

    bool operator==(const ReadFileResult&) const = default;
};

// One path that differs between two workspace snapshots.
struct WorkspaceChange {
    std::string path;
    ChangeKind kind = ChangeKind::Added;
    std::optional<FileKind> kind_after;  // absent for a deleted path

    bool operator==(const WorkspaceChange&) const = default;
};

// A workspace snapshot: entries by path, ordered by the unsigned bytes of the path ("B" < "a" <
// "a/b" < "a0"); std::char_traits<char> compares as unsigned char, so std::less is that order.
using SnapshotMap = std::map<std::string, FileNode>;

// The entries of a snapshot keyed by their own path; of several entries with one path the last
// in the list wins.
SnapshotMap collect_file_map(std::vector<FileNode> entries);

// Every path that differs between two snapshots, in ascending path order.
std::vector<WorkspaceChange> diff_workspace_snapshots(const SnapshotMap& before, const SnapshotMap& after);

}  // namespace tavrok::host

#include "host/records/file_records.hpp"

namespace tavrok::host {

SnapshotMap collect_file_map(std::vector<FileNode> entries) {
    SnapshotMap map;
    // Assigning in list order lets a later entry replace an earlier one with the same path.
    for (auto& entry : entries) {
        std::string key = entry.path;
        map.insert_or_assign(std::move(key), std::move(entry));
    }
    return map;
}

std::vector<WorkspaceChange> diff_workspace_snapshots(const SnapshotMap& before, const SnapshotMap& after) {
    std::vector<WorkspaceChange> changes;
    // One merge pass over both ordered maps visits every path once, in order, so the result
    // needs no sort.
    auto b = before.begin();
    auto a = after.begin();
    const auto less = before.key_comp();
    while (b != before.end() || a != after.end()) {
        if (a == after.end() || (b != before.end() && less(b->first, a->first))) {
            changes.push_back(WorkspaceChange{b->first, ChangeKind::Deleted, std::nullopt});
            ++b;
        } else if (b == before.end() || less(a->first, b->first)) {
            changes.push_back(WorkspaceChange{a->first, ChangeKind::Added, a->second.kind});
            ++a;
        } else {
            const FileNode& old_node = b->second;
            const FileNode& new_node = a->second;
            if (old_node.kind != new_node.kind) {
                changes.push_back(WorkspaceChange{a->first, ChangeKind::TypeChanged, new_node.kind});
            } else if (old_node != new_node) {
                changes.push_back(WorkspaceChange{a->first, ChangeKind::Modified, new_node.kind});
            }
            ++b;
            ++a;
        }
    }
    return changes;
}

}  // namespace tavrok::host

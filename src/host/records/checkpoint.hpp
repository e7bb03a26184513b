#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json/types.hpp"
#include "host/records/file_records.hpp"

namespace tavrok::host {

// Identity, label, free metadata and creation time of one checkpoint.
struct WorkspaceCheckpointSummary {
    std::string checkpoint_id;
    std::string workspace_id;
    std::optional<std::string> name;
    json::StringMap metadata;  // ordered by key bytes; an absent key reads as empty
    std::uint64_t created_at_ms = 0;

    bool operator==(const WorkspaceCheckpointSummary&) const = default;
};

// A checkpoint's stored record ("record.json"): its summary, the lineage head it was taken on top
// of (never rewritten, so it may name a deleted checkpoint) and its changes in path order.
struct WorkspaceCheckpointRecord {
    WorkspaceCheckpointSummary summary;
    std::optional<std::string> source_checkpoint_id;
    std::vector<WorkspaceChange> changes;

    bool operator==(const WorkspaceCheckpointRecord&) const = default;
};

// The content of a workspace's "head.json".
struct WorkspaceLineageHead {
    std::optional<std::string> head_checkpoint_id;

    bool operator==(const WorkspaceLineageHead&) const = default;
};

// Readers straight from a stored text (every refusal positioned).
json::Decoded<WorkspaceCheckpointRecord> decode_checkpoint_record(std::string_view text);
json::Decoded<WorkspaceLineageHead> decode_lineage_head(std::string_view text);

}  // namespace tavrok::host

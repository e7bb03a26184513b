/*
 * Decodes checkpoint records and lineage heads from stored text through the generic decoder, which
 * takes their keys from the schemas header.
 */
#include "host/records/checkpoint.hpp"

#include "host/schemas.hpp"

namespace tavrok::host {

json::Decoded<WorkspaceCheckpointRecord> decode_checkpoint_record(std::string_view text) {
    return json::decode_stored<WorkspaceCheckpointRecord>(text);
}

json::Decoded<WorkspaceLineageHead> decode_lineage_head(std::string_view text) {
    return json::decode_stored<WorkspaceLineageHead>(text);
}

}  // namespace tavrok::host

/*
 * Turns stored text into BOX records, limits and usage figures, and records back into text. The
 * conversions hand over to the generic JSON codec, which learns keys and field order from the
 * specializations in host/schemas.hpp; the id lookup is a linear scan that gives false for an
 * empty list.
 */
#include "host/records/box_record.hpp"

#include <algorithm>

#include "host/schemas.hpp"

namespace tavrok::host {

bool contains_box(std::span<const BoxRecord> records, const Uuid& box_id) {
    return std::ranges::any_of(records, [&](const BoxRecord& record) { return record.box_id == box_id; });
}

json::Decoded<BoxRecord> decode_box_record(std::string_view text) {
    return json::decode_stored<BoxRecord>(text);
}

json::Decoded<BoxSettings> deserialize_box_settings(std::string_view text) {
    return json::decode_stored<BoxSettings>(text);
}

json::Decoded<BoxRuntimeUsage> deserialize_box_runtime_usage(std::string_view text) {
    return json::decode_stored<BoxRuntimeUsage>(text);
}

std::expected<std::string, JsonError> encode_box_record(const BoxRecord& record, json::Layout layout) {
    return json::encode(record, layout);
}

}  // namespace tavrok::host

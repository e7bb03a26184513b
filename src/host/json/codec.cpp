/*
 * Decodes parsed JSON values into strings, booleans, paths, UUIDs, bounded integers, string maps
 * and enum tags, and words the errors for values that don't fit. The readers return at the first
 * fault and place it through the DecodeContext; match_tag and TagScanner return plain text,
 * leaving the position to their caller. For an enum, read_enum_tag finds the tag and hands back
 * its payload, which the caller then reads or passes to check_unit_payload. The context's dialect
 * decides how those two judge and word a bad shape.
 */
#include "host/json/codec.hpp"

#include <fmt/format.h>

namespace tavrok::host::json {

// Without a position to report, line and column are 0, which JsonError::text renders as the bare
// message.
JsonError DecodeContext::fail(std::string message, std::size_t index) const {
    if (!positioned()) return JsonError{std::move(message), 0, 0};
    return error_at(source_, index, std::move(message));
}

std::string invalid_type(const JsonValue& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found.describe(), expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", count, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// One tag stands alone, two are joined by "or", and three read "one of `a`, `b`, `c`".
std::string expected_tags(std::span<const std::string_view> tags) {
    if (tags.size() == 1) return fmt::format("`{}`", tags[0]);
    if (tags.size() == 2) return fmt::format("`{}` or `{}`", tags[0], tags[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", tags[i]);
    }
    return out;
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> tags) {
    return fmt::format("unknown variant `{}`, expected {}", found, expected_tags(tags));
}

std::string elements_in_sequence(std::size_t count) {
    return fmt::format("{} {} in sequence", count, count == 1 ? "element" : "elements");
}

Decoded<std::string> JsonCodec<std::string>::read(const JsonValue& v, const DecodeContext& ctx) {
    if (!v.is_string()) return std::unexpected(ctx.fail_at(v, invalid_type(v, "a string")));
    return v.as_string();
}

Decoded<bool> JsonCodec<bool>::read(const JsonValue& v, const DecodeContext& ctx) {
    if (v.kind() != JsonValue::Kind::Boolean)
        return std::unexpected(ctx.fail_at(v, invalid_type(v, "a boolean")));
    return v.as_boolean();
}

Decoded<std::filesystem::path> JsonCodec<std::filesystem::path>::read(const JsonValue& v,
                                                                      const DecodeContext& ctx) {
    if (!v.is_string()) return std::unexpected(ctx.fail_at(v, invalid_type(v, "path string")));
    return std::filesystem::path(v.as_string());
}

Decoded<Uuid> JsonCodec<Uuid>::read(const JsonValue& v, const DecodeContext& ctx) {
    if (!v.is_string()) return std::unexpected(ctx.fail_at(v, invalid_type(v, "a formatted UUID string")));
    auto uuid = Uuid::parse(v.as_string());
    if (!uuid) return std::unexpected(ctx.fail_at(v, "UUID parsing failed: " + uuid.error()));
    return *uuid;
}

// Accepts 0 to max, so one reader can serve several widths: with max 255, the number 256 gives
// "invalid value: integer `256`" followed by the expected text. A value that is no integer is an
// invalid type instead.
Decoded<std::uint64_t> read_unsigned(const JsonValue& v, const DecodeContext& ctx, std::uint64_t max,
                                     std::string_view expected) {
    switch (v.kind()) {
        case JsonValue::Kind::Unsigned:
            if (v.as_unsigned() > max) {
                return std::unexpected(
                    ctx.fail_at(v, invalid_value(fmt::format("integer `{}`", v.as_unsigned()), expected)));
            }
            return v.as_unsigned();
        // A Signed value is refused whatever its number, so a non-negative one must arrive as
        // Unsigned to be accepted.
        case JsonValue::Kind::Signed:
            return std::unexpected(
                ctx.fail_at(v, invalid_value(fmt::format("integer `{}`", v.as_signed()), expected)));
        default:
            return std::unexpected(ctx.fail_at(v, invalid_type(v, expected)));
    }
}

// Integers arrive in two kinds, and both are held to the range min to max. max must not be
// negative, because the cast in the Unsigned case would turn it into a huge bound.
Decoded<std::int64_t> read_signed(const JsonValue& v, const DecodeContext& ctx, std::int64_t min,
                                  std::int64_t max, std::string_view expected) {
    switch (v.kind()) {
        case JsonValue::Kind::Unsigned:
            // The comparison is done unsigned, before the cast to a signed type: with max
            // 2147483647, the number 2147483648 is refused here, and 2^63 can't reach the cast and
            // turn negative.
            if (v.as_unsigned() > static_cast<std::uint64_t>(max)) {
                return std::unexpected(
                    ctx.fail_at(v, invalid_value(fmt::format("integer `{}`", v.as_unsigned()), expected)));
            }
            return static_cast<std::int64_t>(v.as_unsigned());
        case JsonValue::Kind::Signed:
            if (v.as_signed() < min || v.as_signed() > max) {
                return std::unexpected(
                    ctx.fail_at(v, invalid_value(fmt::format("integer `{}`", v.as_signed()), expected)));
            }
            return v.as_signed();
        default:
            return std::unexpected(ctx.fail_at(v, invalid_type(v, expected)));
    }
}

void JsonCodec<StringMap>::write(JsonWriter& w, const StringMap& map) {
    w.begin_object();
    for (const auto& [key, value] : map) {
        w.key(key);
        w.string(value);
    }
    w.end_object();
}

Decoded<StringMap> JsonCodec<StringMap>::read(const JsonValue& v, const DecodeContext& ctx) {
    if (!v.is_object()) return std::unexpected(ctx.fail_at(v, invalid_type(v, "a map")));
    StringMap out;
    for (const auto& member : v.members()) {
        // One value that isn't a string fails the whole map; no partial map is returned.
        auto value = JsonCodec<std::string>::read(member.value, ctx);
        if (!value) return std::unexpected(std::move(value).error());
        // If a key occurs again among the members, the later value overwrites the earlier one.
        out.insert_or_assign(member.key, std::move(*value));
    }
    return out;
}

namespace {

// Compares exactly, case included. The position found is the enum's index, so reordering tags
// changes what it means.
std::optional<std::size_t> find_tag(std::string_view text, std::span<const std::string_view> tags) {
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == text) return i;
    }
    return std::nullopt;
}

}  // namespace

// Takes "t" or {"t": payload}. The returned payload points into v, so v must outlive the EnumTag;
// nullptr means a bare string and stays distinct from a payload of JSON null.
Decoded<EnumTag> read_enum_tag(const JsonValue& v, const DecodeContext& ctx,
                               std::span<const std::string_view> tags) {
    if (v.is_string()) {
        auto index = find_tag(v.as_string(), tags);
        if (!index) return std::unexpected(ctx.fail_at(v, unknown_variant(v.as_string(), tags)));
        return EnumTag{*index, nullptr};
    }
    if (ctx.dialect() == Dialect::StoredFile) {
        // Text rules: only a tag string or an object whose one key is a tag.
        if (!v.is_object() || v.members().size() != 1) {
            return std::unexpected(ctx.fail("expected value", v.begin() + 1));
        }
    } else {
        if (!v.is_object()) return std::unexpected(ctx.fail_at(v, invalid_type(v, "string or map")));
        if (v.members().size() != 1) {
            return std::unexpected(ctx.fail_at(v, invalid_value("map", "map with a single key")));
        }
    }
    // Both branches above have ensured exactly one member, so front() is valid.
    const JsonMember& member = v.members().front();
    auto index = find_tag(member.key, tags);
    // Placed at the end of the key, so that the error points to the unknown tag and not to its
    // payload.
    if (!index) return std::unexpected(ctx.fail(unknown_variant(member.key, tags), member.key_end));
    return EnumTag{*index, &member.value};
}

// A unit variant may come as a bare tag or with null. Beyond that StoredFile refuses every
// payload, while otherwise an empty object also passes, as in {"t": {}}.
std::expected<void, JsonError> check_unit_payload(const EnumTag& tag, const DecodeContext& ctx) {
    if (tag.payload == nullptr || tag.payload->is_null()) return {};
    if (ctx.dialect() == Dialect::StoredFile)
        return std::unexpected(ctx.fail("expected value", tag.payload->begin() + 1));
    if (tag.payload->is_object() && tag.payload->members().empty()) return {};
    return std::unexpected(ctx.fail_at(*tag.payload, invalid_type(*tag.payload, "unit")));
}

// A nested tag may also be a number, the variant's index: with three tags, 2 is accepted and 3
// gives "invalid value: integer `3`, expected variant index 0 <= i < 3".
std::expected<std::size_t, std::string> match_tag(const JsonValue& tag,
                                                  std::span<const std::string_view> tags, TagPlace place) {
    if (tag.is_string()) {
        auto index = find_tag(tag.as_string(), tags);
        if (!index) return std::unexpected(unknown_variant(tag.as_string(), tags));
        return *index;
    }
    if (place == TagPlace::Nested && tag.kind() == JsonValue::Kind::Unsigned) {
        if (tag.as_unsigned() >= tags.size()) {
            return std::unexpected(invalid_value(fmt::format("integer `{}`", tag.as_unsigned()),
                                                 fmt::format("variant index 0 <= i < {}", tags.size())));
        }
        return static_cast<std::size_t>(tag.as_unsigned());
    }
    return std::unexpected(invalid_type(tag, "variant identifier"));
}

namespace detail {

std::string tagged_enum_text(std::string_view name) { return fmt::format("internally tagged enum {}", name); }

}  // namespace detail

// An empty string means no fault, here and in the two methods below. This step only marks the tag
// key as seen; on_member matches its value.
std::string TagScanner::on_key(std::string_view key) {
    if (key != tag_key_) return {};
    if (seen_) return duplicate_field(tag_key_);
    seen_ = true;
    return {};
}

// Once an index is set, later values are skipped, so the first matched tag stands.
std::string TagScanner::on_member(std::string_view key, const JsonValue& value) {
    if (key != tag_key_ || index_) return {};
    auto matched = match_tag(value, tags_, TagPlace::TopLevel);
    if (!matched) return std::move(matched).error();
    index_ = *matched;
    return {};
}

// In array form the first element is the tag; with arrays_ off it is ignored and index_ is left
// alone.
std::string TagScanner::on_first_element(const JsonValue& value) {
    if (!arrays_) return {};
    auto matched = match_tag(value, tags_, TagPlace::TopLevel);
    if (!matched) return std::move(matched).error();
    index_ = *matched;
    return {};
}

}  // namespace tavrok::host::json

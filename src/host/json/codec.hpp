#pragma once

// Declarative JSON forms of records and tagged messages.
//
// A record type R describes itself with a RecordSchema<R> specialisation (its name and its fields
// in declaration order); a tagged message type (a std::variant of records) with a MessageSchema.
// From these, one generic reader and writer serve every record, in three reading dialects:
//
//  - StoredFile: records read straight from a file's text. Every refusal carries its position; a
//    record may be an array of its values (too many values: "trailing characters"); a value
//    enumeration is a tag or a one-key object with null, anything else "expected value".
//  - Message: BOX API frames. The frame is read whole first; refusals found in the body carry no
//    position; arrays may be too short only down to positions with an array default; too long
//    arrays give "N elements in sequence"; nested tags may be variant indexes.
//  - GuestLine: guest RPC events. Like Message, but every record and the line itself must be an
//    object.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "host/error.hpp"
#include "host/json/reader.hpp"
#include "host/json/types.hpp"
#include "host/json/value.hpp"
#include "host/json/writer.hpp"
#include "host/uuid.hpp"

namespace tavrok::host::json {

enum class Dialect { StoredFile, Message, GuestLine };

// What a reader needs besides the value: the dialect's rules and, for text that is to carry
// positions, the text itself.
class DecodeContext {
public:
    explicit DecodeContext(Dialect dialect, std::string_view source = {})
        : dialect_(dialect), source_(source) {}

    Dialect dialect() const { return dialect_; }
    bool positioned() const { return dialect_ == Dialect::StoredFile && !source_.empty(); }
    // A refusal, positioned after `index` examined bytes when this context carries positions.
    JsonError fail(std::string message, std::size_t index) const;
    // A refusal found at the end of `value`.
    JsonError fail_at(const JsonValue& value, std::string message) const {
        return fail(std::move(message), value.end());
    }

private:
    Dialect dialect_;
    std::string_view source_;
};

// Refusal texts.
std::string invalid_type(const JsonValue& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view found, std::span<const std::string_view> tags);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_tags(std::span<const std::string_view> tags);
// "0 elements in sequence", "1 element in sequence", ...
std::string elements_in_sequence(std::size_t count);

// ---------------------------------------------------------------------------------------------
// Codecs of field types. Each has
//   static void write(JsonWriter&, const T&);
//   static Decoded<T> read(const JsonValue&, const DecodeContext&);

template <typename T, typename = void>
struct JsonCodec;

template <>
struct JsonCodec<std::string> {
    static void write(JsonWriter& w, const std::string& value) { w.string(value); }
    static Decoded<std::string> read(const JsonValue& v, const DecodeContext& ctx);
};

template <>
struct JsonCodec<bool> {
    static void write(JsonWriter& w, bool value) { w.boolean(value); }
    static Decoded<bool> read(const JsonValue& v, const DecodeContext& ctx);
};

template <>
struct JsonCodec<std::filesystem::path> {
    static void write(JsonWriter& w, const std::filesystem::path& value) { w.path(value.native()); }
    static Decoded<std::filesystem::path> read(const JsonValue& v, const DecodeContext& ctx);
};

template <>
struct JsonCodec<Uuid> {
    static void write(JsonWriter& w, const Uuid& value) { w.string(value.hyphenated()); }
    static Decoded<Uuid> read(const JsonValue& v, const DecodeContext& ctx);
};

// Reads an unsigned integer of at most `max`, named `expected` in refusals.
Decoded<std::uint64_t> read_unsigned(const JsonValue& v, const DecodeContext& ctx, std::uint64_t max,
                                     std::string_view expected);
Decoded<std::int64_t> read_signed(const JsonValue& v, const DecodeContext& ctx, std::int64_t min,
                                  std::int64_t max, std::string_view expected);

template <typename T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

template <typename T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static void write(JsonWriter& w, T value) {
        if constexpr (std::is_signed_v<T>) {
            w.signed_integer(value);
        } else {
            w.unsigned_integer(value);
        }
    }
    static Decoded<T> read(const JsonValue& v, const DecodeContext& ctx) {
        if constexpr (std::is_signed_v<T>) {
            auto n = read_signed(v, ctx, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 integer_name<T>());
            if (!n) return std::unexpected(std::move(n).error());
            return static_cast<T>(*n);
        } else {
            auto n = read_unsigned(v, ctx, std::numeric_limits<T>::max(), integer_name<T>());
            if (!n) return std::unexpected(std::move(n).error());
            return static_cast<T>(*n);
        }
    }
};

template <typename T>
struct JsonCodec<std::optional<T>> {
    static void write(JsonWriter& w, const std::optional<T>& value) {
        if (value) {
            JsonCodec<T>::write(w, *value);
        } else {
            w.null();
        }
    }
    static Decoded<std::optional<T>> read(const JsonValue& v, const DecodeContext& ctx) {
        if (v.is_null()) return std::optional<T>{};
        auto inner = JsonCodec<T>::read(v, ctx);
        if (!inner) return std::unexpected(std::move(inner).error());
        return std::optional<T>(std::move(*inner));
    }
};

template <typename T>
struct JsonCodec<std::vector<T>> {
    static void write(JsonWriter& w, const std::vector<T>& values) {
        w.begin_array();
        for (const auto& value : values) JsonCodec<T>::write(w, value);
        w.end_array();
    }
    static Decoded<std::vector<T>> read(const JsonValue& v, const DecodeContext& ctx) {
        if (!v.is_array()) return std::unexpected(ctx.fail_at(v, invalid_type(v, "a sequence")));
        std::vector<T> out;
        out.reserve(v.items().size());
        for (const auto& item : v.items()) {
            auto element = JsonCodec<T>::read(item, ctx);
            if (!element) return std::unexpected(std::move(element).error());
            out.push_back(std::move(*element));
        }
        return out;
    }
};

template <>
struct JsonCodec<StringMap> {
    static void write(JsonWriter& w, const StringMap& map);
    static Decoded<StringMap> read(const JsonValue& v, const DecodeContext& ctx);
};

// ---------------------------------------------------------------------------------------------
// Value enumerations: an enum whose values are 0..N-1 in declaration order, with
//   template <> struct EnumSchema<E> { static constexpr std::array<std::string_view, N> tags{...}; };

template <typename E>
struct EnumSchema;

template <typename E>
concept ValueEnum = std::is_enum_v<E> && requires {
    EnumSchema<E>::tags;
};

// The tag that a one-key object or a string names, before its payload is looked at.
struct EnumTag {
    std::size_t index;
    const JsonValue* payload;  // null for the string form
};

// Reads the tag part of an enum value by the dialect's rules; the payload is left to the caller.
Decoded<EnumTag> read_enum_tag(const JsonValue& v, const DecodeContext& ctx,
                               std::span<const std::string_view> tags);
// Checks the payload of a variant without data.
std::expected<void, JsonError> check_unit_payload(const EnumTag& tag, const DecodeContext& ctx);

template <ValueEnum E>
struct JsonCodec<E> {
    static void write(JsonWriter& w, E value) {
        w.string(EnumSchema<E>::tags[static_cast<std::size_t>(value)]);
    }
    static Decoded<E> read(const JsonValue& v, const DecodeContext& ctx) {
        auto tag = read_enum_tag(v, ctx, EnumSchema<E>::tags);
        if (!tag) return std::unexpected(std::move(tag).error());
        if (auto unit = check_unit_payload(*tag, ctx); !unit) return std::unexpected(std::move(unit).error());
        return static_cast<E>(tag->index);
    }
};

template <ValueEnum E>
constexpr std::string_view enum_tag(E value) {
    return EnumSchema<E>::tags[static_cast<std::size_t>(value)];
}

// ---------------------------------------------------------------------------------------------
// Records.

enum FieldFlags : std::uint8_t {
    kNoFlags = 0,
    // A missing key reads as the type's default value instead of failing.
    kDefaultWhenMissing = 1,
    // In a message's array form, an array that ends before this position gives the default.
    kArrayDefault = 2,
};

template <typename M>
struct MemberTraits;
template <typename C, typename T>
struct MemberTraits<T C::*> {
    using Record = C;
    using Type = T;
};

template <auto Member>
struct Field {
    using Type = typename MemberTraits<decltype(Member)>::Type;
    static constexpr auto member = Member;
    std::string_view key;
    std::uint8_t flags = kNoFlags;
};

template <auto Member>
constexpr Field<Member> field(std::string_view key, std::uint8_t flags = kNoFlags) {
    return Field<Member>{key, flags};
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// template <> struct RecordSchema<R> {
//     static constexpr std::string_view name = "BoxRecord";   // or "BoxRequest::Ping"
//     static constexpr bool is_variant = false;                // true for a message's variant
//     static constexpr auto fields = std::make_tuple(field<&R::box_id>("box_id"), ...);
// };
template <typename R>
struct RecordSchema;

template <typename R>
concept Record = requires {
    RecordSchema<R>::fields;
};

template <typename R>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::decay_t<decltype(RecordSchema<R>::fields)>>;
}

template <typename R>
constexpr bool is_variant_record() {
    if constexpr (requires { RecordSchema<R>::is_variant; }) {
        return RecordSchema<R>::is_variant;
    } else {
        return false;
    }
}

// "struct BoxRecord", "struct variant BoxRequest::Ping"
template <typename R>
std::string record_description() {
    return std::string(is_variant_record<R>() ? "struct variant " : "struct ") +
           std::string(RecordSchema<R>::name);
}

// "struct BoxRecord with 11 elements", "struct variant BoxRequest::Ping with 1 element"
template <typename R>
std::string record_length_text() {
    constexpr std::size_t n = field_count<R>();
    return record_description<R>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

namespace detail {

template <typename R, std::size_t I>
std::expected<void, JsonError> read_field(R& out, const JsonValue& v, const DecodeContext& ctx) {
    const auto& f = std::get<I>(RecordSchema<R>::fields);
    using F = std::decay_t<decltype(f)>;
    auto value = JsonCodec<typename F::Type>::read(v, ctx);
    if (!value) return std::unexpected(std::move(value).error());
    out.*(F::member) = std::move(*value);
    return {};
}

template <typename R, std::size_t... I>
std::expected<void, JsonError> read_field_at([[maybe_unused]] std::size_t index, R& out, const JsonValue& v,
                                             const DecodeContext& ctx, std::index_sequence<I...>) {
    std::expected<void, JsonError> result;
    static_cast<void>(((index == I ? (result = read_field<R, I>(out, v, ctx), true) : false) || ...));
    return result;
}

template <typename R, std::size_t... I>
std::size_t find_field([[maybe_unused]] std::string_view key, std::index_sequence<I...>) {
    std::size_t found = sizeof...(I);
    static_cast<void>(((std::get<I>(RecordSchema<R>::fields).key == key ? (found = I, true) : false) || ...));
    return found;
}

// How a field that was not given settles: 0 missing (fails), 1 none/default.
template <typename R, std::size_t I>
bool field_may_be_missing() {
    const auto& f = std::get<I>(RecordSchema<R>::fields);
    using F = std::decay_t<decltype(f)>;
    return IsOptional<typename F::Type>::value || (f.flags & kDefaultWhenMissing) != 0;
}

template <typename R, std::size_t... I>
std::expected<void, JsonError> settle_missing([[maybe_unused]] const std::array<bool, sizeof...(I)>& seen,
                                              [[maybe_unused]] const JsonValue& v,
                                              [[maybe_unused]] const DecodeContext& ctx,
                                              std::index_sequence<I...>) {
    std::expected<void, JsonError> result;
    static_cast<void>(((!seen[I] && !field_may_be_missing<R, I>()
                            ? (result = std::unexpected(
                                   ctx.fail_at(v, missing_field(std::get<I>(RecordSchema<R>::fields).key))),
                               true)
                            : false) ||
                       ...));
    return result;
}

template <typename R, std::size_t... I>
bool array_default_at([[maybe_unused]] std::size_t index, std::index_sequence<I...>) {
    bool result = false;
    static_cast<void>(
        ((index == I ? (result = (std::get<I>(RecordSchema<R>::fields).flags & kArrayDefault) != 0, true)
                     : false) ||
         ...));
    return result;
}

}  // namespace detail

// Reads a record from a value: an object (the key `skip_key`, a message's tag, counts as unknown),
// or, where the dialect allows, an array of its values from element `array_skip` on.
template <Record R>
Decoded<R> read_record(const JsonValue& v, const DecodeContext& ctx, std::size_t array_skip = 0) {
    constexpr std::size_t n = field_count<R>();
    using Indexes = std::make_index_sequence<n>;
    R out{};
    if (v.is_object()) {
        std::array<bool, n> seen{};
        for (const auto& member : v.members()) {
            const std::size_t index = detail::find_field<R>(member.key, Indexes{});
            if (index == n) continue;
            if (seen[index]) return std::unexpected(ctx.fail(duplicate_field(member.key), member.key_end));
            seen[index] = true;
            if (auto read = detail::read_field_at<R>(index, out, member.value, ctx, Indexes{}); !read) {
                return std::unexpected(std::move(read).error());
            }
        }
        if (auto settled = detail::settle_missing<R>(seen, v, ctx, Indexes{}); !settled) {
            return std::unexpected(std::move(settled).error());
        }
        return out;
    }
    if (v.is_array() && ctx.dialect() != Dialect::GuestLine) {
        const auto& items = v.items();
        const std::size_t given = items.size() - std::min(array_skip, items.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= given) {
                if (ctx.dialect() == Dialect::Message && detail::array_default_at<R>(i, Indexes{})) continue;
                return std::unexpected(ctx.fail_at(v, invalid_length(i, record_length_text<R>())));
            }
            if (auto read = detail::read_field_at<R>(i, out, items[array_skip + i], ctx, Indexes{}); !read) {
                return std::unexpected(std::move(read).error());
            }
        }
        if (given > n) {
            if (ctx.dialect() == Dialect::StoredFile) {
                return std::unexpected(ctx.fail("trailing characters", items[array_skip + n].begin() + 1));
            }
            return std::unexpected(ctx.fail_at(v, invalid_length(given, elements_in_sequence(n))));
        }
        return out;
    }
    return std::unexpected(ctx.fail_at(v, invalid_type(v, record_description<R>())));
}

// Writes the record's members (without braces), in declaration order.
template <Record R>
void write_record_fields(JsonWriter& w, const R& record) {
    std::apply(
        [&](const auto&... f) {
            ((w.key(f.key), JsonCodec<typename std::decay_t<decltype(f)>::Type>::write(
                                w, record.*(std::decay_t<decltype(f)>::member))),
             ...);
        },
        RecordSchema<R>::fields);
}

template <Record R>
struct JsonCodec<R> {
    static void write(JsonWriter& w, const R& record) {
        w.begin_object();
        write_record_fields(w, record);
        w.end_object();
    }
    static Decoded<R> read(const JsonValue& v, const DecodeContext& ctx) { return read_record<R>(v, ctx); }
};

// ---------------------------------------------------------------------------------------------
// Tagged messages: a std::variant whose alternatives are records (RecordSchema with is_variant),
// described by
//   template <> struct MessageSchema<V> {
//       static constexpr std::string_view name = "BoxRequest";
//       static constexpr std::string_view tag_key = "type";
//       static constexpr std::array<std::string_view, N> tags{...};   // one per alternative
//   };

template <typename V>
struct MessageSchema;

template <typename V>
concept Message = requires {
    MessageSchema<V>::tags;
};

// The variant that a tag value names. Top-level tags must be strings; nested ones may also be
// variant indexes.
enum class TagPlace { TopLevel, Nested };
std::expected<std::size_t, std::string> match_tag(const JsonValue& tag,
                                                  std::span<const std::string_view> tags, TagPlace place);

namespace detail {

template <Message V, std::size_t... I>
Decoded<V> read_alternative(std::size_t index, const JsonValue& body, const DecodeContext& ctx,
                            std::size_t array_skip, std::index_sequence<I...>) {
    Decoded<V> result = std::unexpected(JsonError{});
    static_cast<void>(((index == I ? (
                                         result = [&]() -> Decoded<V> {
                                             auto alternative = read_record<std::variant_alternative_t<I, V>>(
                                                 body, ctx, array_skip);
                                             if (!alternative)
                                                 return std::unexpected(std::move(alternative).error());
                                             return V(std::in_place_index<I>, std::move(*alternative));
                                         }(),
                                         true)
                                   : false) ||
                       ...));
    return result;
}

template <Message V>
Decoded<V> read_body(std::size_t index, const JsonValue& body, const DecodeContext& ctx,
                     std::size_t array_skip) {
    return read_alternative<V>(index, body, ctx, array_skip,
                               std::make_index_sequence<std::variant_size_v<V>>{});
}

std::string tagged_enum_text(std::string_view name);

}  // namespace detail

// Reads a message nested in another one (its tag may be a variant index).
template <Message V>
Decoded<V> read_message(const JsonValue& v, const DecodeContext& ctx) {
    using S = MessageSchema<V>;
    if (v.is_object()) {
        std::optional<std::size_t> index;
        bool seen = false;
        for (const auto& member : v.members()) {
            if (member.key != S::tag_key) continue;
            if (seen) return std::unexpected(ctx.fail(duplicate_field(S::tag_key), member.key_end));
            seen = true;
            auto matched = match_tag(member.value, S::tags, TagPlace::Nested);
            if (!matched) return std::unexpected(ctx.fail_at(member.value, std::move(matched).error()));
            index = *matched;
        }
        if (!index) return std::unexpected(ctx.fail_at(v, missing_field(S::tag_key)));
        return detail::read_body<V>(*index, v, ctx, 0);
    }
    if (v.is_array() && ctx.dialect() != Dialect::GuestLine) {
        if (v.items().empty()) return std::unexpected(ctx.fail_at(v, missing_field(S::tag_key)));
        auto matched = match_tag(v.items().front(), S::tags, TagPlace::Nested);
        if (!matched) return std::unexpected(ctx.fail_at(v.items().front(), std::move(matched).error()));
        return detail::read_body<V>(*matched, v, ctx, 1);
    }
    return std::unexpected(ctx.fail_at(v, invalid_type(v, detail::tagged_enum_text(S::name))));
}

template <Message V>
void write_message(JsonWriter& w, const V& message) {
    w.begin_object();
    w.key(MessageSchema<V>::tag_key);
    w.string(MessageSchema<V>::tags[message.index()]);
    std::visit([&](const auto& alternative) { write_record_fields(w, alternative); }, message);
    w.end_object();
}

template <Message V>
struct JsonCodec<V> {
    static void write(JsonWriter& w, const V& message) { write_message(w, message); }
    static Decoded<V> read(const JsonValue& v, const DecodeContext& ctx) { return read_message<V>(v, ctx); }
};

// The tag scan of a whole frame or line: sees the tag as the text is read, so a fault of the tag
// and a fault of the text are reported in document order.
class TagScanner final : public TopLevelObserver {
public:
    TagScanner(std::string_view tag_key, std::span<const std::string_view> tags, bool arrays)
        : tag_key_(tag_key), tags_(tags), arrays_(arrays) {}

    std::string on_key(std::string_view key) override;
    std::string on_member(std::string_view key, const JsonValue& value) override;
    std::string on_first_element(const JsonValue& value) override;

    std::optional<std::size_t> index() const { return index_; }

private:
    std::string_view tag_key_;
    std::span<const std::string_view> tags_;
    bool arrays_;
    bool seen_ = false;
    std::optional<std::size_t> index_;
};

// Reads a whole frame or line holding one top-level message. Faults of the text and of the tag
// carry their position; faults of the body do not; text after the value is looked at last. The
// tree read on the way holds at most `memory_budget` bytes (parse_value).
template <Message V>
Decoded<V> decode_message(std::string_view text, Dialect dialect,
                          std::size_t memory_budget = kUnboundedTree) {
    using S = MessageSchema<V>;
    const bool arrays = dialect != Dialect::GuestLine;
    TagScanner scanner(S::tag_key, S::tags, arrays);
    auto tree = parse_value(text, &scanner, memory_budget);
    if (!tree) return std::unexpected(std::move(tree).error());
    const DecodeContext positioned(Dialect::StoredFile, text);
    std::optional<std::size_t> index = scanner.index();
    std::size_t array_skip = 0;
    if (tree->is_object()) {
        if (!index) return std::unexpected(positioned.fail_at(*tree, missing_field(S::tag_key)));
    } else if (tree->is_array() && arrays) {
        if (tree->items().empty())
            return std::unexpected(positioned.fail_at(*tree, missing_field(S::tag_key)));
        array_skip = 1;
    } else {
        return std::unexpected(
            positioned.fail_at(*tree, invalid_type(*tree, detail::tagged_enum_text(S::name))));
    }
    const DecodeContext body(dialect);
    auto message = detail::read_body<V>(*index, *tree, body, array_skip);
    if (!message) return message;
    if (auto trailing = check_trailing(text, tree->end()); !trailing)
        return std::unexpected(trailing.error());
    return message;
}

// ---------------------------------------------------------------------------------------------
// Whole texts.

template <typename T>
std::expected<std::string, JsonError> encode(const T& value, Layout layout) {
    std::string out;
    JsonWriter w(out, layout);
    JsonCodec<T>::write(w, value);
    if (w.error()) return std::unexpected(*w.error());
    return out;
}

template <typename T>
std::expected<std::string, JsonError> encode_compact(const T& value) {
    return encode(value, Layout::Compact);
}

template <typename T>
std::expected<std::string, JsonError> encode_pretty(const T& value) {
    return encode(value, Layout::Pretty);
}

// Reads a record stored in a file: every refusal carries its position.
template <typename T>
Decoded<T> decode_stored(std::string_view text) {
    auto tree = parse_value(text);
    if (!tree) return std::unexpected(std::move(tree).error());
    const DecodeContext ctx(Dialect::StoredFile, text);
    auto value = JsonCodec<T>::read(*tree, ctx);
    if (!value) return value;
    if (auto trailing = check_trailing(text, tree->end()); !trailing)
        return std::unexpected(trailing.error());
    return value;
}

}  // namespace tavrok::host::json

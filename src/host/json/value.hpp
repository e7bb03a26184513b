#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrok::host::json {

struct JsonMember;

// One value of a read JSON text. Objects keep their members in document order with repeated keys
// kept; numbers keep their kind (unsigned, negative, floating). Every value remembers where it
// stood in the text so that errors found after reading can still name a position.
class JsonValue {
public:
    enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

    JsonValue() noexcept : scalar_{.unsigned_value = 0} {}
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept : scalar_{.unsigned_value = 0} { take(std::move(other)); }
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept {
        if (this != &other) {
            destroy();
            take(std::move(other));
        }
        return *this;
    }
    ~JsonValue() { destroy(); }

    static JsonValue null() { return JsonValue(); }
    static JsonValue boolean(bool value);
    static JsonValue unsigned_integer(std::uint64_t value);
    static JsonValue signed_integer(std::int64_t value);
    static JsonValue floating(double value);
    static JsonValue string(std::string value);
    static JsonValue array();
    static JsonValue array(std::vector<JsonValue> items);
    static JsonValue object();
    static JsonValue object(std::vector<JsonMember> members);

    // Turns this value into an empty string and returns it, for readers that fill it in place.
    std::string& emplace_string();

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_integer() const { return kind_ == Kind::Unsigned || kind_ == Kind::Signed; }

    // Accessors of the value's content; each is valid only for its own kind.
    bool as_boolean() const { return scalar_.boolean; }
    std::uint64_t as_unsigned() const { return scalar_.unsigned_value; }
    std::int64_t as_signed() const { return scalar_.signed_value; }
    double as_float() const { return scalar_.float_value; }
    const std::string& as_string() const { return text_; }
    const std::vector<JsonValue>& items() const { return items_; }
    std::vector<JsonValue>& items() { return items_; }
    const std::vector<JsonMember>& members() const { return members_; }
    std::vector<JsonMember>& members() { return members_; }

    // Byte offsets of the value in the text it was read from: first byte and one past the last.
    // Both are 0 for values built in memory; offsets past 4 GiB are clamped.
    std::size_t begin() const { return begin_; }
    std::size_t end() const { return end_; }
    void set_span(std::size_t begin, std::size_t end) {
        begin_ = clamp_offset(begin);
        end_ = clamp_offset(end);
    }

    // Compares kind and content; positions are ignored.
    bool operator==(const JsonValue& other) const;

    // How a refusal names this value: "integer `5`", "string \"x\"", "map", ...
    std::string describe() const;

private:
    static std::uint32_t clamp_offset(std::size_t offset) {
        return offset > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(offset);
    }
    void destroy() noexcept {
        if (kind_ >= Kind::String) destroy_content();
        kind_ = Kind::Null;
    }
    void destroy_content() noexcept;
    void take(JsonValue&& other) noexcept {
        kind_ = other.kind_;
        begin_ = other.begin_;
        end_ = other.end_;
        if (kind_ < Kind::String) {
            scalar_ = other.scalar_;
        } else {
            take_content(std::move(other));
        }
    }
    void take_content(JsonValue&& other) noexcept;
    void copy(const JsonValue& other);

    // Values are kept small (48 bytes): trees of many small values are what the reader builds.
    // The kinds from String on own heap content; destroy and take rely on that order.
    Kind kind_ = Kind::Null;
    std::uint32_t begin_ = 0;
    std::uint32_t end_ = 0;
    union Scalar {
        bool boolean;
        std::uint64_t unsigned_value;
        std::int64_t signed_value;
        double float_value;
    };
    union {
        Scalar scalar_;
        std::string text_;
        std::vector<JsonValue> items_;
        std::vector<JsonMember> members_;
    };
};

struct JsonMember {
    std::string key;
    JsonValue value;
    // One past the key's closing quote in the text; 0 when built in memory.
    std::size_t key_end = 0;

    bool operator==(const JsonMember& other) const { return key == other.key && value == other.value; }
};

// The shortest decimal text that reads back to the same double, as refusals show it: plain
// notation with ".0" for whole numbers when 1e-5 <= |x| < 1e16, otherwise exponent notation with
// a lower-case e and no plus sign; zero is "0.0".
std::string format_float(double value);

// A string as a refusal quotes it: in double quotes, with quotes and backslashes escaped.
std::string quote_for_message(std::string_view text);

}  // namespace tavrok::host::json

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

    JsonValue() = default;
    static JsonValue null() { return JsonValue(); }
    static JsonValue boolean(bool value);
    static JsonValue unsigned_integer(std::uint64_t value);
    static JsonValue signed_integer(std::int64_t value);
    static JsonValue floating(double value);
    static JsonValue string(std::string value);
    static JsonValue array(std::vector<JsonValue> items = {});
    static JsonValue object(std::vector<JsonMember> members = {});

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_integer() const { return kind_ == Kind::Unsigned || kind_ == Kind::Signed; }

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
    // Both are 0 for values built in memory.
    std::size_t begin() const { return begin_; }
    std::size_t end() const { return end_; }
    void set_span(std::size_t begin, std::size_t end) {
        begin_ = begin;
        end_ = end;
    }

    // Compares kind and content; positions are ignored.
    bool operator==(const JsonValue& other) const;

    // How a refusal names this value: "integer `5`", "string \"x\"", "map", ...
    std::string describe() const;

private:
    Kind kind_ = Kind::Null;
    union Scalar {
        bool boolean;
        std::uint64_t unsigned_value;
        std::int64_t signed_value;
        double float_value;
    } scalar_{.unsigned_value = 0};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string text_;
    std::vector<JsonValue> items_;
    std::vector<JsonMember> members_;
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

/*
 * Implements the tagged union behind a JSON value: one kind tag decides which member of the shared
 * storage is alive. Strings, arrays and objects are built in place and destroyed by hand, so tag
 * and content must change together; scalars are plain assignments. The factory functions and the
 * copy operations keep to this, and comparison and description switch on the tag. The rest turns
 * values into text for messages, including a float format that keeps the shortest digits that read
 * back to the same number.
 */
#include "host/json/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "host/json/escape.hpp"

namespace tavrok::host::json {

// Leaves kind_ as it was, so the caller must build new content or change the tag before the value
// is used or destroyed again.
void JsonValue::destroy_content() noexcept {
    switch (kind_) {
        case Kind::String:
            text_.~basic_string();
            break;
        case Kind::Array:
            items_.~vector();
            break;
        case Kind::Object:
            members_.~vector();
            break;
        default:
            break;
    }
}

// Reads its own kind_, which must already equal the kind of `other`, and builds into storage where
// no string or vector is alive. Placement new is needed because assignment would work on an object
// that does not exist yet.
void JsonValue::take_content(JsonValue&& other) noexcept {
    switch (kind_) {
        case Kind::String:
            new (&text_) std::string(std::move(other.text_));
            break;
        case Kind::Array:
            new (&items_) std::vector<JsonValue>(std::move(other.items_));
            break;
        case Kind::Object:
            new (&members_) std::vector<JsonMember>(std::move(other.members_));
            break;
        default:
            break;
    }
}

std::string& JsonValue::emplace_string() {
    destroy();
    new (&text_) std::string();
    kind_ = Kind::String;
    return text_;
}

// The old content must be gone before the call, as nothing here destroys it. The tag is written
// after the content, so an allocation that throws does not leave a tag naming a string or vector
// that was never built.
void JsonValue::copy(const JsonValue& other) {
    switch (other.kind_) {
        case Kind::String:
            new (&text_) std::string(other.text_);
            break;
        case Kind::Array:
            new (&items_) std::vector<JsonValue>(other.items_);
            break;
        case Kind::Object:
            new (&members_) std::vector<JsonMember>(other.members_);
            break;
        default:
            scalar_ = other.scalar_;
    }
    kind_ = other.kind_;
    begin_ = other.begin_;
    end_ = other.end_;
}

JsonValue::JsonValue(const JsonValue& other) : scalar_{.unsigned_value = 0} { copy(other); }

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) {
        // Copying first means a failed allocation leaves this value untouched. It also allows
        // assigning a value from inside its own tree, whose source is destroyed by the next step.
        JsonValue temporary(other);
        destroy();
        take(std::move(temporary));
    }
    return *this;
}

JsonValue JsonValue::boolean(bool value) {
    JsonValue v;
    v.kind_ = Kind::Boolean;
    v.scalar_.boolean = value;
    return v;
}

JsonValue JsonValue::unsigned_integer(std::uint64_t value) {
    JsonValue v;
    v.kind_ = Kind::Unsigned;
    v.scalar_.unsigned_value = value;
    return v;
}

JsonValue JsonValue::signed_integer(std::int64_t value) {
    JsonValue v;
    v.kind_ = Kind::Signed;
    v.scalar_.signed_value = value;
    return v;
}

JsonValue JsonValue::floating(double value) {
    JsonValue v;
    v.kind_ = Kind::Float;
    v.scalar_.float_value = value;
    return v;
}

JsonValue JsonValue::string(std::string value) {
    JsonValue v;
    // The tag is set only once the string is alive; array() and object() below keep the same
    // order.
    new (&v.text_) std::string(std::move(value));
    v.kind_ = Kind::String;
    return v;
}

JsonValue JsonValue::array() { return array(std::vector<JsonValue>{}); }

JsonValue JsonValue::object() { return object(std::vector<JsonMember>{}); }

JsonValue JsonValue::array(std::vector<JsonValue> items) {
    JsonValue v;
    new (&v.items_) std::vector<JsonValue>(std::move(items));
    v.kind_ = Kind::Array;
    return v;
}

JsonValue JsonValue::object(std::vector<JsonMember> members) {
    JsonValue v;
    new (&v.members_) std::vector<JsonMember>(std::move(members));
    v.kind_ = Kind::Object;
    return v;
}

bool JsonValue::operator==(const JsonValue& other) const {
    // Kinds are not converted for comparison, so the unsigned integer 1 differs from the floating
    // 1.0. Source positions are not compared.
    if (kind_ != other.kind_) return false;
    switch (kind_) {
        case Kind::Null:
            return true;
        case Kind::Boolean:
            return scalar_.boolean == other.scalar_.boolean;
        case Kind::Unsigned:
            return scalar_.unsigned_value == other.scalar_.unsigned_value;
        case Kind::Signed:
            return scalar_.signed_value == other.scalar_.signed_value;
        case Kind::Float:
            return scalar_.float_value == other.scalar_.float_value;
        case Kind::String:
            return text_ == other.text_;
        case Kind::Array:
            return items_ == other.items_;
        case Kind::Object:
            // Vectors compare position by position, so the order of members matters.
            return members_ == other.members_;
    }
    return false;
}

std::string JsonValue::describe() const {
    switch (kind_) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return scalar_.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned:
            return fmt::format("integer `{}`", scalar_.unsigned_value);
        case Kind::Signed:
            return fmt::format("integer `{}`", scalar_.signed_value);
        case Kind::Float:
            return fmt::format("floating point `{}`", format_float(scalar_.float_value));
        case Kind::String:
            return "string " + quote_for_message(text_);
        case Kind::Array:
            // Containers are named by type only, which keeps messages short however large the
            // value is.
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "null";
}

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero is handled here because its sign would be lost in a comparison and its text is fixed.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits and decimal exponent, from the scientific form "d.ddde[+-]xx".
    char buffer[64];
    // The longest shortest-form double has 24 characters, so the buffer suffices and `ec` needs no
    // check.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    const auto e_pos = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    // atoi accepts the leading plus or minus and the padding zero, so "+03" gives 3.
    int exponent = std::atoi(std::string(scientific.substr(e_pos + 1)).c_str());

    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        const int point = exponent + 1;  // digits before the decimal point
        // 0.00123 has digits 123 and exponent -3, so point is -2 and two zeros go between "0." and
        // the digits.
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            // 1500 has digits 15 and point 4, so two zeros are added; the ".0" keeps it
            // recognisable as a float.
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            // 1234.5 has digits 12345 and point 4, so the split falls after the fourth digit.
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    // Outside the fixed range the exponent is written without plus sign or padding: 1.5e+20
    // becomes 1.5e20, and a single digit gets no point, as in 1e16.
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return out;
}

std::string quote_for_message(std::string_view text) {
    std::string out;
    append_escaped(out, text, EscapeStyle::Message);
    return out;
}

}  // namespace tavrok::host::json

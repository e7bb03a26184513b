#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "host/error.hpp"
#include "host/json/value.hpp"

namespace tavrok::host::json {

// Arrays and objects nest at most this deep; opening one more level fails.
inline constexpr int kMaxNesting = 127;

// Watches the members of the top-level value while it is read, so that a fault of a message's tag
// is reported in document order with faults of the text itself. Each hook returns an error
// message to stop reading, or an empty string to go on.
class TopLevelObserver {
public:
    virtual ~TopLevelObserver() = default;
    // A key of the top-level object, before its value is read.
    virtual std::string on_key(std::string_view key) = 0;
    // A member of the top-level object, after its value is read.
    virtual std::string on_member(std::string_view key, const JsonValue& value) = 0;
    // The first element of a top-level array, after it is read.
    virtual std::string on_first_element(const JsonValue& value) = 0;
};

// No bound on the memory a tree may take.
inline constexpr std::size_t kUnboundedTree = static_cast<std::size_t>(-1);

// Reads the one JSON value at the start of `text` (after white space) into a tree; what follows the
// value is not looked at (see check_trailing). Errors carry their line and column.
//
// `memory_budget` bounds the heap memory the reader holds while it builds the tree (the values
// with their strings, and its working stacks); past it the reading fails at once with "JSON value
// takes more than {} bytes of memory", before the tree has grown further. A value costs far more
// than its text (a 2-byte "0," becomes a 48-byte value), so a hostile text of modest length could
// otherwise take many times its size.
std::expected<JsonValue, JsonError> parse_value(std::string_view text, TopLevelObserver* observer = nullptr,
                                                std::size_t memory_budget = kUnboundedTree);

// After the value that ends at `offset`, only space, tab, line feed and carriage return may follow;
// anything else fails with "trailing characters" at that byte.
std::expected<void, JsonError> check_trailing(std::string_view text, std::size_t offset);

// A whole JSON text: one value and nothing but white space after it.
std::expected<JsonValue, JsonError> parse(std::string_view text);

// An error whose position is the byte before `index` (`index` bytes of the text were examined).
JsonError error_at(std::string_view text, std::size_t index, std::string message);

}  // namespace tavrok::host::json

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.hpp"
#include "host/json/utf8.hpp"

namespace tavrok::host::json {

// Compact: no white space at all (every wire message). Pretty: two-space indentation, a nested
// value on the line of its key, no line feed after the last brace (stored files).
enum class Layout { Compact, Pretty };

// Appends JSON text to a buffer. Writing can fail only for text that is not UTF-8; the first failure
// is kept and the rest of the output is to be discarded by the caller.
class JsonWriter {
public:
    JsonWriter(std::string& out, Layout layout) : out_(out), layout_(layout) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next member's key; its value follows with one of the value calls.
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    void string(std::string_view text);
    // A path's bytes as a string; fails with "path contains invalid UTF-8 characters".
    void path(std::string_view bytes);

    void fail(std::string message);
    const std::optional<JsonError>& error() const { return error_; }

private:
    void before_value();
    void newline_and_indent();
    void open(char bracket);
    void close(char bracket);

    struct Level {
        bool is_array;
        bool empty = true;
    };

    std::string& out_;
    Layout layout_;
    std::vector<Level> levels_;
    bool after_key_ = false;
    std::optional<JsonError> error_;
};

// Appends `text` as a JSON string literal: quote and backslash escaped, the bytes 0x08, 0x09, 0x0A,
// 0x0C and 0x0D as \b \t \n \f \r, other control bytes as \u00xx; everything else unchanged.
void append_quoted(std::string& out, std::string_view text);

}  // namespace tavrok::host::json

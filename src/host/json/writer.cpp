/*
 * Streams JSON text straight into the caller's string, keeping a stack of open brackets to place
 * commas and line breaks. Each value call first runs before_value, which settles the separator;
 * key writes its own and sets a flag so that the value after it adds none. An object with key a,
 * 1, key b and null comes out as {"a":1,"b":null} in compact layout. Nesting is the caller's duty:
 * key and the end calls need an open level.
 */
#include "host/json/writer.hpp"

#include <charconv>

#include "host/json/escape.hpp"

namespace tavrok::host::json {

namespace {

constexpr std::size_t kFirstLevelRoom = 8;

}  // namespace

void append_quoted(std::string& out, std::string_view text) { append_escaped(out, text, EscapeStyle::Json); }

void JsonWriter::newline_and_indent() {
    out_ += '\n';
    out_.append(levels_.size() * 2, ' ');
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value gets no separator, so a second one would run straight into the first.
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_ += ',';
    level.empty = false;
    if (layout_ == Layout::Pretty) newline_and_indent();
}

void JsonWriter::open(char bracket) {
    // Runs while the enclosing level is still on top, so the comma is settled there and not in the
    // new level.
    before_value();
    out_ += bracket;
    // Room for a message's few levels at once, rather than regrowing level by level.
    if (levels_.capacity() == 0) levels_.reserve(kFirstLevelRoom);
    levels_.push_back(Level{bracket == '['});
}

void JsonWriter::close(char bracket) {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    // The level is already popped, so the bracket is indented like the line that opened it; an
    // empty pair stays together.
    if (layout_ == Layout::Pretty && !empty) newline_and_indent();
    out_ += bracket;
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
    Level& level = levels_.back();
    if (!level.empty) out_ += ',';
    level.empty = false;
    if (layout_ == Layout::Pretty) newline_and_indent();
    if (!append_escaped(out_, name, EscapeStyle::Json)) fail("string contains invalid UTF-8 characters");
    out_ += ':';
    if (layout_ == Layout::Pretty) out_ += ' ';
    after_key_ = true;
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    // The longest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of room.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, end);
}

void JsonWriter::signed_integer(std::int64_t value) {
    before_value();
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, end);
}

void JsonWriter::string(std::string_view text) {
    before_value();
    // Strings come from decoded JSON or from the program itself; a text that is not UTF-8 would
    // make the output unreadable for every peer, so it fails instead of being written.
    if (!append_escaped(out_, text, EscapeStyle::Json)) fail("string contains invalid UTF-8 characters");
}

void JsonWriter::path(std::string_view bytes) {
    before_value();
    if (!append_escaped(out_, bytes, EscapeStyle::Json)) fail("path contains invalid UTF-8 characters");
}

void JsonWriter::fail(std::string message) {
    if (!error_) error_ = JsonError{std::move(message), 0, 0};
}

}  // namespace tavrok::host::json

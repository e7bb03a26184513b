#include "host/json/writer.hpp"

#include <array>
#include <charconv>

namespace tavrok::host::json {

namespace {

constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!kNeedsEscape[c]) continue;
        out.append(text.data() + run_start, i - run_start);
        run_start = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(text.data() + run_start, text.size() - run_start);
    out += '"';
}

void JsonWriter::newline_and_indent() {
    out_ += '\n';
    out_.append(levels_.size() * 2, ' ');
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_ += ',';
    level.empty = false;
    if (layout_ == Layout::Pretty) newline_and_indent();
}

void JsonWriter::open(char bracket) {
    before_value();
    out_ += bracket;
    levels_.push_back(Level{bracket == '['});
}

void JsonWriter::close(char bracket) {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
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
    if (!is_valid_utf8(name)) fail("string contains invalid UTF-8 characters");
    append_quoted(out_, name);
    out_ += layout_ == Layout::Pretty ? ": " : ":";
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
    if (!is_valid_utf8(text)) fail("string contains invalid UTF-8 characters");
    append_quoted(out_, text);
}

void JsonWriter::path(std::string_view bytes) {
    before_value();
    if (!is_valid_utf8(bytes)) fail("path contains invalid UTF-8 characters");
    append_quoted(out_, bytes);
}

void JsonWriter::fail(std::string message) {
    if (!error_) error_ = JsonError{std::move(message), 0, 0};
}

}  // namespace tavrok::host::json

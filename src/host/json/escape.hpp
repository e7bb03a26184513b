#pragma once

// The one string escaper of the JSON code: string literals of written JSON, and strings as
// refusal messages quote them.

#include <string>
#include <string_view>

namespace tavrok::host::json {

enum class EscapeStyle {
    // A JSON string literal: quote and backslash escaped, the bytes 0x08, 0x09, 0x0A, 0x0C and
    // 0x0D as \b \t \n \f \r, other control bytes as \u00xx; everything else unchanged.
    Json,
    // A refusal message's quotation: quote and backslash escaped, \n \r \t, the other control
    // bytes and 0x7F as \u{x} (lower-case hex, no leading zeros); everything else unchanged.
    Message,
};

// Appends `text` in double quotes with the style's escapes. Returns whether `text` is well-formed
// UTF-8 (checked in the same pass); the text is appended either way.
bool append_escaped(std::string& out, std::string_view text, EscapeStyle style);

}  // namespace tavrok::host::json

#pragma once

// The drawing kit of human output: the colour decision, the ANSI 256-colour palette, badges,
// boxed tables, size and usage texts, and the line printer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/records/box_record.hpp"

namespace tavrok::cli {

// SGR parameter strings of the palette.
inline constexpr std::string_view STYLE_TITLE = "1;38;5;45";
inline constexpr std::string_view STYLE_SECTION = "1;38;5;81";
inline constexpr std::string_view STYLE_HEADER = "1;38;5;111";
inline constexpr std::string_view STYLE_VALUE = "38;5;186";
inline constexpr std::string_view STYLE_MUTED = "2;38;5;246";
inline constexpr std::string_view STYLE_SUBTLE = "38;5;244";

// Badge backgrounds, in index order.
enum class Tone : std::uint8_t { Info, Success, Warning, Danger, Accent, Neutral };

enum class Align : std::uint8_t { Left, Center, Right };

// One table cell: `plain` is measured, `styled` is printed (plain wrapped in at most one style).
struct Cell {
    std::string plain;
    std::string styled;
    Align align = Align::Left;

    bool operator==(const Cell&) const = default;
};

// The outcome of writing to standard output; the calling command adds its context phrase.
using IoResult = std::expected<void, host::IoError>;

// True exactly when standard output is a terminal.
bool use_colour();

std::string_view tone_code(Tone tone);

// ESC "[" code "m" text ESC "[0m" when colour is on, the text itself otherwise.
std::string paint(bool colour, std::string_view code, std::string_view text);
std::string title_text(bool colour, std::string_view text);
std::string header_text(bool colour, std::string_view text);
std::string value_text(bool colour, std::string_view text);
std::string muted_text(bool colour, std::string_view text);
std::string subtle_text(bool colour, std::string_view text);
std::string badge(bool colour, Tone tone, std::string_view text);

// Centred badge cells of the values shown in tables.
Cell file_kind_badge(bool colour, host::FileKind kind);
Cell status_badge(bool colour, host::BoxStatus status);

Cell plain_cell(std::string_view text);
Cell value_cell(bool colour, std::string_view text);
Cell muted_cell(bool colour, std::string_view text);

// The number of Unicode scalar values of a UTF-8 text (continuation bytes are not counted).
std::size_t char_count(std::string_view text);

// The boxed table without a trailing line feed; empty when there are no headers.
std::string render_table(bool colour, std::span<const Cell> headers, std::span<const std::vector<Cell>> rows);

// Writes the text and "\n" to standard output, then flushes.
IoResult print_line(std::string_view text);
// Writes each line followed by "\n", stopping at the first failure, then flushes once.
IoResult print_lines(std::span<const std::string> lines);

// "1023 B", "1.0 KiB", "1.5 MiB", "2.0 GiB".
std::string format_bytes(std::uint64_t bytes);
// "128MiB", "2GiB", "1.5GiB".
std::string format_mib(std::uint64_t mib);

// "used / capacity" of one resource of a BOX, against the settings to show.
std::string cpu_usage_text(const host::BoxRecord& record, const host::BoxSettings& settings);
std::string memory_usage_text(const host::BoxRecord& record, const host::BoxSettings& settings);
std::string workspace_usage_text(const host::BoxRecord& record, const host::BoxSettings& settings);
std::string process_usage_text(const host::BoxRecord& record, const host::BoxSettings& settings);

}  // namespace tavrok::cli

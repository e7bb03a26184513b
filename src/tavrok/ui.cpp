/*
 * Builds the terminal text of the command line, from coloured labels and bordered tables to sizes
 * and usage figures, and writes finished lines to standard output. A table cell carries its text
 * twice: the plain form is measured for column widths and the styled form is printed, so escape
 * codes never disturb the alignment. Whether to colour is passed in as a flag, and use_colour
 * supplies the terminal test for it. Printing flushes stdio once and then writes to the descriptor
 * directly, returning failures to the caller.
 */
#include "tavrok/ui.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "base/fd.hpp"

namespace tavrok::cli {

namespace {

// The quotient with one decimal, rounded to the nearest tenth of the exact double, ties to even
// (the C library's conversion is exact and follows the default rounding mode).
std::string one_decimal(double value) {
    // Large enough for the callers here: the longest result comes from format_mib at the top of
    // the 64-bit range, 17 digits plus the point and one decimal.
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The visible length is passed separately because the text may contain escape codes, which take up
// bytes but no columns.
std::string pad(std::string_view text, std::size_t width, Align align, std::size_t visible) {
    // The comparison keeps the unsigned subtraction from wrapping when the text is wider than the
    // column. Such text is left whole, without fill.
    const std::size_t fill = visible > width ? 0 : width - visible;
    std::string out;
    out.reserve(text.size() + fill);
    switch (align) {
        case Align::Left:
            out.append(text);
            out.append(fill, ' ');
            break;
        case Align::Center:
            out.append(fill / 2, ' ');
            out.append(text);
            // An odd fill puts the spare space on the right: a fill of 3 gives one space before
            // the text and two after.
            out.append(fill - fill / 2, ' ');
            break;
        case Align::Right:
            out.append(fill, ' ');
            out.append(text);
            break;
    }
    return out;
}

std::string border(bool colour, const std::vector<std::size_t>& widths, std::string_view left,
                   std::string_view join, std::string_view right) {
    std::string line(left);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        // The extra 2 covers the space that render_table puts on each side of a cell, so a column
        // of width 4 gets 6 dashes.
        for (std::size_t k = 0; k < widths[i] + 2; ++k) line += "\u2500";
        line += i + 1 == widths.size() ? right : join;
    }
    return paint(colour, STYLE_SUBTLE, line);
}

// Flushes what other code left in the stdio buffer first, so lines keep their order.
IoResult flush_stdio() {
    if (std::fflush(stdout) != 0) return std::unexpected(host::IoError::last_os_error());
    return {};
}

// A write to a pipe whose reader is gone must come back as EPIPE rather than end the process, so
// SIGPIPE is blocked for this thread during the write and a signal it raised is taken off again.
IoResult write_stdout(std::string_view data) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    // The previous mask is saved because the caller may have SIGPIPE blocked already, and it must
    // get back exactly what it had.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const int error = base::write_all(STDOUT_FILENO, data);
    // If the signal was blocked before, a pending one may belong to the caller and is left alone.
    if (error == EPIPE && !sigismember(&previous, SIGPIPE)) {
        const timespec no_wait{0, 0};
        // With a zero timeout this takes a pending signal or returns at once. Only an interruption
        // is worth repeating; any other failure, such as nothing being pending, ends the loop.
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == -1 && errno == EINTR) {
        }
    }
    // This must follow the removal above: unblocking while SIGPIPE is still pending would deliver
    // it, and its default action ends the process.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) return std::unexpected(host::IoError::from_errno(error));
    return {};
}

// "used / capacity" with the used text chosen by the BOX's state.
template <typename Live>
std::string usage_text(const host::BoxRecord& record, std::string_view idle, std::string capacity,
                       Live live) {
    // The state outranks the figures: a BOX that is not running shows the idle text even if its
    // record still holds usage. A running BOX without figures shows a dash, since zero would be a
    // false reading. For a limit of 256 processes the results are "0 / 256", "12 / 256" or "— /
    // 256".
    std::string used;
    if (record.status != host::BoxStatus::Running)
        used = idle;
    else if (record.runtime_usage)
        used = live(*record.runtime_usage);
    else
        used = "\u2014";
    return used + " / " + capacity;
}

}  // namespace

// Output sent to a file or pipe is not a terminal, so it stays free of escape codes.
bool use_colour() { return ::isatty(STDOUT_FILENO) == 1; }

// Gives only the parameters of the escape sequence; paint puts the introducer and the reset around
// them.
std::string_view tone_code(Tone tone) {
    switch (tone) {
        case Tone::Info:
            return "1;30;48;5;117";
        case Tone::Success:
            return "1;30;48;5;119";
        case Tone::Warning:
            return "1;30;48;5;221";
        case Tone::Danger:
            return "1;37;48;5;160";
        case Tone::Accent:
            return "1;30;48;5;183";
        case Tone::Neutral:
            return "1;37;48;5;240";
    }
    return "1;37;48;5;240";
}

// The closing reset ends all styling, not just this one. Text that is already painted therefore
// cuts an outer style short at its own end.
std::string paint(bool colour, std::string_view code, std::string_view text) {
    if (!colour) return std::string(text);
    std::string out;
    // The 7 counts the fixed bytes: two for the introducer, one for "m" and four for the reset.
    out.reserve(text.size() + code.size() + 7);
    out += "\x1b[";
    out += code;
    out += 'm';
    out += text;
    out += "\x1b[0m";
    return out;
}

std::string title_text(bool colour, std::string_view text) { return paint(colour, STYLE_TITLE, text); }
std::string header_text(bool colour, std::string_view text) { return paint(colour, STYLE_HEADER, text); }
std::string value_text(bool colour, std::string_view text) { return paint(colour, STYLE_VALUE, text); }
std::string muted_text(bool colour, std::string_view text) { return paint(colour, STYLE_MUTED, text); }
std::string subtle_text(bool colour, std::string_view text) { return paint(colour, STYLE_SUBTLE, text); }
std::string badge(bool colour, Tone tone, std::string_view text) {
    return paint(colour, tone_code(tone), text);
}

namespace {
Cell badge_cell(bool colour, Tone tone, std::string_view label) {
    // The label is styled without padding, so a badge's background covers just the word, and the
    // centring spaces added later stay uncoloured.
    return Cell{std::string(label), badge(colour, tone, label), Align::Center};
}
}  // namespace

Cell file_kind_badge(bool colour, host::FileKind kind) {
    switch (kind) {
        case host::FileKind::File:
            return badge_cell(colour, Tone::Info, "FILE");
        case host::FileKind::Directory:
            return badge_cell(colour, Tone::Success, "DIR");
        case host::FileKind::Symlink:
            return badge_cell(colour, Tone::Accent, "LINK");
    }
    return badge_cell(colour, Tone::Info, "FILE");
}

Cell status_badge(bool colour, host::BoxStatus status) {
    switch (status) {
        case host::BoxStatus::Created:
            return badge_cell(colour, Tone::Info, "CREATED");
        case host::BoxStatus::Running:
            return badge_cell(colour, Tone::Success, "RUNNING");
        case host::BoxStatus::Stopped:
            return badge_cell(colour, Tone::Warning, "STOPPED");
        case host::BoxStatus::Failed:
            return badge_cell(colour, Tone::Danger, "FAILED");
        case host::BoxStatus::Removing:
            return badge_cell(colour, Tone::Neutral, "REMOVING");
    }
    return badge_cell(colour, Tone::Neutral, "REMOVING");
}

// Both forms are the same text, so the cell looks alike with and without colour.
Cell plain_cell(std::string_view text) { return Cell{std::string(text), std::string(text), Align::Left}; }
Cell value_cell(bool colour, std::string_view text) {
    return Cell{std::string(text), value_text(colour, text), Align::Left};
}
Cell muted_cell(bool colour, std::string_view text) {
    return Cell{std::string(text), muted_text(colour, text), Align::Left};
}

// Counts the bytes that do not continue a UTF-8 sequence (continuation bytes have the form
// 10xxxxxx), which gives code points: the three-byte dash "—" counts as 1. Wide or combining
// characters count as one each, whatever their width on screen.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string render_table(bool colour, std::span<const Cell> headers,
                         std::span<const std::vector<Cell>> rows) {
    // Without headers there are no columns, so any rows are ignored too. From here on widths has
    // at least one element.
    if (headers.empty()) return {};
    std::vector<std::size_t> widths;
    widths.reserve(headers.size());
    for (const Cell& header : headers) widths.push_back(char_count(header.plain));
    // Each column becomes as wide as its widest plain text. Cells beyond the last header are
    // neither measured here nor drawn below.
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], char_count(row[i].plain));

    std::string out = border(colour, widths, "\u250C", "\u252C", "\u2510");
    out += "\n\u2502";
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const Cell& header = headers[i];
        out += ' ';
        // A header is padded before it is painted, so its style runs across the whole column. Body
        // cells are padded around their finished styling instead.
        out += paint(colour, STYLE_HEADER,
                     pad(header.styled, widths[i], header.align, char_count(header.plain)));
        out += " \u2502";
    }
    out += '\n';
    out += border(colour, widths, "\u251C", "\u253C", "\u2524");
    for (const auto& row : rows) {
        out += "\n\u2502";
        // A row with fewer cells than headers simply ends early, as no empty cells are drawn for
        // it.
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            const Cell& cell = row[i];
            out += ' ';
            out += pad(cell.styled, widths[i], cell.align, char_count(cell.plain));
            out += " \u2502";
        }
    }
    out += '\n';
    // No newline follows the last border, because print_line adds one itself.
    out += border(colour, widths, "\u2514", "\u2534", "\u2518");
    return out;
}

IoResult print_line(std::string_view text) {
    if (auto flushed = flush_stdio(); !flushed) return flushed;
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    // Text and newline go out in a single call, so the line is not split between two separate
    // writes here.
    return write_stdout(line);
}

IoResult print_lines(std::span<const std::string> lines) {
    if (auto flushed = flush_stdio(); !flushed) return flushed;
    // Lines are written one by one and the first failure stops the loop, leaving the earlier lines
    // already printed.
    for (const std::string& text : lines) {
        std::string line;
        line.reserve(text.size() + 1);
        line += text;
        line += '\n';
        if (auto written = write_stdout(line); !written) return written;
    }
    return {};
}

// The unit is chosen from the exact integer before rounding, so 1048575 bytes still count as KiB
// and print as "1024.0 KiB". A tie goes to the even digit: 1280 bytes are 1.25 KiB and print as
// "1.2 KiB".
std::string format_bytes(std::uint64_t bytes) {
    constexpr std::uint64_t kKib = 1024;
    constexpr std::uint64_t kMib = kKib * 1024;
    constexpr std::uint64_t kGib = kMib * 1024;
    const double value = static_cast<double>(bytes);
    if (bytes < kKib) return fmt::format("{} B", bytes);
    if (bytes < kMib) return one_decimal(value / static_cast<double>(kKib)) + " KiB";
    if (bytes < kGib) return one_decimal(value / static_cast<double>(kMib)) + " MiB";
    return one_decimal(value / static_cast<double>(kGib)) + " GiB";
}

// Whole GiB values drop the decimal and others keep one: 512 gives "512MiB", 2048 gives "2GiB" and
// 1536 gives "1.5GiB". A value just off a multiple shows a zero decimal, so 2049 gives "2.0GiB".
std::string format_mib(std::uint64_t mib) {
    if (mib < 1024) return fmt::format("{}MiB", mib);
    if (mib % 1024 == 0) return fmt::format("{}GiB", mib / 1024);
    return one_decimal(static_cast<double>(mib) / 1024.0) + "GiB";
}

std::string cpu_usage_text(const host::BoxRecord& record, const host::BoxSettings& settings) {
    return usage_text(record, "0", fmt::format("{}", settings.cpu_cores.current),
                      [](const host::BoxRuntimeUsage& usage) {
                          // Round half up to hundredths of a core without overflowing the sum.
                          const std::uint32_t millicores =
                              usage.cpu_millicores > std::numeric_limits<std::uint32_t>::max() - 5
                                  ? std::numeric_limits<std::uint32_t>::max()
                                  : usage.cpu_millicores + 5;
                          // Adding 5 first turns the cutting division by 10 into rounding: 1234
                          // becomes 1239 and prints "1.23". The carry reaches the whole part as
                          // well, so 1996 becomes 2001 and prints "2".
                          const std::uint32_t whole = millicores / 1000;
                          const std::uint32_t hundredths = (millicores / 10) % 100;
                          if (hundredths == 0) return fmt::format("{}", whole);
                          // The zero padding keeps small fractions right: 50 millicores give 5
                          // hundredths and print as "0.05", not "0.5". A trailing zero is dropped
                          // by the last case, so 1500 prints as "1.5".
                          if (hundredths % 10 != 0) return fmt::format("{}.{:02}", whole, hundredths);
                          return fmt::format("{}.{}", whole, hundredths / 10);
                      });
}

std::string memory_usage_text(const host::BoxRecord& record, const host::BoxSettings& settings) {
    // The idle text is what format_mib gives for 0, so stopped and running BOXes read alike. Each
    // side picks its own unit, as in "512MiB / 2GiB".
    return usage_text(record, "0MiB", format_mib(settings.memory_mb.current),
                      [](const host::BoxRuntimeUsage& usage) { return format_mib(usage.memory_used_mib); });
}

std::string workspace_usage_text(const host::BoxRecord& record, const host::BoxSettings& settings) {
    return usage_text(record, "0MiB", format_mib(settings.fs_size_mib.current),
                      [](const host::BoxRuntimeUsage& usage) { return format_mib(usage.fs_used_mib); });
}

std::string process_usage_text(const host::BoxRecord& record, const host::BoxSettings& settings) {
    return usage_text(
        record, "0", fmt::format("{}", settings.max_processes.current),
        [](const host::BoxRuntimeUsage& usage) { return fmt::format("{}", usage.process_count); });
}

}  // namespace tavrok::cli

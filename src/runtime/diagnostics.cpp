/*
 * Turns the logs of a failed launch into one short error and a set of daemon log lines. Both uses
 * read through read_log_tail, whose cleaned text is cut into lines again for searching or logging.
 * enrich_launch_error may replace an error, but only for the phases and kinds that worth_diagnosis
 * accepts, and an unreadable log simply counts as no evidence. log_launch_failure writes the error
 * it is given and then both excerpts, so a caller that wants the improved text logged must enrich
 * first. No state is kept between calls.
 */
#include "runtime/diagnostics.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/json/utf8.hpp"
#include "host/log_event.hpp"

namespace tavrok::runtime {
namespace {

using host::json::utf8_lossy;

// Lines as the daemon log splits them: "\n" ends a line, one "\r" before it is dropped, a final
// "\n" starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, so the caller's buffer must outlive them. "a\r\nb\n" gives "a"
    // and "b", and an empty text gives no line at all.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A "\r" at the very end of a text without a final "\n" is kept, because it belongs to no
        // line ending.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Length of a Unicode white-space character at the start (or, with `from_end`, the end) of text.
std::size_t space_length(std::string_view text, bool from_end) {
    static constexpr std::string_view kMultiByteSpaces[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    if (text.empty()) return 0;
    const char edge = from_end ? text.back() : text.front();
    // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
    // return. Wider characters are compared as whole byte sequences below, so trim never cuts one
    // in half.
    if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
    for (auto space : kMultiByteSpaces) {
        if (from_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
    }
    return 0;
}

std::string_view trim(std::string_view text) {
    while (auto n = space_length(text, false)) text.remove_prefix(n);
    while (auto n = space_length(text, true)) text.remove_suffix(n);
    return text;
}

std::optional<std::string> tail_or_none(const std::filesystem::path& path) {
    auto tail = read_log_tail(path, kDiagnosisLines);
    // The read error is dropped here on purpose of the search: a missing log only removes one
    // source of evidence.
    if (!tail) return std::nullopt;
    return std::move(*tail);
}

bool worth_diagnosis(std::string_view phase, const host::HostError& error) {
    using Kind = host::HostError::Kind;
    if (phase == "backend launch") {
        if (error.kind() == Kind::Timeout) return true;
        if (error.kind() != Kind::BackendFailure) return false;
        // The kind alone is not enough: a BackendFailure passes only if its message holds one of
        // these fragments, compared with case. Rewording such a message where it is made would
        // silently turn off the log search for it.
        const auto& message = error.message();
        return message.find("startup handshake") != std::string::npos ||
               message.find("exited before") != std::string::npos ||
               message.find("thread panicked") != std::string::npos;
    }
    if (phase == "guest connect") {
        if (error.kind() == Kind::Protocol || error.kind() == Kind::Timeout) return true;
        return error.kind() == Kind::Io && error.message().find("guest vsock bridge") != std::string::npos;
    }
    return false;
}

}  // namespace

Result<std::string> read_log_tail(const std::filesystem::path& path, std::size_t count) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return host::io_failure(fmt::format("reading {}", path.string()), host::IoError::last_os_error());
    // The whole file is loaded before the tail is cut, so time and memory grow with the file's
    // size and not with `count`.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        return host::io_failure(fmt::format("reading {}", path.string()), host::IoError::from_errno(EIO));
    // The ring below holds views into `text`, so this string has to stay alive and unchanged until
    // `joined` is built.
    const std::string text = utf8_lossy(bytes);
    std::deque<std::string_view> ring;
    for (auto line : split_lines(text)) {
        // Without this exit a count of 0 would match the size of the empty ring, and pop_front on
        // an empty deque is undefined.
        if (count == 0) break;
        // Dropping the oldest line first keeps the ring at `count` lines: with a count of 2, the
        // lines a, b, c leave b and c.
        if (ring.size() == count) ring.pop_front();
        ring.push_back(line);
    }
    // Line ends go between lines only, so a file "a\n" gives "a", while "a\n\n" gives "a\n"
    // because its last line is empty.
    std::string joined;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined.append(ring[i]);
    }
    return joined;
}

std::optional<std::string> first_nonempty_line(std::string_view text) {
    for (auto line : split_lines(text)) {
        auto trimmed = trim(line);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> first_keyword_line(std::optional<std::string_view> text,
                                              std::span<const std::string_view> keywords) {
    if (!text) return std::nullopt;
    for (auto line : split_lines(*text)) {
        auto trimmed = trim(line);
        if (trimmed.empty()) continue;
        for (auto keyword : keywords) {
            if (trimmed.find(keyword) != std::string_view::npos) return std::string(trimmed);
        }
    }
    return std::nullopt;
}

void dump_log_excerpt(std::string_view label, const std::filesystem::path& path) {
    auto tail = read_log_tail(path, kExcerptLines);
    if (!tail) {
        const auto* io = tail.error().as_io();
        // A file that does not exist gets its own message, so that it is not mistaken for a log
        // that exists but cannot be read.
        if (io != nullptr && io->source.os_error() == ENOENT) {
            host::log_event("runtime", fmt::format("{} log is missing path={}", label, path.string()));
        } else {
            const std::string cause = io != nullptr ? io->source.text() : tail.error().text();
            host::log_event("runtime", fmt::format("failed to read {} log path={} error={}", label,
                                                   path.string(), cause));
        }
        return;
    }
    if (trim(*tail).empty()) {
        host::log_event("runtime", fmt::format("{} log is empty path={}", label, path.string()));
        return;
    }
    host::log_event("runtime",
                    fmt::format("{} log excerpt path={} tail_lines={}", label, path.string(), kExcerptLines));
    for (auto line : split_lines(*tail)) host::log_event("runtime", fmt::format("{} | {}", label, line));
    // A tail that ends in an empty line: split_lines drops the final one, the excerpt keeps it.
    if (tail->ends_with('\n')) host::log_event("runtime", fmt::format("{} | ", label));
}

void log_launch_failure(std::string_view workspace_id, const SandboxPaths& paths, std::string_view phase,
                        const host::HostError& error) {
    host::log_event("runtime", fmt::format("{} failed sandbox_id={} workspace_id={} run_root={} error={}",
                                           phase, paths.sandbox_id.hyphenated(), workspace_id,
                                           paths.run_root.string(), error.text()));
    dump_log_excerpt("libzerp-runner", paths.runner_log_path);
    dump_log_excerpt("guest-console", paths.guest_console_log_path);
}

host::HostError enrich_launch_error(const SandboxPaths& paths, std::string_view phase,
                                    host::HostError error) {
    if (!worth_diagnosis(phase, error)) return error;
    const auto console = tail_or_none(paths.guest_console_log_path);
    const auto runner = tail_or_none(paths.runner_log_path);
    const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
        if (!text) return std::nullopt;
        return std::string_view(*text);
    };
    // Keyword hits come before plain first lines, and the console before the runner. A runner line
    // with "error" therefore beats a console line without any keyword. "First" means first within
    // the last kDiagnosisLines lines, not within the whole file.
    auto detail = first_keyword_line(view(console), CONSOLE_FAILURE_KEYWORDS);
    if (!detail) detail = first_keyword_line(view(runner), RUNNER_FAILURE_KEYWORDS);
    if (!detail && console) detail = first_nonempty_line(*console);
    if (!detail && runner) detail = first_nonempty_line(*runner);
    if (!detail) return error;
    // An error that already quotes the line is returned as it is, which also keeps its kind.
    if (error.text().find(*detail) != std::string::npos) return error;
    // The new error replaces both kind and text, so a Timeout reaches the caller as a
    // BackendFailure. The phase "guest connect" with the line "mount: no such device" gives "guest
    // connect failed: mount: no such device".
    return host::backend_failure_error(fmt::format("{} failed: {}", phase, *detail));
}

}  // namespace tavrok::runtime

#pragma once

// The VMM's process-wide logger (spdlog underneath), installed by zerp_init_log. Every line
// carries a target: "zerp" for the API calls, module paths ("vmm::builder") elsewhere.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmm {

enum class LogLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "off", "error", "warn", "info", "debug", "trace".
std::string_view log_level_name(LogLevel level);
std::optional<LogLevel> parse_log_level(std::string_view text);

// A filter expression as ZERP_LOG takes it: directives separated by commas, each a level
// ("info"), a target and a level ("zerp=debug") or a bare target (everything of it). The most
// specific target prefix wins (a prefix ends at "::" or at the target's end); the bare level is
// the default, "error" when none is given. Unknown directives are ignored.
class LogFilter {
public:
    static LogFilter parse(std::string_view spec);
    bool enabled(std::string_view target, LogLevel level) const;
    LogLevel max_level() const;

private:
    struct Directive {
        std::string target;
        LogLevel level;
    };
    LogLevel default_level_ = LogLevel::Error;
    std::vector<Directive> directives_;
};

enum class ColorMode : std::uint8_t { Auto = 0, Always = 1, Never = 2 };
std::optional<ColorMode> parse_color_mode(std::string_view text);

// What zerp_init_log decided: the filter text, the colour mode and the descriptor written to.
// The environment (ZERP_LOG, ZERP_LOG_STYLE) is read only when options is 0.
struct LogSettings {
    std::string filter;
    ColorMode color = ColorMode::Auto;
    int fd = 2;
};
// The negated errno of zerp_init_log, or the settings. Does not install or close anything.
std::expected<LogSettings, int> log_settings_for(int target_fd, std::uint32_t level, std::uint32_t style,
                                                 std::uint32_t options);

// Installs the process's logger (the body of zerp_init_log): 0, or the negated errno. A taken-over
// descriptor (3 or more) is closed when the settings are refused.
std::int32_t init_log(int target_fd, std::uint32_t level, std::uint32_t style, std::uint32_t options);

// Whether a line of that target and level would be written now (false before zerp_init_log).
bool log_enabled(std::string_view target, LogLevel level);
// Whether the filter lets that level through for some target: false means no line of it is
// written, and answering takes no lock.
bool log_level_possible(LogLevel level);
void log_line(std::string_view target, LogLevel level, std::string_view message);

// An errno value as log lines show it: "Invalid argument (os error 22)".
std::string os_error_text(int error);

// A broken invariant of the VMM: writes the message to standard error and aborts the process,
// unless the calling thread has a fatal hook, which ends what the thread runs instead (it does
// not return).
[[noreturn]] void fatal(std::string_view message);

// The calling thread's fatal hook (nullptr: none). For a thread that runs one part of a VM inside
// a process that outlives the VM.
using FatalHook = void (*)(std::string_view message);
void set_thread_fatal_hook(FatalHook hook);

// Formats only when the line would be written.
template <typename... Args>
void log_at(std::string_view target, LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    if (log_enabled(target, level)) log_line(target, level, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(target, LogLevel::Error, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(target, LogLevel::Warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(target, LogLevel::Info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(target, LogLevel::Debug, format, std::forward<Args>(args)...);
}

// Bounds one log site that a guest can drive, such as a line per guest access: without a bound
// the guest floods the host log, and stalls its own vCPUs on the writing. The first kBurst lines
// pass; after them only the line whose count is a power of two (16, 32, 64, ...), carrying how
// many were held back since the last one that passed, so a flood of n lines writes about
// log2(n). One relaxed atomic increment per line; process-wide per site (declare it
// `static constinit` at the site).
class LogLimiter {
public:
    static constexpr std::uint64_t kBurst = 10;

    constexpr LogLimiter() = default;
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // Counts one line: none when it is held back, else how many were held back before it.
    std::optional<std::uint64_t> admit() noexcept {
        const std::uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= kBurst) return 0;
        if ((n & (n - 1)) != 0) return std::nullopt;
        return n - 1 - std::max(n / 2, kBurst);
    }

private:
    std::atomic<std::uint64_t> count_{0};
};

// log_at through `limiter`: the line is formatted only when it passes, with " ({} similar lines
// suppressed)" after it when some were held back. VMM_LOG_LIMITED gives a site its own limiter.
template <typename... Args>
void log_limited(LogLimiter& limiter, std::string_view target, LogLevel level,
                 fmt::format_string<Args...> format, Args&&... args) {
    // A level no target has on is refused before it is counted: it was never to be written.
    if (!log_level_possible(level)) return;
    const auto held_back = limiter.admit();
    if (!held_back || !log_enabled(target, level)) return;
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    if (*held_back != 0)
        fmt::format_to(std::back_inserter(message), " ({} similar lines suppressed)", *held_back);
    log_line(target, level, message);
}

}  // namespace vmm

// A log line from a site that a guest can drive, through that site's own LogLimiter:
// VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "invalid access at 0x{:x}", offset).
#define VMM_LOG_LIMITED(level, target, ...)                                        \
    do {                                                                           \
        static constinit ::vmm::LogLimiter vmm_log_site_limiter_;                  \
        ::vmm::log_limited(vmm_log_site_limiter_, (target), (level), __VA_ARGS__); \
    } while (false)

#pragma once

// The VMM's process-wide logger (spdlog underneath), installed by zerp_init_log. Every line
// carries a target: "zerp" for the API calls, module paths ("vmm::builder") elsewhere.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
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
void log_line(std::string_view target, LogLevel level, std::string_view message);

// An errno value as log lines show it: "Invalid argument (os error 22)".
std::string os_error_text(int error);

// A broken invariant of the VMM: writes the message to standard error and aborts the process.
[[noreturn]] void fatal(std::string_view message);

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

}  // namespace vmm

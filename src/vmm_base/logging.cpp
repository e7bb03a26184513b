#include "vmm_base/logging.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace vmm {
namespace {

constexpr std::string_view kLevelNames[] = {"off", "error", "warn", "info", "debug", "trace"};
static_assert(std::size(kLevelNames) == static_cast<std::size_t>(LogLevel::Trace) + 1);

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Whether `prefix` names `target` or a module above it ("vmm" covers "vmm::builder").
bool target_matches(std::string_view prefix, std::string_view target) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return spdlog::level::err;
        case LogLevel::Warn:
            return spdlog::level::warn;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Debug:
            return spdlog::level::debug;
        case LogLevel::Trace:
            return spdlog::level::trace;
        case LogLevel::Off:
            break;
    }
    return spdlog::level::off;
}

// The installed logger. A FILE opened over a taken-over descriptor is closed with the logger.
struct Installed {
    LogFilter filter;
    std::shared_ptr<spdlog::logger> logger;
    FILE* owned_file = nullptr;

    ~Installed() {
        logger.reset();
        if (owned_file != nullptr) std::fclose(owned_file);
    }
};

std::mutex install_mutex;
std::shared_ptr<Installed> installed;  // read under install_mutex
std::atomic<bool> any_installed{false};
// The most verbose level the installed filter lets through for any target (Off before set-up):
// a line above it is refused without the lock, as most debug and trace lines are.
std::atomic<std::uint8_t> most_verbose{static_cast<std::uint8_t>(LogLevel::Off)};
// Moves on with every set-up, after the new logger is in place: an answer cached under an older
// value is asked again.
std::atomic<std::uint64_t> installed_generation{0};

// The filter's answers that this thread asked last, so that a line of a level some target has on
// (a debug line while one module logs at debug) costs no lock. A few slots, chosen by the target
// and level; a slot keeps its own copy of the target, since targets may be built per call.
struct CachedAnswer {
    std::uint64_t generation = 0;
    std::string target;
    LogLevel level = LogLevel::Off;
    bool enabled = false;
};
constexpr std::size_t kCachedAnswers = 16;
thread_local std::array<CachedAnswer, kCachedAnswers> cached_answers;

std::shared_ptr<Installed> current() {
    if (!any_installed.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(install_mutex);
    return installed;
}

}  // namespace

std::string_view log_level_name(LogLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

std::optional<LogLevel> parse_log_level(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
        if (text.size() != kLevelNames[i].size()) continue;
        bool same = true;
        for (std::size_t c = 0; c < text.size(); ++c) {
            const char lower =
                (text[c] >= 'A' && text[c] <= 'Z') ? static_cast<char>(text[c] - 'A' + 'a') : text[c];
            same = same && lower == kLevelNames[i][c];
        }
        if (same) return static_cast<LogLevel>(i);
    }
    if (text == "warning") return LogLevel::Warn;
    return std::nullopt;
}

LogFilter LogFilter::parse(std::string_view spec) {
    LogFilter filter;
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        const std::string_view item = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_log_level(item)) {
                filter.default_level_ = *level;
            } else {
                filter.directives_.push_back({std::string(item), LogLevel::Trace});
            }
            continue;
        }
        const std::string_view target = trim(item.substr(0, eq));
        const auto level = parse_log_level(trim(item.substr(eq + 1)));
        if (target.empty() || !level) continue;
        filter.directives_.push_back({std::string(target), *level});
    }
    return filter;
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
    if (level == LogLevel::Off) return false;
    LogLevel limit = default_level_;
    std::size_t best = 0;
    bool found = false;
    for (const auto& directive : directives_) {
        if (!target_matches(directive.target, target)) continue;
        // The longest matching prefix wins; among equals, the later directive.
        if (!found || directive.target.size() >= best) {
            best = directive.target.size();
            limit = directive.level;
            found = true;
        }
    }
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(limit);
}

LogLevel LogFilter::max_level() const {
    LogLevel level = default_level_;
    for (const auto& directive : directives_) {
        if (directive.level > level) level = directive.level;
    }
    return level;
}

std::optional<ColorMode> parse_color_mode(std::string_view text) {
    if (text == "auto") return ColorMode::Auto;
    if (text == "always") return ColorMode::Always;
    if (text == "never") return ColorMode::Never;
    return std::nullopt;
}

std::expected<LogSettings, int> log_settings_for(int target_fd, std::uint32_t level, std::uint32_t style,
                                                 std::uint32_t options) {
    if (target_fd < -1 || target_fd == 0) return std::unexpected(-EINVAL);
    constexpr std::string_view kStyleNames[] = {"auto", "always", "never"};
    static_assert(std::size(kStyleNames) == static_cast<std::size_t>(ColorMode::Never) + 1);
    if (style > 2) return std::unexpected(-EINVAL);
    if (options > 1) return std::unexpected(-EINVAL);
    const LogLevel chosen = level >= 5 ? LogLevel::Trace : static_cast<LogLevel>(level);

    LogSettings settings;
    settings.fd = target_fd == -1 ? 2 : target_fd;
    settings.filter = std::string(log_level_name(chosen));
    settings.color = static_cast<ColorMode>(style);
    if (options == 0) {
        if (const char* filter = std::getenv("ZERP_LOG")) settings.filter = filter;
        if (const char* color = std::getenv("ZERP_LOG_STYLE")) {
            settings.color = parse_color_mode(color).value_or(parse_color_mode(kStyleNames[style]).value());
        }
    }
    return settings;
}

bool log_level_possible(LogLevel level) {
    return level != LogLevel::Off &&
           static_cast<std::uint8_t>(level) <= most_verbose.load(std::memory_order_relaxed);
}

bool log_enabled(std::string_view target, LogLevel level) {
    if (!log_level_possible(level)) return false;
    // Read before the filter: a set-up in between leaves this answer under the older value.
    const std::uint64_t generation = installed_generation.load(std::memory_order_acquire);
    auto& slot = cached_answers[(std::hash<std::string_view>{}(target) + static_cast<std::size_t>(level)) %
                                kCachedAnswers];
    if (slot.generation == generation && slot.level == level && slot.target == target) return slot.enabled;
    const auto logger = current();
    const bool enabled = logger && logger->filter.enabled(target, level);
    slot.generation = generation;
    slot.target.assign(target);
    slot.level = level;
    slot.enabled = enabled;
    return enabled;
}

void log_line(std::string_view target, LogLevel level, std::string_view message) {
    const auto logger = current();
    if (!logger || !logger->filter.enabled(target, level)) return;
    logger->logger->log(to_spdlog(level), "{}: {}", target, message);
    logger->logger->flush();
}

std::string os_error_text(int error) {
    return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

namespace {
thread_local FatalHook thread_fatal_hook = nullptr;
}  // namespace

void set_thread_fatal_hook(FatalHook hook) { thread_fatal_hook = hook; }

void fatal(std::string_view message) {
    if (FatalHook hook = std::exchange(thread_fatal_hook, nullptr); hook != nullptr) hook(message);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

std::int32_t init_log(int target_fd, std::uint32_t level, std::uint32_t style, std::uint32_t options) {
    auto settings = log_settings_for(target_fd, level, style, options);
    if (!settings) {
        // A taken-over descriptor belongs to the logger, which is not installed.
        if (target_fd >= 3) ::close(target_fd);
        return settings.error();
    }

    auto next = std::make_shared<Installed>();
    next->filter = LogFilter::parse(settings->filter);
    FILE* target = nullptr;
    if (settings->fd == 1) {
        target = stdout;
    } else if (settings->fd == 2) {
        target = stderr;
    } else {
        target = ::fdopen(settings->fd, "a");
        if (target == nullptr) {
            ::close(settings->fd);
            return -EINVAL;
        }
        next->owned_file = target;
    }
    const auto color = settings->color == ColorMode::Always  ? spdlog::color_mode::always
                       : settings->color == ColorMode::Never ? spdlog::color_mode::never
                                                             : spdlog::color_mode::automatic;
    auto sink =
        std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(target, color);
    next->logger = std::make_shared<spdlog::logger>("zerp", std::move(sink));
    next->logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$] %v", spdlog::pattern_time_type::utc));
    next->logger->set_level(spdlog::level::trace);

    // A second set-up replaces the first; lines already being written finish on the old one.
    std::lock_guard lock(install_mutex);
    most_verbose.store(static_cast<std::uint8_t>(next->filter.max_level()), std::memory_order_relaxed);
    installed = std::move(next);
    any_installed.store(true, std::memory_order_release);
    installed_generation.fetch_add(1, std::memory_order_release);
    return 0;
}

}  // namespace vmm

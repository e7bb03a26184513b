/*
 * Turns the environment into the daemon's paths and settings, and checks settings. resolve_paths
 * yields the locations and the endpoint as text; daemon_config_from_env takes a state directory
 * and an endpoint text and reads the remaining variables itself. Building does not apply the range
 * checks: validate_daemon_config is a separate call, made once the guest images are filled in. The
 * readers rest on raw_env, which takes bytes as they are, and text_env, which treats invalid UTF-8
 * as unset. take_bootstrap_admin_env also changes the environment, so its variables can be read
 * only once.
 */
#include "config/daemon_config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "host/json/utf8.hpp"

namespace tavrok::config {
namespace {

using host::invalid_configuration_error;

// The raw bytes of a variable; absent when it is not in the environment (an empty value is set).
std::optional<std::string_view> raw_env(const char* name) {
    // The view points into the environment itself, so a caller must copy the text before the
    // variable is changed or removed.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

// The value only when it is set and valid UTF-8.
std::optional<std::string_view> text_env(const char* name) {
    auto value = raw_env(name);
    if (!value || !host::json::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// An optional single '+' and one or more ASCII digits within the width of T; nothing else.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
    // Only one sign is dropped: "+7" gives 7, "++7" fails at the second sign, and a lone "+" is
    // caught by the empty test that follows.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        // Tested before the multiplication, so the value never wraps. With 16 bits and 6553 read
        // so far, a next digit 5 has the limit 6553 and gives 65535, while a 6 has the limit 6552
        // and is refused.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// Unset, malformed and too large all give the fallback, but a written 0 is a number and is kept;
// refusing it is left to the validation.
template <typename T>
T number_env(const char* name, T fallback) {
    auto text = text_env(name);
    if (!text) return fallback;
    return parse_unsigned<T>(*text).value_or(fallback);
}

// Length of the Unicode white-space character that starts `text`, 0 when it starts none.
std::size_t leading_space_length(std::string_view text) {
    // Compared as unsigned bytes, since a signed char would make 0xC2 and the other high bytes
    // negative.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (n == 0) return 0;
    if (p[0] == ' ' || (p[0] >= 0x09 && p[0] <= 0x0D)) return 1;
    if (n >= 2 && p[0] == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
    if (n >= 3) {
        // Puts the code point of a three-byte sequence together: E3 80 80 gives 0x3000, the
        // ideographic space. The lead byte test below makes sure the bytes really have that form.
        const unsigned code = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        if ((p[0] & 0xF0) == 0xE0 &&
            (code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 ||
             code == 0x202F || code == 0x205F || code == 0x3000))
            return 3;
    }
    return 0;
}

// Length of the Unicode white-space character that ends `text`, 0 when it ends with none.
std::size_t trailing_space_length(std::string_view text) {
    // Tries the last one, two and three bytes and accepts a tail only when one space character
    // fills it whole. For E3 80 80 the first two tails start with a continuation byte and give 0;
    // the third matches.
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        auto tail = text.substr(text.size() - length);
        if (leading_space_length(tail) == length) return length;
    }
    return 0;
}

// Removes surrounding white space as Unicode defines it (the text is valid UTF-8).
std::string_view trim(std::string_view text) {
    while (std::size_t n = leading_space_length(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
    return text;
}

// A mode given by name wins, with case and surrounding space ignored, so " Secure " is secure. A
// blank value counts as not given and leaves the choice to the cgroup parent; an unknown word is
// an error that quotes the value untrimmed.
Result<IsolationMode> isolation_mode_from_env() {
    if (auto value = text_env("TAVROK_ISOLATION_MODE")) {
        if (auto trimmed = trim(*value); !trimmed.empty()) {
            std::string lowered(trimmed);
            for (char& c : lowered)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (lowered == "compat") return IsolationMode::Compat;
            if (lowered == "secure") return IsolationMode::Secure;
            return std::unexpected(
                invalid_configuration_error(fmt::format("unsupported TAVROK_ISOLATION_MODE: {}", *value)));
        }
    }
    // A delegated cgroup parent of any encoding asks for secure mode.
    auto parent = raw_env("TAVROK_CGROUP_PARENT");
    return parent && !parent->empty() ? IsolationMode::Secure : IsolationMode::Compat;
}

// The 16-bit width sets the range: 0 passes, 65536 does not.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // The port is plain digits: no sign, unlike the environment's numbers.
    if (text.empty() || text.front() == '+') return std::nullopt;
    return parse_unsigned<std::uint16_t>(text);
}

// Takes IP literals only and looks up no names. IPv6 must stand in brackets, because its own
// colons would otherwise hide where the port begins.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    namespace ip = boost::asio::ip;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The length test comes before text[close + 1] is read, so "[::1]" with nothing behind it
        // is refused without reading past the end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        // For "[::1]:7000" close is 4: the host is the three characters from index 1, and the port
        // starts at index 6.
        auto host = text.substr(1, close - 1);
        std::optional<std::uint32_t> scope;
        // The scope is cut off because inet_pton does not take one. It must be a number:
        // "fe80::1%2" gives scope 2, an interface name such as "%eth0" is refused.
        if (const auto percent = host.find('%'); percent != std::string_view::npos) {
            auto scope_text = host.substr(percent + 1);
            if (scope_text.empty() || scope_text.front() == '+') return std::nullopt;
            scope = parse_unsigned<std::uint32_t>(scope_text);
            if (!scope) return std::nullopt;
            host = host.substr(0, percent);
        }
        const auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        std::array<unsigned char, 16> bytes{};
        // inet_pton needs a terminated string, which a view into the text is not.
        const std::string host_text(host);
        if (::inet_pton(AF_INET6, host_text.c_str(), bytes.data()) != 1) return std::nullopt;
        return SocketAddress(ip::address_v6(bytes, scope.value_or(0)), *port);
    }
    // Splitting at the first colon refuses IPv6 without brackets: "::1:7000" leaves ":1:7000" as
    // the port.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::array<unsigned char, 4> bytes{};
    const std::string host_text(text.substr(0, colon));
    if (::inet_pton(AF_INET, host_text.c_str(), bytes.data()) != 1) return std::nullopt;
    return SocketAddress(ip::address_v4(bytes), *port);
}

bool is_loopback(const SocketAddress& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    // Only ::1 itself: a v4-mapped 127.x address is not accepted, and a scope id does not matter.
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address.to_v6().to_bytes() == kLoopback;
}

// A HOME that is set but empty is used as it is, which makes the paths built on it relative, just
// as "." does.
std::filesystem::path home_or_current_dir() {
    auto home = raw_env("HOME");
    return home ? std::filesystem::path(*home) : std::filesystem::path(".");
}

}  // namespace

ResolvedPaths resolve_paths() {
    ResolvedPaths paths;
    // An empty TAVROK_STATE_DIR still counts as set and gives an empty path, which
    // validate_daemon_config refuses; an empty XDG_STATE_HOME is passed over.
    if (auto state = raw_env("TAVROK_STATE_DIR")) {
        paths.state_dir = std::filesystem::path(*state);
    } else if (auto xdg = raw_env("XDG_STATE_HOME"); xdg && !xdg->empty()) {
        paths.state_dir = std::filesystem::path(*xdg) / "tavrok";
    } else {
        paths.state_dir = home_or_current_dir() / ".local" / "state" / "tavrok";
    }

    if (auto config = raw_env("TAVROK_CONFIG")) {
        paths.config_path = std::filesystem::path(*config);
    } else if (auto xdg = raw_env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
        paths.config_path = std::filesystem::path(*xdg) / "tavrok" / "config.json";
    } else {
        paths.config_path = home_or_current_dir() / ".config" / "tavrok" / "config.json";
    }

    paths.endpoint = std::string(text_env("TAVROK_ENDPOINT").value_or(kDefaultEndpoint));
    // Derived last, since both files follow whichever state directory was chosen above.
    paths.pid_file = paths.state_dir / kPidFileName;
    paths.log_file = paths.state_dir / kLogFileName;
    return paths;
}

Result<SocketAddress> parse_endpoint(std::string_view text) {
    static constexpr std::string_view kScheme = "ws://";
    if (!text.starts_with(kScheme))
        return std::unexpected(invalid_configuration_error(fmt::format("unsupported endpoint {}", text)));
    auto address = parse_socket_address(text.substr(kScheme.size()));
    if (!address) {
        return std::unexpected(invalid_configuration_error(
            fmt::format("invalid websocket endpoint {}: invalid socket address syntax", text)));
    }
    return *address;
}

Result<DaemonConfig> daemon_config_from_env(const std::filesystem::path& state_dir,
                                            std::string_view endpoint) {
    // What is not assigned below keeps its default, among it box_defaults, warm_pool_size,
    // allow_remote_bind and the guest image paths. Those paths start empty, so the result does not
    // pass validation until they are set.
    DaemonConfig config;
    config.state_dir = state_dir;
    config.guest.guest_vsock_port =
        number_env<std::uint32_t>("TAVROK_GUEST_VSOCK_PORT", kDefaultGuestVsockPort);
    config.workspace_mib = number_env<std::uint64_t>("TAVROK_WORKSPACE_MIB", kDefaultWorkspaceMib);
    // The endpoint's error comes before the isolation mode's.
    config.endpoint = TRY(parse_endpoint(endpoint));
    config.isolation_mode = TRY(isolation_mode_from_env());
    // Matched exactly: "TRUE" or "1 " leaves the switch off.
    if (auto landlock = raw_env("TAVROK_ENABLE_LANDLOCK")) {
        config.enable_landlock =
            *landlock == "1" || *landlock == "on" || *landlock == "yes" || *landlock == "true";
    }
    // A parent that is not valid UTF-8 is left out here, though isolation_mode_from_env counts it.
    // Unless compat mode is named, validate_daemon_config then refuses the configuration for lack
    // of a parent.
    if (auto parent = text_env("TAVROK_CGROUP_PARENT"); parent && !parent->empty()) {
        config.cgroup_parent = std::filesystem::path(*parent);
    }
    config.runner_log_limit_bytes =
        number_env<std::uint64_t>("TAVROK_RUNNER_LOG_LIMIT_BYTES", kDefaultRunnerLogLimitBytes);
    // An empty value is taken too and replaces the default id.
    if (auto bundle = text_env("TAVROK_BUNDLE_ID")) config.bundle_id = std::string(*bundle);
    return config;
}

Result<void> validate_guest_config(const GuestConfig& guest) {
    if (guest.kernel_image.empty())
        return std::unexpected(invalid_configuration_error("kernel_image must not be empty"));
    if (guest.rootfs_image.empty())
        return std::unexpected(invalid_configuration_error("rootfs_image must not be empty"));
    if (guest.guest_agent_path.empty())
        return std::unexpected(invalid_configuration_error("guest_agent_path must not be empty"));
    if (guest.guest_vsock_port < 1024)
        return std::unexpected(
            invalid_configuration_error("guest_vsock_port must be >= 1024 for sandbox RPC"));
    // Only whole seconds count: 1.5 s passes, 0.9 s does not.
    if (std::chrono::duration_cast<std::chrono::seconds>(guest.boot_timeout).count() == 0)
        return std::unexpected(invalid_configuration_error("boot_timeout must be at least one second"));
    if (guest.guest_tmpfs_mib < 32)
        return std::unexpected(invalid_configuration_error("guest_tmpfs_mib must be at least 32"));
    return {};
}

Result<void> validate_daemon_config(const DaemonConfig& config) {
    if (config.state_dir.empty())
        return std::unexpected(invalid_configuration_error("state_dir must not be empty"));
    // TRY returns the guest's error at once, so the checks below run only for a valid guest part.
    TRY(validate_guest_config(config.guest));
    if (config.workspace_mib < 64)
        return std::unexpected(invalid_configuration_error("workspace disk must be at least 64 MiB"));
    if (!config.allow_remote_bind && !is_loopback(config.endpoint)) {
        return std::unexpected(invalid_configuration_error(
            "control-plane bind must stay on loopback unless remote bind is explicitly allowed"));
    }
    // Only the upper end is bounded; a size of 0 passes.
    if (config.warm_pool_size > 64)
        return std::unexpected(invalid_configuration_error("warm_pool_size must not exceed 64"));
    // The floor is 1 MiB, a quarter of the default.
    if (config.runner_log_limit_bytes < 1048576)
        return std::unexpected(
            invalid_configuration_error("runner_log_limit_bytes must be at least 1048576"));
    // Tests only that a parent was given, not that the directory exists.
    if (config.isolation_mode == IsolationMode::Secure && !config.cgroup_parent)
        return std::unexpected(
            invalid_configuration_error("secure isolation mode requires TAVROK_CGROUP_PARENT"));
    TRY(validate_box_defaults(config.box_defaults));
    return {};
}

void detach_session(host::ProcessSpec& spec) { spec.new_session = host::NewSession::Yes; }

Result<void> remove_pid_file(const ResolvedPaths& paths) {
    if (::unlink(paths.pid_file.c_str()) != 0 && errno != ENOENT) {
        return host::io_failure("removing daemon pid file", host::IoError::last_os_error());
    }
    return {};
}

BootstrapAdminEnv take_bootstrap_admin_env() {
    BootstrapAdminEnv env;
    // Both texts are copied before the variables go, since the views point into the environment.
    // The removal does not depend on a valid value, and a second call finds neither.
    if (auto uuid = text_env("TAVROK_BOOTSTRAP_ADMIN_UUID")) env.uuid = std::string(*uuid);
    if (auto token = text_env("TAVROK_BOOTSTRAP_ADMIN_TOKEN")) env.token = std::string(*token);
    // Gone from the environment, the token reaches no child the daemon spawns.
    ::unsetenv("TAVROK_BOOTSTRAP_ADMIN_UUID");
    ::unsetenv("TAVROK_BOOTSTRAP_ADMIN_TOKEN");
    return env;
}

}  // namespace tavrok::config

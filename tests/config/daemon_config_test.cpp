/*
 * Pins how the daemon's configuration is read from environment variables and which settings
 * validation refuses. Paths and endpoint are resolved first, then the configuration is built from
 * them, and validation runs as a separate step after the guest images have been filled in. Reading
 * falls back to defaults for malformed numbers, while a bad endpoint or isolation mode is an error
 * at once. Validation reports the first failure in a fixed order, so many cases break two settings
 * and expect one message. Environment variables are shared by the process, so the tests clear them
 * first and keep changes to one case. The remaining tests cover session detaching, pid file
 * removal and the bootstrap variables.
 */
#include "config/daemon_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "host/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrok::config {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;

// The two image paths are the settings whose defaults fail validation, so filling them in is
// enough. The paths need not exist.
GuestConfig valid_guest() {
    GuestConfig guest;
    guest.kernel_image = "/k";
    guest.rootfs_image = "/r";
    return guest;
}

TEST(GuestConfigTest, Defaults) {
    GuestConfig guest;
    EXPECT_TRUE(guest.kernel_image.empty());
    EXPECT_TRUE(guest.rootfs_image.empty());
    EXPECT_EQ(guest.guest_agent_path, "/usr/local/bin/tavrok-guest-agent");
    EXPECT_FALSE(guest.firmware);
    EXPECT_EQ(guest.boot_timeout, 30s);
    EXPECT_EQ(guest.guest_vsock_port, 11000u);
    EXPECT_EQ(guest.guest_uid, 65534u);
    EXPECT_EQ(guest.guest_gid, 65534u);
    EXPECT_EQ(guest.guest_tmpfs_mib, 64u);
    EXPECT_EQ(guest.kernel_format, host::KernelFormat::Raw);

    DaemonConfig config;
    // The values are positional: timeout, CPU cores, memory, processes and a final switch. The
    // timeout has no value by default, which is valid, while a timeout of 0 is not.
    EXPECT_EQ(config.box_defaults, (BoxDefaults{std::nullopt, 1, 128, 256, false}));
    EXPECT_EQ(config.bundle_id, "tavrok");
    // 4194304 is 4 * 1048576, four times the smallest limit that validation accepts.
    EXPECT_EQ(config.runner_log_limit_bytes, 4194304u);
    EXPECT_EQ(config.warm_pool_size, 1u);
    // Set after construction on purpose: the directories below are worked out from the current
    // state_dir when asked for.
    config.state_dir = "/s";
    EXPECT_EQ(config.runs_dir(), "/s/runs");
    EXPECT_EQ(config.checkpoints_dir(), "/s/checkpoints");
    EXPECT_EQ(config.workspace_dir("w"), "/s/workspaces/w");
}

// Cases that break two settings show the order of the checks, and the cases at a limit show that
// the limit itself is accepted: port 1023 fails and 1024 passes, 999 ms fails and 1 s passes.
TEST(GuestConfigTest, ValidationReportsTheFirstFailureInOrder) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(GuestConfig&);
        const char* expected;  // null: valid
    };
    const Case cases[] = {
        {"valid", [](GuestConfig&) {}, nullptr},
        {"kernel",
         [](GuestConfig& g) {
             // Both images are cleared, but the kernel message is expected, so the kernel is
             // checked before the root image.
             g.kernel_image.clear();
             g.rootfs_image.clear();
         },
         "invalid configuration: kernel_image must not be empty"},
        {"rootfs",
         [](GuestConfig& g) {
             g.rootfs_image.clear();
             // Port 1 is also too low, which shows that the root image is checked before the port.
             g.guest_vsock_port = 1;
         },
         "invalid configuration: rootfs_image must not be empty"},
        {"agent", [](GuestConfig& g) { g.guest_agent_path.clear(); },
         "invalid configuration: guest_agent_path must not be empty"},
        {"port", [](GuestConfig& g) { g.guest_vsock_port = 1023; },
         "invalid configuration: guest_vsock_port must be >= 1024 for sandbox RPC"},
        {"port floor", [](GuestConfig& g) { g.guest_vsock_port = 1024; }, nullptr},
        {"boot", [](GuestConfig& g) { g.boot_timeout = 999ms; },
         "invalid configuration: boot_timeout must be at least one second"},
        {"boot floor", [](GuestConfig& g) { g.boot_timeout = 1s; }, nullptr},
        {"tmpfs", [](GuestConfig& g) { g.guest_tmpfs_mib = 31; },
         "invalid configuration: guest_tmpfs_mib must be at least 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new guest for this case, so changes made by earlier cases don't add up.
        auto guest = valid_guest();
        c.change(guest);
        auto result = validate_guest_config(guest);
        if (c.expected == nullptr) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), c.expected);
        }
    }
}

// Every variable the configuration reads, unset; tests set what they need on top.
class DaemonEnvTest : public ::testing::Test {
protected:
    // The machine running the tests may have some of these set. A variable newly read by the
    // configuration has to be added here, or the default cases depend on the caller's environment.
    void SetUp() override {
        for (const char* name :
             {"TAVROK_STATE_DIR", "XDG_STATE_HOME", "HOME", "TAVROK_CONFIG", "XDG_CONFIG_HOME",
              "TAVROK_ENDPOINT", "TAVROK_GUEST_VSOCK_PORT", "TAVROK_WORKSPACE_MIB", "TAVROK_ISOLATION_MODE",
              "TAVROK_ENABLE_LANDLOCK", "TAVROK_CGROUP_PARENT", "TAVROK_RUNNER_LOG_LIMIT_BYTES",
              "TAVROK_BUNDLE_ID", "TAVROK_BOOTSTRAP_ADMIN_UUID", "TAVROK_BOOTSTRAP_ADMIN_TOKEN"})
            env.unset(name);
    }

    // A configuration from the environment, with the guest images the start-up would fill in.
    DaemonConfig built(std::string_view endpoint = "ws://127.0.0.1:7000") {
        auto config = daemon_config_from_env("/state", endpoint);
        EXPECT_TRUE(config) << (config ? "" : config.error().text());
        // An empty configuration is returned after a failure because ASSERT can't be used in a
        // function with a return value. The test has then already been marked as failed.
        if (!config) return {};
        // The environment doesn't supply the images. Without these two lines validation would stop
        // at the kernel and not reach the setting under test.
        config->guest.kernel_image = "/k";
        config->guest.rootfs_image = "/r";
        return *config;
    }

    EnvGuard env;
};

using Vars = std::vector<std::pair<std::string, std::string>>;

// The order for both directories is the explicit variable, then the XDG one, then HOME, then the
// working directory. An empty XDG variable is passed over, but an empty explicit variable counts
// as the answer.
TEST_F(DaemonEnvTest, ResolvesPathsFromTheEnvironment) {
    struct Case {
        const char* name;
        Vars vars;
        ResolvedPaths expected;
    };
    const std::string default_endpoint(kDefaultEndpoint);
    // The expected values are state directory, configuration file, endpoint, pid file and log
    // file. The last two are joined to the state directory, so an empty one gives the bare name
    // daemon.pid. Invalid UTF-8 is kept in paths, but in the endpoint it leads to the default.
    const Case cases[] = {
        {"nothing set: relative to the working directory",
         {},
         {"./.local/state/tavrok", "./.config/tavrok/config.json", default_endpoint,
          "./.local/state/tavrok/daemon.pid", "./.local/state/tavrok/daemon.log"}},
        {"home",
         {{"HOME", "/h"}},
         {"/h/.local/state/tavrok", "/h/.config/tavrok/config.json", default_endpoint,
          "/h/.local/state/tavrok/daemon.pid", "/h/.local/state/tavrok/daemon.log"}},
        {"empty XDG directories fall through to HOME",
         {{"HOME", "/h"}, {"XDG_STATE_HOME", ""}, {"XDG_CONFIG_HOME", ""}},
         {"/h/.local/state/tavrok", "/h/.config/tavrok/config.json", default_endpoint,
          "/h/.local/state/tavrok/daemon.pid", "/h/.local/state/tavrok/daemon.log"}},
        {"XDG directories",
         {{"HOME", "/h"}, {"XDG_STATE_HOME", "/xs"}, {"XDG_CONFIG_HOME", "/xc"}},
         {"/xs/tavrok", "/xc/tavrok/config.json", default_endpoint, "/xs/tavrok/daemon.pid",
          "/xs/tavrok/daemon.log"}},
        {"explicit values win and are used unchanged",
         {{"HOME", "/h"},
          {"XDG_STATE_HOME", "/xs"},
          {"XDG_CONFIG_HOME", "/xc"},
          {"TAVROK_STATE_DIR", "rel/state"},
          {"TAVROK_CONFIG", "/etc/my.json"},
          {"TAVROK_ENDPOINT", "ws://[::1]:9"}},
         {"rel/state", "/etc/my.json", "ws://[::1]:9", "rel/state/daemon.pid", "rel/state/daemon.log"}},
        {"empty explicit values count as set",
         {{"HOME", "/h"}, {"TAVROK_STATE_DIR", ""}, {"TAVROK_CONFIG", ""}, {"TAVROK_ENDPOINT", ""}},
         {"", "", "", "daemon.pid", "daemon.log"}},
        {"an endpoint that is not UTF-8 gives the default",
         {{"HOME", "/h"}, {"TAVROK_ENDPOINT", "ws://\xff"}},
         {"/h/.local/state/tavrok", "/h/.config/tavrok/config.json", default_endpoint,
          "/h/.local/state/tavrok/daemon.pid", "/h/.local/state/tavrok/daemon.log"}},
        {"paths take any bytes",
         {{"TAVROK_STATE_DIR", "/s\xff"}, {"XDG_CONFIG_HOME", "/c\xfe"}},
         {"/s\xff", "/c\xfe/tavrok/config.json", default_endpoint, "/s\xff/daemon.pid", "/s\xff/daemon.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one case only. The expected values assume that variables from earlier cases
        // are gone: the case with the malformed endpoint, for instance, needs TAVROK_STATE_DIR to
        // be unset again.
        EnvGuard local;
        for (const auto& [name, value] : c.vars) local.set(name, value);
        EXPECT_EQ(resolve_paths(), c.expected);
    }
}

// An empty state directory passes through resolving and building without an error, and validation
// is the step that refuses it.
TEST_F(DaemonEnvTest, EmptyStateDirectoryIsRefusedByValidation) {
    env.set("TAVROK_STATE_DIR", "");
    const auto paths = resolve_paths();
    auto config = daemon_config_from_env(paths.state_dir, paths.endpoint);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->state_dir.empty());
    auto valid = validate_daemon_config(*config);
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().text(), "invalid configuration: state_dir must not be empty");
}

TEST(ParseEndpointTest, AcceptsIpLiteralsAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        const char* address;  // null: refused
        unsigned short port;
        bool loopback;  // passes the validation's loopback check
        const char* error;
        // Last and with a default, so that the cases without a scope can leave it out.
        unsigned scope = 0;  // IPv6 scope id
    };
    // A wrong scheme and a wrong address give different messages, and both repeat the endpoint as
    // written, trailing blank included. The scheme is case-sensitive. Port 0 and 65535 are
    // accepted and 65536 is not; scopes must be numbers, and the short form 127.1 is refused.
    const Case cases[] = {
        {"ws://127.0.0.1:7000", "127.0.0.1", 7000, true, nullptr},
        {"ws://127.8.9.10:7000", "127.8.9.10", 7000, true, nullptr},
        {"ws://[::1]:7000", "::1", 7000, true, nullptr},
        {"ws://127.0.0.1:0", "127.0.0.1", 0, true, nullptr},
        {"ws://127.0.0.1:65535", "127.0.0.1", 65535, true, nullptr},
        {"ws://[fe80::1%2]:80", "fe80::1", 80, false, nullptr, 2},
        {"ws://[::1%3]:80", "::1", 80, true, nullptr, 3},
        {"ws://0.0.0.0:7000", "0.0.0.0", 7000, false, nullptr},
        {"ws://[::ffff:127.0.0.1]:7000", "::ffff:127.0.0.1", 7000, false, nullptr},
        {"ws://10.1.2.3:7000", "10.1.2.3", 7000, false, nullptr},
        {"wss://127.0.0.1:7000", nullptr, 0, false,
         "invalid configuration: unsupported endpoint wss://127.0.0.1:7000"},
        {"WS://127.0.0.1:7000", nullptr, 0, false,
         "invalid configuration: unsupported endpoint WS://127.0.0.1:7000"},
        {"ws:/", nullptr, 0, false, "invalid configuration: unsupported endpoint ws:/"},
        {"", nullptr, 0, false, "invalid configuration: unsupported endpoint "},
        {"ws://localhost:7000", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://localhost:7000: invalid socket address "
         "syntax"},
        {"ws://127.0.0.1:7000/", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://127.0.0.1:7000/: invalid socket address "
         "syntax"},
        {"ws://", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://: invalid socket address syntax"},
        {"ws://127.0.0.1", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://127.0.0.1: invalid socket address syntax"},
        {"ws://127.0.0.1:", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://127.0.0.1:: invalid socket address syntax"},
        {"ws://127.0.0.1:65536", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://127.0.0.1:65536: invalid socket address "
         "syntax"},
        {"ws://127.0.0.1:+80", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://127.0.0.1:+80: invalid socket address "
         "syntax"},
        {"ws:// 127.0.0.1:80", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws:// 127.0.0.1:80: invalid socket address "
         "syntax"},
        {"ws://127.0.0.1:80 ", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://127.0.0.1:80 : invalid socket address "
         "syntax"},
        {"ws://256.0.0.1:80", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://256.0.0.1:80: invalid socket address "
         "syntax"},
        {"ws://127.1:80", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://127.1:80: invalid socket address syntax"},
        {"ws://::1:7000", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://::1:7000: invalid socket address syntax"},
        {"ws://[::1]", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://[::1]: invalid socket address syntax"},
        {"ws://[::1%eth0]:80", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://[::1%eth0]:80: invalid socket address "
         "syntax"},
        {"ws://[127.0.0.1]:80", nullptr, 0, false,
         "invalid configuration: invalid websocket endpoint ws://[127.0.0.1]:80: invalid socket address "
         "syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_endpoint(c.text);
        if (c.address == nullptr) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().kind(), host::HostError::Kind::InvalidConfiguration);
            EXPECT_EQ(parsed.error().text(), c.error);
            // A refused text has no address to look at, so the checks below apply to accepted
            // ones.
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().text();
        auto address = parsed->address();
        if (address.is_v6()) {
            EXPECT_EQ(address.to_v6().scope_id(), c.scope);
            // The text form of an IPv6 address includes its scope, so the address is rebuilt from
            // its bytes alone. For fe80::1%2 the scope 2 is compared above and the text becomes
            // fe80::1.
            address = boost::asio::ip::address_v6(address.to_v6().to_bytes());
        }
        EXPECT_EQ(address.to_string(), c.address);
        EXPECT_EQ(parsed->port(), c.port);

        // The other settings are valid, so the endpoint alone decides the outcome.
        DaemonConfig config;
        config.state_dir = "/state";
        config.guest.kernel_image = "/k";
        config.guest.rootfs_image = "/r";
        config.endpoint = *parsed;
        auto valid = validate_daemon_config(config);
        if (c.loopback) {
            EXPECT_TRUE(valid) << valid.error().text();
        } else {
            ASSERT_FALSE(valid);
            EXPECT_EQ(valid.error().text(),
                      "invalid configuration: control-plane bind must stay on loopback unless remote bind is "
                      "explicitly allowed");
            // Setting this one switch must turn the same configuration valid, which proves that
            // the address was the sole reason for the refusal.
            config.allow_remote_bind = true;
            EXPECT_TRUE(validate_daemon_config(config));
        }
    }
}

TEST_F(DaemonEnvTest, EmptyEnvironmentGivesTheDefaults) {
    auto config = daemon_config_from_env("/state", "ws://127.0.0.1:7000");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->box_defaults, BoxDefaults{});
    EXPECT_EQ(config->state_dir, "/state");
    // The guest part is untouched when nothing is set, so its image paths are still empty and
    // validation below must fail.
    EXPECT_EQ(config->guest, GuestConfig{});
    EXPECT_EQ(config->bundle_id, "tavrok");
    EXPECT_FALSE(config->cgroup_parent);
    EXPECT_EQ(config->runner_log_limit_bytes, 4194304u);
    EXPECT_FALSE(config->enable_landlock);
    EXPECT_EQ(config->workspace_mib, 128u);
    EXPECT_EQ(config->warm_pool_size, 1u);
    EXPECT_EQ(config->endpoint, SocketAddress(boost::asio::ip::make_address("127.0.0.1"), 7000));
    EXPECT_FALSE(config->allow_remote_bind);
    // With neither a mode nor a cgroup parent set, the mode is Compat, which needs no parent.
    EXPECT_EQ(config->isolation_mode, IsolationMode::Compat);
    EXPECT_EQ(config->workspaces_dir(), "/state/workspaces");

    // Until the start-up fills in the guest kernel, validation stops there.
    auto valid = validate_daemon_config(*config);
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().text(), "invalid configuration: kernel_image must not be empty");
    // With both paths filled in, the defaults pass as a whole.
    config->guest.kernel_image = "/k";
    config->guest.rootfs_image = "/r";
    EXPECT_TRUE(validate_daemon_config(*config));
}

// A usable mode word wins. Without one, a non-empty cgroup parent selects Secure and its absence
// selects Compat. An unknown word is an error, not a fall back to the default.
TEST_F(DaemonEnvTest, IsolationMode) {
    struct Case {
        const char* name;
        std::optional<std::string> mode;
        std::optional<std::string> cgroup_parent;
        std::optional<IsolationMode> expected;  // none: refused with `error`
        const char* error;
    };
    // Surrounding blanks, Unicode ones included, and letter case are ignored, but the error
    // repeats the value untrimmed. A mode of blanks or of invalid UTF-8 counts as unset. A parent
    // that isn't UTF-8 still selects Secure here, although its path can't be used.
    const Case cases[] = {
        {"unset, no parent", std::nullopt, std::nullopt, IsolationMode::Compat, nullptr},
        {"unset, parent", std::nullopt, "/sys/fs/cgroup/tavrok", IsolationMode::Secure, nullptr},
        {"unset, empty parent", std::nullopt, "", IsolationMode::Compat, nullptr},
        {"unset, parent not UTF-8", std::nullopt, "/cg\xff", IsolationMode::Secure, nullptr},
        {"compat", "compat", "/cg", IsolationMode::Compat, nullptr},
        {"secure", "secure", std::nullopt, IsolationMode::Secure, nullptr},
        {"mixed case with blanks", "  Secure\t", std::nullopt, IsolationMode::Secure, nullptr},
        {"upper case", "SECURE", std::nullopt, IsolationMode::Secure, nullptr},
        {"unicode blanks",
         "\xc2\xa0"
         "compat\xe3\x80\x80",
         "/cg", IsolationMode::Compat, nullptr},
        {"blanks only behave as unset", " \t ", "/cg", IsolationMode::Secure, nullptr},
        {"empty behaves as unset", "", std::nullopt, IsolationMode::Compat, nullptr},
        {"not UTF-8 behaves as unset", "secure\xff", std::nullopt, IsolationMode::Compat, nullptr},
        {"unknown word", " Strict ", std::nullopt, std::nullopt,
         "invalid configuration: unsupported TAVROK_ISOLATION_MODE:  Strict "},
        {"no inner blanks", "sec ure", std::nullopt, std::nullopt,
         "invalid configuration: unsupported TAVROK_ISOLATION_MODE: sec ure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard local;
        // Both variables are optional values, and a case without a value expects the variable to
        // be absent, which differs from an empty one in the code under test.
        local.set("TAVROK_ISOLATION_MODE", c.mode);
        local.set("TAVROK_CGROUP_PARENT", c.cgroup_parent);
        auto config = daemon_config_from_env("/state", "ws://127.0.0.1:7000");
        if (!c.expected) {
            ASSERT_FALSE(config);
            EXPECT_EQ(config.error().text(), c.error);
            // There is no configuration to look at after a refusal.
            continue;
        }
        ASSERT_TRUE(config) << config.error().text();
        EXPECT_EQ(config->isolation_mode, *c.expected);
    }
}

// Both settings are wrong, so the message shows that the endpoint is parsed before the mode is
// read.
TEST_F(DaemonEnvTest, EndpointErrorComesBeforeIsolationModeError) {
    env.set("TAVROK_ISOLATION_MODE", "strict");
    auto config = daemon_config_from_env("/state", "http://127.0.0.1:7000");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), "invalid configuration: unsupported endpoint http://127.0.0.1:7000");
}

TEST_F(DaemonEnvTest, SwitchesAndTexts) {
    // A case sets one variable and lists the results for all three fields, so it also shows that
    // the other two keep their defaults.
    struct Case {
        const char* variable;
        std::optional<std::string> value;
        bool enable_landlock;
        std::optional<std::filesystem::path> cgroup_parent;
        std::string bundle_id;
    };
    const std::string tavrok = "tavrok";
    // The switch accepts four exact lower-case spellings; others, such as TRUE or a leading blank,
    // leave it off without an error. An empty parent counts as none, but an empty bundle id is
    // kept as it is, and text that isn't UTF-8 falls back to the default.
    const Case cases[] = {
        {"TAVROK_ENABLE_LANDLOCK", "1", true, std::nullopt, tavrok},
        {"TAVROK_ENABLE_LANDLOCK", "on", true, std::nullopt, tavrok},
        {"TAVROK_ENABLE_LANDLOCK", "yes", true, std::nullopt, tavrok},
        {"TAVROK_ENABLE_LANDLOCK", "true", true, std::nullopt, tavrok},
        {"TAVROK_ENABLE_LANDLOCK", "TRUE", false, std::nullopt, tavrok},
        {"TAVROK_ENABLE_LANDLOCK", "Yes", false, std::nullopt, tavrok},
        {"TAVROK_ENABLE_LANDLOCK", " 1", false, std::nullopt, tavrok},
        {"TAVROK_ENABLE_LANDLOCK", "0", false, std::nullopt, tavrok},
        {"TAVROK_ENABLE_LANDLOCK", "", false, std::nullopt, tavrok},
        {"TAVROK_CGROUP_PARENT", "/sys/fs/cgroup/tavrok", false, "/sys/fs/cgroup/tavrok", tavrok},
        {"TAVROK_CGROUP_PARENT", "", false, std::nullopt, tavrok},
        {"TAVROK_CGROUP_PARENT", "/cg\xff", false, std::nullopt, tavrok},
        {"TAVROK_BUNDLE_ID", "", false, std::nullopt, ""},
        {"TAVROK_BUNDLE_ID", " b 1 ", false, std::nullopt, " b 1 "},
        {"TAVROK_BUNDLE_ID", "b\xff", false, std::nullopt, tavrok},
    };
    for (const auto& c : cases) {
        // Names the failing case by its variable and value, with a marker when there is no value.
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("(unset)"));
        EnvGuard local;
        local.set(c.variable, c.value);
        // Secure mode must not come from the parent here.
        local.set("TAVROK_ISOLATION_MODE", "compat");
        auto config = daemon_config_from_env("/state", "ws://127.0.0.1:7000");
        ASSERT_TRUE(config);
        EXPECT_EQ(config->enable_landlock, c.enable_landlock);
        EXPECT_EQ(config->cgroup_parent, c.cgroup_parent);
        EXPECT_EQ(config->bundle_id, c.bundle_id);
    }
}

// One optional plus sign, then ASCII digits, and the value must fit the field. Otherwise the
// default is used with no error. A number that reads well but is too small is kept, so validation
// is what refuses it.
TEST_F(DaemonEnvTest, NumbersFollowOneRuleAndFallBackSilently) {
    struct Case {
        const char* variable;
        const char* value;
        // Wide enough for the three fields, including the largest 64-bit workspace size.
        std::uint64_t expected;
        const char* validation_error;  // null: the configuration validates
    };
    // Each limit is tried from both sides. 4294967295 is the largest 32-bit value and is kept,
    // while one more gives the default port 11000. 18446744073709551616 is one past the 64-bit
    // range, so the workspace falls back to 128. Port 1000 is kept and then refused.
    const Case cases[] = {
        {"TAVROK_GUEST_VSOCK_PORT", "+2048", 2048, nullptr},
        {"TAVROK_GUEST_VSOCK_PORT", "2048 ", 11000, nullptr},
        {"TAVROK_GUEST_VSOCK_PORT", " 2048", 11000, nullptr},
        {"TAVROK_GUEST_VSOCK_PORT", "-2048", 11000, nullptr},
        {"TAVROK_GUEST_VSOCK_PORT", "++2048", 11000, nullptr},
        {"TAVROK_GUEST_VSOCK_PORT", "+", 11000, nullptr},
        {"TAVROK_GUEST_VSOCK_PORT", "", 11000, nullptr},
        {"TAVROK_GUEST_VSOCK_PORT", "0002048", 2048, nullptr},
        {"TAVROK_GUEST_VSOCK_PORT", "4294967295", 4294967295u, nullptr},
        {"TAVROK_GUEST_VSOCK_PORT", "4294967296", 11000, nullptr},
        {"TAVROK_GUEST_VSOCK_PORT", "1000", 1000, "guest_vsock_port must be >= 1024 for sandbox RPC"},
        {"TAVROK_GUEST_VSOCK_PORT", "1024", 1024, nullptr},
        {"TAVROK_WORKSPACE_MIB", "32", 32, "workspace disk must be at least 64 MiB"},
        {"TAVROK_WORKSPACE_MIB", "64", 64, nullptr},
        {"TAVROK_WORKSPACE_MIB", "0x100", 128, nullptr},
        {"TAVROK_WORKSPACE_MIB", "1e3", 128, nullptr},
        {"TAVROK_WORKSPACE_MIB", "18446744073709551615", 18446744073709551615u, nullptr},
        {"TAVROK_WORKSPACE_MIB", "18446744073709551616", 128, nullptr},
        {"TAVROK_WORKSPACE_MIB", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x98", 128, nullptr},  // full-width digits
        {"TAVROK_RUNNER_LOG_LIMIT_BYTES", "1048575", 1048575,
         "runner_log_limit_bytes must be at least 1048576"},
        {"TAVROK_RUNNER_LOG_LIMIT_BYTES", "1048576", 1048576, nullptr},
        {"TAVROK_RUNNER_LOG_LIMIT_BYTES", "1MiB", 4194304, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        EnvGuard local;
        local.set(c.variable, c.value);
        auto config = built();
        const std::string variable = c.variable;
        // Picks the field that belongs to the variable, and the last branch is the log limit. A
        // case with a new variable needs its own branch here, or it would be compared with the
        // wrong field.
        const std::uint64_t read = variable == "TAVROK_GUEST_VSOCK_PORT" ? config.guest.guest_vsock_port
                                   : variable == "TAVROK_WORKSPACE_MIB"  ? config.workspace_mib
                                                                         : config.runner_log_limit_bytes;
        EXPECT_EQ(read, c.expected);
        auto valid = validate_daemon_config(config);
        if (c.validation_error == nullptr) {
            EXPECT_TRUE(valid) << valid.error().text();
        } else {
            ASSERT_FALSE(valid);
            EXPECT_EQ(valid.error().text(), std::string("invalid configuration: ") + c.validation_error);
        }
    }
}

TEST_F(DaemonEnvTest, SecureModeWithoutUsableParentFailsValidation) {
    // Three parents that leave the configuration without a path: unset, empty and not UTF-8. With
    // the mode set to secure, building still succeeds and validation gives the same message for
    // the three.
    for (const auto& parent : {std::optional<std::string>(), std::optional<std::string>(""),
                               std::optional<std::string>("/cg\xff")}) {
        SCOPED_TRACE(parent.value_or("(unset)"));
        EnvGuard local;
        local.set("TAVROK_ISOLATION_MODE", "secure");
        local.set("TAVROK_CGROUP_PARENT", parent);
        auto config = built();
        EXPECT_EQ(config.isolation_mode, IsolationMode::Secure);
        auto valid = validate_daemon_config(config);
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error().text(),
                  "invalid configuration: secure isolation mode requires TAVROK_CGROUP_PARENT");
    }
    // The same mode with a readable parent path passes, so the failures above come from the parent
    // alone.
    env.set("TAVROK_ISOLATION_MODE", "secure");
    env.set("TAVROK_CGROUP_PARENT", "/sys/fs/cgroup/tavrok");
    EXPECT_TRUE(validate_daemon_config(built()));
}

// The order is state directory, guest, workspace, endpoint, warm pool, log limit, isolation, then
// BOX defaults. Cases that break neighbouring settings pin it, so moving a check in the validation
// shows up here.
TEST(ValidateDaemonConfigTest, ReportsTheFirstFailureInOrder) {
    struct Case {
        const char* name;
        void (*change)(DaemonConfig&);
        const char* expected;  // null: valid
    };
    const Case cases[] = {
        {"valid", [](DaemonConfig&) {}, nullptr},
        {"state dir before everything",
         [](DaemonConfig& c) {
             // Breaks a guest and a workspace setting as well, so the message proves that the
             // state directory is checked first.
             c.state_dir.clear();
             c.guest.kernel_image.clear();
             c.workspace_mib = 1;
         },
         "state_dir must not be empty"},
        {"guest before workspace",
         [](DaemonConfig& c) {
             c.guest.guest_tmpfs_mib = 31;
             c.workspace_mib = 63;
         },
         "guest_tmpfs_mib must be at least 32"},
        {"workspace before endpoint",
         [](DaemonConfig& c) {
             c.workspace_mib = 63;
             c.endpoint = SocketAddress(boost::asio::ip::make_address("0.0.0.0"), 1);
         },
         "workspace disk must be at least 64 MiB"},
        {"endpoint before warm pool",
         [](DaemonConfig& c) {
             // The unspecified IPv6 address is no loopback address either. The warm pool of 65 is
             // one above its limit and must not be the one reported.
             c.endpoint = SocketAddress(boost::asio::ip::make_address("::"), 1);
             c.warm_pool_size = 65;
         },
         "control-plane bind must stay on loopback unless remote bind is explicitly allowed"},
        {"warm pool before log limit",
         [](DaemonConfig& c) {
             c.warm_pool_size = 65;
             // A limit of 0 is also invalid, but the warm pool comes first.
             c.runner_log_limit_bytes = 0;
         },
         "warm_pool_size must not exceed 64"},
        {"warm pool of 64", [](DaemonConfig& c) { c.warm_pool_size = 64; }, nullptr},
        {"log limit before isolation",
         [](DaemonConfig& c) {
             c.runner_log_limit_bytes = 1048575;
             // Secure mode without a cgroup parent is invalid as well, so the log limit is checked
             // before isolation.
             c.isolation_mode = IsolationMode::Secure;
         },
         "runner_log_limit_bytes must be at least 1048576"},
        {"isolation before BOX defaults",
         [](DaemonConfig& c) {
             c.isolation_mode = IsolationMode::Secure;
             // Zero cores would fail the BOX defaults, which are checked after isolation.
             c.box_defaults.cpu_cores = 0;
         },
         "secure isolation mode requires TAVROK_CGROUP_PARENT"},
        {"BOX defaults last", [](DaemonConfig& c) { c.box_defaults.memory_mb = 127; },
         "memory_mb must be at least 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonConfig config;
        config.state_dir = "/state";
        // Starts from a valid configuration, so a message can only come from what the case
        // changes.
        config.guest = valid_guest();
        c.change(config);
        auto result = validate_daemon_config(config);
        if (c.expected == nullptr) {
            EXPECT_TRUE(result) << result.error().text();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), host::HostError::Kind::InvalidConfiguration);
            EXPECT_EQ(result.error().text(), std::string("invalid configuration: ") + c.expected);
        }
    }
}

// The order is CPU cores, memory, processes, then timeout, although the timeout is the first
// field. In the case {0, 1, 128, 0, false} both timeout and processes are 0, and the processes are
// reported.
TEST(ValidateBoxDefaultsTest, ReportsTheFirstFailureInOrder) {
    struct Case {
        BoxDefaults defaults;
        const char* expected;  // null: valid
    };
    // A missing timeout and a timeout of 1 are valid, while 0 is refused: no limit is expressed by
    // leaving the value out.
    const Case cases[] = {
        {{}, nullptr},
        {{std::nullopt, 1, 128, 1, false}, nullptr},
        {{1, 1, 128, 1, true}, nullptr},
        {{1, 1, 128, 256, true}, nullptr},
        {{0, 0, 127, 0, false}, "cpu_cores must be at least 1"},
        {{std::nullopt, 0, 64, 0, false}, "cpu_cores must be at least 1"},
        {{0, 1, 127, 0, false}, "memory_mb must be at least 128"},
        {{std::nullopt, 1, 127, 0, false}, "memory_mb must be at least 128"},
        {{0, 1, 128, 0, false}, "max_processes must be at least 1"},
        {{std::nullopt, 1, 128, 0, false}, "max_processes must be at least 1"},
        {{0, 1, 128, 1, false}, "timeout_ms must be greater than zero when configured"},
    };
    for (const auto& c : cases) {
        auto result = validate_box_defaults(c.defaults);
        if (c.expected == nullptr) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), std::string("invalid configuration: ") + c.expected);
        }
    }
}

TEST(DetachSessionTest, LaunchedChildLeadsANewSession) {
    // The shell prints its own pid and its session id (field 6 of its stat line).
    host::ProcessSpec spec;
    spec.program = "/bin/sh";
    // The shell opens the redirected file itself and read is built in, so /proc/self is the shell
    // and not a helper process. The line is split at blanks, which puts the session id into the
    // sixth name, and rest takes the remainder.
    spec.args = {"-c",
                 "read -r pid comm state ppid pgrp session rest < /proc/self/stat; echo \"$pid $session\""};
    spec.stdout_stream = host::Stdio::capture();
    // Acts on the spec, so it has to come before the launch.
    detach_session(spec);
    auto output = host::run_process(spec);
    ASSERT_TRUE(output) << output.error().text();
    ASSERT_TRUE(output->status.success());
    std::istringstream fields(output->stdout_text);
    // Both start at 0, so output that can't be read as a number fails the check for a positive
    // pid.
    long pid = 0;
    long session = 0;
    fields >> pid >> session;
    EXPECT_GT(pid, 0);
    // The leader of a session has a session id equal to its own pid. The next check adds that this
    // is not the session of the test program.
    EXPECT_EQ(session, pid);
    EXPECT_NE(session, static_cast<long>(::getsid(0)));
}

TEST(RemovePidFileTest, RemovesTheFileAndToleratesItsAbsence) {
    const test_support::TempDir temp("dconf-pid");
    const std::filesystem::path& dir = temp.path();
    ResolvedPaths paths;
    paths.state_dir = dir;
    paths.pid_file = dir / "daemon.pid";

    // The unnamed stream is closed at the end of the statement, so the file is complete before it
    // is removed.
    std::ofstream(paths.pid_file) << "123\n";
    EXPECT_TRUE(remove_pid_file(paths));
    EXPECT_FALSE(std::filesystem::exists(paths.pid_file));
    // A missing pid file counts as success, so the call may be repeated.
    EXPECT_TRUE(remove_pid_file(paths));  // already gone

    // Something that is not a file is not removed.
    std::filesystem::create_directories(paths.pid_file / "inside");
    auto result = remove_pid_file(paths);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), host::HostError::Kind::Io);
    EXPECT_TRUE(result.error().text().starts_with("removing daemon pid file: ")) << result.error().text();
    EXPECT_TRUE(std::filesystem::exists(paths.pid_file / "inside"));
}

// Taking the values also unsets both variables, so a second call finds none, and a child started
// later with this environment doesn't inherit them.
TEST_F(DaemonEnvTest, BootstrapAdminVariablesAreTakenOutOfTheEnvironment) {
    struct Case {
        std::optional<std::string> uuid;
        std::optional<std::string> token;
        BootstrapAdminEnv expected;
    };
    // The values aren't checked at this stage: an empty text and one that is no UUID come back as
    // given. Text that isn't UTF-8 comes back as no value.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {}},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", "t0k", {"67e55044-10b1-426f-9247-bb680e5fe0c8", "t0k"}},
        {"", "", {"", ""}},
        {"not a uuid", std::nullopt, {"not a uuid", std::nullopt}},
        {"u\xff", "t\xfe", {}},
    };
    for (const auto& c : cases) {
        EnvGuard local;
        local.set("TAVROK_BOOTSTRAP_ADMIN_UUID", c.uuid);
        local.set("TAVROK_BOOTSTRAP_ADMIN_TOKEN", c.token);
        EXPECT_EQ(take_bootstrap_admin_env(), c.expected);
        // Holds for the malformed values too: they are removed from the environment although the
        // caller doesn't get them.
        EXPECT_EQ(std::getenv("TAVROK_BOOTSTRAP_ADMIN_UUID"), nullptr);
        EXPECT_EQ(std::getenv("TAVROK_BOOTSTRAP_ADMIN_TOKEN"), nullptr);
    }
    // daemon_config_from_env never reads them.
    env.set("TAVROK_BOOTSTRAP_ADMIN_UUID", "zzz");
    EXPECT_TRUE(daemon_config_from_env("/state", "ws://127.0.0.1:7000"));
    EXPECT_STREQ(std::getenv("TAVROK_BOOTSTRAP_ADMIN_UUID"), "zzz");
}

}  // namespace
}  // namespace tavrok::config

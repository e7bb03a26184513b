/*
 * Checks that the runner configuration is written as one exact JSON text, is read back from the
 * forms that are accepted, and is refused with precise messages otherwise. One configuration is
 * kept both as a struct and as text, and most cases are that text with a single line replaced or
 * removed, so expected line numbers follow from its layout. The last tests go through real files
 * in a temporary directory and check that load_runner_config puts its own context in front of read
 * and decode errors.
 */
#include "host/records/runner_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "support/temp_dir.hpp"

namespace tavrok::host {
namespace {

// Must agree field by field with kExample below. Firmware is not set here, and its default is what
// the text shows as null.
LibzerpRunnerConfig example_config() {
    LibzerpRunnerConfig c;
    c.kernel_image = "/home/user/.local/state/tavrok/embedded-bundle/tavrok/vmlinuz-virt";
    c.kernel_format = KernelFormat::Raw;
    c.rootfs_image = "/home/user/.local/state/tavrok/embedded-bundle/tavrok/rootfs.raw";
    c.workspace_image =
        "/home/user/.local/state/tavrok/workspaces/3f2b8c1e-6d0a-4e57-9b1c-2a7d5e4f8c90/workspace.raw";
    c.runtime_dir = "/home/user/.local/state/tavrok/runs/0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08/runtime";
    c.console_output_path =
        "/home/user/.local/state/tavrok/runs/0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08/guest-console.log";
    c.guest_agent_path = "/usr/local/bin/tavrok-guest-agent";
    c.cpu_cores = 2;
    c.memory_mb = 1024;
    c.tmpfs_mib = 64;
    c.max_processes = 256;
    c.network_enabled = false;
    c.guest_uid = 65534;
    c.guest_gid = 65534;
    c.guest_vsock_port = 11000;
    // The name holds the same identifier as the run directory above, without its hyphens.
    c.vsock_socket = "/tmp/asb-0f3c2a9e4b8d4c1fa6e2d9b7c5a13e08.sock";
    c.isolation_mode = IsolationMode::Compat;
    c.runner_log_limit_bytes = 4194304;
    return c;
}

constexpr std::string_view kExample = R"({
  "kernel_image": "/home/user/.local/state/tavrok/embedded-bundle/tavrok/vmlinuz-virt",
  "kernel_format": "Raw",
  "rootfs_image": "/home/user/.local/state/tavrok/embedded-bundle/tavrok/rootfs.raw",
  "workspace_image": "/home/user/.local/state/tavrok/workspaces/3f2b8c1e-6d0a-4e57-9b1c-2a7d5e4f8c90/workspace.raw",
  "runtime_dir": "/home/user/.local/state/tavrok/runs/0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08/runtime",
  "console_output_path": "/home/user/.local/state/tavrok/runs/0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08/guest-console.log",
  "firmware": null,
  "guest_agent_path": "/usr/local/bin/tavrok-guest-agent",
  "cpu_cores": 2,
  "memory_mb": 1024,
  "tmpfs_mib": 64,
  "max_processes": 256,
  "network_enabled": false,
  "guest_uid": 65534,
  "guest_gid": 65534,
  "guest_vsock_port": 11000,
  "vsock_socket": "/tmp/asb-0f3c2a9e4b8d4c1fa6e2d9b7c5a13e08.sock",
  "isolation_mode": "compat",
  "runner_log_limit_bytes": 4194304
})";

// The example with the line of `key` holding `replacement` instead, or without that line when
// `replacement` is empty; separators are kept right.
std::string example_with(std::string_view key, std::string_view replacement,
                         std::string_view text = kExample) {
    std::vector<std::string> lines;
    // Running while at is at most the size lets the final piece through although no newline ends
    // it. For that piece end becomes the size, at moves one past it, and the loop stops.
    for (std::size_t at = 0; at <= text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    // Indent, quotes and colon are all part of the prefix, so a key matches just its own entry and
    // not a longer key or a value that contains its name.
    const std::string prefix = "  \"" + std::string(key) + "\": ";
    const auto it =
        std::ranges::find_if(lines, [&](const std::string& line) { return line.starts_with(prefix); });
    EXPECT_NE(it, lines.end()) << key;
    // An entry line without a trailing comma is the last one in the object. A replacement takes
    // over the comma state of the line it replaces, so callers pass entries without a comma.
    const bool last = it->back() != ',';
    if (replacement.empty()) {
        // Without its last entry the object would end in a comma, which JSON does not allow, so
        // the line before gives up its own. This has to happen before the erase, which invalidates
        // the iterator.
        if (last) std::prev(it)->pop_back();
        lines.erase(it);
    } else {
        *it = "  " + std::string(replacement) + (last ? "" : ",");
    }
    std::string out;
    // Newlines go between lines and not after the last, so the result ends like the input and its
    // line numbers stay comparable.
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : "\n") + lines[i];
    return out;
}

// Folds success and failure into one string, so a text that is accepted by mistake shows up as
// "<ok>" against the expected message.
std::string decode_outcome(std::string_view text) {
    auto config = decode_runner_config(text);
    return config ? "<ok>" : config.error().text();
}

// The text comparison pins key order, indentation, the explicit null for firmware and the lack of
// a final newline; the second check shows that the same text leads back to the same struct.
TEST(RunnerConfig, EncodesEveryKeyInOrderByteForByte) {
    EXPECT_EQ(*encode_runner_config(example_config()), kExample);
    EXPECT_EQ(decode_runner_config(kExample), example_config());
}

TEST(RunnerConfig, RoundTripsEveryField) {
    LibzerpRunnerConfig c = example_config();
    c.kernel_format = KernelFormat::ImageZstd;
    // The quotes have to be escaped and the two-byte letter has to survive, which a plain path
    // would not test.
    c.firmware = "/fw/\xc3\xa9 \"q\".bin";
    c.cpu_cores = std::numeric_limits<std::uint32_t>::max();
    c.network_enabled = true;
    c.isolation_mode = IsolationMode::Secure;
    // This is 18446744073709551615, which a double cannot hold: a number passed through one would
    // come back as 2 to the power 64.
    c.runner_log_limit_bytes = std::numeric_limits<std::uint64_t>::max();
    auto text = encode_runner_config(c);
    ASSERT_TRUE(text);
    EXPECT_EQ(decode_runner_config(*text), c);
}

// Takes a plain function pointer, so just lambdas without captures fit. Each call starts from a
// new example, so changes do not carry over between cases.
LibzerpRunnerConfig example_changed(void (*change)(LibzerpRunnerConfig&)) {
    LibzerpRunnerConfig c = example_config();
    change(c);
    return c;
}

// Firmware may be left out and then equals null, key order is free, and whitespace may follow the
// closing brace. An unknown key may even appear twice, here "note", whereas a repeated known key
// is refused.
TEST(RunnerConfig, AcceptedForms) {
    // Keys in another order, with unknown keys of every JSON type (one of them twice) between them.
    const std::string shuffled =
        R"({"runner_log_limit_bytes": 4194304, "note": "x", "isolation_mode": "compat",)"
        R"( "vsock_socket": "/tmp/asb-0f3c2a9e4b8d4c1fa6e2d9b7c5a13e08.sock", "guest_vsock_port": 11000,)"
        R"( "n": [1, {"a": null}], "guest_gid": 65534, "guest_uid": 65534, "network_enabled": false, "b": true,)"
        R"( "max_processes": 256, "tmpfs_mib": 64, "memory_mb": 1024, "cpu_cores": 2, "f": -1.5e3,)"
        R"( "guest_agent_path": "/usr/local/bin/tavrok-guest-agent", "firmware": null,)"
        R"( "console_output_path": "/home/user/.local/state/tavrok/runs/0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08/guest-console.log",)"
        R"( "runtime_dir": "/home/user/.local/state/tavrok/runs/0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08/runtime",)"
        R"( "workspace_image": "/home/user/.local/state/tavrok/workspaces/3f2b8c1e-6d0a-4e57-9b1c-2a7d5e4f8c90/workspace.raw",)"
        R"( "rootfs_image": "/home/user/.local/state/tavrok/embedded-bundle/tavrok/rootfs.raw", "kernel_format": "Raw",)"
        R"( "note": {"x": [true]}, "kernel_image": "/home/user/.local/state/tavrok/embedded-bundle/tavrok/vmlinuz-virt"})";
    // The text is owned by the case because example_with returns a temporary string, which a view
    // would outlive.
    struct Case {
        std::string text;
        LibzerpRunnerConfig expected;
    };
    const Case cases[] = {
        {shuffled, example_config()},
        {example_with("firmware", ""), example_config()},
        {example_with("firmware", R"("firmware": "/fw.bin")"),
         example_changed([](LibzerpRunnerConfig& c) { c.firmware = "/fw.bin"; })},
        {example_with("cpu_cores", R"("cpu_cores": 4294967295)"),
         example_changed([](LibzerpRunnerConfig& c) { c.cpu_cores = 4294967295u; })},
        {example_with("runner_log_limit_bytes", R"("runner_log_limit_bytes": 18446744073709551615)"),
         example_changed([](LibzerpRunnerConfig& c) { c.runner_log_limit_bytes = 18446744073709551615u; })},
        {example_with("kernel_format", R"("kernel_format": "ImageBz2")"),
         example_changed([](LibzerpRunnerConfig& c) { c.kernel_format = KernelFormat::ImageBz2; })},
        {std::string(kExample) + "\n \t\r\n", example_config()},
    };
    for (const auto& c : cases) {
        auto config = decode_runner_config(c.text);
        // Asserting first keeps the next line from reading a value that is not there. It also ends
        // the whole test at the first refused text, so later cases are not tried.
        ASSERT_TRUE(config) << c.text << "\n" << config.error().text();
        EXPECT_EQ(*config, c.expected) << c.text;
    }
}

TEST(RunnerConfig, Refusals) {
    struct Case {
        std::string text;
        std::string_view error;
    };
    const Case cases[] = {
        {example_with("cpu_cores", R"("cpu_cores": 4294967296)"),
         "invalid value: integer `4294967296`, expected u32 at line 10 column 25"},
        {example_with("cpu_cores", R"("cpu_cores": -1)"),
         "invalid value: integer `-1`, expected u32 at line 10 column 17"},
        {example_with("cpu_cores", R"("cpu_cores": 1.5)"),
         "invalid type: floating point `1.5`, expected u32 at line 10 column 18"},
        {example_with("cpu_cores", R"("cpu_cores": null)"),
         "invalid type: null, expected u32 at line 10 column 19"},
        {example_with("runner_log_limit_bytes", R"("runner_log_limit_bytes": -1)"),
         "invalid value: integer `-1`, expected u64 at line 20 column 30"},
        {example_with("kernel_format", R"("kernel_format": "raw")"),
         "unknown variant `raw`, expected one of `Raw`, `Elf`, `PeGz`, `ImageBz2`, `ImageGz`, `ImageZstd` at "
         "line 3 "
         "column 24"},
        {example_with("isolation_mode", R"("isolation_mode": "Secure")"),
         "unknown variant `Secure`, expected `compat` or `secure` at line 19 column 28"},
        {example_with("network_enabled", R"("network_enabled": 0)"),
         "invalid type: integer `0`, expected a boolean at line 14 column 22"},
        {example_with("kernel_image", R"("kernel_image": 7)"),
         "invalid type: integer `7`, expected path string at line 2 column 19"},
        {example_with("firmware", R"("firmware": 7)"),
         "invalid type: integer `7`, expected path string at line 8 column 15"},
        {example_with("memory_mb", ""), "missing field `memory_mb` at line 20 column 1"},
        {example_with("guest_uid", R"("guest_uid": 65534, "guest_uid": 65534)"),
         "duplicate field `guest_uid` at line 15 column 33"},
        {std::string(kExample) + "\n{}", "trailing characters at line 22 column 1"},
        {std::string(kExample) + " x", "trailing characters at line 21 column 3"},
        {"[]", "invalid type: sequence, expected struct LibzerpRunnerConfig at line 1 column 2"},
        {R"("config")",
         "invalid type: string \"config\", expected struct LibzerpRunnerConfig at line 1 column 8"},
        {"null", "invalid type: null, expected struct LibzerpRunnerConfig at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_outcome(c.text), c.error) << c.text;

    // The earliest missing key in declaration order is named.
    const std::string_view missing[][3] = {
        {"memory_mb", "vsock_socket", "missing field `memory_mb` at line 19 column 1"},
        {"cpu_cores", "rootfs_image", "missing field `rootfs_image` at line 19 column 1"},
        {"firmware", "runner_log_limit_bytes", "missing field `runner_log_limit_bytes` at line 19 column 1"},
    };
    for (const auto& m : missing) {
        EXPECT_EQ(decode_outcome(example_with(m[1], "", example_with(m[0], ""))), m[2])
            << m[0] << ", " << m[1];
    }
}

// Bytes 0xff and 0xfe cannot occur in UTF-8, and JSON text has to be Unicode. The writer returns
// an error instead of substituting characters, which would make the file name a different path.
TEST(RunnerConfig, PathThatIsNotUtf8CannotBeWritten) {
    LibzerpRunnerConfig c = example_config();
    c.workspace_image = "/w/\xff\xfe.raw";
    auto text = encode_runner_config(c);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "path contains invalid UTF-8 characters");
}

class RunnerConfigFile : public ::testing::Test {
protected:
    // Binary mode keeps the bytes exactly as given. The stream is a temporary that is destroyed at
    // the end of its statement, so the content is flushed and the file closed before the path is
    // returned to the caller.
    std::filesystem::path write(std::string_view name, std::string_view content) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Has to stay declared before dir_, which is a reference obtained from it; members are
    // initialised in declaration order. A new fixture object is made for each test, so each one
    // creates its own TempDir.
    test_support::TempDir temp_{"runner-config"};
    const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(RunnerConfigFile, LoadsWhatTheWriterWrote) {
    const auto path = write("libzerp-runner.json", *encode_runner_config(example_config()));
    auto config = load_runner_config(path);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(*config, example_config());
}

TEST_F(RunnerConfigFile, ReportsReadAndDecodeFailuresWithTheirContext) {
    // A failed read is of kind Io and keeps the system's message and error number after the
    // context.
    auto missing = load_runner_config(dir_ / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), HostError::Kind::Io);
    EXPECT_EQ(missing.error().text(),
              "reading libzerp runner config: No such file or directory (os error 2)");

    // A path that exists but is a directory gets the same context, with error 21 in place of 2.
    auto directory = load_runner_config(dir_);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().text(), "reading libzerp runner config: Is a directory (os error 21)");

    // The wrong type is reported as soon as the value is read, at column 18, before the other
    // required keys are found to be missing. The kind is Json here, which lets a caller tell bad
    // content from an unreadable file.
    auto broken = load_runner_config(write("broken.json", "{\"kernel_image\": 1}"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), HostError::Kind::Json);
    EXPECT_EQ(broken.error().text(),
              "decoding libzerp runner config: invalid type: integer `1`, expected path string at line 1 "
              "column 18");
}

}  // namespace
}  // namespace tavrok::host

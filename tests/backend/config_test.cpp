/*
 * Exercises the host-side preparation of a run against the real file system: choosing the guest
 * socket path, turning a run spec into a runner config and storing it as JSON, opening logs and
 * clearing leftovers of an earlier run. Config values flow from make_spec through
 * runner_config_from_spec into write_runner_config, whose result is obtained by running it on a
 * Loop with that loop's pool. Failures come back as values, so the tests assert that a call failed
 * before they read its error. Files are created under a TempDir per test; the shared /tmp is only
 * used as an example of a directory that must be refused.
 */
#include "backend/libzerp/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support.hpp"
#include "support/files.hpp"

namespace tavrok::backend::libzerp {
namespace {
using tavrok::test_support::write_file;

using namespace testing_support;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type but keeps the setuid, setgid and sticky bits. If lstat fails, the test is marked
// failed and the zeroed struct yields 0.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

TEST(BridgeSocketPath, StaysInTheRunRootUnlessTheAddressWouldNotFit) {
    const auto id = *host::Uuid::parse("0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08");
    // The fallback name carries the 32 hex digits of the id without hyphens, which makes a 53-byte
    // path whatever the length of the run root.
    const std::string short_fallback = "/run/tavrok/asb-0f3c2a9e4b8d4c1fa6e2d9b7c5a13e08.sock";
    // "/" + padding + "/bridge.sock": 13 bytes besides the padding.
    struct Case {
        std::size_t padding;
        bool in_run_root;
    };
    // A Linux socket address holds 108 bytes including the terminating NUL, so 107 are usable.
    // Padding 94 gives 94 + 13 = 107 and still fits; padding 95 gives 108 and must switch to the
    // fallback.
    for (const Case& c : {Case{10, true}, Case{107 - 13 - 1, true}, Case{107 - 13, true},
                          Case{107 - 13 + 1, false}, Case{300, false}}) {
        const fs::path run_root = "/" + std::string(c.padding, 'r');
        const auto path = bridge_socket_path_for(run_root, id);
        if (c.in_run_root) {
            EXPECT_EQ(path, run_root / "bridge.sock") << c.padding;
            EXPECT_LE(path.native().size(), kMaxUnixSocketPathBytes);
        } else {
            EXPECT_EQ(path, fs::path(short_fallback)) << c.padding;
        }
    }
    // Never the shared /tmp, which a secure runner's private /tmp hides from the daemon.
    EXPECT_FALSE(
        bridge_socket_path_for("/home/u/.local/state/tavrok/runs/x", id).native().starts_with("/tmp/"));
}

TEST(RunnerConfigFromSpec, CopiesOneFieldPerKey) {
    TempDir dir;
    // The values set below differ from one another, for instance uid 7 and gid 8, so a field
    // copied from the wrong key breaks the comparison.
    auto spec = make_spec(dir.path(), host::IsolationMode::Secure);
    spec.guest.firmware = "/opt/fw.bin";
    spec.guest.kernel_format = host::KernelFormat::ImageZstd;
    spec.guest.guest_agent_path = "/agent";
    spec.guest.guest_tmpfs_mib = 48;
    spec.guest.guest_uid = 7;
    spec.guest.guest_gid = 8;
    spec.guest.guest_vsock_port = 12000;
    spec.limits.network_enabled = true;
    spec.runner_log_limit_bytes = 1048576;
    const auto config = runner_config_from_spec(spec);
    // The cores, memory and process limits are not set above; 2, 512 and 100 are what make_spec
    // supplies.
    const host::LibzerpRunnerConfig expected{
        .kernel_image = spec.guest.kernel_image,
        .kernel_format = host::KernelFormat::ImageZstd,
        .rootfs_image = spec.guest.rootfs_image,
        .workspace_image = spec.workspace_image,
        .runtime_dir = spec.paths.runtime_dir,
        .console_output_path = spec.paths.guest_console_log_path,
        .firmware = fs::path("/opt/fw.bin"),
        .guest_agent_path = "/agent",
        .cpu_cores = 2,
        .memory_mb = 512,
        .tmpfs_mib = 48,
        .max_processes = 100,
        .network_enabled = true,
        .guest_uid = 7,
        .guest_gid = 8,
        .guest_vsock_port = 12000,
        .vsock_socket = spec.paths.bridge_socket_path,
        .isolation_mode = host::IsolationMode::Secure,
        .runner_log_limit_bytes = 1048576,
    };
    EXPECT_EQ(config, expected);
    // Firmware is optional: an unset value must stay unset instead of turning into an empty path.
    spec.guest.firmware.reset();
    EXPECT_FALSE(runner_config_from_spec(spec).firmware.has_value());
}

TEST(WriteRunnerConfig, ReplacesTheWholeFileWithThePrettyRecord) {
    TempDir dir;
    Loop loop;
    const auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
    const auto config = runner_config_from_spec(spec);
    const auto path = dir.path() / "libzerp-runner.json";
    write_file(path, std::string(8192, 'x'));  // longer than the record: must be truncated
    ASSERT_TRUE(loop.run(write_runner_config(loop.pool(), path, config)));
    const auto text = read_file(path);
    // Compares exact bytes, so leftovers of the longer old content would show up here. The record
    // ends at its closing brace, with no newline after it.
    EXPECT_EQ(text, *host::encode_runner_config(config));
    EXPECT_TRUE(text.starts_with("{\n  \"kernel_image\": "));
    EXPECT_TRUE(text.ends_with("\n}"));
    EXPECT_EQ(*host::load_runner_config(path), config);
}

TEST(WriteRunnerConfig, ReportsEncodingAndWritingFailures) {
    TempDir dir;
    Loop loop;
    auto config = runner_config_from_spec(make_spec(dir.path(), host::IsolationMode::Compat));
    const auto path = dir.path() / "libzerp-runner.json";

    auto bad = config;
    // The bytes 0xff and 0xfe never occur in UTF-8, so this path cannot be represented as a JSON
    // string.
    bad.workspace_image = fs::path(std::string("/w/\xff\xfe.raw"));
    auto encoded = loop.run(write_runner_config(loop.pool(), path, bad));
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().kind(), host::HostError::Kind::Json);
    EXPECT_EQ(encoded.error().text(),
              "encoding libzerp runner config: path contains invalid UTF-8 characters");
    // A config that cannot be encoded must not leave an empty or partial file behind.
    EXPECT_FALSE(fs::exists(path));

    // The parent directory is not created for the config file, so this fails as an I/O error,
    // unlike open_runner_log below, which creates missing parents.
    auto written = loop.run(write_runner_config(loop.pool(), dir.path() / "missing" / "x.json", config));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), host::HostError::Kind::Io);
    EXPECT_EQ(written.error().message(), "writing libzerp runner config");
}

TEST(OpenRunnerLog, CreatesParentsTruncatesAndRefusesALinkedLastComponent) {
    TempDir dir;
    const auto nested = dir.path() / "a" / "b" / "runner.log";
    ASSERT_TRUE(open_runner_log(nested));
    // Only the owner bits are compared: read and write, no execute. Group and other bits are not
    // constrained here.
    EXPECT_EQ(mode_of(nested) & 0700, 0600);
    write_file(nested, "old run");
    ASSERT_TRUE(open_runner_log(nested));
    EXPECT_EQ(read_file(nested), "");

    // The link's target holds text because following the link would truncate it; the refusal must
    // happen before any such damage.
    const auto target = dir.path() / "elsewhere.txt";
    write_file(target, "keep me");
    const auto link = dir.path() / "linked.log";
    fs::create_symlink(target, link);
    auto opened = open_runner_log(link);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "opening " + link.string());
    EXPECT_EQ(read_file(target), "keep me");

    // A regular file stands where the parent directory should be, so the failure comes from the
    // directory step and carries a different message than a failed open.
    write_file(dir.path() / "file", "");
    auto blocked = open_runner_log(dir.path() / "file" / "x.log");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "creating runner log directory");
}

TEST(PrepareRunFiles, RemovesAStaleSocketKeepsADanglingLinkAndEmptiesBothLogs) {
    TempDir dir;
    const auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
    const auto& paths = spec.paths;
    write_file(paths.bridge_socket_path, "stale");
    write_file(paths.runner_log_path, "previous runner lines");
    write_file(paths.guest_console_log_path, "previous console lines");
    ASSERT_TRUE(prepare_run_files(paths));
    // symlink_status looks at the name itself, so even a dangling link left here would count as
    // existing and fail the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths.bridge_socket_path)));
    EXPECT_EQ(read_file(paths.runner_log_path), "");
    EXPECT_EQ(read_file(paths.guest_console_log_path), "");

    // The link's target does not exist. Preparation still succeeds and leaves the link in place,
    // and is_symlink can confirm that without resolving it.
    fs::create_symlink(dir.path() / "nowhere", paths.bridge_socket_path);
    ASSERT_TRUE(prepare_run_files(paths));
    EXPECT_TRUE(fs::is_symlink(paths.bridge_socket_path));
}

TEST(PrepareRunFiles, KeepsTheSocketDirectoryPrivateToTheDaemon) {
    TempDir dir;
    auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
    auto& paths = spec.paths;
    // Succeeds with the permissions make_spec left, which ties the refusal below to the loosened
    // mode alone.
    ASSERT_TRUE(prepare_run_files(paths));
    // A directory that others may enter is refused, and left as it is: the shared /tmp, or a run
    // root that somebody loosened.
    fs::permissions(paths.run_root,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    auto loosened = prepare_run_files(paths);
    ASSERT_FALSE(loosened);
    EXPECT_EQ(loosened.error().text(), "invalid configuration: guest rpc socket directory " +
                                           paths.run_root.string() + " is open to other users");
    // Still 0755: the call reports the loose mode and does not tighten it.
    EXPECT_EQ(mode_of(paths.run_root), 0755u);
    paths.bridge_socket_path = "/tmp/asb-0f3c2a9e4b8d4c1fa6e2d9b7c5a13e08.sock";
    EXPECT_FALSE(prepare_run_files(paths));
    // The mask leaves out the sticky bit that /tmp usually carries and compares only the
    // permission bits.
    EXPECT_EQ(mode_of("/tmp") & 0777, 0777u);

    // A socket directory that does not exist yet is made 0700, one level only.
    paths.bridge_socket_path = dir.path() / "short" / "asb-x.sock";
    // The run root is still 0755 at this point, so success shows that the check applies to the
    // directory holding the socket, not to the run root as such.
    ASSERT_TRUE(prepare_run_files(paths));
    EXPECT_EQ(mode_of(dir.path() / "short"), 0700u);

    // Somebody else's directory, or a link to ours, is refused.
    const auto foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    // Giving a directory to another user normally needs root privileges. Without them chown fails
    // and this case is skipped, so an ordinary test run does not cover it.
    if (::chown(foreign.c_str(), ::geteuid() + 1000, ::getegid()) == 0) {
        paths.bridge_socket_path = foreign / "asb-x.sock";
        auto refused = prepare_run_files(paths);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), host::HostError::Kind::InvalidConfiguration);
    }

    // The link leads to the directory that was accepted above, so the refusal can only come from
    // reaching it through a link.
    fs::create_directory_symlink(dir.path() / "short", dir.path() / "via-link");
    paths.bridge_socket_path = dir.path() / "via-link" / "asb-x.sock";
    EXPECT_FALSE(prepare_run_files(paths));
}

}  // namespace
}  // namespace tavrok::backend::libzerp

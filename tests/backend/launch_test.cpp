/*
 * Starts real child processes through the backend and checks what they were given, how they are
 * stopped and what they leave behind. The child is normally the fake runner: it publishes a report
 * once it is past any gate and a done file only when it ends by itself, and most tests wait for
 * one of the two before they go on. Environment variables steer the child, so they have to be set
 * before the launch. Launches and stops are coroutines driven by the fixture's loop, which
 * advances only while a test runs it. The tests at the end call the choice, environment and limit
 * functions directly and start no child.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fstream>

#include "backend/libzerp/backend.hpp"
#include "backend/libzerp/instance.hpp"
#include "support.hpp"

namespace tavrok::backend::libzerp {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The order of the members matters: the backend needs the loop's pool, both paths need the
// directory, and the environment entries need the paths. Destruction runs the other way round, so
// the backend goes before the loop and the directory goes last.
class LaunchTest : public ::testing::Test {
protected:
    TempDir dir;
    Loop loop;
    LibzerpBackend backend{loop.pool()};
    fs::path report = dir.path() / "report.txt";
    // Published just before a normal return, so a runner that was killed or still hangs leaves it
    // absent.
    fs::path done = dir.path() / "done.txt";
    // Makes the backend start the fake runner. A test can put another program in its place with a
    // second entry of the same name, as the /bin/true case does.
    ScopedEnv host_binary{"TAVROK_HOST_BINARY", FAKE_RUNNER_PATH};
    ScopedEnv report_env{"FAKE_RUNNER_REPORT", report.string()};
    ScopedEnv done_env{"FAKE_RUNNER_DONE", done.string()};

    // Blocks until the launch coroutine has ended. The spec is moved in, so a test must copy the
    // paths it needs later before calling this.
    Result<runtime::BackendLaunch> launch(runtime::BackendLaunchSpec spec) {
        return loop.run(backend.launch(std::move(spec)));
    }
    // Call this only after waiting for the report or the done file: at(0) throws when there is no
    // pid line.
    pid_t reported_pid() { return std::stoi(values(parse_report(report), "pid").at(0)); }
};

TEST_F(LaunchTest, CompatRunnerGetsItsArgumentsEnvironmentAndLogWithoutGateOrCgroup) {
    // Both credentials must really be set in the daemon's environment, or their absence in the
    // child would prove nothing. TAVROK_STATE_DIR is the counter-check that other variables still
    // get through.
    ScopedEnv admin_uuid("TAVROK_BOOTSTRAP_ADMIN_UUID", "3f2b8c1e-6d0a-4e57-9b1c-2a7d5e4f8c90");
    ScopedEnv admin_token("TAVROK_BOOTSTRAP_ADMIN_TOKEN", std::string(64, 'a'));
    ScopedEnv kept("TAVROK_STATE_DIR", dir.path().string());
    // Differs from the run's own directory, so the checks on TMPDIR below can tell a replaced
    // entry from one that was inherited or added a second time.
    ScopedEnv daemon_tmpdir("TMPDIR", (dir.path() / "daemon-tmp").string());
    ScopedEnv after("FAKE_RUNNER_AFTER", "exit");
    auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
    const auto paths = spec.paths;
    // Computed while the spec is still whole; the file written for the runner must later load back
    // as equal to it.
    const auto expected_config = runner_config_from_spec(spec);
    { std::ofstream(paths.runner_log_path) << "lines of an earlier run\n"; }

    auto launched = launch(std::move(spec));
    ASSERT_TRUE(launched) << launched.error().text();
    EXPECT_EQ(launched->bridge_socket_path, paths.bridge_socket_path);
    EXPECT_EQ(launched->guest_vsock_port, 11000u);
    EXPECT_EQ(launched->instance->can_force_stop(), std::make_pair(true, true));
    // The done file comes after the report and after both output lines, so everything read below
    // is complete once it exists.
    ASSERT_TRUE(wait_for_file(done));
    ASSERT_TRUE(loop.run(launched->instance->stop()));

    const auto fields = parse_report(report);
    EXPECT_EQ(values(fields, "arg"), (std::vector<std::string>{FAKE_RUNNER_PATH, "__libzerp-runner",
                                                               paths.runner_config_path.string()}));
    const auto env = values(fields, "env");
    // The prefixes passed in end with the equals sign, so a variable whose name merely begins the
    // same way does not count as a match.
    const auto has = [&](std::string_view prefix) {
        return std::any_of(env.begin(), env.end(),
                           [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_FALSE(has("TAVROK_BOOTSTRAP_ADMIN_UUID="));
    EXPECT_FALSE(has("TAVROK_BOOTSTRAP_ADMIN_TOKEN="));
    EXPECT_FALSE(has("TAVROK_LIBZERP_STARTUP_FD="));
    EXPECT_TRUE(has("TAVROK_STATE_DIR=" + dir.path().string()));
    EXPECT_TRUE(has(std::string("TAVROK_HOST_BINARY=") + FAKE_RUNNER_PATH));
    // The guest's empty root goes to the run's own temporary directory, which the start-up sweep
    // of run roots removes after a runner that was killed; the daemon's own is not passed on.
    EXPECT_EQ(
        std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("TMPDIR="); }),
        1);
    EXPECT_TRUE(has("TMPDIR=" + paths.runtime_dir.string()));
    // The runner reports 1 only when descriptor 0 is the same character device as /dev/null, so it
    // cannot read the daemon's input.
    EXPECT_EQ(values(fields, "stdin_null"), std::vector<std::string>{"1"});
    // Without the start-up variable the fake runner skips the gate and writes no gate line at all.
    EXPECT_TRUE(values(fields, "gate_read").empty());

    // Both streams share the log, which this launch created anew.
    EXPECT_EQ(read_file(paths.runner_log_path), "fake runner stdout\nfake runner stderr\n");
    EXPECT_EQ(*host::load_runner_config(paths.runner_config_path), expected_config);
    EXPECT_EQ(read_file(paths.guest_console_log_path), "");
}

// The fake runner reads cgroup.procs straight after its gate read returns. Finding its own pid
// there shows that it was placed before it was released, which a look at the file after the launch
// could not show.
TEST_F(LaunchTest, SecureRunnerIsReleasedOnlyOnceItIsInItsCgroup) {
    ScopedEnv after("FAKE_RUNNER_AFTER", "exit");
    const auto cgroup_parent = dir.path() / "cgroup-parent";
    fs::create_directory(cgroup_parent);
    auto spec = make_spec(dir.path(), host::IsolationMode::Secure);
    spec.cgroup_parent = cgroup_parent;
    // Worked out before the spec is moved away, and needed before the launch because the runner is
    // told the path of cgroup.procs through its environment.
    const auto cgroup = cgroup_parent / spec.sandbox_id.hyphenated();
    ScopedEnv procs("FAKE_RUNNER_CGROUP_PROCS", (cgroup / "cgroup.procs").string());

    auto launched = launch(std::move(spec));
    ASSERT_TRUE(launched) << launched.error().text();
    ASSERT_TRUE(wait_for_file(done));
    const auto fields = parse_report(report);
    const auto pid = reported_pid();
    EXPECT_EQ(values(fields, "gate_read"), std::vector<std::string>{"1"});
    // Release is one byte of value 1. An end of file would give a gate_read of 0 and leave the
    // byte at 0, so the two fields together tell a release from a closed gate.
    EXPECT_EQ(values(fields, "gate_byte"), std::vector<std::string>{"1"});
    EXPECT_EQ(values(fields, "cgroup_procs_at_release"), std::vector<std::string>{std::to_string(pid)});
    const auto env = values(fields, "env");
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.starts_with("TAVROK_LIBZERP_STARTUP_FD="); }),
              1);

    // 512 MiB of guest RAM + 64 MiB + 512/16 MiB for the VMM; 100 processes + 32.
    EXPECT_EQ(read_file(cgroup / "memory.max"), "637534208\n");
    // Two cores give a quota of 2 * 100000 within a period of 100000.
    EXPECT_EQ(read_file(cgroup / "cpu.max"), "200000 100000\n");
    EXPECT_EQ(read_file(cgroup / "pids.max"), "132\n");
    EXPECT_EQ(read_file(cgroup / "cgroup.procs"), std::to_string(pid) + "\n");

    // The stand-in parent is a plain directory, so its control files keep the removal from
    // succeeding: the attempt shows as a log line.
    ::testing::internal::CaptureStderr();
    // The stop still counts as a success: a cgroup that cannot be removed is logged and not
    // returned as an error.
    ASSERT_TRUE(loop.run(launched->instance->stop()));
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[runtime] removing sandbox cgroup failed cgroup=" + cgroup.string() + " error="),
              std::string::npos)
        << log;
    EXPECT_FALSE(process_exists(pid));
}

// /bin/true exits without reading the gate, so the release byte may be written when no reader is
// left. On a pipe or socket that raises SIGPIPE, whose default action would end this test process.
// The launch has to succeed whether the child is already gone or not.
TEST_F(LaunchTest, SecureRunnerThatEndsBeforeTheGateDoesNotTakeTheDaemonDown) {
    // Takes the place of the fixture's entry for this test only; no report or done file appears,
    // so there is nothing to wait for.
    ScopedEnv gone("TAVROK_HOST_BINARY", "/bin/true");
    const auto cgroup_parent = dir.path() / "cgroup-parent";
    fs::create_directory(cgroup_parent);
    auto spec = make_spec(dir.path(), host::IsolationMode::Secure);
    spec.cgroup_parent = cgroup_parent;
    auto launched = launch(std::move(spec));
    ASSERT_TRUE(launched) << launched.error().text();
    ::testing::internal::CaptureStderr();
    // The control files again keep the cgroup directory from being removed; the capture keeps the
    // resulting log line out of the test output.
    EXPECT_TRUE(loop.run(launched->instance->stop()));
    (void)::testing::internal::GetCapturedStderr();
}

TEST_F(LaunchTest, EmptiedCgroupIsRemovedAfterTheRunnerIsReaped) {
    ScopedEnv after("FAKE_RUNNER_AFTER", "exit");
    const auto cgroup_parent = dir.path() / "cgroup-parent";
    fs::create_directory(cgroup_parent);
    auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
    // A cgroup parent is honoured in compat mode too.
    spec.cgroup_parent = cgroup_parent;
    const auto cgroup = cgroup_parent / spec.sandbox_id.hyphenated();
    auto launched = launch(std::move(spec));
    ASSERT_TRUE(launched) << launched.error().text();
    // The control files may go only after the launch has written them and before stop, because
    // stop is what tries to remove the directory.
    ASSERT_TRUE(wait_for_file(done));
    // What a real cgroup directory looks like to rmdir: no entries of its own.
    for (const auto* name : {"memory.max", "cpu.max", "pids.max", "cgroup.procs"}) fs::remove(cgroup / name);
    ASSERT_TRUE(loop.run(launched->instance->stop()));
    EXPECT_FALSE(fs::exists(cgroup));
}

TEST_F(LaunchTest, UnwritableCgroupParentKillsAndReapsTheRunner) {
    // A hanging runner never ends by itself, so finding no child afterwards means the failed
    // launch got rid of it.
    ScopedEnv after("FAKE_RUNNER_AFTER", "hang");
    // A regular file cannot hold a directory, so creating the cgroup below it fails for root as
    // well, which a directory without write permission would not ensure.
    const auto not_a_directory = dir.path() / "cgroup-file";
    std::ofstream(not_a_directory) << "x";
    auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
    spec.cgroup_parent = not_a_directory;
    auto launched = launch(std::move(spec));
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().kind(), host::HostError::Kind::Io);
    EXPECT_EQ(launched.error().message(), "creating sandbox cgroup directory");
    // No child of this process is left, neither running nor a zombie.
    siginfo_t info{};
    // WNOHANG keeps this from blocking on a child that still runs, in which case it returns 0, and
    // WNOWAIT leaves a zombie in place. Only a process with no children at all gets -1 with
    // ECHILD, so children left by earlier tests would fail this check too.
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(LaunchTest, FailuresBeforeTheSpawnStartNoRunner) {
    {
        // A linked runner log: refused before any process starts.
        auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
        const auto log_path = spec.paths.runner_log_path;
        // The link's target does not exist, so an open that follows links and creates files would
        // succeed. The failure therefore comes from the link itself.
        fs::create_symlink(dir.path() / "target.log", log_path);
        auto launched = launch(std::move(spec));
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().message(), "opening " + log_path.string());
    }
    {
        // A program that does not exist: the configuration is already on disk.
        ScopedEnv missing("TAVROK_HOST_BINARY", (dir.path() / "no-such-program").string());
        auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
        const auto config_path = spec.paths.runner_config_path;
        auto launched = launch(std::move(spec));
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().kind(), host::HostError::Kind::Io);
        EXPECT_EQ(launched.error().message(), "spawning tavrok libzerp runner");
        // A failed spawn does not take the configuration file away again.
        EXPECT_TRUE(fs::exists(config_path));
    }
    {
        // A path that is not UTF-8 cannot be written into the configuration.
        auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
        // The byte 0xff occurs nowhere in valid UTF-8, yet a Linux path may contain it.
        spec.workspace_image = fs::path(std::string("/w/\xff.raw"));
        auto launched = launch(std::move(spec));
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().kind(), host::HostError::Kind::Json);
        EXPECT_EQ(launched.error().message(), "encoding libzerp runner config");
    }
    // The three cases share one report path, so a runner started by any of them would show up
    // here.
    EXPECT_FALSE(fs::exists(report));
}

TEST_F(LaunchTest, StaleBridgeSocketIsRemovedBeforeTheRunnerStarts) {
    ScopedEnv after("FAKE_RUNNER_AFTER", "exit");
    auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
    const auto socket = spec.paths.bridge_socket_path;
    // A plain file is enough, since bind fails on any path that already exists. The fake runner
    // creates no socket, so the path stays empty once the launch has cleared it.
    std::ofstream(socket) << "left over";
    auto launched = launch(std::move(spec));
    ASSERT_TRUE(launched);
    EXPECT_FALSE(fs::exists(socket));
    ASSERT_TRUE(loop.run(launched->instance->stop()));
}

TEST_F(LaunchTest, StopLetsARunnerThatEndsWithinTheGraceFinishUnsignalled) {
    // The 1000 ms must stay below kProcessStopGrace, or stop would kill the runner before it
    // finishes.
    ScopedEnv after("FAKE_RUNNER_AFTER", "exit-after-ms:1000");
    auto launched = launch(make_spec(dir.path(), host::IsolationMode::Compat));
    ASSERT_TRUE(launched);
    // The report is published before the runner sleeps, so stop begins while it is still alive.
    ASSERT_TRUE(wait_for_file(report));
    ASSERT_TRUE(loop.run(launched->instance->stop()));
    EXPECT_TRUE(fs::exists(done));  // it ran to its own end: no signal cut it short
    EXPECT_FALSE(process_exists(reported_pid()));
}

TEST_F(LaunchTest, StopKillsARunnerStillRunningAfterTheGraceAndLaterStopsReturnAtOnce) {
    ScopedEnv after("FAKE_RUNNER_AFTER", "hang");
    auto launched = launch(make_spec(dir.path(), host::IsolationMode::Compat));
    ASSERT_TRUE(launched);
    ASSERT_TRUE(wait_for_file(report));
    const auto pid = reported_pid();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(loop.run(launched->instance->stop()));
    // The full grace has to pass before the kill. The steady clock keeps changes to the system
    // time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kProcessStopGrace);
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(fs::exists(done));

    const auto again = std::chrono::steady_clock::now();
    ASSERT_TRUE(loop.run(launched->instance->stop()));
    // A second round of waiting would take at least the grace, so anything shorter shows that the
    // later stop did not wait for the runner again.
    EXPECT_LT(std::chrono::steady_clock::now() - again, kProcessStopGrace);
    // Waiting for the end after it has happened must return as well; a missed wake-up would hang
    // the test here.
    loop.run(launched->instance->wait_ended());
}

TEST_F(LaunchTest, ConcurrentStopsTakeTheRunnerOnce) {
    ScopedEnv after("FAKE_RUNNER_AFTER", "exit-after-ms:200");
    auto launched = launch(make_spec(dir.path(), host::IsolationMode::Compat));
    ASSERT_TRUE(launched);
    auto instance = launched->instance;
    // The lambda is kept in a variable because its capture lives in the lambda object, not in the
    // coroutine, and must last until the coroutine has ended.
    auto both = [instance]() -> host::Task<std::pair<bool, bool>> {
        auto first = instance->stop();
        auto second = instance->stop();
        using namespace asio::experimental::awaitable_operators;
        // Neither stop begins until the combined operator starts them; it resumes when both are
        // finished. They overlap while the runner sleeps its 200 ms, and both must succeed
        // although a child can be reaped only once.
        auto [a, b] = co_await (std::move(first) && std::move(second));
        co_return std::make_pair(a.has_value(), b.has_value());
    };
    EXPECT_EQ(loop.run(both()), std::make_pair(true, true));
}

TEST_F(LaunchTest, ReleasingTheInstanceLeavesTheRunnerRunningAndStillReapsIt) {
    ScopedEnv after("FAKE_RUNNER_AFTER", "exit-after-ms:300");
    auto launched = launch(make_spec(dir.path(), host::IsolationMode::Compat));
    ASSERT_TRUE(launched);
    ASSERT_TRUE(wait_for_file(report));
    const auto pid = reported_pid();
    // Drops the test's handle without a stop; the runner still has most of its 300 ms to go.
    launched->instance.reset();
    EXPECT_TRUE(process_exists(pid));
    // Reaping needs a running loop, so the wait turns it in slices of 50 ms. The limit of 30 s
    // makes a missed reap fail instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (process_exists(pid) && std::chrono::steady_clock::now() < deadline) loop.run_for(50ms);
    EXPECT_TRUE(fs::exists(done));
    EXPECT_FALSE(process_exists(pid));  // reaped: no zombie left
}

TEST(RunnerWay, SecureAlwaysRunsAProcessCompatLooksAtTheExactName) {
    using host::IsolationMode;
    struct Case {
        IsolationMode mode;
        std::optional<fs::path> executable;
        RunnerWay way;
    };
    // In compat mode a process is chosen for the file name tavrok or one beginning with tavrok-,
    // and letter case counts. A name that is not UTF-8, a path without a file name and an unknown
    // executable all give a thread. Secure mode ignores the executable.
    const Case cases[] = {
        {IsolationMode::Secure, fs::path("/usr/bin/anything"), RunnerWay::Process},
        {IsolationMode::Secure, std::nullopt, RunnerWay::Process},
        {IsolationMode::Compat, fs::path("/usr/bin/tavrok"), RunnerWay::Process},
        {IsolationMode::Compat, fs::path("/usr/bin/tavrok-"), RunnerWay::Process},
        {IsolationMode::Compat, fs::path("/usr/bin/tavrok-1.2"), RunnerWay::Process},
        {IsolationMode::Compat, fs::path("/usr/bin/tavrokd"), RunnerWay::Thread},
        {IsolationMode::Compat, fs::path("/usr/bin/my-tavrok"), RunnerWay::Thread},
        {IsolationMode::Compat, fs::path("/usr/bin/Tavrok"), RunnerWay::Thread},
        {IsolationMode::Compat, fs::path(std::string("/usr/bin/tavrok-\xff")), RunnerWay::Thread},
        {IsolationMode::Compat, fs::path("/"), RunnerWay::Thread},
        {IsolationMode::Compat, std::nullopt, RunnerWay::Thread},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_runner_way(c.mode, c.executable), c.way)
            << (c.executable ? c.executable->string() : "none");
    }
}

TEST(HostBinary, VariableWinsWhenNotEmptyElseTheRunningImage) {
    {
        ScopedEnv set("TAVROK_HOST_BINARY", "/opt/x/tavrok");
        EXPECT_EQ(*discover_host_binary("discovering tavrok executable"), fs::path("/opt/x/tavrok"));
    }
    // An empty variable is treated like one that is not set.
    for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv unset("TAVROK_HOST_BINARY", value);
        // The link is returned unresolved. On Linux it leads to the running image even after the
        // file on disk has been replaced.
        EXPECT_EQ(*discover_host_binary("discovering tavrok executable"), fs::path("/proc/self/exe"));
    }
}

TEST(RunnerEnvironment, DropsTheAdminCredentialsAndNothingElse) {
    ScopedEnv admin_uuid("TAVROK_BOOTSTRAP_ADMIN_UUID", "u");
    ScopedEnv admin_token("TAVROK_BOOTSTRAP_ADMIN_TOKEN", "t");
    // Begins with the full name of the token variable, so a filter that compared names without the
    // equals sign would drop it.
    ScopedEnv similar("TAVROK_BOOTSTRAP_ADMIN_TOKEN_HINT", "kept");
    std::vector<std::string> expected;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("TAVROK_BOOTSTRAP_ADMIN_UUID=") &&
            !text.starts_with("TAVROK_BOOTSTRAP_ADMIN_TOKEN=")) {
            expected.emplace_back(text);
        }
    }
    // Comparing whole vectors also fixes the order of the entries. An inherited TMPDIR is still in
    // this list; the run's own one is put in separately.
    EXPECT_EQ(runner_environment(), expected);
}

// The arguments are cores, MiB of memory and processes; other fields keep their defaults.
runtime::SandboxLimits limits(std::uint32_t cores, std::uint32_t memory_mb, std::uint32_t processes) {
    runtime::SandboxLimits limits;
    limits.cpu_cores = cores;
    limits.memory_mb = memory_mb;
    limits.max_processes = processes;
    return limits;
}

TEST(CgroupLimits, LeaveRoomForTheVmmAndNeverOverflow) {
    struct Case {
        runtime::SandboxLimits limits;
        // These are the exact texts for the control files, newline included.
        std::string memory_max, cpu_max, pids_max;
    };
    const std::uint32_t max = 4294967295u;
    // The rows fit these rules: memory is (m + 64 + m / 16) * 1048576 for m MiB, the CPU quota is
    // cores * 100000, and the process limit is 32 above the larger of processes and cores. With 64
    // cores and 1 process that gives 64 + 32 = 96. Near the top of the range the sum stops at
    // 4294967295 instead of wrapping round.
    const Case cases[] = {
        // 128 MiB guest: 128 + 64 + 8 MiB.
        {limits(1, 128, 256), "209715200\n", "100000 100000\n", "288\n"},
        {limits(2, 512, 100), "637534208\n", "200000 100000\n", "132\n"},
        {limits(1, 128, max - 5), "209715200\n", "100000 100000\n", "4294967295\n"},
        // Many vCPUs and a tiny process ceiling: the VMM's threads still fit.
        {limits(64, 128, 1), "209715200\n", "6400000 100000\n", "96\n"},
        // Products past 32 bits are computed in 64.
        {limits(50000, max, 1), std::to_string((std::uint64_t{max} + 64 + max / 16) * 1048576) + "\n",
         "5000000000 100000\n", "50032\n"},
    };
    for (const auto& c : cases) {
        const auto values = cgroup_limits_for(c.limits);
        EXPECT_EQ(values.memory_max, c.memory_max);
        EXPECT_EQ(values.cpu_max, c.cpu_max);
        EXPECT_EQ(values.pids_max, c.pids_max);
    }
}

}  // namespace
}  // namespace tavrok::backend::libzerp

/*
 * Tests how a launch deals with a daemon recorded in a pid file and with the endpoint it is to
 * use. Some tests cover single steps: parsing and reading the pid file, looking up processes,
 * waiting for them, probing and reserving ports. Others cover the decisions made in
 * recover_stale_daemon, daemon_pid_state and prepare_launch. Real processes and sockets provide
 * the situations: sleeping children, pids without a process and ports occupied by HeldPort.
 * Asynchronous functions are driven to their result by run_task, and RecoveryTest gives its tests
 * a directory and a thread pool.
 */
#include "tavrok/recovery.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "auth/credentials.hpp"
#include "base/fd.hpp"
#include "config/daemon_config.hpp"
#include "host/process.hpp"
#include "support/held_port.hpp"
#include "support/process_churn.hpp"
#include "support/run_task.hpp"

namespace tavrok::cli {
namespace {

namespace fs = std::filesystem;
using host::UserConfig;

using tavrok::test_support::run_task;

using tavrok::test_support::HeldPort;

// A port that was free a moment ago.
std::uint16_t free_port() { return HeldPort().port(); }

using tavrok::test_support::dead_pid;

// The arguments leave out the program's own name: "/bin/sleep" with "30" shows up as the command
// line "/bin/sleep 30". The caller receives the handle and keeps it while it works with the pid.
host::ChildProcess spawn(std::string program, std::vector<std::string> args) {
    host::ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    // A grandchild that outlives the test must not hold the test runner's output pipes open.
    spec.stdout_stream = host::Stdio::null();
    spec.stderr_stream = host::Stdio::null();
    auto child = host::spawn_process(spec);
    EXPECT_TRUE(child.has_value()) << child.error().text();
    return std::move(*child);
}

// Waits until the child has exec'd, so that its command line is its own.
void wait_for_command_line(std::uint32_t pid, std::string_view expected) {
    // Polls every 10 ms. Reaching the deadline is not reported here; the caller's own checks of
    // the process have to notice it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process_command_line(pid) != expected && std::chrono::steady_clock::now() < deadline)
        ::usleep(10'000);
}

// Sets or unsets an environment variable for the length of a scope, then puts back what was there.
// An absent value means unset, which is different from set to an empty string.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Not copied, so the name must outlive the object; the tests pass string literals.
    const char* name_;
    // Empty when the variable was not set, in which case the destructor unsets it again.
    std::optional<std::string> old_;
};

// Gives a test its own directory and the paths of a daemon's files in it. Apart from the directory
// nothing is created, so a test starts with no pid file and no saved config.
class RecoveryTest : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep apart tests that run at the same time, in one
        // process or several.
        dir_ = fs::temp_directory_path() / ("recovery-test-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was cut short may have left a directory under the same name, since process
        // ids are reused.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        paths_.state_dir = dir_ / "state";
        paths_.config_path = dir_ / "config.json";
        paths_.endpoint = "ws://127.0.0.1:7000";
        paths_.pid_file = dir_ / "daemon.pid";
        paths_.log_file = dir_ / "daemon.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the bytes as given, so a test can store blanks or invalid UTF-8. The stream closes on
    // return, which puts the text in the file before anything reads it.
    void write_pid_file(std::string_view text) {
        std::ofstream file(paths_.pid_file, std::ios::binary | std::ios::trunc);
        file << text;
    }
    void write_pid(std::uint32_t pid) { write_pid_file(std::to_string(pid) + "\n"); }

    UserConfig user_config(std::string endpoint) {
        UserConfig config = auth::new_user_config(endpoint);
        return config;
    }

    fs::path dir_;
    config::ResolvedPaths paths_;
    // Declared last and therefore destroyed first: its threads are joined before the paths passed
    // along with it go away.
    asio::thread_pool pool_{2};
};

// There are three outcomes: a pid, no pid for a blank text, and an error. One leading plus sign is
// accepted, a minus sign is not.
TEST(ParsePidFile, AcceptsADecimalPidBetweenBlanks) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> pid;
        std::string_view error;  // empty: accepted
    };
    // The upper limit is that of a signed 32-bit pid, not of the unsigned type that carries it:
    // 2147483647 passes, while 2147483648 is refused although it would fit in the result.
    const Case cases[] = {
        {" 1234 \n", 1234, ""},
        {"+42", 42, ""},
        {"\t7\r\n", 7, ""},
        {"0", 0, ""},
        {"2147483647", 2147483647u, ""},
        {"", std::nullopt, ""},
        {" \t\n ", std::nullopt, ""},
        {"12a", std::nullopt,
         "invalid configuration: invalid daemon pid file: invalid digit found in string"},
        {"+", std::nullopt, "invalid configuration: invalid daemon pid file: invalid digit found in string"},
        {"-5", std::nullopt, "invalid configuration: invalid daemon pid file: invalid digit found in string"},
        {"++1", std::nullopt,
         "invalid configuration: invalid daemon pid file: invalid digit found in string"},
        {"1 2", std::nullopt,
         "invalid configuration: invalid daemon pid file: invalid digit found in string"},
        {"4294967296", std::nullopt,
         "invalid configuration: invalid daemon pid file: number too large to fit in target type"},
        // Above the largest pid_t: kill() would read it as a negative pid (a process group, or
        // every process for -1).
        {"4294967295", std::nullopt,
         "invalid configuration: invalid daemon pid file: number too large to fit in target type"},
        {"2147483648", std::nullopt,
         "invalid configuration: invalid daemon pid file: number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_pid_file(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text();
            // The parsed value is itself optional, so this line covers both a number and the
            // accepted blank text without one.
            EXPECT_EQ(*parsed, c.pid) << c.text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error().kind(), host::HostError::Kind::InvalidConfiguration);
            EXPECT_EQ(parsed.error().text(), c.error) << c.text;
        }
    }
}

TEST_F(RecoveryTest, ReadPidFileReportsMissingContentAndFailures) {
    // A missing file is a success without a pid, not an error.
    EXPECT_EQ(run_task(read_pid_file(pool_, paths_)).value(), std::nullopt);

    write_pid_file(" 1234 \n");
    EXPECT_EQ(run_task(read_pid_file(pool_, paths_)).value(), 1234u);

    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the read fails before any digits
    // are looked at.
    write_pid_file("\xff\xfe");
    auto invalid = run_task(read_pid_file(pool_, paths_));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().text(), "reading daemon pid file: stream did not contain valid UTF-8");

    // The file has to go first, because a directory cannot be created over it. Reading the
    // directory then fails with an error that is not "missing", and that must be reported rather
    // than taken for an absent pid.
    fs::remove(paths_.pid_file);
    fs::create_directory(paths_.pid_file);
    auto directory = run_task(read_pid_file(pool_, paths_));
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().text(), "reading daemon pid file: Is a directory (os error 21)");
}

TEST_F(RecoveryTest, InspectsProcesses) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_TRUE(process_alive(self));
    // The name comes from /proc, so the check holds whatever the test binary is called.
    EXPECT_NE(process_command_line(self).find(fs::read_symlink("/proc/self/exe").filename().string()),
              std::string::npos);

    // Signal 0 to pid 0 reaches our own process group, but no process is listed under 0.
    EXPECT_TRUE(process_alive(0));
    // This is why a signal test alone is not enough to recognise a daemon: pid 0 counts as alive,
    // yet has no command line to judge.
    EXPECT_EQ(process_command_line(0), "");
    EXPECT_FALSE(is_tavrok_process(0));

    const auto gone = dead_pid();
    EXPECT_FALSE(process_alive(gone));
    EXPECT_EQ(process_command_line(gone), "");
    EXPECT_FALSE(is_tavrok_process(gone));

    // Arguments joined by single blanks; invalid UTF-8 replaced.
    auto shell = spawn("/bin/sh", {"-c", "sleep 30; :", "x\xff"});
    const auto pid = static_cast<std::uint32_t>(shell.pid());
    // The lone byte 0xff comes back as the replacement character U+FFFD, which is the three bytes
    // EF BF BD. The ":" after the sleep gives the shell something left to do, so it stays as the
    // process instead of replacing itself with sleep.
    const std::string expected = "/bin/sh -c sleep 30; : x\xEF\xBF\xBD";
    wait_for_command_line(pid, expected);
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(process_command_line(pid), expected);
    EXPECT_FALSE(is_tavrok_process(pid));
    EXPECT_FALSE(is_tavrok_daemon_process(pid));
    // Running the executable asked about does not make a process a tavrok one: the shell matches
    // /bin/sh here and still fails both tavrok checks above.
    EXPECT_TRUE(runs_current_executable(pid, "/bin/sh"));
    EXPECT_FALSE(runs_current_executable(pid, "/usr/bin/tavrok"));

    // Signal 0 delivers nothing and tests whether the pid can be signalled, so the failure for a
    // missing process shows up without any risk to another one.
    auto signalled = signal_pid(gone, 0);
    ASSERT_FALSE(signalled.has_value());
    EXPECT_EQ(signalled.error().text(), "signaling daemon pid: No such process (os error 3)");
}

TEST(ProcessArguments, AProcessEndingWhileItsArgumentsAreReadHasNone) {
    // Reads of processes that end in the middle of one: they answer, with whatever was read.
    test_support::ProcessChurn churn("/bin/true");
    // Whether a process ends in the middle of a read is a matter of chance, so the read is
    // repeated many times.
    for (int read = 0; read < 20000; ++read) {
        const pid_t pid = churn.last();
        // There is no pid to read yet; the round still counts, so the loop stays bounded.
        if (pid <= 0) continue;
        try {
            (void)process_arguments(static_cast<std::uint32_t>(pid));
        } catch (const std::exception& error) {
            // The result is ignored, as it may be complete, partial or empty. What counts is that
            // no exception escapes.
            FAIL() << "read " << read << " (" << churn.spawned() << " processes so far): " << error.what();
        }
    }
}

TEST_F(RecoveryTest, WaitForExitReturnsWhenTheProcessEndsOrAtTheLimit) {
    auto sleeper = spawn("/bin/sleep", {"30"});
    const auto pid = static_cast<std::uint32_t>(sleeper.pid());
    auto started = std::chrono::steady_clock::now();
    // The limit is far below the 30 seconds of the sleep, so the wait must run into it. The check
    // after it shows that giving up leaves the process alone.
    run_task(wait_for_exit(pid, std::chrono::milliseconds(300)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_TRUE(process_alive(pid));

    // A process that is already gone ends the wait before its limit.
    const auto gone = dead_pid();
    started = std::chrono::steady_clock::now();
    run_task(wait_for_exit(gone, std::chrono::seconds(30)));
    // The bound is the limit itself rather than a short time, so a slow machine does not fail the
    // test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// Recovery answers whether the pid file named a live process, and it removes the file in all these
// cases. The sleeping child, this test and pid 0 are alive but no daemon; a signal to pid 0 would
// reach the test's whole process group.
TEST_F(RecoveryTest, RecoveryNeverSignalsWhatIsNotATavrokDaemon) {
    auto sleeper = spawn("/bin/sleep", {"30"});
    const auto sleeper_pid = static_cast<std::uint32_t>(sleeper.pid());
    wait_for_command_line(sleeper_pid, "/bin/sleep 30");

    struct Case {
        std::string_view name;
        std::optional<std::string> pid_file;  // absent: no file
        // The expected answer of recover_stale_daemon.
        bool named_live_process;
    };
    const Case cases[] = {
        {"no pid file", std::nullopt, false},
        {"empty pid file", "  \n", false},
        {"dead process", std::to_string(dead_pid()), false},
        {"live process that is not tavrok", std::to_string(sleeper_pid), true},
        {"the calling process", std::to_string(::getpid()), true},
        {"pid 0: alive by signal 0, listed nowhere", "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pid_file) write_pid_file(*c.pid_file);
        const auto recovered = run_task(recover_stale_daemon(pool_, paths_));
        ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
        EXPECT_EQ(*recovered, c.named_live_process);
        // This also prepares the next round, which can rely on there being no file left over.
        EXPECT_FALSE(fs::exists(paths_.pid_file));
    }
    EXPECT_TRUE(process_alive(sleeper_pid));
    // A child that was killed but not yet reaped still answers signal 0, but its command line is
    // then empty. The second check therefore tells a running sleeper from a dead one.
    EXPECT_EQ(process_command_line(sleeper_pid), "/bin/sleep 30");
}

// Unlike a stale pid, text that is no pid stops the recovery with an error, and the file stays as
// it was.
TEST_F(RecoveryTest, RecoveryLeavesAnInvalidPidFileInPlace) {
    write_pid_file("12a");
    const auto recovered = run_task(recover_stale_daemon(pool_, paths_));
    ASSERT_FALSE(recovered.has_value());
    EXPECT_EQ(recovered.error().text(),
              "invalid configuration: invalid daemon pid file: invalid digit found in string");
    EXPECT_TRUE(fs::exists(paths_.pid_file));
}

// Judges the pid file without acting on it: no file or a blank one is Missing, while a pid with no
// process, or with one that is not tavrok, is Stale.
TEST_F(RecoveryTest, DaemonPidStateJudgesTheRecordedProcess) {
    auto sleeper = spawn("/bin/sleep", {"30"});
    const auto sleeper_pid = static_cast<std::uint32_t>(sleeper.pid());
    wait_for_command_line(sleeper_pid, "/bin/sleep 30");
    // A live daemon of this or another executable is judged in the e2e_control tests, with a
    // stand-in daemon launched from a known path.
    const fs::path self_exe = fs::read_symlink("/proc/self/exe");

    struct Case {
        std::string_view name;
        std::optional<std::string> pid_file;
        fs::path executable;
        DaemonPidState expected;
    };
    // The last case passes /bin/sleep as the executable, which the child really runs, so a
    // matching executable alone must not make it count as a daemon.
    const Case cases[] = {
        {"no pid file", std::nullopt, self_exe, DaemonPidState::Missing},
        {"blank pid file", " \n", self_exe, DaemonPidState::Missing},
        {"dead process", std::to_string(dead_pid()), self_exe, DaemonPidState::Stale},
        {"live, not tavrok", std::to_string(sleeper_pid), "/bin/sleep", DaemonPidState::Stale},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the previous case is still there, because daemon_pid_state removes nothing.
        fs::remove(paths_.pid_file);
        if (c.pid_file) write_pid_file(*c.pid_file);
        const auto state = run_task(daemon_pid_state(pool_, paths_, c.executable));
        ASSERT_TRUE(state.has_value()) << state.error().text();
        EXPECT_EQ(*state, c.expected);
        // Nothing changes on disk.
        EXPECT_EQ(fs::exists(paths_.pid_file), c.pid_file.has_value());
    }
}

TEST(EndpointPortFree, TellsAFreePortFromATakenOne) {
    const HeldPort held;
    // A taken port is an answer, false, and not an error; the holder stays in scope so that the
    // port is still taken during the probe.
    EXPECT_EQ(endpoint_port_free(held.endpoint()).value(), false);
    EXPECT_EQ(endpoint_port_free("ws://127.0.0.1:" + std::to_string(free_port())).value(), true);

    struct Case {
        std::string_view endpoint;
        std::string_view error;
    };
    const Case refusals[] = {
        {"127.0.0.1:7000", "invalid configuration: unsupported endpoint 127.0.0.1:7000"},
        {"http://127.0.0.1:7000", "invalid configuration: unsupported endpoint http://127.0.0.1:7000"},
    };
    for (const auto& c : refusals) {
        const auto free = endpoint_port_free(c.endpoint);
        ASSERT_FALSE(free.has_value()) << c.endpoint;
        EXPECT_EQ(free.error().text(), c.error);
    }
    // An address that belongs to no interface of this host cannot be bound at all.
    const auto foreign = endpoint_port_free("ws://192.0.2.1:7000");
    // Other reasons for a failed bind come back as errors, so that they are not mistaken for a
    // port in use.
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().text(),
              "probing daemon endpoint: Cannot assign requested address (os error 99)");
}

// The replacement keeps scheme and address and changes the port.
TEST(ReserveEndpoint, ChoosesAPortOnTheSameAddress) {
    const HeldPort held;
    const auto reserved = reserve_endpoint(held.endpoint());
    ASSERT_TRUE(reserved.has_value()) << reserved.error().text();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*reserved, match, std::regex(R"(ws://127\.0\.0\.1:(\d+))"))) << *reserved;
    const auto port = std::stoul(match[1].str());
    EXPECT_NE(port, 0u);
    // The first port is still held at this point, so it could not have been handed out again.
    EXPECT_NE(port, held.port());
    // The reservation does not keep the port bound: a probe right afterwards finds it free.
    // Another process could take it before the daemon binds it.
    EXPECT_TRUE(endpoint_port_free(*reserved).value());

    // IPv6 comes back in brackets, so that the endpoint parser reads it again.
    const auto v6 = reserve_endpoint("ws://[::1]:7000");
    // The host may have no IPv6, so both outcomes are accepted, but a failure must carry the
    // message of this step.
    if (v6.has_value()) {
        EXPECT_TRUE(std::regex_match(*v6, std::regex(R"(ws://\[::1\]:[1-9]\d*)"))) << *v6;
        // The probe has to understand the endpoint; whether the port is still free is not asked.
        EXPECT_TRUE(endpoint_port_free(*v6).has_value());
    } else {
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        EXPECT_EQ(v6.error().text().rfind("reserving replacement daemon endpoint: ", 0), 0u)
            << v6.error().text();
    }

    const auto refused = reserve_endpoint("tcp://127.0.0.1:1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "invalid configuration: unsupported endpoint tcp://127.0.0.1:1");
}

// With the last argument false, a taken port is held by something other than an answering daemon,
// so a launch is still planned. The endpoint moves only if the port is taken and TAVROK_ENDPOINT
// is not set; even an empty value of the variable keeps it in place.
TEST_F(RecoveryTest, PrepareLaunchSettlesTheEndpoint) {
    const HeldPort held;
    const std::string free_endpoint = "ws://127.0.0.1:" + std::to_string(free_port());
    struct Case {
        std::string_view name;
        std::optional<std::string> env_endpoint;
        std::string endpoint;
        // Whether a new endpoint is expected, which also means a saved config file.
        bool moved;
    };
    const Case cases[] = {
        {"TAVROK_ENDPOINT set, even empty: no port test", "", held.endpoint(), false},
        {"TAVROK_ENDPOINT set to a value", held.endpoint(), held.endpoint(), false},
        {"port free: kept", std::nullopt, free_endpoint, false},
        {"port taken: moved and saved", std::nullopt, held.endpoint(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(paths_.config_path);
        // Lives for one round, so the variable is back to its earlier state before the next case
        // sets its own.
        const ScopedEnv env("TAVROK_ENDPOINT", c.env_endpoint);
        UserConfig config = user_config(c.endpoint);
        // prepare_launch changes the config in place, so a copy is needed to compare with.
        const UserConfig before = config;
        const auto plan = run_task(prepare_launch(pool_, paths_, config, false));
        ASSERT_TRUE(plan.has_value()) << plan.error().text();
        EXPECT_EQ(*plan, LaunchPlan::Launch);
        if (!c.moved) {
            // A kept endpoint leaves no trace, neither in the config in memory nor on disk.
            EXPECT_EQ(config, before);
            EXPECT_FALSE(fs::exists(paths_.config_path));
            continue;
        }
        EXPECT_TRUE(std::regex_match(config.endpoint, std::regex(R"(ws://127\.0\.0\.1:\d+)")))
            << config.endpoint;
        EXPECT_NE(config.endpoint, before.endpoint);
        // The move must change the endpoint alone; the admin's id and token have to survive it.
        EXPECT_EQ(config.admin_uuid, before.admin_uuid);
        EXPECT_EQ(config.admin_token, before.admin_token);
        const auto saved = auth::load_user_config(paths_.config_path);
        ASSERT_TRUE(saved.has_value()) << saved.error().text();
        // The saved file must agree with the config in memory, or a later start would read a
        // different endpoint from the one launched.
        EXPECT_EQ(*saved, config);
        // The file holds the admin token, so its owner alone may read and write it (mode 0600).
        EXPECT_EQ(fs::status(paths_.config_path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

// With the last argument true, the daemon answers although the pid file is wrong or missing. The
// taken port is then its own, so the endpoint must not move, whatever the file says.
TEST_F(RecoveryTest, PrepareLaunchNeverStartsASecondDaemonBesideOneThatAnswers) {
    const HeldPort held;
    const ScopedEnv env("TAVROK_ENDPOINT", std::nullopt);
    auto sleeper = spawn("/bin/sleep", {"30"});
    const auto sleeper_pid = static_cast<std::uint32_t>(sleeper.pid());
    wait_for_command_line(sleeper_pid, "/bin/sleep 30");
    struct Case {
        std::string_view name;
        std::optional<std::string> pid_file;
    };
    // The second case is the delicate one: the pid is alive but belongs to a program that must not
    // be signalled.
    const Case cases[] = {
        {"recorded process is gone", std::to_string(dead_pid())},
        {"recorded pid reused by another program", std::to_string(sleeper_pid)},
        {"no pid file", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pid_file) write_pid_file(*c.pid_file);
        UserConfig config = user_config(held.endpoint());
        const UserConfig before = config;
        const auto plan = run_task(prepare_launch(pool_, paths_, config, true));
        ASSERT_TRUE(plan.has_value()) << plan.error().text();
        EXPECT_EQ(*plan, LaunchPlan::AlreadyRunning);
        // The answering daemon keeps its endpoint; nothing is saved.
        EXPECT_EQ(config, before);
        EXPECT_FALSE(fs::exists(paths_.config_path));
        // The misleading pid file is removed even though nothing is launched, so the case without
        // a file also starts clean.
        EXPECT_FALSE(fs::exists(paths_.pid_file));
    }
    EXPECT_TRUE(process_alive(sleeper_pid));
}

}  // namespace
}  // namespace tavrok::cli

// The runner process, run as the program entry runs it ("tavrok-runner-test"): arguments, the
// start-up gate and, as root, secure-mode confinement. Its standard output and error are one pipe,
// as they are one log file under the daemon.

#include "backend/libzerp/runner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/kvm_kind.hpp"
#include "host/records/runner_config.hpp"
#include "recording_zerp.hpp"
#include "support.hpp"

extern char** environ;

namespace tavrok::backend::libzerp {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

struct RunnerRun {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
};

struct RunnerOptions {
    std::string program = RUNNER_TEST_PATH;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
    std::vector<std::string> unset;
    std::vector<std::pair<int, int>> fds;  // (descriptor here, number in the runner)
    std::optional<std::pair<uid_t, gid_t>> user;
    mode_t umask = 022;
};

RunnerOptions runner_options(const fs::path& config) {
    RunnerOptions options;
    options.args = {"__libzerp-runner", config.string()};
    options.unset = {"TAVROK_LIBZERP_STARTUP_FD"};
    return options;
}

// Starts the runner with exactly the descriptors asked for above 2, collects everything it writes
// until the last writer (the runner or its log helper) is gone, and reaps it.
RunnerRun run_runner(const RunnerOptions& options) {
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (options.env.contains(name)) continue;
        if (std::find(options.unset.begin(), options.unset.end(), name) != options.unset.end()) continue;
        env_text.push_back(text);
    }
    for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text{options.program};
    arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& text : arg_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    // Sources moved out of the way first (close-on-exec), so that one mapping cannot clobber
    // another's source; the child then needs no allocation between fork and exec.
    std::vector<int> moved;
    for (const auto& mapping : options.fds) moved.push_back(::fcntl(mapping.first, F_DUPFD_CLOEXEC, 100));
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        for (std::size_t i = 0; i < options.fds.size(); ++i) ::dup2(moved[i], options.fds[i].second);
        ::umask(options.umask);
        if (options.user) {
            if (::setgroups(0, nullptr) != 0 ||
                ::setresgid(options.user->second, options.user->second, options.user->second) != 0 ||
                ::setresuid(options.user->first, options.user->first, options.user->first) != 0) {
                ::_exit(126);
            }
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output[1]);
    for (const int fd : moved) ::close(fd);
    RunnerRun run;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(output[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(output[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// The probe lines of the runner's report, by key.
std::map<std::string, std::string> probe_of(const std::string& output) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("probe.")) continue;
        const auto eq = line.find('=');
        fields[line.substr(6, eq - 6)] = line.substr(eq + 1);
    }
    return fields;
}

// Whether `user` may create a user namespace on this host (some hosts refuse it to unprivileged
// users), asked of a child that takes that user's ids.
bool unprivileged_user_namespaces(std::pair<uid_t, gid_t> user) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool switched = ::setgroups(0, nullptr) == 0 &&
                              ::setresgid(user.second, user.second, user.second) == 0 &&
                              ::setresuid(user.first, user.first, user.first) == 0;
        ::_exit(switched && ::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "0 1000 1" from the kernel's padded columns.
std::string squeeze(const std::string& text) {
    std::istringstream in(text);
    std::string word, out;
    while (in >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

class RunnerProcess : public ::testing::Test {
protected:
    TempDir dir;

    // A copy of the runner program that any user can execute: the build tree may lie below a
    // directory that only its owner can traverse (a clone under /root or in a 0700 folder).
    fs::path runner_for_any_user() {
        make_traversable(dir.path());
        const auto copy = dir.path() / "tavrok-runner-test";
        if (!fs::exists(copy)) {
            fs::copy_file(RUNNER_TEST_PATH, copy);
            fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        }
        return copy;
    }

    static void make_traversable(const fs::path& path) {
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }

    fs::path write_config(host::IsolationMode mode, std::uint64_t log_limit = 4194304) {
        make_traversable(dir.path());
        host::LibzerpRunnerConfig config;
        config.kernel_image = dir.path() / "vmlinuz-virt";
        config.rootfs_image = dir.path() / "rootfs.raw";
        config.workspace_image = dir.path() / "workspace.raw";
        config.runtime_dir = dir.path() / "runtime";
        config.console_output_path = dir.path() / "guest-console.log";
        config.guest_agent_path = "/usr/local/bin/tavrok-guest-agent";
        config.cpu_cores = 1;
        config.memory_mb = 128;
        config.tmpfs_mib = 64;
        config.max_processes = 64;
        config.guest_uid = 65534;
        config.guest_gid = 65534;
        config.guest_vsock_port = 11000;
        config.vsock_socket = dir.path() / "bridge.sock";
        config.isolation_mode = mode;
        config.runner_log_limit_bytes = log_limit;
        const auto path = dir.path() / "libzerp-runner.json";
        std::ofstream(path) << *host::encode_runner_config(config);
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
        return path;
    }
};

constexpr std::string_view kEnterFailed = "tavrok error: backend failure: zerp_start_enter failed with -22\n";

TEST(RunnerArgs, OnlyTheHiddenWordWithOnePathIsTheRunner) {
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> path;  // when the runner
        bool usage_error;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt, false},
        {{"box", "list"}, std::nullopt, false},
        {{"__libzerp-runner-x", "a"}, std::nullopt, false},
        {{"__LIBZERP-RUNNER", "a"}, std::nullopt, false},
        {{"__libzerp-runner", "/run/x/libzerp-runner.json"}, "/run/x/libzerp-runner.json", false},
        {{"__libzerp-runner", " spaced path "}, " spaced path ", false},
        {{"__libzerp-runner"}, std::nullopt, true},
        {{"__libzerp-runner", "a", "b"}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto checked = check_runner_args(c.words);
        if (c.usage_error) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind(), host::HostError::Kind::InvalidConfiguration);
            EXPECT_EQ(checked.error().text(),
                      "invalid configuration: usage: tavrok __libzerp-runner <RUNNER_CONFIG_PATH>");
            continue;
        }
        ASSERT_TRUE(checked);
        EXPECT_EQ(checked->has_value(), c.path.has_value());
        if (c.path) {
            EXPECT_EQ(**checked, fs::path(*c.path));
        }
    }
}

TEST(RunnerMount, TextsWithNulAreRefusedBeforeMountAndFailuresCarryTheContext) {
    const std::string nul = std::string("a") + '\0' + "b";
    struct Case {
        std::optional<std::string> source;
        std::string target;
        std::optional<std::string> fstype;
        std::optional<std::string> data;
        std::string text;
    };
    const std::vector<Case> cases{
        {nul, "/tmp", "tmpfs", std::nullopt,
         "invalid configuration: mounting x: source contains interior NUL"},
        {std::nullopt, nul, std::nullopt, std::nullopt,
         "invalid configuration: mounting x: target contains interior NUL"},
        {"tmpfs", "/tmp", nul, std::nullopt,
         "invalid configuration: mounting x: filesystem type contains interior NUL"},
        {"tmpfs", "/tmp", "tmpfs", nul, "invalid configuration: mounting x: data contains interior NUL"},
    };
    for (const auto& c : cases) {
        auto mounted = mount_runner_path(c.source, c.target, c.fstype, 0, c.data, "mounting x");
        ASSERT_FALSE(mounted);
        EXPECT_EQ(mounted.error().text(), c.text);
    }
    // Nowhere to mount on, for root and anybody else alike.
    auto failed =
        mount_runner_path(std::string("tmpfs"), "/nonexistent-tavrok-runner-test/tmp", std::string("tmpfs"),
                          MS_NOSUID | MS_NODEV, std::string("size=1m"), "mounting private /tmp");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), host::HostError::Kind::Io);
    EXPECT_TRUE(failed.error().text().starts_with("mounting private /tmp: ")) << failed.error().text();

    EXPECT_TRUE(drop_runner_uid(0));
    errno = EPERM;
    auto refused = drop_runner_uid(-1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), host::HostError::Kind::Io);
    EXPECT_TRUE(refused.error().text().starts_with("switching secure runner uid mapping: "))
        << refused.error().text();
}

TEST_F(RunnerProcess, ArgumentsReachTheRunnerOnlyAsTheEntryAllows) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    const std::string usage =
        "tavrok error: invalid configuration: usage: tavrok __libzerp-runner <RUNNER_CONFIG_PATH>\n";
    const std::vector<Case> cases{
        {{"__libzerp-runner"}, 1, usage},
        {{"__libzerp-runner", "a", "b"}, 1, usage},
        {{"box", "list"}, 2, "not the runner\n"},
    };
    for (const auto& c : cases) {
        RunnerOptions options;
        options.args = c.args;
        auto run = run_runner(options);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.output, c.output);
    }
    auto missing = run_runner(runner_options(dir.path() / "missing.json"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.output.starts_with("tavrok error: reading libzerp runner config: "))
        << missing.output;
}

TEST_F(RunnerProcess, CompatRunnerConfiguresTheRealVmmAndReportsWhyItCannotRunTheVm) {
    const auto config = write_config(host::IsolationMode::Compat);
    // Without its disk images the VM's block devices cannot be made.
    auto run = run_runner(runner_options(config));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.output.ends_with(kEnterFailed)) << run.output;
    EXPECT_NE(run.output.find("zerp: Error configuring virtio-blk for block"), std::string::npos)
        << run.output;

    // With them every device is built, so the VM fails only where this host's KVM cannot boot it,
    // and the VMM's own log line on the runner's standard error says why.
    const auto kvm = base::detect_kvm_kind();
    if (kvm == base::KvmKind::Hardware) GTEST_SKIP() << "this host's KVM boots the VM (the kvm tests run it)";
    for (const char* image : {"rootfs.raw", "workspace.raw"})
        std::ofstream(dir.path() / image) << std::string(4096, '\0');
    run = run_runner(runner_options(config));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.output.ends_with(kEnterFailed)) << run.output;
    EXPECT_NE(run.output.find(
                  kvm == base::KvmKind::Paravirtual
                      ? "zerp: Building the microVM failed: UnsupportedKvm(this host's KVM is paravirtual"
                      : "Error creating the Kvm object"),
              std::string::npos)
        << run.output;
}

TEST_F(RunnerProcess, TheStartupGate) {
    struct Case {
        std::string name;
        std::optional<std::string> variable;  // none: unset
        std::optional<int> byte;              // written before the write end closes; none: nothing
        int status;
        std::string tail;
    };
    const std::vector<Case> cases{
        {"unset", std::nullopt, std::nullopt, 1, std::string(kEnterFailed)},
        {"plus sign", "+7", 1, 1, std::string(kEnterFailed)},
        {"byte zero", "7", 0, 1, std::string(kEnterFailed)},
        {"byte 255", "7", 255, 1, std::string(kEnterFailed)},
        {"closed", "7", std::nullopt, 1,
         "tavrok error: backend failure: secure runner startup gate closed before release\n"},
        {"trailing blank", "7 ", 1, 1,
         "tavrok error: invalid configuration: invalid TAVROK_LIBZERP_STARTUP_FD value 7 : invalid digit "
         "found in "
         "string\n"},
        {"empty", "", 1, 1,
         "tavrok error: invalid configuration: invalid TAVROK_LIBZERP_STARTUP_FD value : cannot parse "
         "integer from "
         "empty string\n"},
        {"too large", "2147483648", 1, 1,
         "tavrok error: invalid configuration: invalid TAVROK_LIBZERP_STARTUP_FD value 2147483648: number "
         "too large "
         "to fit in target type\n"},
        {"negative", "-1", 1, 1,
         "tavrok error: invalid configuration: invalid TAVROK_LIBZERP_STARTUP_FD value -1: not a "
         "descriptor\n"},
        {"not open", "9", 1, 1, "tavrok error: waiting for secure runner startup gate: "},
    };
    const auto config = write_config(host::IsolationMode::Compat);
    for (const auto& c : cases) {
        int gate[2];
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        if (c.byte) {
            const auto value = static_cast<unsigned char>(*c.byte);
            ASSERT_EQ(::write(gate[1], &value, 1), 1);
        }
        ::close(gate[1]);
        auto options = runner_options(config);
        options.fds = {{gate[0], 7}};
        if (c.variable) {
            options.unset.clear();
            options.env["TAVROK_LIBZERP_STARTUP_FD"] = *c.variable;
        }
        auto run = run_runner(options);
        ::close(gate[0]);
        EXPECT_EQ(run.status, c.status) << c.name;
        if (c.tail.ends_with(": ")) {
            EXPECT_NE(run.output.find(c.tail), std::string::npos) << c.name << ": " << run.output;
        } else {
            EXPECT_TRUE(run.output.ends_with(c.tail)) << c.name << ": " << run.output;
        }
    }
}

TEST_F(RunnerProcess, CompatModeLeavesTheProcessAsItWas) {
    const auto config = write_config(host::IsolationMode::Compat);
    const int inherited = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto options = runner_options(config);
    options.env = {{"RUNNER_TEST_PROBE", "1"}};
    options.fds = {{inherited, 5}};
    options.umask = 022;
    auto run = run_runner(options);
    ::close(inherited);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.output.ends_with(kEnterFailed)) << run.output;
    const auto probe = probe_of(run.output);
    EXPECT_EQ(probe.at("umask"), "22");
    EXPECT_EQ(probe.at("no_new_privs"), "0");
    EXPECT_NE(probe.at("fds").find("5"), std::string::npos) << probe.at("fds");
    EXPECT_EQ(probe.at("parent_death_signal"), std::to_string(SIGKILL));
    // Still the namespace this test runs in.
    EXPECT_EQ(squeeze(probe.at("uid_map")), squeeze(testing_support::read_file("/proc/self/uid_map")));
}

TEST_F(RunnerProcess, SecureModeConfinesTheRunnerBeforeTheVmm) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "confinement is checked as root: the runner must map a user namespace";
    struct Case {
        std::string name;
        std::optional<std::pair<uid_t, gid_t>> user;
        std::string map;
    };
    const std::vector<Case> cases{
        {"root", std::nullopt, "0 0 1"},
        {"user 1000", std::make_pair(1000u, 1000u), "0 1000 1"},
    };
    const auto config = write_config(host::IsolationMode::Secure);
    for (const auto& c : cases) {
        const int inherited = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        auto options = runner_options(config);
        options.env = {{"RUNNER_TEST_PROBE", "1"}, {"TMPDIR", "/var/tmp/elsewhere"}};
        options.fds = {{inherited, 5}};
        options.user = c.user;
        if (c.user) {
            if (!unprivileged_user_namespaces(*c.user)) {
                GTEST_SKIP() << "this host refuses user namespaces to unprivileged users (uid "
                             << c.user->first << ")";
            }
            options.program = runner_for_any_user();
        }
        auto run = run_runner(options);
        ::close(inherited);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_TRUE(run.output.ends_with(kEnterFailed)) << c.name << ": " << run.output;
        const auto probe = probe_of(run.output);
        ASSERT_TRUE(probe.contains("uid_map")) << run.output;
        EXPECT_EQ(squeeze(probe.at("uid_map")), c.map) << c.name;
        EXPECT_EQ(squeeze(probe.at("gid_map")), c.map) << c.name;
        EXPECT_EQ(probe.at("setgroups"), "deny") << c.name;
        EXPECT_EQ(probe.at("ids"), "0,0") << c.name;
        EXPECT_EQ(probe.at("umask"), "77") << c.name;
        EXPECT_EQ(probe.at("no_new_privs"), "1") << c.name;
        EXPECT_EQ(probe.at("tmp"), "tmpfs") << c.name;
        EXPECT_EQ(probe.at("TMPDIR"), "/tmp") << c.name;
        // The runner's files lie below the old /tmp here, as under a state directory in /tmp.
        EXPECT_EQ(probe.at("config_readable"), "yes") << c.name;
        // Descriptor 5 from the launcher is gone; the standard three stay.
        EXPECT_EQ(probe.at("fds"), "0,1,2") << c.name;
        // The new ids inside the user namespace did not undo the tie to the daemon.
        EXPECT_EQ(probe.at("parent_death_signal"), std::to_string(SIGKILL)) << c.name;
    }
}

TEST_F(RunnerProcess, SecureModeHoldsTheRunnerLogToItsLimit) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "confinement is checked as root: the runner must map a user namespace";
    struct Case {
        std::uint64_t limit;
        bool whole;
    };
    for (const auto& c : std::vector<Case>{{40, false}, {0, false}, {1 << 20, true}}) {
        const auto config = write_config(host::IsolationMode::Secure, c.limit);
        auto options = runner_options(config);
        options.env = {{"RUNNER_TEST_PROBE", "1"}};
        auto run = run_runner(options);
        EXPECT_EQ(run.status, 1);
        if (c.whole) {
            EXPECT_TRUE(run.output.ends_with(kEnterFailed)) << run.output;
            EXPECT_GT(run.output.size(), 40u);
        } else {
            // What passes is the start of the output, cut at the limit.
            EXPECT_EQ(run.output.size(), c.limit) << run.output;
        }
    }
}

TEST_F(RunnerProcess, TheVmmEntrysAnswerDecidesTheRunnersResult) {
    struct Case {
        std::int32_t answer;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {-22, "backend failure: zerp_start_enter failed with -22"},
        {-2, "backend failure: zerp_start_enter failed with -2"},
        {0, std::nullopt},
    };
    // Compat mode, no gate: nothing here touches this test process beyond the VMM calls.
    const auto config = write_config(host::IsolationMode::Compat);
    testing_support::ScopedEnv no_gate("TAVROK_LIBZERP_STARTUP_FD", std::nullopt);
    for (const auto& c : cases) {
        testing_support::RecordingZerp api;
        api.answers["zerp_start_enter"] = c.answer;
        auto ran = run_libzerp_runner(config, api);
        if (c.error) {
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error().text(), *c.error);
        } else {
            EXPECT_TRUE(ran);
        }
        // The context is released whatever the entry answered; the eventfd is never used.
        const auto names = api.names();
        ASSERT_GE(names.size(), 3u);
        EXPECT_EQ(names[names.size() - 3], "zerp_get_shutdown_eventfd");
        EXPECT_EQ(names[names.size() - 2], "zerp_start_enter");
        EXPECT_EQ(names.back(), "zerp_release_ctx");
    }
}

// The tie, in a child of this test so that the test process itself keeps no parent-death signal:
// taken when the parent is the one the runner saw on entry; any other pid means the daemon ended
// before the tie.
TEST(RunnerTie, TakesTheTieOnlyWhileTheParentIsTheOneSeenOnEntry) {
    enum Outcome { Tied = 0, TiedWithoutSignal = 2, Refused = 3, OtherError = 4 };
    struct Case {
        bool own_parent;
        Outcome outcome;
    };
    for (const auto& c : std::vector<Case>{{true, Tied}, {false, Refused}}) {
        const pid_t child = ::fork();
        if (child == 0) {
            const pid_t parent = c.own_parent ? ::getppid() : ::getpid();
            auto tied = tie_runner_to_parent(parent);
            int signal = 0;
            ::prctl(PR_GET_PDEATHSIG, &signal, 0, 0, 0);
            if (tied) ::_exit(signal == SIGKILL ? Tied : TiedWithoutSignal);
            const bool refused =
                tied.error().kind() == host::HostError::Kind::BackendFailure &&
                tied.error().text() == "backend failure: " + std::string(kParentEndedBeforeTie);
            ::_exit(refused ? Refused : OtherError);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.outcome) << "own parent: " << c.own_parent;
    }
}

// A daemon killed outright takes its runner with it. A shell stands for the daemon: it starts the
// runner, whose configuration is a FIFO that this test holds, and is killed while the runner waits
// on that FIFO.
TEST_F(RunnerProcess, RunnerEndsWhenItsDaemonIsKilled) {
    const auto fifo = dir.path() / "libzerp-runner.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string runner_log = (dir.path() / "runner.log").string();
    const pid_t shell = ::fork();
    if (shell == 0) {
        ::dup2(out[1], 1);
        ::execl("/bin/sh", "sh", "-c",
                "unset TAVROK_LIBZERP_STARTUP_FD; \"$0\" __libzerp-runner \"$1\" </dev/null >\"$2\" 2>&1 &"
                " echo $!; wait",
                RUNNER_TEST_PATH, fifo.c_str(), runner_log.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    const pid_t runner = static_cast<pid_t>(std::stol(line));
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, runner, 0));
    ASSERT_GE(pidfd, 0) << "runner " << runner;
    // The open returns once the runner opens its configuration, which it does after the tie.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);

    ASSERT_EQ(::kill(shell, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    // The runner still waits for its configuration: only the tie can end it now. The bound only
    // turns a runner that outlives its daemon into a failure instead of a hang.
    pollfd ended{pidfd, POLLIN, 0};
    const int ready = ::poll(&ended, 1, 120000);
    EXPECT_EQ(ready, 1) << "the runner outlived its daemon; its log: "
                        << testing_support::read_file(runner_log);
    if (ready != 1) ::kill(runner, SIGKILL);
    ::close(writer);
    ::close(pidfd);
}

}  // namespace
}  // namespace tavrok::backend::libzerp

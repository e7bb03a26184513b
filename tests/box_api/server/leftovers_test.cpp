// The start-up's reclaiming of what an earlier daemon's runners left: the runner processes still
// running from the state directory's run roots, the run roots, and their sandbox cgroups. Real
// processes stand for the runners: a program that only waits, started with a runner's arguments.

#include "box_api/server/leftovers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "host/uuid.hpp"
#include "support/files.hpp"
#include "support/process_churn.hpp"
#include "support/temp_dir.hpp"

namespace tavrok::box_api::server {
namespace {

namespace fs = std::filesystem;
using host::Uuid;

// A process that waits until it is killed, started with `words` as its arguments after the
// program and `cwd` as its working directory. Killed and reaped at the end of its scope.
class StandIn {
public:
    StandIn(const std::vector<std::string>& words, const fs::path& cwd) {
        std::vector<std::string> args{FAKE_RUNNER_PATH};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (auto& word : args) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::string hang = "FAKE_RUNNER_AFTER=hang";
        char* envp[] = {hang.data(), nullptr};
        // The pipe's write end closes at exec: its end of file says the arguments are in place.
        int exec_done[2];
        EXPECT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp);
            ::_exit(127);
        }
        ::close(exec_done[1]);
        char byte;
        while (::read(exec_done[0], &byte, 1) > 0) {
        }
        ::close(exec_done[0]);
    }
    ~StandIn() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    pid_t pid() const { return pid_; }
    // Whether it still runs (not ended, not a zombie).
    bool running() {
        if (status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return !status_;
    }
    // The wait status once it has ended.
    int wait() {
        if (!status_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = status;
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::vector<std::string> runner_words(const fs::path& config) {
    return {"__libzerp-runner", config.string()};
}

TEST(LeftoverRunners, OnlyRunnersOfThisStateDirectorysRunRootsAreFound) {
    test_support::TempDir temp("lor");
    const fs::path state = temp.path() / "state";
    const fs::path runs = state / "runs";
    const fs::path other_runs = temp.path() / "other" / "runs";
    fs::create_directories(runs);
    fs::create_directories(other_runs);
    struct Case {
        std::string name;
        std::vector<std::string> words;
        fs::path cwd;
        std::optional<std::string> found_as;  // the run root's name when it counts
    };
    const std::string a = Uuid::new_v4().hyphenated();
    const std::string b = Uuid::new_v4().hyphenated();
    const std::vector<Case> cases{
        {"absolute configuration path", runner_words(runs / a / "libzerp-runner.json"), "/", a},
        {"relative to its working directory", runner_words(fs::path("runs") / b / "libzerp-runner.json"),
         state, b},
        {"through a dot-dot", runner_words(runs / "x" / ".." / a / "libzerp-runner.json"), "/", a},
        {"another state directory", runner_words(other_runs / a / "libzerp-runner.json"), "/", std::nullopt},
        {"another file name", runner_words(runs / a / "other.json"), "/", std::nullopt},
        {"deeper than a run root", runner_words(runs / a / "runtime" / "libzerp-runner.json"), "/",
         std::nullopt},
        {"another command", {"daemon", (runs / a / "libzerp-runner.json").string()}, "/", std::nullopt},
        {"an extra argument",
         {"__libzerp-runner", (runs / a / "libzerp-runner.json").string(), "x"},
         "/",
         std::nullopt},
    };
    std::vector<std::unique_ptr<StandIn>> processes;
    for (const auto& c : cases) processes.push_back(std::make_unique<StandIn>(c.words, c.cwd));
    const auto found = find_runners_of(runs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto match = std::ranges::find(found, processes[i]->pid(), &LeftoverRunner::pid);
        if (cases[i].found_as) {
            ASSERT_NE(match, found.end()) << cases[i].name;
            EXPECT_EQ(match->run_root_name, *cases[i].found_as) << cases[i].name;
        } else {
            EXPECT_EQ(match, found.end()) << cases[i].name;
        }
    }
}

TEST(LeftoverRunners, ProcessesEndingDuringTheScanArePassedOver) {
    test_support::TempDir temp("lor");
    const fs::path runs = temp.path() / "state" / "runs";
    const std::string id = Uuid::new_v4().hyphenated();
    StandIn runner(runner_words(runs / id / "libzerp-runner.json"), "/");
    test_support::ProcessChurn churn("/nonexistent/program");
    // Enough scans that, with the churn, processes end in the middle of several of them.
    for (int scan = 0; scan < 200; ++scan) {
        std::vector<LeftoverRunner> found;
        try {
            found = find_runners_of(runs);
        } catch (const std::exception& error) {
            FAIL() << "scan " << scan << " (" << churn.spawned()
                   << " processes ended so far): " << error.what();
        }
        ASSERT_EQ(found.size(), 1u) << "scan " << scan;
        EXPECT_EQ(found.front().pid, runner.pid());
        EXPECT_EQ(found.front().run_root_name, id);
    }
}

TEST(LeftoverRunners, RunnersEndBeforeTheirRunRootsAndCgroupsGo) {
    test_support::TempDir temp("lor");
    const fs::path state = temp.path() / "state";
    const fs::path runs = state / "runs";
    const fs::path bundle = state / "embedded-bundle" / "tavrok";
    // A plain directory stands for the delegated cgroup parent: an empty sandbox cgroup is
    // removed as an empty directory is.
    const fs::path cgroups = temp.path() / "cgroups";
    const std::string running = Uuid::new_v4().hyphenated();
    const std::string ended = Uuid::new_v4().hyphenated();
    const std::string foreign = Uuid::new_v4().hyphenated();
    for (const auto& id : {running, ended}) {
        test_support::write_file(runs / id / "libzerp-runner.log", "log");
        test_support::write_file(runs / id / "runtime" / "kernel.raw", "copy");
        // The guest's empty root of a runner ended by a signal, with what the guest put in it.
        test_support::write_file(runs / id / "runtime" / "zerp-empty-root-Qx7b2K" / "kept" / "file", "guest");
        fs::create_directories(cgroups / id);
    }
    // Not the daemon's: a name it never gives, and a cgroup of no run root of this state.
    test_support::write_file(runs / "notes" / "keep.txt", "kept");
    fs::create_directories(cgroups / foreign);
    const fs::path other_runs = temp.path() / "other" / "runs";
    test_support::write_file(other_runs / running / "libzerp-runner.json", "{}");

    StandIn runner(runner_words(runs / running / "libzerp-runner.json"), "/");
    StandIn other(runner_words(other_runs / running / "libzerp-runner.json"), "/");

    const auto removed = reclaim_leftovers(state, bundle, cgroups);

    // Killed outright: a runner in the middle of its VM does not get to choose.
    const int status = runner.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(other.running());
    for (const auto& id : {running, ended}) {
        EXPECT_FALSE(fs::exists(runs / id)) << id;
        EXPECT_FALSE(fs::exists(cgroups / id)) << id;
        EXPECT_NE(std::ranges::find(removed, runs / id), removed.end()) << id;
    }
    EXPECT_EQ(test_support::read_file(runs / "notes" / "keep.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(cgroups / foreign));
    EXPECT_TRUE(fs::exists(other_runs / running / "libzerp-runner.json"));
}

TEST(LeftoverRunners, ANonEmptySandboxCgroupStaysAndTheRunRootStillGoes) {
    test_support::TempDir temp("lor");
    const fs::path state = temp.path() / "state";
    const fs::path cgroups = temp.path() / "cgroups";
    const std::string id = Uuid::new_v4().hyphenated();
    test_support::write_file(state / "runs" / id / "libzerp-runner.log", "log");
    // A cgroup with processes in it refuses its removal, as a directory with a file does.
    test_support::write_file(cgroups / id / "cgroup.procs", "4242\n");

    (void)reclaim_leftovers(state, state / "embedded-bundle" / "tavrok", cgroups);

    EXPECT_FALSE(fs::exists(state / "runs" / id));
    EXPECT_EQ(test_support::read_file(cgroups / id / "cgroup.procs"), "4242\n");
}

// A second daemon started by hand on the same state directory must not end the first one's VMs:
// a runner whose parent is a running daemon stays, and so does its run root. A shell script named
// "daemon" stands for that daemon: its command line is the program and the word "daemon".
TEST(LeftoverRunners, TheRunnerOfARunningDaemonAndItsRunRootStay) {
    test_support::TempDir temp("lor");
    const fs::path state = temp.path() / "state";
    const std::string id = Uuid::new_v4().hyphenated();
    const fs::path config = state / "runs" / id / "libzerp-runner.json";
    test_support::write_file(config, "{}");
    test_support::write_file(
        temp.path() / "daemon",
        "FAKE_RUNNER_AFTER=hang \"$RUNNER\" __libzerp-runner \"$CONFIG\" </dev/null >/dev/null 2>&1 &\n"
        "echo $!\nwait\n");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        ::dup2(out[1], 1);
        if (::chdir(temp.path().c_str()) != 0) ::_exit(126);
        const std::string runner = std::string("RUNNER=") + FAKE_RUNNER_PATH;
        const std::string config_variable = "CONFIG=" + config.string();
        char* envp[] = {const_cast<char*>(runner.c_str()), const_cast<char*>(config_variable.c_str()),
                        nullptr};
        ::execle("/bin/sh", "sh", "daemon", nullptr, envp);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    ASSERT_FALSE(line.empty());
    const auto runner = static_cast<pid_t>(std::stol(line));
    // The shell reports the pid at the fork: the runner's arguments are in place at its exec.
    const auto seen = [&] {
        const auto found = find_runners_of(state / "runs");
        return std::ranges::find(found, runner, &LeftoverRunner::pid) != found.end();
    };
    while (!seen()) ::usleep(10000);

    (void)reclaim_leftovers(state, state / "embedded-bundle" / "tavrok", std::nullopt);

    EXPECT_EQ(::kill(runner, 0), 0) << "the running daemon's runner was ended";
    EXPECT_TRUE(fs::exists(config));
    ::kill(runner, SIGKILL);
    ::kill(daemon, SIGKILL);
    int status = 0;
    ::waitpid(daemon, &status, 0);
}

}  // namespace
}  // namespace tavrok::box_api::server

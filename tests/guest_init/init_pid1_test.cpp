// The init program itself, run as PID 1 of new PID, mount and network namespaces on
// this host, in its test mode: the "block root" is a directory mounted by
// bind, /dev is a tmpfs, and init exits with the status instead of rebooting.
// Its two ioctls land on a regular file here, so they fail and must only warn.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/init_namespace.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Why the namespace run cannot happen here, or empty when it can.
std::string namespace_unavailable_reason() {
    if (::geteuid() != 0) return "needs root for new PID and mount namespaces";
    pid_t probe = ::fork();
    if (probe == 0) ::_exit(::unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "unshare(CLONE_NEWPID|CLONE_NEWNS|CLONE_NEWNET) is refused";
    }
    return "";
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct InitRun {
    int status = -1;  // init's exit status; -1 when it did not exit normally
    int signal = 0;   // the signal that ended init, 0 when none did
    std::string console;
    std::string report;  // what the started program wrote, empty when it did not run
};

class InitAsPid1 : public ::testing::Test {
protected:
    void SetUp() override {
        auto reason = namespace_unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        temp_.emplace("guest-init-test", "/tmp");
        work_ = temp_->path();
        // The temporary root holds init itself and, inside it, the directory
        // that stands in for the block root with the program to start.
        temporary_root_ = work_ / "temporary-root";
        block_root_ = temporary_root_ / "rootsrc";
        fs::create_directories(block_root_ / "work");
        fs::copy_file(TAVROK_GUEST_INIT_BINARY, temporary_root_ / "init.zerp");
        fs::copy_file(TAVROK_GUEST_INIT_TEST_PROGRAM, block_root_ / "program");
    }

    InitRun run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
        auto console_path = work_ / "console.log";
        // The temporary root must be a mount of its own, as the guest's virtio-fs root is.
        const auto ended = tavrok::test_support::run_init_as_pid1(
            temporary_root_, temporary_root_, temporary_root_, console_path, arguments, environment);
        InitRun result;
        result.status = ended.status;
        result.signal = ended.signal;
        result.console = read_text(console_path);
        result.report = read_text(block_root_ / "report.txt");
        return result;
    }

    // The variables the host would put on the kernel command line, in test mode.
    std::vector<std::string> environment(std::vector<std::string> extra) const {
        std::vector<std::string> env{"HOME=/",
                                     "TERM=linux",
                                     "ZERP_INIT=/program",
                                     "ZERP_WORKDIR=/work",
                                     "ZERP_BLOCK_ROOT_DEVICE=/rootsrc",
                                     "ZERP_BLOCK_ROOT_FSTYPE=none",
                                     "ZERP_BLOCK_ROOT_OPTIONS=bind",
                                     "ZERP_INIT_TEST_MODE=1"};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    std::optional<tavrok::test_support::TempDir> temp_;
    fs::path work_;
    fs::path temporary_root_;
    fs::path block_root_;
};

bool has_line(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l == line) return true;
    }
    return false;
}

TEST_F(InitAsPid1, StartsTheProgramInTheNewRootAndReportsItsStatus) {
    auto run_result =
        run({"program", "exit", "7"}, environment({"ZERP_RLIMITS=NOFILE=64:128", "TAVROK_GUEST_SETTING=on"}));
    ASSERT_EQ(run_result.status, 7) << run_result.console;
    const auto& report = run_result.report;
    // Arguments after "--" as given, argv[0] included.
    EXPECT_TRUE(has_line(report, "arg=program")) << report;
    EXPECT_TRUE(has_line(report, "arg=exit"));
    EXPECT_TRUE(has_line(report, "arg=7"));
    EXPECT_TRUE(has_line(report, "cwd=/work"));
    EXPECT_TRUE(has_line(report, "pid=2")) << "init is PID 1, its program the next";
    EXPECT_TRUE(has_line(report, "nofile=64:128"));
    EXPECT_TRUE(has_line(report, "lo_up=yes"));
    EXPECT_TRUE(has_line(report, "env=TAVROK_GUEST_SETTING=on"));
    EXPECT_TRUE(has_line(report, "env=HOME=/"));
    EXPECT_EQ(report.find("env=ZERP_"), std::string::npos) << report;
    for (const char* mount :
         {"mount=/proc proc", "mount=/sys sysfs", "mount=/dev tmpfs", "mount=/dev/pts devpts",
          "mount=/dev/shm tmpfs", "mount=/tmp tmpfs", "mount=/run tmpfs", "mount=/var/tmp tmpfs"}) {
        EXPECT_TRUE(has_line(report, mount)) << mount << "\n" << report;
    }
    // The control file is a regular file here: both ioctls fail, with warnings only.
    EXPECT_TRUE(has_line(run_result.console,
                         "init: warning: removing the temporary root failed: Inappropriate ioctl for device"))
        << run_result.console;
    EXPECT_TRUE(has_line(run_result.console,
                         "init: warning: reporting exit status 7 through /init.zerp failed: "
                         "Inappropriate ioctl for device"));
    EXPECT_TRUE(has_line(run_result.console, "init: /program ended with status 7"));
    // The program saw the block root as "/": its report landed there, not in the temporary root.
    EXPECT_FALSE(fs::exists(temporary_root_ / "report.txt"));
}

TEST_F(InitAsPid1, FailuresEndWithAStatusAndConsoleWords) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        int status;
        std::string console_line;
        bool program_ran;
    };
    const Case cases[] = {
        {"killed program",
         {"program", "kill"},
         environment({}),
         137,
         "init: /program ended with status 137",
         true},
        {"no arguments after --: the path alone",
         {},
         environment({}),
         0,
         "init: /program ended with status 0",
         true},
        {"missing program",
         {"program"},
         environment({"ZERP_INIT=/missing"}),
         127,
         "init: error: starting /missing failed: No such file or directory",
         false},
        {"missing working directory",
         {"program"},
         environment({"ZERP_WORKDIR=/nowhere"}),
         127,
         "init: error: entering working directory /nowhere failed: No such file or directory",
         false},
        {"no ZERP_INIT",
         {"program"},
         {"ZERP_INIT_TEST_MODE=1"},
         1,
         "init: error: ZERP_INIT is not set",
         false},
        {"block root that cannot be mounted",
         {"program"},
         environment({"ZERP_BLOCK_ROOT_DEVICE=/dev/vda", "ZERP_BLOCK_ROOT_FSTYPE=ext4",
                      "ZERP_BLOCK_ROOT_OPTIONS=ro"}),
         1,
         "init: error: mount: mounting ext4 /dev/vda on /newroot failed: No such file or directory",
         false},
        {"bad resource limits",
         {"program"},
         environment({"ZERP_RLIMITS=NOFILE=9:1"}),
         1,
         "init: error: invalid ZERP_RLIMITS entry \"NOFILE=9:1\": soft limit above hard limit",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(block_root_ / "report.txt");
        auto result = run(c.arguments, c.environment);
        EXPECT_EQ(result.status, c.status) << result.console;
        EXPECT_TRUE(has_line(result.console, c.console_line)) << result.console;
        EXPECT_EQ(!result.report.empty(), c.program_ran);
        // Every failure is still reported (here: tried, and warned about).
        EXPECT_NE(result.console.find("init: warning: reporting exit status " + std::to_string(c.status)),
                  std::string::npos)
            << result.console;
    }
}

TEST_F(InitAsPid1, ReapsOrphans) {
    auto result = run({"program", "orphan"}, environment({}));
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(has_line(result.report, "orphan_reaped=yes")) << result.report;
}

TEST_F(InitAsPid1, OutsideTestModeTheEndIsAReboot) {
    // Refused settings end init before any mount (no host device is touched).
    // A reboot by the first process of a PID namespace ends that process with
    // SIGHUP instead of resetting the machine.
    auto result = run({"program"}, {"HOME=/"});
    EXPECT_EQ(result.status, -1) << result.console;
    EXPECT_EQ(result.signal, SIGHUP);
    EXPECT_TRUE(has_line(result.console, "init: error: ZERP_INIT is not set")) << result.console;
    EXPECT_EQ(result.console.find("reboot failed"), std::string::npos) << result.console;
}

TEST_F(InitAsPid1, ProgramWithoutArgumentsGetsItsPathAsArgvZero) {
    auto result = run({}, environment({}));
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(has_line(result.report, "arg=/program")) << result.report;
}

}  // namespace

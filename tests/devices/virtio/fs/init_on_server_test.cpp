// The guest init, in its test mode, as PID 1 of new namespaces whose temporary root is our
// server mounted through this host's kernel FUSE client: init is "init.zerp" as the server
// serves it, its exit-code ioctl must carry the program's status to the server's exit code, and
// its root-removal ioctl must delete the host directory the server shares.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/fuse_chain_server.hpp"
#include "support/fuse_mount.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string namespace_unavailable_reason() {
    pid_t probe = ::fork();
    if (probe == 0) ::_exit(::unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "new PID, mount and network namespaces are refused";
    return "";
}

struct InitRun {
    int status = -1;  // init's exit status; -1 when it did not exit normally
    std::string console;
};

// Runs init from `mountpoint` as PID 1 with `block_root` bound at /rootsrc beneath it, the way
// the block root is reached in the guest.
InitRun run_init(const fs::path& mountpoint, const fs::path& block_root, const fs::path& console_path,
                 const std::vector<std::string>& arguments) {
    const std::vector<std::string> environment{"HOME=/",
                                               "ZERP_INIT=/program",
                                               "ZERP_WORKDIR=/work",
                                               "ZERP_BLOCK_ROOT_DEVICE=/rootsrc",
                                               "ZERP_BLOCK_ROOT_FSTYPE=none",
                                               "ZERP_BLOCK_ROOT_OPTIONS=bind",
                                               "ZERP_INIT_TEST_MODE=1"};
    std::vector<const char*> argv{"/init.zerp"};
    for (const auto& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::vector<const char*> envp;
    for (const auto& e : environment) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    const fs::path bind_target = mountpoint / "rootsrc";

    int console = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int channel[2];
    EXPECT_EQ(::pipe2(channel, O_CLOEXEC), 0);
    pid_t outer = ::fork();
    if (outer == 0) {
        // The binding stays in this namespace: the server's side sees an empty directory.
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(200);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(201);
        if (::mount(block_root.c_str(), bind_target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(202);
        pid_t init = ::fork();
        if (init == 0) {
            ::dup2(console, STDOUT_FILENO);
            ::dup2(console, STDERR_FILENO);
            if (::chroot(mountpoint.c_str()) != 0 || ::chdir("/") != 0) ::_exit(203);
            ::execve("/init.zerp", const_cast<char* const*>(argv.data()),
                     const_cast<char* const*>(envp.data()));
            ::_exit(204);
        }
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(::write(channel[1], &status, sizeof status) == sizeof status ? 0 : 1);
    }
    ::close(console);
    ::close(channel[1]);
    int status = 0;
    ::waitpid(outer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "namespace set-up failed: " << status;
    int init_status = 0;
    const bool reported = ::read(channel[0], &init_status, sizeof init_status) == sizeof init_status;
    ::close(channel[0]);
    InitRun run;
    if (reported && WIFEXITED(init_status)) run.status = WEXITSTATUS(init_status);
    run.console = tavrok::test_support::read_file(console_path);
    return run;
}

TEST(InitOnServedRoot, ReportsTheStatusAndRemovesTheTemporaryRoot) {
    if (auto reason = test_support::FuseMount::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    if (auto reason = namespace_unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    if (devices::virtio::fs::init_program().empty()) GTEST_SKIP() << "this build carries no init program";

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {
        {"exit 5", {"program", "exit", "5"}, 5},
        {"exit 0", {"program", "exit", "0"}, 0},
        {"killed", {"program", "kill"}, 137},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrok::test_support::TempDir work("fs-init", "/tmp");
        const fs::path shared = work.path() / "temporary-root";
        const fs::path block_root = work.path() / "block-root";
        const fs::path mountpoint = work.path() / "mnt";
        fs::create_directories(shared / "rootsrc");
        fs::create_directories(block_root / "work");
        fs::create_directory(mountpoint);
        fs::copy_file(TAVROK_GUEST_INIT_TEST_PROGRAM, block_root / "program");

        auto exit_code =
            std::make_shared<std::atomic<std::int32_t>>(std::numeric_limits<std::int32_t>::max());
        auto server = test_support::FuseChainServer::create(shared.string(), true, exit_code);
        ASSERT_TRUE(server);
        auto mount = test_support::FuseMount::mount(
            mountpoint, [&](auto request, auto reply) { return server->handle(request, reply); });
        ASSERT_TRUE(mount) << mount.error();

        const InitRun run = run_init(mountpoint, block_root, work.path() / "console.log", c.arguments);
        EXPECT_EQ(run.status, c.status) << run.console;
        EXPECT_EQ(exit_code->load(), c.status) << run.console;
        EXPECT_FALSE(fs::exists(shared)) << "the shared directory is still there\n" << run.console;
        EXPECT_EQ(run.console.find("warning"), std::string::npos) << run.console;
        // The program ran in the block root, not on the temporary one.
        EXPECT_NE(tavrok::test_support::read_file(block_root / "report.txt").find("cwd=/work"),
                  std::string::npos);

        EXPECT_TRUE((*mount)->unmount());
        EXPECT_TRUE((*mount)->failures().empty()) << ::testing::PrintToString((*mount)->failures());
        EXPECT_TRUE(server->failures().empty()) << ::testing::PrintToString(server->failures());
    }
}

}  // namespace

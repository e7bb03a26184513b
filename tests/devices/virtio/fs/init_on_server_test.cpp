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
#include "support/init_namespace.hpp"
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
    // The binding stays in the new namespaces: the server's side sees an empty directory.
    const auto ended = tavrok::test_support::run_init_as_pid1(mountpoint, block_root, mountpoint / "rootsrc",
                                                              console_path, arguments, environment);
    InitRun run;
    run.status = ended.status;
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

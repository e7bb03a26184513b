// zerp_start_enter on real KVM booting the way BOXes boot: the built-in guest kernel mounts the
// virtio-fs root "/dev/root", runs "init.zerp" from it, and the init remounts the guest root image
// as its root, has the temporary root removed, runs the program and reports its exit status,
// which becomes the status of the process (a child here: the VM's end ends it).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/kvm_kind.hpp"
#include "images/embedded_assets.hpp"
#include "images/guest_kernel_layout.hpp"
#include "support/temp_dir.hpp"
#include "vmm/zerp.h"

namespace vmm {
namespace {

namespace fs = std::filesystem;
using tavrok::test_support::TempDir;

// The time the guest gets to boot and run its program, emulated KVM included.
constexpr std::chrono::milliseconds kRunBound{300'000};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct GuestRun {
    bool ended = false;
    int status = 0;
    std::string console;
    std::string log;
};

// Runs the guest program `script` under /bin/sh with the temporary root placed in `tmpdir`.
GuestRun run_guest(const fs::path& dir, const fs::path& tmpdir, const std::string& script) {
    const auto console = dir / "console.log";
    const auto log = dir / "vmm.log";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log_fd < 0 || zerp_init_log(log_fd, 3, 2, 1) != 0) ::_exit(90);
        const int32_t ctx = zerp_create_ctx();
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        const char* envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
        if (zerp_set_console_output(ctx, console.c_str()) != 0 || zerp_set_kernel_console(ctx, "hvc0") != 0 ||
            zerp_disable_implicit_vsock(ctx) != 0 ||
            zerp_add_disk3(ctx, "rootfs", TAVROK_TEST_GUEST_ROOTFS, 0, true, false, 1) != 0 ||
            zerp_set_root_disk_remount(ctx, "/dev/vda", "ext4", "ro") != 0 ||
            zerp_set_exec(ctx, "/bin/sh", argv, envp) != 0) {
            ::_exit(91);
        }
        const int32_t result = zerp_start_enter(ctx);
        ::_exit(100 - result);  // only on failure
    }
    GuestRun run;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    EXPECT_GE(pidfd, 0);
    pollfd ended{pidfd, POLLIN, 0};
    run.ended = ::poll(&ended, 1, static_cast<int>(kRunBound.count())) == 1;
    if (!run.ended) ::kill(pid, SIGKILL);
    ::close(pidfd);
    EXPECT_EQ(::waitpid(pid, &run.status, 0), pid);
    run.console = read_text(console);
    run.log = read_text(log);
    return run;
}

TEST(FsRootOnKvm, TheProgramsExitStatusEndsTheProcessAndTheTemporaryRootIsGone) {
    if (::access("/dev/kvm", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/kvm on this host";
    if (!tavrok::images::kGuestKernelBuilt) GTEST_SKIP() << "this build carries no guest kernel";
    if (tavrok::images::init_program().empty()) GTEST_SKIP() << "this build carries no init program";
    if (std::string_view(TAVROK_TEST_GUEST_ROOTFS).empty() || !fs::exists(TAVROK_TEST_GUEST_ROOTFS))
        GTEST_SKIP() << "this build has no guest root image";
    if (base::detect_kvm_kind() != base::KvmKind::Hardware)
        GTEST_SKIP() << "this host's KVM cannot boot Linux";

    struct Case {
        std::string script;
        int status;
    };
    const Case cases[] = {{"exit 7", 7}, {"test -x /bin/sh", 0}};
    for (const auto& c : cases) {
        TempDir dir;
        TempDir tmpdir("tavrok-fs-tmp");
        const GuestRun run = run_guest(dir.path(), tmpdir.path(), c.script);
        ASSERT_TRUE(run.ended) << "the guest did not end in time\n" << run.log << run.console;
        ASSERT_TRUE(WIFEXITED(run.status)) << run.log;
        EXPECT_EQ(WEXITSTATUS(run.status), c.status) << c.script << "\n" << run.log << run.console;
        EXPECT_NE(run.log.find("Vmm is stopping."), std::string::npos) << run.log;
        // Neither the guest's removal nor the VMM's own left the temporary root behind.
        EXPECT_TRUE(fs::is_empty(tmpdir.path())) << run.log << run.console;
    }
}

}  // namespace
}  // namespace vmm

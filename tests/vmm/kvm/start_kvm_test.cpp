// zerp_start_enter on real KVM with the built-in guest kernel, in a child process (the VM's end
// ends it): the console on hvc0 into a file, no root device, so the kernel panics and resets
// through the i8042 ("panic=-1 reboot=k"), which ends the child with status 0.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/kvm_kind.hpp"
#include "images/guest_kernel_layout.hpp"
#include "support/temp_dir.hpp"
#include "vmm/zerp.h"

namespace vmm {
namespace {

using tavrok::test_support::TempDir;

// The time the guest gets to boot, panic and reset, emulated KVM included.
constexpr std::chrono::milliseconds kResetBound{180'000};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ZerpStartOnKvm, TheBuiltInKernelBootsOnItsConsoleAndItsResetEndsTheProcess) {
    if (::access("/dev/kvm", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/kvm on this host";
    if (!tavrok::images::kGuestKernelBuilt) GTEST_SKIP() << "this build carries no guest kernel";
    if (base::detect_kvm_kind() != base::KvmKind::Hardware)
        GTEST_SKIP() << "this host's KVM cannot boot Linux";
    TempDir dir;
    const auto console = dir.path() / "console.log";
    const auto log = dir.path() / "vmm.log";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log_fd < 0 || zerp_init_log(log_fd, 3, 2, 1) != 0) ::_exit(90);
        const int32_t ctx = zerp_create_ctx();
        if (zerp_set_console_output(ctx, console.c_str()) != 0 || zerp_set_kernel_console(ctx, "hvc0") != 0 ||
            zerp_disable_implicit_vsock(ctx) != 0) {
            ::_exit(91);
        }
        const int32_t result = zerp_start_enter(ctx);
        ::_exit(100 - result);  // only on failure
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    pollfd ended{pidfd, POLLIN, 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(kResetBound.count()));
    if (ready != 1) ::kill(pid, SIGKILL);
    ::close(pidfd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string console_text = read_text(console);
    const std::string log_text = read_text(log);
    ASSERT_EQ(ready, 1) << "the guest did not end in time\n" << log_text << console_text;
    ASSERT_TRUE(WIFEXITED(status)) << log_text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log_text << console_text;
    // The default line is "quiet": the panic is what the console shows.
    EXPECT_NE(console_text.find("Kernel panic - not syncing: VFS: Unable to mount root fs"),
              std::string::npos)
        << console_text;
    EXPECT_NE(log_text.find("Vmm is stopping."), std::string::npos) << log_text;
    // The reset came through the i8042, not from a vCPU that stopped or failed.
    EXPECT_EQ(log_text.find("vstate"), std::string::npos) << log_text;
}

}  // namespace
}  // namespace vmm

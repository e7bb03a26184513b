// The guest kernel as an ELF file (zerp_set_kernel with the build's vmlinux and its own command
// line) booted by zerp_start_enter on real KVM, in a child process (the VM's end ends it): its
// root is an ext4 image on virtio-blk holding a static init that writes a line to hvc0 and
// resets the machine, and the reset through the i8042 ends the child with status 0.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/kvm_kind.hpp"
#include "support/guest_boot.hpp"
#include "support/temp_dir.hpp"
#include "vmm/zerp.h"

namespace vmm {
namespace {

namespace support = tavrok::test_support;

// Only keeps a hung guest from hanging the run (emulated KVM boots slowly).
constexpr std::chrono::milliseconds kBootBound{300'000};
constexpr const char* kProbeLine = "tavrok-boot-probe: running as init";

TEST(ElfKernelBootOnKvm, TheKernelRunsItsInitFromAnExt4RootAndTheInitsResetEndsTheProcess) {
    if (::access("/dev/kvm", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/kvm on this host";
    const std::filesystem::path vmlinux = TAVROK_TEST_GUEST_VMLINUX;
    if (vmlinux.empty()) GTEST_SKIP() << "this build carries no guest kernel";
    if (base::detect_kvm_kind() != base::KvmKind::Hardware)
        GTEST_SKIP() << "this host's KVM cannot boot Linux";
    ASSERT_TRUE(std::filesystem::exists(vmlinux)) << vmlinux;

    support::TempDir dir;
    const auto root = dir.path() / "root";
    const auto image = dir.path() / "root.ext4";
    ASSERT_EQ(support::stage_init_root(root, TAVROK_TEST_BOOT_PROBE, "/sbin/probe"), "");
    ASSERT_EQ(support::make_ext4_image(image, root, 8), "");

    const auto console = dir.path() / "console.log";
    const auto log = dir.path() / "vmm.log";
    const auto end = support::run_in_child(
        [&] {
            const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (log_fd < 0 || zerp_init_log(log_fd, 3, 2, 1) != 0) return 90;
            const int32_t ctx = zerp_create_ctx();
            if (zerp_set_vm_config(ctx, 1, 128) != 0 || zerp_set_console_output(ctx, console.c_str()) != 0 ||
                zerp_disable_implicit_vsock(ctx) != 0 ||
                zerp_set_kernel(ctx, vmlinux.c_str(), 1, nullptr,
                                "console=hvc0 root=/dev/vda ro rootfstype=ext4 init=/sbin/probe reboot=k "
                                "panic=-1") != 0 ||
                zerp_add_disk3(ctx, "rootfs", image.c_str(), 0, true, false, 1) != 0) {
                return 91;
            }
            return 100 - zerp_start_enter(ctx);  // only on failure
        },
        kBootBound);

    const std::string console_text = support::read_text(console);
    const std::string log_text = support::read_text(log);
    ASSERT_TRUE(end.exited_with(0)) << end.describe() << "\n" << log_text << console_text;
    // Without "quiet" the kernel tells of its root and its init (lines from before the console
    // device came up are not replayed on it), then the init speaks.
    const auto mounted = console_text.find("VFS: Mounted root (ext4 filesystem) readonly");
    const auto init = console_text.find("Run /sbin/probe as init process");
    const auto probe = console_text.find(kProbeLine);
    ASSERT_NE(mounted, std::string::npos) << console_text;
    ASSERT_NE(init, std::string::npos) << console_text;
    ASSERT_NE(probe, std::string::npos) << console_text;
    EXPECT_LT(mounted, init);
    EXPECT_LT(init, probe);
    EXPECT_EQ(console_text.find("Kernel panic"), std::string::npos) << console_text;
    EXPECT_NE(log_text.find("Vmm is stopping."), std::string::npos) << log_text;
    // The reset came through the i8042, not from a vCPU that stopped or failed.
    EXPECT_EQ(log_text.find("vstate"), std::string::npos) << log_text;
}

}  // namespace
}  // namespace vmm

// The micro-VM builder on real KVM, in a child process (the VM's end ends the process it runs
// in): a small payload in place of a kernel, the implicit console on a file and two disks. The
// child reports where the devices landed and the command line the guest got, runs the event loop,
// and the payload's reset through the i8042 ends it with 0.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"
#include "vmm/builder/builder.hpp"
#include "vmm/device_manager/block.hpp"
#include "vmm/kvm/guest_harness.hpp"

namespace vmm::builder {
namespace {

using tavrok::test_support::TempDir;

// mov al, 0xfe; out 0x64, al; jmp $
const std::vector<std::uint8_t> kReset = {0xb0, 0xfe, 0xe6, 0x64, 0xeb, 0xfe};

[[noreturn]] void child(const std::string& dir, int report_fd) {
    constexpr std::uint64_t kSize = 0x200000;
    void* host = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (host == MAP_FAILED) ::_exit(80);
    std::memcpy(host, kReset.data(), kReset.size());
    MicrovmResources resources;
    resources.kernel_bundle = KernelBundle{.host_addr = reinterpret_cast<std::uint64_t>(host),
                                           .guest_addr = 0x1000000,
                                           .entry_addr = 0x1000000,
                                           .size = kSize};
    resources.kernel_cmdline_prolog = "console=hvc0 init=/init.zerp";
    resources.kernel_cmdline_env = " ZERP_WORKDIR=/";
    resources.kernel_cmdline_epilog = " -- \"/bin/agent\"";
    resources.console_output = dir + "/console.log";
    // The runner's socket device: no impersonation bits, so no words of its own on the line.
    resources.vsock = VsockDeviceConfig{.vsock_id = "vsock0",
                                        .guest_cid = 3,
                                        .tsi_features = 0,
                                        .port_map = VsockPortMap{{11000, {dir + "/bridge.sock", true}}}};
    device_manager::BlockList blocks;
    for (const char* id : {"rootfs", "workspace"}) {
        const BlockDeviceConfig config{.block_id = id, .disk_path = dir + "/" + id + ".raw", .sync_mode = 1};
        if (!device_manager::create_block_device(blocks, config)) ::_exit(81);
    }
    auto manager = event_manager::EventManager::create();
    if (!manager) ::_exit(82);
    auto vmm = build_microvm(resources, std::move(blocks), *manager, std::nullopt, base::KvmKind::Hardware);
    if (!vmm) {
        const std::string text = "build failed: " + vmm.error().text() + "\n";
        (void)!::write(report_fd, text.data(), text.size());
        ::_exit(83);
    }
    std::ostringstream report;
    {
        auto locked = vmm->lock();
        for (const auto& device : locked->mmio_registry()->devices()) {
            report << device.id << " " << std::hex << device.window << std::dec << " " << device.irq << "\n";
        }
        report << "cmdline " << locked->kernel_cmdline() << "\n";
    }
    const std::string text = report.str();
    (void)!::write(report_fd, text.data(), text.size());
    ::close(report_fd);
    while (manager->run()) {
    }
    ::_exit(84);
}

TEST(BuildMicrovmOnKvm, DevicesInAttachOrderAndTheResetEndsTheProcess) {
    SKIP_WITHOUT_KVM();
    TempDir dir;
    for (const char* id : {"rootfs", "workspace"}) {
        std::ofstream(dir.path() / (std::string(id) + ".raw")) << std::string(1 << 20, '\0');
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        child(dir.path().string(), fds[1]);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_EQ(report,
              "virtio_balloon d0000000 5\n"
              "virtio_rng d0001000 6\n"
              "hvc0 d0002000 7\n"
              "rootfs d0003000 8\n"
              "workspace d0004000 9\n"
              "vsock d0005000 10\n"
              "cmdline console=hvc0 init=/init.zerp  ZERP_WORKDIR=/ virtio_mmio.device=4K@0xd0000000:5 "
              "virtio_mmio.device=4K@0xd0001000:6 virtio_mmio.device=4K@0xd0002000:7 "
              "virtio_mmio.device=4K@0xd0003000:8 virtio_mmio.device=4K@0xd0004000:9 "
              "virtio_mmio.device=4K@0xd0005000:10  -- \"/bin/agent\"\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "console.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace vmm::builder

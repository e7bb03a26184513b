// The micro-VM builder on real KVM, in a child process (the VM's end ends the process it runs
// in): a small payload in place of a kernel, the implicit console on a file and two disks. The
// child reports where the devices landed and the command line the guest got, runs the event loop,
// and the payload's reset through the i8042 ends it with 0.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

[[noreturn]] void child(const std::string& dir, int report_fd, std::uint32_t tsi_features) {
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
    // The runner's socket device has no impersonation bits, so no words of its own on the line.
    resources.vsock = VsockDeviceConfig{.vsock_id = "vsock0",
                                        .guest_cid = 3,
                                        .tsi_features = tsi_features,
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
    // The private directories made in TMPDIR (the test's directory) while the VM runs.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        struct stat st {};
        if (!entry.path().filename().string().starts_with("zerp-") || ::lstat(entry.path().c_str(), &st) != 0)
            continue;
        report << "made " << entry.path().string() << " " << std::oct << (st.st_mode & 07777) << std::dec
               << "\n";
    }
    const std::string text = report.str();
    (void)!::write(report_fd, text.data(), text.size());
    ::close(report_fd);
    while (manager->run()) {
    }
    ::_exit(84);
}

// Builds and runs the VM in a child with TMPDIR at `dir`; what the child reported, once it ended
// with 0.
std::string run_child(const TempDir& dir, std::uint32_t tsi_features) {
    for (const char* id : {"rootfs", "workspace"}) {
        std::ofstream(dir.path() / (std::string(id) + ".raw")) << std::string(1 << 20, '\0');
    }
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("TMPDIR", dir.path().c_str(), 1);
        child(dir.path().string(), fds[1], tsi_features);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    return report;
}

TEST(BuildMicrovmOnKvm, DevicesInAttachOrderAndTheResetEndsTheProcess) {
    SKIP_WITHOUT_KVM();
    TempDir dir;
    const std::string report = run_child(dir, 0);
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

// With the unix impersonation bit the VM gets a private socket directory in TMPDIR, which its end
// removes; the bit names itself on the command line.
TEST(BuildMicrovmOnKvm, TheUnixBitMakesAPrivateDirectoryThatTheEndRemoves) {
    SKIP_WITHOUT_KVM();
    TempDir dir;
    const std::string report = run_child(dir, 2);
    EXPECT_NE(report.find(" tsi_hijack_unix "), std::string::npos) << report;
    EXPECT_EQ(report.find("tsi_hijack "), std::string::npos) << report;
    const auto made = report.find("made ");
    ASSERT_NE(made, std::string::npos) << report;
    const std::string line = report.substr(made + 5, report.find('\n', made) - made - 5);
    const std::string prefix = (dir.path() / "zerp-tsi-unix-").string();
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    EXPECT_TRUE(line.ends_with(" 700")) << line;
    const std::string path = line.substr(0, line.rfind(' '));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
    EXPECT_EQ(report.find("made ", made + 1), std::string::npos) << report;
}

}  // namespace
}  // namespace vmm::builder

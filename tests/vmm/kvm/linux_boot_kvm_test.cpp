// The built-in guest kernel started by these layers with no devices: it finds no root, panics,
// and with "panic=-1 reboot=k" resets through the i8042, which ends the VMM. An early triple
// fault would also end with status 0, so the log must show the reset path and no vCPU exit.

#include <gtest/gtest.h>

#include "base/kvm_kind.hpp"
#include "images/guest_kernel_layout.hpp"
#include "support/vmm_log.hpp"
#include "vmm/builder/builtin_kernel.hpp"
#include "vmm/builder/payload.hpp"
#include "vmm/kvm/guest_harness.hpp"

namespace vmm::test {
namespace {

// The time the guest gets to boot, panic and reset, emulated KVM included.
constexpr std::chrono::seconds kResetBound{120};

TEST(KvmLinuxTest, BuiltInKernelPanicsAndResetsThroughTheI8042) {
    SKIP_WITHOUT_KVM();
    if (!tavrok::images::kGuestKernelBuilt) GTEST_SKIP() << "this build carries no guest kernel";
    if (base::detect_kvm_kind() == base::KvmKind::Paravirtual) {
        GTEST_SKIP() << "this host's KVM is paravirtual: small payloads run on it, a Linux guest does not";
    }
    tavrok::test_support::CapturedVmmLog log;
    GuestSetup setup;
    setup.cmdline = "panic=-1 reboot=k console=hvc0 rootfstype=virtiofs rw";
    setup.deadline = kResetBound;
    setup.payload = [](memory::GuestMemory& memory, x86_64::ArchMemoryInfo& info) -> std::uint64_t {
        MicrovmResources resources;
        KernelBundle bundle{};
        bundle.host_addr =
            builder::builtin_kernel_bundle(&bundle.guest_addr, &bundle.entry_addr, &bundle.size);
        if (bundle.host_addr == 0) ::_exit(60);
        resources.kernel_bundle = bundle;
        auto payload = builder::load_payload(128, resources, builder::PayloadKind::KernelMmap);
        if (!payload) ::_exit(61);
        memory = payload->memory;
        info = payload->info;
        return payload->entry_address;
    };
    // Before the process ends: the panic message from the kernel's log buffer in guest memory,
    // reported 8 bytes at a time from tag 200 on.
    setup.on_exit = [](const memory::GuestMemory& memory, int fd) {
        static constexpr std::string_view kPanic = "Kernel panic - not syncing: ";
        for (const auto& region : memory.regions()) {
            const auto* begin = reinterpret_cast<const char*>(region.host());
            const std::string_view bytes(begin, region.size());
            // The kernel's own format string has the text too; the logged message follows it.
            auto at = bytes.find(kPanic);
            while (at != std::string_view::npos && bytes.substr(at + kPanic.size()).starts_with("%")) {
                at = bytes.find(kPanic, at + 1);
            }
            if (at == std::string_view::npos) continue;
            const std::string_view message = bytes.substr(at + kPanic.size(), 64);
            for (std::size_t i = 0; i < message.size(); i += 8) {
                Record record{static_cast<std::uint32_t>(200 + i / 8), 8, 0};
                std::memcpy(&record.value, message.data() + i, std::min<std::size_t>(8, message.size() - i));
                Recorder::send(fd, record);
            }
            return;
        }
    };
    const auto started = std::chrono::steady_clock::now();
    const GuestRun run = run_guest(setup);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_FALSE(run.timed_out) << "no reset within " << kResetBound.count() << " s\n" << log.text();
    EXPECT_EQ(run.exit_code(), 0) << log.text();
    EXPECT_TRUE(log.contains("info] vmm: Vmm is stopping.")) << log.text();
    EXPECT_TRUE(log.contains("using vcpu exit code: 0")) << log.text();
    EXPECT_FALSE(log.contains("Received KVM_EXIT_SHUTDOWN signal")) << log.text();
    EXPECT_FALSE(log.contains("Failure during vcpu run")) << log.text();
    EXPECT_FALSE(log.contains("Received KVM_EXIT_HLT signal")) << log.text();
    std::string panic;
    for (const auto& record : run.records) {
        if (record.tag >= 200) panic.append(reinterpret_cast<const char*>(&record.value), 8);
    }
    panic = panic.substr(0, panic.find('\n'));
    EXPECT_NE(panic.find("Unable to mount root fs"), std::string::npos) << "panic message: " << panic;
    std::cout << "guest kernel panicked (" << panic << ") and reset after " << took.count() << " ms\n";
}

}  // namespace
}  // namespace vmm::test

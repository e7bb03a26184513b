// The device side's KVM calls on a real KVM: the in-kernel interrupt controller, queue
// notifications through ioeventfds with a data match, interrupt eventfds bound as irqfds, and
// the userspace IOAPIC's routing calls.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/kvm.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "base/fd.hpp"
#include "devices/legacy/ioapic.hpp"
#include "devices/legacy/kvmioapic.hpp"
#include "devices/virtio/console/device.hpp"
#include "support/virtio_driver.hpp"
#include "support/vmm_log.hpp"
#include "vmm_base/kvm/kvm.hpp"
#include "vmm_base/logging.hpp"

namespace devices {
namespace {

bool kvm_available() { return ::access("/dev/kvm", R_OK | W_OK) == 0; }
#define SKIP_WITHOUT_KVM() \
    if (!kvm_available()) GTEST_SKIP() << "no usable /dev/kvm on this host"

struct KvmVm {
    KvmVm() {
        kvm = base::Fd(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(kvm.valid());
        auto created = vmm::kvm::create_vm(kvm.get());
        EXPECT_TRUE(created);
        vm = base::Fd(created.value_or(-1));
    }
    base::Fd kvm;
    base::Fd vm;
};

bool readable(const vmm::utils::EventFd& event) { return event.read().has_value(); }

TEST(VirtioKvmTest, InKernelControllerIsCreatedOnce) {
    SKIP_WITHOUT_KVM();
    KvmVm machine;
    ASSERT_TRUE(legacy::KvmIoapic::create(machine.vm.get()));
    EXPECT_FALSE(legacy::KvmIoapic::create(machine.vm.get()));  // the VM has one already
}

// Real-mode code at 0x1000: writes 2 as a 4-byte value to the notify register of a transport
// window at 0x2000, then leaves through port 0x10.
//   66 b8 02 00 00 00   mov eax, 2
//   66 a3 50 20         mov [0x2050], eax
//   e6 10               out 0x10, al
constexpr std::uint8_t kNotifyCode[] = {0x66, 0xb8, 0x02, 0x00, 0x00, 0x00,
                                        0x66, 0xa3, 0x50, 0x20, 0xe6, 0x10};
constexpr std::uint64_t kWindow = 0x2000;

TEST(VirtioKvmTest, IoeventfdWithDataMatchSignalsOnlyItsQueue) {
    SKIP_WITHOUT_KVM();
    KvmVm machine;
    const int vm = machine.vm.get();
    ASSERT_TRUE(legacy::KvmIoapic::create(vm));

    // A console of one port has four queues: four eventfds on one notify register.
    std::vector<virtio::console::PortDescription> ports;
    ports.push_back({"", nullptr, virtio::console::port_output_log(), nullptr});
    auto console = vmm::utils::make_locked<virtio::console::Console>(
        virtio::console::Console::create(std::move(ports)).value());
    test_support::FakeDriver driver(console);
    const auto& events = driver.transport().lock()->queue_evts();
    for (std::uint32_t i = 0; i < events.size(); ++i) {
        ASSERT_TRUE(vmm::kvm::register_ioeventfd(vm, events[i]->fd(),
                                                 kWindow + virtio::MmioTransport::kNotifyOffset, 4, i));
    }

    constexpr std::size_t kMemory = 0x10000;
    void* memory = ::mmap(nullptr, kMemory, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    std::memcpy(static_cast<std::uint8_t*>(memory) + 0x1000, kNotifyCode, sizeof kNotifyCode);
    // Guest memory ends before the window, so the write is an MMIO access KVM matches.
    kvm_userspace_memory_region region{};
    region.slot = 0;
    region.guest_phys_addr = 0;
    region.memory_size = 0x2000;
    region.userspace_addr = reinterpret_cast<std::uint64_t>(memory);
    ASSERT_TRUE(vmm::kvm::set_user_memory_region(vm, region));

    auto vcpu_fd = vmm::kvm::create_vcpu(vm, 0);
    ASSERT_TRUE(vcpu_fd);
    base::Fd vcpu(*vcpu_fd);
    const std::size_t run_size = vmm::kvm::get_vcpu_mmap_size(machine.kvm.get()).value();
    void* run_area = ::mmap(nullptr, run_size, PROT_READ | PROT_WRITE, MAP_SHARED, vcpu.get(), 0);
    ASSERT_NE(run_area, MAP_FAILED);
    auto sregs = vmm::kvm::get_sregs(vcpu.get()).value();
    sregs.cs.base = 0;
    sregs.cs.selector = 0;
    ASSERT_TRUE(vmm::kvm::set_sregs(vcpu.get(), sregs));
    kvm_regs regs{};
    regs.rip = 0x1000;
    regs.rflags = 2;
    ASSERT_TRUE(vmm::kvm::set_regs(vcpu.get(), regs));
    ASSERT_TRUE(vmm::kvm::run(vcpu.get()));
    const auto* run = static_cast<const kvm_run*>(run_area);
    EXPECT_EQ(run->exit_reason, static_cast<std::uint32_t>(KVM_EXIT_IO));
    EXPECT_EQ(run->io.port, 0x10);

    for (std::uint32_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(readable(*events[i]), i == 2) << "queue " << i;
    ::munmap(run_area, run_size);
    ::munmap(memory, kMemory);
}

TEST(VirtioKvmTest, InterruptEventfdsBoundAsIrqfdsAreConsumedByKvm) {
    SKIP_WITHOUT_KVM();
    KvmVm machine;
    const int vm = machine.vm.get();
    ASSERT_TRUE(legacy::KvmIoapic::create(vm));
    std::vector<std::uint32_t> gsis{1, 3, 4};
    for (std::uint32_t gsi = 5; gsi <= 15; ++gsi) gsis.push_back(gsi);
    for (const std::uint32_t gsi : gsis) {
        SCOPED_TRACE(gsi);
        auto event = vmm::utils::EventFd::create();
        ASSERT_TRUE(event);
        ASSERT_TRUE(vmm::kvm::register_irqfd(vm, event->fd(), gsi));
        // Raised the way a device raises it: through the controller's set_irq.
        legacy::KvmIoapic chip;
        ASSERT_TRUE(chip.set_irq(gsi, &*event));
        auto left = event->read();
        ASSERT_FALSE(left) << "KVM did not take the interrupt";
        EXPECT_EQ(left.error(), EAGAIN);
    }
}

TEST(VirtioKvmTest, UserspaceIoapicRoutingCallsSucceed) {
    SKIP_WITHOUT_KVM();
    tavrok::test_support::CapturedVmmLog log;
    KvmVm machine;
    auto [sender, receiver] = vmm::WorkerChannel::create();
    auto worker = vmm::VmmWorker::start(machine.vm.get(), std::move(receiver));
    {
        auto ioapic = legacy::IoApic::create(machine.vm.get(), std::move(sender));
        ASSERT_TRUE(ioapic) << vmm::os_error_text(ioapic.error());
        std::uint32_t value = 0x10;
        ioapic->write(0, 0x00, std::span(reinterpret_cast<const std::uint8_t*>(&value), 4));
        value = 0xa1;
        ioapic->write(0, 0x10, std::span(reinterpret_cast<const std::uint8_t*>(&value), 4));
        EXPECT_EQ(ioapic->redirection(0), 0xa1u);
    }
    EXPECT_FALSE(log.contains("unable to set GSI Routes for IO APIC")) << log.text();
}

}  // namespace
}  // namespace devices

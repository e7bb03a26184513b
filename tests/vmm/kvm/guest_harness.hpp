#pragma once

// Runs a guest through this VMM's own layers in a child process (the VMM's exit path ends the
// process it runs in): guest memory, the KVM VM with its in-kernel interrupt controller, the
// legacy devices, the 64-bit boot state, the vCPUs and the event loop. A recording device on
// ports 0x3000 to 0x300f sends every value the guest writes there back to the test.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vmm/cmdline.hpp"
#include "vmm/device_manager/legacy.hpp"
#include "vmm/linux/vstate.hpp"
#include "vmm/vmm.hpp"
#include "vmm/x86_64/layout.hpp"
#include "vmm/x86_64/memory_regions.hpp"
#include "vmm/x86_64/registers.hpp"
#include "vmm/x86_64/system.hpp"
#include "vmm_base/kvm/kvm.hpp"
#include "vmm_base/logging.hpp"

namespace vmm::test {

inline bool kvm_available() { return ::access("/dev/kvm", R_OK | W_OK) == 0; }

#define SKIP_WITHOUT_KVM() \
    if (!::vmm::test::kvm_available()) GTEST_SKIP() << "no usable /dev/kvm on this host"

inline constexpr std::uint64_t kRecordPort = 0x3000;
// A write here meets a broken invariant of the VMM (fatal) on the vCPU thread.
inline constexpr std::uint64_t kFaultPort = 0x3010;
inline constexpr std::uint64_t kCodeAddress = 0x100000;

// One value the guest wrote to the recording ports, or one the test's hook reported.
struct Record {
    std::uint32_t tag;  // the port offset, or a hook's own tag
    std::uint32_t size;
    std::uint64_t value;
};

// Sends records over a pipe to the test.
class Recorder final : public devices::BusEndpoint {
public:
    explicit Recorder(int fd) : fd_(fd) {}
    void read(std::uint64_t, std::uint64_t, std::span<std::uint8_t> data) override {
        std::memset(data.data(), 0, data.size());
    }
    void write(std::uint64_t, std::uint64_t offset, std::span<const std::uint8_t> data) override {
        Record record{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(data.size()), 0};
        std::memcpy(&record.value, data.data(), std::min<std::size_t>(data.size(), 8));
        send(fd_, record);
    }
    static void send(int fd, const Record& record) {
        if (::write(fd, &record, sizeof(record)) != static_cast<ssize_t>(sizeof(record))) ::_exit(93);
    }

private:
    int fd_;
};

class FaultingDevice final : public devices::BusEndpoint {
public:
    void read(std::uint64_t, std::uint64_t, std::span<std::uint8_t>) override {}
    void write(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) override {
        vmm::fatal("the test's faulting device was written");
    }
};

struct GuestSetup {
    std::vector<std::uint8_t> code;  // placed at 0x100000 and entered there
    std::uint64_t mem_mib = 64;
    std::uint8_t vcpus = 1;
    std::string cmdline = "tavrok-test";
    std::optional<std::int32_t> preset_exit_code{};
    // Runs in the child after the vCPUs started, before the event loop; may report records.
    std::function<void(Vmm& vmm, const memory::GuestMemory& memory, int record_fd)> during{};
    // A payload other than the code: makes the guest memory and returns the entry address.
    std::function<std::uint64_t(memory::GuestMemory& memory, x86_64::ArchMemoryInfo& info)> payload{};
    // Runs as the VMM's exit observer, just before the process ends; may report records.
    std::function<void(const memory::GuestMemory& memory, int record_fd)> on_exit{};
    // KVM's in-kernel interrupt controllers, as the VMM always uses them. Without them a `hlt`
    // reaches the VMM (with them KVM keeps a halted vCPU waiting for an interrupt), and the
    // boot state is installed without the local APIC's LINT set-up, which needs them.
    bool in_kernel_irqchip = true;
    // Whether a broken invariant on a vCPU thread ends only that vCPU (as in a process that
    // outlives its VMs).
    bool contain_vcpu_faults = false;
    std::chrono::seconds deadline{60};
};

struct GuestRun {
    int wait_status = -1;
    bool timed_out = false;
    std::vector<Record> records;

    bool exited() const { return WIFEXITED(wait_status); }
    int exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }
    std::optional<std::uint64_t> value(std::uint32_t tag) const {
        for (const auto& r : records) {
            if (r.tag == tag) return r.value;
        }
        return std::nullopt;
    }
};

[[noreturn]] inline void fail(int status) { ::_exit(status); }

class HookObserver final : public ExitObserver {
public:
    HookObserver(std::function<void()> hook) : hook_(std::move(hook)) {}
    void on_vmm_exit() override { hook_(); }

private:
    std::function<void()> hook_;
};

// The child's set-up steps; a failing step ends the child with its own status (80 and up).
[[noreturn]] inline void run_child(const GuestSetup& setup, int record_fd) {
    memory::GuestMemory memory;
    x86_64::ArchMemoryInfo info;
    std::uint64_t entry = kCodeAddress;
    if (setup.payload) {
        entry = setup.payload(memory, info);
    } else {
        auto layout = x86_64::arch_memory_regions(setup.mem_mib << 20, std::nullopt, std::nullopt);
        if (!layout) fail(80);
        info = layout->info;
        auto created = memory::GuestMemory::anonymous(layout->regions);
        if (!created) fail(80);
        memory = std::move(*created);
        if (!memory.write(kCodeAddress, setup.code)) fail(81);
    }

    auto kvm = vstate::KvmContext::create();
    if (!kvm) fail(82);
    auto vm = vstate::Vm::create(*kvm);
    if (!vm || !vm->memory_init(memory, kvm->max_memslots())) fail(83);
    if (setup.in_kernel_irqchip && (!kvm::create_irqchip(vm->fd()) || !kvm::create_pit2(vm->fd(), 1)))
        fail(84);

    auto exit_evt = utils::EventFd::create();
    if (!exit_evt) fail(85);
    auto cmos = utils::make_locked<devices::legacy::x86_64::Cmos>(info.ram_below_gap, info.ram_above_gap);
    auto legacy = device_manager::LegacyDeviceSet::create(cmos, {}, exit_evt->try_clone().value());
    if (!legacy) fail(86);
    if (setup.in_kernel_irqchip ? !device_manager::attach_legacy_devices(vm->fd(), *legacy)
                                : !legacy->register_devices()) {
        fail(86);
    }
    devices::Bus pio = legacy->pio_bus();
    if (!pio.insert(utils::make_locked<Recorder>(record_fd), kRecordPort, 16)) fail(87);
    if (!pio.insert(utils::make_locked<FaultingDevice>(), kFaultPort, 1)) fail(87);
    if (setup.contain_vcpu_faults) vstate::contain_vcpu_faults();

    std::vector<vstate::Vcpu> vcpus;
    const vstate::VcpuConfig config{.vcpu_count = setup.vcpus};
    for (std::uint8_t index = 0; index < setup.vcpus; ++index) {
        auto vcpu = vstate::Vcpu::create(index, *vm, pio, exit_evt->try_clone().value());
        if (!vcpu) fail(88);
        if (setup.in_kernel_irqchip) {
            if (!vcpu->configure(memory, entry, config, vstate::Vcpu::BootState::Install)) fail(89);
        } else {
            if (!vcpu->configure(memory, entry, config, vstate::Vcpu::BootState::Skip)) fail(89);
            const auto msrs = x86_64::boot_msrs();
            auto sregs = kvm::get_sregs(vcpu->fd());
            if (kvm::set_msrs(vcpu->fd(), msrs).value_or(0) != msrs.size() ||
                !kvm::set_regs(vcpu->fd(), x86_64::boot_regs(entry)) ||
                !kvm::set_fpu(vcpu->fd(), x86_64::boot_fpu()) || !sregs ||
                !x86_64::setup_sregs(memory, *sregs) || !kvm::set_sregs(vcpu->fd(), *sregs)) {
                fail(89);
            }
        }
        vcpus.push_back(std::move(*vcpu));
    }

    Cmdline cmdline(kCmdlineCapacity);
    if (!cmdline.insert_str(setup.cmdline) || !load_cmdline(memory, x86_64::kCmdlineAddress, cmdline))
        fail(90);
    if (!x86_64::configure_system(memory, info, x86_64::kCmdlineAddress, cmdline.as_str().size() + 1,
                                  std::nullopt, setup.vcpus)) {
        fail(91);
    }

    auto vmm = utils::make_locked<Vmm>(std::move(*exit_evt));
    auto manager = event_manager::EventManager::create();
    if (!manager) fail(92);
    {
        auto locked = vmm.lock();
        if (setup.preset_exit_code) locked->exit_code()->store(*setup.preset_exit_code);
        locked->set_guest_memory(memory);
        if (setup.on_exit) {
            locked->add_exit_observer(utils::make_locked<HookObserver>(
                [&setup, memory, record_fd] { setup.on_exit(memory, record_fd); }));
        }
        locked->set_legacy_devices(std::move(*legacy));
        if (!start_vcpus(*locked, std::move(vcpus))) fail(94);
    }
    if (!manager->add_handler(vmm)) fail(95);
    if (setup.during) setup.during(*vmm.unlocked(), memory, record_fd);
    while (manager->run()) {
    }
    fail(96);
}

// Runs the guest in a child; its records and how it ended. A child that outlives the deadline
// is killed.
inline GuestRun run_guest(const GuestSetup& setup) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        run_child(setup, fds[1]);
    }
    ::close(fds[1]);
    GuestRun run;
    const auto deadline = std::chrono::steady_clock::now() + setup.deadline;
    Record record{};
    std::size_t filled = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd poll_fd{fds[0], POLLIN, 0};
        if (::poll(&poll_fd, 1, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
        const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&record) + filled, sizeof(record) - filled);
        if (n <= 0) break;  // every writer is gone: the child ended
        filled += static_cast<std::size_t>(n);
        if (filled == sizeof(record)) {
            run.records.push_back(record);
            filled = 0;
        }
    }
    ::close(fds[0]);
    ::waitpid(pid, &run.wait_status, 0);
    return run;
}

}  // namespace vmm::test

// VM creation to the guest's first instruction: through the VMM's layers (KVM context, VM,
// guest memory, in-kernel interrupt controllers, legacy devices, a vCPU with CPUID and the
// 64-bit boot state, the boot data, the vCPU thread and its resume) against the minimum raw KVM
// sequence (one memory slot, one vCPU in real mode). The guest's first instruction writes a
// port; its exit marks the end. Needs /dev/kvm: run it inside scripts/kvm-machine where the
// host has none, and read only the ratio there.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "vmm/device_manager/legacy.hpp"
#include "vmm/linux/vstate.hpp"
#include "vmm/vmm.hpp"
#include "vmm/x86_64/layout.hpp"
#include "vmm/x86_64/memory_regions.hpp"
#include "vmm/x86_64/system.hpp"
#include "vmm_base/kvm/kvm.hpp"

namespace {

constexpr std::uint64_t kMemory = 128ULL << 20;
constexpr std::uint64_t kCodeAddress = 0x100000;
constexpr std::uint16_t kPort = 0x3000;
// The first exit is the out (mov dx does not leave the guest).
// 64-bit: mov dx, 0x3000; out dx, al; hlt
constexpr std::uint8_t kLongModeCode[] = {0x66, 0xba, 0x00, 0x30, 0xee, 0xf4};
// Real mode: mov dx, 0x3000; out dx, al; hlt
constexpr std::uint8_t kRealModeCode[] = {0xba, 0x00, 0x30, 0xee, 0xf4};

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

using Clock = std::chrono::steady_clock;

// The time from opening KVM to the first exit; the VM is torn down afterwards, untimed.
Clock::duration raw_kvm_start() {
    const auto started = Clock::now();
    const int kvm = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (kvm < 0) die("/dev/kvm");
    const int vm = ::ioctl(kvm, KVM_CREATE_VM, 0);
    if (vm < 0) die("KVM_CREATE_VM");
    void* memory =
        ::mmap(nullptr, kMemory, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) die("mmap");
    std::memcpy(static_cast<std::uint8_t*>(memory) + 0x1000, kRealModeCode, sizeof(kRealModeCode));
    kvm_userspace_memory_region region{};
    region.memory_size = kMemory;
    region.userspace_addr = reinterpret_cast<std::uint64_t>(memory);
    if (::ioctl(vm, KVM_SET_USER_MEMORY_REGION, &region) < 0) die("KVM_SET_USER_MEMORY_REGION");
    const int vcpu = ::ioctl(vm, KVM_CREATE_VCPU, 0);
    if (vcpu < 0) die("KVM_CREATE_VCPU");
    const int run_size = ::ioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0);
    auto* run = static_cast<kvm_run*>(::mmap(nullptr, run_size, PROT_READ | PROT_WRITE, MAP_SHARED, vcpu, 0));
    if (run == MAP_FAILED) die("mmap kvm_run");
    kvm_sregs sregs{};
    if (::ioctl(vcpu, KVM_GET_SREGS, &sregs) < 0) die("KVM_GET_SREGS");
    sregs.cs.base = 0;
    sregs.cs.selector = 0;
    if (::ioctl(vcpu, KVM_SET_SREGS, &sregs) < 0) die("KVM_SET_SREGS");
    kvm_regs regs{};
    regs.rip = 0x1000;
    regs.rflags = 2;
    if (::ioctl(vcpu, KVM_SET_REGS, &regs) < 0) die("KVM_SET_REGS");
    if (::ioctl(vcpu, KVM_RUN, 0) < 0 || run->exit_reason != KVM_EXIT_IO || run->io.port != kPort)
        die("KVM_RUN");
    const auto took = Clock::now() - started;
    ::munmap(run, run_size);
    ::close(vcpu);
    ::munmap(memory, kMemory);
    ::close(vm);
    ::close(kvm);
    return took;
}

// Tells the benchmark when the guest's first port write arrives.
class FirstWrite final : public devices::BusEndpoint {
public:
    explicit FirstWrite(const vmm::utils::EventFd& seen) : seen_(seen.try_clone().value()) {}
    void read(std::uint64_t, std::uint64_t, std::span<std::uint8_t>) override {}
    void write(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) override { (void)seen_.write(1); }

private:
    vmm::utils::EventFd seen_;
};

// The time from building guest memory to the guest's first exit; the VM is then torn down,
// untimed.
Clock::duration layered_start() {
    using namespace vmm;
    const auto started = Clock::now();
    auto layout = x86_64::arch_memory_regions(kMemory, std::nullopt, std::nullopt).value();
    auto memory = memory::GuestMemory::anonymous(layout.regions).value();
    if (!memory.write(kCodeAddress, kLongModeCode)) die("code");
    auto kvm = vstate::KvmContext::create().value();
    auto vm = vstate::Vm::create(kvm).value();
    if (!vm.memory_init(memory, kvm.max_memslots())) die("memory_init");
    if (!kvm::create_irqchip(vm.fd()) || !kvm::create_pit2(vm.fd(), 1)) die("irqchip");
    auto exit_evt = utils::EventFd::create().value();
    auto legacy = device_manager::LegacyDeviceSet::create(
                      utils::make_locked<devices::legacy::x86_64::Cmos>(layout.info.ram_below_gap, 0), {},
                      exit_evt.try_clone().value())
                      .value();
    if (!device_manager::attach_legacy_devices(vm.fd(), legacy)) die("legacy devices");
    const auto seen = utils::EventFd::create(utils::EventFd::Blocking::Yes).value();
    devices::Bus pio = legacy.pio_bus();
    if (!pio.insert(utils::make_locked<FirstWrite>(seen), kPort, 1)) die("port");
    auto vcpu = vstate::Vcpu::create(0, vm, pio, exit_evt.try_clone().value()).value();
    if (!vcpu.configure(memory, kCodeAddress, vstate::VcpuConfig{}, vstate::Vcpu::BootState::Install))
        die("configure");
    if (!x86_64::configure_system(memory, layout.info, x86_64::kCmdlineAddress, 1, std::nullopt, 1))
        die("system");
    Vmm machine(std::move(exit_evt));
    std::vector<vstate::Vcpu> vcpus;
    vcpus.push_back(std::move(vcpu));
    if (!start_vcpus(machine, std::move(vcpus))) die("start_vcpus");
    if (!seen.read()) die("first write");
    // The Vmm goes first (its vCPU thread stopped and joined), then the VM and guest memory.
    return Clock::now() - started;
}

template <Clock::duration (*Start)()>
void timed(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(std::chrono::duration<double>(Start()).count());
}
void BM_RawKvm(benchmark::State& state) { timed<raw_kvm_start>(state); }
void BM_ThroughTheLayers(benchmark::State& state) { timed<layered_start>(state); }
// The iteration counts stay fixed and small: each start builds a whole VM.
BENCHMARK(BM_RawKvm)->Iterations(25)->Repetitions(3)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_ThroughTheLayers)
    ->Iterations(25)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// Prints the runs as usual, then the ratio of the median times.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.aggregate_name == "median")
                medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double raw = medians_["BM_RawKvm"];
        const double layered = medians_["BM_ThroughTheLayers"];
        if (raw > 0 && layered > 0) {
            std::printf(
                "VM creation to the first guest instruction: raw KVM %.0f us, through the layers %.0f us, "
                "ratio %.2f\n",
                raw, layered, layered / raw);
        }
    }

private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (::access("/dev/kvm", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "vm_start_bench: needs /dev/kvm (run it inside scripts/kvm-machine)\n");
        return 2;
    }
    // Room for the descriptors that the parked VMs keep.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// Hand-written 64-bit payloads entered through the real boot state on KVM; they report what they
// see through `out` to the recording ports (see guest_harness.hpp).

#include <cpuid.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/vmm_log.hpp"
#include "vmm/kvm/guest_harness.hpp"

namespace vmm::test {
namespace {

using Code = std::vector<std::uint8_t>;

Code operator+(Code a, const Code& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Encodings used below (64-bit mode).
const Code kHlt = {0xf4};                                  // hlt
const Code kReset = {0xb0, 0xfe, 0xe6, 0x64, 0xeb, 0xfe};  // mov al, 0xfe; out 0x64, al; jmp $
const Code kOutDxEax = {0xef};                             // out dx, eax
const Code kIncDx = {0x66, 0xff, 0xc2};                    // inc dx
Code mov_dx(std::uint16_t port) {
    return {0x66, 0xba, static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8)};
}
Code mov_eax(std::uint32_t value) {
    return {0xb8, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Reports, at tags 0 to 8: the zero page's "HdrS", CR0, the first command-line byte, CMOS byte
// 0x35 read through ports 0x70/0x71, a read of an unserved port, a read of an address without
// memory, CPUID leaf 1 EBX and ECX, and the first brand-string register; then resets the VM
// through the i8042.
const Code kBootStateProbe =
    mov_dx(0x3000) + Code{0x8b, 0x86, 0x02, 0x02, 0x00, 0x00} + kOutDxEax +      // mov eax, [rsi + 0x202]
    Code{0x0f, 0x20, 0xc0} + kIncDx + kOutDxEax +                                // mov rax, cr0
    Code{0x0f, 0xb6, 0x04, 0x25, 0x00, 0x00, 0x02, 0x00} + kIncDx + kOutDxEax +  // movzx eax, byte [0x20000]
    Code{0xb0, 0x35, 0xe6, 0x70, 0xe4, 0x71, 0x0f, 0xb6, 0xc0} + kIncDx + kOutDxEax +  // CMOS index 0x35
    Code{0xe4, 0x80, 0x0f, 0xb6, 0xc0} + kIncDx + kOutDxEax +                          // in al, 0x80
    Code{0x8b, 0x04, 0x25, 0x00, 0x00, 0x00, 0x08} + kIncDx + kOutDxEax +              // mov eax, [0x8000000]
    mov_eax(1) + Code{0x31, 0xc9, 0x0f, 0xa2, 0x89, 0xcf} +  // xor ecx, ecx; cpuid; mov edi, ecx
    mov_dx(0x3006) + Code{0x89, 0xd8} + kOutDxEax +          // mov eax, ebx
    kIncDx + Code{0x89, 0xf8} + kOutDxEax +                  // mov eax, edi
    mov_eax(0x80000002) + Code{0x0f, 0xa2} + mov_dx(0x3008) + kOutDxEax + kReset;

std::string host_vendor() {
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    char vendor[13] = {};
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    return vendor;
}

TEST(KvmBootStateTest, PayloadSeesTheBootState) {
    SKIP_WITHOUT_KVM();
    tavrok::test_support::CapturedVmmLog log;
    const GuestRun run = run_guest(GuestSetup{.code = kBootStateProbe});
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code(), 0) << log.text();
    EXPECT_EQ(run.value(0), 0x53726448u);                            // "HdrS"
    EXPECT_EQ(run.value(1).value_or(0) & 0x80000001u, 0x80000001u);  // PG and PE
    EXPECT_EQ(run.value(2), static_cast<std::uint64_t>('t'));        // "tavrok-test"
    EXPECT_EQ(run.value(3), 0x03u);                                  // (64 - 16) MiB in 64 KiB units: 0x300
    EXPECT_EQ(run.value(4), 0xffu);                                  // nobody serves port 0x80
    EXPECT_EQ(run.value(5), 0xffffffffu);                            // nothing at 128 MiB
    const std::uint64_t ebx = run.value(6).value_or(0);
    EXPECT_EQ(ebx & 0xffffff00u, 0x00010800u);      // APIC id 0, one logical CPU, CLFLUSH 64
    EXPECT_EQ(run.value(7).value_or(0) >> 31, 1u);  // the hypervisor bit
    const std::string vendor = host_vendor();
    if (vendor == "AuthenticAMD") {
        EXPECT_EQ(run.value(8), 0x20444d41u);  // "AMD "
    } else if (vendor == "GenuineIntel") {
        EXPECT_EQ(run.value(8), 0x65746e49u);  // "Inte"
    }
    EXPECT_TRUE(log.contains("info] vmm: Vmm is stopping.")) << log.text();
}

struct ExitCase {
    const char* name;
    Code code;
    bool in_kernel_irqchip;
    std::optional<std::int32_t> preset;
    int exit_code;
    const char* log_holds;
    const char* log_lacks;
};

TEST(KvmExitTest, WaysTheGuestEnds) {
    SKIP_WITHOUT_KVM();
    const ExitCase cases[] = {
        // Only without in-kernel interrupt controllers does a halt leave KVM.
        {"hlt", kHlt, false, std::nullopt, 0, "Received KVM_EXIT_HLT signal", nullptr},
        {"i8042 reset", kReset, true, std::nullopt, 0, "using vcpu exit code: 0",
         "Received KVM_EXIT_HLT signal"},
        {"the reported exit code wins over a reset", kReset, true, 7, 7, "using vmm exit code: 7", nullptr},
        {"the reported exit code wins over a halt", kHlt, false, 7, 7, "using vmm exit code: 7", nullptr},
        // ud2 with an IDT that has no entries: a triple fault.
        {"triple fault", {0x0f, 0x0b}, true, std::nullopt, 0, "Received KVM_EXIT_SHUTDOWN signal", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrok::test_support::CapturedVmmLog log;
        const GuestRun run = run_guest(GuestSetup{
            .code = c.code, .preset_exit_code = c.preset, .in_kernel_irqchip = c.in_kernel_irqchip});
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code(), c.exit_code) << log.text();
        EXPECT_TRUE(log.contains("info] vmm: Vmm is stopping.")) << log.text();
        EXPECT_TRUE(log.contains(c.log_holds)) << log.text();
        if (c.log_lacks != nullptr) {
            EXPECT_FALSE(log.contains(c.log_lacks)) << log.text();
        }
    }
}

TEST(KvmExitTest, ABrokenInvariantOnAVcpuEndsTheVmOrTheProcess) {
    SKIP_WITHOUT_KVM();
    struct Case {
        const char* name;
        bool contained;
    };
    const Case cases[] = {{"a runner process: the process aborts", false},
                          {"a process that outlives its VMs: the VM ends as a failed vCPU", true}};
    const Code write_fault_port = mov_dx(kFaultPort) + Code{0xee} + kHlt;  // out dx, al
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrok::test_support::CapturedVmmLog log;
        const GuestRun run =
            run_guest(GuestSetup{.code = write_fault_port, .contain_vcpu_faults = c.contained});
        ASSERT_FALSE(run.timed_out);
        if (!c.contained) {
            EXPECT_TRUE(WIFSIGNALED(run.wait_status) && WTERMSIG(run.wait_status) == SIGABRT) << log.text();
            continue;
        }
        EXPECT_EQ(run.exit_code(), 1) << log.text();
        EXPECT_TRUE(log.contains("vCPU failed: the test's faulting device was written")) << log.text();
        EXPECT_TRUE(log.contains("using vcpu exit code: 1")) << log.text();
    }
}

// Tags the pause test reports with.
enum PauseTag : std::uint32_t { Started = 100, PausedStatus, Frozen, ResumedStatus, Moving };

TEST(KvmVcpuTest, PauseAndResumeASpinningVcpu) {
    SKIP_WITHOUT_KVM();
    // loop: inc qword [0x200000]; cmp byte [0x200008], 0; je loop; then the i8042 reset
    const Code spin = Code{0x48, 0xff, 0x04, 0x25, 0x00, 0x00, 0x20, 0x00, 0x80,
                           0x3c, 0x25, 0x08, 0x00, 0x20, 0x00, 0x00, 0x74, 0xee} +
                      kReset;
    GuestSetup setup{.code = spin};
    setup.during = [](Vmm& vmm, const memory::GuestMemory& memory, int fd) {
        auto counter = [&] { return memory.read_obj<std::uint64_t>(0x200000).value_or(0); };
        auto report = [&](std::uint32_t tag, std::uint64_t value) {
            Recorder::send(fd, Record{tag, 8, value});
        };
        auto wait_for_change = [&](std::uint64_t from) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (counter() == from && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            return counter() != from;
        };
        const auto& vcpu = vmm.vcpus().at(0);
        report(Started, wait_for_change(0));
        if (!vcpu.send_event(vstate::VcpuCommand::Pause)) ::_exit(70);
        const auto paused = vcpu.status().recv_timeout(std::chrono::seconds(30));
        report(PausedStatus, paused.value && paused.value->kind == vstate::VcpuStatus::Kind::Paused);
        // Paused: the counter holds still (a paused vCPU cannot move it, so no wait here can fail
        // a correct VMM).
        const std::uint64_t held = counter();
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        report(Frozen, counter() == held);
        if (!vcpu.send_event(vstate::VcpuCommand::Resume)) ::_exit(71);
        const auto resumed = vcpu.status().recv_timeout(std::chrono::seconds(30));
        report(ResumedStatus, resumed.value && resumed.value->kind == vstate::VcpuStatus::Kind::Resumed);
        report(Moving, wait_for_change(counter()));
        // Let the guest end.
        (void)memory.write_obj<std::uint8_t>(0x200008, 1);
    };
    const GuestRun run = run_guest(setup);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code(), 0);
    for (std::uint32_t tag : {Started, PausedStatus, Frozen, ResumedStatus, Moving}) {
        EXPECT_EQ(run.value(tag), 1u) << tag;
    }
}

TEST(KvmVmTest, MemorySlotsAndTheirLimit) {
    SKIP_WITHOUT_KVM();
    auto kvm = vstate::KvmContext::create();
    ASSERT_TRUE(kvm) << kvm.error().text();
    EXPECT_GE(kvm->max_memslots(), 2u);
    const auto memory = memory::GuestMemory::anonymous(
                            std::vector<memory::GuestMemory::RegionSpec>{{0, 0x100000}, {0x200000, 0x100000}})
                            .value();
    auto vm = vstate::Vm::create(*kvm);
    ASSERT_TRUE(vm) << vm.error().text();
    EXPECT_FALSE(vm->supported_cpuid().empty());
    const auto refused = vm->memory_init(memory, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, vstate::VstateError::Kind::NotEnoughMemorySlots);
    EXPECT_EQ(vm->next_slot(), 0u);
    ASSERT_TRUE(vm->memory_init(memory, kvm->max_memslots()));
    EXPECT_EQ(vm->next_slot(), 2u);
}

TEST(KvmVcpuTest, EnomemWorkaroundFollowsTheVariablesPresence) {
    SKIP_WITHOUT_KVM();
    auto kvm = vstate::KvmContext::create();
    ASSERT_TRUE(kvm);
    auto vm = vstate::Vm::create(*kvm);
    ASSERT_TRUE(vm);
    ASSERT_TRUE(kvm::create_irqchip(vm->fd()));
    ::unsetenv("ZERP_ENOMEM_WORKAROUND");
    auto plain = vstate::Vcpu::create(0, *vm, devices::Bus{}, utils::EventFd::create().value());
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_FALSE(plain->enomem_workaround());
    ::setenv("ZERP_ENOMEM_WORKAROUND", "", 1);
    auto with = vstate::Vcpu::create(1, *vm, devices::Bus{}, utils::EventFd::create().value());
    ::unsetenv("ZERP_ENOMEM_WORKAROUND");
    ASSERT_TRUE(with) << with.error().text();
    EXPECT_TRUE(with->enomem_workaround());
}

}  // namespace
}  // namespace vmm::test

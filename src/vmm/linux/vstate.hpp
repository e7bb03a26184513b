#pragma once

// The KVM machine: the KVM device, the VM with its memory slots, and the vCPUs, each run on a
// thread of its own that turns KVM exits into bus accesses, pauses, resumes or its end.
// What to do on an exit is decided over a kvm_run record alone (handle_kvm_exit), and the vCPU's
// state machine over an injectable KVM_RUN (VcpuLoop), so both run without KVM.

#include <linux/kvm.h>
#include <pthread.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "devices/bus.hpp"
#include "vmm/cpuid/cpuid.hpp"
#include "vmm/x86_64/registers.hpp"
#include "vmm_base/memory/guest_memory.hpp"
#include "vmm_base/utils/channel.hpp"
#include "vmm_base/utils/eventfd.hpp"

namespace vmm::vstate {

struct VstateError {
    enum class Kind : std::uint8_t {
        // /dev/kvm cannot be opened.
        KvmOpen,
        KvmApiVersion,
        KvmCap,
        VmFd,
        GuestMSRs,
        NotEnoughMemorySlots,
        SetUserMemoryRegion,
        VmSetup,
        VcpuFd,
        CpuId,
        VcpuSetCpuid,
        MSRSConfiguration,
        REGSConfiguration,
        FPUConfiguration,
        SREGSConfiguration,
        LocalIntConfiguration,
        VcpuSpawn,
        SignalVcpu,
        VcpuTlsInit,
    };
    Kind kind;
    int os_error = 0;
    // KvmApiVersion: the version; KvmCap: the capability.
    int value = 0;
    // CpuId: the CPUID error's text; the five configuration kinds: the register error.
    std::string detail{};

    std::string text() const;
};

template <typename T>
using VstateResult = std::expected<T, VstateError>;

// The vCPU settings of the whole VM.
struct VcpuConfig {
    std::uint8_t vcpu_count = 1;
    bool ht_enabled = false;
    bool nested_enabled = false;
};

class KvmContext {
public:
    // Opens /dev/kvm and checks its API version and the capabilities this VMM needs.
    static VstateResult<KvmContext> create();
    // The same checks on an opened KVM device.
    static VstateResult<KvmContext> from_fd(base::Fd kvm);

    int fd() const { return kvm_.get(); }
    std::uint32_t max_memslots() const { return max_memslots_; }

private:
    KvmContext(base::Fd kvm, std::uint32_t max_memslots)
        : kvm_(std::move(kvm)), max_memslots_(max_memslots) {}
    base::Fd kvm_;
    std::uint32_t max_memslots_;
};

class Vm {
public:
    static VstateResult<Vm> create(const KvmContext& kvm);

    // One memory slot per region, in address order, then the TSS address.
    VstateResult<void> memory_init(const memory::GuestMemory& memory, std::uint32_t slot_limit);

    int fd() const { return vm_.get(); }
    std::size_t run_size() const { return run_size_; }
    const cpuid::CpuidList& supported_cpuid() const { return supported_cpuid_; }
    const std::vector<std::uint32_t>& supported_msrs() const { return supported_msrs_; }
    std::uint32_t next_slot() const { return next_slot_; }

private:
    Vm(base::Fd vm, std::size_t run_size) : vm_(std::move(vm)), run_size_(run_size) {}
    base::Fd vm_;
    std::size_t run_size_;
    cpuid::CpuidList supported_cpuid_;
    std::vector<std::uint32_t> supported_msrs_;
    std::uint32_t next_slot_ = 0;
};

// Stop ends the vCPU's thread without a report: the VMM is tearing the VM down.
enum class VcpuCommand : std::uint8_t { Pause = 0, Resume = 1, Stop = 2 };

struct VcpuStatus {
    enum class Kind : std::uint8_t { Paused = 0, Resumed = 1, Exited = 2 };
    Kind kind;
    std::uint8_t exit_code = 0;  // with Exited
    bool operator==(const VcpuStatus&) const = default;
};

using CommandChannel = utils::Channel<VcpuCommand>;
using StatusChannel = utils::Channel<VcpuStatus>;

// A vCPU's kvm_run area: the record, and the data it points into for port I/O.
class KvmRunArea {
public:
    KvmRunArea(std::uint8_t* base, std::size_t size) : base_(base), size_(size) {}
    kvm_run& run() const { return *reinterpret_cast<kvm_run*>(base_); }
    // The area's bytes at [offset, offset + length); empty when that is outside the area.
    std::span<std::uint8_t> bytes(std::uint64_t offset, std::uint64_t length) const;

private:
    std::uint8_t* base_;
    std::size_t size_;
};

// What a vCPU does after KVM_RUN returned.
struct VcpuEmulation {
    enum class Kind : std::uint8_t {
        // Run again.
        Handled,
        // Interrupted by a kick: look at the command channel.
        Interrupted,
        // The vCPU ends with exit_code.
        Stopped,
    };
    Kind kind;
    std::uint8_t exit_code = 0;
    bool operator==(const VcpuEmulation&) const = default;
};

// Acts on one KVM_RUN result (`run_error`: 0, or its errno) and the exit in `area`: port and
// MMIO accesses go to the buses (reads find 0xff in their data when nothing serves them), stops
// and failures are logged and end the vCPU.
VcpuEmulation handle_kvm_exit(int run_error, const KvmRunArea& area, const devices::Bus& pio,
                              const devices::Bus* mmio);

// A vCPU's state machine between its channels and KVM_RUN. `run` enters the guest once and
// returns 0 or the errno. Starts Paused.
class VcpuLoop {
public:
    using RunFunction = std::function<int()>;
    VcpuLoop(KvmRunArea area, RunFunction run, const devices::Bus& pio, const devices::Bus* mmio,
             const CommandChannel::Receiver& commands, const StatusChannel::Sender& status,
             bool enomem_workaround);
    // Runs until the vCPU ends: its exit code, or none when a Stop ended it.
    std::optional<std::uint8_t> run();

private:
    enum class Next : std::uint8_t { Run, Pause, Exit, Stop };
    Next handle_command(bool running, const CommandChannel::Received& received);

    KvmRunArea area_;
    RunFunction run_;
    const devices::Bus& pio_;
    const devices::Bus* mmio_;
    const CommandChannel::Receiver& commands_;
    const StatusChannel::Sender& status_;
    bool enomem_workaround_;
};

// Tells the VMM a vCPU ended: Exited(code) on the status channel, then 1 on the exit eventfd.
// A VMM already gone (the receiver dropped while tearing down) is not told, and that is no fault.
void report_vcpu_exit(std::uint8_t code, const StatusChannel::Sender& status, const utils::EventFd& exit_evt);

class VcpuHandle {
public:
    // Sends the command and kicks the vCPU thread out of KVM_RUN. A vCPU whose command end is
    // gone has ended already: nothing to tell it.
    VstateResult<void> send_event(VcpuCommand command) const;
    const StatusChannel::Receiver& status() const { return status_; }
    pthread_t thread() const { return thread_; }

    // The ends that the VMM keeps of a vCPU running on `thread`, which someone else joins.
    VcpuHandle(CommandChannel::Sender commands, StatusChannel::Receiver status, pthread_t thread)
        : commands_(std::move(commands)), status_(std::move(status)), thread_(thread) {}
    VcpuHandle(VcpuHandle&& other) noexcept;
    VcpuHandle& operator=(VcpuHandle&&) = delete;
    // A handle that owns its thread stops it (Stop and a kick) and joins it.
    ~VcpuHandle();

private:
    friend class Vcpu;
    struct Owned {};
    VcpuHandle(CommandChannel::Sender commands, StatusChannel::Receiver status, pthread_t thread, Owned)
        : commands_(std::move(commands)), status_(std::move(status)), thread_(thread), joinable_(true) {}

    CommandChannel::Sender commands_;
    StatusChannel::Receiver status_;
    pthread_t thread_;
    bool joinable_ = false;
};

// A hold on the process-wide handler of the vCPU kick signal (SIGRTMIN), which sets the calling
// thread's vCPU's immediate_exit so that its KVM_RUN returns EINTR. The first hold of the process
// installs it (SA_RESTART, so other threads' system calls are not cut short) and keeps the
// disposition it replaces: on a thread without a vCPU the signal goes on to that handler. The
// last hold to go restores that disposition.
class KickHandlerHold {
public:
    KickHandlerHold(KickHandlerHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    KickHandlerHold& operator=(KickHandlerHold&&) = delete;
    ~KickHandlerHold();

private:
    friend VstateResult<KickHandlerHold> hold_kick_handler();
    KickHandlerHold() = default;
    bool held_ = true;
};
// SignalVcpu with the errno of sigaction when the handler cannot be installed.
VstateResult<KickHandlerHold> hold_kick_handler();

// From now on a broken invariant met on a vCPU thread (fatal) ends that vCPU as a failed one (code
// 1: the VMM stops the VM) instead of the process: for processes that outlive their VMs.
void contain_vcpu_faults();
// Whether contain_vcpu_faults was called: the process outlives its VMs. Safe in a signal handler.
bool vcpu_faults_contained();

// The kvm_run area the kick handler reaches on the calling thread (none: nullptr). A vCPU thread
// binds its own; tests bind a fake one.
void bind_kick_target(kvm_run* run);

class Vcpu {
public:
    // Whether Vcpu::configure installs the 64-bit boot state (off when firmware starts the guest).
    enum class BootState : bool { Skip, Install };

    static VstateResult<Vcpu> create(std::uint8_t index, const Vm& vm, devices::Bus pio,
                                     utils::EventFd exit_evt);
    Vcpu(Vcpu&&) noexcept;
    Vcpu& operator=(Vcpu&&) = delete;
    ~Vcpu();

    VstateResult<void> configure(const memory::GuestMemory& memory, std::uint64_t entry_address,
                                 const VcpuConfig& config, BootState boot_state,
                                 const cpuid::HostCpuid& host = cpuid::native_host_cpuid());
    // A vCPU over a descriptor and a mapped run area made elsewhere (the Vcpu unmaps the area):
    // lets the thread and its channels run over a stand-in for KVM.
    static Vcpu from_parts(std::uint8_t index, base::Fd fd, std::uint8_t* run, std::size_t run_size,
                           devices::Bus pio, utils::EventFd exit_evt);

    void set_mmio_bus(devices::Bus bus) { mmio_ = std::move(bus); }
    // Starts the vCPU's thread ("qv_vcpu {index}"), which owns the vCPU from then on and
    // destroys it when it ends; Paused until its first Resume. The handle joins the thread.
    static VstateResult<VcpuHandle> start_threaded(Vcpu vcpu);

    std::uint8_t index() const { return index_; }
    int fd() const { return fd_.get(); }
    const cpuid::CpuidList& cpuid() const { return cpuid_; }
    bool enomem_workaround() const { return enomem_workaround_; }

private:
    Vcpu(std::uint8_t index, base::Fd fd, std::uint8_t* run, std::size_t run_size, devices::Bus pio,
         utils::EventFd exit_evt);
    static void* thread_main(void* argument);
    static void fail_thread(std::string_view message);
    void run_thread();

    std::uint8_t index_;
    base::Fd fd_;
    std::uint8_t* run_;
    std::size_t run_size_;
    cpuid::CpuidList cpuid_;
    std::vector<std::uint32_t> msrs_;
    devices::Bus pio_;
    std::optional<devices::Bus> mmio_;
    utils::EventFd exit_evt_;
    CommandChannel::Sender command_sender_;
    CommandChannel::Receiver commands_;
    StatusChannel::Sender status_;
    StatusChannel::Receiver status_receiver_;
    bool enomem_workaround_ = false;
};

}  // namespace vmm::vstate

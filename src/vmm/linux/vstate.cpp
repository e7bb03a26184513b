/*
 * Drives KVM from opening /dev/kvm to the end of each vCPU thread. A KvmContext checks the host, a
 * Vm takes the guest's memory, and a Vcpu is created from the Vm, configured, then moved to its
 * own thread by start_threaded, which returns a VcpuHandle. The thread waits for Resume, then
 * alternates KVM_RUN with serving exits on the device buses. Commands and statuses travel over two
 * channels, and SIGRTMIN kicks a running vCPU out of KVM_RUN. A kick handler hold must be live
 * while kicks are sent, since that signal's default action ends the process.
 */
#include "vmm/linux/vstate.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "vmm_base/kvm/kvm.hpp"
#include "vmm_base/logging.hpp"

namespace vmm::vstate {
namespace {

constexpr std::string_view kTarget = "vmm::linux::vstate";
// Used when KVM reports no positive slot count of its own.
constexpr std::uint32_t kDefaultMemslots = 32;

// The running vCPU's kvm_run, for the kick handler. Initial-exec TLS: safe to touch from a signal
// handler.
__attribute__((tls_model("initial-exec"))) thread_local kvm_run* current_run = nullptr;

// The kick signal's disposition before this VMM's handler replaced it; written while no handler
// of ours is installed.
struct sigaction replaced_kick {};
// Guards kick_holds and the swapping of the signal's disposition. The handler itself does not take
// it, since a signal handler must not lock a mutex.
std::mutex kick_mutex;
// Number of live holds: going from 0 to 1 installs the handler, going from 1 to 0 puts the earlier
// disposition back.
int kick_holds = 0;

// Read once as a vCPU thread starts, so setting it affects only threads started later.
std::atomic<bool> faults_contained{false};

// Runs in signal context on whichever thread got SIGRTMIN, and tells a vCPU thread from others by
// its thread-local current_run.
void kick_handler(int signal, siginfo_t* info, void* context) {
    if (kvm_run* run = current_run; run != nullptr) {
        // Interrupting the system call is not enough: a kick that lands just before KVM_RUN would
        // be lost. With this flag set, the next KVM_RUN returns EINTR at once.
        __atomic_store_n(&run->immediate_exit, 1, __ATOMIC_SEQ_CST);
        return;
    }
    // Not a vCPU thread: the signal is for whoever handled it before.
    if ((replaced_kick.sa_flags & SA_SIGINFO) != 0) {
        if (replaced_kick.sa_sigaction != nullptr) replaced_kick.sa_sigaction(signal, info, context);
    } else if (replaced_kick.sa_handler != SIG_DFL && replaced_kick.sa_handler != SIG_IGN) {
        replaced_kick.sa_handler(signal);
    }
}

VstateError error(VstateError::Kind kind, int os_error = 0) {
    return VstateError{.kind = kind, .os_error = os_error};
}

// Indexed by the value of VstateError::Kind, so entries must follow the enumerators' order.
constexpr const char* kKindNames[] = {
    "KvmOpen",
    "KvmApiVersion",
    "KvmCap",
    "VmFd",
    "GuestMSRs",
    "NotEnoughMemorySlots",
    "SetUserMemoryRegion",
    "VmSetup",
    "VcpuFd",
    "CpuId",
    "VcpuSetCpuid",
    "MSRSConfiguration",
    "REGSConfiguration",
    "FPUConfiguration",
    "SREGSConfiguration",
    "LocalIntConfiguration",
    "VcpuSpawn",
    "SignalVcpu",
    "VcpuTlsInit",
};
// Compares the count only; a reordered enumerator would still compile and print a wrong name.
static_assert(std::size(kKindNames) == static_cast<std::size_t>(VstateError::Kind::VcpuTlsInit) + 1);

}  // namespace

// Picks the most specific cause available: for most kinds `detail` wins over os_error, and with
// neither the bare kind name is printed.
std::string VstateError::text() const {
    if (kind == Kind::KvmOpen) return "Error creating the Kvm object: " + os_error_text(os_error);
    std::string text = kKindNames[static_cast<std::size_t>(kind)];
    // The version or capability KVM answered, or why it could not be asked.
    if ((kind == Kind::KvmApiVersion || kind == Kind::KvmCap) && os_error != 0)
        return text + "(" + os_error_text(os_error) + ")";
    // Here os_error is 0, so KVM did answer: `value` is the API version it gave, or the number of
    // the capability it lacks.
    if (kind == Kind::KvmApiVersion || kind == Kind::KvmCap) return text + "(" + std::to_string(value) + ")";
    if (!detail.empty()) return text + "(" + detail + ")";
    if (os_error != 0) return text + "(" + os_error_text(os_error) + ")";
    return text;
}

VstateResult<KvmContext> KvmContext::create() {
    const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error(VstateError::Kind::KvmOpen, errno));
    return from_fd(base::Fd(fd));
}

// Takes over an open /dev/kvm descriptor and accepts it only with the expected API version and the
// capabilities the rest of the VMM relies on.
VstateResult<KvmContext> KvmContext::from_fd(base::Fd kvm) {
    auto version = kvm::get_api_version(kvm.get());
    if (!version) return std::unexpected(error(VstateError::Kind::KvmApiVersion, version.error()));
    if (*version != kvm::kApiVersion) {
        return std::unexpected(VstateError{.kind = VstateError::Kind::KvmApiVersion, .value = *version});
    }
    for (unsigned capability :
         {kvm::kCapIrqchip, kvm::kCapIoeventfd, kvm::kCapIrqfd, kvm::kCapUserMemory, kvm::kCapSetTssAddr}) {
        auto present = kvm::check_extension(kvm.get(), capability);
        // KVM answers 0 for a capability it lacks, so both a failed query and a zero count as
        // missing; os_error stays 0 in the second case to tell them apart.
        if (!present || *present <= 0) {
            return std::unexpected(VstateError{.kind = VstateError::Kind::KvmCap,
                                               .os_error = present ? 0 : present.error(),
                                               .value = static_cast<int>(capability)});
        }
    }
    // Unlike the checks above, a failed query is no error here and falls back to the default.
    auto slots = kvm::check_extension(kvm.get(), kvm::kCapNrMemslots);
    const std::uint32_t max_memslots =
        slots && *slots > 0 ? static_cast<std::uint32_t>(*slots) : kDefaultMemslots;
    return KvmContext(std::move(kvm), max_memslots);
}

// Collects what the vCPUs will need later, so that Vcpu::create can work from the Vm alone: the
// size of the run area, the supported CPUID and the MSR list.
VstateResult<Vm> Vm::create(const KvmContext& kvm) {
    auto vm_fd = kvm::create_vm(kvm.fd());
    if (!vm_fd) return std::unexpected(error(VstateError::Kind::VmFd, vm_fd.error()));
    // Owned at once, so the returns below do not leak the VM descriptor.
    base::Fd vm_owner(*vm_fd);
    auto run_size = kvm::get_vcpu_mmap_size(kvm.fd());
    if (!run_size) return std::unexpected(error(VstateError::Kind::VmFd, run_size.error()));
    Vm vm(std::move(vm_owner), *run_size);
    auto cpuid = kvm::get_supported_cpuid(kvm.fd());
    if (!cpuid) return std::unexpected(error(VstateError::Kind::VmFd, cpuid.error()));
    vm.supported_cpuid_ = std::move(*cpuid);
    auto msrs = kvm::get_msr_index_list(kvm.fd());
    if (!msrs) return std::unexpected(error(VstateError::Kind::GuestMSRs, msrs.error()));
    vm.supported_msrs_ = std::move(*msrs);
    return vm;
}

// Gives each guest memory region one KVM slot that maps its guest-physical range onto host memory.
// The host mapping must outlive the VM's use of it, because KVM keeps the address and does not
// copy the contents.
VstateResult<void> Vm::memory_init(const memory::GuestMemory& memory, std::uint32_t slot_limit) {
    // Tested before the first slot is set, so a refusal leaves the VM unchanged.
    if (memory.region_count() > slot_limit) {
        return std::unexpected(error(VstateError::Kind::NotEnoughMemorySlots));
    }
    for (const auto& region : memory.regions()) {
        kvm_userspace_memory_region slot{};
        slot.slot = next_slot_;
        slot.flags = 0;
        slot.guest_phys_addr = region.start();
        slot.memory_size = region.size();
        slot.userspace_addr = reinterpret_cast<std::uint64_t>(region.host());
        if (auto set = kvm::set_user_memory_region(fd(), slot); !set) {
            return std::unexpected(error(VstateError::Kind::SetUserMemoryRegion, set.error()));
        }
        // Advanced only after success. With three regions on a fresh counter n, the slots are n,
        // n+1 and n+2.
        ++next_slot_;
    }
    // KVM uses three pages from here, up to 0xfffc0000, so neither guest memory nor a device
    // window may overlap them.
    if (auto tss = kvm::set_tss_address(fd(), 0xfffbd000); !tss) {
        return std::unexpected(error(VstateError::Kind::VmSetup, tss.error()));
    }
    return {};
}

// Returns a view into the run area, or an empty span when the range does not fit.
std::span<std::uint8_t> KvmRunArea::bytes(std::uint64_t offset, std::uint64_t length) const {
    // Subtracting avoids the overflow that offset + length could have. In an area of 12288 bytes,
    // offset 4096 with length 8192 just fits, and length 8193 is refused.
    if (offset > size_ || length > size_ - offset) return {};
    return {base_ + offset, length};
}

// Serves one return from KVM_RUN and says whether to run on, look for a command or stop with an
// exit code. Requested halts and shutdowns give code 0, failures give 1. `mmio` may be null:
// writes are then dropped and reads give all ones.
VcpuEmulation handle_kvm_exit(int run_error, const KvmRunArea& area, const devices::Bus& pio,
                              const devices::Bus* mmio) {
    using Kind = VcpuEmulation::Kind;
    // A transient refusal: reported as handled so that the loop simply enters the guest again.
    if (run_error == EAGAIN) return {Kind::Handled};
    if (run_error == EINTR) return {Kind::Interrupted};
    if (run_error != 0) {
        log_error(kTarget, "Failure during vcpu run: {}", os_error_text(run_error));
        return {Kind::Stopped, 1};
    }
    // Read only after the error checks, since exit_reason describes an exit only when KVM_RUN
    // succeeded.
    kvm_run& run = area.run();
    switch (run.exit_reason) {
        case KVM_EXIT_IO: {
            const auto& io = run.io;
            // The size is widened before multiplying. Four items of 2 bytes need 8 bytes from
            // data_offset.
            const auto data = area.bytes(io.data_offset, static_cast<std::uint64_t>(io.size) * io.count);
            if (data.empty() && io.count != 0) {
                log_error(kTarget, "Unexpected exit reason on vcpu run: IO outside the run area");
                return {Kind::Stopped, 1};
            }
            // A string instruction moves `count` items of `size` bytes through one exit.
            for (std::uint32_t i = 0; i < io.count; ++i) {
                // With 2-byte items, item 2 covers bytes 4 and 5. Each item is a separate access
                // to the same port, in order.
                const auto item = data.subspan(static_cast<std::size_t>(i) * io.size, io.size);
                if (io.direction == KVM_EXIT_IO_IN) {
                    // What nothing serves reads as all ones, not as the previous exit's bytes.
                    std::memset(item.data(), 0xff, item.size());
                    // Data left in the run area reaches the guest when KVM_RUN is next entered,
                    // which completes the IN.
                    pio.read(0, io.port, item);
                } else {
                    pio.write(0, io.port, item);
                }
            }
            return {Kind::Handled};
        }
        case KVM_EXIT_MMIO: {
            auto& access = run.mmio;
            // The length is capped at the exit's data array, so the span cannot reach past it.
            const std::size_t length = std::min<std::size_t>(access.len, sizeof(access.data));
            const std::span<std::uint8_t> data(access.data, length);
            if (access.is_write) {
                if (mmio != nullptr) mmio->write(0, access.phys_addr, data);
            } else {
                std::memset(data.data(), 0xff, data.size());
                if (mmio != nullptr) mmio->read(0, access.phys_addr, data);
            }
            return {Kind::Handled};
        }
        case KVM_EXIT_HLT:
            log_info(kTarget, "Received KVM_EXIT_HLT signal");
            return {Kind::Stopped, 0};
        case KVM_EXIT_SHUTDOWN:
            log_info(kTarget, "Received KVM_EXIT_SHUTDOWN signal");
            return {Kind::Stopped, 0};
        case KVM_EXIT_SYSTEM_EVENT:
            // The type changes only what is logged; each system event ends the vCPU with code 0.
            switch (run.system_event.type) {
                case KVM_SYSTEM_EVENT_SHUTDOWN:
                    log_info(kTarget, "Received KVM_SYSTEM_EVENT_SHUTDOWN");
                    break;
                case KVM_SYSTEM_EVENT_RESET:
                    log_info(kTarget, "Received KVM_SYSTEM_EVENT_RESET");
                    break;
                default:
                    log_error(kTarget, "Received an unexpected System Event: {}", run.system_event.type);
                    break;
            }
            return {Kind::Stopped, 0};
        case KVM_EXIT_INTERNAL_ERROR:
            log_error(kTarget, "Received KVM_EXIT_INTERNAL_ERROR signal");
            return {Kind::Stopped, 1};
        case KVM_EXIT_FAIL_ENTRY:
            log_error(kTarget, "Received KVM_EXIT_FAIL_ENTRY signal: reason={}, vcpu={}",
                      run.fail_entry.hardware_entry_failure_reason, run.fail_entry.cpu);
            return {Kind::Stopped, 1};
        default:
            log_error(kTarget, "Unexpected exit reason on vcpu run: {}", run.exit_reason);
            return {Kind::Stopped, 1};
    }
}

VcpuLoop::VcpuLoop(KvmRunArea area, RunFunction run, const devices::Bus& pio, const devices::Bus* mmio,
                   const CommandChannel::Receiver& commands, const StatusChannel::Sender& status,
                   bool enomem_workaround)
    : area_(area),
      run_(std::move(run)),
      pio_(pio),
      mmio_(mmio),
      commands_(commands),
      status_(status),
      enomem_workaround_(enomem_workaround) {}

// Turns a channel result into the loop's next step and answers Pause and Resume on the status
// channel. `running` is the state before the command: without one, a running vCPU goes on and a
// paused one stays paused.
VcpuLoop::Next VcpuLoop::handle_command(bool running, const CommandChannel::Received& received) {
    using Status = CommandChannel::Status;
    switch (received.status) {
        case Status::Closed:
            // The handle's sending end is gone without a Stop; run() turns this into exit code 1.
            return Next::Exit;
        case Status::Empty:
        case Status::Timeout:
            return running ? Next::Run : Next::Pause;
        case Status::Value:
            break;
    }
    // A status nobody receives means the VMM is being torn down: the thread ends quietly.
    switch (*received.value) {
        case VcpuCommand::Stop:
            return Next::Stop;
        case VcpuCommand::Resume:
            // Answered even when already running, so a sender waiting for Resumed is not left
            // hanging.
            if (!status_.send(VcpuStatus{VcpuStatus::Kind::Resumed})) return Next::Stop;
            return Next::Run;
        case VcpuCommand::Pause:
            if (!running) return Next::Pause;  // already paused: no answer
            if (!status_.send(VcpuStatus{VcpuStatus::Kind::Paused})) return Next::Stop;
            return Next::Pause;
    }
    return Next::Stop;
}

// Runs until the vCPU ends. An empty result means it was told to stop and there is nothing to
// report; a value is the exit code to pass on.
std::optional<std::uint8_t> VcpuLoop::run() {
    // Starts paused, so no guest code runs before the first Resume.
    Next next = Next::Pause;
    while (true) {
        if (next == Next::Stop) return std::nullopt;
        if (next == Next::Exit) return 1;
        if (next == Next::Pause) {
            // Blocks until a command arrives, so a paused vCPU uses no CPU time.
            next = handle_command(false, commands_.recv());
            continue;
        }
        if (enomem_workaround_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const VcpuEmulation emulation = handle_kvm_exit(run_(), area_, pio_, mmio_);
        switch (emulation.kind) {
            // `next` is still Run here, so the loop goes straight back into the guest.
            case VcpuEmulation::Kind::Handled:
                break;
            case VcpuEmulation::Kind::Interrupted:
                // Cleared before looking for a command. The sender queues the command before it
                // kicks, so a kick after this line sets the flag again and its command is found on
                // the next round; clearing later could wipe out that kick.
                __atomic_store_n(&area_.run().immediate_exit, 0, __ATOMIC_SEQ_CST);
                // Must not block: a kick may find no command, for instance when a Resume was
                // already taken by the blocking receive above. The vCPU then continues.
                next = handle_command(true, commands_.try_recv());
                break;
            case VcpuEmulation::Kind::Stopped:
                return emulation.exit_code;
        }
    }
}

// Sends the status first, so whoever wakes on the event finds Exited already queued. With no
// status receiver left, the event is not written either.
void report_vcpu_exit(std::uint8_t code, const StatusChannel::Sender& status,
                      const utils::EventFd& exit_evt) {
    if (!status.send(VcpuStatus{VcpuStatus::Kind::Exited, code})) return;
    if (auto written = exit_evt.write(1); !written) {
        log_error(kTarget, "Failed signaling vcpu exit event: {}", os_error_text(written.error()));
    }
}

// Queues the command, then kicks the thread so that a running vCPU leaves KVM_RUN to read it.
// Success means delivered, not carried out; the answer comes as a status.
VstateResult<void> VcpuHandle::send_event(VcpuCommand command) const {
    // A closed channel means the vCPU has dropped its receiver, so there is nothing left to
    // command and this counts as success.
    if (!commands_.send(command)) return {};
    if (const int result = ::pthread_kill(thread_, SIGRTMIN); result != 0) {
        return std::unexpected(error(VstateError::Kind::SignalVcpu, result));
    }
    return {};
}

// Clears joinable_ in the source, so only the new handle stops and joins the thread.
VcpuHandle::VcpuHandle(VcpuHandle&& other) noexcept
    : commands_(std::move(other.commands_)),
      status_(std::move(other.status_)),
      thread_(other.thread_),
      joinable_(std::exchange(other.joinable_, false)) {}

// Blocks until the thread has ended. The thread owns its Vcpu, so the run area is unmapped by the
// time this returns.
VcpuHandle::~VcpuHandle() {
    if (!joinable_) return;
    // The command first: a kick then finds it after KVM_RUN returns, a waiting vCPU receives it.
    (void)commands_.send(VcpuCommand::Stop);
    (void)::pthread_kill(thread_, SIGRTMIN);
    ::pthread_join(thread_, nullptr);
}

// The last hold to go restores the disposition saved by the first; the others only lower the
// count.
KickHandlerHold::~KickHandlerHold() {
    if (!held_) return;
    std::lock_guard lock(kick_mutex);
    if (--kick_holds == 0) (void)::sigaction(SIGRTMIN, &replaced_kick, nullptr);
}

// Installs the handler for the first hold and only counts further ones. Two VMMs in a process thus
// share one handler, and it stays until both have let go.
VstateResult<KickHandlerHold> hold_kick_handler() {
    std::lock_guard lock(kick_mutex);
    if (kick_holds == 0) {
        struct sigaction action {};
        action.sa_sigaction = kick_handler;
        // SA_SIGINFO supplies the arguments that a chained handler may need. SA_RESTART spares
        // other threads' restartable system calls, while KVM_RUN still returns EINTR.
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        struct sigaction replaced {};
        if (::sigaction(SIGRTMIN, nullptr, &replaced) != 0)
            return std::unexpected(error(VstateError::Kind::SignalVcpu, errno));
        // Another VMM's hold on this handler left over (it can only be ours): nothing to chain.
        if ((replaced.sa_flags & SA_SIGINFO) != 0 && replaced.sa_sigaction == kick_handler) {
            replaced = {};
            replaced.sa_handler = SIG_DFL;
        }
        // Saved before the handler is installed, because a signal may run it at once and it reads
        // this without a lock.
        replaced_kick = replaced;
        if (::sigaction(SIGRTMIN, &action, nullptr) != 0)
            return std::unexpected(error(VstateError::Kind::SignalVcpu, errno));
    }
    // Counted only after success, so a failed install is tried again by the next caller.
    ++kick_holds;
    return KickHandlerHold();
}

// Affects the calling thread only; null makes it an ordinary thread to the handler again.
void bind_kick_target(kvm_run* run) { current_run = run; }

void contain_vcpu_faults() { faults_contained.store(true); }
bool vcpu_faults_contained() { return faults_contained.load(); }

Vcpu::Vcpu(std::uint8_t index, base::Fd fd, std::uint8_t* run, std::size_t run_size, devices::Bus pio,
           utils::EventFd exit_evt)
    : index_(index),
      fd_(std::move(fd)),
      run_(run),
      run_size_(run_size),
      pio_(std::move(pio)),
      exit_evt_(std::move(exit_evt)) {
    // The Vcpu starts out with both ends of both channels; start_threaded later takes the command
    // sender and the status receiver for the handle.
    auto [command_sender, commands] = CommandChannel::create();
    command_sender_ = std::move(command_sender);
    commands_ = std::move(commands);
    auto [status, status_receiver] = StatusChannel::create();
    status_ = std::move(status);
    status_receiver_ = std::move(status_receiver);
}

// Nulling the source's run_ passes on the duty to unmap. The mapping keeps its address, so
// pointers into it stay valid across the move.
Vcpu::Vcpu(Vcpu&& other) noexcept
    : index_(other.index_),
      fd_(std::move(other.fd_)),
      run_(std::exchange(other.run_, nullptr)),
      run_size_(other.run_size_),
      cpuid_(std::move(other.cpuid_)),
      msrs_(std::move(other.msrs_)),
      pio_(std::move(other.pio_)),
      mmio_(std::move(other.mmio_)),
      exit_evt_(std::move(other.exit_evt_)),
      command_sender_(std::move(other.command_sender_)),
      commands_(std::move(other.commands_)),
      status_(std::move(other.status_)),
      status_receiver_(std::move(other.status_receiver_)),
      enomem_workaround_(other.enomem_workaround_) {}

// Takes ownership of `run`, which must be an mmap mapping of run_size bytes because the destructor
// unmaps it.
Vcpu Vcpu::from_parts(std::uint8_t index, base::Fd fd, std::uint8_t* run, std::size_t run_size,
                      devices::Bus pio, utils::EventFd exit_evt) {
    return Vcpu(index, std::move(fd), run, run_size, std::move(pio), std::move(exit_evt));
}

Vcpu::~Vcpu() {
    if (run_ == nullptr) return;
    // Unbinds before unmapping, or a late kick on this thread would write to memory that is gone.
    // It works only on the bound thread, as current_run is thread-local.
    if (current_run == reinterpret_cast<kvm_run*>(run_)) current_run = nullptr;
    ::munmap(run_, run_size_);
}

// Makes the vCPU and maps the run area through which KVM reports its exits. The registers are left
// to configure.
VstateResult<Vcpu> Vcpu::create(std::uint8_t index, const Vm& vm, devices::Bus pio, utils::EventFd exit_evt) {
    auto vcpu_fd = kvm::create_vcpu(vm.fd(), index);
    if (!vcpu_fd) return std::unexpected(error(VstateError::Kind::VcpuFd, vcpu_fd.error()));
    base::Fd fd(*vcpu_fd);
    // Must be a shared mapping, since the kernel and this process exchange data through the same
    // pages.
    void* run = ::mmap(nullptr, vm.run_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (run == MAP_FAILED) return std::unexpected(error(VstateError::Kind::VcpuFd, errno));
    Vcpu vcpu(index, std::move(fd), static_cast<std::uint8_t*>(run), vm.run_size(), std::move(pio),
              std::move(exit_evt));
    // Each vCPU keeps its own copy, because configure filters it for that vCPU's index.
    vcpu.cpuid_ = vm.supported_cpuid();
    vcpu.msrs_ = vm.supported_msrs();
    // Only the variable's presence counts, so a value of 0 turns it on as well.
    if (std::getenv("ZERP_ENOMEM_WORKAROUND") != nullptr) {
        vcpu.enomem_workaround_ = true;
        log_debug(kTarget, "Enabling ENOMEM workaround");
    }
    return vcpu;
}

// Sets the CPUID table and, unless the boot state is skipped, the MSRs, general registers, FPU,
// special registers and local APIC. Returns at the first failure, leaving earlier settings in
// place.
VstateResult<void> Vcpu::configure(const memory::GuestMemory& memory, std::uint64_t entry_address,
                                   const VcpuConfig& config, BootState boot_state,
                                   const cpuid::HostCpuid& host) {
    using Kind = VstateError::Kind;
    auto spec =
        cpuid::VmSpec::create(host, index_, config.vcpu_count, config.ht_enabled, config.nested_enabled);
    if (!spec) return std::unexpected(VstateError{.kind = Kind::CpuId, .detail = spec.error().text()});
    // Edits cpuid_ in place; the result goes to KVM just below.
    if (auto filtered = cpuid::filter_cpuid(cpuid_, *spec, host); !filtered) {
        log_error(kTarget, "Failure in configuring CPUID for vcpu {}: {}", index_, filtered.error().text());
        return std::unexpected(VstateError{.kind = Kind::CpuId, .detail = filtered.error().text()});
    }
    if (auto set = kvm::set_cpuid2(fd(), cpuid_); !set)
        return std::unexpected(error(Kind::VcpuSetCpuid, set.error()));
    // The caller wants no boot registers, so the entry address and guest memory go unused.
    if (boot_state == BootState::Skip) return {};

    using RegisterKind = x86_64::RegisterError::Kind;
    // Wraps a register error as text in `detail`, so each step names both its stage and the failed
    // call.
    auto register_error = [](Kind kind, RegisterKind register_kind, int os_error) {
        return std::unexpected(
            VstateError{.kind = kind,
                        .detail = x86_64::RegisterError{.kind = register_kind, .os_error = os_error}.text()});
    };

    const auto msrs = x86_64::boot_msrs();
    auto written = kvm::set_msrs(fd(), msrs);
    if (!written)
        return register_error(Kind::MSRSConfiguration, RegisterKind::SetModelSpecificRegisters,
                              written.error());
    // KVM stops at the first MSR it rejects and returns how many it set, so a short count is a
    // failure without an errno.
    if (*written != msrs.size()) {
        return register_error(Kind::MSRSConfiguration, RegisterKind::SetModelSpecificRegistersCount, 0);
    }
    if (auto set = kvm::set_regs(fd(), x86_64::boot_regs(entry_address)); !set) {
        return register_error(Kind::REGSConfiguration, RegisterKind::SetBaseRegisters, set.error());
    }
    if (auto set = kvm::set_fpu(fd(), x86_64::boot_fpu()); !set) {
        return register_error(Kind::FPUConfiguration, RegisterKind::SetFPURegisters, set.error());
    }
    // Read, adjusted and written back, so fields that setup_sregs leaves alone keep KVM's values.
    auto sregs = kvm::get_sregs(fd());
    if (!sregs)
        return register_error(Kind::SREGSConfiguration, RegisterKind::GetStatusRegisters, sregs.error());
    if (auto tables = x86_64::setup_sregs(memory, *sregs); !tables) {
        return std::unexpected(
            VstateError{.kind = Kind::SREGSConfiguration, .detail = tables.error().text()});
    }
    if (auto set = kvm::set_sregs(fd(), *sregs); !set) {
        return register_error(Kind::SREGSConfiguration, RegisterKind::SetStatusRegisters, set.error());
    }
    // Same pattern as above: only what set_lint changes differs from the state KVM set up.
    auto lapic = kvm::get_lapic(fd());
    if (!lapic) return register_error(Kind::LocalIntConfiguration, RegisterKind::GetLapic, lapic.error());
    x86_64::set_lint(*lapic);
    if (auto set = kvm::set_lapic(fd(), *lapic); !set) {
        return register_error(Kind::LocalIntConfiguration, RegisterKind::SetLapic, set.error());
    }
    return {};
}

namespace {

// What start_threaded passes to the new thread. It lives on the heap because pthread_create
// carries a single pointer.
struct ThreadStart {
    std::unique_ptr<Vcpu> vcpu;
    std::string name;
    utils::Channel<bool>::Sender ready;
};

}  // namespace

namespace {
// The vCPU of the calling thread, for fail_thread.
thread_local Vcpu* current_vcpu = nullptr;
}  // namespace

// Fatal-error hook of a vCPU thread: reports exit code 1 like an ordinary failed exit and ends
// this thread instead of the process. It does not return.
void Vcpu::fail_thread(std::string_view message) {
    log_error(kTarget, "vCPU failed: {}", message);
    if (Vcpu* vcpu = current_vcpu; vcpu != nullptr) report_vcpu_exit(1, vcpu->status_, vcpu->exit_evt_);
    // Unwinds the thread: the locks on the way are released and the thread's Vcpu is destroyed.
    ::pthread_exit(nullptr);
}

// Takes over the start data, binds the thread to its vCPU, reports readiness and runs the vCPU
// until it is stopped.
void* Vcpu::thread_main(void* argument) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    // The thread owns its vCPU: it is destroyed here, on this thread, when the thread ends.
    const std::unique_ptr<Vcpu> vcpu = std::move(start->vcpu);
    ::pthread_setname_np(::pthread_self(), start->name.c_str());
    // Kicks must reach this thread whatever mask the starting thread had.
    sigset_t kick;
    sigemptyset(&kick);
    sigaddset(&kick, SIGRTMIN);
    ::pthread_sigmask(SIG_UNBLOCK, &kick, nullptr);
    // A thread serves one vCPU; if one is already bound, the starter is told and returns
    // VcpuTlsInit.
    if (current_run != nullptr) {
        (void)start->ready.send(false);
        return nullptr;
    }
    // Bound before readiness is reported, so a kick sent as soon as start_threaded returns already
    // finds its target.
    current_run = reinterpret_cast<kvm_run*>(vcpu->run_);
    current_vcpu = vcpu.get();
    if (faults_contained.load()) set_thread_fatal_hook(&Vcpu::fail_thread);
    if (!start->ready.send(true)) return nullptr;  // the starter is gone
    // Frees the start data now; otherwise it would last as long as the thread.
    start.reset();
    vcpu->run_thread();
    return nullptr;
}

// Runs the loop on this vCPU's own area, buses and channels, and reports the exit code if there is
// one.
void Vcpu::run_thread() {
    VcpuLoop loop(
        KvmRunArea(run_, run_size_),
        [this] {
            // Gives 0 or the errno, the form handle_kvm_exit expects as run_error.
            const auto entered = kvm::run(fd());
            return entered ? 0 : entered.error();
        },
        pio_, mmio_ ? &*mmio_ : nullptr, commands_, status_, enomem_workaround_);
    const auto code = loop.run();
    // Stopped on command: the owner already knows, so no exit is reported.
    if (!code) return;
    report_vcpu_exit(*code, status_, exit_evt_);
    // Exited for good: the thread waits for the VMM to stop it (or to drop its commands).
    while (true) {
        // Pause and Resume are taken and ignored from here on; a Stop or a closed channel ends the
        // thread.
        const auto received = commands_.recv();
        if (!received.value || *received.value == VcpuCommand::Stop) return;
    }
}

// Moves the vCPU to a new thread and returns once that thread is bound and ready to take commands.
// The vCPU is still paused then.
VstateResult<VcpuHandle> Vcpu::start_threaded(Vcpu vcpu) {
    // Both ends are taken out before the Vcpu is moved into the start data below.
    CommandChannel::Sender commands = std::move(vcpu.command_sender_);
    StatusChannel::Receiver status = std::move(vcpu.status_receiver_);
    // Thread names are limited to 15 characters; the longest here, "qv_vcpu 255", has 11.
    const std::string name = "qv_vcpu " + std::to_string(vcpu.index_);
    auto [ready_sender, ready] = utils::Channel<bool>::create();
    auto start = std::make_unique<ThreadStart>(ThreadStart{
        .vcpu = std::make_unique<Vcpu>(std::move(vcpu)), .name = name, .ready = std::move(ready_sender)});

    pthread_t thread{};
    // On failure `start` still owns everything, so the vCPU is destroyed here on return.
    if (const int result = ::pthread_create(&thread, nullptr, &Vcpu::thread_main, start.get()); result != 0) {
        return std::unexpected(error(VstateError::Kind::VcpuSpawn, result));
    }
    (void)start.release();  // the thread took it
    // Waits for the thread's answer. No value, or false, means that it did not get as far as
    // running, and it is joined before the error is returned.
    const auto readiness = ready.recv();
    if (!readiness.value || !*readiness.value) {
        ::pthread_join(thread, nullptr);
        return std::unexpected(error(VstateError::Kind::VcpuTlsInit));
    }
    return VcpuHandle(std::move(commands), std::move(status), thread, VcpuHandle::Owned{});
}

}  // namespace vmm::vstate

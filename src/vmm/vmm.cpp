/*
 * Brings a VM's vCPU threads up, waits for the guest's end on an eventfd and takes the VM down.
 * start_vcpus stores each handle in the Vmm and ends in resume_vcpus, which lets the guest run. A
 * later write to the eventfd leads the event loop to process, which picks the code through
 * choose_exit_code. In Process mode control then ends inside stop; in EventLoop mode the code is
 * kept, the loop is stopped and the caller finishes the teardown.
 */
#include "vmm/vmm.hpp"

#include <unistd.h>

#include <chrono>
#include <iterator>

#include "vmm_base/logging.hpp"

namespace vmm {
namespace {

constexpr std::string_view kTarget = "vmm";
constexpr auto kResumeTimeout = std::chrono::seconds(1);

// Indexed by VmmError::Kind, so the order must follow the enum; the assertion below catches a
// wrong count but not two swapped names.
constexpr const char* kKindNames[] = {
    "KvmContext", "Vm",         "EventFd",   "CreateLegacyDevice", "LegacyIOBus",
    "Vcpu",       "VcpuHandle", "VcpuEvent", "VcpuResume",         "ConfigureSystem",
};
static_assert(std::size(kKindNames) == static_cast<std::size_t>(VmmError::Kind::ConfigureSystem) + 1);

}  // namespace

VmmExitCode make_vmm_exit_code() { return std::make_shared<std::atomic<std::int32_t>>(kExitCodeUnset); }

// A detail wins over os_error, and with neither the bare kind name is returned: VcpuEvent with
// detail "closed" gives "VcpuEvent(closed)".
std::string VmmError::text() const {
    std::string text = kKindNames[static_cast<std::size_t>(kind)];
    if (!detail.empty()) return text + "(" + detail + ")";
    if (os_error != 0) return text + "(" + os_error_text(os_error) + ")";
    return text;
}

Vmm::Vmm(utils::EventFd exit_evt, VmmExitCode exit_code)
    : exit_evt_(std::move(exit_evt)), exit_code_(std::move(exit_code)) {}

// Spelled out because implicit destruction runs in reverse declaration order, which would drop the
// devices and guest memory before the vCPU threads were joined.
Vmm::~Vmm() {
    vcpus_.clear();
    process_holds_.clear();
    kick_hold_.reset();
    mmio_bus_.reset();
    mmio_registry_.reset();
    legacy_.reset();
    exit_observers_.clear();
    devices_.clear();
    irq_chip_ = {};
    vm_.reset();
    guest_memory_ = {};
}

std::vector<event_manager::EpollEvent> Vmm::interest_list() const {
    return {event_manager::EpollEvent(event_manager::EventSet(event_manager::EventSet::IN),
                                      static_cast<std::uint64_t>(exit_evt_.fd()))};
}

void Vmm::process(const event_manager::EpollEvent& event, event_manager::EventManager& manager) {
    if (event.event_set() != event_manager::EventSet(event_manager::EventSet::IN) ||
        event.fd() != exit_evt_.fd()) {
        log_error(kTarget, "Spurious EventManager event for handler: Vmm");
        return;
    }
    (void)exit_evt_.read();
    // stop does not return in this mode, so what follows runs for EventLoop only, where the
    // observers are not told yet.
    if (exit_mode_ == ExitMode::Process) stop(choose_exit_code());
    // Only the first end counts; the VM's other sources may still write the eventfd.
    if (ended_code_) return;
    ended_code_ = choose_exit_code();
    manager.stop();
}

// Takes at most one queued status per vCPU, even when the reported code wins in the end. A
// repeated call may miss an Exited status already consumed, so process keeps its first choice in
// ended_code_.
std::int32_t Vmm::choose_exit_code() {
    std::int32_t vcpu_code = 0;
    for (const auto& handle : vcpus_) {
        const auto status = handle.status().try_recv();
        if (status.value && status.value->kind == vstate::VcpuStatus::Kind::Exited) {
            vcpu_code = status.value->exit_code;
            break;
        }
    }
    const std::int32_t reported = exit_code_->load();
    if (reported == kExitCodeUnset) {
        log_debug(kTarget, "using vcpu exit code: {}", vcpu_code);
        return vcpu_code;
    }
    log_debug(kTarget, "using vmm exit code: {}", reported);
    return reported;
}

void Vmm::stop(std::int32_t code) {
    log_info(kTarget, "Vmm is stopping.");
    for (const auto& observer : exit_observers_) observer.lock()->on_vmm_exit();
    // No cleanup: vCPU threads, device workers and buffered output are left as they are.
    if (exit_mode_ == ExitMode::Process) ::_exit(code);
}

std::expected<void, VmmError> start_vcpus(Vmm& vmm, std::vector<vstate::Vcpu> vcpus,
                                          const VcpuStarter& start) {
    auto kick = vstate::hold_kick_handler();
    if (!kick)
        return std::unexpected(VmmError{.kind = VmmError::Kind::VcpuHandle, .detail = kick.error().text()});
    // Stored before any thread exists, so the hold outlives them all on the failure paths too.
    vmm.set_kick_hold(std::move(*kick));
    auto& handles = vmm.vcpus();
    handles.reserve(handles.size() + vcpus.size());
    for (auto& vcpu : vcpus) {
        // The bus has to go in now, as the vCPU is moved away to its thread on the next line.
        if (vmm.mmio_bus()) vcpu.set_mmio_bus(*vmm.mmio_bus());
        auto handle = start(std::move(vcpu));
        if (!handle)
            return std::unexpected(
                VmmError{.kind = VmmError::Kind::VcpuHandle, .detail = handle.error().text()});
        handles.push_back(std::move(*handle));
    }
    return resume_vcpus(handles);
}

std::expected<void, VmmError> resume_vcpus(const std::vector<vstate::VcpuHandle>& handles) {
    for (const auto& handle : handles) {
        if (auto sent = handle.send_event(vstate::VcpuCommand::Resume); !sent) {
            return std::unexpected(
                VmmError{.kind = VmmError::Kind::VcpuEvent, .detail = sent.error().text()});
        }
    }
    // A separate loop, so every vCPU has its Resume before the first wait. The waits add up: four
    // vCPUs may take about 4 s at worst.
    for (const auto& handle : handles) {
        const auto status = handle.status().recv_timeout(
            std::chrono::duration_cast<std::chrono::milliseconds>(kResumeTimeout));
        // A timeout and any other status, such as an early Exited, fail alike, and that status is
        // consumed.
        if (!status.value || status.value->kind != vstate::VcpuStatus::Kind::Resumed) {
            return std::unexpected(VmmError{.kind = VmmError::Kind::VcpuResume});
        }
    }
    return {};
}

}  // namespace vmm

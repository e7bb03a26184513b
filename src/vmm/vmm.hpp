#pragma once

// The running micro-VM as the event loop sees it: the vCPU handles, the exit eventfd that every
// vCPU and the i8042's reset write, and the exit path that picks the exit code, tells the exit
// observers and ends the process, or, for a VM run inside a longer-lived process, ends the event
// loop and leaves the teardown to the Vmm's destruction.
//
// Teardown order, when the last holder of the Vmm lets it go (the event manager first drops its
// handlers):
//   1. the vCPUs: each thread is stopped (Stop and a kick) and joined; each Vcpu, with its copies
//      of the buses, dies on its own thread;
//   2. the process-wide holds (kick handler, signal forwarding), now that no vCPU runs;
//   3. the Vmm's bus copies, the MMIO registry and the legacy devices;
//   4. the exit observers, the virtio devices (their workers join) and the interrupt controller;
//   5. the KVM VM;
//   6. guest memory, with the kernel view that is one of its regions.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/bus.hpp"
#include "devices/legacy/irqchip.hpp"
#include "devices/virtio/device.hpp"
#include "vmm/device_manager/kvm/mmio.hpp"
#include "vmm/device_manager/legacy.hpp"
#include "vmm/linux/vstate.hpp"
#include "vmm_base/event_manager/event_manager.hpp"
#include "vmm_base/memory/guest_memory.hpp"
#include "vmm_base/utils/eventfd.hpp"
#include "vmm_base/utils/locked.hpp"

namespace vmm {

// Told once, just before the process ends.
class ExitObserver {
public:
    virtual ~ExitObserver() = default;
    virtual void on_vmm_exit() = 0;
};

// The exit code the guest reported (through the file-system device), shared with that device.
using VmmExitCode = std::shared_ptr<std::atomic<std::int32_t>>;
inline constexpr std::int32_t kExitCodeUnset = std::numeric_limits<std::int32_t>::max();
VmmExitCode make_vmm_exit_code();

// The VMM core's own error kinds.
struct VmmError {
    enum class Kind : std::uint8_t {
        KvmContext,
        Vm,
        EventFd,
        CreateLegacyDevice,
        LegacyIOBus,
        Vcpu,
        VcpuHandle,
        VcpuEvent,
        VcpuResume,
        ConfigureSystem,
    };
    Kind kind;
    int os_error = 0;
    // The error carried (a VstateError's, a configure error's or the legacy bus error's text).
    std::string detail{};

    std::string text() const;
};

class Vmm final : public event_manager::EventHandler {
public:
    // What the end of the guest ends: the process, or the event loop (the VM's caller goes on).
    enum class ExitMode : bool { Process, EventLoop };

    explicit Vmm(utils::EventFd exit_evt, VmmExitCode exit_code = make_vmm_exit_code());
    Vmm(const Vmm&) = delete;
    Vmm& operator=(const Vmm&) = delete;
    // Tears the VM down in the order above.
    ~Vmm() override;

    void process(const event_manager::EpollEvent& event, event_manager::EventManager& manager) override;
    std::vector<event_manager::EpollEvent> interest_list() const override;

    // The code the exit handler takes: the guest's reported code when one was stored, otherwise
    // the first Exited status among the vCPUs (in index order, consuming what it looks at), else 0.
    std::int32_t choose_exit_code();
    // Tells the exit observers in order, then ends the process with `code` at once (Process), or
    // returns (EventLoop).
    void stop(std::int32_t code);
    // In the EventLoop mode the exit handler only chooses the code and stops the event loop: the
    // VM's caller then stops the vCPUs, lets the devices finish what the guest asked for before
    // it ended (its last console output), and calls stop itself.
    void set_exit_mode(ExitMode mode) { exit_mode_ = mode; }
    // The code the exit handler chose (EventLoop mode); none before the guest ended.
    std::optional<std::int32_t> ended_code() const { return ended_code_; }
    // Ends the vCPU threads now (the first step of the teardown).
    void stop_vcpus() { vcpus_.clear(); }

    const utils::EventFd& exit_evt() const { return exit_evt_; }
    const VmmExitCode& exit_code() const { return exit_code_; }
    std::vector<vstate::VcpuHandle>& vcpus() { return vcpus_; }
    void add_exit_observer(utils::Locked<ExitObserver> observer) {
        exit_observers_.push_back(std::move(observer));
    }
    const std::optional<devices::Bus>& mmio_bus() const { return mmio_bus_; }
    void set_mmio_bus(devices::Bus bus) { mmio_bus_ = std::move(bus); }

    // What the VM is made of, kept for its lifetime.
    void set_guest_memory(memory::GuestMemory memory) { guest_memory_ = std::move(memory); }
    const memory::GuestMemory& guest_memory() const { return guest_memory_; }
    void set_vm(vstate::Vm vm) { vm_.emplace(std::move(vm)); }
    const std::optional<vstate::Vm>& vm() const { return vm_; }
    void set_legacy_devices(device_manager::LegacyDeviceSet legacy) { legacy_.emplace(std::move(legacy)); }
    const std::optional<device_manager::LegacyDeviceSet>& legacy_devices() const { return legacy_; }
    void set_mmio_registry(device_manager::kvm::MmioDeviceRegistry registry) {
        mmio_registry_.emplace(std::move(registry));
    }
    const std::optional<device_manager::kvm::MmioDeviceRegistry>& mmio_registry() const {
        return mmio_registry_;
    }
    void set_irq_chip(devices::legacy::SharedIrqChip irq_chip) { irq_chip_ = std::move(irq_chip); }
    const devices::legacy::SharedIrqChip& irq_chip() const { return irq_chip_; }
    // The virtio devices, in attach order.
    void add_device(devices::virtio::SharedVirtioDevice device) { devices_.push_back(std::move(device)); }
    const std::vector<devices::virtio::SharedVirtioDevice>& devices() const { return devices_; }
    // The guest kernel command line as written to guest memory.
    void set_kernel_cmdline(std::string cmdline) { kernel_cmdline_ = std::move(cmdline); }
    const std::string& kernel_cmdline() const { return kernel_cmdline_; }
    const std::vector<utils::Locked<ExitObserver>>& exit_observers() const { return exit_observers_; }
    // Something process-wide this VM holds (a signal handler, a forwarding slot): let go right
    // after the vCPUs, before the devices.
    void add_process_hold(std::shared_ptr<void> hold) { process_holds_.push_back(std::move(hold)); }
    void set_kick_hold(vstate::KickHandlerHold hold) { kick_hold_.emplace(std::move(hold)); }

private:
    ExitMode exit_mode_ = ExitMode::Process;
    std::optional<std::int32_t> ended_code_;
    std::optional<vstate::KickHandlerHold> kick_hold_;
    std::vector<std::shared_ptr<void>> process_holds_;
    utils::EventFd exit_evt_;
    VmmExitCode exit_code_;
    std::vector<vstate::VcpuHandle> vcpus_;
    std::vector<utils::Locked<ExitObserver>> exit_observers_;
    std::optional<devices::Bus> mmio_bus_;
    memory::GuestMemory guest_memory_;
    std::optional<vstate::Vm> vm_;
    std::optional<device_manager::LegacyDeviceSet> legacy_;
    std::optional<device_manager::kvm::MmioDeviceRegistry> mmio_registry_;
    devices::legacy::SharedIrqChip irq_chip_;
    std::vector<devices::virtio::SharedVirtioDevice> devices_;
    std::string kernel_cmdline_;
};

// Starts a vCPU's thread.
using VcpuStarter = std::function<vstate::VstateResult<vstate::VcpuHandle>(vstate::Vcpu)>;

// Holds the kick handler for the Vmm, starts every vCPU's thread with `start` (each with a copy of
// the MMIO bus, when there is one), then resume_vcpus. On a failure the threads already started
// stay in the Vmm, which stops and joins them when it goes.
std::expected<void, VmmError> start_vcpus(Vmm& vmm, std::vector<vstate::Vcpu> vcpus,
                                          const VcpuStarter& start = &vstate::Vcpu::start_threaded);

// Sends Resume to every vCPU in order, then waits up to 1 s per vCPU, in order, for its Resumed
// answer (the kick handler must be installed).
std::expected<void, VmmError> resume_vcpus(const std::vector<vstate::VcpuHandle>& handles);

}  // namespace vmm

/*
 * Turns a MicrovmResources description into a running virtual machine, or into a MicrovmStartError
 * whose kind tells which stage failed. build_microvm drives numbered steps: payload and guest
 * memory, KVM setup, interrupt controllers, vCPUs, virtio devices, command line, boot data, vCPU
 * start. The smaller functions prepare single pieces for it, such as the console ports, the unix
 * socket directory and the first part of the command line. The Vmm is created midway and collects
 * what must outlive the build, including exit observers that restore the terminal and remove
 * temporary directories. The command line stays open while devices are attached and is written to
 * guest memory only after the last insertion.
 */
#include "vmm/builder/builder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "devices/legacy/kvmioapic.hpp"
#include "devices/legacy/x86_64/cmos.hpp"
#include "devices/legacy/x86_64/serial.hpp"
#include "devices/virtio/balloon/device.hpp"
#include "devices/virtio/console/device.hpp"
#include "devices/virtio/console/port_io.hpp"
#include "devices/virtio/fs/device.hpp"
#include "devices/virtio/rng/device.hpp"
#include "devices/virtio/vsock/device.hpp"
#include "devices/virtio/vsock/tsi_address.hpp"
#include "vmm/builder/signals.hpp"
#include "vmm/device_manager/kvm/mmio.hpp"
#include "vmm/device_manager/legacy.hpp"
#include "vmm/linux/vstate.hpp"
#include "vmm/x86_64/layout.hpp"
#include "vmm/x86_64/system.hpp"
#include "vmm_base/logging.hpp"

namespace vmm::builder {
namespace {

constexpr std::string_view kTarget = "vmm::builder";
// The last choice of compose_kernel_cmdline, used when neither the payload nor the resources bring
// a first part of their own.
constexpr std::string_view kDefaultCmdline =
    "reboot=k panic=-1 panic_print=0 nomodule console=hvc0 rootfstype=virtiofs rw quiet no-kvmapf";
// Read and write for the owner alone. It is passed to open and then set again with fchmod.
constexpr mode_t kConsoleFileMode = 0600;

namespace console = devices::virtio::console;
using Kind = MicrovmStartError::Kind;

// The result converts to a std::expected of whatever value type the caller has, so functions with
// different results can all return it directly.
std::unexpected<MicrovmStartError> fail(Kind kind, std::string detail = {}) {
    return std::unexpected(MicrovmStartError{.kind = kind, .detail = std::move(detail)});
}

// The VmmError is flattened to its text here. Callers see Kind::Internal and can tell the inner
// kind and the errno value only by reading the detail.
std::unexpected<MicrovmStartError> internal(VmmError::Kind kind, std::string detail, int os_error = 0) {
    return fail(Kind::Internal,
                VmmError{.kind = kind, .os_error = os_error, .detail = std::move(detail)}.text());
}

std::unexpected<MicrovmStartError> cmdline_failure(CmdlineError error) {
    return fail(Kind::KernelCmdline, std::string(cmdline_error_text(error)));
}

// The console as one of the Vmm's exit observers: it stops its ports, writing out what the
// guest had queued.
class ConsoleExitObserver final : public ExitObserver {
public:
    // Takes its own handle to the console that build_microvm also registers with the event manager
    // and attaches as a device, so all of them work on one console under one lock.
    explicit ConsoleExitObserver(utils::Locked<console::Console> console) : console_(std::move(console)) {}
    void on_vmm_exit() override { console_.lock()->on_vmm_exit(); }

private:
    utils::Locked<console::Console> console_;
};

// A null input or output describes a port that carries data one way only, as the redirected
// standard streams use it. Such ports also leave the terminal null.
console::PortDescription port(std::string name, std::unique_ptr<console::PortSource> input,
                              std::unique_ptr<console::PortSink> output,
                              std::unique_ptr<console::PortTerminal> terminal = nullptr) {
    return console::PortDescription{.name = std::move(name),
                                    .input = std::move(input),
                                    .output = std::move(output),
                                    .terminal = std::move(terminal)};
}

std::unexpected<MicrovmStartError> port_failure(const devices::virtio::IoError& error) {
    return fail(Kind::CreateConsoleDevice, error.text());
}

// The first part of the line with every "console=" word of the first one's kind given the name.
// Without a "console=" word the line is left as it is.
std::string rewrite_console(std::string_view line, std::string_view name) {
    // The word runs from the first "console=" to the next space, or to the end of the line. With
    // the name ttyS0, "console=hvc0 console=tty1 quiet" becomes "console=ttyS0 console=tty1
    // quiet": the word taken is "console=hvc0", so the one with another value stays.
    const auto start = line.find("console=");
    if (start == std::string_view::npos) return std::string(line);
    const auto end = line.find(' ', start);
    const std::string word(
        line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    const std::string replacement = "console=" + std::string(name);
    std::string result;
    std::size_t from = 0;
    // The search resumes in the original line just behind the last match, so inserted text is not
    // looked at again. The loop therefore ends even when the new word equals the old one.
    for (auto at = line.find(word); at != std::string_view::npos; at = line.find(word, from)) {
        result.append(line.substr(from, at - from));
        result.append(replacement);
        from = at + word.size();
    }
    // Copies what follows the last match; this is empty when the line ends with the replaced word.
    result.append(line.substr(from));
    return result;
}

// When several payloads are set, the bundle wins over the external kernel and that wins over
// firmware. Firmware is the fall-through, so the caller has to check beforehand that at least one
// payload is present, as build_microvm does.
PayloadKind payload_kind(const MicrovmResources& resources) {
    if (resources.kernel_bundle) return PayloadKind::KernelMmap;
    if (resources.external_kernel) return PayloadKind::ExternalKernel;
    return PayloadKind::Firmware;
}

}  // namespace

void TerminalRestorer::on_vmm_exit() {
    // An exit observer has no way to report failure to a caller, so the error only goes to the log
    // and the remaining shutdown goes on.
    if (const int error = hold_.release(); error != 0) {
        log_error(kTarget, "Failed to restore terminal mode: {}", os_error_text(error));
    }
}

void SharedRootRemover::on_vmm_exit() {
    const int error = devices::virtio::fs::remove_tree(path_);
    // Gone already when the guest had it removed.
    if (error != 0 && error != ENOENT) {
        log_error(kTarget, "Failed to remove the shared root directory {}: {}", path_, os_error_text(error));
    }
}

// Covers a build that fails after the directory was made: the Vmm may then be destroyed without
// its exit observers having been called, and dropping the remover still deletes the directory.
TsiUnixDirRemover::~TsiUnixDirRemover() { on_vmm_exit(); }

void TsiUnixDirRemover::on_vmm_exit() {
    if (removed_) return;
    // Set before the removal, so the usual sequence of on_vmm_exit followed by the destructor
    // deletes once. A removal that failed is logged and not tried again.
    removed_ = true;
    const int error = devices::virtio::fs::remove_tree(path_);
    if (error != 0 && error != ENOENT) {
        log_error(kTarget, "Failed to remove the unix socket directory {}: {}", path_, os_error_text(error));
    }
}

std::expected<std::string, MicrovmStartError> give_tsi_unix_dir(Vmm& vmm,
                                                                devices::virtio::vsock::Vsock& vsock) {
    // mkdtemp makes a fresh directory with mode 0700, never an existing one somebody else prepared.
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset and gives /tmp. The string must be writable, because mkdtemp
    // replaces the six X characters in place and the variable then holds the real directory name.
    std::string path =
        std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/zerp-tsi-unix-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
        return fail(Kind::RegisterVsockDevice,
                    fmt::format("cannot make the unix socket directory {}: {}", path, os_error_text(errno)));
    }
    // Removed from here on, whatever happens to the rest of the build.
    auto remover = utils::make_locked<TsiUnixDirRemover>(path);
    vmm.add_exit_observer(remover);
    auto dir = devices::virtio::vsock::TsiUnixDir::open(path);
    if (!dir) {
        return fail(Kind::RegisterVsockDevice, fmt::format("cannot open the unix socket directory {}: {}",
                                                           path, os_error_text(dir.error())));
    }
    // Logged before the next statement moves the directory object into the muxer, after which dir
    // no longer holds it.
    log_info(kTarget, "The guest's unix sockets live in {}", (*dir)->path());
    vsock.muxer().set_tsi_unix_dir(std::move(*dir));
    return path;
}

// Raw mode is optional: without a terminal nothing happens, and a failure is logged while the
// build carries on with the terminal as it was.
void enter_raw_terminal_mode(Vmm& vmm, int fd, bool keep_signals) {
    if (fd == -1) return;
    auto hold = RawTerminalHold::enter(fd, keep_signals);
    if (!hold) {
        log_error(kTarget, "Failed to set terminal to raw mode: {}", os_error_text(hold.error()));
        return;
    }
    // The hold moves into the observer, whose exit call releases it and so puts the old terminal
    // mode back. Without an owner it would be destroyed when this function returns.
    vmm.add_exit_observer(utils::make_locked<TerminalRestorer>(std::move(*hold)));
}

// Returns a write-only descriptor that the caller must close or hand on, or else the errno value.
std::expected<int, int> open_console_output(const std::string& path) {
    // A file created here gets its mode explicitly: the process umask must not widen or narrow it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kConsoleFileMode);
    if (fd >= 0) {
        // With a umask of 0200, open would create the file as 0400; this call brings it back to
        // 0600.
        if (::fchmod(fd, kConsoleFileMode) != 0) {
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        return fd;
    }
    // Only an existing file leads to the second attempt. Other errors, such as a missing parent
    // directory, are final.
    if (errno != EEXIST) return std::unexpected(errno);
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return fd;
}

// The first port returned is the unnamed main console, and redirected standard streams follow as
// named ports. With all three streams on a terminal there is one port; with only the input
// redirected there are two, "" and "zerp-stdin"; with all three redirected there are four. Besides
// building the list, the function may leave a SIGINT hold and a terminal restorer with the Vmm.
std::expected<std::vector<console::PortDescription>, MicrovmStartError> implicit_console_ports(
    Vmm& vmm, const std::optional<std::string>& console_output, ConsoleFds fds) {
    std::vector<console::PortDescription> ports;
    // An output file replaces the whole standard stream setup: one port with no input, no named
    // ports, and no raw mode. The input descriptor is then used only as the port's terminal, if it
    // is one.
    if (console_output) {
        auto fd = open_console_output(*console_output);
        if (!fd) return fail(Kind::OpenConsoleFile, os_error_text(fd.error()));
        auto output = console::port_output_file(*fd);
        if (!output) return fail(Kind::OpenConsoleFile, output.error().text());
        auto terminal =
            ::isatty(fds.input) == 1 ? console::port_term_fd(fds.input) : console::port_term_fixed(0, 0);
        ports.push_back(port("", console::port_input_empty(), std::move(*output), std::move(terminal)));
        return ports;
    }

    const bool input_tty = ::isatty(fds.input) == 1;
    const bool output_tty = ::isatty(fds.output) == 1;
    const bool error_tty = ::isatty(fds.error) == 1;

    std::unique_ptr<console::PortSource> input;
    if (input_tty) {
        auto source = console::port_input_fd(fds.input);
        if (!source) return port_failure(source.error());
        input = std::move(*source);
    } else {
        // Without a terminal to type on, the main console takes its input from SIGINT: the signal
        // is forwarded to the eventfd that this source reads. The redirected input itself gets a
        // port of its own further down.
        auto [source, eventfd] = console::port_input_sigint();
        auto forwarding = forward_sigint_to(eventfd);
        if (!forwarding) return fail(Kind::RegisterFsSigwinch, os_error_text(forwarding.error()));
        // The Vmm keeps the forwarding hold, which would otherwise be destroyed at the end of this
        // block.
        vmm.add_process_hold(std::move(*forwarding));
        input = std::move(source);
    }

    std::unique_ptr<console::PortSink> output;
    if (output_tty) {
        auto sink = console::port_output_fd(fds.output);
        if (!sink) return port_failure(sink.error());
        output = std::move(*sink);
    } else {
        // Redirected output must carry only what the guest writes to "zerp-stdout", so the main
        // console's text goes to the log instead.
        output = console::port_output_log();
    }

    // The first stream that is a terminal is chosen, in the order input, output, error. With
    // descriptors 0, 1 and 2 and only the input redirected, this gives 1; with none on a terminal
    // it gives -1, which means a fixed terminal of 0 by 0 and no raw mode.
    const int terminal_fd = input_tty ? fds.input : output_tty ? fds.output : error_tty ? fds.error : -1;
    auto terminal = terminal_fd != -1 ? console::port_term_fd(terminal_fd) : console::port_term_fixed(0, 0);
    // With the SIGINT input, Ctrl-C on the terminal must still raise SIGINT.
    enter_raw_terminal_mode(vmm, terminal_fd, !input_tty);
    // Pushed before the named ports, so the main console keeps the first place whichever streams
    // are redirected.
    ports.push_back(port("", std::move(input), std::move(output), std::move(terminal)));

    // The main port reads SIGINT in this case, so the redirected data reaches the guest through
    // this input-only port.
    if (!input_tty) {
        auto source = console::port_input_fd(fds.input);
        if (!source) return port_failure(source.error());
        ports.push_back(port("zerp-stdin", std::move(*source), nullptr));
    }
    if (!output_tty) {
        auto sink = console::port_output_fd(fds.output);
        if (!sink) return port_failure(sink.error());
        ports.push_back(port("zerp-stdout", nullptr, std::move(*sink)));
    }
    // Error output has no part in the main port; it gets a separate port only when it is
    // redirected.
    if (!error_tty) {
        auto sink = console::port_output_fd(fds.error);
        if (!sink) return port_failure(sink.error());
        ports.push_back(port("zerp-stderr", nullptr, std::move(*sink)));
    }
    return ports;
}

// Builds the part of the line that is known before any device exists. build_microvm adds more
// words later, and these are not touched by the console rewrite done here.
std::expected<Cmdline, MicrovmStartError> compose_kernel_cmdline(
    const MicrovmResources& resources, const std::optional<std::string>& payload_cmdline) {
    Cmdline cmdline(kCmdlineCapacity);
    // The sources replace each other and are not joined: the payload's own line wins over the
    // configured prolog, which wins over the default. A line that is present but empty still wins.
    // The view points into the caller's strings, which outlive this call.
    const std::string_view first = payload_cmdline ? std::string_view(*payload_cmdline)
                                   : resources.kernel_cmdline_prolog
                                       ? std::string_view(*resources.kernel_cmdline_prolog)
                                       : kDefaultCmdline;
    if (auto inserted = cmdline.insert_str(first); !inserted) return cmdline_failure(inserted.error());
    if (resources.kernel_cmdline_env) {
        if (auto inserted = cmdline.insert_str(*resources.kernel_cmdline_env); !inserted)
            return cmdline_failure(inserted.error());
    }
    if (resources.kernel_console) {
        // The rewritten text goes into a fresh Cmdline because a longer console name makes the
        // line grow, and inserting it checks the capacity again.
        Cmdline rewritten(kCmdlineCapacity);
        if (auto inserted =
                rewritten.insert_str(rewrite_console(cmdline.as_str(), *resources.kernel_console));
            !inserted) {
            return cmdline_failure(inserted.error());
        }
        return rewritten;
    }
    return cmdline;
}

std::expected<utils::Locked<Vmm>, MicrovmStartError> build_microvm(const MicrovmResources& resources,
                                                                   device_manager::BlockList blocks,
                                                                   event_manager::EventManager& manager,
                                                                   std::optional<int> shutdown_fd,
                                                                   base::KvmKind kvm_kind) {
    // The build never uses the shutdown descriptor.
    if (shutdown_fd && *shutdown_fd >= 0) ::close(*shutdown_fd);

    // A KVM without hardware virtualization runs small payloads but crawls through a Linux boot
    // until the boot's time-out: refuse it at once.
    if (kvm_kind == base::KvmKind::Paravirtual) {
        return fail(
            Kind::UnsupportedKvm,
            "this host's KVM is paravirtual (the CPU shows neither vmx nor svm) and cannot boot a Linux "
            "guest; run on a host with hardware virtualization (Intel VT-x or AMD-V, exposed to nested "
            "guests)");
    }

    // 1. Payload.
    if (!resources.kernel_bundle && !resources.external_kernel && !resources.firmware_path)
        return fail(Kind::MissingKernelConfig);
    // The check above guarantees that a payload is set, so the firmware fall-through in
    // payload_kind is reached only when firmware was really given.
    const PayloadKind kind = payload_kind(resources);

    // 2. Guest memory with the payload in it.
    if (!resources.mem_size_mib) return fail(Kind::MissingMemSizeConfig);
    // The memory reference taken below points into this object, and the later steps also read its
    // entry address, initrd and windows. It must stay in place until the build ends.
    auto payload = load_payload(*resources.mem_size_mib, resources, kind);
    if (!payload) return std::unexpected(payload.error());
    // Guest RAM: what the devices resolve descriptors against. The shared-memory windows are KVM's
    // alone (step 5).
    const memory::GuestMemory& memory = payload->memory;

    // 3. vCPU configuration.
    const vstate::VcpuConfig vcpu_config{.vcpu_count = resources.vcpu_count.value_or(1),
                                         .ht_enabled = resources.ht_enabled.value_or(false),
                                         .nested_enabled = resources.nested_enabled};

    // 4. Kernel command line.
    auto cmdline = compose_kernel_cmdline(resources, payload->cmdline);
    // From here on the same line is passed to each device attachment and extended by the socket
    // words and the epilog, until step 17 copies it out.
    if (!cmdline) return std::unexpected(cmdline.error());

    // 5. KVM: the VM with its memory slots; the KVM device is closed when this block ends.
    std::optional<vstate::Vm> vm;
    {
        auto kvm = vstate::KvmContext::create();
        if (!kvm) return internal(VmmError::Kind::KvmContext, kvm.error().text());
        auto created = vstate::Vm::create(*kvm);
        if (!created) return internal(VmmError::Kind::Vm, created.error().text());
        // This list is wider than the guest RAM used by the devices: it also holds the
        // shared-memory windows, which KVM must map for the guest. The slot limit comes from the
        // KVM device, so it has to be asked while that is still open.
        auto slots = payload->kvm_memory();
        if (!slots) return fail(Kind::GuestMemoryMmap, slots.error().text());
        if (auto initialised = created->memory_init(*slots, kvm->max_memslots()); !initialised)
            return internal(VmmError::Kind::Vm, initialised.error().text());
        // Moved out of the block, so the VM lives on after the KVM device has been closed.
        vm.emplace(std::move(*created));
    }
    // Kept as a plain number because the VM itself moves into the Vmm after the vCPUs are made,
    // while the device attachment in step 15 still needs the descriptor.
    const int vm_fd = vm->fd();

    // 6. COM1, only for firmware.
    std::vector<utils::Locked<devices::legacy::x86_64::Serial>> serials;
    // With a kernel payload the list stays empty and the legacy device set is created without a
    // serial port.
    if (kind == PayloadKind::Firmware) {
        auto interrupt = utils::EventFd::create();
        if (!interrupt) return internal(VmmError::Kind::EventFd, {}, interrupt.error());
        serials.push_back(utils::make_locked<devices::legacy::x86_64::Serial>(std::move(*interrupt)));
    }

    // 7. Exit eventfd, and the Vmm that keeps it.
    auto exit_evt = utils::EventFd::create();
    if (!exit_evt) return internal(VmmError::Kind::EventFd, {}, exit_evt.error());
    auto shared_vmm = utils::make_locked<Vmm>(std::move(*exit_evt));
    // The lock is held from here until step 20, so nothing called in between may lock the Vmm
    // again. On an early return the guard is destroyed before the handle declared above it, so the
    // Vmm is unlocked before its handle goes away.
    auto locked = shared_vmm.lock();
    Vmm& vmm = *locked;
    vmm.set_guest_memory(memory);

    // 8. CMOS.
    auto cmos = utils::make_locked<devices::legacy::x86_64::Cmos>(payload->info.ram_below_gap,
                                                                  payload->info.ram_above_gap);

    // 9. Legacy devices, the i8042 resetting through the exit eventfd.
    auto reset_evt = vmm.exit_evt().try_clone();
    if (!reset_evt) return internal(VmmError::Kind::EventFd, {}, reset_evt.error());
    auto legacy = device_manager::LegacyDeviceSet::create(cmos, std::move(serials), std::move(*reset_evt));
    if (!legacy) return internal(VmmError::Kind::CreateLegacyDevice, {}, legacy.error());

    // 10. MMIO device registry.
    device_manager::kvm::MmioDeviceRegistry registry;

    // 11. KVM's in-kernel interrupt controllers, one shared object for every device.
    auto ioapic = devices::legacy::KvmIoapic::create(vm_fd);
    if (!ioapic) return fail(Kind::CreateKvmIrqChip, os_error_text(ioapic.error()));
    const devices::legacy::SharedIrqChip irq_chip =
        utils::make_locked<devices::legacy::KvmIoapic>(std::move(*ioapic));
    vmm.set_irq_chip(irq_chip);

    // 12. Legacy devices on the port-I/O bus and their irqfds.
    if (auto attached = device_manager::attach_legacy_devices(vm_fd, *legacy); !attached)
        return internal(VmmError::Kind::LegacyIOBus, attached.error().text());

    // 13. vCPUs, each with its own copy of the port-I/O bus.
    std::vector<vstate::Vcpu> vcpus;
    // Both kernel kinds share one boot state, Install; only firmware uses Skip.
    const auto boot_state =
        kind == PayloadKind::Firmware ? vstate::Vcpu::BootState::Skip : vstate::Vcpu::BootState::Install;
    for (std::uint8_t index = 0; index < vcpu_config.vcpu_count; ++index) {
        auto vcpu_exit = vmm.exit_evt().try_clone();
        if (!vcpu_exit) return internal(VmmError::Kind::EventFd, {}, vcpu_exit.error());
        // The port-I/O bus has to be complete by now: since each vCPU takes a copy, a device added
        // later would not be seen by the vCPUs already made.
        auto vcpu = vstate::Vcpu::create(index, *vm, legacy->pio_bus(), std::move(*vcpu_exit));
        if (!vcpu) return internal(VmmError::Kind::Vcpu, vcpu.error().text());
        if (auto configured = vcpu->configure(memory, payload->entry_address, vcpu_config, boot_state);
            !configured)
            return internal(VmmError::Kind::Vcpu, configured.error().text());
        vcpus.push_back(std::move(*vcpu));
    }
    // The VM and the legacy devices move only after the loop, which still borrows the VM and reads
    // the bus for each vCPU.
    vmm.set_vm(std::move(*vm));
    vmm.set_legacy_devices(std::move(*legacy));

    // 14. The exit code cell is the Vmm's (created with it, unset).

    // 15. Virtio devices, in this order.
    device_manager::kvm::VmMmioKvm mmio_kvm(vm_fd);
    // Ties one device to the registry, the VM, guest memory and the command line, and gives it to
    // the Vmm only when that succeeded. The caller passes the error kind, so a failure names the
    // device concerned.
    auto attach = [&](std::string_view id, const devices::virtio::SharedVirtioDevice& device,
                      Kind failure) -> std::expected<void, MicrovmStartError> {
        auto attached = device_manager::kvm::attach_mmio_device(registry, mmio_kvm, memory, *cmdline, id,
                                                                irq_chip, device);
        if (!attached) return fail(failure, attached.error().text());
        vmm.add_device(device);
        return {};
    };
    // Used for the balloon, rng, console and socket devices and at the end for the Vmm itself. The
    // file-system and block devices are attached without being registered here.
    auto add_handler =
        [&](const event_manager::SharedHandler& handler) -> std::expected<void, MicrovmStartError> {
        if (auto added = manager.add_handler(handler); !added)
            return fail(Kind::RegisterEvent, added.error().text());
        return {};
    };

    auto balloon = devices::virtio::balloon::Balloon::create();
    if (!balloon) return fail(Kind::CreateBalloonDevice, balloon.error().text());
    auto shared_balloon = utils::make_locked<devices::virtio::balloon::Balloon>(std::move(*balloon));
    // The handler is registered before the device is attached; the rng, console and socket devices
    // below follow the same order.
    if (auto added = add_handler(shared_balloon); !added) return std::unexpected(added.error());
    if (auto attached = attach("virtio_balloon", shared_balloon, Kind::RegisterBalloonDevice); !attached)
        return std::unexpected(attached.error());

    auto rng = devices::virtio::rng::Rng::create();
    if (!rng) return fail(Kind::CreateRngDevice, rng.error().text());
    auto shared_rng = utils::make_locked<devices::virtio::rng::Rng>(std::move(*rng));
    if (auto added = add_handler(shared_rng); !added) return std::unexpected(added.error());
    if (auto attached = attach("virtio_rng", shared_rng, Kind::RegisterRngDevice); !attached)
        return std::unexpected(attached.error());

    // Uses the default descriptors of ConsoleFds. The Vmm is passed along because the ports may
    // leave holds and a terminal restorer with it.
    auto ports = implicit_console_ports(vmm, resources.console_output);
    if (!ports) return std::unexpected(ports.error());
    auto created_console = console::Console::create(std::move(*ports));
    if (!created_console) return fail(Kind::CreateConsoleDevice, created_console.error().text());
    auto shared_console = utils::make_locked<console::Console>(std::move(*created_console));
    vmm.add_exit_observer(utils::make_locked<ConsoleExitObserver>(shared_console));
    if (auto added = add_handler(shared_console); !added) return std::unexpected(added.error());
    // Window size signals reach the console through its eventfd. The returned hold goes to the
    // Vmm, so it outlives this function.
    auto sigwinch = forward_sigwinch_to(shared_console.lock()->sigwinch_evt().fd());
    if (!sigwinch) return fail(Kind::RegisterFsSigwinch, os_error_text(sigwinch.error()));
    vmm.add_process_hold(std::move(*sigwinch));
    if (auto attached = attach("hvc0", shared_console, Kind::RegisterConsoleDevice); !attached)
        return std::unexpected(attached.error());

    // The file-system devices, each with the VM's exit-code cell and its shared-memory window. A
    // directory the guest may remove is the VMM's temporary root: it goes when the VMM ends.
    for (std::size_t index = 0; index < resources.fs_devices.size(); ++index) {
        const FsDeviceConfig& config = resources.fs_devices[index];
        auto created =
            devices::virtio::fs::Fs::create(config.fs_id, config.shared_dir, vmm.exit_code(),
                                            config.allow_root_removal, config.read_only, config.byte_budget);
        if (!created) return fail(Kind::RegisterFsDevice, created.error().text());
        auto shared_fs = utils::make_locked<devices::virtio::fs::Fs>(std::move(*created));
        // The device's position selects its window, and the same index forms its id, "virtio_fs0"
        // for the first. A device with no window simply gets none set.
        if (const auto window = payload->shm_regions.window(index)) {
            const memory::GuestRegion* host = payload->window_memory(window->guest_address);
            // The host mapping must cover the entire window, or the device would be given
            // addresses beyond it. The error detail is the guest address in hexadecimal, so 4096
            // reads 0x1000.
            if (host == nullptr || host->size() < window->size)
                return fail(Kind::ShmHostAddr, fmt::format("{:#x}", window->guest_address));
            shared_fs.lock()->set_shm_region({.host_addr = reinterpret_cast<std::uint64_t>(host->host()),
                                              .guest_addr = window->guest_address,
                                              .size = window->size});
        }
        if (config.allow_root_removal)
            vmm.add_exit_observer(utils::make_locked<SharedRootRemover>(config.shared_dir));
        if (auto attached = attach("virtio_fs" + std::to_string(index), shared_fs, Kind::RegisterFsDevice);
            !attached)
            return std::unexpected(attached.error());
    }

    for (const auto& block : blocks) {
        // The temporary lock ends with this statement, leaving the block device unlocked when
        // attach receives it. The id is copied because it is used after that.
        const std::string id = block.lock()->id();
        if (auto attached = attach(id, block, Kind::RegisterBlockDevice); !attached)
            return std::unexpected(attached.error());
    }

    // The socket device, attached last; its impersonation bits name themselves on the command line.
    if (resources.vsock) {
        devices::virtio::vsock::VsockPortMap port_map;
        // A missing port map is treated as an empty one, so the loop runs zero times and the
        // device gets no mapped ports.
        for (const auto& [port, entry] : resources.vsock->port_map.value_or(VsockPortMap{})) {
            port_map[port] = devices::virtio::vsock::PortEntry{entry.path, entry.listen};
        }
        auto vsock = devices::virtio::vsock::Vsock::create(
            resources.vsock->guest_cid, std::nullopt, std::move(port_map), resources.vsock->tsi_features);
        if (!vsock) return fail(Kind::RegisterVsockDevice, vsock.error().text());
        // With the unix bit, the guest's unix sockets are confined to a directory of this VM's own.
        if ((resources.vsock->tsi_features & 2u) != 0) {
            // Done while the device is still a plain local value, before it is moved behind a lock
            // and shared with the event manager.
            if (auto given = give_tsi_unix_dir(vmm, *vsock); !given) return std::unexpected(given.error());
        }
        auto shared_vsock = utils::make_locked<devices::virtio::vsock::Vsock>(std::move(*vsock));
        if (auto added = add_handler(shared_vsock); !added) return std::unexpected(added.error());
        if (auto attached = attach("vsock", shared_vsock, Kind::RegisterVsockDevice); !attached)
            return std::unexpected(attached.error());
        // Each set bit adds its own word: a value of 3 adds both, in this order, 2 adds only
        // "tsi_hijack_unix", and 0 adds nothing.
        for (const auto& [bit, word] : {std::pair{1u, "tsi_hijack"}, std::pair{2u, "tsi_hijack_unix"}}) {
            if ((resources.vsock->tsi_features & bit) == 0) continue;
            if (auto inserted = cmdline->insert_str(word); !inserted)
                return cmdline_failure(inserted.error());
        }
    }

    // 16. Epilog.
    if (resources.kernel_cmdline_epilog) {
        if (auto inserted = cmdline->insert_str(*resources.kernel_cmdline_epilog); !inserted)
            return cmdline_failure(inserted.error());
    }

    // 17. The command line in guest memory.
    if (auto loaded = load_cmdline(memory, x86_64::kCmdlineAddress, *cmdline); !loaded)
        return fail(Kind::LoadCommandline, std::string(cmdline_error_text(loaded.error())));
    vmm.set_kernel_cmdline(std::string(cmdline->as_str()));

    // 18. Boot data.
    if (auto configured =
            x86_64::configure_system(memory, payload->info, x86_64::kCmdlineAddress,
                                     cmdline->as_str().size() + 1, payload->initrd, vcpu_config.vcpu_count);
        !configured) {
        return internal(VmmError::Kind::ConfigureSystem, configured.error().text());
    }

    // 19. The vCPUs start, each with a copy of the complete MMIO bus.
    vmm.set_mmio_bus(registry.bus());
    vmm.set_mmio_registry(std::move(registry));
    if (auto started = start_vcpus(vmm, std::move(vcpus)); !started)
        return fail(Kind::Internal, started.error().text());

    // 20. The Vmm handles the exit eventfd on the event loop.
    {
        // Moving the guard into this block makes it unlock at the closing brace. Registering the
        // Vmm while still holding the lock would block on it, and past this point the vmm
        // reference is no longer protected.
        auto release = std::move(locked);  // the event manager locks the Vmm to read its interest
    }
    if (auto added = add_handler(shared_vmm); !added) return std::unexpected(added.error());
    // The caller shares the Vmm with the event manager, which got its own handle in the line
    // above.
    return shared_vmm;
}

}  // namespace vmm::builder

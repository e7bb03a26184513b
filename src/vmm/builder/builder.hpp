#pragma once

// The micro-VM builder: turns one VM's assembled resources into a running Vmm. It lays out guest
// memory with the payload, composes the guest kernel command line, creates the KVM VM, the legacy
// devices, the MMIO device registry, the interrupt controller and the vCPUs, attaches the virtio
// devices (balloon, entropy, console, the block devices), writes the command line and the boot
// data into guest memory, starts the vCPUs and hands the Vmm to the event manager.

#include <termios.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/kvm_kind.hpp"
#include "devices/virtio/console/port.hpp"
#include "vmm/builder/payload.hpp"
#include "vmm/builder/signals.hpp"
#include "vmm/builder/start_error.hpp"
#include "vmm/cmdline.hpp"
#include "vmm/device_manager/block.hpp"
#include "vmm/resources.hpp"
#include "vmm/vmm.hpp"
#include "vmm_base/event_manager/event_manager.hpp"
#include "vmm_base/utils/locked.hpp"

namespace devices::virtio::vsock {
class Vsock;
}

namespace vmm::builder {

// A terminal put into raw mode, given back its saved attributes when the VM exits (or, when the
// VM never ran, when it goes), unless another VM of the process still holds it raw.
class TerminalRestorer final : public ExitObserver {
public:
    explicit TerminalRestorer(RawTerminalHold hold) : fd_(hold.fd()), hold_(std::move(hold)) {}
    void on_vmm_exit() override;
    int fd() const { return fd_; }

private:
    int fd_;
    RawTerminalHold hold_;
};

// The temporary root directory of a file-system device, removed when the VMM ends whether or not
// the guest asked: what the guest wrote there must not outlive the VM in the host's temporary
// directory.
class SharedRootRemover final : public ExitObserver {
public:
    explicit SharedRootRemover(std::string path) : path_(std::move(path)) {}
    void on_vmm_exit() override;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The private directory of a VM whose guest's unix sockets are impersonated: the one host
// directory those sockets may be bound in or reached through. It goes, with what the guest made
// in it, when the VMM ends, or at the latest with the Vmm (a build that failed after making it).
class TsiUnixDirRemover final : public ExitObserver {
public:
    explicit TsiUnixDirRemover(std::string path) : path_(std::move(path)) {}
    TsiUnixDirRemover(const TsiUnixDirRemover&) = delete;
    TsiUnixDirRemover& operator=(const TsiUnixDirRemover&) = delete;
    ~TsiUnixDirRemover() override;
    void on_vmm_exit() override;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool removed_ = false;
};

// Makes the VM's private directory for impersonated unix sockets (mode 0700, a fresh
// "zerp-tsi-unix-XXXXXX" under TMPDIR, else /tmp), hands it to the socket device's muxer and adds
// its remover to the Vmm's exit observers; its path. The guest learns it from the VMM's log at
// info level: a unix address is let through only as a plain name directly inside it.
std::expected<std::string, MicrovmStartError> give_tsi_unix_dir(Vmm& vmm,
                                                                devices::virtio::vsock::Vsock& vsock);

// Puts the terminal `fd` into raw mode (ISIG kept when `keep_signals`) and appends its restorer
// to the Vmm's exit observers; a failure is logged and changes nothing. -1 does nothing.
void enter_raw_terminal_mode(Vmm& vmm, int fd, bool keep_signals);

// The descriptors the implicit console stands on when it has no output file.
struct ConsoleFds {
    int input = 0;
    int output = 1;
    int error = 2;
};

// The implicit console's ports: over the console-output file when there is one, else over the
// standard descriptors (raw mode and the SIGINT forwarding set up here).
std::expected<std::vector<devices::virtio::console::PortDescription>, MicrovmStartError>
implicit_console_ports(Vmm& vmm, const std::optional<std::string>& console_output, ConsoleFds fds = {});

// The console-output file, created with mode 0600 whatever the umask; an existing file is
// truncated. The errno of a failure.
std::expected<int, int> open_console_output(const std::string& path);

// Step 4: the first part (the payload's own line, else the prolog, else the default), the
// environment part, then the kernel console's rewrite of "console=".
std::expected<Cmdline, MicrovmStartError> compose_kernel_cmdline(
    const MicrovmResources& resources, const std::optional<std::string>& payload_cmdline);

// Builds and starts the VM. `blocks` are the block devices made from the configurations, in
// order. A shutdown descriptor, when given, is closed. `kvm_kind` is the host's KVM: a
// paravirtual one is refused before anything is built.
std::expected<utils::Locked<Vmm>, MicrovmStartError> build_microvm(const MicrovmResources& resources,
                                                                   device_manager::BlockList blocks,
                                                                   event_manager::EventManager& manager,
                                                                   std::optional<int> shutdown_fd,
                                                                   base::KvmKind kvm_kind);

}  // namespace vmm::builder

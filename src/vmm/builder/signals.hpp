#pragma once

// The process-wide part of the VMs' consoles: the SIGINT and SIGWINCH handlers, the eventfds each
// one writes to, and the raw mode of the terminals. Several VMs of one process share them: each
// VM holds its place, the first hold installs (keeping what it replaces) and the last one to go
// restores. The handlers do nothing but write 1 to the eventfds of their set, so they are safe on
// any thread at any time.

#include <signal.h>
#include <termios.h>

#include <expected>
#include <memory>
#include <vector>

#include "vmm_base/utils/eventfd.hpp"

namespace vmm::builder {

// Each checks that it was called for its own signal (else _exit(2), or nothing in a process that
// outlives its VMs), then writes 1 to every eventfd of its set.
void forward_sigint(int signal, siginfo_t* info, void* context);
void forward_sigwinch(int signal, siginfo_t* info, void* context);

// A place in a signal's forwarding set: while it is held the signal reaches its eventfd. When the
// hold goes, the eventfd leaves the set before the hold's destruction returns (no handler writes
// it afterwards), and the last hold of a signal restores the disposition its handler replaced.
using ForwardingHold = std::shared_ptr<void>;

// The errno of sigaction, or ENOSPC when the set is full. The SIGINT eventfd is kept open by its
// hold; the SIGWINCH one is the console's, which must outlive the hold.
std::expected<ForwardingHold, int> forward_sigint_to(std::shared_ptr<const utils::EventFd> eventfd);
std::expected<ForwardingHold, int> forward_sigwinch_to(int eventfd);

// The descriptors the signal reaches now, in the order of their places.
std::vector<int> sigint_forwarding_fds();
std::vector<int> sigwinch_forwarding_fds();

// A hold on a terminal's raw mode. The first hold of a descriptor saves its attributes and makes
// it raw; the last one to go (release, or destruction) gives the saved attributes back. The errno
// of tcgetattr or tcsetattr.
class RawTerminalHold {
public:
    static std::expected<RawTerminalHold, int> enter(int fd, bool keep_signals);
    RawTerminalHold(RawTerminalHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RawTerminalHold& operator=(RawTerminalHold&&) = delete;
    ~RawTerminalHold() { release(); }

    // The errno of a failed restore (logged by the caller), else 0.
    int release();
    int fd() const { return fd_; }

private:
    explicit RawTerminalHold(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace vmm::builder

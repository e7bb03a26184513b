#pragma once

// The process-wide part of a VM's console: the SIGINT and SIGWINCH handlers and the eventfd slot
// each one writes to. The handlers do nothing but write 1 to the descriptor in their slot, so they
// are safe on any thread at any time. Everything process-wide about them lives here.

#include <signal.h>

#include <expected>
#include <memory>

#include "vmm_base/utils/eventfd.hpp"

namespace vmm::builder {

// Each checks that it was called for its own signal (else _exit(2)), then writes 1 to its slot's
// eventfd.
void forward_sigint(int signal, siginfo_t* info, void* context);
void forward_sigwinch(int signal, siginfo_t* info, void* context);

// Stores the eventfd in the signal's slot, then installs its handler. The errno of sigaction.
// The SIGINT eventfd is kept open here for as long as its slot names it; the SIGWINCH one is the
// console's, which lives as long as its VM.
std::expected<void, int> install_sigint_forwarding(std::shared_ptr<const utils::EventFd> eventfd);
std::expected<void, int> install_sigwinch_forwarding(int eventfd);

// The descriptors in the slots; -1 before anything was stored.
int sigint_eventfd_slot();
int sigwinch_eventfd_slot();

}  // namespace vmm::builder

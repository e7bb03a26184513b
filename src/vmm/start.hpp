#pragma once

// The stages of a VM start, shared by the entries of zerp.h: the build (the context taken out of
// the table, its resources completed, the VM built and started) and the event loop.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "vmm/context.hpp"
#include "vmm/vmm.hpp"
#include "vmm_base/event_manager/event_manager.hpp"
#include "vmm_base/utils/locked.hpp"

namespace vmm {

// Names the calling thread "VM:" and HOSTNAME (15 bytes kept), else "libzerp VM".
void name_vm_thread();

// Takes the context `ctx` and builds its VM, whose handlers join `manager`. -2 when there is no
// such context; -22, after its log line, when the VM cannot be built.
std::expected<utils::Locked<Vmm>, std::int32_t> build_vm(std::int32_t ctx,
                                                         event_manager::EventManager& manager);

// Runs `manager` until a run fails (logged; -22 then) or a handler stops it (0).
std::int32_t run_event_loop(event_manager::EventManager& manager);

// Runs a built VM, whose handlers are in `manager`, on the calling thread until the guest ends,
// then tears it down: 0 with the guest's exit code in `exit_code` (when not null), or the failed
// loop's -22 with `exit_code` left alone. However the run ends, also when a broken invariant on
// this thread unwinds it (inside run_contained), the vCPUs are stopped and the exit observers
// told once before the VM goes.
std::int32_t run_built_vm(utils::Locked<Vmm> vm, event_manager::EventManager manager,
                          std::int32_t* exit_code);

// Runs `body` on the calling thread with its broken invariants contained: a fatal() met there
// ends the body (what it made is destroyed as it unwinds) and answers -22 after the log line
// "The VM failed: {}", instead of ending the process. For a VM run inside a process that outlives
// it; the thread's fatal() aborts again once the body is done.
std::int32_t run_contained(const std::function<std::int32_t()>& body);

// Why the context's values cannot go on the guest kernel command line, or none: a key value with
// a blank or a double quote, or an argument or environment entry with a double quote.
std::optional<std::string> refused_cmdline_value(const ZerpContext& context);

}  // namespace vmm

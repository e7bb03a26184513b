#pragma once

// The exec and shell vocabulary that the runtime hands to its callers. It is defined below both the
// runtime and the guest RPC client (guest_rpc/exec_stream.hpp); the runtime's callers name it here.

#include "guest_rpc/exec_stream.hpp"

namespace tavrok::runtime {

namespace asio = host::asio;
using host::ExecStatus;
using host::ExecStream;
using host::Result;
using host::Task;
using host::Uuid;

namespace exec_event = guest_rpc::exec_event;
namespace shell_event = guest_rpc::shell_event;
using guest_rpc::ExecEvent;
using guest_rpc::ExecEventStream;
using guest_rpc::ExecPermit;
using guest_rpc::ExecPermits;
using guest_rpc::kEventQueueCapacity;
using guest_rpc::make_exec_event_queue;
using guest_rpc::make_shell_event_queue;
using guest_rpc::OpenedShell;
using guest_rpc::ShellEvent;
using guest_rpc::ShellSessionDriver;

}  // namespace tavrok::runtime

/*
 * Applies GSI routing tables to a KVM VM on one dedicated thread, so requests that arrive together
 * are installed one after another in channel order, and a failed install is reported as false
 * while the loop goes on.
 */
#include "vmm_base/worker.hpp"

#include <pthread.h>

#include "vmm_base/kvm/kvm.hpp"
#include "vmm_base/logging.hpp"

namespace vmm {

VmmWorker VmmWorker::start(int vm_fd, WorkerChannel::Receiver receiver) {
    std::thread thread;
    try {
        thread = std::thread([vm_fd, receiver = std::move(receiver)]() {
            ::pthread_setname_np(::pthread_self(), "vmm worker");
            for (;;) {
                auto received = receiver.recv();
                if (received.status != WorkerChannel::Status::Value) return;
                auto& request = received.value->set_gsi_routes;
                const bool installed = kvm::set_gsi_routing(vm_fd, request.routes).has_value();
                // A requester that is gone is being torn down with its VM: nothing to answer.
                (void)request.reply.send(installed);
            }
        });
    } catch (const std::system_error& error) {
        fatal(std::string("cannot start the vmm worker thread: ") + error.what());
    }
    return VmmWorker(std::move(thread));
}

// Waits for the loop to end, so the channel's senders must be gone first or the join never
// returns. A moved-from worker has no thread to join.
VmmWorker::~VmmWorker() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace vmm

#pragma once

// The "vmm worker" thread of the split-irqchip mode: it takes requests one at a time and performs
// them on the KVM VM, answering each on the request's own reply channel.

#include <linux/kvm.h>

#include <thread>
#include <vector>

#include "vmm_base/utils/channel.hpp"

namespace vmm {

struct WorkerMessage {
    // Installs exactly these GSI routes; the reply tells whether KVM took them.
    struct SetGsiRoutes {
        std::vector<kvm_irq_routing_entry> routes;
        utils::Channel<bool>::Sender reply;
    };
    SetGsiRoutes set_gsi_routes;
};

using WorkerChannel = utils::Channel<WorkerMessage>;

class VmmWorker {
public:
    // Starts the thread on the VM's descriptor (not owned; it must outlive the thread). The
    // thread ends when every sender of the channel is gone.
    static VmmWorker start(int vm_fd, WorkerChannel::Receiver receiver);
    ~VmmWorker();
    VmmWorker(VmmWorker&&) = default;

private:
    explicit VmmWorker(std::thread thread) : thread_(std::move(thread)) {}
    std::thread thread_;
};

}  // namespace vmm

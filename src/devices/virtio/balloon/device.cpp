/*
 * Activates the balloon and releases the host memory behind the ranges the guest reports as free.
 * activate stores the queues and the guest memory and writes activate_evt_, which wakes the event
 * loop to start watching the queues. process_frq depends on that stored state; it empties the
 * reporting queue and leaves the guest interrupt to its caller.
 */
#include "devices/virtio/balloon/device.hpp"

#include <sys/mman.h>

#include "vmm_base/logging.hpp"

namespace devices::virtio::balloon {

namespace {
constexpr std::string_view kTarget = "devices::virtio::balloon::device";
}

std::expected<Balloon, IoError> Balloon::create() {
    // Non-blocking, so a read with nothing pending returns an error and cannot stall the event
    // loop.
    auto event = vmm::utils::EventFd::create(vmm::utils::EventFd::Blocking::No);
    if (!event) return std::unexpected(IoError::from_errno(event.error()));
    return Balloon(std::move(*event));
}

void Balloon::read_config(std::uint64_t offset, std::span<std::uint8_t> data) {
    read_config_space(config_, offset, data, kTarget);
}

void Balloon::write_config(std::uint64_t offset, std::span<const std::uint8_t> data) {
    VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                    "balloon: guest driver attempted to write device config (offset={:x}, len={:x})", offset,
                    data.size());
}

std::expected<void, ActivateError> Balloon::activate(GuestMemory memory,
                                                     std::shared_ptr<DeviceInterrupt> interrupt,
                                                     std::vector<ActiveQueue> queues) {
    // The queues are later indexed up to kReportingQueue, so a list of any other length than five
    // is refused. This return and the next come before queues_ and device_state_ are set, which
    // leaves the device not activated.
    if (queues.size() != kQueueCount) {
        vmm::log_error(kTarget, "Cannot perform activate. Expected {} queue(s), got {}", kQueueCount,
                       queues.size());
        return std::unexpected(ActivateError{ActivateError::Kind::BadActivate});
    }
    if (!activate_evt_.write(1)) {
        vmm::log_error(kTarget, "Cannot write to activate_evt");
        return std::unexpected(ActivateError{ActivateError::Kind::BadActivate});
    }
    queues_ = std::move(queues);
    device_state_.activate(std::move(memory), std::move(interrupt));
    return {};
}

bool Balloon::process_frq() {
    VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "balloon: process_frq()");
    const auto* state = device_state_.activated();
    if (state == nullptr) vmm::fatal("balloon: free-page reporting served while the device is not activated");
    const GuestMemory& memory = state->memory;
    Queue& queue = (*queues_)[kReportingQueue].queue;
    bool took = false;
    // Drains the queue in one go, since one event can stand for several chains.
    while (auto head = queue.pop(memory)) {
        // Set even when every range is skipped, since the chain goes back to the guest all the
        // same.
        took = true;
        // A return inside the lambda skips one descriptor, not the rest of the chain.
        for_each_descriptor(*head, [&](const DescriptorChain& desc) {
            // Only a range wholly inside one region of guest memory is released; any other is
            // skipped, and the chain still goes back used.
            auto range = memory.slice(desc.addr, desc.len);
            if (!range || desc.len == 0) {
                VMM_LOG_LIMITED(
                    vmm::LogLevel::Warn, kTarget,
                    "balloon: reported range outside guest memory skipped: guest_addr=0x{:x} len={}",
                    desc.addr, desc.len);
                return;
            }
            // MADV_DONTNEED drops the pages but keeps the mapping, so the guest can touch the
            // range again and the kernel supplies pages then.
            VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget,
                            "balloon: should release guest_addr=0x{:x} host_addr={} len={}", desc.addr,
                            static_cast<const void*>(range->data()), desc.len);
            (void)::madvise(range->data(), desc.len, MADV_DONTNEED);
        });
        // The used length is 0 because the device writes nothing into the reported buffers. A
        // failure is logged, and the loop goes on to the next chain.
        if (auto added = queue.add_used(memory, head->index, 0); !added) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "failed to add used elements to the queue: {}",
                            added.error().debug_text());
        }
    }
    return took;
}

}  // namespace devices::virtio::balloon

/*
 * Answers the guest's requests for random bytes. process_req pops chains from the single queue,
 * fill copies getrandom output into each descriptor's buffer, and the chain goes back on the used
 * ring with its byte count. activate has to run first, since it stores the queue and guest memory
 * that process_req works on; reset takes them away again. A pass that reaches a limit writes the
 * queue's own eventfd, so the event loop comes back for the rest.
 */
#include "devices/virtio/rng/device.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "vmm_base/logging.hpp"

namespace devices::virtio::rng {

namespace {

constexpr std::string_view kTarget = "devices::virtio::rng::device";

// Fills `buffer` from the kernel's random source, retrying interrupted and short calls.
std::expected<void, IoError> fill_random(std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::expected<Rng, IoError> Rng::create() {
    auto event = vmm::utils::EventFd::create(vmm::utils::EventFd::Blocking::No);
    if (!event) return std::unexpected(IoError::from_errno(event.error()));
    return Rng(std::move(*event));
}

void Rng::read_config(std::uint64_t, std::span<std::uint8_t>) {
    VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "rng: invalid request to read config space");
}

void Rng::write_config(std::uint64_t offset, std::span<const std::uint8_t> data) {
    VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                    "rng: guest driver attempted to write device config (offset={:x}, len={:x})", offset,
                    data.size());
}

std::expected<void, ActivateError> Rng::activate(GuestMemory memory,
                                                 std::shared_ptr<DeviceInterrupt> interrupt,
                                                 std::vector<ActiveQueue> queues) {
    if (queues.size() != 1) {
        vmm::log_error(kTarget, "Cannot perform activate. Expected {} queue(s), got {}", 1, queues.size());
        return std::unexpected(ActivateError{ActivateError::Kind::BadActivate});
    }
    // Signals the event loop, whose handler then registers the queue's eventfd. Failing here
    // leaves the stored queues and state untouched, as nothing has been assigned yet.
    if (!activate_evt_.write(1)) {
        vmm::log_error(kTarget, "Cannot write to activate_evt");
        return std::unexpected(ActivateError{ActivateError::Kind::BadActivate});
    }
    queues_ = std::move(queues);
    queue_evt_ = (*queues_)[0].event;
    device_state_.activate(std::move(memory), std::move(interrupt));
    return {};
}

bool Rng::reset() {
    queues_.reset();
    device_state_.deactivate();
    return true;
}

// `length` must not exceed desc.len; process_req passes the smaller of desc.len and its budget.
// The range check still uses the whole desc.len, so a buffer that runs out of guest memory is
// refused even if the part to be filled would fit.
bool Rng::fill(const GuestMemory& memory, const DescriptorChain& desc, std::uint32_t length) {
    // Refuse a descriptor that is not all guest memory before producing anything for it, and
    // produce the bytes in bounded pieces: the guest chooses the length.
    if (!memory.covers(desc.addr, desc.len)) {
        const MemoryError error{
            .kind = MemoryError::Kind::OutOfBounds, .address = desc.addr, .length = desc.len};
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Failed to write slice: {}", error.text());
        return false;
    }
    // One buffer serves the whole descriptor: 102400 bytes go out as 65536 and then 36864. A zero
    // length gives an empty buffer and skips the loop.
    std::vector<std::uint8_t> piece(std::min<std::size_t>(length, kPieceSize));
    std::uint64_t done = 0;
    while (done < length) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, piece.size()));
        if (auto filled = fill_random(std::span(piece.data(), n)); !filled) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Failed to fill buffer with random data: {}",
                            filled.error().text());
            return false;
        }
        if (auto written = memory.write(desc.addr + done, std::span<const std::uint8_t>(piece.data(), n));
            !written) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Failed to write slice: {}",
                            written.error().text());
            return false;
        }
        done += n;
    }
    return true;
}

bool Rng::process_req() {
    VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "rng: process_req()");
    const auto* state = device_state_.activated();
    if (state == nullptr || !queues_) return false;
    Queue& queue = (*queues_)[0].queue;
    bool took = false;
    std::uint64_t budget = kPassBytes;
    // Bounds passes that hardly touch the byte budget: zero-length or failing descriptors consume
    // none of it, so 64 such chains end the pass here.
    std::size_t chains = 0;
    while (budget > 0 && chains < kPassChains) {
        auto head = queue.pop(state->memory);
        if (!head) return took;
        took = true;
        ++chains;
        std::uint32_t written = 0;
        // Every descriptor gets random bytes, readable ones included. After a failure the chain
        // goes back used with what was written so far: it is never offered again, so a failure
        // that repeats cannot keep the loop busy.
        std::optional<DescriptorChain> desc = *head;
        while (desc && budget > 0) {
            // With 4096 bytes of budget left, a 10000-byte descriptor gets 4096, the budget drops
            // to 0 and the walk ends. `written` stays within kPassBytes, so it cannot overflow 32
            // bits.
            const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(desc->len, budget));
            if (!fill(state->memory, *desc, length)) break;
            written += length;
            budget -= length;
            desc = desc->next_descriptor();
        }
        // Runs even when `written` is 0, because a popped chain that is not returned would stay
        // lost to the driver. The head's index names the chain, whichever descriptor the walk
        // stopped at.
        if (auto added = queue.add_used(state->memory, head->index, written); !added) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "failed to add used elements to the queue: {}",
                            added.error().debug_text());
        }
    }
    // The budget is spent: come back for the rest after the loop has served the others.
    if (auto resumed = (*queues_)[0].event->write(1); !resumed) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "rng: failed to write the request queue event: {}",
                        vmm::os_error_text(resumed.error()));
    }
    // True here, since the loop body ran at least once. If the limit fell on the last chain, the
    // extra wakeup pops nothing and returns false.
    return took;
}

}  // namespace devices::virtio::rng

/*
 * Builds the socket device and runs the two threads behind it. create makes the muxer with its
 * epoll instance, and two eventfds: one tells the event loop about activation, the other tells the
 * muxer thread to end. activate shares guest memory, the receive queue and the interrupt with the
 * muxer and its thread, then starts the reaper, which takes ids from a channel whose sender those
 * two hold. stop undoes this in a fixed order, and the destructor relies on it.
 */
#include "devices/virtio/vsock/device.hpp"

#include <pthread.h>

#include <cstring>
#include <mutex>

#include "vmm_base/logging.hpp"

namespace devices::virtio::vsock {

namespace {
constexpr std::string_view kTarget = "devices::virtio::vsock::device";

void name_thread(std::thread& thread, const char* name) {
    ::pthread_setname_np(thread.native_handle(), name);
}
}  // namespace

std::expected<Vsock, VsockError> Vsock::create(std::uint64_t guest_cid,
                                               std::optional<HostPortMap> host_port_map,
                                               std::optional<VsockPortMap> port_map,
                                               std::uint32_t tsi_features) {
    auto epoll = vmm::event_manager::Epoll::create();
    if (!epoll)
        vmm::fatal("vsock: cannot create the muxer's epoll instance: " + vmm::os_error_text(epoll.error()));
    auto activate_evt = vmm::utils::EventFd::create(vmm::utils::EventFd::Blocking::No);
    if (!activate_evt)
        return std::unexpected(
            VsockError{.kind = VsockError::Kind::EventFd, .os_error = activate_evt.error()});
    auto stop_evt = vmm::utils::EventFd::create(vmm::utils::EventFd::Blocking::No);
    if (!stop_evt)
        return std::unexpected(VsockError{.kind = VsockError::Kind::EventFd, .os_error = stop_evt.error()});
    // A missing port map becomes an empty one, while a missing host port map is passed on as
    // absent. The epoll instance is shared because the muxer thread's context holds it too.
    auto muxer = std::make_unique<VsockMuxer>(
        guest_cid, port_map.value_or(VsockPortMap{}), std::move(host_port_map), tsi_features,
        std::make_shared<const vmm::event_manager::Epoll>(std::move(*epoll)));
    return Vsock(guest_cid, std::move(muxer), std::move(*activate_evt),
                 std::make_shared<vmm::utils::EventFd>(std::move(*stop_evt)));
}

// Destroying a std::thread that is still joinable terminates the process, so the joins in stop()
// must come first.
Vsock::~Vsock() { stop(); }

void Vsock::stop() {
    // Null in a moved-from device, whose destructor also lands here; its threads are not joinable
    // and muxer_ is null, so nothing happens.
    if (stop_evt_) (void)stop_evt_->write(1);
    if (muxer_thread_.joinable()) muxer_thread_.join();
    if (!muxer_) return;
    // Comes after the muxer thread's join, when that thread's share of the reaper sender is gone
    // too; the reaper is joined only once the muxer has let go of its own.
    muxer_->drop_reaper();
    if (reaper_thread_.joinable()) reaper_thread_.join();
    // Outlives the lock's scope, so the proxies are swapped out under the lock but released after
    // it is dropped. A second call swaps an empty map.
    std::unordered_map<std::uint64_t, std::shared_ptr<ProxyCell>> closed;
    {
        std::unique_lock lock(muxer_->proxies()->lock);
        closed.swap(muxer_->proxies()->proxies);
    }
}

void Vsock::read_config(std::uint64_t offset, std::span<std::uint8_t> data) {
    const std::uint64_t cid = cid_;
    // The 64-bit CID can be read whole or in halves: for 0x100000002, four bytes at offset 0 give
    // 2 and four at offset 4 give 1. Other shapes leave `data` unchanged.
    if (offset == 0 && data.size() == 4) {
        const auto low = static_cast<std::uint32_t>(cid);
        std::memcpy(data.data(), &low, 4);
    } else if (offset == 0 && data.size() == 8) {
        std::memcpy(data.data(), &cid, 8);
    } else if (offset == 4 && data.size() == 4) {
        const auto high = static_cast<std::uint32_t>(cid >> 32);
        std::memcpy(data.data(), &high, 4);
    } else {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                        "virtio-vsock received invalid read request of {} bytes at offset {}", data.size(),
                        offset);
    }
}

void Vsock::write_config(std::uint64_t offset, std::span<const std::uint8_t> data) {
    VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                    "guest driver attempted to write device config (offset={:x}, len={:x})", offset,
                    data.size());
}

std::expected<void, ActivateError> Vsock::activate(GuestMemory memory,
                                                   std::shared_ptr<DeviceInterrupt> interrupt,
                                                   std::vector<ActiveQueue> queues) {
    if (queues.size() != 3) {
        vmm::log_error(kTarget, "Cannot perform activate. Expected {} queue(s), got {}", 3, queues.size());
        return std::unexpected(ActivateError{ActivateError::Kind::BadActivate});
    }
    // The threads run once per device: a second activation would start a second set.
    if (muxer_thread_.joinable()) {
        vmm::log_error(kTarget, "Cannot perform activate. The device was already activated");
        return std::unexpected(ActivateError{ActivateError::Kind::BadActivate});
    }
    if (!activate_evt_.write(1)) {
        vmm::log_error(kTarget, "Cannot write to activate_evt");
        return std::unexpected(ActivateError{ActivateError::Kind::BadActivate});
    }
    queue_events_.clear();
    for (const auto& queue : queues) queue_events_.push_back(queue.event);
    queue_rx_ = vmm::utils::make_locked<Queue>(std::move(queues[kRxQueue].queue));
    queue_tx_ = vmm::utils::make_locked<Queue>(std::move(queues[kTxQueue].queue));

    auto [sender, receiver] = vmm::utils::Channel<std::uint64_t>::create();
    auto reaper_sender = std::make_shared<ReaperSender>(std::move(sender));
    muxer_->activate(memory, *queue_rx_, interrupt, reaper_sender);

    MuxerThreadContext context{.cid = cid_,
                               .epoll = muxer_->epoll(),
                               .rxq = muxer_->rxq(),
                               .rx_waiters = muxer_->rx_waiters(),
                               .proxies = muxer_->proxies(),
                               .memory = memory,
                               .queue_rx = *queue_rx_,
                               .interrupt = interrupt,
                               .reaper = reaper_sender,
                               .port_map = muxer_->port_map(),
                               .tsi_proxy_limit = muxer_->tsi_proxy_limit(),
                               .stop = stop_evt_};
    // A failed start is fatal, since the muxer thread may already be running when the reaper's
    // start throws.
    try {
        muxer_thread_ = std::thread(muxer_thread_loop, std::move(context));
        name_thread(muxer_thread_, "vsock muxer");
        // The clock is copied here, so set_reaper_clock has no effect on a running reaper. Neither
        // thread captures `this`, which leaves the Vsock movable.
        reaper_thread_ = std::thread([proxies = muxer_->proxies(), ids = std::move(receiver),
                                      clock = reaper_clock_] { ProxyReaper(proxies).run(ids, clock); });
        name_thread(reaper_thread_, "vsock reaper");
    } catch (const std::system_error& error) {
        vmm::fatal(std::string("vsock: cannot start a thread: ") + error.what());
    }
    // The last use of both arguments, hence the moves; the copies above went to the muxer and its
    // thread.
    device_state_.activate(std::move(memory), std::move(interrupt));
    return {};
}

}  // namespace devices::virtio::vsock

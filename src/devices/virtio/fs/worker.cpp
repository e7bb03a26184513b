// The file-system device's worker thread: waits on the two queue eventfds and its stop eventfd,
// and serves each chain through the FUSE server, one request at a time.

#include <pthread.h>

#include <array>
#include <system_error>

#include "devices/virtio/fs/device.hpp"
#include "vmm_base/event_manager/epoll.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::fs {
namespace {

constexpr std::string_view kTarget = "devices::virtio::fs::worker";

class FsWorker {
public:
    FsWorker(std::vector<ActiveQueue> queues, std::shared_ptr<DeviceInterrupt> interrupt, GuestMemory memory,
             std::optional<VirtioShmRegion> window, std::unique_ptr<PassthroughFs> fs, bool read_only,
             vmm::utils::EventFd stop, VmmExitCode exit_code)
        : queues_(std::move(queues)),
          interrupt_(std::move(interrupt)),
          memory_(std::move(memory)),
          window_(window),
          server_(std::move(fs), read_only ? ServerMode::ReadOnly : ServerMode::ReadWrite),
          stop_(std::move(stop)),
          exit_code_(std::move(exit_code)) {}

    void work();

private:
    void process_queue(std::size_t index);

    std::vector<ActiveQueue> queues_;
    std::shared_ptr<DeviceInterrupt> interrupt_;
    GuestMemory memory_;
    std::optional<VirtioShmRegion> window_;
    FuseServer server_;
    vmm::utils::EventFd stop_;
    VmmExitCode exit_code_;
};

void FsWorker::process_queue(std::size_t index) {
    Queue& queue = queues_[index].queue;
    bool rechecked = false;
    for (;;) {
        (void)queue.disable_notification(memory_);
        bool popped = false;
        while (auto chain = queue.pop(memory_)) {
            popped = true;
            auto handled = server_.handle_chain(memory_, *chain, window_, exit_code_);
            if (!handled) {
                VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "error handling message: {}",
                                handled.error().debug_text());
            }
            // The guest's driver takes a reply's length from the used element (Linux refuses one
            // shorter than an out-header), so it carries the bytes written; 0 without a reply.
            const auto used = handled ? static_cast<std::uint32_t>(*handled) : 0u;
            if (auto added = queue.add_used(memory_, chain->index, used); !added) {
                VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "failed to add used elements to the queue: {}",
                                added.error().debug_text());
            }
            if (queue.needs_notification(memory_)) interrupt_->signal_used_queue();
        }
        auto more = queue.enable_notification(memory_);
        if (!more) {
            // The guest broke its ring; the worker stays for a later notification.
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "cannot re-enable queue notifications: {}",
                            more.error().debug_text());
            return;
        }
        // An available entry that the pass after the re-check still cannot pop names no valid
        // descriptor and stays so until the driver resets the device: draining again would spin
        // and keep the worker from ever seeing the reset's stop event.
        if (!*more || (rechecked && !popped)) return;
        rechecked = true;
    }
}

void FsWorker::work() {
    using vmm::event_manager::ControlOperation;
    using vmm::event_manager::EpollEvent;
    using vmm::event_manager::EventSet;
    auto epoll = vmm::event_manager::Epoll::create();
    if (!epoll)
        vmm::fatal("virtio_fs: cannot create the worker's epoll instance: " +
                   vmm::os_error_text(epoll.error()));
    const int stop_fd = stop_.fd();
    std::array<int, 2> queue_fds{-1, -1};
    for (std::size_t i = 0; i < queues_.size() && i < queue_fds.size(); ++i)
        queue_fds[i] = queues_[i].event->fd();
    for (int fd : {queue_fds[0], queue_fds[1], stop_fd}) {
        if (fd >= 0)
            (void)epoll->ctl(ControlOperation::Add, fd,
                             EpollEvent(EventSet(EventSet::IN), static_cast<std::uint64_t>(fd)));
    }
    std::array<EpollEvent, 32> events{};
    for (;;) {
        auto count = epoll->wait(events, events.size(), -1);
        if (!count) {
            vmm::log_debug(kTarget, "epoll wait failed: {}", vmm::os_error_text(count.error()));
            continue;
        }
        for (std::size_t i = 0; i < *count; ++i) {
            const EpollEvent event = events[i];
            const int fd = event.fd();
            const bool known = fd == stop_fd || fd == queue_fds[0] || fd == queue_fds[1];
            if (EventSet(event.events) != EventSet(EventSet::IN) || !known || fd < 0) {
                vmm::log_warn(kTarget, "Received unknown event: {} from fd: {}",
                              EventSet(event.events).debug_text(), fd);
                continue;
            }
            if (fd == stop_fd) {
                vmm::log_debug(kTarget, "stopping worker thread");
                (void)stop_.read();
                return;
            }
            const std::size_t index = fd == queue_fds[0] ? 0 : 1;
            vmm::log_debug(kTarget, "Fs: queue event: {}", index);
            if (auto read = queues_[index].event->read(); !read)
                vmm::log_error(kTarget, "Failed to get queue event: {}", vmm::os_error_text(read.error()));
            process_queue(index);
        }
    }
}

}  // namespace

std::expected<std::thread, IoError> start_fs_worker(std::vector<ActiveQueue> queues,
                                                    std::shared_ptr<DeviceInterrupt> interrupt,
                                                    GuestMemory memory, std::optional<VirtioShmRegion> window,
                                                    PassthroughConfig config, bool read_only,
                                                    vmm::utils::EventFd stop, VmmExitCode exit_code) {
    auto fs = PassthroughFs::create(std::move(config));
    if (!fs) return std::unexpected(fs.error());
    auto worker =
        std::make_unique<FsWorker>(std::move(queues), std::move(interrupt), std::move(memory), window,
                                   std::move(*fs), read_only, std::move(stop), std::move(exit_code));
    try {
        return std::thread([worker = std::move(worker)]() mutable {
            ::pthread_setname_np(::pthread_self(), "fs worker");
            worker->work();
            // The file system and its descriptors go with the worker.
            worker.reset();
        });
    } catch (const std::system_error& error) {
        vmm::fatal(std::string("virtio_fs: cannot start the fs worker: ") + error.what());
    }
}

}  // namespace devices::virtio::fs

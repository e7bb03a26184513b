/*
 * Sets up the virtio file-system device and starts and stops the worker thread that serves it.
 * Creation fills the configuration space, the feature bits and a stop eventfd; activation hands a
 * duplicate of that eventfd to the worker, with the queues, guest memory and settings. Reset
 * signals the stop, joins the thread and drains the eventfd, after which the device can be
 * activated again. A shared-memory window has to be set before activation, since the worker
 * receives it by value when it starts.
 */
#include "devices/virtio/fs/device.hpp"

#include <cstring>

#include "vmm_base/logging.hpp"

namespace devices::virtio::fs {
namespace {

constexpr std::string_view kTarget = "devices::virtio::fs::device";

}  // namespace

// In worker.cpp: builds the worker's file system and server, then starts its thread.
std::expected<std::thread, IoError> start_fs_worker(std::vector<ActiveQueue> queues,
                                                    std::shared_ptr<DeviceInterrupt> interrupt,
                                                    GuestMemory memory, std::optional<VirtioShmRegion> window,
                                                    PassthroughConfig config, bool read_only,
                                                    vmm::utils::EventFd stop, VmmExitCode exit_code);

std::expected<Fs, IoError> Fs::create(const std::string& fs_id, const std::string& shared_dir,
                                      VmmExitCode exit_code, bool allow_root_removal, bool read_only,
                                      std::optional<std::uint64_t> byte_budget) {
    if (fs_id.size() > kTagSize) vmm::fatal("virtio_fs: the tag \"" + fs_id + "\" is longer than 36 bytes");
    Fs fs;
    std::memcpy(fs.config_.data(), fs_id.data(), fs_id.size());
    const std::uint32_t request_queues = 1;
    // The tag fills bytes 0 to 35, padded with zeros, and the queue count follows as four bytes at
    // 36, which makes up the 40 bytes of kConfigSize. A tag of exactly 36 bytes has no terminator.
    std::memcpy(fs.config_.data() + kTagSize, &request_queues, 4);
    fs.passthrough_cfg_ = PassthroughConfig{.root_dir = shared_dir,
                                            .proc_sfd_rawfd = std::nullopt,
                                            .entry_timeout = {5, 0},
                                            .attr_timeout = {5, 0},
                                            .writeback = false,
                                            .xattr_enabled = true,
                                            .allow_root_removal = allow_root_removal,
                                            .cache_policy = CachePolicy::Auto,
                                            .byte_budget = byte_budget};
    // Non-blocking, so that the read in reset() returns at once when the worker has already
    // consumed the count.
    auto stop = vmm::utils::EventFd::create(vmm::utils::EventFd::Blocking::No);
    if (!stop) return std::unexpected(IoError::from_errno(stop.error()));
    fs.worker_stop_evt_ = std::move(*stop);
    fs.avail_features_ =
        (std::uint64_t{1} << VIRTIO_F_VERSION_1) | (std::uint64_t{1} << VIRTIO_RING_F_EVENT_IDX);
    fs.exit_code_ = std::move(exit_code);
    fs.read_only_ = read_only;
    return fs;
}

Fs::~Fs() {
    // A std::thread destroyed while joinable ends the process, so a running worker is stopped and
    // joined first.
    if (worker_thread_) (void)reset();
}

void Fs::read_config(std::uint64_t offset, std::span<std::uint8_t> data) {
    read_config_space(config_, offset, data, kTarget);
}

void Fs::write_config(std::uint64_t offset, std::span<const std::uint8_t> data) {
    vmm::log_warn(kTarget, "fs: guest driver attempted to write device config (offset={:x}, len={:x})",
                  offset, data.size());
}

std::expected<void, ActivateError> Fs::activate(GuestMemory memory,
                                                std::shared_ptr<DeviceInterrupt> interrupt,
                                                std::vector<ActiveQueue> queues) {
    if (worker_thread_) vmm::fatal("virtio_fs: worker thread already exists");
    // The worker gets its own descriptor for the same counter, and this side keeps one to signal
    // the stop through.
    auto stop = worker_stop_evt_->try_clone();
    if (!stop)
        vmm::fatal("virtio_fs: cannot duplicate the stop eventfd: " + vmm::os_error_text(stop.error()));
    auto started = start_fs_worker(std::move(queues), interrupt, memory, shm_region_, passthrough_cfg_,
                                   read_only_, std::move(*stop), exit_code_);
    if (!started) {
        vmm::log_error(kTarget, "virtio_fs: failed to create worker: {}", started.error().text());
        return std::unexpected(ActivateError{ActivateError::Kind::BadActivate});
    }
    // The device counts as activated once the thread exists; a failed start has returned above
    // with both members untouched.
    worker_thread_.emplace(std::move(*started));
    state_.activate(std::move(memory), std::move(interrupt));
    return {};
}

bool Fs::reset() {
    if (worker_thread_) {
        (void)worker_stop_evt_->write(1);
        if (worker_thread_->joinable()) worker_thread_->join();
        worker_thread_.reset();
        // The worker read its stop; a count it left must not stop the next worker at once.
        (void)worker_stop_evt_->read();
    }
    state_.deactivate();
    return true;
}

}  // namespace devices::virtio::fs

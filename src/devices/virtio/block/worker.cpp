/*
 * Serves a virtio block queue on its own thread. The worker sleeps in epoll until the driver's
 * queue event or the stop event fires, then drains the queue chain by chain. Each chain is split
 * into a readable and a writable view, its header picks the disk operation, and a status byte is
 * written back before the chain goes on the used ring and the driver is interrupted if it asked
 * for that. Errors inside a request become a status for the guest and a log line, while a failure
 * to re-enable queue notifications ends the thread.
 */
#include <pthread.h>

#include <array>
#include <cerrno>
#include <limits>

#include "devices/virtio/block/device.hpp"
#include "vmm_base/event_manager/epoll.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::block {

namespace {

constexpr std::string_view kTarget = "devices::virtio::block::worker";

using Kind = BlockRequestError::Kind;

// Copied byte for byte from guest memory at the start of a chain, so its layout must not change;
// the size assertion guards against padding.
struct RequestHeader {
    std::uint32_t type;
    std::uint32_t reserved;
    std::uint64_t sector;
};
static_assert(sizeof(RequestHeader) == 16);

// The payload of a discard or write-zeroes request, which follows the header in the readable part.
// Bit 0 of flags lets write-zeroes unmap the range.
struct Segment {
    std::uint64_t sector;
    std::uint32_t num_sectors;
    std::uint32_t flags;
};
static_assert(sizeof(Segment) == 16);

// Kinds that involve no I/O, such as OutOfRange, leave the error at its default, and debug_text()
// leaves it out for them.
std::unexpected<BlockRequestError> failure(Kind kind, IoError io = {}) {
    return std::unexpected(BlockRequestError{kind, std::move(io)});
}

// The byte range [sector * 512, + length) when it fits 64 bits and ends within the capacity.
std::expected<std::uint64_t, BlockRequestError> checked_offset(const BlockDisk& disk, std::uint64_t sector,
                                                               std::uint64_t length) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Guards the multiplication below: a larger sector number would wrap to a small offset and
    // could pass the capacity check.
    if (sector > kMax / kSectorSize) return failure(Kind::OutOfRange);
    const std::uint64_t offset = sector * kSectorSize;
    // The first test makes the addition in the second one unable to wrap. On a disk of 2048
    // sectors, 512 bytes at sector 2047 end exactly at 1048576 and pass, while 1024 bytes there
    // fail. A zero length at the very end also passes.
    if (length > kMax - offset || offset + length > disk.capacity() * kSectorSize)
        return failure(Kind::OutOfRange);
    return offset;
}

// Runs one request and returns the byte count to report as used; the status byte is left to
// handle_chain(). The reader must already stand past the header, because writes and segments are
// taken from its current position.
std::expected<std::uint32_t, BlockRequestError> execute(const RequestHeader& header, DescriptorReader& reader,
                                                        DescriptorWriter& writer, BlockDisk& disk) {
    switch (header.type) {
        case VIRTIO_BLK_T_IN: {
            // The writable part must hold at least the status byte; without this test the
            // subtraction below would wrap to a huge length.
            if (writer.available_bytes() == 0) return failure(Kind::InvalidDataLength);
            // The last writable byte is reserved for the status. A chain with 4097 writable bytes
            // is a read of 4096, and moving those leaves the writer exactly on the status byte.
            const std::size_t length = writer.available_bytes() - 1;
            if (length % kSectorSize != 0) return failure(Kind::InvalidDataLength);
            auto offset = checked_offset(disk, header.sector, length);
            if (!offset) return std::unexpected(offset.error());
            auto moved = writer.write_from_at(disk, length, *offset);
            if (!moved) return failure(Kind::WritingToDescriptor, moved.error());
            return static_cast<std::uint32_t>(*moved);
        }
        case VIRTIO_BLK_T_OUT: {
            // The header has been consumed, so what remains readable is the data to store.
            const std::size_t length = reader.available_bytes();
            if (length % kSectorSize != 0) return failure(Kind::InvalidDataLength);
            auto offset = checked_offset(disk, header.sector, length);
            if (!offset) return std::unexpected(offset.error());
            auto moved = reader.read_to_at(disk, length, *offset);
            if (!moved) return failure(Kind::ReadingFromDescriptor, moved.error());
            return static_cast<std::uint32_t>(*moved);
        }
        case VIRTIO_BLK_T_FLUSH: {
            // In this mode a flush request succeeds without reaching the image.
            if (disk.cache_mode() == static_cast<std::uint8_t>(CacheMode::NoFlush)) return 0;
            // Held until the case ends, so flush and sync run as one step with respect to other
            // holders of the mutex. A failure of either fails the request.
            std::lock_guard lock(disk.disk().mutex);
            if (auto flushed = disk.disk().image->flush(); !flushed)
                return failure(Kind::FlushingToDisk, flushed.error());
            if (auto synced = disk.disk().image->sync(); !synced)
                return failure(Kind::FlushingToDisk, synced.error());
            return 0;
        }
        case VIRTIO_BLK_T_GET_ID: {
            if (writer.available_bytes() < kDeviceIdLength) return failure(Kind::InvalidDataLength);
            if (auto written = writer.write_all(disk.id()); !written) {
                return failure(Kind::WritingToDescriptor, written.error());
            }
            return static_cast<std::uint32_t>(kDeviceIdLength);
        }
        case VIRTIO_BLK_T_DISCARD:
        case VIRTIO_BLK_T_WRITE_ZEROES: {
            auto segment = reader.read_obj<Segment>();
            if (!segment) return failure(Kind::ReadingFromDescriptor, segment.error());
            // Widened before multiplying, since a 32-bit product would wrap from 8388608 sectors
            // on.
            const std::uint64_t length = std::uint64_t{segment->num_sectors} * kSectorSize;
            auto offset = checked_offset(disk, segment->sector, length);
            if (!offset) return std::unexpected(offset.error());
            // Taken only after the range is validated, so a rejected request never waits for the
            // image.
            std::lock_guard lock(disk.disk().mutex);
            auto& image = *disk.disk().image;
            if (header.type == VIRTIO_BLK_T_DISCARD) {
                if (auto done = image.discard(*offset, length); !done)
                    return failure(Kind::Discarding, done.error());
            } else if ((segment->flags & 1) != 0) {
                // The last argument passes on the driver's unmap bit. The two branches differ
                // otherwise only in the error kind, which tells them apart in the log.
                if (auto done = image.write_zeroes(*offset, length, true); !done) {
                    return failure(Kind::DiscardingToZero, done.error());
                }
            } else if (auto done = image.write_zeroes(*offset, length, false); !done) {
                return failure(Kind::WritingZeroes, done.error());
            }
            return 0;
        }
        default:
            return failure(Kind::UnknownRequest);
    }
}

// Drains the queue with notifications off, then turns them on and looks once more, since the
// driver may have added a chain in between without a kick. Returns when nothing is left or no
// progress is possible, and sets stop_worker only when notifications cannot be re-enabled.
void process_queue(const GuestMemory& memory, Queue& queue, BlockDisk& disk, DeviceInterrupt& interrupt,
                   bool& stop_worker) {
    bool rechecked = false;
    for (;;) {
        (void)queue.disable_notification(memory);
        bool popped = false;
        while (auto chain = queue.pop(memory)) {
            // Set for malformed chains too: taking one off the queue counts as progress even
            // though it is not completed.
            popped = true;
            const auto used = handle_chain(memory, *chain, disk);
            if (!used) continue;  // malformed: never completed
            // The used entry has to be in place before the interrupt below, because the driver
            // looks for it when the interrupt arrives.
            if (auto added = queue.add_used(memory, chain->index, *used); !added) {
                VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "failed to add used elements to the queue: {}",
                                added.error().debug_text());
            }
            if (queue.needs_notification(memory)) {
                VMM_LOG_LIMITED(vmm::LogLevel::Debug, "devices::virtio::mmio",
                                "interrupt: signal_used_queue");
                if (auto raised = interrupt.raise(VIRTIO_MMIO_INT_VRING); !raised) {
                    VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "error signalling queue: {}",
                                    raised.error().debug_text());
                }
            }
        }
        auto more = queue.enable_notification(memory);
        if (!more) {
            vmm::log_error(kTarget, "cannot re-enable queue notifications, the worker ends: {}",
                           more.error().debug_text());
            // Without notifications the driver's kicks may never come, so going back to wait would
            // leave the queue stalled.
            stop_worker = true;
            return;
        }
        // An entry announced as available that the pass after the announcement cannot pop names
        // no valid descriptor and stays so until the driver resets the device: draining again
        // would spin, and keep the worker from ever seeing the reset's stop event.
        if (!*more || (rechecked && !popped)) return;
        // From the second pass on, a pass that pops nothing ends the loop. If pass one pops three
        // chains and one more arrives meanwhile, pass two pops it and may go round again; if pass
        // two pops none, it returns even though an entry is still announced.
        rechecked = true;
    }
}

}  // namespace

std::string BlockRequestError::debug_text() const {
    static constexpr const char* kNames[] = {
        "Discarding",        "DiscardingToZero",      "FlushingToDisk",
        "InvalidDataLength", "ReadingFromDescriptor", "WritingToDescriptor",
        "WritingZeroes",     "UnknownRequest",        "OutOfRange"};
    // Checks the number of names only. The strings are indexed by the enum value, so their order
    // has to follow Kind by hand.
    static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::OutOfRange) + 1);
    std::string text = kNames[static_cast<std::size_t>(kind)];
    switch (kind) {
        case Kind::InvalidDataLength:
        case Kind::UnknownRequest:
        case Kind::OutOfRange:
            return text;
        default:
            return text + "(" + io.text() + ")";
    }
}

// Handles one chain from header to status. An empty result means the chain had no usable layout or
// header and must not be put on the used ring; a value of 0 is a completed request that reports no
// data.
std::optional<std::uint32_t> handle_chain(const GuestMemory& memory, const DescriptorChain& chain,
                                          BlockDisk& disk) {
    // One walk of the chain gives both views.
    auto views = DescriptorViews::create(memory, chain);
    if (!views) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "invalid descriptor chain: {}", views.error().text());
        return std::nullopt;
    }
    DescriptorReader& reader = views->reader;
    DescriptorWriter& writer = views->writer;
    auto header = reader.read_obj<RequestHeader>();
    if (!header) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "invalid request header: {}", header.error().text());
        return std::nullopt;
    }
    // The chain's last writable byte is where the driver looks for the status. A request that
    // fails may have written nothing, so its status goes there rather than at the writer's
    // position, which would be the first data byte.
    const std::optional<VolatileSlice> last_byte = writer.last_byte();
    auto result = execute(*header, reader, writer, disk);
    std::uint8_t status = VIRTIO_BLK_S_OK;
    std::uint32_t used = 0;
    if (!result) {
        // The kind of error goes to the log alone; the guest sees the same I/O error status for
        // every kind.
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "error processing request: {}",
                        result.error().debug_text());
        if (last_byte) {
            *static_cast<volatile std::uint8_t*>(last_byte->data) = VIRTIO_BLK_S_IOERR;
            // Reports 0 bytes used, even if part of the data was moved before the failure.
            return used;
        }
        status = VIRTIO_BLK_S_IOERR;
    } else {
        used = *result;
    }
    if (auto written = writer.write_all(std::span(&status, 1)); !written) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "Failed to write virtio block status: {}",
                        written.error().text());
    }
    return used;
}

// Thread body. It owns the disk, the queue and the stop event, so they live exactly as long as the
// loop, while the interrupt is shared.
void block_worker(GuestMemory memory, std::unique_ptr<BlockDisk> disk, ActiveQueue queue,
                  std::shared_ptr<DeviceInterrupt> interrupt, vmm::utils::EventFd stop_evt) {
    ::pthread_setname_np(::pthread_self(), "block worker");
    using vmm::event_manager::ControlOperation;
    using vmm::event_manager::EpollEvent;
    using vmm::event_manager::EventSet;
    auto epoll = vmm::event_manager::Epoll::create();
    if (!epoll)
        vmm::fatal("virtio_blk: cannot create the worker's epoll instance: " +
                   vmm::os_error_text(epoll.error()));
    const int queue_fd = queue.event->fd();
    const int stop_fd = stop_evt.fd();
    (void)epoll->ctl(ControlOperation::Add, queue_fd,
                     EpollEvent(EventSet(EventSet::IN), static_cast<std::uint64_t>(queue_fd)));
    (void)epoll->ctl(ControlOperation::Add, stop_fd,
                     EpollEvent(EventSet(EventSet::IN), static_cast<std::uint64_t>(stop_fd)));
    std::array<EpollEvent, 32> events{};
    for (;;) {
        auto count = epoll->wait(events, events.size(), -1);
        if (!count) {
            // A signal interrupted the wait and no event was lost, so waiting again is correct.
            if (count.error() == EINTR) continue;
            // Anything else fails again at once: waiting again would only spin.
            vmm::log_error(kTarget, "epoll wait failed, the worker stops: {}",
                           vmm::os_error_text(count.error()));
            return;
        }
        for (std::size_t i = 0; i < *count; ++i) {
            const EpollEvent event = events[i];
            const int fd = event.fd();
            if (EventSet(event.events) != EventSet(EventSet::IN) || (fd != queue_fd && fd != stop_fd)) {
                vmm::log_warn(kTarget, "Received unknown event: {} from fd: {}",
                              EventSet(event.events).debug_text(), fd);
                continue;
            }
            // Stopping takes effect at once: events later in the same batch, including a pending
            // queue kick, are not handled.
            if (fd == stop_fd) {
                vmm::log_debug(kTarget, "stopping worker thread");
                (void)stop_evt.read();
                return;  // the BlockDisk flushes as it goes
            }
            // Reading resets the eventfd counter; otherwise the level-triggered epoll would report
            // it again immediately. It comes before the drain so that a kick arriving meanwhile
            // raises the counter anew and wakes the next wait.
            if (auto read = queue.event->read(); !read) {
                vmm::log_error(kTarget, "Failed to get queue event: {}", vmm::os_error_text(read.error()));
                continue;
            }
            bool stop_worker = false;
            process_queue(memory, queue.queue, *disk, *interrupt, stop_worker);
            if (stop_worker) return;
        }
    }
}

}  // namespace devices::virtio::block

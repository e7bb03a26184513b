/*
 * Emulates the virtio-MMIO register window of one device: read and write turn register offsets
 * into device calls, queue settings, eventfd writes and interrupt bits. Status writes go through
 * set_status, which lets the driver advance one step at a time. On DRIVER_OK, activate moves the
 * configured queues out of the transport and into the device; a later status of 0 makes reset
 * build a fresh set. Selector registers written earlier decide which feature page, queue or shared
 * memory region the next access means, so the order of guest accesses matters.
 */
#include "devices/virtio/mmio.hpp"

#include <bit>
#include <cstring>

#include "vmm_base/logging.hpp"

namespace devices::virtio {

using namespace mmio_register;

namespace {

constexpr std::string_view kTarget = "devices::virtio::mmio";
// Length reported when there is no shared memory region; its low and high halves then both read as
// 0xffffffff.
constexpr std::uint64_t kNoShmLength = ~std::uint64_t{0};

std::uint32_t low(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
std::uint32_t high(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }
// The driver writes a 64-bit ring address as two 32-bit halves, so a write replaces its own half
// and keeps the other: set_high with 1 on 0x12345678 gives 0x112345678.
void set_low(std::uint64_t& field, std::uint32_t v) { field = (field & 0xffffffff00000000ull) | v; }
void set_high(std::uint64_t& field, std::uint32_t v) {
    field = (field & 0xffffffffull) | (std::uint64_t{v} << 32);
}

}  // namespace

std::expected<MmioTransport, IoError> MmioTransport::create(GuestMemory memory,
                                                            legacy::SharedIrqChip irq_chip,
                                                            SharedVirtioDevice device) {
    std::string name;
    std::vector<std::uint16_t> max_sizes;
    {
        // Name and queue sizes are copied out under the lock, and the guard's scope ends before
        // the device handle is moved into the transport. A lock that is already held here is
        // treated as a programming error and ends the process instead of waiting.
        auto guard = device.try_lock();
        if (!guard) vmm::fatal("Mutex of VirtioDevice should not be locked when calling MmioTransport::new");
        name = std::string((*guard)->device_name());
        max_sizes = (*guard)->queue_max_sizes();
    }
    std::vector<SharedEventFd> queue_evts;
    for (std::size_t i = 0; i < max_sizes.size(); ++i) {
        // One eventfd per queue, at the queue's own index. It is non-blocking, so a read with no
        // pending notification fails instead of stalling its thread. Shared ownership lets the
        // transport keep signalling a queue after activate has given the same eventfd to the
        // device.
        auto event = vmm::utils::EventFd::create(vmm::utils::EventFd::Blocking::No);
        if (!event) return std::unexpected(IoError::from_errno(event.error()));
        queue_evts.push_back(std::make_shared<vmm::utils::EventFd>(std::move(*event)));
    }
    auto interrupt = DeviceInterrupt::create(std::move(irq_chip), name);
    if (!interrupt) return std::unexpected(interrupt.error());
    return MmioTransport(std::move(memory), std::move(device), std::move(max_sizes), std::move(queue_evts),
                         std::move(*interrupt));
}

MmioTransport::MmioTransport(GuestMemory memory, SharedVirtioDevice device,
                             std::vector<std::uint16_t> max_sizes, std::vector<SharedEventFd> queue_evts,
                             std::shared_ptr<DeviceInterrupt> interrupt)
    : memory_(std::move(memory)),
      device_(std::move(device)),
      max_sizes_(std::move(max_sizes)),
      queue_evts_(std::move(queue_evts)),
      interrupt_(std::move(interrupt)) {
    // Built in the body because fresh_queues reads max_sizes_, which has to be initialised first.
    queues_ = fresh_queues();
}

std::vector<Queue> MmioTransport::fresh_queues() const {
    std::vector<Queue> queues;
    queues.reserve(max_sizes_.size());
    for (const auto size : max_sizes_) queues.emplace_back(size);
    return queues;
}

void MmioTransport::set_irq_line(std::uint32_t irq) {
    vmm::log_debug(interrupt_->name(), "set_irq_line: {}", irq);
    // A count of 1 means the transport is the sole owner of the interrupt. Any other holder might
    // already be signalling on the old line, so the change is refused with a log entry and the old
    // line stays.
    if (interrupt_.use_count() != 1) {
        vmm::log_error(interrupt_->name(), "Cannot change irq_line of activated device");
        return;
    }
    interrupt_->set_irq_line(irq);
}

std::expected<void, int> MmioTransport::interrupt(std::uint32_t irq_mask) {
    // The cause bits are set before the event is written, so whoever wakes on the event already
    // finds them in the status register.
    interrupt_->status().fetch_or(irq_mask, std::memory_order_seq_cst);
    if (auto written = interrupt_->event().write(1); !written)
        vmm::fatal(vmm::os_error_text(written.error()));
    return {};
}

std::uint32_t MmioTransport::register_value(std::uint64_t offset) {
    switch (offset) {
        case kMagicValue:
            return 0x74726976;  // "virt"
        case kVersion:
            return 2;
        case kDeviceId:
            return device_.lock()->device_type();
        case kVendorId:
            return 0;
        case kDeviceFeatures: {
            std::uint32_t features = device_.lock()->device_features_page(device_features_sel_);
            // Page 1 holds feature bits 32 to 63, so bit 32 is bit 0 here. The transport offers it
            // whatever the device itself reports.
            if (device_features_sel_ == 1) features |= 1;  // VIRTIO_F_VERSION_1
            return features;
        }
        case kQueueNumMax:
            // A selector past the last queue reads as size 0, which tells the driver that the
            // queue does not exist.
            return queue_sel_ < max_sizes_.size() ? max_sizes_[queue_sel_] : 0;
        case kQueueReady:
            return queues_ && queue_sel_ < queues_->size() && (*queues_)[queue_sel_].ready ? 1 : 0;
        case kInterruptStatus:
            return static_cast<std::uint32_t>(interrupt_->status().load(std::memory_order_seq_cst));
        case kStatus:
            return device_status_;
        case kConfigGeneration:
            return config_generation_;
        default:
            break;
    }
    return 0;
}

void MmioTransport::read(std::uint64_t, std::uint64_t offset, std::span<std::uint8_t> data) {
    // Configuration space is tested before the width check because its fields may be read at
    // widths other than 4; the device receives an offset relative to kConfig.
    if (offset >= kConfig && offset < kWindowSize) {
        device_.lock()->read_config(offset - kConfig, data);
        return;
    }
    // Registers are 32 bits wide. An access of another width is dropped and the caller's buffer is
    // left as it was.
    if (data.size() != 4 || offset >= kWindowSize) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "invalid virtio mmio read: 0x{:x}:0x{:x}", offset,
                        data.size());
        return;
    }
    std::uint32_t value = 0;
    switch (offset) {
        case kMagicValue:
        case kVersion:
        case kDeviceId:
        case kVendorId:
        case kDeviceFeatures:
        case kQueueNumMax:
        case kQueueReady:
        case kInterruptStatus:
        case kStatus:
        case kConfigGeneration:
            value = register_value(offset);
            break;
        case kShmLenLow:
        case kShmLenHigh:
        case kShmBaseLow:
        case kShmBaseHigh: {
            // These defaults stand unless the device reports a region, so an absent one reads as
            // the all-ones length with base 0.
            std::uint64_t length = kNoShmLength, base = 0;
            if (shm_sel_ <= 1) {
                if (auto region = device_.lock()->shm_region()) {
                    length = region->size;
                    base = region->guest_addr;
                }
            }
            value = offset == kShmLenLow    ? low(length)
                    : offset == kShmLenHigh ? high(length)
                    : offset == kShmBaseLow ? low(base)
                                            : high(base);
            break;
        }
        default:
            // Offsets strictly between the first and last region registers that match none of the
            // four, such as 0xb2, read as 0; other unknown offsets leave the buffer untouched.
            if (offset > kShmLenLow && offset < kShmBaseHigh) {
                VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "invalid shm region offset");
                value = 0;
                break;
            }
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "unknown virtio mmio register read: 0x{:x}",
                            offset);
            return;
    }
    std::memcpy(data.data(), &value, 4);
}

Queue* MmioTransport::queue_for_update() {
    // Queue settings are accepted once features are agreed and while the device has not failed.
    // Callers treat a null result as a write to ignore.
    if ((device_status_ & (FEATURES_OK | FAILED)) != FEATURES_OK) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "update virtio queue in invalid state 0x{:x}",
                        device_status_);
        return nullptr;
    }
    // After activation queues_ is empty, so a late write cannot alter a ring the device is already
    // using. The pointer returned below is good until queues_ is next replaced or cleared.
    if (!queues_ || queue_sel_ >= queues_->size()) return nullptr;
    return &(*queues_)[queue_sel_];
}

void MmioTransport::write(std::uint64_t, std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (offset >= kConfig && offset < kWindowSize) {
        // Configuration writes need DRIVER set and FAILED clear; otherwise they are logged and
        // dropped.
        if ((device_status_ & (DRIVER | FAILED)) == DRIVER) {
            device_.lock()->write_config(offset - kConfig, data);
        } else {
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                            "can not write to device config data area before driver is ready");
        }
        return;
    }
    if (data.size() != 4 || offset >= kWindowSize) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "invalid virtio mmio write: 0x{:x}:0x{:x}", offset,
                        data.size());
        return;
    }
    std::uint32_t value;
    std::memcpy(&value, data.data(), 4);
    switch (offset) {
        case kDeviceFeaturesSel:
            device_features_sel_ = value;
            return;
        case kDriverFeatures:
            // Features can be acknowledged only between DRIVER and FEATURES_OK. Once FEATURES_OK
            // is set the agreed set is frozen, which activate relies on when it reads it.
            if ((device_status_ & (DRIVER | FEATURES_OK | FAILED)) == DRIVER) {
                device_.lock()->ack_driver_features_page(driver_features_sel_, value);
            } else {
                VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "ack virtio features in invalid state 0x{:x}",
                                device_status_);
            }
            return;
        case kDriverFeaturesSel:
            driver_features_sel_ = value;
            return;
        case kQueueSel:
            queue_sel_ = value;
            return;
        case kQueueNum:
            if (auto* queue = queue_for_update()) queue->size = static_cast<std::uint16_t>(value);
            return;
        case kQueueReady:
            // Exactly 1 makes the queue ready; any other value, 0 or 2 alike, clears the flag.
            if (auto* queue = queue_for_update()) queue->ready = value == 1;
            return;
        case kQueueNotify:
            if (value < queue_evts_.size()) {
                if (auto written = queue_evts_[value]->write(1); !written)
                    vmm::fatal(vmm::os_error_text(written.error()));
            } else {
                VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "invalid queue index for notification: {}",
                                value);
            }
            return;
        case kInterruptAck:
            // The value is widened before it is inverted, so an acknowledgement of 1 clears bit 0
            // and keeps all higher bits, including those above bit 31.
            if ((device_status_ & DRIVER_OK) != 0) interrupt_->status().fetch_and(~std::uint64_t{value});
            return;
        case kStatus:
            set_status(value);
            return;
        case kQueueDescLow:
        case kQueueDescHigh:
        case kQueueDriverLow:
        case kQueueDriverHigh:
        case kQueueDeviceLow:
        case kQueueDeviceHigh:
            if (auto* queue = queue_for_update()) {
                // The case labels admit just the six address registers, so two comparisons are
                // enough to tell the three rings apart.
                std::uint64_t& field = offset < kQueueDriverLow   ? queue->desc_table
                                       : offset < kQueueDeviceLow ? queue->avail_ring
                                                                  : queue->used_ring;
                // Low halves sit at multiples of 8 and high halves 4 bytes later: 0x090 sets the
                // low half of avail_ring, 0x094 the high half.
                if (offset % 8 == 0) {
                    set_low(field, value);
                } else {
                    set_high(field, value);
                }
            }
            return;
        case kShmSel:
            shm_sel_ = value;
            return;
        default:
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "unknown virtio mmio register write: 0x{:x}",
                            offset);
    }
}

void MmioTransport::set_status(std::uint32_t value) {
    const std::uint32_t old = device_status_;
    const std::uint32_t added = value & ~old;
    // A step forward adds exactly one bit to the old status. In the usual handshake the register
    // goes 0, 1, 3, 11, 15; skipping a step, as in 1 to 9, matches none of the pairs below.
    if (std::popcount(added) == 1) {
        const bool allowed = (added == ACKNOWLEDGE && old == 0) || (added == DRIVER && old == ACKNOWLEDGE) ||
                             (added == FEATURES_OK && old == (ACKNOWLEDGE | DRIVER)) ||
                             (added == DRIVER_OK && old == (ACKNOWLEDGE | DRIVER | FEATURES_OK));
        if (allowed) {
            device_status_ = value;
            // The new status is stored first, so it already includes DRIVER_OK while the device is
            // being activated.
            if (added == DRIVER_OK) activate();
            return;
        }
    }
    // Tested after the forward steps, so FAILED is accepted from any state. The other bits of the
    // written value are ignored and the old ones kept.
    if ((value & FAILED) != 0) {
        device_status_ = old | FAILED;
        return;
    }
    if (value == 0) {
        reset();
        return;
    }
    VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "invalid virtio driver status transition: 0x{:x} -> 0x{:x}",
                    old, value);
}

void MmioTransport::activate() {
    // An active device already owns its queues, so a second activation does nothing.
    if (device_.lock()->is_activated()) return;
    if (!queues_) return;
    // Moving alone would leave the optional engaged with a moved-from vector. The reset that
    // follows marks the queues as handed over, which queue_for_update and the check above depend
    // on.
    std::vector<Queue> queues = std::move(*queues_);
    queues_.reset();
    std::vector<ActiveQueue> active;
    active.reserve(queues.size());
    for (std::size_t i = 0; i < queues.size(); ++i)
        active.push_back(ActiveQueue{queue_evts_[i], std::move(queues[i])});
    auto device = device_.lock();
    // The ring format follows the features the driver accepted, so the flag is set on the queues
    // before the device receives them and may start to pop.
    const bool event_idx = ((device->driver_features() >> VIRTIO_RING_F_EVENT_IDX) & 1) != 0;
    for (auto& queue : active) queue.queue.event_idx = event_idx;
    if (auto activated = device->activate(memory_, interrupt_, std::move(active)); !activated) {
        vmm::fatal("Failed to activate device " + activated.error().debug_text());
    }
}

void MmioTransport::reset() {
    // A failed device stays failed: neither it nor the registers are reset any more.
    if ((device_status_ & FAILED) != 0) return;
    {
        auto device = device_.lock();
        // Reset is asked only of an active device. One that cannot reset becomes FAILED, and the
        // function then leaves the registers as they are. The guard is released at the end of this
        // block, before the device is locked again.
        if (device->is_activated() && !device->reset()) device_status_ |= FAILED;
    }
    if ((device_status_ & FAILED) != 0) return;
    if (device_.lock()->is_activated()) {
        VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "reset device while it's still in active state");
    }
    device_features_sel_ = 0;
    driver_features_sel_ = 0;
    queue_sel_ = 0;
    // Clears causes left from the previous use, so the next driver does not see an interrupt it
    // never caused.
    interrupt_->status().exchange(0);
    device_status_ = 0;
    // The old queues went to the device on activation. New ones start with their indices at the
    // beginning, and the existing eventfds and interrupt are used again for the next activation.
    queues_ = fresh_queues();
}

}  // namespace devices::virtio

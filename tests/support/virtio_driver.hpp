#pragma once

// A fake guest driver for device tests: it owns guest memory, puts the real device behind the
// real MMIO transport, negotiates through the transport's registers (status sequence, feature
// pages, queue registers, DRIVER_OK), lays out split rings, notifies through the queue eventfds
// as KVM's ioeventfds would, and reads the used rings and the interrupt eventfd.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "devices/legacy/kvmioapic.hpp"
#include "devices/virtio/mmio.hpp"
#include "support/virtqueue_driver.hpp"
#include "vmm_base/utils/locked.hpp"

namespace test_support {

using devices::virtio::MmioTransport;

namespace reg = devices::virtio::mmio_register;

inline devices::legacy::SharedIrqChip in_kernel_irq_chip() {
    return vmm::utils::make_locked<devices::legacy::KvmIoapic>();
}

class FakeDriver {
public:
    explicit FakeDriver(devices::virtio::SharedVirtioDevice device, GuestArena* arena = nullptr,
                        devices::legacy::SharedIrqChip irq_chip = in_kernel_irq_chip())
        : owned_arena_(arena == nullptr ? std::make_unique<GuestArena>() : nullptr),
          arena_(arena == nullptr ? owned_arena_.get() : arena) {
        auto transport = MmioTransport::create(arena_->memory(), std::move(irq_chip), std::move(device));
        if (!transport) {
            ADD_FAILURE() << transport.error().text();
            std::abort();
        }
        transport_ = vmm::utils::make_locked<MmioTransport>(std::move(*transport));
    }

    GuestArena& arena() { return *arena_; }
    const GuestMemory& memory() const { return arena_->memory(); }
    vmm::utils::Locked<MmioTransport>& transport() { return transport_; }

    // Register accesses as a vCPU makes them through the bus.
    std::uint32_t read32(std::uint64_t offset) {
        std::uint32_t value = 0;
        transport_.lock()->read(0, offset, std::span(reinterpret_cast<std::uint8_t*>(&value), 4));
        return value;
    }
    void write32(std::uint64_t offset, std::uint32_t value) {
        transport_.lock()->write(0, offset, std::span(reinterpret_cast<const std::uint8_t*>(&value), 4));
    }
    void read_config(std::uint64_t offset, std::span<std::uint8_t> data) {
        transport_.lock()->read(0, reg::kConfig + offset, data);
    }

    // ACKNOWLEDGE, DRIVER, the feature pages (acknowledging `wanted` of what is offered), then
    // FEATURES_OK. Answers the offered features.
    std::uint64_t negotiate(std::uint64_t wanted = ~std::uint64_t{0}) {
        write32(reg::kStatus, 1);
        write32(reg::kStatus, 3);
        write32(reg::kDeviceFeaturesSel, 0);
        std::uint64_t offered = read32(reg::kDeviceFeatures);
        write32(reg::kDeviceFeaturesSel, 1);
        offered |= std::uint64_t{read32(reg::kDeviceFeatures)} << 32;
        const std::uint64_t acked = offered & wanted;
        write32(reg::kDriverFeaturesSel, 0);
        write32(reg::kDriverFeatures, static_cast<std::uint32_t>(acked));
        write32(reg::kDriverFeaturesSel, 1);
        write32(reg::kDriverFeatures, static_cast<std::uint32_t>(acked >> 32));
        write32(reg::kStatus, 0xb);
        return offered;
    }

    // Lays out queue `index` of `size` entries and programs its registers.
    DriverQueue& setup_queue(std::uint32_t index, std::uint16_t size) {
        return program_queue(index, std::make_unique<DriverQueue>(*arena_, size));
    }
    // The same with the rings at given addresses.
    DriverQueue& setup_queue(std::uint32_t index, std::uint16_t size, GuestAddress desc, GuestAddress avail,
                             GuestAddress used) {
        return program_queue(index, std::make_unique<DriverQueue>(arena_->memory(), size, desc, avail, used));
    }
    DriverQueue& program_queue(std::uint32_t index, std::unique_ptr<DriverQueue> laid_out) {
        queues_.push_back(std::move(laid_out));
        DriverQueue& queue = *queues_.back();
        write32(reg::kQueueSel, index);
        write32(reg::kQueueNum, queue.size());
        write32(reg::kQueueDescLow, static_cast<std::uint32_t>(queue.desc_table));
        write32(reg::kQueueDescHigh, static_cast<std::uint32_t>(queue.desc_table >> 32));
        write32(reg::kQueueDriverLow, static_cast<std::uint32_t>(queue.avail_ring));
        write32(reg::kQueueDriverHigh, static_cast<std::uint32_t>(queue.avail_ring >> 32));
        write32(reg::kQueueDeviceLow, static_cast<std::uint32_t>(queue.used_ring));
        write32(reg::kQueueDeviceHigh, static_cast<std::uint32_t>(queue.used_ring >> 32));
        write32(reg::kQueueReady, 1);
        if (by_index_.size() <= index) by_index_.resize(index + 1, nullptr);
        by_index_[index] = &queue;
        return queue;
    }
    DriverQueue& queue(std::uint32_t index) { return *by_index_.at(index); }

    void driver_ok() { write32(reg::kStatus, 0xf); }

    // negotiate, one queue per size, DRIVER_OK.
    void activate(std::vector<std::uint16_t> sizes, std::uint64_t wanted = ~std::uint64_t{0}) {
        negotiate(wanted);
        for (std::uint32_t i = 0; i < sizes.size(); ++i) setup_queue(i, sizes[i]);
        driver_ok();
    }

    // A guest write to QueueNotify, delivered as KVM's ioeventfd delivers it.
    void notify(std::uint32_t index) { ASSERT_TRUE(transport_.lock()->queue_evts().at(index)->write(1)); }

    int interrupt_fd() { return transport_.lock()->interrupt_evt().fd(); }
    // Whether the interrupt eventfd was signalled (consuming it), waiting up to `timeout`.
    bool take_interrupt(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
        pollfd fd{interrupt_fd(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(timeout.count())) != 1) return false;
        std::uint64_t count = 0;
        EXPECT_EQ(::read(fd.fd, &count, 8), 8);
        return true;
    }

    // The interrupt eventfd's count (consuming it); 0 when it was not signalled.
    std::uint64_t interrupt_count() {
        pollfd fd{interrupt_fd(), POLLIN, 0};
        if (::poll(&fd, 1, 0) != 1) return 0;
        std::uint64_t count = 0;
        EXPECT_EQ(::read(fd.fd, &count, 8), 8);
        return count;
    }

    // Waits up to `timeout` for `done`, re-checking whenever an interrupt arrives (and at least
    // every 10 ms, since a device may complete without one). Polls; never sleeps blindly.
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd fd{interrupt_fd(), POLLIN, 0};
            ::poll(&fd, 1, 10);
        }
        return true;
    }

private:
    std::unique_ptr<GuestArena> owned_arena_;
    GuestArena* arena_;
    vmm::utils::Locked<MmioTransport> transport_;
    std::deque<std::unique_ptr<DriverQueue>> queues_;
    std::vector<DriverQueue*> by_index_;
};

}  // namespace test_support

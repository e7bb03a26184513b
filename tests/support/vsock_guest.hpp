#pragma once

// The guest's side of the virtio socket device, for tests: the real Vsock behind the real MMIO
// transport and the fake driver, an event manager run on the test's thread for transmit
// notifications, a pool of receive buffers kept posted, and packets built and read as the
// guest's vsock driver does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/virtio/vsock/device.hpp"
#include "support/virtio_driver.hpp"
#include "vmm_base/event_manager/event_manager.hpp"

namespace test_support {

namespace vsock = devices::virtio::vsock;

struct __attribute__((packed)) VsockHeader {
    std::uint64_t src_cid = 3;
    std::uint64_t dst_cid = 2;
    std::uint32_t src_port = 0;
    std::uint32_t dst_port = 0;
    std::uint32_t len = 0;
    std::uint16_t type = vsock::TYPE_STREAM;
    std::uint16_t op = 0;
    std::uint32_t flags = 0;
    std::uint32_t buf_alloc = 0;
    std::uint32_t fwd_cnt = 0;
};
static_assert(sizeof(VsockHeader) == 44);

struct VsockReceived {
    VsockHeader header;
    std::string data;
    std::uint32_t used_len = 0;
};

class VsockGuest {
public:
    static constexpr std::uint32_t kRxDataSize = 4096;
    static constexpr std::uint32_t kTxDataSize = 64 * 1024;

    explicit VsockGuest(vsock::VsockPortMap port_map, std::optional<vsock::ReaperClock> clock = std::nullopt,
                        std::uint64_t arena_size = 16 << 20, std::uint32_t tsi_features = 0,
                        std::optional<vsock::HostPortMap> host_port_map = std::nullopt)
        : VsockGuest(std::make_unique<GuestArena>(arena_size), nullptr, std::move(port_map), std::move(clock),
                     tsi_features, std::move(host_port_map)) {}
    // The same on guest memory that other devices share (`arena` outlives this guest).
    VsockGuest(GuestArena& arena, vsock::VsockPortMap port_map)
        : VsockGuest(nullptr, &arena, std::move(port_map), std::nullopt, 0, std::nullopt) {}
    ~VsockGuest() { device.lock()->stop(); }
    VsockGuest(const VsockGuest&) = delete;
    VsockGuest& operator=(const VsockGuest&) = delete;

    // Negotiates, activates, lets the loop take up the queues and posts `rx_buffers` buffers.
    void activate(std::size_t rx_buffers = 32) {
        driver.activate({256, 256, 256});
        run();
        rx_ = &driver.queue(0);
        tx_ = &driver.queue(1);
        post_rx(rx_buffers);
    }
    // Posts `count` more receive buffers and tells the device.
    void post_rx(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const GuestAddress header = arena_.allocate(44), data = arena_.allocate(kRxDataSize);
            post_chain(header, data);
        }
        notify_rx();
    }
    void notify_rx() {
        driver.notify(0);
        run();
    }
    std::size_t run() { return manager.run_with_timeout(0).value_or(0); }

    // The next packet the device returned on the receive queue (its buffer is posted again),
    // waiting up to `timeout`; none on time-out.
    std::optional<VsockReceived> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
        if (!driver.wait_until([&] { return rx_->used_idx() != seen_; }, timeout)) return std::nullopt;
        return take();
    }
    // The next packet if one is there now.
    std::optional<VsockReceived> poll() {
        if (rx_->used_idx() == seen_) return std::nullopt;
        return take();
    }
    // Every packet there now, waiting up to `timeout` for the first; their buffers are posted
    // again with one notification.
    std::vector<VsockReceived> take_all(
        std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
        std::vector<VsockReceived> taken;
        if (!driver.wait_until([&] { return rx_->used_idx() != seen_; }, timeout)) return taken;
        while (rx_->used_idx() != seen_) taken.push_back(take(false));
        notify_rx();
        return taken;
    }

    // One packet on the transmit queue, served by the loop before this returns.
    void send(VsockHeader header, std::string_view payload = {}) {
        EXPECT_LE(payload.size(), kTxDataSize);
        header.len = static_cast<std::uint32_t>(payload.size());
        EXPECT_TRUE(arena_.memory().write_obj(tx_header_, header));
        if (payload.empty()) {
            tx_->add({{tx_header_, 44}});
        } else {
            EXPECT_TRUE(arena_.memory().write(
                tx_data_, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())));
            tx_->add({{tx_header_, 44}, {tx_data_, static_cast<std::uint32_t>(payload.size())}});
        }
        driver.notify(1);
        run();
    }

    // Sends the first `length` bytes already in the transmit data buffer again (what the last
    // send left there): the guest's own copying stays out of a measurement of the device.
    void send_again(VsockHeader header, std::uint32_t length) {
        header.len = length;
        EXPECT_TRUE(arena_.memory().write_obj(tx_header_, header));
        tx_->add({{tx_header_, 44}, {tx_data_, length}});
        driver.notify(1);
        run();
    }

    // Whether received payloads are copied out (a throughput measurement needs only lengths).
    bool keep_data = true;

    static VsockHeader stream(std::uint16_t op, std::uint32_t src_port, std::uint32_t dst_port,
                              std::uint32_t buf_alloc = 256 * 1024, std::uint32_t fwd_cnt = 0) {
        return VsockHeader{
            .src_port = src_port, .dst_port = dst_port, .op = op, .buf_alloc = buf_alloc, .fwd_cnt = fwd_cnt};
    }

    vmm::utils::Locked<vsock::Vsock> device;
    vmm::event_manager::EventManager manager;

private:
    VsockGuest(std::unique_ptr<GuestArena> owned, GuestArena* shared, vsock::VsockPortMap port_map,
               std::optional<vsock::ReaperClock> clock, std::uint32_t tsi_features,
               std::optional<vsock::HostPortMap> host_port_map)
        : device(vmm::utils::make_locked<vsock::Vsock>(
              vsock::Vsock::create(3, std::move(host_port_map), std::move(port_map), tsi_features).value())),
          manager(vmm::event_manager::EventManager::create().value()),
          owned_arena_(std::move(owned)),
          arena_(shared != nullptr ? *shared : *owned_arena_),
          driver(device, &arena_) {
        if (clock) device.lock()->set_reaper_clock(*clock);
        EXPECT_TRUE(manager.add_handler(device));
        tx_header_ = arena_.allocate(44);
        tx_data_ = arena_.allocate(kTxDataSize);
    }

    std::unique_ptr<GuestArena> owned_arena_;
    GuestArena& arena_;

public:
    FakeDriver driver;

private:
    void post_chain(GuestAddress header, GuestAddress data) {
        const auto head = rx_->add({{header, 44, true}, {data, kRxDataSize, true}});
        buffers_[head] = {header, data};
    }
    VsockReceived take(bool notify = true) {
        const auto used = rx_->used(seen_++);
        const auto [header_at, data_at] = buffers_.at(static_cast<std::uint16_t>(used.id));
        VsockReceived received;
        received.used_len = used.len;
        received.header = arena_.memory().read_obj<VsockHeader>(header_at).value();
        const std::uint32_t len = std::min(received.header.len, kRxDataSize);
        if (received.header.op == vsock::OP_RW) {
            received.data = keep_data ? arena_.text(data_at, len) : std::string(len, '\0');
        }
        post_chain(header_at, data_at);
        if (notify) notify_rx();
        return received;
    }

    DriverQueue* rx_ = nullptr;
    DriverQueue* tx_ = nullptr;
    GuestAddress tx_header_ = 0;
    GuestAddress tx_data_ = 0;
    std::uint16_t seen_ = 0;
    std::map<std::uint16_t, std::pair<GuestAddress, GuestAddress>> buffers_;
};

// Reads exactly `n` bytes from a host socket (or up to end of stream).
inline std::string read_exactly(int fd, std::size_t n) {
    std::string out;
    std::vector<char> chunk(64 * 1024);
    while (out.size() < n) {
        const ssize_t got = ::read(fd, chunk.data(), std::min(chunk.size(), n - out.size()));
        if (got <= 0) break;
        out.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return out;
}

}  // namespace test_support

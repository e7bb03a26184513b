// The block device under a driver with two threads of its own, as a guest with one CPU that
// submits and another that takes the completions: every request completes exactly once, with its
// own status, length and data, across the wrap of the ring indexes, with and without the event
// index, with the ring full and nearly empty.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/virtio/block/device.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/virtio_driver.hpp"

namespace devices::virtio::block {
namespace {

namespace fs = std::filesystem;
using test_support::DriverQueue;
using test_support::FakeDriver;
using test_support::GuestArena;
using vmm::memory::GuestAddress;

constexpr std::uint16_t kQueueSize = 256;
// Three descriptors a request (header, data, status): at most as many requests in flight as fit
// the table.
constexpr std::uint16_t kMaxSlots = kQueueSize / 3;
constexpr std::uint32_t kSector = 512;
// The first half of the disk is only read, the second half only written.
constexpr std::uint64_t kReadSectors = 64;
constexpr std::uint64_t kWriteSectors = 64;
// More than 65536 requests, so that every ring index wraps while requests are in flight.
constexpr std::uint32_t kRequests = 70000;
// A bound on one wait for an interrupt, far beyond any normal gap: a lost interrupt or a lost
// notification fails the test instead of hanging it.
constexpr int kStallMillis = 60000;

// What sector `sector` of the read-only half holds.
std::uint8_t read_byte(std::uint64_t sector, std::size_t i) {
    return static_cast<std::uint8_t>(sector * 131 + i * 7 + 1);
}
// What request `request` writes.
std::uint8_t write_byte(std::uint32_t request, std::size_t i) {
    return static_cast<std::uint8_t>(request * 17 + i * 3 + 5);
}

struct Request {
    std::uint32_t type;
    std::uint64_t sector;
};

// Request n: two reads for each write, over sectors in a fixed pseudo-random order.
Request request_for(std::uint32_t n) {
    const std::uint64_t spread = (std::uint64_t{n} * 2654435761u) >> 7;
    if (n % 3 == 2) return {VIRTIO_BLK_T_OUT, kReadSectors + spread % kWriteSectors};
    return {VIRTIO_BLK_T_IN, spread % kReadSectors};
}

// One request's buffers, laid out once; descriptors 3 * slot to 3 * slot + 2 carry them.
struct Slot {
    GuestAddress header;
    GuestAddress data;
    GuestAddress status;
};

struct Outcome {
    std::uint32_t completed = 0;
    std::vector<std::string> faults;
};

class StressDriver {
public:
    StressDriver(FakeDriver& driver, bool event_idx, std::uint16_t depth)
        : queue_(driver.queue(0)),
          memory_(driver.memory()),
          event_idx_(event_idx),
          notify_fd_(driver.transport().lock()->queue_evts().at(0)->fd()),
          interrupt_fd_(driver.interrupt_fd()),
          in_flight_(depth, kNone),
          completions_(kRequests, 0) {
        for (std::uint16_t i = 0; i < depth; ++i) {
            slots_.push_back({driver.arena().allocate(16), driver.arena().allocate(kSector, kSector),
                              driver.arena().allocate(1)});
            free_.push_back(i);
        }
    }

    Outcome run() {
        std::thread submitter([this] { submit_all(); });
        std::thread completer([this] { complete_all(); });
        completer.join();
        submitter.join();
        for (std::uint32_t n = 0; n < kRequests; ++n) {
            if (completions_[n] != 1 && outcome_.faults.size() < 20) {
                outcome_.faults.push_back("request " + std::to_string(n) + " completed " +
                                          std::to_string(completions_[n]) + " times");
            }
        }
        return std::move(outcome_);
    }

private:
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};

    void fault(std::string text) {
        std::lock_guard lock(mutex_);
        if (outcome_.faults.size() < 20) outcome_.faults.push_back(std::move(text));
        stop_ = true;
        free_changed_.notify_all();
    }

    void submit_all() {
        for (std::uint32_t n = 0; n < kRequests; ++n) {
            std::uint16_t slot;
            {
                std::unique_lock lock(mutex_);
                free_changed_.wait(lock, [&] { return stop_ || !free_.empty(); });
                if (stop_) return;
                slot = free_.back();
                free_.pop_back();
                in_flight_[slot] = n;
            }
            const Request request = request_for(n);
            const Slot& buffers = slots_[slot];
            std::uint8_t header[16] = {};
            std::memcpy(header, &request.type, 4);
            std::memcpy(header + 8, &request.sector, 8);
            EXPECT_TRUE(memory_.write(buffers.header, header));
            if (request.type == VIRTIO_BLK_T_OUT) {
                std::vector<std::uint8_t> data(kSector);
                for (std::size_t i = 0; i < kSector; ++i) data[i] = write_byte(n, i);
                EXPECT_TRUE(memory_.write(buffers.data, data));
            } else {
                EXPECT_TRUE(memory_.fill(buffers.data, 0xee, kSector));
            }
            EXPECT_TRUE(memory_.fill(buffers.status, 0xee, 1));
            const auto head = static_cast<std::uint16_t>(slot * 3);
            const std::uint16_t data_flags = request.type == VIRTIO_BLK_T_IN ? VIRTQ_DESC_F_WRITE : 0;
            queue_.set_descriptor(head, buffers.header, 16, VIRTQ_DESC_F_NEXT, head + 1);
            queue_.set_descriptor(head + 1, buffers.data, kSector, data_flags | VIRTQ_DESC_F_NEXT, head + 2);
            queue_.set_descriptor(head + 2, buffers.status, 1, VIRTQ_DESC_F_WRITE, 0);
            const std::uint16_t old_idx = queue_.avail_idx();
            queue_.publish(head);
            if (needs_notify(old_idx, queue_.avail_idx())) {
                const std::uint64_t one = 1;
                EXPECT_EQ(::write(notify_fd_, &one, 8), 8);
            }
        }
    }

    // The driver's half of notification suppression: the published index must be visible before
    // the device's suppression state is read.
    bool needs_notify(std::uint16_t old_idx, std::uint16_t new_idx) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!event_idx_) return (queue_.used_flags() & 1) == 0;  // VRING_USED_F_NO_NOTIFY
        const std::uint16_t event = queue_.avail_event();
        return static_cast<std::uint16_t>(new_idx - event - 1) <
               static_cast<std::uint16_t>(new_idx - old_idx);
    }

    void complete_all() {
        std::uint32_t completed = 0;
        while (completed < kRequests) {
            auto used = queue_.take_used();
            if (used.empty()) {
                // Ask for an interrupt at the next completion, then look once more before sleeping:
                // a completion that came in between suppressed its interrupt on the old value.
                queue_.set_used_event(seen_);
                used = queue_.take_used();
            }
            if (used.empty()) {
                pollfd fd{interrupt_fd_, POLLIN, 0};
                if (::poll(&fd, 1, kStallMillis) != 1) {
                    fault("no completion and no interrupt with " + std::to_string(kRequests - completed) +
                          " requests outstanding");
                    return;
                }
                std::uint64_t count = 0;
                EXPECT_EQ(::read(interrupt_fd_, &count, 8), 8);
                continue;
            }
            for (const auto& element : used) {
                ++seen_;
                if (!check(element)) return;
                ++completed;
            }
        }
        std::lock_guard lock(mutex_);
        outcome_.completed = completed;
    }

    // Checks one used element and gives its slot back.
    bool check(const test_support::UsedElement& element) {
        if (element.id % 3 != 0 || element.id / 3 >= slots_.size()) {
            fault("used element with id " + std::to_string(element.id) + ", which is no request's head");
            return false;
        }
        const auto slot = static_cast<std::uint16_t>(element.id / 3);
        std::uint32_t n;
        {
            std::lock_guard lock(mutex_);
            n = in_flight_[slot];
            in_flight_[slot] = kNone;
        }
        if (n == kNone) {
            fault("head " + std::to_string(element.id) + " completed while no request was in flight on it");
            return false;
        }
        ++completions_[n];
        const Request request = request_for(n);
        const Slot& buffers = slots_[slot];
        std::uint8_t status = 0xff;
        EXPECT_TRUE(memory_.read(buffers.status, std::span(&status, 1)));
        const std::string which = "request " + std::to_string(n) + " (" +
                                  (request.type == VIRTIO_BLK_T_IN ? "IN" : "OUT") + " at sector " +
                                  std::to_string(request.sector) + ")";
        if (status != VIRTIO_BLK_S_OK) fault(which + ": status " + std::to_string(status));
        if (element.len != kSector) fault(which + ": used length " + std::to_string(element.len));
        if (request.type == VIRTIO_BLK_T_IN) {
            std::vector<std::uint8_t> data(kSector);
            EXPECT_TRUE(memory_.read(buffers.data, data));
            for (std::size_t i = 0; i < kSector; ++i) {
                if (data[i] != read_byte(request.sector, i)) {
                    fault(which + ": wrong data at byte " + std::to_string(i));
                    break;
                }
            }
        }
        std::lock_guard lock(mutex_);
        free_.push_back(slot);
        free_changed_.notify_one();
        return !stop_;
    }

    DriverQueue& queue_;
    const vmm::memory::GuestMemory& memory_;
    const bool event_idx_;
    const int notify_fd_;
    const int interrupt_fd_;
    std::vector<Slot> slots_;
    std::uint16_t seen_ = 0;  // the completer's count of used elements taken, wrapping as the index

    std::mutex mutex_;
    std::condition_variable free_changed_;
    std::vector<std::uint16_t> free_;
    std::vector<std::uint32_t> in_flight_;  // slot -> request number, kNone when free
    bool stop_ = false;
    Outcome outcome_;
    std::vector<std::uint32_t> completions_;  // the completer's alone while it runs
};

TEST(BlockStressTest, EveryRequestFromDriverThreadsCompletesExactlyOnce) {
    struct Case {
        const char* name;
        bool event_idx;
        std::uint16_t depth;  // requests in flight at most
    };
    const Case cases[] = {
        {"event index, full table", true, kMaxSlots},
        {"used-ring flags, full table", false, kMaxSlots},
        // Few in flight: the worker drains the ring again and again, and the driver's next chain
        // often lands while it re-enables notifications.
        {"event index, four in flight", true, 4},
        {"used-ring flags, four in flight", false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrok::test_support::TempDir dir("block-stress");
        const fs::path path = dir.path() / "disk.raw";
        std::vector<std::uint8_t> content((kReadSectors + kWriteSectors) * kSector, 0);
        for (std::uint64_t sector = 0; sector < kReadSectors; ++sector) {
            for (std::size_t i = 0; i < kSector; ++i) content[sector * kSector + i] = read_byte(sector, i);
        }
        tavrok::test_support::write_file(path, content);
        {
            auto device =
                vmm::utils::make_locked<Block>(Block::create("disk", 1, path, 0, false, false, 1).value());
            FakeDriver driver(device, nullptr);
            const std::uint64_t no_event_idx = ~(std::uint64_t{1} << VIRTIO_RING_F_EVENT_IDX);
            driver.activate({kQueueSize}, c.event_idx ? ~std::uint64_t{0} : no_event_idx);
            ASSERT_EQ((device.lock()->driver_features() >> VIRTIO_RING_F_EVENT_IDX) & 1,
                      c.event_idx ? 1u : 0u);

            StressDriver stress(driver, c.event_idx, c.depth);
            const Outcome outcome = stress.run();
            EXPECT_EQ(outcome.completed, kRequests);
            for (const auto& fault : outcome.faults) ADD_FAILURE() << fault;
            EXPECT_EQ(driver.queue(0).used_idx(), static_cast<std::uint16_t>(kRequests));
        }
        // The device served the ring in order: each written sector holds its last writer's data.
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> after(std::istreambuf_iterator<char>(in), {});
        ASSERT_EQ(after.size(), content.size());
        std::vector<std::int64_t> last_writer(kWriteSectors, -1);
        for (std::uint32_t n = 0; n < kRequests; ++n) {
            const Request request = request_for(n);
            if (request.type == VIRTIO_BLK_T_OUT) last_writer[request.sector - kReadSectors] = n;
        }
        for (std::uint64_t sector = 0; sector < kReadSectors + kWriteSectors; ++sector) {
            const std::int64_t writer = sector < kReadSectors ? -1 : last_writer[sector - kReadSectors];
            for (std::size_t i = 0; i < kSector; ++i) {
                const std::uint8_t expected = sector < kReadSectors ? read_byte(sector, i)
                                              : writer < 0
                                                  ? 0
                                                  : write_byte(static_cast<std::uint32_t>(writer), i);
                if (after[sector * kSector + i] != expected) {
                    ADD_FAILURE() << "sector " << sector << " byte " << i << " holds "
                                  << int(after[sector * kSector + i]) << ", not " << int(expected);
                    break;
                }
            }
        }
    }
}

}  // namespace
}  // namespace devices::virtio::block

// Block device throughput through the fake driver against pread/pwrite of the same pattern on
// the same raw image, in one run: 4 KiB random and 1 MiB sequential, reads and writes. The
// driver keeps 64 requests in flight, posting a new one as soon as one completes, asks for an
// interrupt for the next completion (EVENT_IDX) and waits on the interrupt eventfd, as a guest
// driver does.
//
//   block_bench [image MiB]

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "devices/virtio/block/device.hpp"
#include "support/temp_dir.hpp"
#include "support/virtio_driver.hpp"

namespace {

using namespace devices::virtio;
using Clock = std::chrono::steady_clock;

struct Pattern {
    const char* name;
    bool write;
    std::size_t request;  // bytes per request
    bool random;
    std::size_t count;
};

std::vector<std::uint64_t> offsets(const Pattern& p, std::uint64_t image) {
    std::vector<std::uint64_t> result;
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < p.count; ++i) {
        result.push_back(p.random ? (random() % (image / p.request)) * p.request : (i * p.request) % image);
    }
    return result;
}

constexpr std::size_t kInFlight = 64;

struct Slot {
    GuestAddress header, data, status;
};

// The same buffers in guest memory as the device uses, in the same rotation.
double direct(int fd, const Pattern& p, const std::vector<std::uint64_t>& at, const GuestMemory& memory,
              const std::vector<Slot>& slots) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < at.size(); ++i) {
        auto* buffer = memory.slice(slots[i % kInFlight].data, p.request).value().data();
        const ssize_t n =
            p.write ? ::pwrite(fd, buffer, p.request, at[i]) : ::pread(fd, buffer, p.request, at[i]);
        if (n != static_cast<ssize_t>(p.request)) std::abort();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double through_device(test_support::FakeDriver& driver, const Pattern& p,
                      const std::vector<std::uint64_t>& at, const std::vector<Slot>& slots) {
    auto& queue = driver.queue(0);
    std::vector<std::size_t> free_slots;
    for (std::size_t i = 0; i < kInFlight; ++i) free_slots.push_back(i);
    std::map<std::uint16_t, std::size_t> slot_of_head;
    std::size_t next = 0, done = 0;
    const auto start = Clock::now();
    while (done < at.size()) {
        // Keep the queue full: a request goes out as soon as a slot is free.
        bool published = false;
        while (!free_slots.empty() && next < at.size()) {
            const std::size_t slot = free_slots.back();
            free_slots.pop_back();
            const std::uint32_t type = p.write ? block::VIRTIO_BLK_T_OUT : block::VIRTIO_BLK_T_IN;
            const std::uint64_t sector = at[next++] / 512;
            std::uint8_t header[16] = {};
            std::memcpy(header, &type, 4);
            std::memcpy(header + 8, &sector, 8);
            (void)driver.memory().write(slots[slot].header, std::span<const std::uint8_t>(header, 16));
            const auto head =
                queue.make_chain({{slots[slot].header, 16},
                                  {slots[slot].data, static_cast<std::uint32_t>(p.request), !p.write},
                                  {slots[slot].status, 1, true}});
            slot_of_head[head] = slot;
            queue.publish(head);
            published = true;
        }
        if (published) driver.notify(0);
        // An interrupt once half the requests in flight are done (for the last one at the end),
        // whatever was published.
        const std::size_t in_flight = kInFlight - free_slots.size();
        const std::size_t wait_for = next < at.size() ? std::max<std::size_t>(1, in_flight / 2) : in_flight;
        queue.set_used_event(static_cast<std::uint16_t>(queue.used_idx() + wait_for - 1));
        auto used = queue.take_used();
        while (used.empty()) {
            pollfd fd{driver.interrupt_fd(), POLLIN, 0};
            if (::poll(&fd, 1, 1000) == 1) {
                std::uint64_t count;
                (void)::read(fd.fd, &count, 8);
            }
            used = queue.take_used();
        }
        for (const auto& element : used) {
            free_slots.push_back(slot_of_head.at(static_cast<std::uint16_t>(element.id)));
            ++done;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t image_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::uint64_t image = image_mib << 20;
    tavrok::test_support::TempDir dir("block-bench");
    const auto path = dir.path() / "disk.raw";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::uint8_t> chunk(1 << 20, 0x11);
        for (std::uint64_t i = 0; i < image_mib; ++i) {
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
        }
        ::close(fd);
    }
    auto block = block::Block::create("bench", 0, path, 0, false, false, 1);
    if (!block) {
        std::fprintf(stderr, "block_bench: %s\n", block.error().text().c_str());
        return 1;
    }
    auto device = vmm::utils::make_locked<block::Block>(std::move(*block));
    test_support::GuestArena arena(512 << 20);
    test_support::FakeDriver driver(device, &arena);
    driver.activate({256});
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);

    const Pattern patterns[] = {
        {"4 KiB random read", false, 4096, true, 50000},
        {"4 KiB random write", true, 4096, true, 50000},
        {"1 MiB sequential read", false, 1 << 20, false, 1024},
        {"1 MiB sequential write", true, 1 << 20, false, 1024},
    };
    std::printf("block device through the fake driver against pread/pwrite, %llu MiB raw image\n",
                static_cast<unsigned long long>(image_mib));
    std::printf("%-24s %12s %12s %8s\n", "pattern", "device MB/s", "direct MB/s", "ratio");
    for (const auto& p : patterns) {
        const auto at = offsets(p, image);
        std::vector<Slot> slots;
        for (std::size_t i = 0; i < kInFlight; ++i) {
            slots.push_back({arena.allocate(16), arena.allocate(p.request, 4096), arena.allocate(1)});
        }
        (void)direct(fd, p, at, arena.memory(), slots);  // warm the page cache and the buffers for both
        const double bytes = static_cast<double>(p.request) * static_cast<double>(p.count);
        const double device_seconds = through_device(driver, p, at, slots);
        const double direct_seconds = direct(fd, p, at, arena.memory(), slots);
        const double device_rate = bytes / device_seconds / 1e6;
        const double direct_rate = bytes / direct_seconds / 1e6;
        std::printf("%-24s %12.1f %12.1f %7.0f%%\n", p.name, device_rate, direct_rate,
                    100.0 * device_rate / direct_rate);
        std::fflush(stdout);
    }
    ::close(fd);
    std::fflush(stdout);
    return 0;
}

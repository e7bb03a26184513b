// Block device throughput through the fake driver against pread/pwrite of the same pattern on
// the same raw image, in one run: 4 KiB random and 1 MiB sequential, reads and writes. The
// driver keeps 64 requests in flight, posting new ones as soon as slots are free, asks for an
// interrupt once half of them are done (EVENT_IDX), waits on the interrupt eventfd and notifies
// the device only when its avail_event asks for it, as a guest driver does. Beside the rates:
// CPU time per request of the driver thread, of the device's worker thread and of the direct
// loop, and how often the worker went to sleep per request, which tell whether the device or the
// driver holds the rate down.
//
//   block_bench [image MiB] [pattern]   (only the patterns whose name contains the text)

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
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

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The device's worker thread as the kernel accounts it: time on a CPU, time it was ready to run
// but waited for a CPU (other load on the machine), and voluntary sleeps.
struct WorkerUsage {
    double cpu_seconds = 0;
    double ready_seconds = 0;
    std::uint64_t sleeps = 0;
};
// The worker names itself once it runs, which may be a moment after activation.
std::filesystem::path worker_task() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "block worker") return task.path();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}
WorkerUsage worker_usage(const std::filesystem::path& task) {
    WorkerUsage usage;
    if (task.empty()) return usage;
    std::ifstream schedstat(task / "schedstat");
    std::uint64_t on_cpu_ns = 0;
    std::uint64_t ready_ns = 0;
    schedstat >> on_cpu_ns >> ready_ns;
    usage.cpu_seconds = static_cast<double>(on_cpu_ns) * 1e-9;
    usage.ready_seconds = static_cast<double>(ready_ns) * 1e-9;
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:")) usage.sleeps = std::stoull(line.substr(24));
    }
    return usage;
}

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
    std::vector<std::size_t> slot_of_head(queue.size());
    std::size_t next = 0, done = 0;
    const auto start = Clock::now();
    while (done < at.size()) {
        // Keep the queue full: a request goes out as soon as a slot is free.
        const std::uint16_t old_avail = queue.avail_idx();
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
        }
        // Notify only when the device asked for it (EVENT_IDX): while it drains the queue it
        // finds new chains without being told. The fence orders the index published above before
        // the read of the device's avail_event, against the device's own store-fence-load.
        const std::uint16_t new_avail = queue.avail_idx();
        if (new_avail != old_avail) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            const std::uint16_t event = queue.avail_event();
            if (static_cast<std::uint16_t>(new_avail - event - 1) <
                static_cast<std::uint16_t>(new_avail - old_avail)) {
                driver.notify(0);
            }
        }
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
            free_slots.push_back(slot_of_head.at(element.id));
            ++done;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t image_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::uint64_t image = image_mib << 20;
    const std::string only = argc > 2 ? argv[2] : "";
    tavrok::test_support::TempDir dir("block-bench");
    const auto path = dir.path() / "disk.raw";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::uint8_t> chunk(1 << 20, 0x11);
        for (std::uint64_t i = 0; i < image_mib; ++i) {
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
        }
        // Written back now, not in the background while the patterns run.
        if (::fsync(fd) != 0) return 1;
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
    std::printf("%-24s %12s %12s %8s %18s %8s %12s %16s %11s\n", "pattern", "device MB/s", "direct MB/s",
                "ratio", "CPU us/req driver", "worker", "direct loop", "worker ready us", "sleeps/req");
    const auto worker = worker_task();
    for (const auto& p : patterns) {
        if (std::string_view(p.name).find(only) == std::string_view::npos) continue;
        const auto at = offsets(p, image);
        std::vector<Slot> slots;
        for (std::size_t i = 0; i < kInFlight; ++i) {
            slots.push_back({arena.allocate(16), arena.allocate(p.request, 4096), arena.allocate(1)});
        }
        (void)direct(fd, p, at, arena.memory(), slots);  // warm the page cache and the buffers for both
        const double bytes = static_cast<double>(p.request) * static_cast<double>(p.count);
        const WorkerUsage worker_before = worker_usage(worker);
        const double driver_before = thread_cpu_seconds();
        const double device_seconds = through_device(driver, p, at, slots);
        const double driver_cpu = thread_cpu_seconds() - driver_before;
        const WorkerUsage worker_after = worker_usage(worker);
        const double direct_before = thread_cpu_seconds();
        const double direct_seconds = direct(fd, p, at, arena.memory(), slots);
        const double direct_cpu = thread_cpu_seconds() - direct_before;
        const double device_rate = bytes / device_seconds / 1e6;
        const double direct_rate = bytes / direct_seconds / 1e6;
        const double per_request = 1e6 / static_cast<double>(p.count);
        // "worker ready": per request, how long the worker was ready to run but had no CPU.
        std::printf(
            "%-24s %12.1f %12.1f %7.0f%% %18.2f %8.2f %12.2f %16.2f %11.3f\n", p.name, device_rate,
            direct_rate, 100.0 * device_rate / direct_rate, driver_cpu * per_request,
            (worker_after.cpu_seconds - worker_before.cpu_seconds) * per_request, direct_cpu * per_request,
            (worker_after.ready_seconds - worker_before.ready_seconds) * per_request,
            static_cast<double>(worker_after.sleeps - worker_before.sleeps) / static_cast<double>(p.count));
        std::fflush(stdout);
    }
    ::close(fd);
    std::fflush(stdout);
    return 0;
}

// Descriptors that point into a file-system device's shared-memory window. The guest decides what
// backs the window's pages (pages it unmapped, files it can truncate under a mapping), so the
// devices of a VM laid out by the payload loader must refuse such buffers as they refuse any
// address outside memory. Each case runs in a child process: a device that touches the window
// takes the child down, and that fails the case, not the whole program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devices/virtio/fs/device.hpp"
#include "devices/virtio/fs/fuse_messages.hpp"
#include "support/temp_dir.hpp"
#include "support/virtio_driver.hpp"
#include "support/vsock_guest.hpp"
#include "vmm/builder/payload.hpp"

namespace vmm::builder {
namespace {

using fs_test::body;
using fs_test::Bytes;
using fs_test::names;
using fs_test::Reply;
using fs_test::request;
using memory::GuestAddress;
using test_support::Buffer;
using test_support::FakeDriver;
using test_support::GuestArena;
using test_support::VsockGuest;
namespace virtio_fs = devices::virtio::fs;
namespace vsock = devices::virtio::vsock;

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kKernelAt = 16 * kMiB;
constexpr std::uint64_t kKernelSize = 2 * kMiB;
constexpr std::uint64_t kWindowSize = 2 * kMiB;
constexpr std::uint32_t kMappedBytes = 8192;
constexpr std::uint32_t kRequestQueue = 1;

// Host memory standing in for the kernel laid out in memory.
class KernelImage {
public:
    KernelImage() {
        host_ = ::mmap(nullptr, kKernelSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~KernelImage() { ::munmap(host_, kKernelSize); }
    KernelBundle bundle() const {
        return {.host_addr = reinterpret_cast<std::uint64_t>(host_),
                .guest_addr = kKernelAt,
                .entry_addr = kKernelAt,
                .size = kKernelSize};
    }

private:
    void* host_;
};

enum class Backing { OutsideMemory, UnmappedWindowPage, TruncatedFilePage };
enum class Ring { FsRequests, SocketTx };

std::string name_of(Backing backing) {
    switch (backing) {
        case Backing::OutsideMemory:
            return "outside memory";
        case Backing::UnmappedWindowPage:
            return "unmapped window page";
        case Backing::TruncatedFilePage:
            return "page of a truncated mapped file";
    }
    return "";
}

// What went wrong in the child, one line each.
class Faults {
public:
    void check(bool ok, const std::string& what) {
        if (!ok) text_ += what + "\n";
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The file-system device on the VM's memory with the window the payload loader reserved for it.
class FsOnWindow {
public:
    FsOnWindow(GuestArena& arena, const devices::virtio::VirtioShmRegion& window)
        : exit_code_(std::make_shared<std::atomic<std::int32_t>>(virtio_fs::kExitCodeUnset)),
          device_(with_window(
              virtio_fs::Fs::create("/dev/root", dir_.path().string(), exit_code_, false, false).value(),
              window)),
          driver_(device_, &arena) {
        driver_.activate({64, 64}, ~(std::uint64_t{1} << 29));
        reply_at_ = arena.allocate(4096, 4096);
    }

    // Posts one chain on the request queue; the used length, none when it never completes.
    std::optional<std::uint32_t> post(std::initializer_list<Buffer> buffers) {
        auto& ring = driver_.queue(kRequestQueue);
        const std::uint16_t before = ring.used_idx();
        ring.add(buffers);
        driver_.notify(kRequestQueue);
        if (!driver_.wait_until([&] { return ring.used_idx() != before; }, std::chrono::seconds(30)))
            return std::nullopt;
        const auto used = ring.take_used();
        return used.empty() ? std::nullopt : std::optional(used.back().len);
    }
    Reply send(const Bytes& bytes) {
        const GuestAddress in = driver_.arena().put(bytes);
        (void)post({{in, static_cast<std::uint32_t>(bytes.size())}, {reply_at_, 4096, true}});
        return Reply{driver_.arena().get(reply_at_, 4096)};
    }

private:
    static vmm::utils::Locked<virtio_fs::Fs> with_window(virtio_fs::Fs device,
                                                         const devices::virtio::VirtioShmRegion& window) {
        device.set_shm_region(window);
        return vmm::utils::make_locked<virtio_fs::Fs>(std::move(device));
    }

    tavrok::test_support::TempDir dir_{"tavrok-shm-window"};
    virtio_fs::VmmExitCode exit_code_;
    vmm::utils::Locked<virtio_fs::Fs> device_;
    FakeDriver driver_;
    GuestAddress reply_at_ = 0;
};

// Lays out a VM's memory as the builder does, maps a file into the window through the device,
// leaves the first window page as `backing` asks, and posts a chain whose buffer lies there.
// Runs in the child; answers what went wrong.
std::string refuse_window_buffer(Ring ring, Backing backing) {
    Faults faults;
    KernelImage kernel;
    MicrovmResources resources;
    resources.kernel_bundle = kernel.bundle();
    resources.fs_devices.push_back(FsDeviceConfig{.fs_id = "/dev/root", .shm_size = kWindowSize});
    auto payload = load_payload(64, resources, PayloadKind::KernelMmap);
    if (!payload) return "loading the payload: " + payload.error().text();
    const auto placed = payload->shm_regions.window(0);
    const memory::GuestRegion* host = placed ? payload->window_memory(placed->guest_address) : nullptr;
    if (host == nullptr) return "no window";
    const devices::virtio::VirtioShmRegion window{.host_addr = reinterpret_cast<std::uint64_t>(host->host()),
                                                  .guest_addr = placed->guest_address,
                                                  .size = placed->size};
    // The RAM below the kernel holds the rings and buffers.
    GuestArena arena(payload->memory, 1 * kMiB, kKernelAt);
    FsOnWindow fs(arena, window);

    Bytes init;
    for (std::uint32_t value : {7u, 31u, 0x20000u, 0u}) fs_test::append(init, value);
    faults.check(fs.send(request(FUSE_INIT, 0, init, 1)).error() == 0, "INIT failed");
    auto created = fs.send(
        request(FUSE_CREATE, 1,
                body(fuse_create_in{.flags = O_RDWR, .mode = 0644, .umask = 0, .open_flags = 0}, {"f"})));
    faults.check(created.error() == 0, "CREATE failed");
    const auto node = created.out<fuse_entry_out>().nodeid;
    const auto handle = created.out<fuse_open_out>(sizeof(fuse_entry_out)).fh;
    Bytes write = body(fuse_write_in{.fh = handle, .offset = 0, .size = kMappedBytes});
    write.resize(write.size() + kMappedBytes, 'm');
    faults.check(fs.send(request(FUSE_WRITE, node, write)).error() == 0, "WRITE failed");
    faults.check(fs.send(request(FUSE_SETUPMAPPING, node,
                                 body(fuse_setupmapping_in{
                                     .fh = handle,
                                     .foffset = 0,
                                     .len = kMappedBytes,
                                     .flags = FUSE_SETUPMAPPING_FLAG_READ | FUSE_SETUPMAPPING_FLAG_WRITE,
                                     .moffset = 0})))
                         .error() == 0,
                 "SETUPMAPPING failed");
    GuestAddress target = window.guest_addr;
    if (backing == Backing::TruncatedFilePage) {
        faults.check(
            fs.send(request(FUSE_SETATTR, node, body(fuse_setattr_in{.valid = FATTR_SIZE, .size = 0})))
                    .error() == 0,
            "SETATTR failed");
    } else if (backing == Backing::UnmappedWindowPage) {
        Bytes remove = body(fuse_removemapping_in{1});
        fs_test::append(remove, fuse_removemapping_one{.moffset = 0, .len = kMappedBytes});
        faults.check(fs.send(request(FUSE_REMOVEMAPPING, 1, remove)).error() == 0, "REMOVEMAPPING failed");
    } else {
        target = 0x7f0000000000ULL;
    }

    if (ring == Ring::FsRequests) {
        // A request read from the window: refused, completed without a reply.
        const GuestAddress reply = arena.allocate(4096);
        const auto used = fs.post({{target, 64}, {reply, 4096, true}});
        faults.check(used.has_value(), "the chain was never completed");
        faults.check(used.value_or(1) == 0, "the chain was answered");
    } else {
        VsockGuest guest(arena, vsock::VsockPortMap{});
        guest.activate();
        // A packet header read from the window: refused and given back, nothing answered.
        auto& tx = guest.driver.queue(1);
        const std::uint16_t before = tx.used_idx();
        tx.add({{target, 44}});
        guest.driver.notify(1);
        guest.run();
        faults.check(tx.used_idx() != before, "the chain was never given back");
        faults.check(!guest.poll(), "the packet was answered");
        // The device goes on: a packet for no connection is answered with a reset.
        guest.send(VsockGuest::stream(vsock::OP_RW, 5000, 6000), "x");
        const auto reset = guest.next(std::chrono::seconds(30));
        faults.check(reset && reset->header.op == vsock::OP_RST, "a later packet went unanswered");
    }
    // The file-system device goes on too.
    faults.check(fs.send(request(FUSE_GETATTR, 1, body(fuse_getattr_in{}))).error() == 0, "GETATTR failed");
    return faults.text();
}

TEST(SharedMemoryWindowTest, DevicesRefuseBuffersInTheWindow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        Ring ring;
        const char* queue;
        Backing backing;
    };
    const Case cases[] = {
        {Ring::FsRequests, "file-system request queue", Backing::OutsideMemory},
        {Ring::FsRequests, "file-system request queue", Backing::UnmappedWindowPage},
        {Ring::FsRequests, "file-system request queue", Backing::TruncatedFilePage},
        {Ring::SocketTx, "socket transmit queue", Backing::OutsideMemory},
        {Ring::SocketTx, "socket transmit queue", Backing::UnmappedWindowPage},
        {Ring::SocketTx, "socket transmit queue", Backing::TruncatedFilePage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.queue) + ", " + name_of(c.backing));
        EXPECT_EXIT(
            {
                const std::string faults = refuse_window_buffer(c.ring, c.backing);
                std::fputs(faults.c_str(), stderr);
                std::fflush(stderr);
                std::_Exit(faults.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace vmm::builder

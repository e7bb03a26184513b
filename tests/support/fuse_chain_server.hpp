#pragma once

// The file-system device fed as a guest feeds it: each request is copied into guest memory and
// posted on the request queue as one chain (the request readable, room for the reply writable)
// through the fake driver; the device's worker serves it with our FUSE server, and the reply is
// read back out of guest memory. With FuseMount this puts the whole device behind the host's
// kernel FUSE client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "devices/virtio/fs/device.hpp"
#include "devices/virtio/fs/server.hpp"
#include "support/virtio_driver.hpp"

namespace test_support {

namespace virtio_fs = devices::virtio::fs;

class FuseChainServer {
public:
    // Room for the largest request (1 MiB of data and its headers) and the largest reply.
    static constexpr std::uint32_t kRequestRoom = virtio_fs::kMaxRequestLength;
    static constexpr std::uint32_t kReplyRoom = virtio_fs::kMaxBufferSize + 4096;
    static constexpr std::uint16_t kQueueSize = 256;
    static constexpr std::uint32_t kRequestQueue = 1;
    static constexpr std::uint64_t kEventIdx = std::uint64_t{1} << 29;

    // The device as the VMM makes its one instance, over `shared_dir`.
    static std::unique_ptr<FuseChainServer> create(const std::string& shared_dir, bool allow_root_removal,
                                                   virtio_fs::VmmExitCode exit_code) {
        auto device = virtio_fs::Fs::create("/dev/root", shared_dir, exit_code, allow_root_removal, false);
        if (!device) {
            ADD_FAILURE() << "creating the file-system device: " << device.error().text();
            return nullptr;
        }
        return std::unique_ptr<FuseChainServer>(new FuseChainServer(
            vmm::utils::make_locked<virtio_fs::Fs>(std::move(*device)), std::move(exit_code)));
    }

    ~FuseChainServer() { device_.lock()->reset(); }
    FuseChainServer(const FuseChainServer&) = delete;
    FuseChainServer& operator=(const FuseChainServer&) = delete;

    // Serves one request; the reply's length, 0 when the server wrote none.
    std::size_t handle(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply) {
        const GuestMemory& memory = driver_.memory();
        const auto request_size =
            static_cast<std::uint32_t>(std::min<std::size_t>(request.size(), kRequestRoom));
        const auto reply_size = static_cast<std::uint32_t>(std::min<std::size_t>(reply.size(), kReplyRoom));
        EXPECT_TRUE(memory.write(request_at_, request.first(request_size)));
        // A request without a reply leaves the out-header's length 0.
        EXPECT_TRUE(memory.fill(reply_at_, 0, 16));
        DriverQueue& ring = driver_.queue(kRequestQueue);
        ring.add({{request_at_, request_size, false}, {reply_at_, reply_size, true}});
        driver_.notify(kRequestQueue);
        // Without EVENT_IDX every completion interrupts; the used ring is what counts. A request
        // the worker never completes fails the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (ring.take_used().empty()) {
            if (std::chrono::steady_clock::now() > deadline) {
                note_failure("a request was never completed");
                return 0;
            }
            driver_.take_interrupt(std::chrono::milliseconds(100));
        }
        std::uint32_t length = 0;
        EXPECT_TRUE(memory.read(reply_at_, std::span(reinterpret_cast<std::uint8_t*>(&length), 4)));
        if (length > reply_size) {
            note_failure("reply length " + std::to_string(length) + " beyond its room");
            return 0;
        }
        EXPECT_TRUE(memory.read(reply_at_, reply.first(length)));
        return length;
    }

    const virtio_fs::VmmExitCode& exit_code() const { return exit_code_; }

    // What the device answered wrongly, one line each.
    std::vector<std::string> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    FuseChainServer(vmm::utils::Locked<virtio_fs::Fs> device, virtio_fs::VmmExitCode exit_code)
        : exit_code_(std::move(exit_code)), device_(std::move(device)), driver_(device_) {
        driver_.activate({kQueueSize, kQueueSize}, ~kEventIdx);
        request_at_ = driver_.arena().allocate(kRequestRoom, 4096);
        reply_at_ = driver_.arena().allocate(kReplyRoom, 4096);
    }

    void note_failure(std::string text) {
        std::lock_guard lock(mutex_);
        failures_.push_back(std::move(text));
    }

    virtio_fs::VmmExitCode exit_code_;
    vmm::utils::Locked<virtio_fs::Fs> device_;
    FakeDriver driver_;
    GuestAddress request_at_ = 0;
    GuestAddress reply_at_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> failures_;
};

}  // namespace test_support

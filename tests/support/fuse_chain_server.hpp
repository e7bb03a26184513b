#pragma once

// Our FUSE server fed as a guest feeds it: each request is copied into guest memory, posted on a
// split ring as one chain (the request readable, room for the reply writable), popped by the
// device side of the queue and handed to the server; the reply is read back out of guest memory.
// With FuseMount this puts the server behind the host's kernel FUSE client.

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/virtio/fs/linux/passthrough.hpp"
#include "devices/virtio/fs/server.hpp"
#include "support/virtqueue_driver.hpp"

namespace test_support {

namespace virtio_fs = devices::virtio::fs;

class FuseChainServer {
public:
    // Room for the largest request (1 MiB of data and its headers) and the largest reply.
    static constexpr std::uint32_t kRequestRoom = virtio_fs::kMaxRequestLength;
    static constexpr std::uint32_t kReplyRoom = virtio_fs::kMaxBufferSize + 4096;

    // The passthrough configuration the device gives its file system.
    static virtio_fs::PassthroughConfig device_config(const std::string& shared_dir,
                                                      bool allow_root_removal) {
        virtio_fs::PassthroughConfig config;
        config.root_dir = shared_dir;
        config.allow_root_removal = allow_root_removal;
        return config;
    }

    static std::unique_ptr<FuseChainServer> create(virtio_fs::PassthroughConfig config,
                                                   virtio_fs::VmmExitCode exit_code) {
        auto fs = virtio_fs::PassthroughFs::create(std::move(config));
        if (!fs) {
            ADD_FAILURE() << "creating the passthrough file system: " << fs.error().text();
            return nullptr;
        }
        return std::unique_ptr<FuseChainServer>(new FuseChainServer(
            std::make_unique<virtio_fs::FuseServer>(std::move(*fs)), std::move(exit_code)));
    }

    // Serves one request; the reply's length, 0 when the server wrote none.
    std::size_t handle(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply) {
        const GuestMemory& memory = arena_.memory();
        const auto request_size =
            static_cast<std::uint32_t>(std::min<std::size_t>(request.size(), kRequestRoom));
        const auto reply_size = static_cast<std::uint32_t>(std::min<std::size_t>(reply.size(), kReplyRoom));
        EXPECT_TRUE(memory.write(request_at_, request.first(request_size)));
        const std::uint16_t head =
            ring_.add({{request_at_, request_size, false}, {reply_at_, reply_size, true}});
        auto chain = queue_.pop(memory);
        if (!chain) {
            note_failure("the posted chain could not be popped");
            return 0;
        }
        auto served = server_->handle_chain(memory, *chain, std::nullopt, exit_code_);
        EXPECT_TRUE(queue_.add_used(memory, head, 0));
        if (!served) {
            note_failure(served.error().debug_text());
            return 0;
        }
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(*served, reply_size));
        EXPECT_TRUE(memory.read(reply_at_, reply.first(length)));
        return length;
    }

    virtio_fs::FuseServer& server() { return *server_; }
    const virtio_fs::VmmExitCode& exit_code() const { return exit_code_; }

    // The server's errors, one line each (requests it answered with no reply).
    std::vector<std::string> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    FuseChainServer(std::unique_ptr<virtio_fs::FuseServer> server, virtio_fs::VmmExitCode exit_code)
        : server_(std::move(server)), exit_code_(std::move(exit_code)) {
        request_at_ = arena_.allocate(kRequestRoom, 4096);
        reply_at_ = arena_.allocate(kReplyRoom, 4096);
    }

    void note_failure(std::string text) {
        std::lock_guard lock(mutex_);
        failures_.push_back(std::move(text));
    }

    std::unique_ptr<virtio_fs::FuseServer> server_;
    virtio_fs::VmmExitCode exit_code_;
    GuestArena arena_{8 << 20};
    DriverQueue ring_{arena_, 256};
    devices::virtio::Queue queue_ = device_queue(ring_);
    GuestAddress request_at_ = 0;
    GuestAddress reply_at_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> failures_;
};

}  // namespace test_support

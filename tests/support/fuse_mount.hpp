#pragma once

// This host's kernel FUSE client as a test peer: a file system mounted through /dev/fuse on a
// directory, whose requests a thread reads and hands to a handler, writing the handler's reply
// back. The mount is always taken down when its owner goes: unmounted cleanly when nothing holds
// it, detached lazily otherwise, and the connection aborted by closing /dev/fuse, so that a failed
// test never leaves a mount (or a process blocked on one) behind.

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Serves one request: `request` holds exactly the bytes the kernel sent, `reply` is room for the
// answer. Returns the reply's length, 0 when the request gets none.
using FuseRequestHandler =
    std::function<std::size_t(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply)>;

class FuseMount {
public:
    // Room for the largest request the kernel sends with a 1 MiB max_write, and for any reply.
    static constexpr std::size_t kBufferSize = (1 << 20) + (64 << 10);

    // Why a mount cannot be made here, or empty when it can.
    static std::string unavailable_reason() {
        if (::geteuid() != 0) return "mounting a FUSE file system needs root";
        int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        ::close(fd);
        return "";
    }

    static std::expected<std::unique_ptr<FuseMount>, std::string> mount(
        const std::filesystem::path& mountpoint, FuseRequestHandler handler) {
        std::unique_ptr<FuseMount> mount(new FuseMount(mountpoint, std::move(handler)));
        mount->device_fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (mount->device_fd_ < 0)
            return std::unexpected(std::string("opening /dev/fuse: ") + std::strerror(errno));
        mount->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (mount->stop_fd_ < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
        // As the guest kernel mounts a virtio-fs tag: permissions checked by the client from the
        // attributes (which the kernel requires before it accepts FUSE_ALLOW_IDMAP), any user.
        const std::string options = "fd=" + std::to_string(mount->device_fd_) +
                                    ",rootmode=40000,user_id=0,group_id=0,default_permissions,allow_other";
        // The kernel queues INIT and returns; the serving thread answers it like any request.
        mount->thread_ = std::thread([raw = mount.get()] { raw->serve(); });
        if (::mount("tavrok-test", mountpoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            return std::unexpected(std::string("mounting fuse on ") + mountpoint.string() + ": " +
                                   std::strerror(errno));
        }
        mount->mounted_ = true;
        return mount;
    }

    ~FuseMount() { unmount(); }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    const std::filesystem::path& path() const { return mountpoint_; }

    // Unmounts (lazily when busy), then stops the serving thread and aborts the connection.
    // Answers whether the clean unmount worked. Safe to call twice.
    bool unmount() {
        bool clean = true;
        if (mounted_) {
            // The serving thread keeps running meanwhile: the kernel may still send requests.
            if (::umount2(mountpoint_.c_str(), 0) != 0) {
                clean = false;
                note_failure(std::string("unmount: ") + std::strerror(errno) + "; detached lazily");
                ::umount2(mountpoint_.c_str(), MNT_DETACH);
            }
            mounted_ = false;
        }
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            (void)!::write(stop_fd_, &one, sizeof one);
            thread_.join();
        }
        // Closing the last descriptor of the connection aborts it: whatever still waits on the
        // detached mount gets ENOTCONN instead of hanging.
        if (device_fd_ >= 0) ::close(device_fd_);
        if (stop_fd_ >= 0) ::close(stop_fd_);
        device_fd_ = stop_fd_ = -1;
        return clean;
    }

    // Requests served so far.
    std::uint64_t requests() const { return requests_.load(); }

    // What went wrong in the serving thread (or the unmount), one line each; empty when nothing did.
    std::vector<std::string> failures() const {
        std::lock_guard lock(failures_mutex_);
        return failures_;
    }

private:
    FuseMount(std::filesystem::path mountpoint, FuseRequestHandler handler)
        : mountpoint_(std::move(mountpoint)), handler_(std::move(handler)) {}

    void note_failure(std::string text) {
        std::lock_guard lock(failures_mutex_);
        failures_.push_back(std::move(text));
    }

    static bool takes_no_reply(std::uint32_t opcode) {
        return opcode == FUSE_FORGET || opcode == FUSE_BATCH_FORGET || opcode == FUSE_INTERRUPT;
    }

    void answer(const fuse_in_header& in, std::int32_t error) {
        fuse_out_header out{sizeof(fuse_out_header), error, in.unique};
        (void)!::write(device_fd_, &out, sizeof out);
    }

    void serve() {
        std::vector<std::uint8_t> request(kBufferSize);
        std::vector<std::uint8_t> reply(kBufferSize);
        while (true) {
            pollfd fds[2] = {{device_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                note_failure(std::string("poll: ") + std::strerror(errno));
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLHUP)) return;  // connection gone
            const ssize_t n = ::read(device_fd_, request.data(), request.size());
            if (n < 0) {
                // ENOENT: the request was interrupted before it was read; EAGAIN: taken meanwhile.
                if (errno == EINTR || errno == ENOENT || errno == EAGAIN) continue;
                if (errno != ENODEV) note_failure(std::string("reading /dev/fuse: ") + std::strerror(errno));
                return;
            }
            if (static_cast<std::size_t>(n) < sizeof(fuse_in_header)) {
                note_failure("short request from /dev/fuse");
                continue;
            }
            fuse_in_header in;
            std::memcpy(&in, request.data(), sizeof in);
            ++requests_;
            const std::size_t length =
                handler_(std::span(request.data(), static_cast<std::size_t>(n)), std::span(reply));
            if (length == 0) {
                if (takes_no_reply(in.opcode)) continue;
                // The server's protocol gives DESTROY no reply, but this client waits for one.
                if (in.opcode == FUSE_DESTROY) {
                    answer(in, 0);
                    continue;
                }
                note_failure("opcode " + std::to_string(in.opcode) + " got no reply");
                answer(in, -EIO);
                continue;
            }
            if (::write(device_fd_, reply.data(), length) < 0 && errno != ENOENT) {
                // ENOENT: the request was interrupted and is gone; anything else is a bad reply.
                note_failure("reply to opcode " + std::to_string(in.opcode) +
                             " refused: " + std::strerror(errno));
            }
        }
    }

    std::filesystem::path mountpoint_;
    FuseRequestHandler handler_;
    int device_fd_ = -1;
    int stop_fd_ = -1;
    bool mounted_ = false;
    std::thread thread_;
    std::atomic<std::uint64_t> requests_{0};
    mutable std::mutex failures_mutex_;
    std::vector<std::string> failures_;
};

}  // namespace test_support

// The file-system device behind the MMIO transport, driven by the fake driver: configuration
// space, both queues served by the worker thread, failed requests still completed, and a reset
// that starts the next activation afresh.

#include <gtest/gtest.h>

#include <filesystem>

#include "devices/virtio/fs/device.hpp"
#include "devices/virtio/fs/fuse_messages.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_state.hpp"
#include "support/virtio_driver.hpp"
#include "support/vmm_log.hpp"

namespace devices::virtio::fs {
namespace {

using fs_test::body;
using fs_test::Bytes;
using fs_test::names;
using fs_test::Reply;
using fs_test::request;
using tavrok::test_support::CapturedVmmLog;
using tavrok::test_support::TempDir;
using test_support::FakeDriver;

Bytes init_request() {
    Bytes bytes;
    for (std::uint32_t value : {7u, 31u, 0x20000u, 0u}) fs_test::append(bytes, value);
    return request(FUSE_INIT, 0, bytes, 1);
}

// One Fs over a temporary directory behind the transport, activated with two queues of 64.
class FsDevice {
public:
    explicit FsDevice(std::string tag = "/dev/root", std::uint64_t features = ~std::uint64_t{0})
        : exit_code_(std::make_shared<std::atomic<std::int32_t>>(kExitCodeUnset)),
          device_(vmm::utils::make_locked<Fs>(
              Fs::create(tag, dir_.path().string(), exit_code_, true, false).value())),
          driver_(device_) {
        driver_.activate({64, 64}, features);
    }

    Fs& device() { return *device_.unlocked(); }
    FakeDriver& driver() { return driver_; }
    const VmmExitCode& exit_code() const { return exit_code_; }
    const std::filesystem::path& root() const { return dir_.path(); }

    // Posts one request on `queue` with `room` reply bytes, notifies and waits for its completion.
    Reply send(const Bytes& bytes, std::uint32_t queue = 1, std::uint32_t room = 4096) {
        auto& arena = driver_.arena();
        const GuestAddress in = arena.put(bytes);
        const GuestAddress out = arena.allocate(room);
        auto& ring = driver_.queue(queue);
        const std::uint16_t before = ring.used_idx();
        ring.add({{in, static_cast<std::uint32_t>(bytes.size())}, {out, room, true}});
        driver_.notify(queue);
        EXPECT_TRUE(driver_.wait_until([&] { return ring.used_idx() != before; }));
        const auto used = ring.take_used();
        EXPECT_EQ(used.size(), 1u);
        Reply reply{arena.get(out, room)};
        // The used length is the reply's, as its out-header says; 0 when there is none.
        if (!used.empty()) {
            EXPECT_EQ(used.back().len, reply.len());
        }
        return reply;
    }

private:
    TempDir dir_{"tavrok-fs-device"};
    VmmExitCode exit_code_;
    vmm::utils::Locked<Fs> device_;
    FakeDriver driver_;
};

TEST(FsDeviceTest, ConfigurationSpace) {
    const std::string tag(36, 't');
    FsDevice fs(tag);
    EXPECT_EQ(fs.driver().read32(test_support::reg::kDeviceId), 26u);
    std::array<std::uint8_t, 36> read_tag{};
    fs.driver().read_config(0, read_tag);
    EXPECT_EQ(std::string(read_tag.begin(), read_tag.end()), tag);

    struct Case {
        std::uint64_t offset;
        std::array<std::uint8_t, 4> expected;
    };
    // Bytes past the end of the space are left as they were (0xee).
    const Case cases[] = {{36, {1, 0, 0, 0}}, {38, {0, 0, 0xee, 0xee}}, {40, {0xee, 0xee, 0xee, 0xee}}};
    const std::array<std::uint8_t, 4> junk{9, 9, 9, 9};
    fs.driver().transport().lock()->write(0, test_support::reg::kConfig + 36, junk);
    for (const auto& c : cases) {
        std::array<std::uint8_t, 4> data{0xee, 0xee, 0xee, 0xee};
        fs.device().read_config(c.offset, data);
        EXPECT_EQ(data, c.expected) << c.offset;
    }

    FsDevice short_tag("root");
    std::array<std::uint8_t, 8> data{};
    short_tag.device().read_config(0, data);
    EXPECT_EQ(data, (std::array<std::uint8_t, 8>{'r', 'o', 'o', 't', 0, 0, 0, 0}));
    EXPECT_EQ(short_tag.device().device_features(), 0x120000000ULL);
    EXPECT_FALSE(short_tag.device().shm_region());
}

TEST(FsDeviceTest, BothQueuesAreServed) {
    FsDevice fs;
    auto init = fs.send(init_request(), 1);
    EXPECT_EQ(init.error(), 0);
    EXPECT_EQ(init.len(), 80u);
    std::filesystem::create_directory(fs.root() / "dir");
    auto entry = fs.send(request(FUSE_LOOKUP, 1, names({"dir"}), 3), 0);
    EXPECT_EQ(entry.error(), 0);
    EXPECT_EQ(entry.header().unique, 3u);
    EXPECT_TRUE(S_ISDIR(entry.out<fuse_entry_out>().attr.mode));
    auto exit = fs.send(request(FUSE_IOCTL, 1, body(fuse_ioctl_in{.cmd = EXIT_CODE_IOCTL, .arg = 3})));
    EXPECT_EQ(exit.error(), 0);
    EXPECT_EQ(fs.exit_code()->load(), 3);
}

TEST(FsDeviceTest, FailedRequestsAreStillCompleted) {
    CapturedVmmLog log;
    FsDevice fs;
    fs.driver().take_interrupt();
    auto reply = fs.send(request(FUSE_GETATTR, 1, body(fuse_getattr_in{})), 1, 8);
    EXPECT_EQ(reply.len(), 0u);
    // The worker signals after it publishes the used entry `send` waited for.
    EXPECT_TRUE(fs.driver().take_interrupt(std::chrono::seconds(10)));
    EXPECT_TRUE(log.contains("error handling message: EncodeMessage(failed to write whole buffer)"))
        << log.text();
    // The worker goes on.
    EXPECT_EQ(fs.send(init_request()).error(), 0);
}

// An available entry naming no descriptor of the table is never popped: the queue stops there
// until the driver resets the device. The worker must go back to sleep rather than drain the queue
// again and again, which would also keep it from ever seeing the reset's stop event.
TEST(FsDeviceTest, InvalidHeadStopsTheQueueWithoutSpinningTheWorkerAndAResetRecovers) {
    FsDevice fs;
    // A good request and, behind it in the same notification, the bad entry: once the good one is
    // used the worker has met the bad one.
    auto& arena = fs.driver().arena();
    const Bytes init = init_request();
    const GuestAddress in = arena.put(init);
    const GuestAddress out = arena.allocate(4096);
    auto& ring = fs.driver().queue(1);
    const std::uint16_t before = ring.used_idx();
    ring.add({{in, static_cast<std::uint32_t>(init.size())}, {out, 4096, true}});
    ring.publish(300);  // the table has 64 entries
    fs.driver().notify(1);
    ASSERT_TRUE(fs.driver().wait_until([&] { return ring.used_idx() != before; }));
    if (!fs.driver().wait_until([] { return test_support::thread_state("fs worker") == 'S'; })) {
        ADD_FAILURE()
            << "the fs worker keeps draining a queue it cannot pop; a reset would wait for it for ever";
        std::_Exit(1);
    }
    fs.driver().write32(test_support::reg::kStatus, 0);
    EXPECT_FALSE(fs.device().is_activated());
    fs.driver().activate({64, 64});
    EXPECT_EQ(fs.send(init_request()).error(), 0);
}

TEST(FsDeviceTest, ResetStartsTheNextActivationAfresh) {
    FsDevice fs;
    EXPECT_EQ(fs.send(init_request()).error(), 0);
    std::filesystem::create_directory(fs.root() / "dir");
    const auto first = fs.send(request(FUSE_LOOKUP, 1, names({"dir"}))).out<fuse_entry_out>().nodeid;
    EXPECT_EQ(fs.send(request(FUSE_GETATTR, first, body(fuse_getattr_in{}))).error(), 0);

    fs.driver().write32(test_support::reg::kStatus, 0);
    EXPECT_FALSE(fs.device().is_activated());
    fs.driver().activate({64, 64});
    ASSERT_TRUE(fs.device().is_activated());
    // No INIT yet: even the root is unknown.
    EXPECT_EQ(fs.send(request(FUSE_GETATTR, 1, body(fuse_getattr_in{}))).error(), -EBADF);
    EXPECT_EQ(fs.send(init_request()).error(), 0);
    EXPECT_EQ(fs.send(request(FUSE_GETATTR, first, body(fuse_getattr_in{}))).error(), -EBADF);
    EXPECT_EQ(fs.send(request(FUSE_LOOKUP, 1, names({"dir"}))).out<fuse_entry_out>().nodeid, 3u);
}

TEST(FsDeviceTest, ResetOfAnInactiveDevice) {
    auto exit_code = std::make_shared<std::atomic<std::int32_t>>(kExitCodeUnset);
    auto fs = Fs::create("/dev/root", "/nonexistent", exit_code, false, false);
    ASSERT_TRUE(fs);
    EXPECT_TRUE(fs->reset());
    EXPECT_FALSE(fs->is_activated());
}

TEST(FsDeviceTest, TheWindowIsReportedToTheDriver) {
    FsDevice fs;
    fs.device().set_shm_region({.host_addr = 0x7f0000000000, .guest_addr = 0x140000000, .size = 0x20000000});
    for (std::uint32_t id : {0u, 1u}) {
        fs.driver().write32(test_support::reg::kShmSel, id);
        EXPECT_EQ(fs.driver().read32(test_support::reg::kShmLenLow), 0x20000000u) << id;
        EXPECT_EQ(fs.driver().read32(test_support::reg::kShmBaseLow), 0x40000000u) << id;
        EXPECT_EQ(fs.driver().read32(test_support::reg::kShmBaseHigh), 1u) << id;
    }
}

TEST(FsDeviceTest, InterruptsFollowTheDriversUsedEvent) {
    FsDevice fs;
    auto& ring = fs.driver().queue(1);
    // With EVENT_IDX and used_event far ahead no interrupt is raised.
    ring.set_used_event(100);
    fs.driver().take_interrupt();
    fs.send(init_request());
    EXPECT_FALSE(fs.driver().take_interrupt());
    ring.set_used_event(ring.used_idx());
    fs.send(init_request());
    EXPECT_TRUE(fs.driver().take_interrupt(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace devices::virtio::fs

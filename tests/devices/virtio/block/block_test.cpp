// The block device with its worker thread, over raw, qcow2 and vmdk files, against the fake
// driver: every request type, malformed chains, read-only devices and ranges past the capacity.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "devices/virtio/block/device.hpp"
#include "support/files.hpp"
#include "support/qemu_img.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_state.hpp"
#include "support/virtio_driver.hpp"
#include "support/vmm_log.hpp"

namespace devices::virtio::block {
namespace {

namespace fs = std::filesystem;
using tavrok::test_support::TempDir;
using tavrok::test_support::write_file;
using test_support::Buffer;
using test_support::FakeDriver;
using test_support::GuestArena;

// Runs a block device and its worker thread on files in a temporary directory, with the test
// acting as the guest driver. BlockFixture activates the device, post() publishes a request chain,
// a notify wakes the worker, and wait_for() collects used elements until that chain's head
// appears. ObservedImage can be placed in front of the real image before activation, to record,
// fail or hold calls through a state shared with the test. Tests check status bytes, used lengths,
// guest memory and logs, and often the file afterwards. Random content has fixed seeds, so
// failures repeat.
std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

// What the guest sees of a finished request. The used length covers the data only, not the status
// byte: a three-sector read reports 1536. A request that never completes is returned as status
// 0xff with length 0.
struct Completion {
    std::uint8_t status;
    std::uint32_t used;
};

// Stands in front of a real image: records the flush and sync calls that reach it, fails the
// ones it is told to, and can hold reads until the test lets them go.
class ObservedImage final : public image::DiskImage {
public:
    // Shared by the test and the image, because the image itself disappears into the device. The
    // mutex guards the call list and the read hold. The two fail flags are read before the mutex
    // is taken, so set them before the worker starts.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> calls;  // "flush" and "sync", in order
        bool fail_flush = false;
        bool fail_sync = false;
        bool hold_reads = false;
        int reads_waiting = 0;
    };

    ObservedImage(std::unique_ptr<image::DiskImage> inner, std::shared_ptr<State> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}

    // Puts an observed image in front of the device's own.
    static std::function<void(Block&)> wrap(std::shared_ptr<State> state) {
        // The old image is moved into the wrapper before the wrapper takes its place, so the
        // device ends up owning both. The fixture runs this before activation, which gives the
        // worker the observed image from its first request.
        return [state](Block& block) {
            block.disk().image = std::make_unique<ObservedImage>(std::move(block.disk().image), state);
        };
    }

    std::uint64_t size() const override { return inner_->size(); }
    IoResult<void> read_vectored(std::span<const VolatileSlice> buffers, std::uint64_t offset) override {
        {
            std::unique_lock lock(state_->mutex);
            // Counted and announced before the wait, so a test can tell that a read has arrived
            // while it is still held. Without a hold the wait returns at once. The real read runs
            // after the mutex is released, so a slow one does not block the test's access to the
            // state.
            ++state_->reads_waiting;
            state_->changed.notify_all();
            state_->changed.wait(lock, [&] { return !state_->hold_reads; });
            --state_->reads_waiting;
        }
        return inner_->read_vectored(buffers, offset);
    }
    IoResult<void> write_vectored(std::span<const VolatileSlice> buffers, std::uint64_t offset) override {
        return inner_->write_vectored(buffers, offset);
    }
    IoResult<void> flush() override {
        return record("flush", state_->fail_flush, [&] { return inner_->flush(); });
    }
    IoResult<void> sync() override {
        return record("sync", state_->fail_sync, [&] { return inner_->sync(); });
    }
    IoResult<void> discard(std::uint64_t offset, std::uint64_t length) override {
        return inner_->discard(offset, length);
    }
    IoResult<void> write_zeroes(std::uint64_t offset, std::uint64_t length, bool may_unmap) override {
        return inner_->write_zeroes(offset, length, may_unmap);
    }

private:
    // The call is noted even when it is about to fail, so the list shows what was attempted and
    // not what succeeded. A call told to fail returns EIO without reaching the real image.
    // Forwarding happens outside the mutex.
    IoResult<void> record(const char* call, bool fail, const std::function<IoResult<void>()>& forward) {
        {
            std::lock_guard lock(state_->mutex);
            state_->calls.push_back(call);
            if (fail) return os_error(EIO);
        }
        return forward();
    }

    std::unique_ptr<image::DiskImage> inner_;
    std::shared_ptr<State> state_;
};

// One block device behind the transport, activated, its worker running.
class BlockFixture {
public:
    BlockFixture(const fs::path& path, std::uint8_t format = 0, bool read_only = false,
                 std::uint8_t cache_mode = 1, std::uint32_t sync_mode = 1,
                 const std::function<void(Block&)>& before_activation = {},
                 const std::function<void(FakeDriver&)>& activation = {})
        : device_(vmm::utils::make_locked<Block>(
              Block::create("disk", cache_mode, path, format, read_only, false, sync_mode).value())),
          driver_(device_) {
        // Runs while the device is still inactive; the lock lasts for this statement only and is
        // free again when activation starts. A custom activation replaces the default of one
        // 256-entry queue entirely, so it has to negotiate features and set up the queue itself.
        if (before_activation) before_activation(*device_.lock());
        if (activation) {
            activation(driver_);
        } else {
            driver_.activate({256});
        }
    }

    // Hands out the device without taking its lock; tests use it for short looks at state from
    // their own thread.
    Block& device() { return *device_.unlocked(); }
    FakeDriver& driver() { return driver_; }
    GuestArena& arena() { return driver_.arena(); }

    // Posts header, data buffers and a status byte as one chain, notifies and waits for it.
    Completion submit(std::uint32_t type, std::uint64_t sector, std::vector<Buffer> data,
                      std::uint32_t header_length = 16, std::uint32_t status_length = 1) {
        // The chain has to be on the ring before the notify wakes the worker. Tests that need
        // several chains behind one notify, or a chain with no notify, call post() and wait_for()
        // themselves.
        const auto chain = post(type, sector, std::move(data), header_length, status_length);
        driver_.notify(0);
        return wait_for(chain);
    }
    // Builds and publishes a chain without waking the worker. The 16-byte header holds the type at
    // offset 0 and the sector at offset 8, with zeros between. A header_length below 16 shows the
    // device a cut-off header, and a status_length of 0 leaves the status descriptor out.
    std::uint16_t post(std::uint32_t type, std::uint64_t sector, std::vector<Buffer> data,
                       std::uint32_t header_length = 16, std::uint32_t status_length = 1) {
        std::uint8_t header[16] = {};
        std::memcpy(header, &type, 4);
        std::memcpy(header + 8, &sector, 8);
        const GuestAddress header_addr = arena().put(std::span<const std::uint8_t>(header, 16));
        // Filled with 0xee so that a status byte the device never wrote cannot be taken for
        // success, which is 0.
        status_addr_ = arena().allocate(8);
        (void)arena().memory().fill(status_addr_, 0xee, 8);
        std::vector<Buffer> buffers{{header_addr, header_length}};
        buffers.insert(buffers.end(), data.begin(), data.end());
        if (status_length > 0) buffers.push_back({status_addr_, status_length, true});
        auto& queue = driver_.queue(0);
        const auto head = queue.make_chain(buffers);
        used_count();  // completions before this one cannot be its own
        // A head number can be used again by a later chain. If head 0 completed earlier as element
        // 0 of completed_, a new chain on head 0 starts its search at index 1 and skips the old
        // entry. This must be recorded before publish(): after it, the worker may finish the
        // chain, and its own completion would be counted among the old ones.
        first_possible_[head] = completed_.size();
        queue.publish(head);
        statuses_[head] = status_addr_;
        return head;
    }
    // Moves new used elements into completed_ and searches there, so chains may be awaited in an
    // order other than the one they finish in: an element belonging to another chain is kept for
    // its own wait. On a timeout the expectation fails and the test goes on with {0xff, 0}.
    Completion wait_for(std::uint16_t head) {
        auto& queue = driver_.queue(0);
        std::optional<test_support::UsedElement> found;
        EXPECT_TRUE(driver_.wait_until([&] {
            for (const auto& used : queue.take_used()) completed_.push_back(used);
            for (std::size_t i = first_possible_[head]; i < completed_.size(); ++i) {
                if (completed_[i].id == head) found = completed_[i];
            }
            return found.has_value();
        })) << "the request was never completed";
        if (!found) return {0xff, 0};
        return {arena().get(statuses_[head], 1)[0], found->len};
    }
    // Counts completions since the fixture was built, not those still on the ring. It drains the
    // ring into completed_, so nothing is lost to a later wait_for().
    std::uint16_t used_count() {
        for (const auto& used : driver_.queue(0).take_used()) completed_.push_back(used);
        return static_cast<std::uint16_t>(completed_.size());
    }

private:
    vmm::utils::Locked<Block> device_;
    FakeDriver driver_;
    // Holds the status address of the latest post() only. wait_for() looks in statuses_ by head
    // instead, because several chains may be outstanding.
    GuestAddress status_addr_ = 0;
    std::map<std::uint16_t, GuestAddress> statuses_;
    std::map<std::uint16_t, std::size_t> first_possible_;
    // Only ever appended to: first_possible_ holds indexes into it, which removing entries would
    // make wrong.
    std::vector<test_support::UsedElement> completed_;
};

// A format that is not writable must still serve reads, and must answer a write with an I/O error.
struct ImageCase {
    const char* name;
    const char* qemu_format;  // nullptr: the raw file itself
    std::uint8_t format;
    bool writable;
};

const ImageCase kImages[] = {
    {"raw", nullptr, 0, true},
    {"qcow2", "qcow2", 1, true},
    {"vmdk", "vmdk", 2, false},
};

TEST(BlockTest, InAndOutAtASectorOverEveryFormat) {
    REQUIRE_QEMU_IMG();
    TempDir dir("block");
    const auto content = random_bytes(1 << 20, 4);
    const fs::path raw = dir.path() / "source.raw";
    write_file(raw, content);
    for (const auto& image : kImages) {
        SCOPED_TRACE(image.name);
        fs::path path = raw;
        if (image.qemu_format != nullptr) {
            path = dir.path() / (std::string("disk.") + image.name);
            ASSERT_EQ(std::system(("qemu-img convert -f raw -O " + std::string(image.qemu_format) + " '" +
                                   raw.string() + "' '" + path.string() + "'")
                                      .c_str()),
                      0);
        }
        std::vector<std::uint8_t> expected = content;
        {
            // The inner scope ends the device before the file is examined, so qemu-img and the
            // byte comparison see an image that no worker has open.
            BlockFixture f(path, image.format);
            auto& arena = f.arena();
            // Three sectors from sector 5, into two buffers split inside a sector.
            const GuestAddress a = arena.allocate(700), b = arena.allocate(836);
            // 700 + 836 = 1536 bytes, and the first buffer ends 188 bytes into the second sector.
            // The device has to carry on in the middle of a sector when it moves to the next
            // buffer.
            auto done = f.submit(VIRTIO_BLK_T_IN, 5, {{a, 700, true}, {b, 836, true}});
            EXPECT_EQ(done.status, VIRTIO_BLK_S_OK);
            EXPECT_EQ(done.used, 1536u);
            auto read = arena.get(a, 700);
            const auto rest = arena.get(b, 836);
            read.insert(read.end(), rest.begin(), rest.end());
            EXPECT_TRUE(std::equal(read.begin(), read.end(), content.begin() + 5 * 512));

            const auto data = random_bytes(2048, 8);
            const GuestAddress out = arena.put(std::span<const std::uint8_t>(data));
            done = f.submit(VIRTIO_BLK_T_OUT, 100, {{out, 2048}});
            // Leaving here also skips the comparison with expected below, which is for images that
            // took the write.
            if (!image.writable) {
                EXPECT_EQ(done.status, VIRTIO_BLK_S_IOERR);
                continue;
            }
            EXPECT_EQ(done.status, VIRTIO_BLK_S_OK);
            // The used length counts the bytes moved for a write too, although the device put only
            // the status byte into guest memory.
            EXPECT_EQ(done.used, 2048u);
            std::copy(data.begin(), data.end(), expected.begin() + 100 * 512);
            const GuestAddress back = arena.allocate(2048);
            done = f.submit(VIRTIO_BLK_T_IN, 100, {{back, 2048, true}});
            EXPECT_EQ(done.status, VIRTIO_BLK_S_OK);
            EXPECT_EQ(arena.get(back, 2048), data);
            done = f.submit(VIRTIO_BLK_T_FLUSH, 0, {});
            EXPECT_EQ(done.status, VIRTIO_BLK_S_OK);
            EXPECT_EQ(done.used, 0u);
        }
        if (image.qemu_format != nullptr && image.writable) {
            // The check covers the structure of the qcow2 file. The conversion back to raw then
            // compares its content, including sectors that the test never wrote.
            EXPECT_EQ(std::system(("qemu-img check -q '" + path.string() + "'").c_str()), 0);
            const fs::path converted = path.string() + ".raw";
            ASSERT_EQ(
                std::system(
                    ("qemu-img convert -O raw '" + path.string() + "' '" + converted.string() + "'").c_str()),
                0);
            EXPECT_TRUE(tavrok::test_support::read_file_bytes(converted) == expected);
        } else if (image.qemu_format == nullptr) {
            EXPECT_TRUE(tavrok::test_support::read_file_bytes(path) == expected);
        }
    }
}

TEST(BlockTest, RequestTypesAndDataLengths) {
    tavrok::test_support::CapturedVmmLog log;
    TempDir dir("block-types");
    const fs::path path = dir.path() / "disk.raw";
    write_file(path, random_bytes(64 << 10, 1));
    BlockFixture f(path);
    auto& arena = f.arena();
    struct Case {
        const char* name;
        std::uint32_t type;
        std::vector<Buffer> data;
        std::uint8_t status;
        std::uint32_t used;
    };
    // Data for IN and OUT has to be a whole number of sectors: 1000 is 512 + 488 and is refused,
    // while 0 is accepted. A refused request is still completed, with an error status and a used
    // length of 0.
    const std::vector<Case> cases = {
        {"IN with only the status byte", VIRTIO_BLK_T_IN, {}, VIRTIO_BLK_S_OK, 0},
        {"IN of 1000 bytes", VIRTIO_BLK_T_IN, {{arena.allocate(1000), 1000, true}}, VIRTIO_BLK_S_IOERR, 0},
        {"OUT of 1000 bytes", VIRTIO_BLK_T_OUT, {{arena.allocate(1000), 1000}}, VIRTIO_BLK_S_IOERR, 0},
        {"type 2", 2, {{arena.allocate(512), 512, true}}, VIRTIO_BLK_S_IOERR, 0},
        {"type 0xffffffff", 0xffffffff, {}, VIRTIO_BLK_S_IOERR, 0},
        // 18 bytes and the status byte: 19 writable bytes in all.
        {"GET_ID with 19 writable bytes",
         VIRTIO_BLK_T_GET_ID,
         {{arena.allocate(18), 18, true}},
         VIRTIO_BLK_S_IOERR,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto done = f.submit(c.type, 0, c.data);
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.used, c.used);
    }
    EXPECT_TRUE(log.contains("error processing request: InvalidDataLength"));
    EXPECT_TRUE(log.contains("error processing request: UnknownRequest"));
}

TEST(BlockTest, GetIdAnswersTheFileIdentity) {
    tavrok::test_support::CapturedVmmLog log;
    TempDir dir("block-id");
    const fs::path path = dir.path() / "disk.raw";
    write_file(path, std::vector<std::uint8_t>(4096, 0));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Worked out from the file's own stat fields, so the test holds on whatever filesystem the
    // temporary directory is on.
    const DeviceId expected = device_id_from(st.st_dev, st.st_rdev, st.st_ino);
    BlockFixture f(path);
    EXPECT_EQ(f.device().device_id(), expected);
    auto& arena = f.arena();
    const GuestAddress id = arena.allocate(20);
    auto done = f.submit(VIRTIO_BLK_T_GET_ID, 0, {{id, 20, true}});
    EXPECT_EQ(done.status, VIRTIO_BLK_S_OK);
    EXPECT_EQ(done.used, 20u);
    const auto bytes = arena.get(id, 20);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin()));
    // Exactly 20 bytes: the id fits, the status byte does not.
    const GuestAddress exact = arena.allocate(20);
    // The last argument drops the status descriptor, leaving the id buffer as the only writable
    // part. The id takes its 20 bytes, so the chain completes with no room for a status;
    // done.status would be the 0xee filler and is not checked.
    done = f.submit(VIRTIO_BLK_T_GET_ID, 0, {{exact, 20, true}}, 16, 0);
    EXPECT_EQ(done.used, 20u);
    EXPECT_TRUE(log.contains("Failed to write virtio block status: failed to write whole buffer"));
}

TEST(BlockTest, DeviceIdDigits) {
    // The three decimal numbers are joined without separators: "2049", "0" and "1234567" make 12
    // characters, and the other 8 bytes are zero.
    const DeviceId id = device_id_from(2049, 0, 1234567);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data()), 12), "204901234567");
    EXPECT_TRUE(std::all_of(id.begin() + 12, id.end(), [](auto b) { return b == 0; }));
    // The first number alone has 20 digits and fills the id, so nothing of the 1 and the 2
    // remains.
    const DeviceId cut = device_id_from(18446744073709551615ull, 1, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cut.data()), 20), "18446744073709551615");
}

TEST(BlockTest, DiscardAndWriteZeroes) {
    TempDir dir("block-discard");
    const fs::path path = dir.path() / "disk.raw";
    auto expected = random_bytes(256 << 10, 2);
    write_file(path, expected);
    {
        BlockFixture f(path);
        auto& arena = f.arena();
        // A segment is 16 bytes: the sector in the first 8, then the sector count and the flags in
        // 4 each. Its address is passed as a device-readable buffer.
        const auto segment = [&](std::uint64_t sector, std::uint32_t count, std::uint32_t flags) {
            std::uint8_t bytes[16];
            std::memcpy(bytes, &sector, 8);
            std::memcpy(bytes + 8, &count, 4);
            std::memcpy(bytes + 12, &flags, 4);
            return Buffer{arena.put(std::span<const std::uint8_t>(bytes, 16)), 16};
        };
        struct Case {
            const char* name;
            std::uint32_t type;
            std::vector<Buffer> segments;
            std::uint64_t zeroed_sector;
            std::uint32_t zeroed_count;
        };
        // The cases share one file, and expected gathers their effects. The discard zeroes sectors
        // 8 to 15, bytes 4096 to 8191; sectors 64 to 71 keep their random content, which the final
        // comparison would show if the second segment were carried out.
        const std::vector<Case> cases = {
            {"discard, two segments: only the first",
             VIRTIO_BLK_T_DISCARD,
             {segment(8, 8, 0), segment(64, 8, 0)},
             8,
             8},
            {"write zeroes with unmap", VIRTIO_BLK_T_WRITE_ZEROES, {segment(100, 3, 1)}, 100, 3},
            {"write zeroes without unmap", VIRTIO_BLK_T_WRITE_ZEROES, {segment(200, 5, 0)}, 200, 5},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto done = f.submit(c.type, 0, c.segments);
            EXPECT_EQ(done.status, VIRTIO_BLK_S_OK);
            EXPECT_EQ(done.used, 0u);
            std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(c.zeroed_sector * 512),
                        c.zeroed_count * 512, 0);
        }
        // A segment that is not all there.
        const GuestAddress short_segment = arena.allocate(8);
        // Half of a 16-byte segment. It must fail without changing the file, so expected is left
        // as it is.
        const auto done = f.submit(VIRTIO_BLK_T_DISCARD, 0, {{short_segment, 8}});
        EXPECT_EQ(done.status, VIRTIO_BLK_S_IOERR);
    }
    EXPECT_TRUE(tavrok::test_support::read_file_bytes(path) == expected);
}

TEST(BlockTest, FlushFollowsTheCacheMode) {
    TempDir dir("block-flush");
    const fs::path path = dir.path() / "disk.raw";
    write_file(path, std::vector<std::uint8_t>(4096, 0));
    // One row gives the device's cache mode, the calls that should fail, and what a single FLUSH
    // request must produce. The calls made when the worker ends are not in the list; they are
    // added further down.
    struct Case {
        const char* name;
        std::uint8_t cache_mode;
        bool fail_flush;
        bool fail_sync;
        std::uint8_t status;
        std::vector<std::string> calls;  // what FLUSH makes of the image
        const char* drop_log;            // what dropping the worker's disk logs, if anything
    };
    const std::vector<Case> cases = {
        {"no flush mode leaves the image alone", 0, false, false, VIRTIO_BLK_S_OK, {}, nullptr},
        {"no flush mode meets no failure", 0, true, true, VIRTIO_BLK_S_OK, {}, nullptr},
        {"flush mode flushes, then syncs", 1, false, false, VIRTIO_BLK_S_OK, {"flush", "sync"}, nullptr},
        {"a failed sync",
         1,
         false,
         true,
         VIRTIO_BLK_S_IOERR,
         {"flush", "sync"},
         "Failed to sync block data on drop."},
        {"a failed flush is not followed by a sync",
         1,
         true,
         false,
         VIRTIO_BLK_S_IOERR,
         {"flush"},
         "Failed to flush block data on drop."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrok::test_support::CapturedVmmLog log;
        auto state = std::make_shared<ObservedImage::State>();
        // Set before the fixture starts the worker, which reads these flags without the mutex.
        state->fail_flush = c.fail_flush;
        state->fail_sync = c.fail_sync;
        BlockFixture f(path, 0, false, c.cache_mode, 1, ObservedImage::wrap(state));
        const auto done = f.submit(VIRTIO_BLK_T_FLUSH, 0, {});
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.used, 0u);
        std::vector<std::string> calls;
        {
            std::lock_guard lock(state->mutex);
            calls = state->calls;
        }
        EXPECT_EQ(calls, c.calls);
        // Checked both ways: the message must be there when the request failed and must be absent
        // when it succeeded.
        EXPECT_EQ(log.contains("error processing request: FlushingToDisk(Input/output error"),
                  c.status == VIRTIO_BLK_S_IOERR);
        // A reset ends the worker, whose disk flushes and syncs as it goes in flush mode only.
        f.driver().write32(test_support::reg::kStatus, 0);
        std::vector<std::string> after_reset = c.calls;
        // Ending the worker tries both calls even if the first fails, unlike a FLUSH request. With
        // a failing flush the request leaves {"flush"}, and the list after the reset is flush,
        // flush, sync. It is read right after the status write, so the reset has to have finished
        // with the worker by then.
        if (c.cache_mode == 1) after_reset.insert(after_reset.end(), {"flush", "sync"});
        {
            std::lock_guard lock(state->mutex);
            EXPECT_EQ(state->calls, after_reset);
        }
        if (c.drop_log != nullptr) {
            EXPECT_TRUE(log.contains(c.drop_log));
        }
    }
    // A read-only device still flushes (nothing to write out).
    BlockFixture read_only(path, 0, true);
    EXPECT_EQ(read_only.submit(VIRTIO_BLK_T_FLUSH, 0, {}).status, VIRTIO_BLK_S_OK);
}

// The worker drains the queue with notifications off: a chain the driver publishes meanwhile
// gets no notify and must still be served.
TEST(BlockTest, ChainPublishedWhileTheWorkerIsBusyIsServedWithoutANotify) {
    TempDir dir("block-busy");
    const fs::path path = dir.path() / "disk.raw";
    const auto content = random_bytes(8192, 6);
    write_file(path, content);
    auto state = std::make_shared<ObservedImage::State>();
    state->hold_reads = true;
    BlockFixture f(path, 0, false, 1, 1, ObservedImage::wrap(state));
    auto& arena = f.arena();
    const GuestAddress first = arena.allocate(512), second = arena.allocate(1024);
    const auto first_head = f.post(VIRTIO_BLK_T_IN, 3, {{first, 512, true}});
    f.driver().notify(0);
    {
        // Wait until the worker is inside the first read. Publishing the second chain earlier
        // would let the worker find both at its first look at the ring, and the case under test
        // would not arise.
        std::unique_lock lock(state->mutex);
        ASSERT_TRUE(state->changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return state->reads_waiting == 1;
        })) << "the first read never reached the image";
    }
    // Deliberately not followed by a notify: the worker has to find this chain by itself once the
    // held read returns.
    const auto second_head = f.post(VIRTIO_BLK_T_IN, 10, {{second, 1024, true}});
    {
        // The flag changes under the mutex that the waiting read tests it with, so the wake-up
        // cannot slip in between its check and its sleep.
        std::lock_guard lock(state->mutex);
        state->hold_reads = false;
        state->changed.notify_all();
    }
    auto done = f.wait_for(first_head);
    EXPECT_EQ(done.status, VIRTIO_BLK_S_OK);
    EXPECT_EQ(done.used, 512u);
    EXPECT_TRUE(
        std::equal(content.begin() + 3 * 512, content.begin() + 4 * 512, arena.get(first, 512).begin()));
    done = f.wait_for(second_head);
    EXPECT_EQ(done.status, VIRTIO_BLK_S_OK);
    EXPECT_EQ(done.used, 1024u);
    EXPECT_TRUE(
        std::equal(content.begin() + 10 * 512, content.begin() + 12 * 512, arena.get(second, 1024).begin()));
}

// The driver publishes a chain after the worker's last pop, and reads avail_event before the
// worker moves it on: the driver sends no notify, and the worker finds the chain only when it
// looks at the ring again after re-enabling notifications. The worker's one store into the
// page holding avail_event, made while it re-enables them, is trapped by write-protecting that
// page; the fault handler publishes the chain there, lifts the protection and the store goes on.
struct LateChain {
    // Everything the fault handler needs is worked out beforehand, so that in signal context it
    // has only plain stores and one mprotect to do, with no allocation and no locks.
    std::uint8_t* page = nullptr;  // host address of the protected page
    std::size_t page_size = 0;
    std::uint16_t* avail_entry = nullptr;  // host address of the ring slot the chain goes in
    std::uint16_t* avail_idx = nullptr;
    std::uint16_t head = 0;
    std::uint16_t next_idx = 0;
    // Set by the handler on the worker's thread and read by the test's thread. It tells a chain
    // that was published but never served from a trap that was never sprung.
    std::atomic<bool> published{false};
    struct sigaction previous {};
};
// A signal handler receives no argument of the test's choosing, so it reaches the prepared chain
// through this pointer. It is null while no trap is set.
std::atomic<LateChain*> late_chain{nullptr};

void publish_late_chain(int signal, siginfo_t* info, void*) {
    LateChain* late = late_chain.load(std::memory_order_acquire);
    auto* address = static_cast<std::uint8_t*>(info->si_addr);
    // The page covers page up to, but not including, page + page_size. A fault elsewhere is a real
    // crash: restoring the earlier handler and returning repeats the faulting instruction, which
    // then fails in the usual way instead of looping here.
    if (late == nullptr || address < late->page || address >= late->page + late->page_size) {
        // Not ours: the previous handler takes the fault when the instruction runs again.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        ::sigaction(signal, late != nullptr ? &late->previous : &fallback, nullptr);
        return;
    }
    *late->avail_entry = late->head;
    // The ring entry is stored first, and the release order keeps it so: a worker that sees the
    // new index also sees the head it stands for. The protection has to be lifted before the
    // handler returns, or the repeated store would fault again.
    __atomic_store_n(late->avail_idx, late->next_idx, __ATOMIC_RELEASE);
    ::mprotect(late->page, late->page_size, PROT_READ | PROT_WRITE);
    late->published.store(true);
}

TEST(BlockTest, ChainPublishedAsTheWorkerReenablesNotificationsIsServed) {
    TempDir dir("block-late");
    const fs::path path = dir.path() / "disk.raw";
    const auto content = random_bytes(8192, 9);
    write_file(path, content);
    const auto page_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::uint16_t kSize = 256;
    GuestAddress avail_event_page = 0;
    // The rings are placed by hand instead of through activate(), because the test needs
    // avail_event on a page of its own.
    BlockFixture f(path, 0, false, 1, 1, {}, [&](FakeDriver& driver) {
        auto& arena = driver.arena();
        const GuestAddress desc = arena.allocate(16ull * kSize, 16);
        const GuestAddress avail = arena.allocate(6 + 2ull * kSize, 2);
        // The used ring ends a page: its avail_event, at 4 + 8 * size, starts the next one,
        // which holds nothing else.
        const GuestAddress pages = arena.allocate(2 * page_size, page_size);
        avail_event_page = pages + page_size;
        // For 256 entries the used ring's header and elements take 4 + 2048 = 2052 bytes, so the
        // ring starts that far before the page boundary. The worker's stores of used elements and
        // of the used index then land on the page before, and do not spring the trap.
        const GuestAddress used = avail_event_page - (4 + 8ull * kSize);
        const std::uint64_t offered = driver.negotiate();
        // Without this feature the worker would not store avail_event at all, and there would be
        // nothing to trap.
        ASSERT_NE(offered & (std::uint64_t{1} << VIRTIO_RING_F_EVENT_IDX), 0u);
        driver.setup_queue(0, kSize, desc, avail, used);
        driver.driver_ok();
    });
    auto& arena = f.arena();
    auto& queue = f.driver().queue(0);
    // Turns a guest address into the host address the worker writes through: the region's host
    // base plus the offset inside it. The address must lie in guest memory, as the region is used
    // without a check.
    const auto host = [&](GuestAddress at) {
        const auto* region = arena.memory().find_region(at);
        return region->host() + (at - region->start());
    };

    const GuestAddress first = arena.allocate(512), second = arena.allocate(1024);
    // Published but not notified, so the worker stays asleep while the trap is prepared around a
    // ring that does not change.
    const auto first_head = f.post(VIRTIO_BLK_T_IN, 2, {{first, 512, true}});
    // The late chain is laid out now and published by the fault handler only.
    std::uint8_t header[16] = {};
    const std::uint64_t sector = 12;
    std::memcpy(header + 8, &sector, 8);
    const GuestAddress header_addr = arena.put(std::span<const std::uint8_t>(header, 16));
    const GuestAddress status = arena.allocate(1);
    // Writes the descriptors only. The available ring does not name this head until the handler
    // runs. The header's type is left at zero, which is a read.
    const auto late_head = queue.make_chain({{header_addr, 16}, {second, 1024, true}, {status, 1, true}});

    LateChain late;
    late.page = host(avail_event_page);
    late.page_size = page_size;
    // Entries start at offset 4, after the flags and the index. One chain has been published, so
    // avail_idx() is 1: the late head goes into slot 1 at offset 6, and the index then becomes 2.
    late.avail_entry =
        reinterpret_cast<std::uint16_t*>(host(queue.avail_ring + 4 + 2ull * (queue.avail_idx() % kSize)));
    late.avail_idx = reinterpret_cast<std::uint16_t*>(host(queue.avail_ring + 2));
    late.head = late_head;
    late.next_idx = static_cast<std::uint16_t>(queue.avail_idx() + 1);
    struct sigaction action {};
    action.sa_sigaction = publish_late_chain;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // The order matters: first the chain is made reachable, then the handler installed, then the
    // page protected. A fault on the page then always finds a handler with the data it needs.
    late_chain.store(&late, std::memory_order_release);
    ASSERT_EQ(::sigaction(SIGSEGV, &action, &late.previous), 0);
    if (::mprotect(late.page, page_size, PROT_READ) != 0) {
        ::sigaction(SIGSEGV, &late.previous, nullptr);
        late_chain.store(nullptr, std::memory_order_release);
        FAIL() << "cannot write-protect the page of avail_event";
    }

    // Woken only now that the trap is set. The worker serves the first chain and, on its way back
    // to sleep, runs into the protected page.
    f.driver().notify(0);
    const auto done = f.wait_for(first_head);
    EXPECT_EQ(done.status, VIRTIO_BLK_S_OK);
    EXPECT_TRUE(
        std::equal(content.begin() + 2 * 512, content.begin() + 3 * 512, arena.get(first, 512).begin()));
    // Without a notify: the worker must have seen it after re-enabling notifications.
    EXPECT_TRUE(f.driver().wait_until([&] { return queue.used_idx() == 2; }))
        << (late.published.load() ? "the chain published after the last pop was never served"
                                  : "the worker never re-enabled notifications");
    // An expectation and not an assertion: a failure must not return before the protection and the
    // handler are put back below.
    EXPECT_TRUE(late.published.load());
    ::mprotect(late.page, page_size, PROT_READ | PROT_WRITE);
    ::sigaction(SIGSEGV, &late.previous, nullptr);
    // Cleared after the old handler is back, and before late goes out of scope, since the pointer
    // refers to this function's stack.
    late_chain.store(nullptr, std::memory_order_release);
    // If the late chain was never served, used element 1 holds nothing to compare, and the failure
    // is already recorded. wait_for() would not do here, because it knows only chains made by
    // post().
    if (queue.used_idx() == 2) {
        EXPECT_EQ(queue.used(1).id, late_head);
        EXPECT_EQ(queue.used(1).len, 1024u);
        EXPECT_EQ(arena.get(status, 1)[0], VIRTIO_BLK_S_OK);
        EXPECT_TRUE(std::equal(content.begin() + 12 * 512, content.begin() + 14 * 512,
                               arena.get(second, 1024).begin()));
    }
}

TEST(BlockTest, ShortHeaderIsNeverCompletedWhileLaterChainsAreServed) {
    tavrok::test_support::CapturedVmmLog log;
    TempDir dir("block-short");
    const fs::path path = dir.path() / "disk.raw";
    write_file(path, std::vector<std::uint8_t>(4096, 7));
    BlockFixture f(path);
    // The header descriptor is 12 bytes long, 4 short of a full header.
    const auto short_head = f.post(VIRTIO_BLK_T_IN, 0, {{f.arena().allocate(512), 512, true}}, 12);
    const auto outside = f.post(VIRTIO_BLK_T_IN, 0, {{0x7000'0000, 512, true}});
    const GuestAddress data = f.arena().allocate(512);
    const auto good = f.post(VIRTIO_BLK_T_IN, 0, {{data, 512, true}});
    f.driver().notify(0);
    const auto done = f.wait_for(good);
    EXPECT_EQ(done.status, VIRTIO_BLK_S_OK);
    EXPECT_EQ(f.arena().get(data, 512), std::vector<std::uint8_t>(512, 7));
    // Chains are taken in ring order, so once the third is complete the first two have been passed
    // over. A count of 1 then shows that neither was returned to the driver.
    EXPECT_EQ(f.used_count(), 1);
    (void)short_head;
    (void)outside;
    EXPECT_TRUE(log.contains("invalid request header: failed to fill whole buffer"));
    EXPECT_TRUE(log.contains("invalid descriptor chain: no memory region for this address range"));
}

// An available entry naming no descriptor of the table is never popped: the queue stops there
// until the driver resets the device. The worker must go back to sleep rather than drain the
// queue again and again, which would also keep it from ever seeing the reset's stop event.
TEST(BlockTest, InvalidHeadStopsTheQueueWithoutSpinningTheWorkerAndAResetRecovers) {
    TempDir dir("block-invalid-head");
    const fs::path path = dir.path() / "disk.raw";
    write_file(path, std::vector<std::uint8_t>(8192, 4));
    BlockFixture f(path);
    auto& arena = f.arena();
    const GuestAddress data = arena.allocate(512);
    // Posted ahead of the invalid entry: its completion shows that the worker had reached the
    // point where the queue stops.
    const auto good = f.post(VIRTIO_BLK_T_IN, 1, {{data, 512, true}});
    f.driver().queue(0).publish(300);  // the table has 256 entries
    f.driver().notify(0);
    EXPECT_EQ(f.wait_for(good).status, VIRTIO_BLK_S_OK);
    // 'S' is the kernel's letter for a sleeping thread. A worker that keeps draining would go on
    // showing as running.
    if (!f.driver().wait_until([] { return test_support::thread_state("block worker") == 'S'; })) {
        ADD_FAILURE() << "the block worker keeps draining a queue it cannot pop; a reset would wait for it "
                         "for ever";
        // Leaves without running destructors, because tearing down the fixture would also wait for
        // a worker that never stops.
        std::_Exit(1);
    }
    f.driver().write32(test_support::reg::kStatus, 0);
    EXPECT_FALSE(f.device().is_activated());
    // Activation sets the queue up again, so the invalid entry is gone and a normal request must
    // work.
    f.driver().activate({256});
    const GuestAddress again = arena.allocate(512);
    const auto done = f.submit(VIRTIO_BLK_T_IN, 2, {{again, 512, true}});
    EXPECT_EQ(done.status, VIRTIO_BLK_S_OK);
    EXPECT_EQ(arena.get(again, 512), std::vector<std::uint8_t>(512, 4));
}

TEST(BlockTest, ReadOnlyDeviceOffersRoAndRefusesWrites) {
    TempDir dir("block-ro");
    const fs::path path = dir.path() / "disk.raw";
    const auto content = random_bytes(8192, 3);
    write_file(path, content);
    {
        BlockFixture f(path, 0, true);
        // Two bits more than the writable device at the end of this test, which is created with
        // sync_mode 0: 0x20 and 0x200.
        EXPECT_EQ(f.device().device_features(), 0x120006004ull | 0x200 | 0x20);
        const GuestAddress data = f.arena().allocate(512);
        EXPECT_EQ(f.submit(VIRTIO_BLK_T_OUT, 0, {{data, 512}}).status, VIRTIO_BLK_S_IOERR);
        std::uint8_t segment[16] = {};
        // Byte 8 is the low byte of the sector count, so this is a well-formed segment of one
        // sector at sector 0. Nothing but the read-only setting gives a reason to refuse it.
        segment[8] = 1;
        const GuestAddress seg = f.arena().put(std::span<const std::uint8_t>(segment, 16));
        EXPECT_EQ(f.submit(VIRTIO_BLK_T_DISCARD, 0, {{seg, 16}}).status, VIRTIO_BLK_S_IOERR);
        EXPECT_EQ(f.submit(VIRTIO_BLK_T_WRITE_ZEROES, 0, {{seg, 16}}).status, VIRTIO_BLK_S_IOERR);
    }
    EXPECT_TRUE(tavrok::test_support::read_file_bytes(path) == content);
    BlockFixture writable(path, 0, false, 1, 0);
    EXPECT_EQ(writable.device().device_features(), 0x120006004ull);
}

// Requests are checked against the capacity with overflow checks: a guest cannot grow the image
// file or wrap the offset.
TEST(BlockTest, RangesPastTheCapacityAreRefused) {
    TempDir dir("block-range");
    const fs::path path = dir.path() / "disk.raw";
    write_file(path, std::vector<std::uint8_t>(64 * 512, 0));  // 64 sectors
    BlockFixture f(path);
    auto& arena = f.arena();
    const GuestAddress data = arena.allocate(1024);
    const auto segment = [&](std::uint64_t sector, std::uint32_t count) {
        std::uint8_t bytes[16] = {};
        std::memcpy(bytes, &sector, 8);
        std::memcpy(bytes + 8, &count, 4);
        return Buffer{arena.put(std::span<const std::uint8_t>(bytes, 16)), 16};
    };
    struct Case {
        const char* name;
        std::uint32_t type;
        std::uint64_t sector;
        std::vector<Buffer> buffers;
        std::uint8_t status;
    };
    const std::uint64_t wraps = (std::uint64_t{1} << 55);  // sector * 512 wraps to 0
    // The disk has 64 sectors. Two from 62 end at 64 and fit; two from 63 end at 65 and do not;
    // nor do five from 60. For the read whose end wraps, the sector is 2^55 - 1: its offset, 2^64
    // - 512, still fits in 64 bits, but adding 1024 wraps round to 512.
    const std::vector<Case> cases = {
        {"OUT ending at the capacity", VIRTIO_BLK_T_OUT, 62, {{data, 1024}}, VIRTIO_BLK_S_OK},
        {"OUT one sector past", VIRTIO_BLK_T_OUT, 63, {{data, 1024}}, VIRTIO_BLK_S_IOERR},
        {"OUT far past", VIRTIO_BLK_T_OUT, 1 << 30, {{data, 512}}, VIRTIO_BLK_S_IOERR},
        {"OUT whose offset wraps", VIRTIO_BLK_T_OUT, wraps, {{data, 512}}, VIRTIO_BLK_S_IOERR},
        {"IN past", VIRTIO_BLK_T_IN, 64, {{data, 512, true}}, VIRTIO_BLK_S_IOERR},
        {"IN whose end wraps",
         VIRTIO_BLK_T_IN,
         ~std::uint64_t{0} / 512,
         {{data, 1024, true}},
         VIRTIO_BLK_S_IOERR},
        {"DISCARD past", VIRTIO_BLK_T_DISCARD, 0, {segment(60, 5)}, VIRTIO_BLK_S_IOERR},
        {"WRITE_ZEROES wrapping", VIRTIO_BLK_T_WRITE_ZEROES, 0, {segment(wraps, 1)}, VIRTIO_BLK_S_IOERR},
        {"WRITE_ZEROES of the whole disk", VIRTIO_BLK_T_WRITE_ZEROES, 0, {segment(0, 64)}, VIRTIO_BLK_S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.submit(c.type, c.sector, c.buffers).status, c.status);
        // Checked after every case, since a write past the end of a raw file would make it longer.
        EXPECT_EQ(fs::file_size(path), 64u * 512);
    }
}

TEST(BlockTest, ConfigurationSpaceAndSizeWarning) {
    tavrok::test_support::CapturedVmmLog log;
    TempDir dir("block-config");
    const fs::path path = dir.path() / "disk.raw";
    write_file(path, std::vector<std::uint8_t>(1000, 0));
    auto block = Block::create("disk", 1, path, 0, false, false, 1);
    ASSERT_TRUE(block) << block.error().text();
    EXPECT_TRUE(
        log.contains("Disk size 1000 is not a multiple of sector size 512; the remainder will not be visible "
                     "to the guest."));
    std::array<std::uint8_t, 8> capacity{};
    block->read_config(0, capacity);
    // 1000 / 512 leaves one whole sector, stored as a little-endian 64-bit count.
    EXPECT_EQ(capacity, (std::array<std::uint8_t, 8>{1, 0, 0, 0, 0, 0, 0, 0}));
    std::array<std::uint8_t, 4> data{9, 9, 9, 9};
    // Byte 56 is the last of the configuration space. One byte is filled, and the three beyond the
    // end keep their 9s.
    block->read_config(56, data);
    EXPECT_EQ(data, (std::array<std::uint8_t, 4>{1, 9, 9, 9}));
    data = {9, 9, 9, 9};
    block->read_config(60, data);
    EXPECT_EQ(data, (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
    EXPECT_TRUE(log.contains("Failed to read config space"));
    block->read_config(12, data);  // seg_max
    // A queue of 256 descriptors leaves 254 for data once the header and the status have taken one
    // each.
    EXPECT_EQ(data, (std::array<std::uint8_t, 4>{254, 0, 0, 0}));
    block->write_config(0, data);
    EXPECT_TRUE(log.contains("Guest attempted to write config"));
    EXPECT_EQ(block->device_type(), 2u);
    EXPECT_EQ(block->queue_max_sizes(), std::vector<std::uint16_t>{256});
    EXPECT_FALSE(Block::create("missing", 1, dir.path() / "missing.raw", 0, false, false, 1));
}

TEST(BlockTest, ActivationChecksAndResetThenActivateAgain) {
    tavrok::test_support::CapturedVmmLog log;
    TempDir dir("block-reset");
    const fs::path path = dir.path() / "disk.raw";
    write_file(path, std::vector<std::uint8_t>(8192, 5));
    BlockFixture f(path);
    const GuestAddress data = f.arena().allocate(512);
    EXPECT_EQ(f.submit(VIRTIO_BLK_T_IN, 1, {{data, 512, true}}).status, VIRTIO_BLK_S_OK);
    f.driver().write32(test_support::reg::kStatus, 0);
    EXPECT_FALSE(f.device().is_activated());
    f.driver().activate({256});
    EXPECT_TRUE(f.device().is_activated());
    auto& queue = f.driver().queue(0);
    // All zeros means a read of sector 0. The file holds 5s throughout, so the sector does not
    // matter for the comparison.
    std::uint8_t header[16] = {};
    const GuestAddress h = f.arena().put(std::span<const std::uint8_t>(header, 16));
    const GuestAddress s = f.arena().allocate(1);
    const GuestAddress d = f.arena().allocate(512);
    queue.add({{h, 16}, {d, 512, true}, {s, 1, true}});
    f.driver().notify(0);
    // The ring was set up afresh by the second activation, so its used index counts from 0 again,
    // without the request served before the reset.
    EXPECT_TRUE(f.driver().wait_until([&] { return queue.used_idx() == 1; }));
    EXPECT_EQ(f.arena().get(d, 512), std::vector<std::uint8_t>(512, 5));

    // A second device that was never activated, so the refusal below can come only from the number
    // of queues.
    auto other = Block::create("disk2", 1, path, 0, false, false, 1);
    ASSERT_TRUE(other);
    test_support::GuestArena arena;
    auto interrupt = DeviceInterrupt::create(test_support::in_kernel_irq_chip(), "block");
    std::vector<ActiveQueue> two;
    for (int i = 0; i < 2; ++i)
        two.push_back(
            {std::make_shared<vmm::utils::EventFd>(vmm::utils::EventFd::create().value()), Queue(256)});
    auto activated = other->activate(arena.memory(), *interrupt, std::move(two));
    ASSERT_FALSE(activated);
    EXPECT_TRUE(log.contains("Cannot perform activate. Expected 1 queue(s)"));
}

}  // namespace
}  // namespace devices::virtio::block

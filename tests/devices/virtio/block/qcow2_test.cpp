// qcow2 against a crash, a power loss and a crafted image: a storage double over a real file
// records every change and sync, replays any state a power loss could leave, or fails the k-th
// change; qemu-img check then judges the file. Crafted images whose tables send guest writes
// onto metadata must see those writes refused.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "devices/virtio/block/image/disk_image.hpp"
#include "support/files.hpp"
#include "support/qemu_img.hpp"
#include "support/temp_dir.hpp"

namespace devices::virtio::block::image {
namespace {

namespace fs = std::filesystem;
using tavrok::test_support::quoted;
using tavrok::test_support::run_command;
using tavrok::test_support::TempDir;
using tavrok::test_support::write_file;

// qemu-img check: 0 when clean, 3 when clusters leaked and nothing worse.
bool at_most_leaks(const fs::path& path, std::string* output) {
    // Naming the format keeps qemu-img from probing for it, since a file with a damaged header
    // could otherwise be taken for raw. The text goes out through `output` even on success, so a
    // caller can print it with its own failure message.
    auto [status, text] = run_command("qemu-img check -f qcow2 " + quoted(path));
    *output = text;
    return status == 0 || status == 3;
}

// File storage that records each change it makes, and each sync, and fails the change numbered
// `fail_at` (counting from 0, syncs included) with EIO.
class RecordingStorage final : public FileStorage {
public:
    // `replay` reads these fields by kind: a Write uses `offset` and `bytes`, a Zero uses `offset`
    // and `length`, an Extend carries the new file size in `offset`, and a Sync uses none of them.
    struct Change {
        enum class Kind { Write, Zero, Extend, Sync } kind;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::vector<std::uint8_t> bytes;
    };

    // Returns null when the file cannot be opened. The constructor is private, so this is how a
    // test gets one; the shared pointer lets the test keep reading `changes`, `count` and `reads`
    // while the image uses the same storage.
    static std::shared_ptr<RecordingStorage> open(const fs::path& path) {
        base::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd.valid()) return nullptr;
        return std::shared_ptr<RecordingStorage>(new RecordingStorage(std::move(fd)));
    }

    // Mutable because the overridden storage calls are const. Tests clear these records between
    // steps, so that an index counts from the operation under test and not from the opening of the
    // image.
    mutable std::vector<Change> changes;
    mutable std::size_t count = 0;  // changes attempted, failed ones too
    // The largest size_t is a number `count` does not reach in practice, so by default no change
    // fails.
    std::size_t fail_at = static_cast<std::size_t>(-1);

    // Counts read calls by the exact offset at which they start: two reads at 4096 give {4096: 2},
    // while a read from 0 that passes over 4096 counts under 0 alone.
    mutable std::map<std::uint64_t, int> reads;  // by file offset

    IoResult<std::size_t> read_vectored(std::span<const VolatileSlice> buffers,
                                        std::uint64_t offset) const override {
        ++reads[offset];
        return FileStorage::read_vectored(buffers, offset);
    }
    IoResult<std::size_t> write_vectored(std::span<const VolatileSlice> buffers,
                                         std::uint64_t offset) const override {
        // A write made while `zero` runs its inner call is part of a change already recorded.
        // Counting it again would shift the numbers `fail_at` refers to and make `replay` apply it
        // twice.
        if (inner_) return FileStorage::write_vectored(buffers, offset);
        if (failing()) return os_error(EIO);
        // The write goes first and the record follows, so a write the file refuses leaves no entry
        // and a short one is recorded with the length that really arrived.
        auto n = FileStorage::write_vectored(buffers, offset);
        if (!n) return n;
        Change change{Change::Kind::Write, offset, *n, {}};
        std::size_t left = *n;
        for (const auto& b : buffers) {
            // Cuts the copy at the bytes written. With buffers of 512 and 1024 bytes and 600
            // written, it takes 512 from the first and 88 from the second.
            const std::size_t take = std::min(left, b.size);
            change.bytes.insert(change.bytes.end(), b.data, b.data + take);
            left -= take;
        }
        changes.push_back(std::move(change));
        return n;
    }
    // A sync takes a number like any other change, so the failure test also covers a failing sync.
    // In `changes` it marks where one power-loss window ends and the next begins.
    IoResult<void> sync() const override {
        if (failing()) return os_error(EIO);
        changes.push_back({Change::Kind::Sync});
        return FileStorage::sync();
    }
    IoResult<void> punch_hole(std::uint64_t offset, std::uint64_t length) const override {
        // The qualified call runs the base version; an unqualified one would come back to this
        // override.
        return zero(offset, length, [&] { return FileStorage::punch_hole(offset, length); });
    }
    IoResult<void> write_zeroes(std::uint64_t offset, std::uint64_t length) const override {
        return zero(offset, length, [&] { return FileStorage::write_zeroes(offset, length); });
    }
    // The new size is stored in the record's `offset` field, where `replay` looks for it.
    IoResult<void> extend(std::uint64_t size) const override {
        if (failing()) return os_error(EIO);
        changes.push_back({Change::Kind::Extend, size});
        return FileStorage::extend(size);
    }

private:
    explicit RecordingStorage(base::Fd fd) : FileStorage(std::move(fd), true, false) {}

    // Counts the attempt whether or not it fails. With `fail_at` 2 the calls numbered 0 and 1
    // pass, the third fails, and later ones pass again because the count has moved on: one fault,
    // not a storage that stays broken.
    bool failing() const { return count++ == fail_at; }
    // Shared path of `punch_hole` and `write_zeroes`: records one Zero for the whole call, however
    // the base class carries it out.
    IoResult<void> zero(std::uint64_t offset, std::uint64_t length,
                        const std::function<IoResult<void>()>& inner) const {
        // One zeroing call may reach the other, or `write_vectored`, through the virtual methods.
        // Such nested calls pass straight through, so the outer call stays a single change.
        if (inner_) return inner();
        if (failing()) return os_error(EIO);
        // Both keep the file size: only the part inside the file changes.
        changes.push_back({Change::Kind::Zero, offset, length});
        // Set just around the inner call. Left set, it would hide later writes and zeroings from
        // the record and from `fail_at`.
        inner_ = true;
        auto done = inner();
        inner_ = false;
        return done;
    }

    mutable bool inner_ = false;
};

// The file bytes after `base` took `changes` (the indices in `applied`).
std::vector<std::uint8_t> replay(std::vector<std::uint8_t> file,
                                 const std::vector<RecordingStorage::Change>& changes,
                                 const std::vector<std::size_t>& applied) {
    using Kind = RecordingStorage::Change::Kind;
    // `file` is a copy, so each call starts from the same base. Indices must be in ascending
    // order, because where two changes overlap the later one has to win.
    for (const std::size_t i : applied) {
        const auto& c = changes[i];
        switch (c.kind) {
            case Kind::Write:
                // A write past the end grows the file and fills the gap with zeros, as a real file
                // does: 512 bytes at 8192 into a 4096-byte file give 8704 bytes, with 4096 to 8191
                // zero.
                if (file.size() < c.offset + c.bytes.size()) file.resize(c.offset + c.bytes.size(), 0);
                std::copy(c.bytes.begin(), c.bytes.end(),
                          file.begin() + static_cast<std::ptrdiff_t>(c.offset));
                break;
            case Kind::Zero:
                if (c.offset < file.size()) {
                    // Clips the range at the end of the file, so zeroing 4096 bytes at 6144 of an
                    // 8192-byte file clears 2048 bytes and leaves the size alone.
                    const std::uint64_t end = std::min<std::uint64_t>(file.size(), c.offset + c.length);
                    std::fill(file.begin() + static_cast<std::ptrdiff_t>(c.offset),
                              file.begin() + static_cast<std::ptrdiff_t>(end), 0);
                }
                break;
            case Kind::Extend:
                // An extend does not shrink: when the file has already grown past the wanted size,
                // it changes nothing.
                if (file.size() < c.offset) file.resize(c.offset, 0);
                break;
            // A sync alters no bytes; its effect lies in which index sets the caller passes in.
            case Kind::Sync:
                break;
        }
    }
    return file;
}

std::vector<std::uint8_t> read_guest(DiskImage& image, std::uint64_t offset, std::size_t length) {
    // The 0xee fill makes bytes that a read reports as done but leaves untouched differ from the
    // zeros expected of unallocated space.
    std::vector<std::uint8_t> bytes(length, 0xee);
    const VolatileSlice slice{bytes.data(), length};
    auto read = image.read_vectored(std::span(&slice, 1), offset);
    EXPECT_TRUE(read) << read.error().text();
    return bytes;
}

// Taking the bytes by value keeps the buffer behind the slice alive until the write returns, even
// when the caller passes a temporary.
IoResult<void> write_guest(DiskImage& image, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    const VolatileSlice slice{bytes.data(), bytes.size()};
    return image.write_vectored(std::span(&slice, 1), offset);
}

std::vector<std::uint8_t> pattern(std::size_t length, unsigned seed) {
    std::vector<std::uint8_t> bytes(length);
    std::mt19937 random(seed);
    // Setting the low bit makes each byte odd and so never zero: data that got lost cannot pass
    // for a zeroed cluster. The fixed seed lets a test build the same bytes again instead of
    // keeping them.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random() | 1);
    return bytes;
}

// On failure this records a non-fatal test failure and returns null, so callers must test the
// pointer before they use it.
std::unique_ptr<DiskImage> open_qcow2_file(const fs::path& path, bool writable) {
    auto storage = FileStorage::open(path, writable, false);
    EXPECT_TRUE(storage) << storage.error().text();
    if (!storage) return nullptr;
    auto image = open_qcow2(*storage, writable);
    EXPECT_TRUE(image) << image.error().text();
    return image ? std::move(*image) : nullptr;
}

// One operation that changes metadata, on an image made ready for it.
struct Scenario {
    // Also compared by value in the power-loss test, which adds a check for "refcount table
    // growth"; a renamed scenario would silently lose that check.
    const char* name;
    const char* options;  // qemu-img create -o
    std::uint64_t size;
    // Runs before recording begins, so its changes belong to the base file and are not subject to
    // loss or failure.
    std::function<void(DiskImage&)> prepare;
    std::function<IoResult<void>(DiskImage&)> operation;
    // The guest range to compare: each sector must read as before the operation or after it.
    std::uint64_t watch_offset;
    // Must be a multiple of 512, because the comparison steps through the range in whole sectors.
    std::uint64_t watch_length;
};

std::vector<Scenario> scenarios() {
    // Captures by copy, since the returned function outlives this call. The pattern is built anew
    // from its seed on each run, so a retry after a failure writes the very same bytes.
    const auto write_at = [](std::uint64_t at, std::size_t length, unsigned seed) {
        return [=](DiskImage& image) { return write_guest(image, at, pattern(length, seed)); };
    };
    // The ranges are off cluster bounds on purpose of coverage: 4 KiB clusters put guest 2 MiB at
    // the start of the second L2 table, and 6000 bytes from 5000 beyond it touch two clusters,
    // each in part. The discard runs from 4096 to 16484, three whole clusters and 100 bytes of a
    // fourth. The zeroing runs from 1000 to 13288, two whole clusters between two partial ones. In
    // the last case a refcount block holds 64 entries for 32 KiB, and 64 such blocks make the 2
    // MiB.
    return {
        {"allocating write into a new L2 table", "compat=1.1,cluster_size=4096", 4 << 20, [](DiskImage&) {},
         write_at((2 << 20) + 5000, 6000, 1), 2 << 20, 16384},
        {"allocating write into a freed cluster", "compat=0.10,cluster_size=4096", 4 << 20,
         [](DiskImage& image) {
             ASSERT_TRUE(write_guest(image, 0, pattern(32768, 2)));
             ASSERT_TRUE(image.discard(8192, 8192));
         },
         write_at(65536 + 700, 1000, 3), 0, 131072},
        {"discard", "compat=1.1,cluster_size=4096", 4 << 20,
         [](DiskImage& image) { ASSERT_TRUE(write_guest(image, 0, pattern(32768, 4))); },
         [](DiskImage& image) { return image.discard(4096, 12288 + 100); }, 0, 32768},
        {"write zeroes with unmap, version 2", "compat=0.10,cluster_size=4096", 4 << 20,
         [](DiskImage& image) { ASSERT_TRUE(write_guest(image, 0, pattern(32768, 5))); },
         [](DiskImage& image) { return image.write_zeroes(1000, 12288, true); }, 0, 32768},
        // 512-byte clusters with 64-bit refcounts: the first refcount table covers 2 MiB of file,
        // which the data before the operation all but fills.
        {"refcount table growth", "compat=1.1,cluster_size=512,refcount_bits=64", 4 << 20,
         [](DiskImage& image) { ASSERT_TRUE(write_guest(image, 0, pattern(1952 << 10, 6))); },
         write_at(1952 << 10, 4096, 7), 1920 << 10, 96 << 10},
    };
}

// Makes the image of `scenario` before its operation; true when it could.
bool prepare(const Scenario& scenario, const fs::path& path) {
    auto [status, output] = run_command("qemu-img create -q -f qcow2 -o " + std::string(scenario.options) +
                                        " " + quoted(path) + " " + std::to_string(scenario.size));
    EXPECT_EQ(status, 0) << output;
    if (status != 0) return false;
    auto image = open_qcow2_file(path, true);
    if (!image) return false;
    scenario.prepare(*image);
    // A failed ASSERT inside the scenario's lambda leaves only that lambda, so the fatal failure
    // has to be asked for here. The sync comes before callers read the file's bytes as their
    // starting point.
    return !::testing::Test::HasFatalFailure() && image->sync().has_value();
}

std::uint64_t refcount_table_offset(const std::vector<std::uint8_t>& file) {
    std::uint64_t offset = 0;
    // The qcow2 header keeps the refcount table's offset as a big-endian u64 in bytes 48 to 55.
    for (int i = 0; i < 8; ++i) offset = (offset << 8) | file[48 + i];
    return offset;
}

// Runs each operation once on a recording storage, then rebuilds from the base bytes and the
// recorded changes the files a power loss could leave. Each rebuilt file must pass the check and
// show, sector by sector, old or new guest data.
TEST(Qcow2PowerLossTest, EveryStateAPowerLossCanLeavePassesTheCheckAndReadsOldOrNew) {
    REQUIRE_QEMU_IMG();
    TempDir dir("qcow2-power");
    for (const auto& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        const fs::path base = dir.path() / "base.qcow2";
        ASSERT_TRUE(prepare(scenario, base));
        // Read once the image that `prepare` opened is gone. These bytes are the base of each
        // replay, so they must match the file the recorded operation starts from.
        const auto before_file = tavrok::test_support::read_file_bytes(base);
        std::vector<std::uint8_t> before_guest, after_guest;
        {
            auto image = open_qcow2_file(base, false);
            ASSERT_TRUE(image);
            before_guest = read_guest(*image, scenario.watch_offset, scenario.watch_length);
        }
        const fs::path work = dir.path() / "work.qcow2";
        write_file(work, before_file);
        auto storage = RecordingStorage::open(work);
        ASSERT_TRUE(storage);
        std::vector<RecordingStorage::Change> changes;
        {
            auto image = open_qcow2(storage, true);
            ASSERT_TRUE(image) << image.error().text();
            storage->changes.clear();  // opening changes nothing a power loss could undo
            auto done = scenario.operation(**image);
            ASSERT_TRUE(done) << done.error().text();
            // Copied while the image is still open, so whatever closing it may write is not part
            // of the windows tested.
            changes = storage->changes;
            after_guest = read_guest(**image, scenario.watch_offset, scenario.watch_length);
        }
        // Growing the table moves it to another offset. If the prepared data no longer filled the
        // first table, the scenario would pass without testing growth, and this catches that.
        if (std::string(scenario.name) == "refcount table growth") {
            ASSERT_NE(refcount_table_offset(tavrok::test_support::read_file_bytes(work)),
                      refcount_table_offset(before_file))
                << "the operation did not grow the refcount table";
        }
        // A power loss keeps every change before the last sync and any subset of those after it:
        // all subsets of a short window; of a longer one none, all, each prefix, each change
        // alone and each one left out. A window's subsets cover every crash point inside it.
        std::size_t states = 0;
        std::size_t synced = 0;  // changes up to here are durable
        // Runs one past the last index so that changes after the final sync form a window too. For
        // write, write, sync, zero: at k = 2 the window has two changes and 4 subsets, at k = 4 it
        // has one change and 2 subsets, 6 states in all.
        for (std::size_t k = 0; k <= changes.size(); ++k) {
            if (k < changes.size() && changes[k].kind != RecordingStorage::Change::Kind::Sync) continue;
            const std::size_t window = k - synced;
            std::vector<std::vector<bool>> subsets;
            // Eight changes give 256 subsets, and each one costs a file write and a run of
            // qemu-img, so longer windows are sampled.
            if (window <= 8) {
                for (std::uint32_t mask = 0; mask < (1u << window); ++mask) {
                    std::vector<bool> keep(window);
                    // Bit i of the mask stands for the i-th change of the window. An empty window
                    // still yields mask 0, the state in which just the durable changes are there.
                    for (std::size_t i = 0; i < window; ++i) keep[i] = (mask >> i) & 1;
                    subsets.push_back(keep);
                }
            } else {
                subsets.push_back(std::vector<bool>(window, true));
                for (std::size_t i = 0; i < window; ++i) {
                    // With i = 0 the prefix is empty, which supplies the state that keeps nothing.
                    // A window of 9 gives 1 + 3 * 9 = 28 subsets, some of them equal.
                    std::vector<bool> prefix(window, false), alone(window, false), without(window, true);
                    std::fill_n(prefix.begin(), i, true);
                    alone[i] = true;
                    without[i] = false;
                    subsets.push_back(prefix);
                    subsets.push_back(alone);
                    subsets.push_back(without);
                }
            }
            for (const auto& keep : subsets) {
                std::vector<std::size_t> applied;
                // Changes before the window are durable and go into every state; the subset then
                // adds later indices, which keeps the list ascending as `replay` needs.
                for (std::size_t i = 0; i < synced; ++i) applied.push_back(i);
                for (std::size_t i = 0; i < window; ++i) {
                    if (keep[i]) applied.push_back(synced + i);
                }
                const fs::path state = dir.path() / "state.qcow2";
                write_file(state, replay(before_file, changes, applied));
                ++states;
                std::string output;
                std::string kept;
                for (const std::size_t i : applied) kept += std::to_string(i) + " ";
                ASSERT_TRUE(at_most_leaks(state, &output)) << "power loss before change " << k << " of "
                                                           << changes.size() << ", kept " << kept << ":\n"
                                                           << output;
                // Opened read-only, so reading the guest data does not repair or change the state
                // under test.
                auto image = open_qcow2_file(state, false);
                ASSERT_TRUE(image);
                const auto guest = read_guest(*image, scenario.watch_offset, scenario.watch_length);
                // Sectors are judged one by one, since a torn request may leave some old and
                // others new. In the first scenario the write starts at 5000, inside the sector
                // from 4608 to 5119: that sector must hold all its former bytes or its new mix,
                // not a blend of the two.
                for (std::size_t s = 0; s < guest.size(); s += 512) {
                    const auto at = [&](const std::vector<std::uint8_t>& v) {
                        return std::equal(guest.begin() + static_cast<std::ptrdiff_t>(s),
                                          guest.begin() + static_cast<std::ptrdiff_t>(s + 512),
                                          v.begin() + static_cast<std::ptrdiff_t>(s));
                    };
                    ASSERT_TRUE(at(before_guest) || at(after_guest))
                        << "guest offset " << scenario.watch_offset + s << " reads neither the old nor "
                        << "the new bytes before change " << k << ", kept " << kept;
                }
            }
            // Steps over the sync itself, which has no bytes to lose.
            synced = k + 1;
        }
        // An operation that recorded nothing would give exactly one state, the base file, and
        // prove nothing.
        EXPECT_GT(states, 1u);
    }
}

// Counts the changes of an undisturbed run, then repeats the operation once for each of them with
// that change failing. Each round checks the file right after the error, then retries on the same
// image object and checks again after reopening.
TEST(Qcow2PowerLossTest, AWriteFailingAtAnyStepLeavesAtMostLeaksAndTheImageGoesOn) {
    REQUIRE_QEMU_IMG();
    TempDir dir("qcow2-fail");
    for (const auto& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        const fs::path base = dir.path() / "base.qcow2";
        ASSERT_TRUE(prepare(scenario, base));
        const auto before_file = tavrok::test_support::read_file_bytes(base);
        // How many changes the operation makes when nothing fails, and what the guest then reads.
        const fs::path work = dir.path() / "work.qcow2";
        write_file(work, before_file);
        std::size_t total = 0;
        std::vector<std::uint8_t> expected;
        {
            auto storage = RecordingStorage::open(work);
            auto image = open_qcow2(storage, true);
            ASSERT_TRUE(image);
            // Opening may make changes of its own; starting from zero here makes k the k-th change
            // of the operation in both runs.
            storage->count = 0;
            ASSERT_TRUE(scenario.operation(**image));
            total = storage->count;
            // Reads the whole disk, not the watched range, so damage to unrelated guest data shows
            // as well.
            expected = read_guest(**image, 0, scenario.size);
        }
        ASSERT_GT(total, 0u);
        for (std::size_t k = 0; k < total; ++k) {
            SCOPED_TRACE("failing change " + std::to_string(k) + " of " + std::to_string(total));
            // Each round starts from the same bytes; otherwise leaks and mappings from the round
            // before would change which step k hits.
            write_file(work, before_file);
            auto storage = RecordingStorage::open(work);
            auto image = open_qcow2(storage, true);
            ASSERT_TRUE(image);
            storage->count = 0;
            storage->fail_at = k;
            EXPECT_FALSE(scenario.operation(**image)) << "the failed change went unreported";
            std::string output;
            // Checked before the retry, which could otherwise cover up damage that the failed
            // attempt left in the file.
            EXPECT_TRUE(at_most_leaks(work, &output)) << output;
            // The same image object, with the storage healthy again, takes the operation whole.
            storage->fail_at = static_cast<std::size_t>(-1);
            auto again = scenario.operation(**image);
            ASSERT_TRUE(again) << again.error().text();
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
            EXPECT_TRUE(read_guest(**image, 0, scenario.size) == expected);
            ASSERT_TRUE((*image)->sync());
            // Destroys the image so that the reopened one has to take its tables from the file,
            // not from what this object kept in memory.
            image->reset();
            EXPECT_TRUE(at_most_leaks(work, &output)) << output;
            auto reopened = open_qcow2_file(work, false);
            ASSERT_TRUE(reopened);
            EXPECT_TRUE(read_guest(*reopened, 0, scenario.size) == expected) << "the file reads otherwise";
        }
    }
}

// Reads the big-endian u64 at `at` of a file.
std::uint64_t file_u64(const fs::path& path, std::uint64_t at) {
    // Reads the file as it stands on disk, also while an image is open. `at` must leave eight
    // bytes before the end, as nothing checks it.
    const auto bytes = tavrok::test_support::read_file_bytes(path);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

void patch_u64(const fs::path& path, std::uint64_t at, std::uint64_t value) {
    auto bytes = tavrok::test_support::read_file_bytes(path);
    // Goes from the last byte to the first, taking the low byte each time: 0x0102 puts 02 at `at`
    // + 7, 01 at `at` + 6 and zeros before them.
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[at + i] = static_cast<std::uint8_t>(value);
    write_file(path, bytes);
}

// Builds the stale mapping, lets a write to the second 2 MiB turn the cluster into a live L2
// table, then sends one request through the mapping. It must fail, leave the table's bytes alone
// and not stop the image from serving other ranges.
TEST(Qcow2OverlapTest, GuestRequestsThatWouldLandOnMetadataAreRefused) {
    REQUIRE_QEMU_IMG();
    TempDir dir("qcow2-overlap");
    // 4 KiB clusters: an L2 table covers 2 MiB. Guest cluster 1 is mapped to the first cluster
    // past the end of the file, which no refcount counts; the first allocation hands that cluster
    // out again, as the L2 table for the guest's second 2 MiB. Every request through the stale
    // mapping would then land on that table.
    struct Case {
        const char* name;
        std::function<IoResult<void>(DiskImage&)> request;
    };
    // The requests all stay within guest cluster 1, bytes 4096 to 8191, which is the one with the
    // stale mapping.
    const std::vector<Case> cases = {
        {"write", [](DiskImage& image) { return write_guest(image, 4096 + 512, pattern(1024, 9)); }},
        {"write zeroes inside the cluster",
         [](DiskImage& image) { return image.write_zeroes(4096 + 512, 1024, false); }},
        {"write zeroes of the whole cluster, version 2 in place",
         [](DiskImage& image) { return image.write_zeroes(4096, 4096, false); }},
        {"discard", [](DiskImage& image) { return image.discard(4096, 4096); }},
    };
    // Data for guest clusters 0 and 1 alone. Stretching the file to 4 MiB adds a hole, so the
    // second L2 table does not exist until the test makes the image allocate it.
    const auto raw = dir.path() / "data.raw";
    write_file(raw, pattern(8192, 8));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / "crafted.qcow2";
        ASSERT_EQ(run_command("truncate -s 4M " + quoted(raw) +
                              " && qemu-img convert -f raw -O qcow2 -o "
                              "compat=0.10,cluster_size=4096 " +
                              quoted(raw) + " " + quoted(path))
                      .first,
                  0);
        const std::uint64_t file_end = fs::file_size(path);
        // A mapping must point at a cluster boundary, so the end of the file can serve as one only
        // when it is a multiple of 4096.
        ASSERT_EQ(file_end % 4096, 0u);
        // Header byte 40 holds the L1 table's offset, and the first entry there leads to the first
        // L2 table. The mask keeps bits 9 to 55, the offset, and drops the flags.
        const std::uint64_t l2 = file_u64(path, file_u64(path, 40)) & 0x00fffffffffffe00ull;
        ASSERT_NE(l2, 0u);
        // Entries are 8 bytes, so `l2` + 8 maps guest cluster 1. Bit 63 claims that the cluster
        // has a refcount of one, which lets a write go in place without allocating: the path this
        // test wants.
        patch_u64(path, l2 + 8, file_end | (1ull << 63));
        const auto second_half = pattern(8192, 10);
        {
            auto image = open_qcow2_file(path, true);
            ASSERT_TRUE(image);
            // An L2 table of 4096 bytes has 512 entries of 4 KiB each, so guest offset 2 MiB is
            // the first byte that needs the second table.
            ASSERT_TRUE(write_guest(*image, 2 << 20, second_half));
            ASSERT_NE(file_u64(path, file_u64(path, 40) + 8) & 0x00fffffffffffe00ull, 0u);
            // The second L1 entry must name the very cluster the patched mapping points to, or the
            // requests below would not meet metadata at all.
            ASSERT_EQ(file_u64(path, file_u64(path, 40) + 8) & 0x00fffffffffffe00ull, file_end)
                << "the allocator did not reuse the stale cluster; the case tests nothing";
            const auto table_before = tavrok::test_support::read_file_bytes(path);
            EXPECT_FALSE(c.request(*image)) << "a request onto metadata succeeded";
            EXPECT_TRUE(read_guest(*image, 2 << 20, 8192) == second_half);
            const auto table_after = tavrok::test_support::read_file_bytes(path);
            // Compares just the cluster at `file_end`, the table itself. It has to happen before
            // the write at 3 MiB, which lies under the same table and rightly changes it.
            EXPECT_TRUE(std::equal(table_before.begin() + static_cast<std::ptrdiff_t>(file_end),
                                   table_before.begin() + static_cast<std::ptrdiff_t>(file_end + 4096),
                                   table_after.begin() + static_cast<std::ptrdiff_t>(file_end)))
                << "the L2 table changed";
            // The image goes on serving what lies elsewhere.
            ASSERT_TRUE(write_guest(*image, 3 << 20, pattern(4096, 11)));
        }
        auto reopened = open_qcow2_file(path, false);
        ASSERT_TRUE(reopened);
        EXPECT_TRUE(read_guest(*reopened, 2 << 20, 8192) == second_half);
        EXPECT_TRUE(read_guest(*reopened, 3 << 20, 4096) == pattern(4096, 11));
    }
}

// Reads through table 0 before each of the other 79, then looks at how often table 0 was fetched
// from the file. A cache that dropped the oldest loaded table rather than the least recently used
// one would fetch it repeatedly.
TEST(Qcow2CacheTest, ATableInUseStaysInMemoryWhileManyOthersPass) {
    REQUIRE_QEMU_IMG();
    TempDir dir("qcow2-cache");
    const auto path = dir.path() / "disk.qcow2";
    // 512-byte clusters: an L2 table maps 32 KiB; 80 tables are more than memory keeps.
    ASSERT_EQ(run_command("qemu-img create -q -f qcow2 -o cluster_size=512 " + quoted(path) + " 4M").first,
              0);
    // 80 tables of 32 KiB reach 2.5 MiB, within the 4 MiB disk. One sector written at each
    // multiple of 32 KiB (`i << 15`) is enough to make each table exist.
    constexpr std::uint64_t kTables = 80;
    {
        auto image = open_qcow2_file(path, true);
        ASSERT_TRUE(image);
        for (std::uint64_t i = 0; i < kTables; ++i)
            ASSERT_TRUE(write_guest(*image, i << 15, pattern(512, 1)));
    }
    const std::uint64_t first_table = file_u64(path, file_u64(path, 40)) & 0x00fffffffffffe00ull;
    auto storage = RecordingStorage::open(path);
    auto image = open_qcow2(storage, false);
    ASSERT_TRUE(image) << image.error().text();
    // Drops the reads made while opening, so the counts come from the loop alone.
    storage->reads.clear();
    // The first table is used between every other.
    for (std::uint64_t i = 1; i < kTables; ++i) {
        EXPECT_TRUE(read_guest(**image, 0, 512) == pattern(512, 1));
        EXPECT_TRUE(read_guest(**image, i << 15, 512) == pattern(512, 1));
    }
    // Zero is accepted too, as the table may have been loaded before the counts were cleared.
    EXPECT_LE(storage->reads[first_table], 1) << "a table in use was read again and again";
}

// Counts storage reads for one guest read. Clusters that lie one after another in the file should
// be joined into a single read, and a discarded cluster should split the range and cost no read.
TEST(Qcow2TransferTest, ClustersThatFollowInTheFileAreReadInOneTransfer) {
    REQUIRE_QEMU_IMG();
    TempDir dir("qcow2-runs");
    const auto path = dir.path() / "disk.qcow2";
    ASSERT_EQ(run_command("qemu-img create -q -f qcow2 -o cluster_size=4096 " + quoted(path) + " 4M").first,
              0);
    const auto data = pattern(1 << 20, 2);
    {
        auto image = open_qcow2_file(path, true);
        ASSERT_TRUE(image);
        ASSERT_TRUE(write_guest(*image, 0, data));
        // Unmaps guest cluster 128, from 512 KiB to 516 KiB, in the middle of data written in one
        // go.
        ASSERT_TRUE(image->discard(512 << 10, 4096));
    }
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
        std::size_t transfers;
    };
    // The second case starts inside cluster 0 and ends at 512 KiB, so 128 clusters must come in
    // one read. The third has the discarded cluster inside it, with one run of data on either
    // side.
    const Case cases[] = {
        {"inside one cluster", 100, 1000, 1},
        {"across clusters in file order", 1000, (512 << 10) - 1000, 1},
        {"around a discarded cluster", 4096, (1 << 20) - 4096, 2},
    };
    auto storage = RecordingStorage::open(path);
    auto image = open_qcow2(storage, false);
    ASSERT_TRUE(image) << image.error().text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto expected =
            std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                      data.begin() + static_cast<std::ptrdiff_t>(c.offset + c.length));
        // Only the third case passes 512 KiB. It starts at 4096, so the zeros begin at 524288 -
        // 4096 = 520192 in the expected bytes.
        if (c.offset + c.length > (512 << 10))
            std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>((512 << 10) - c.offset), 4096, 0);
        (void)read_guest(**image, c.offset, c.length);  // the tables are in memory from here on
        storage->reads.clear();
        EXPECT_TRUE(read_guest(**image, c.offset, c.length) == expected);
        std::size_t transfers = 0;
        // Adds up reads at all offsets, tables included, which is why the first read above has to
        // bring the tables into memory before the counts are cleared.
        for (const auto& [offset, count] : storage->reads) transfers += static_cast<std::size_t>(count);
        EXPECT_EQ(transfers, c.transfers);
    }
}

// One request that changes more tables than can stay in memory, so some must reach the file before
// the write ends.
TEST(Qcow2TransferTest, AWriteAcrossMoreTablesThanMemoryHoldsReadsBack) {
    REQUIRE_QEMU_IMG();
    TempDir dir("qcow2-wide");
    const auto path = dir.path() / "disk.qcow2";
    // 512-byte clusters: 3 MiB spans 96 L2 tables, more than memory keeps.
    ASSERT_EQ(run_command("qemu-img create -q -f qcow2 -o cluster_size=512 " + quoted(path) + " 4M").first,
              0);
    const auto data = pattern(3 << 20, 4);
    {
        auto image = open_qcow2_file(path, true);
        ASSERT_TRUE(image);
        // Starting at 4096 makes the range begin and end inside a table, so it touches 97 tables,
        // the first and last in part.
        ASSERT_TRUE(write_guest(*image, 4096, data));
        // Read through the same object: a table dropped from memory with its changes unwritten
        // would show here as missing data.
        EXPECT_TRUE(read_guest(*image, 4096, data.size()) == data);
    }
    std::string output;
    // Asks for exit code 0, so after a write without faults even leaked clusters count as a
    // failure.
    EXPECT_EQ(run_command("qemu-img check -q " + quoted(path)).first, 0);
    auto reopened = open_qcow2_file(path, false);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(read_guest(*reopened, 4096, data.size()) == data);
}

// Checks that a fresh cluster is not filled with written zeros around a small write, for 64 KiB
// and 2 MiB clusters, and that the rest of the cluster still reads as zero.
TEST(Qcow2TransferTest, ASmallWriteIntoAFreshClusterWritesOnlyItsData) {
    REQUIRE_QEMU_IMG();
    TempDir dir("qcow2-fresh");
    for (const char* size : {"65536", "2M"}) {
        SCOPED_TRACE(size);
        const auto path = dir.path() / "disk.qcow2";
        ASSERT_EQ(run_command("qemu-img create -q -f qcow2 -o cluster_size=" + std::string(size) + " " +
                              quoted(path) + " 64M")
                      .first,
                  0);
        auto storage = RecordingStorage::open(path);
        auto image = open_qcow2(storage, true);
        ASSERT_TRUE(image) << image.error().text();
        const auto data = pattern(4096, 3);
        ASSERT_TRUE(write_guest(**image, (8 << 20) + 8192, data));  // makes its L2 table
        storage->changes.clear();
        // With either cluster size one L2 table maps more than the 64 MiB disk, so this write
        // finds its table in place. It needs a new cluster, as 16 MiB begins another one, and
        // lands 8192 bytes into it.
        ASSERT_TRUE(write_guest(**image, (16 << 20) + 8192, data));
        std::uint64_t written = 0;
        // Only Write records carry bytes, so zeroing and extending add nothing to the sum. Padding
        // the cluster by writes would give at least 65536.
        for (const auto& change : storage->changes) written += change.bytes.size();
        EXPECT_LE(written, 4096u + 64u) << "more than the data and a few table bytes were written";
        // The 8192 bytes before the data lie in the new cluster and were not written by the guest,
        // so they must read as zero; the range from 12288 checks the same behind the data.
        EXPECT_TRUE(read_guest(**image, 16 << 20, 8192) == std::vector<std::uint8_t>(8192, 0));
        EXPECT_TRUE(read_guest(**image, (16 << 20) + 8192, 4096) == data);
        EXPECT_TRUE(read_guest(**image, (16 << 20) + 12288, 8192) == std::vector<std::uint8_t>(8192, 0));
        image->reset();
        std::string output;
        EXPECT_TRUE(at_most_leaks(path, &output)) << output;
        // Stricter than the check above, which allows leaks but has the text to print when
        // something worse is found.
        EXPECT_EQ(run_command("qemu-img check -q " + quoted(path)).first, 0);
    }
}

}  // namespace
}  // namespace devices::virtio::block::image

// The disk-image layer against images that qemu-img makes and checks: every format read back
// byte for byte, qcow2 writes, discards and zeroes that qemu-img check accepts and that convert
// to the same bytes as a reference, and the images we must refuse.

#include "devices/virtio/block/image/disk_image.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

// A raw disk of `size` bytes with data in scattered runs and holes elsewhere.
std::vector<std::uint8_t> patterned_disk(std::uint64_t size, unsigned seed) {
    // A disk is a pure function of size and seed, so a failing test repeats with the same bytes.
    // Runs may overlap. In a 3 MiB disk holes are certain to remain, since 24 runs of at most
    // 70000 bytes cover no more than 1680000 of its 3145728 bytes.
    std::vector<std::uint8_t> disk(size, 0);
    std::mt19937 random(seed);
    for (int run = 0; run < 24; ++run) {
        const std::uint64_t at = random() % size;
        // Clamped to what is left after `at`, so a run near the end stops at the last byte. `at`
        // is below `size`, so at least one byte is written.
        const std::uint64_t length = std::min<std::uint64_t>(size - at, 1 + random() % 70000);
        // Setting the low bit keeps each data byte odd and so non-zero: a zero byte in the disk is
        // a hole.
        for (std::uint64_t i = 0; i < length; ++i) disk[at + i] = static_cast<std::uint8_t>(random() | 1);
    }
    return disk;
}

// Opens the file, then the format on top of it. A failure at either step is recorded and gives
// nullptr, so callers assert on the result before using it. EXPECT is used because ASSERT needs a
// function that returns void. The streamed error() is evaluated only when the check fails, so it
// is not touched on success.
std::unique_ptr<DiskImage> open(const fs::path& path, DiskFormat format, bool writable, bool direct = false) {
    auto storage = FileStorage::open(path, writable, direct);
    EXPECT_TRUE(storage) << storage.error().text();
    if (!storage) return nullptr;
    auto image = open_image(*storage, format, writable);
    EXPECT_TRUE(image) << image.error().text();
    return image ? std::move(*image) : nullptr;
}

// Reads [offset, offset + length) through three unevenly split buffers.
std::vector<std::uint8_t> read_range(DiskImage& image, std::uint64_t offset, std::size_t length) {
    // The filler 0xee is even and non-zero, while patterned_disk yields zeros and odd bytes, so a
    // byte the read skipped cannot pass for disk data.
    std::vector<std::uint8_t> bytes(length, 0xee);
    // The cuts fall at a third and a half. For 131073 bytes a is 43691 and b is 65536, giving
    // slices of 43691, 21845 and 65537 bytes whose borders do not line up with sectors.
    const std::size_t a = length / 3, b = length / 2;
    const VolatileSlice slices[] = {
        {bytes.data(), a}, {bytes.data() + a, b - a}, {bytes.data() + b, length - b}};
    auto read = image.read_vectored(slices, offset);
    EXPECT_TRUE(read) << read.error().text();
    return bytes;
}

// The vector is taken by value, which gives the slices a mutable buffer that lives until the write
// returns. The result goes back unchecked because some tests expect a refusal. An odd length
// splits unevenly: 10007 becomes 5003 and 5004.
IoResult<void> write_range(DiskImage& image, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    const std::size_t half = bytes.size() / 2;
    const VolatileSlice slices[] = {{bytes.data(), half}, {bytes.data() + half, bytes.size() - half}};
    return image.write_vectored(slices, offset);
}

// Judges a finished file from outside: qemu-img check for the metadata, then a conversion to raw
// for the contents. Callers destroy their DiskImage first, so the file is no longer being written.
// An ASSERT here leaves only this helper, and the calling test goes on.
void expect_same_as_qemu_sees(const fs::path& image, const char* format,
                              const std::vector<std::uint8_t>& expected) {
    auto [check_status, check_output] =
        run_command("qemu-img check -f " + std::string(format) + " " + quoted(image));
    // qemu-img check exits non-zero for leaked clusters as well as for corruption, so refcounts
    // that are too high fail here too. The check is not fatal, so the contents are still compared
    // when the metadata is bad.
    EXPECT_EQ(check_status, 0) << check_output;
    const fs::path converted = image.string() + ".converted.raw";
    auto [convert_status, convert_output] = run_command("qemu-img convert -f " + std::string(format) +
                                                        " -O raw " + quoted(image) + " " + quoted(converted));
    ASSERT_EQ(convert_status, 0) << convert_output;
    const auto bytes = tavrok::test_support::read_file_bytes(converted);
    ASSERT_EQ(bytes.size(), expected.size());
    // Compared as a bool so that a mismatch does not print megabytes of vector contents.
    EXPECT_TRUE(bytes == expected) << "the image converts to other bytes than were written";
}

// A monolithic sparse vmdk holding `disk`, laid out by hand, for what qemu-img does not make:
// grains other than 64 KiB, and grains marked as zeros. An all-zero grain of `disk` gets no
// grain: its entry is 0, or 1 with `zeroed` (the header then says zeroed grains are in use).
struct HandmadeVmdk {
    std::uint64_t grain_sectors = 0;  // 0: qemu-img converts instead
    // Number of 4-byte entries in one grain table. With 16 entries and 4-sector grains a table
    // maps 32 KiB, so a 3 MiB disk needs 96 tables.
    std::uint32_t entries_per_table = 0;
    bool zeroed = false;
};

// Builds the file in the order header, descriptor, grain directory, grain tables, padding, grains.
// The metadata area is sized up front and the grains are appended to it. `layout` must have
// non-zero grain_sectors and entries_per_table, as both are divisors, and the disk must be a whole
// number of sectors, as `capacity` rounds down.
std::vector<std::uint8_t> handmade_vmdk(const std::vector<std::uint8_t>& disk, const HandmadeVmdk& layout,
                                        std::size_t* zeroed_grains) {
    constexpr std::uint64_t kSector = 512;
    const std::uint64_t capacity = disk.size() / kSector;
    const std::uint64_t grain_bytes = layout.grain_sectors * kSector;
    const std::uint64_t grains = (capacity + layout.grain_sectors - 1) / layout.grain_sectors;
    const std::uint64_t tables = (grains + layout.entries_per_table - 1) / layout.entries_per_table;
    const auto sectors_for = [](std::uint64_t bytes) { return (bytes + kSector - 1) / kSector; };
    const std::uint64_t descriptor_at = 1, descriptor_sectors = 20;
    const std::uint64_t directory_at = descriptor_at + descriptor_sectors;
    const std::uint64_t table_sectors = sectors_for(4ull * layout.entries_per_table);
    // For 4-sector grains and 16 entries the 3 MiB disk has 6144 sectors, 1536 grains and 96
    // tables of one sector each. The directory takes sector 21, the tables sectors 22 to 117, and
    // the metadata ends at sector 118.
    const std::uint64_t tables_at = directory_at + sectors_for(4 * tables);
    std::uint64_t overhead = tables_at + tables * table_sectors;
    // Rounded up to a whole grain so that each grain starts on a grain boundary: 118 becomes 120
    // with 4-sector grains.
    overhead = (overhead + layout.grain_sectors - 1) / layout.grain_sectors * layout.grain_sectors;

    std::vector<std::uint8_t> file(overhead * kSector, 0);
    // The type of `value` sets how many bytes are written, so the casts and brace types at the
    // calls matter. Bytes go out in host order, which matches the little-endian format on a
    // little-endian host. file.data() is fetched anew on each call because appending grains can
    // move the buffer.
    const auto put = [&](std::uint64_t at, auto value) {
        std::memcpy(file.data() + at, &value, sizeof value);
    };
    put(0, std::uint32_t{0x564d444b});
    put(4, std::uint32_t{layout.zeroed ? 2u : 1u});
    put(8, std::uint32_t{1u | (layout.zeroed ? 4u : 0u)});  // newline check, zeroed grains
    // The header is packed: from here 64-bit fields sit at offsets such as 12 and 20 that are not
    // multiples of 8, which is why `put` copies with memcpy. Offsets and sizes are counted in
    // sectors, not bytes.
    put(12, capacity);
    put(20, layout.grain_sectors);
    put(28, descriptor_at);
    put(36, descriptor_sectors);
    put(44, layout.entries_per_table);
    put(56, directory_at);
    put(64, overhead);
    // Line-end characters that let a reader notice a file damaged by a text-mode transfer; flag
    // bit 0 above says they are present.
    std::memcpy(file.data() + 73, "\n \r\n", 4);
    const std::string descriptor =
        "# Disk DescriptorFile\nversion=1\nCID=1a2b3c4d\nparentCID=ffffffff\n"
        "createType=\"monolithicSparse\"\n\nRW " +
        std::to_string(capacity) +
        " SPARSE \"disk.vmdk\"\n\nddb.virtualHWVersion = \"4\"\n"
        "ddb.adapterType = \"ide\"\n";
    // The text must fit in the 20 sectors (10240 bytes) set aside for it, or it would run into the
    // directory. The rest of that space stays zero.
    std::memcpy(file.data() + descriptor_at * kSector, descriptor.data(), descriptor.size());
    // Each directory entry is the sector where its table starts: 22, 23 and so on up to 117 in the
    // small-grain layout.
    for (std::uint64_t t = 0; t < tables; ++t)
        put(directory_at * kSector + 4 * t, static_cast<std::uint32_t>(tables_at + t * table_sectors));
    *zeroed_grains = 0;
    for (std::uint64_t g = 0; g < grains; ++g) {
        const std::uint64_t at = g * grain_bytes;
        // The last grain may reach past the end of the disk, so only the bytes that exist are
        // looked at and copied.
        const std::uint64_t length = std::min<std::uint64_t>(grain_bytes, disk.size() - at);
        const auto begin = disk.begin() + static_cast<std::ptrdiff_t>(at);
        std::uint32_t entry = 0;
        if (std::any_of(begin, begin + static_cast<std::ptrdiff_t>(length), [](auto b) { return b != 0; })) {
            // The grain is about to be appended, so the current file length is its position. Take
            // the entry before the insert; afterwards it would point past the grain. The first
            // stored grain of the small-grain layout gets entry 120.
            entry = static_cast<std::uint32_t>(file.size() / kSector);
            file.insert(file.end(), begin, begin + static_cast<std::ptrdiff_t>(length));
            // Pads a short last grain to full size, since a reader may fetch whole grains.
            file.resize(file.size() + (grain_bytes - length), 0);
        } else if (layout.zeroed) {
            // Entry 1 cannot be mistaken for a stored grain, because sector 1 holds the
            // descriptor.
            entry = 1;
            ++*zeroed_grains;
        }
        // With 16 entries per table, grain 20 is entry 4 of table 1. In the small-grain layout
        // that is byte (22 + 1) * 512 + 16 = 11792.
        const std::uint64_t table = g / layout.entries_per_table, index = g % layout.entries_per_table;
        put((tables_at + table * table_sectors) * kSector + 4 * index, entry);
    }
    return file;
}

// One source disk goes into each format, and the image is opened read-only and compared with the
// bytes in memory. Holes in the source exercise unallocated clusters and grains, and the
// odd-valued runs exercise mapped ones.
TEST(DiskImageTest, EveryFormatReadsBackWhatQemuImgWrote) {
    REQUIRE_QEMU_IMG();
    TempDir dir("disk-image");
    const std::uint64_t size = 3 << 20;
    const auto disk = patterned_disk(size, 7);
    const fs::path raw = dir.path() / "source.raw";
    write_file(raw, disk);
    struct Case {
        const char* name;
        const char* qemu_format;
        const char* options;
        DiskFormat format;
        // Rows that leave this out get grain_sectors 0 and are made by qemu-img. For the handmade
        // rows qemu_format and options are not used.
        HandmadeVmdk handmade{};
    };
    // Cluster sizes of 512 bytes and 2 MiB, and refcounts of 1 and 64 bits, are the ends of the
    // range qcow2 allows.
    const Case cases[] = {
        {"raw", "raw", "", DiskFormat::Raw},
        {"qcow2 v2", "qcow2", "-o compat=0.10", DiskFormat::Qcow2},
        {"qcow2 v3", "qcow2", "-o compat=1.1", DiskFormat::Qcow2},
        {"qcow2 v3 512-byte clusters", "qcow2", "-o compat=1.1,cluster_size=512,refcount_bits=1",
         DiskFormat::Qcow2},
        {"qcow2 v3 2 MiB clusters", "qcow2", "-o cluster_size=2M,refcount_bits=64", DiskFormat::Qcow2},
        {"vmdk", "vmdk", "-o subformat=monolithicSparse", DiskFormat::Vmdk},
        // 2 KiB grains, and more grain tables than the image keeps in memory.
        {"vmdk small grains", "vmdk", "", DiskFormat::Vmdk, {4, 16, false}},
        {"vmdk zeroed grains", "vmdk", "", DiskFormat::Vmdk, {128, 512, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path image = dir.path() / (std::string(c.name) + ".img");
        if (c.handmade.grain_sectors != 0) {
            std::size_t zeroed = 0;
            write_file(image, handmade_vmdk(disk, c.handmade, &zeroed));
            // Makes sure the zeroed row really contains zeroed grains; without any it would pass
            // without testing them.
            EXPECT_EQ(zeroed > 0, c.handmade.zeroed);
            // qemu-img reads the same disk from it.
            const fs::path back = image.string() + ".raw";
            auto [status, output] =
                run_command("qemu-img convert -f vmdk -O raw " + quoted(image) + " " + quoted(back));
            ASSERT_EQ(status, 0) << output;
            // Settles that the handmade file is right before our reader sees it, so a later
            // mismatch points at the reader and not at handmade_vmdk.
            ASSERT_TRUE(tavrok::test_support::read_file_bytes(back) == disk)
                << "qemu-img reads another disk from the handmade image";
        } else {
            auto [status, output] = run_command("qemu-img convert -f raw -O " + std::string(c.qemu_format) +
                                                " " + c.options + " " + quoted(raw) + " " + quoted(image));
            ASSERT_EQ(status, 0) << output;
        }
        auto opened = open(image, c.format, false);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->size(), size);
        EXPECT_TRUE(read_range(*opened, 0, size) == disk);
        // Pieces that start and end inside clusters and grains.
        for (std::uint64_t at : {std::uint64_t{1}, std::uint64_t{65535}, std::uint64_t{700001}}) {
            // The length is two 64 KiB clusters plus one byte. From 65535 the piece takes the last
            // byte of cluster 0 and then all of clusters 1 and 2, ending exactly at 196608. From 1
            // it ends two bytes into cluster 2.
            const auto piece = read_range(*opened, at, 131073);
            EXPECT_TRUE(
                std::equal(piece.begin(), piece.end(), disk.begin() + static_cast<std::ptrdiff_t>(at)))
                << at;
        }
        // Nothing past the end of a mapped format (a raw image is just its file).
        if (c.format != DiskFormat::Raw) {
            // The last valid offset is size - 1, so one byte at `size` is the smallest read beyond
            // the end.
            std::uint8_t byte;
            const VolatileSlice one{&byte, 1};
            EXPECT_FALSE(opened->read_vectored(std::span(&one, 1), size)) << "a read past the end";
        }
    }
}

// Runs a fixed random mix of operations on each layout, then sets what DiskImage reads from the
// image against what qemu-img converts from the same file. Agreement between reads and earlier
// writes is the subject of Qcow2WritesFollowedByReadsMatchTheWrites.
TEST(DiskImageTest, Qcow2WritesDiscardsAndZeroesPassQemuImgCheck) {
    REQUIRE_QEMU_IMG();
    TempDir dir("qcow2-write");
    struct Case {
        const char* name;
        const char* options;
        std::uint64_t size;
        int operations;
    };
    // Small clusters make one request span many clusters and tables, and the 1-bit and 8-bit
    // refcounts are packed differently from the 16-bit default.
    const Case cases[] = {
        {"v3 64 KiB clusters", "compat=1.1", 8 << 20, 200},
        {"v2 64 KiB clusters", "compat=0.10", 8 << 20, 200},
        {"v3 4 KiB clusters 8-bit refcounts", "compat=1.1,cluster_size=4096,refcount_bits=8", 4 << 20, 300},
        {"v2 512-byte clusters", "compat=0.10,cluster_size=512", 2 << 20, 300},
        {"v3 512-byte clusters 1-bit refcounts", "compat=1.1,cluster_size=512,refcount_bits=1", 2 << 20, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / (std::string(c.name) + ".qcow2");
        auto [status, output] = run_command("qemu-img create -q -f qcow2 -o " + std::string(c.options) + " " +
                                            quoted(path) + " " + std::to_string(c.size));
        ASSERT_EQ(status, 0) << output;
        std::vector<std::uint8_t> reference(c.size, 0);
        {
            // The enclosing block ends the image's life before qemu-img opens the file.
            auto image = open(path, DiskFormat::Qcow2, true);
            ASSERT_TRUE(image);
            std::mt19937 random(11);
            for (int op = 0; op < c.operations; ++op) {
                // Offsets are rounded down to a sector, so 1000 becomes 512. As the size is a
                // multiple of 512 too, at least one whole sector is left and the clamped length
                // stays sector-aligned. The longest request is 300 sectors, 153600 bytes, which is
                // more than two 64 KiB clusters.
                const std::uint64_t at = (random() % c.size) / 512 * 512;
                const std::uint64_t length = std::min<std::uint64_t>(c.size - at, 512 * (1 + random() % 300));
                // Of the six outcomes one discards, two write zeros and three write data, so the
                // image keeps filling while ranges are given up and used again.
                switch (random() % 6) {
                    case 0: {
                        ASSERT_TRUE(image->discard(at, length));
                        // A discarded whole cluster reads zeros; a partial one keeps its data.
                        break;
                    }
                    case 1:
                    case 2: {
                        // Zeros must read back the same whether or not the space may be released,
                        // so `unmap` varies while the reference is treated alike.
                        const bool unmap = random() % 2 == 0;
                        ASSERT_TRUE(image->write_zeroes(at, length, unmap));
                        std::fill_n(reference.begin() + static_cast<std::ptrdiff_t>(at), length, 0);
                        break;
                    }
                    default: {
                        std::vector<std::uint8_t> data(length);
                        for (auto& b : data) b = static_cast<std::uint8_t>(random());
                        auto written = write_range(*image, at, data);
                        ASSERT_TRUE(written) << written.error().text();
                        std::copy(data.begin(), data.end(),
                                  reference.begin() + static_cast<std::ptrdiff_t>(at));
                    }
                }
            }
            // Discards may have zeroed whole clusters: bring the reference to what the image reads.
            reference = read_range(*image, 0, c.size);
            // Checked while the image is still open, since a destructor has no way to return an
            // error.
            ASSERT_TRUE(image->flush());
            ASSERT_TRUE(image->sync());
        }
        expect_same_as_qemu_sees(path, "qcow2", reference);
    }
}

// Keeps a byte-for-byte model of the disk beside the image. Unlike the test before it, offsets and
// lengths here are not rounded to sectors, so writes begin and end in the middle of 4 KiB clusters
// and the rest of those clusters has to survive.
TEST(DiskImageTest, Qcow2WritesFollowedByReadsMatchTheWrites) {
    REQUIRE_QEMU_IMG();
    TempDir dir("qcow2-rw");
    const fs::path path = dir.path() / "disk.qcow2";
    ASSERT_EQ(run_command("qemu-img create -q -f qcow2 -o cluster_size=4096 " + quoted(path) + " 1M").first,
              0);
    auto image = open(path, DiskFormat::Qcow2, true);
    ASSERT_TRUE(image);
    std::vector<std::uint8_t> reference(1 << 20, 0);
    std::mt19937 random(5);
    for (int op = 0; op < 200; ++op) {
        const std::uint64_t at = random() % (1 << 20);
        // Up to 20000 bytes, which can touch six 4 KiB clusters: a partial one at each end and
        // four whole ones between.
        const std::uint64_t length = std::min<std::uint64_t>((1 << 20) - at, 1 + random() % 20000);
        std::vector<std::uint8_t> data(length);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        ASSERT_TRUE(write_range(*image, at, data));
        std::copy(data.begin(), data.end(), reference.begin() + static_cast<std::ptrdiff_t>(at));
        // Reads the whole disk after operations 0, 20 and so on up to 180, so damage outside the
        // written range is seen close to the write that caused it. Writes after the last of these
        // are covered by the read at the end.
        if (op % 20 == 0) {
            ASSERT_TRUE(read_range(*image, 0, 1 << 20) == reference);
        }
    }
    // Zeroing part of a cluster leaves the rest; whole clusters read zeros with or without unmap.
    ASSERT_TRUE(image->write_zeroes(4096 + 100, 200, true));
    ASSERT_TRUE(image->write_zeroes(8192, 8192, false));
    ASSERT_TRUE(image->write_zeroes(16384, 4096, true));
    std::fill_n(reference.begin() + 4196, 200, 0);
    // One fill covers both whole-cluster calls, 8192 + 4096 = 12288 bytes, as their ranges are
    // adjacent.
    std::fill_n(reference.begin() + 8192, 12288, 0);
    EXPECT_TRUE(read_range(*image, 0, 1 << 20) == reference);
    // Closes the image before qemu-img looks at the file. This test calls neither flush nor sync,
    // so the writes and the destruction must leave complete metadata by themselves.
    image.reset();
    expect_same_as_qemu_sees(path, "qcow2", reference);
}

TEST(DiskImageTest, Qcow2RefcountTableGrowsWhenTheImageOutgrowsIt) {
    REQUIRE_QEMU_IMG();
    TempDir dir("qcow2-grow");
    const fs::path path = dir.path() / "disk.qcow2";
    // 512-byte clusters with 16-bit refcounts: one table cluster covers 64 blocks of 256 clusters,
    // 8 MiB of file; filling 12 MiB needs a larger table.
    const std::uint64_t size = 12 << 20;
    ASSERT_EQ(run_command("qemu-img create -q -f qcow2 -o cluster_size=512 " + quoted(path) + " " +
                          std::to_string(size))
                  .first,
              0);
    std::vector<std::uint8_t> reference(size);
    std::mt19937 random(3);
    // Fills the whole disk with random data, so that nearly every cluster holds something other
    // than zeros and the file has to grow to at least the disk's size.
    for (auto& b : reference) b = static_cast<std::uint8_t>(random());
    {
        auto image = open(path, DiskFormat::Qcow2, true);
        ASSERT_TRUE(image);
        // Makes 48 writes of 256 KiB, each covering 512 clusters. Data alone reaches 8 MiB with
        // the 32nd piece and the metadata comes on top, so the limit is crossed in the middle of
        // the sequence, and later writes must work with the larger table.
        for (std::uint64_t at = 0; at < size; at += 256 << 10) {
            std::vector<std::uint8_t> piece(
                reference.begin() + static_cast<std::ptrdiff_t>(at),
                reference.begin() + static_cast<std::ptrdiff_t>(at + (256 << 10)));
            auto written = write_range(*image, at, piece);
            ASSERT_TRUE(written) << written.error().text();
        }
        // Read through the same object that grew the table; the reopening below reads the tables
        // afresh from the file.
        EXPECT_TRUE(read_range(*image, 0, size) == reference);
    }
    auto [status, info] = run_command("qemu-img info " + quoted(path));
    EXPECT_EQ(status, 0) << info;
    expect_same_as_qemu_sees(path, "qcow2", reference);
    // And it opens again, for reading and for writing.
    auto again = open(path, DiskFormat::Qcow2, true);
    ASSERT_TRUE(again);
    // The last 4096 bytes are the final eight clusters, written after the file had passed 8 MiB.
    EXPECT_TRUE(read_range(*again, size - 4096, 4096) ==
                std::vector<std::uint8_t>(reference.end() - 4096, reference.end()));
}

TEST(DiskImageTest, RawWritesDiscardsAndZeroes) {
    TempDir dir("raw");
    const fs::path path = dir.path() / "disk.raw";
    // Both rounds below work on one file and one reference, so the direct round starts from what
    // the buffered round left.
    auto reference = patterned_disk(1 << 20, 9);
    write_file(path, reference);
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "buffered");
        auto image = open(path, DiskFormat::Raw, true, direct);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), 1u << 20);
        // Unaligned offsets and buffers go through the bounce buffer in direct mode.
        std::vector<std::uint8_t> data(10007, direct ? 0x5a : 0xa5);
        ASSERT_TRUE(write_range(*image, 4097, data));
        std::copy(data.begin(), data.end(), reference.begin() + 4097);
        ASSERT_TRUE(image->write_zeroes(65536, 8192, false));
        // Starts 512 bytes into a 4 KiB block and ends 512 bytes into the next, so neither block
        // is zeroed whole.
        ASSERT_TRUE(image->write_zeroes(131072 + 512, 4096, true));
        // For a raw image the test expects a discarded range to read as zeros, so the reference is
        // cleared for it as well.
        ASSERT_TRUE(image->discard(262144, 65536));
        std::fill_n(reference.begin() + 65536, 8192, 0);
        std::fill_n(reference.begin() + 131072 + 512, 4096, 0);
        std::fill_n(reference.begin() + 262144, 65536, 0);
        EXPECT_TRUE(read_range(*image, 0, 1 << 20) == reference);
        ASSERT_TRUE(image->sync());
    }
    // Looks at the file itself, without DiskImage, after both rounds have closed it.
    EXPECT_TRUE(tavrok::test_support::read_file_bytes(path) == reference);
    auto read_only = open(path, DiskFormat::Raw, false);
    ASSERT_TRUE(read_only);
    // The request is aligned and inside the disk, so the read-only opening is what has to cause
    // the refusal.
    auto refused = write_range(*read_only, 0, std::vector<std::uint8_t>(512, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error, EROFS);
}

TEST(FileStorageTest, LongAndUnalignedTransfersMoveEveryByte) {
    // Requests in more pieces than one system call takes, unaligned ones larger than a bounce
    // piece, and reads running past the end of the file, buffered and direct.
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
        std::size_t slice;
    };
    // The extra 100 bytes leave the file ending inside a sector, so direct reads near the end meet
    // a partial block.
    constexpr std::uint64_t kFileSize = (8u << 20) + 100;
    // Linux takes at most 1024 pieces in one vectored call, and the first three rows have 1500,
    // 3000 and 3146 slices. The last row starts 5000 bytes before the end of the file, which
    // therefore falls inside its second slice.
    const std::vector<Case> cases = {
        {"many aligned slices", 0, 1500 * 4096, 4096},
        {"many small slices", 512, 3000 * 512, 512},
        {"unaligned, several bounce pieces", 4097, (3u << 20) + 5, 1000},
        {"past the end of the file", kFileSize - 5000, 10000, 3333},
    };
    TempDir dir("storage");
    const fs::path path = dir.path() / "disk.raw";
    const auto original = patterned_disk(kFileSize, 4);
    for (bool direct : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (direct ? ", direct" : ", buffered"));
            // The write at the end of each case changes the file, so each case starts from a fresh
            // copy.
            write_file(path, original);
            auto storage = FileStorage::open(path, true, direct);
            ASSERT_TRUE(storage) << storage.error().text();
            // aligned_alloc wants a size that is a multiple of the alignment: 10000 becomes 12288.
            // The page-aligned start keeps the 4096-byte slices aligned for direct transfers,
            // while slices of 1000 or 3333 bytes are mostly unaligned.
            const std::size_t rounded = (c.length + 4095) / 4096 * 4096;
            std::unique_ptr<std::uint8_t, decltype(&std::free)> memory(
                static_cast<std::uint8_t*>(std::aligned_alloc(4096, rounded)), &std::free);
            std::vector<VolatileSlice> slices;
            for (std::size_t at = 0; at < c.length; at += c.slice)
                slices.push_back({memory.get() + at, std::min(c.slice, c.length - at)});
            // With this filler a tail that read_all left untouched differs from the zeros expected
            // past the end of the file.
            std::fill_n(memory.get(), c.length, 0xee);
            auto read = (*storage)->read_all(slices, c.offset);
            ASSERT_TRUE(read) << read.error().text();
            std::vector<std::uint8_t> expected(c.length, 0);
            // For the last row this is min(10000, 5000) = 5000. The other 5000 bytes of `expected`
            // stay zero: reading past the end must succeed and fill with zeros.
            const std::size_t in_file =
                static_cast<std::size_t>(std::min<std::uint64_t>(c.length, kFileSize - c.offset));
            std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(c.offset), in_file, expected.begin());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), memory.get())) << "read other bytes";
            // The row past the end only reads; the copy into `after` below would run beyond that
            // vector, which has the file's size.
            if (in_file < c.length) continue;
            for (std::size_t i = 0; i < c.length; ++i) memory.get()[i] = static_cast<std::uint8_t>(i * 7 + 1);
            auto written = (*storage)->write_all(slices, c.offset);
            ASSERT_TRUE(written) << written.error().text();
            auto after = original;
            std::copy_n(memory.get(), c.length, after.begin() + static_cast<std::ptrdiff_t>(c.offset));
            // Comparing the whole file also catches bytes changed outside the range and a file
            // that changed its length.
            EXPECT_TRUE(tavrok::test_support::read_file_bytes(path) == after)
                << "the file holds other bytes than were written";
        }
    }
}

// Each row makes one image with a shell command and names the error that open_image must give. The
// base image and the raw file come first because the commands refer to them.
TEST(DiskImageTest, ImagesWeCannotServeAreRefusedAtOpen) {
    REQUIRE_QEMU_IMG();
    TempDir dir("refused");
    const fs::path base = dir.path() / "base.qcow2";
    const fs::path raw = dir.path() / "data.raw";
    write_file(raw, patterned_disk(1 << 20, 1));
    ASSERT_EQ(run_command("qemu-img create -q -f qcow2 " + quoted(base) + " 1M").first, 0);
    struct Case {
        const char* name;
        std::string command;  // makes the image `file`
        const char* file;
        DiskFormat format;
        bool writable;
        // Compared with starts_with, so the error may carry further text after this.
        const char* message;
    };
    const auto image = [&](const char* name) { return quoted(dir.path() / name); };
    // Overwrites bytes of `file` at `at` with `bytes` (printf escapes).
    const auto patch = [](const std::string& file, std::uint64_t at, const std::string& bytes) {
        // With bs=1 the seek counts bytes, and notrunc keeps the rest of the file. The doubled
        // backslashes in the rows leave octal escapes for the shell's printf. Bytes are given in
        // file order, which is big-endian for qcow2 and little-endian for vmdk.
        return "printf '" + bytes + "' | dd of=" + file + " bs=1 seek=" + std::to_string(at) +
               " conv=notrunc status=none";
    };
    // Two patches worked through. The oversized vmdk directory gets a capacity of 2^40 sectors,
    // one sector per grain and one entry per table, so it needs 2^40 entries of 4 bytes, 4 TiB.
    // The L2 entry on the L1 table has its top bit set and offset 0x30000, which is 3 * 65536, the
    // start of the fourth cluster.
    const std::vector<Case> cases = {
        {"backing file", "qemu-img create -q -f qcow2 -F qcow2 -b " + quoted(base) + " " + image("child"),
         "child", DiskFormat::Qcow2, false, "qcow2 image has a backing file"},
        {"compressed", "qemu-img convert -c -f raw -O qcow2 " + quoted(raw) + " " + image("compressed"),
         "compressed", DiskFormat::Qcow2, false, "qcow2 image holds compressed clusters"},
        // The header's crypt_method set to LUKS (2): qemu-img's own LUKS creation first times the
        // key derivation and fails now and then on a loaded machine.
        {"encrypted",
         "qemu-img create -q -f qcow2 " + image("encrypted") +
             " 1M && printf '\\000\\000\\000\\002' | dd of=" + image("encrypted") +
             " bs=1 seek=32 conv=notrunc status=none",
         "encrypted", DiskFormat::Qcow2, false, "qcow2 image is encrypted"},
        {"extended L2", "qemu-img create -q -f qcow2 -o extended_l2=on " + image("extended") + " 1M",
         "extended", DiskFormat::Qcow2, false, "qcow2 image uses extended L2 entries"},
        {"zstd compression type",
         "qemu-img create -q -f qcow2 -o compression_type=zstd " + image("zstd") + " 1M", "zstd",
         DiskFormat::Qcow2, false, "qcow2 image uses a compression type other than zlib"},
        {"snapshots, for writing",
         "qemu-img create -q -f qcow2 " + image("snap") + " 1M && qemu-img snapshot -c one " + image("snap"),
         "snap", DiskFormat::Qcow2, true, "qcow2 image has internal snapshots"},
        {"not qcow2", "cp " + quoted(raw) + " " + image("plain"), "plain", DiskFormat::Qcow2, false,
         "qcow2 image has no qcow2 signature"},
        {"stream-optimized vmdk",
         "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized " + quoted(raw) + " " +
             image("stream"),
         "stream", DiskFormat::Vmdk, false, "vmdk image has compressed grains"},
        {"flat vmdk", "qemu-img create -q -f vmdk -o subformat=monolithicFlat " + image("flat.vmdk") + " 1M",
         "flat.vmdk", DiskFormat::Vmdk, false, "vmdk image is a descriptor file"},
        // Header fields naming tables the file does not hold.
        {"vmdk directory sized past the file",
         "qemu-img create -q -f vmdk " + image("huge.vmdk") + " 1M && " +
             patch(image("huge.vmdk"), 12, "\\000\\000\\000\\000\\000\\001\\000\\000") + " && " +
             patch(image("huge.vmdk"), 20, "\\001\\000\\000\\000\\000\\000\\000\\000") + " && " +
             patch(image("huge.vmdk"), 44, "\\001\\000\\000\\000"),
         "huge.vmdk", DiskFormat::Vmdk, false, "vmdk image has a grain directory past the end of the file"},
        {"vmdk directory past the file",
         "qemu-img create -q -f vmdk " + image("far.vmdk") + " 1M && " +
             patch(image("far.vmdk"), 56, "\\000\\000\\000\\000\\001\\000\\000\\000"),
         "far.vmdk", DiskFormat::Vmdk, false, "vmdk image has a grain directory past the end of the file"},
        {"qcow2 L1 table past the file",
         "qemu-img create -q -f qcow2 " + image("l1") + " 1M && " +
             patch(image("l1"), 40, "\\000\\000\\000\\001\\000\\000\\000\\000"),
         "l1", DiskFormat::Qcow2, false, "qcow2 image has an L1 table past the end of the file"},
        {"qcow2 refcount table past the file",
         "qemu-img create -q -f qcow2 " + image("refcount") + " 1M && " +
             patch(image("refcount"), 48, "\\000\\000\\000\\001\\000\\000\\000\\000"),
         "refcount", DiskFormat::Qcow2, false, "qcow2 image has a refcount table past the end of the file"},
        // The L1 table of a fresh 1 MiB image starts at its fourth 64 KiB cluster.
        {"qcow2 L2 table past the file",
         "qemu-img create -q -f qcow2 " + image("l2") + " 1M && " +
             patch(image("l2"), 3 * 65536, "\\200\\000\\000\\001\\000\\000\\000\\000"),
         "l2", DiskFormat::Qcow2, false, "qcow2 image has an L2 table past the end of the file"},
        // Metadata a writer would hand out again or write over: its refcount block is the third
        // cluster, its refcount table the second.
        {"qcow2 header not counted, for writing",
         "qemu-img create -q -f qcow2 " + image("uncounted") + " 1M && " +
             patch(image("uncounted"), 2 * 65536, "\\000\\000"),
         "uncounted", DiskFormat::Qcow2, true, "qcow2 image has metadata its refcounts do not count"},
        {"qcow2 L2 table on the refcount table, for writing",
         "qemu-img create -q -f qcow2 " + image("overlap") + " 1M && " +
             patch(image("overlap"), 3 * 65536, "\\200\\000\\000\\000\\000\\001\\000\\000"),
         "overlap", DiskFormat::Qcow2, true, "qcow2 image has tables or data that overlap its metadata"},
        // Guest data mapped onto the L1 table (the fourth cluster); the L2 table of an image with
        // data in its first cluster follows the L1 table.
        {"qcow2 data on the L1 table, for writing",
         "qemu-img convert -f raw -O qcow2 " + quoted(raw) + " " + image("data-l1") + " && " +
             patch(image("data-l1"), 4 * 65536, "\\200\\000\\000\\000\\000\\003\\000\\000"),
         "data-l1", DiskFormat::Qcow2, true, "qcow2 image has tables or data that overlap its metadata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [status, output] = run_command(c.command);
        // A command that fails is recorded and its row skipped, so the remaining rows still run.
        if (status != 0) {
            ADD_FAILURE() << "could not make the image: " << output;
            continue;
        }
        auto storage = FileStorage::open(dir.path() / c.file, c.writable, false);
        // Opening the file itself must succeed; the refusal has to come from open_image, which
        // reads the format.
        ASSERT_TRUE(storage) << c.file << ": " << storage.error().text();
        auto opened = open_image(*storage, c.format, c.writable);
        // Must be fatal, because error() below may be asked for only when there is no image.
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().text().starts_with(c.message)) << opened.error().text();
    }
    // What a writer must not touch is still readable.
    for (const char* file : {"uncounted", "overlap", "data-l1"}) {
        SCOPED_TRACE(file);
        auto image = open(dir.path() / file, DiskFormat::Qcow2, false);
        ASSERT_TRUE(image);
        // read_range records a failure if the read is refused. The contents are not compared: in
        // data-l1 the first guest cluster is the one mapped onto the L1 table.
        EXPECT_EQ(read_range(*image, 0, 4096).size(), 4096u);
    }
}

// A vmdk opens even when asked for writing; the refusal comes with each operation that would
// change it.
TEST(DiskImageTest, VmdkRefusesWrites) {
    REQUIRE_QEMU_IMG();
    TempDir dir("vmdk");
    const fs::path raw = dir.path() / "data.raw";
    const fs::path path = dir.path() / "disk.vmdk";
    write_file(raw, patterned_disk(1 << 20, 2));
    ASSERT_EQ(run_command("qemu-img convert -f raw -O vmdk " + quoted(raw) + " " + quoted(path)).first, 0);
    auto image = open(path, DiskFormat::Vmdk, true);
    ASSERT_TRUE(image);
    const auto before = tavrok::test_support::read_file_bytes(path);
    auto refused = write_range(*image, 0, std::vector<std::uint8_t>(512, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error, EROFS);
    EXPECT_FALSE(image->discard(0, 512));
    EXPECT_FALSE(image->write_zeroes(0, 512, true));
    // The refused calls must leave the file untouched, header and tables included, not merely
    // report an error.
    EXPECT_TRUE(tavrok::test_support::read_file_bytes(path) == before);
}

}  // namespace
}  // namespace devices::virtio::block::image

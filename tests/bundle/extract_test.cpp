/*
 * Checks that embedded assets reach the disk whole, that an explicit path wins over extraction,
 * and that a kernel's format is told from its leading bytes. The helpers build a zstd frame from a
 * repeatable byte pattern and wrap it in an asset that points at the caller's string, so that
 * string must outlive the extraction. Tests pass the asset, a thread pool and a bundle directory
 * to the extraction, take its result through run_task, and then read content, mode, inode and
 * directory entries back from the file system. A last group kills a writer part-way and accepts
 * the old or the new image, but no mixture.
 */
#include "bundle/extract.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "support/killed_writer.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tavrok::bundle {
namespace {

namespace fs = std::filesystem;

using TempDir = tavrok::test_support::TempDir;

using tavrok::test_support::run_task;

// Reads in binary so that bytes come back unchanged. A file that can't be opened gives an empty
// string, which then fails the comparison with the expected content.
std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One frame whose header does not record the content size, as the embedded streams are made.
// A checksum makes a flipped byte a decoding error rather than different output.
std::string compress_streaming(const std::string& plain) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    // Needed because the whole input is handed over in one call with ZSTD_e_end: zstd then knows
    // the size and would write it into the header.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    // ZSTD_compressBound is the worst case for one frame, so the loop below can finish without
    // growing the buffer.
    std::string out(ZSTD_compressBound(plain.size()) + 64, '\0');
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer input{plain.data(), plain.size(), 0};
    // The return value is the amount still to be flushed, and 0 means the frame is complete,
    // checksum included.
    while (ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end) != 0) {
    }
    out.resize(output.pos);
    return out;
}

// The same size gives the same bytes, and a shorter sample is a prefix of a longer one. The bytes
// start 0, 131, 6 (262 & 0xff). The i / 977 term shifts the pattern by one every 977 bytes, so it
// doesn't simply repeat every 256: byte 977 is 244 instead of 243.
std::string sample(std::size_t size) {
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return plain;
}

// The asset borrows both the name and the bytes, so the string passed in must stay alive and
// unchanged while the asset is in use. A temporary string would leave the span dangling.
EmbeddedAsset asset_of(std::string_view name, const std::string& bytes, bool compressed) {
    return EmbeddedAsset{.name = name,
                         .data = std::as_bytes(std::span(bytes.data(), bytes.size())),
                         .mode = kAssetMode,
                         .compressed = compressed};
}

// Returns the whole st_mode, file type bits included, so comparing with 0100644 also proves a
// regular file. A failed stat is reported by EXPECT, as ASSERT can't be used in a function that
// returns a value, and the result is then 0.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode;
}

ino_t inode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_ino;
}

// Only the extracted file: no temporary is left beside it.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Members are destroyed in reverse order, so the pool's threads are joined before the temporary
// directory object goes. Keep the pool declared after it.
class ExtractTest : public ::testing::Test {
protected:
    TempDir state;
    asio::thread_pool pool{2};
    // Two levels that the fixture does not create, so the first extraction has to make both.
    fs::path bundle = state.path() / "embedded-bundle" / "tavrok";
};

TEST_F(ExtractTest, DecompressesIntoTheBundleDirectoryWithTheAssetMode) {
    const auto plain = sample(3 * 1024 * 1024 + 17);  // several output buffers
    const auto stored = compress_streaming(plain);
    // Checks the test's own input: if the frame recorded its size, the test would no longer cover
    // the case of an unknown size.
    ASSERT_EQ(ZSTD_getFrameContentSize(stored.data(), stored.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    // Under this mask a file created with 0644 would end up as 0600, so the mode check below shows
    // that the asset's mode is applied in spite of the mask. The mask belongs to the whole process
    // and is put back before an assertion can leave the test.
    const mode_t old_mask = ::umask(077);
    auto path = run_task(extract_embedded_asset(pool, bundle, asset_of("vmlinuz-virt", stored, true)));
    ::umask(old_mask);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, bundle / "vmlinuz-virt");
    EXPECT_EQ(text_of(*path), plain);
    EXPECT_EQ(mode_of(*path), 0100644u);
    EXPECT_EQ(entries(bundle), std::vector<std::string>{"vmlinuz-virt"});

    // An asset not marked as compressed must be written byte for byte, so the plain sample serves
    // as the stored data.
    auto raw = run_task(extract_embedded_asset(pool, bundle, asset_of("firmware.bin", plain, false)));
    ASSERT_TRUE(raw);
    EXPECT_EQ(text_of(*raw), plain);
}

TEST_F(ExtractTest, EveryStartRestoresTheFileWhileAnOpenCopyKeepsItsInode) {
    const auto plain = sample(100000);
    const auto stored = compress_streaming(plain);
    const auto asset = asset_of("rootfs.raw", stored, true);
    auto first = run_task(extract_embedded_asset(pool, bundle, asset));
    ASSERT_TRUE(first);
    // A running VM holds the image open; then somebody edits the file between two starts.
    std::ifstream held(*first, std::ios::binary);
    const auto old_inode = inode_of(*first);
    {
        // Adding ios::in keeps the file from being truncated, so just the first six bytes are
        // overwritten and the rest of the sample stays.
        std::ofstream edit(*first, std::ios::binary | std::ios::in);
        edit << "edited";
    }
    // Moves the mode away from 0644, so that a second extraction which kept the old mode would be
    // noticed.
    fs::permissions(*first, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    auto second = run_task(extract_embedded_asset(pool, bundle, asset));
    ASSERT_TRUE(second);
    EXPECT_EQ(text_of(*second), plain);
    EXPECT_EQ(mode_of(*second), 0100644u);
    // The open stream keeps the old inode in use, so its number can't be given to the new file. A
    // different number therefore means the file was replaced, not rewritten in place.
    EXPECT_NE(inode_of(*second), old_inode);
    std::ostringstream seen;
    seen << held.rdbuf();
    EXPECT_EQ(seen.str(), "edited" + plain.substr(6));  // the old inode, untouched by the extraction
    EXPECT_EQ(entries(bundle), std::vector<std::string>{"rootfs.raw"});
}

TEST_F(ExtractTest, FailuresNameTheirStepAndLeaveTheOldFileAndNoTemporary) {
    const auto plain = sample(50000);
    const auto good = compress_streaming(plain);
    // Puts a good file in place first, so that the failures below have something they could
    // damage.
    ASSERT_TRUE(run_task(extract_embedded_asset(pool, bundle, asset_of("vmlinuz-virt", good, true))));

    struct Case {
        std::string stored;
        std::string prefix;
    };
    std::string corrupt = good;
    // XOR with a non-zero value is sure to change the byte. The length stays the same, so this
    // case differs from the truncated one.
    corrupt[corrupt.size() / 2] ^= 0x5a;
    corrupt[corrupt.size() / 2 + 1] ^= 0x33;
    // Three ways for decoding to fail: no frame at all, a frame cut short, and a full-length frame
    // with changed bytes. Cutting nine bytes removes the four-byte checksum and the last five
    // bytes before it.
    const Case cases[] = {
        {"not zstd at all", "backend failure: decompressing embedded asset vmlinuz-virt: "},
        {good.substr(0, good.size() - 9), "backend failure: decompressing embedded asset vmlinuz-virt: "},
        {corrupt, "backend failure: decompressing embedded asset vmlinuz-virt: "},
    };
    for (const auto& c : cases) {
        auto result =
            run_task(extract_embedded_asset(pool, bundle, asset_of("vmlinuz-virt", c.stored, true)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), host::HostError::Kind::BackendFailure);
        EXPECT_TRUE(result.error().text().starts_with(c.prefix)) << result.error().text();
        // The earlier image must survive the failure, and the listing after it shows that no
        // partly written file stays behind.
        EXPECT_EQ(text_of(bundle / "vmlinuz-virt"), plain);
        EXPECT_EQ(entries(bundle), std::vector<std::string>{"vmlinuz-virt"});
    }

    // A directory in the way of the target.
    fs::create_directories(bundle / "rootfs.raw" / "inside");
    // The stream itself is good here, so the error must be of kind Io and name the writing step,
    // not the decompression. The directory in the way has to remain.
    auto blocked = run_task(extract_embedded_asset(pool, bundle, asset_of("rootfs.raw", good, true)));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), host::HostError::Kind::Io);
    EXPECT_EQ(blocked.error().message(), "writing embedded asset rootfs.raw");
    EXPECT_EQ(entries(bundle), (std::vector<std::string>{"rootfs.raw", "vmlinuz-virt"}));

    // A parent of the bundle directory that is a regular file.
    std::ofstream(state.path() / "plain-file") << "x";
    auto no_dir = run_task(extract_embedded_asset(pool, state.path() / "plain-file" / "tavrok",
                                                  asset_of("vmlinuz-virt", good, true)));
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().message(), "creating embedded bundle directory");
}

TEST_F(ExtractTest, ResolutionPrefersExplicitPathsAndHandlesEmptySlots) {
    const auto kernel_plain = sample(4096);
    const auto rootfs_plain = sample(8192);
    const auto kernel_stored = compress_streaming(kernel_plain);
    const auto rootfs_stored = compress_streaming(rootfs_plain);
    // The table's entries point into the two stored strings above, which therefore have to live as
    // long as the table.
    const EmbeddedAssetTable table{
        .kernel = asset_of(kKernelAssetName, kernel_stored, true),
        .root_file_system = asset_of(kRootFileSystemAssetName, rootfs_stored, true),
        .firmware = std::nullopt,
    };
    // A directory of its own that doesn't exist yet, so the check after the first call shows that
    // an explicit path writes nothing there.
    const auto b2 = state.path() / "embedded-bundle" / "b2";

    // The test doesn't create this path: an explicit path is handed back as given, without a check
    // that it exists.
    auto kernel = run_task(resolve_guest_asset(pool, b2, "/opt/k/vmlinux", AssetSlot::Kernel, table));
    ASSERT_TRUE(kernel);
    EXPECT_EQ(*kernel, fs::path("/opt/k/vmlinux"));
    EXPECT_FALSE(fs::exists(b2 / "vmlinuz-virt"));
    auto rootfs = run_task(resolve_guest_asset(pool, b2, "", AssetSlot::RootFileSystem, table));
    ASSERT_TRUE(rootfs);
    EXPECT_EQ(*rootfs, b2 / "rootfs.raw");
    EXPECT_EQ(text_of(*rootfs), rootfs_plain);
    // An empty slot is no error for firmware: the call succeeds with an empty path. The kernel
    // slot below behaves the same, while a missing root image is refused.
    auto firmware = run_task(resolve_guest_asset(pool, b2, "", AssetSlot::Firmware, table));
    ASSERT_TRUE(firmware);
    EXPECT_TRUE(firmware->empty());

    const EmbeddedAssetTable empty{};
    auto no_kernel = run_task(resolve_guest_asset(pool, b2, "", AssetSlot::Kernel, empty));
    ASSERT_TRUE(no_kernel);
    EXPECT_TRUE(no_kernel->empty());
    auto no_rootfs = run_task(resolve_guest_asset(pool, b2, "", AssetSlot::RootFileSystem, empty));
    ASSERT_FALSE(no_rootfs);
    EXPECT_EQ(
        no_rootfs.error().text(),
        "invalid configuration: missing required embedded asset and no explicit path was configured for " +
            b2.string());
}

TEST_F(ExtractTest, StandInTableExtractsBothImages) {
    const auto& table = embedded_asset_table();
    ASSERT_TRUE(table.kernel && table.root_file_system);
    for (auto slot : {AssetSlot::Kernel, AssetSlot::RootFileSystem}) {
        // Leaves out the table argument, so the default is used, unlike the hand-made table in the
        // test above.
        auto path = run_task(resolve_guest_asset(pool, bundle, "", slot));
        ASSERT_TRUE(path) << path.error().text();
        EXPECT_EQ(mode_of(*path), 0100644u);
        EXPECT_GT(fs::file_size(*path), 0u);
    }
    EXPECT_EQ(entries(bundle), (std::vector<std::string>{"rootfs.raw", "vmlinuz-virt"}));
}

// No pool in the parent: the writer is a forked child, which makes its own.
TEST(ExtractKilled, AWriterKilledMidExtractionLeavesTheOldImageOrTheNewOne) {
    TempDir state;
    const auto bundle = state.path() / "embedded-bundle" / "tavrok";
    // A sample is a prefix of a longer one, so without the added text the second version would
    // equal the first cut off at that length, and a torn file could pass for the new image.
    const std::string versions[] = {sample(2 * 1024 * 1024), sample(1024 * 1024 + 5).append("other")};
    const std::string stored[] = {compress_streaming(versions[0]), compress_streaming(versions[1])};
    auto save = [&](unsigned i) {
        // Made inside the call because fork copies just the calling thread: a pool built
        // beforehand would have no workers in the child.
        asio::thread_pool pool{1};
        // Even and odd rounds write different versions, so one write replaces an image of another
        // content and length.
        return run_task(extract_embedded_asset(pool, bundle, asset_of("rootfs.raw", stored[i % 2], true)))
            .has_value();
    };
    auto check = [&] {
        const auto text = text_of(bundle / "rootfs.raw");
        EXPECT_TRUE(text == versions[0] || text == versions[1])
            << "torn image of " << text.size() << " bytes";
    };
    tavrok::test_support::kill_writer_at_random_points(save, check, 30);
}

// Pins which mark decides the format. ELF at the start wins; otherwise a compressed format needs
// MZ at the start and its mark within the first 64 KiB, with gzip tried before the others wherever
// it stands.
TEST(DetectKernelFormat, ReadsTheFirst64KiB) {
    TempDir dir;
    using host::KernelFormat;
    // 2 + 510 bytes, so a mark appended to it starts at offset 512.
    const std::string mz = "MZ" + std::string(510, '\0');
    struct Case {
        std::string name;
        std::string bytes;
        KernelFormat expected;
    };
    // Strings with zero bytes are given with their length, since a plain literal would end at the
    // first zero. In the case beyond the window the gzip mark starts at 2 + 70000 = 70002, past
    // 65536, so the fallback is expected.
    const Case cases[] = {
        {"elf",
         std::string("\x7f"
                     "ELF\x02\x01\x01",
                     7) +
             std::string(100, '\0'),
         KernelFormat::Elf},
        {"gzip", mz + std::string("\x1f\x8b\x08\x00", 4), KernelFormat::ImageGz},
        {"bzip2", mz + "BZh91AY&SY", KernelFormat::ImageBz2},
        {"zstd", mz + std::string("\x28\xb5\x2f\xfd", 4), KernelFormat::ImageZstd},
        // gzip wins over a later bzip2 header.
        {"gzip-first", mz + "BZh9" + std::string("\x1f\x8b\x08", 3), KernelFormat::ImageGz},
        {"mz-only", mz, KernelFormat::PeGz},
        // The three bytes of the bzip2 header are enough; no block-size digit is asked for.
        {"bzip2-magic-alone", mz + "BZhX", KernelFormat::ImageBz2},
        {"mz-two-bytes", "MZ", KernelFormat::PeGz},
        {"beyond-64k", "MZ" + std::string(70000, '\0') + std::string("\x1f\x8b\x08", 3), KernelFormat::PeGz},
        {"gzip-without-mz", std::string("\x1f\x8b\x08", 3) + std::string(64, '\0'), KernelFormat::PeGz},
        {"raw", std::string(4096, '\x90'), KernelFormat::PeGz},
        {"empty-file", "", KernelFormat::PeGz},
        {"one-byte", "M", KernelFormat::PeGz},
        // The ELF magic wins over every other mark; gzip over an earlier zstd mark.
        {"elf-before-all",
         std::string("\x7f"
                     "ELF"
                     "MZ\x1f\x8b\x08\x28\xb5\x2f\xfd",
                     12),
         KernelFormat::Elf},
        {"gzip-after-zstd",
         "MZ" + std::string("\x28\xb5\x2f\xfd", 4) + std::string(100, 'x') + std::string("\x1f\x8b\x08", 3),
         KernelFormat::ImageGz},
        {"gzip-right-after-mz", "MZ" + std::string("\x1f\x8b\x08", 3), KernelFormat::ImageGz},
        {"bzip2-without-mz", "BZh91AY&SY" + std::string(64, '\0'), KernelFormat::PeGz},
        // The file's name plays no part.
        {"vmlinuz.elf", "MZ" + std::string("\x1f\x8b\x08", 3), KernelFormat::ImageGz},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / c.name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read.
        std::ofstream(path, std::ios::binary) << c.bytes;
        // PeGz stands for "the fallback" so that a wrong fallback shows.
        EXPECT_EQ(detect_kernel_format(path, KernelFormat::PeGz), c.expected) << c.name;
    }
    // No path, a missing one or an unreadable one: the default handed in.
    EXPECT_EQ(detect_kernel_format("", KernelFormat::Raw), KernelFormat::Raw);
    // Asking with a second default shows that the argument is returned, not a fixed value.
    EXPECT_EQ(detect_kernel_format("", KernelFormat::ImageZstd), KernelFormat::ImageZstd);
    EXPECT_EQ(detect_kernel_format(dir.path() / "missing", KernelFormat::Raw), KernelFormat::Raw);
    EXPECT_EQ(detect_kernel_format(dir.path(), KernelFormat::Raw), KernelFormat::Raw);  // a directory
}

}  // namespace
}  // namespace tavrok::bundle

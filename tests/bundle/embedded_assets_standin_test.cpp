// The stand-in guest images that test programs carry instead of the real
// ones, through the same table and the same embedding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "images/embedded_assets.hpp"
#include "images/guest_kernel_layout.hpp"
#include "zstd_stream.hpp"

namespace tavrok::images {
namespace testing_support = tavrok::bundle::testing_support;
namespace {

using testing_support::decompresses_to;
using testing_support::is_single_frame_without_size;
using testing_support::read_whole_file;

// The build must define this macro as a string literal. The directory holds the uncompressed files
// that the embedded streams are compared with.
const std::filesystem::path kStandinDir = TAVROK_GUEST_STANDIN_DIR;

TEST(StandinAssetTable, HoldsTheTwoNamedSmallImages) {
    struct Case {
        AssetSlot slot;
        std::string_view name;
        std::filesystem::path image;
        // Whole pages of 4096 bytes: 8192 is two pages, 16384 is four.
        std::uintmax_t size;
    };
    for (const auto& c : {Case{AssetSlot::Kernel, "vmlinuz-virt", kStandinDir / "kernel.bin", 8192},
                          Case{AssetSlot::RootFileSystem, "rootfs.raw", kStandinDir / "rootfs.raw", 16384}}) {
        const auto& asset = embedded_asset_table().slot(c.slot);
        // The lines below dereference the slot, so an empty one has to end the test here.
        ASSERT_TRUE(asset.has_value()) << c.name;
        EXPECT_EQ(asset->name, c.name);
        EXPECT_EQ(asset->mode, 0100644u);
        EXPECT_TRUE(asset->compressed);
        EXPECT_LT(asset->data.size(), 4096u) << c.name << " is meant to be small";
        EXPECT_TRUE(is_single_frame_without_size(asset->data)) << c.name;
        // This pins the reference file, not the stream. With the decompression check below, it
        // also fixes the length that the embedded stream unpacks to.
        EXPECT_EQ(std::filesystem::file_size(c.image), c.size);
        EXPECT_TRUE(decompresses_to(asset->data, c.image)) << c.name;
    }
    EXPECT_FALSE(embedded_asset_table().firmware.has_value());
}

TEST(StandinAssetTable, FindsAssetsByExactName) {
    struct Case {
        std::string_view name;
        bool found;
    };
    // The misses cover a prefix of a real name, a trailing blank and a change of case, so a lookup
    // that trims, folds case or matches prefixes fails here.
    for (const auto& c :
         {Case{"vmlinuz-virt", true}, Case{"rootfs.raw", true}, Case{"vmlinuz", false},
          Case{"rootfs.raw ", false}, Case{"ROOTFS.RAW", false}, Case{"init.zerp", false}, Case{"", false}}) {
        auto asset = find_embedded_asset(c.name);
        ASSERT_EQ(asset.has_value(), c.found) << '"' << c.name << '"';
        if (c.found) {
            EXPECT_EQ(asset->name, c.name);
        }
    }
}

TEST(StandinAssetTable, KernelIsNoExecutableFormat) {
    auto kernel = read_whole_file(kStandinDir / "kernel.bin");
    // The literal is split because a hex escape takes as many hex digits as follow it, and the E
    // of ELF is one.
    EXPECT_NE(std::memcmp(kernel.data(),
                          "\x7f"
                          "ELF",
                          4),
              0);
    EXPECT_NE(std::memcmp(kernel.data(), "MZ", 2), 0);
}

// Test programs get a zero-filled built-in kernel of the real layout's size,
// which costs no file space.
TEST(StandinBuiltinKernel, IsZeroFilledWholePagesOfTheLayoutSize) {
    auto image = builtin_kernel_image();
    ASSERT_EQ(image.size(), kGuestKernelSize);
    // The image must start on a page boundary as well as have the right length, so the address
    // itself is tested.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image.data()) % 4096, 0u);
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](std::byte b) { return b == std::byte{0}; }));
}

TEST(StandinInitProgram, IsTheConfiguredProgramOrNothing) {
    const std::string configured = TAVROK_GUEST_INIT_PROGRAM_FILE;
    if (configured.empty()) {
        EXPECT_TRUE(init_program().empty());
    } else {
        auto expected = read_whole_file(configured);
        // std::equal below takes its length from the file alone, so unequal sizes must stop the
        // test before it reads past the shorter program.
        ASSERT_EQ(init_program().size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), init_program().begin()));
    }
}

}  // namespace
}  // namespace tavrok::images

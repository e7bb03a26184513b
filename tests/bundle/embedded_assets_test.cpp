// The real guest images as this program carries them. Linked against
// tavrok_bundle_assets; skipped when the build has no guest images.
#include "images/embedded_assets.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "images/guest_kernel_layout.hpp"
#include "zstd_stream.hpp"

namespace tavrok::images {
namespace testing_support = tavrok::bundle::testing_support;
namespace {

using testing_support::decompresses_to;
using testing_support::is_single_frame_without_size;
using testing_support::read_whole_file;

// Root of the guest build's output, set by the build. The kernel and root image files below are
// looked up under it.
const std::filesystem::path kGuestDir = TAVROK_GUEST_OUTPUT_DIR;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper and the test would go on. Both the build flag and the table's
// kernel slot must be set for a test to run.
#define SKIP_WITHOUT_GUEST_IMAGES()                                                                          \
    if (!kGuestKernelBuilt || !embedded_asset_table().kernel) {                                              \
        GTEST_SKIP() << "guest images not built into this program: configure with -DTAVROK_GUEST_IMAGES=ON"; \
    }

TEST(EmbeddedAssetTable, HoldsExactlyTheKernelAndTheRootImage) {
    SKIP_WITHOUT_GUEST_IMAGES();
    const auto& table = embedded_asset_table();
    std::vector<std::string> names;
    // Names are collected in this slot order, and the expected list below relies on it: kernel
    // first, then root image, with a filled firmware slot showing up as a third name.
    for (auto slot : {AssetSlot::Kernel, AssetSlot::RootFileSystem, AssetSlot::Firmware}) {
        if (const auto& asset = table.slot(slot)) {
            names.emplace_back(asset->name);
            EXPECT_EQ(asset->mode, 0100644u) << asset->name;
            EXPECT_TRUE(asset->compressed) << asset->name;
            auto found = find_embedded_asset(asset->name);
            ASSERT_TRUE(found.has_value()) << asset->name;
            // Comparing addresses rather than contents shows that the lookup by name gives the
            // same embedded bytes as the slot, not a copy of them.
            EXPECT_EQ(found->data.data(), asset->data.data()) << asset->name;
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"vmlinuz-virt", "rootfs.raw"}));
    EXPECT_FALSE(table.firmware.has_value());
}

TEST(EmbeddedAssetTable, EachAssetDecompressesToItsImage) {
    SKIP_WITHOUT_GUEST_IMAGES();
    struct Case {
        AssetSlot slot;
        std::filesystem::path image;
    };
    // The reference files are the uncompressed outputs of the guest build, so a stream left over
    // from an older build fails here.
    for (const auto& c : {Case{AssetSlot::Kernel, kGuestDir / "kernel/kernel.bin"},
                          Case{AssetSlot::RootFileSystem, kGuestDir / "rootfs/rootfs.raw"}}) {
        const auto& asset = embedded_asset_table().slot(c.slot);
        ASSERT_TRUE(asset.has_value()) << c.image;
        EXPECT_TRUE(is_single_frame_without_size(asset->data)) << asset->name;
        EXPECT_TRUE(decompresses_to(asset->data, c.image)) << asset->name;
    }
}

// The layout that the VMM is compiled with must be the one of the kernel that
// was embedded: load address = lowest PT_LOAD physical address, entry = ELF
// entry, size = up to the highest segment end in memory (bss included),
// rounded to a page.
TEST(BuiltinKernelImage, LayoutMatchesTheElfKernel) {
    SKIP_WITHOUT_GUEST_IMAGES();
    auto elf = read_whole_file(kGuestDir / "kernel/vmlinux");
    // Must come before the copy of the header, which would otherwise read past a file that is too
    // short.
    ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    // Copied out rather than cast, since a byte buffer holds no Elf64_Ehdr object to refer to.
    std::memcpy(&header, elf.data(), sizeof(header));
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    // The loop below steps through the program headers by sizeof(Elf64_Phdr), which is right only
    // if the file uses the same entry size.
    ASSERT_EQ(header.e_phentsize, sizeof(Elf64_Phdr));

    std::vector<Elf64_Phdr> loads;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        // Checks the end of entry i before it is copied. With 56-byte entries starting at offset
        // 64, entry 0 needs a file of at least 120 bytes.
        ASSERT_LE(header.e_phoff + (i + 1) * sizeof(segment), elf.size());
        std::memcpy(&segment, elf.data() + header.e_phoff + i * sizeof(segment), sizeof(segment));
        if (segment.p_type == PT_LOAD) {
            loads.push_back(segment);
        }
    }
    ASSERT_FALSE(loads.empty());
    // The start values let the first segment set both bounds. For example, segments at 0x1000000
    // with 0x1800 bytes and at 0x1002000 with 0x500 bytes give load 0x1000000 and end 0x1002500.
    std::uint64_t load = UINT64_MAX, end = 0;
    for (const auto& segment : loads) {
        load = std::min(load, segment.p_paddr);
        end = std::max(end, segment.p_paddr + segment.p_memsz);
    }
    EXPECT_EQ(kGuestKernelLoadAddress, load);
    EXPECT_EQ(kGuestKernelLoadAddress, 0x1000000u);
    EXPECT_EQ(kGuestKernelEntryAddress, header.e_entry);
    EXPECT_EQ(kGuestKernelSize % 4096, 0u);
    // With the page check above, these two lines allow one size only: the span rounded up to a
    // page. An end of 0x1002500 needs size 0x3000, which leaves 0xb00 bytes spare. Were the size
    // too small, the unsigned subtraction would wrap and the second check would fail too.
    EXPECT_GE(load + kGuestKernelSize, end) << "bss/brk end not covered";
    EXPECT_LT(load + kGuestKernelSize - end, 4096u);

    // The image holds every segment's file bytes at its physical offset and
    // zeros for the rest of its memory size.
    auto image = builtin_kernel_image();
    ASSERT_EQ(image.size(), kGuestKernelSize);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image.data()) % 4096, 0u);
    for (const auto& segment : loads) {
        // Offset 0 of the image is the lowest physical address, so a segment at load + 0x2000
        // starts 0x2000 bytes in.
        auto at = image.data() + (segment.p_paddr - load);
        EXPECT_EQ(std::memcmp(at, elf.data() + segment.p_offset, segment.p_filesz), 0)
            << "segment at physical " << std::hex << segment.p_paddr;
        // From p_filesz to p_memsz the ELF file has no bytes, so the flat image has to supply the
        // zeros itself.
        EXPECT_TRUE(std::all_of(at + segment.p_filesz, at + segment.p_memsz,
                                [](std::byte b) { return b == std::byte{0}; }))
            << "memory-only part of segment at physical " << std::hex << segment.p_paddr;
    }
}

TEST(BuiltinKernelImage, IsTheDecompressedKernelAssetAndNoExecutableFormat) {
    SKIP_WITHOUT_GUEST_IMAGES();
    auto image = builtin_kernel_image();
    auto flat = read_whole_file(kGuestDir / "kernel/kernel.bin");
    // Equal lengths are needed before std::equal, which walks the image for as many bytes as the
    // file has.
    ASSERT_EQ(flat.size(), image.size());
    EXPECT_TRUE(std::equal(flat.begin(), flat.end(), image.begin()));
    // Format detection must see a raw image: neither "\x7fELF" nor "MZ".
    EXPECT_NE(std::memcmp(image.data(), ELFMAG, SELFMAG), 0);
    EXPECT_NE(std::memcmp(image.data(), "MZ", 2), 0);
}

}  // namespace
}  // namespace tavrok::images

// The ELF kernel loader over images built byte by byte.

#include "vmm/builder/elf.hpp"

#include <gtest/gtest.h>

#include "vmm/builder/elf_image.hpp"
#include "vmm/builder/guest_bytes.hpp"

namespace vmm::builder {
namespace {

using test::elf_image;
using test::read;
using test::Segment;

// One region of 4 MiB starting at address 0, so 0x3fffff is the last valid guest address. The
// refusal cases below depend on this limit.
memory::GuestMemory low_memory() {
    return memory::GuestMemory::anonymous(std::vector<memory::GuestMemory::RegionSpec>{{0, 0x400000}})
        .value();
}

// The span borrows the string's storage, so the string must outlive its use by the loader.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ElfLoaderTest, LoadSegmentsAtTheirPhysicalAddresses) {
    const auto memory = low_memory();
    const std::string image =
        elf_image(0x200123, {
                                {.paddr = 0x200000, .bytes = "text-bytes"},
                                {.type = PT_NOTE, .paddr = 0x100, .bytes = "note"},
                                {.paddr = 0x300000, .bytes = "data", .memsz = 0x8000},
                                {.paddr = 0x380000, .bytes = "", .memsz = 0x1000},  // bss only
                            });
    const auto loaded = load_elf_kernel(memory, ElfBytes(bytes_of(image)));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->entry, 0x200123u);
    // The end is the highest segment end counted by memory size: 0x380000 + 0x1000. That segment
    // has no file bytes at all, yet it still moves the end.
    EXPECT_EQ(loaded->end, 0x381000u);
    EXPECT_EQ(read(memory, 0x200000, 10), "text-bytes");
    // The fifth byte lies beyond the four file bytes, in the part that must read as zero. The
    // explicit length keeps the NUL in the expected string.
    EXPECT_EQ(read(memory, 0x300000, 5), std::string("data\0", 5));
    EXPECT_EQ(read(memory, 0x100, 4), std::string(4, '\0'));  // not a loadable segment
}

// Each case breaks one thing in a valid image or cuts it short, and the loader must name that
// particular fault. All cases share one guest memory, so the check at the end covers the whole
// run.
TEST(ElfLoaderTest, RefusedImages) {
    const auto memory = low_memory();
    // The image is 123 bytes: a 64-byte header, one 56-byte program header and the three segment
    // bytes.
    const std::string good = elf_image(0x1000, {{.paddr = 0x1000, .bytes = "abc"}});
    struct Case {
        const char* name;
        std::string image;
        ElfError::Kind kind;
    };
    // Overwrites bytes in a copy of the valid image without changing its length, so other offsets
    // still hold.
    auto patched = [&](std::size_t offset, std::string bytes) {
        std::string image = good;
        image.replace(offset, bytes.size(), bytes);
        return image;
    };
    auto with_u16 = [&](std::size_t offset, std::uint16_t value) {
        return patched(offset, std::string(reinterpret_cast<const char*>(&value), 2));
    };
    auto with_u64 = [&](std::size_t offset, std::uint64_t value) {
        return patched(offset, std::string(reinterpret_cast<const char*>(&value), 8));
    };
    // The single program header directly follows the ELF header, so its field offsets are added to
    // this base.
    const std::size_t program = sizeof(Elf64_Ehdr);
    // The three-byte segment sets the limits. At 0x3ffffe it would end at 0x400001, one byte past
    // guest memory. With a file offset of ~0 the end wraps round to 2, and with an address of ~0 -
    // 1 it wraps to 1, so an end compared without an overflow check would look small enough.
    const Case cases[] = {
        {"too short for a header", good.substr(0, 40), ElfError::Kind::ReadElfHeader},
        {"not ELF", patched(0, "MZ\x90"), ElfError::Kind::InvalidElfMagicNumber},
        {"32-bit", patched(EI_CLASS, std::string(1, ELFCLASS32)), ElfError::Kind::NotElf64},
        {"big-endian", patched(EI_DATA, std::string(1, ELFDATA2MSB)), ElfError::Kind::BigEndianElf},
        {"program header size", with_u16(offsetof(Elf64_Ehdr, e_phentsize), 32),
         ElfError::Kind::InvalidProgramHeaderSize},
        {"program headers inside the header", with_u64(offsetof(Elf64_Ehdr, e_phoff), 40),
         ElfError::Kind::InvalidProgramHeaderOffset},
        {"program headers past the end", with_u64(offsetof(Elf64_Ehdr, e_phoff), 4096),
         ElfError::Kind::ReadProgramHeader},
        {"segment past the end (truncated)", good.substr(0, good.size() - 1),
         ElfError::Kind::SegmentOutsideImage},
        {"segment offset wraps", with_u64(program + offsetof(Elf64_Phdr, p_offset), ~0ULL),
         ElfError::Kind::SegmentOutsideImage},
        {"segment outside guest memory", with_u64(program + offsetof(Elf64_Phdr, p_paddr), 0x3ffffe),
         ElfError::Kind::WriteSegment},
        {"segment end wraps", with_u64(program + offsetof(Elf64_Phdr, p_paddr), ~0ULL - 1),
         ElfError::Kind::WriteSegment},
    };
    for (const auto& c : cases) {
        const auto loaded = load_elf_kernel(memory, ElfBytes(bytes_of(c.image)));
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().kind, c.kind) << c.name << ": " << loaded.error().text();
    }
    // Nothing of a refused segment was written.
    EXPECT_EQ(read(memory, 0x3ffffe, 2), std::string(2, '\0'));
}

}  // namespace
}  // namespace vmm::builder

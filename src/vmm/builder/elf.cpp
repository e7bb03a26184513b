/*
 * Copies the loadable segments of an ELF kernel into guest memory. load_elf_kernel checks the file
 * header, reads the program header table in one piece, then moves each PT_LOAD segment through a
 * buffer from the ElfImage to the guest. ElfBytes and ElfFile serve those reads from memory or
 * from a descriptor under one rule: a read is complete or it is an error. A failure comes back as
 * an ElfError that text() turns into words, and segments copied before it stay in guest memory.
 */
#include "vmm/builder/elf.hpp"

#include <elf.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "vmm_base/logging.hpp"

namespace vmm::builder {
namespace {

// The largest piece copied at once, which bounds the buffer whatever a segment's size: 2.5 MiB
// take three rounds.
constexpr std::uint64_t kCopyChunk = 1 << 20;

ElfError elf_error(ElfError::Kind kind, std::uint64_t address = 0, int os_error = 0) {
    return ElfError{.kind = kind, .address = address, .os_error = os_error};
}

}  // namespace

std::expected<void, int> ElfBytes::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    // Written as a subtraction after the offset check, so that a huge offset cannot wrap the sum.
    // With 100 bytes held, 20 bytes at offset 90 are refused because only 10 remain.
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) return std::unexpected(EIO);
    std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return {};
}

std::expected<ElfFile, int> ElfFile::open(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(errno);
    // The size is taken once. If the file shrinks later, read_at meets its end and reports EIO.
    return ElfFile(fd, static_cast<std::uint64_t>(info.st_size));
}

std::expected<void, int> ElfFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
        // pread may return less than asked, so the loop goes on from `done`. It leaves the
        // descriptor's file position alone.
        const ssize_t n =
            ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::string ElfError::text() const {
    // Indexed by Kind, so the names must stand in the enumeration's order. The assertion below
    // catches a missing name but not a swapped one.
    static constexpr const char* kNames[] = {
        "ReadElfHeader",     "InvalidElfMagicNumber",    "NotElf64",
        "BigEndianElf",      "InvalidProgramHeaderSize", "InvalidProgramHeaderOffset",
        "ReadProgramHeader", "SegmentOutsideImage",      "ReadKernelImage",
        "WriteSegment"};
    static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::WriteSegment) + 1);
    std::string text = kNames[static_cast<std::size_t>(kind)];
    // These two kinds carry a guest address, as in "WriteSegment(0x1000000)"; the others show an
    // OS error if they have one.
    if (kind == Kind::WriteSegment || kind == Kind::SegmentOutsideImage) {
        return text + fmt::format("(0x{:x})", address);
    }
    if (os_error != 0) return text + "(" + os_error_text(os_error) + ")";
    return text;
}

std::expected<LoadedKernel, ElfError> load_elf_kernel(const memory::GuestMemory& memory,
                                                      const ElfImage& image) {
    using Kind = ElfError::Kind;
    Elf64_Ehdr header{};
    // The full 64-byte header is read before any check, so a shorter image fails as ReadElfHeader
    // whatever its first bytes are.
    if (auto read = image.read_at(0, std::span(reinterpret_cast<std::uint8_t*>(&header), sizeof(header)));
        !read) {
        return std::unexpected(elf_error(Kind::ReadElfHeader, 0, read.error()));
    }
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return std::unexpected(elf_error(Kind::InvalidElfMagicNumber));
    if (header.e_ident[EI_CLASS] != ELFCLASS64) return std::unexpected(elf_error(Kind::NotElf64));
    if (header.e_ident[EI_DATA] != ELFDATA2LSB) return std::unexpected(elf_error(Kind::BigEndianElf));
    // The table is read straight into an array of Elf64_Phdr, so any other entry size would
    // misplace every entry after the first.
    if (header.e_phentsize != sizeof(Elf64_Phdr))
        return std::unexpected(elf_error(Kind::InvalidProgramHeaderSize));
    if (header.e_phoff < sizeof(Elf64_Ehdr))
        return std::unexpected(elf_error(Kind::InvalidProgramHeaderOffset));

    // e_phnum has 16 bits, so a false count costs at most 65535 * 56 bytes, about 3.5 MiB.
    std::vector<Elf64_Phdr> headers(header.e_phnum);
    if (auto read = image.read_at(header.e_phoff, std::span(reinterpret_cast<std::uint8_t*>(headers.data()),
                                                            headers.size() * sizeof(Elf64_Phdr)));
        !read) {
        return std::unexpected(elf_error(Kind::ReadProgramHeader, 0, read.error()));
    }

    LoadedKernel loaded{.entry = header.e_entry, .end = 0};
    std::vector<std::uint8_t> buffer;
    for (const Elf64_Phdr& segment : headers) {
        if (segment.p_type != PT_LOAD) continue;
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        // Keeps both sums of address and size from wrapping, for the end computed next and for the
        // copy.
        if (segment.p_memsz > max - segment.p_paddr || segment.p_filesz > max - segment.p_paddr) {
            return std::unexpected(elf_error(Kind::WriteSegment, segment.p_paddr));
        }
        // Done before the skip of segments without file bytes, so that a pure bss segment still
        // counts. At 0x1000000 with 0x2000 file bytes and 0x5000 in memory, the end is 0x1005000.
        // The bytes past the file's part are not written, so they keep what guest memory already
        // holds.
        loaded.end = std::max(loaded.end, segment.p_paddr + std::max(segment.p_memsz, segment.p_filesz));
        if (segment.p_filesz == 0) continue;
        if (segment.p_offset > image.size() || segment.p_filesz > image.size() - segment.p_offset) {
            return std::unexpected(elf_error(Kind::SegmentOutsideImage, segment.p_paddr));
        }
        // The whole range is checked before the first chunk, so a segment that does not fit leaves
        // nothing half-written.
        if (!memory.covers(segment.p_paddr, segment.p_filesz)) {
            return std::unexpected(elf_error(Kind::WriteSegment, segment.p_paddr));
        }
        // One buffer serves all segments; it is as large as the segment's biggest chunk, so
        // `bytes` below stays inside it.
        buffer.resize(std::min(segment.p_filesz, kCopyChunk));
        for (std::uint64_t done = 0; done < segment.p_filesz;) {
            const std::uint64_t chunk = std::min(segment.p_filesz - done, kCopyChunk);
            const std::span<std::uint8_t> bytes(buffer.data(), chunk);
            if (auto read = image.read_at(segment.p_offset + done, bytes); !read) {
                return std::unexpected(elf_error(Kind::ReadKernelImage, 0, read.error()));
            }
            if (!memory.write(segment.p_paddr + done, bytes)) {
                return std::unexpected(elf_error(Kind::WriteSegment, segment.p_paddr));
            }
            done += chunk;
        }
    }
    return loaded;
}

}  // namespace vmm::builder

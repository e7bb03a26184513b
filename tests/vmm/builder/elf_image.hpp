/*
 * Turns a list of segments into the bytes of a minimal x86-64 executable, and compresses byte
 * strings in memory. A test describes its segments, passes them to elf_image with an entry
 * address, and can hand the resulting string to one of the compressors. The functions share no
 * state and return strings that own their bytes, so a test may cut or patch a result freely.
 */
#pragma once

// 64-bit ELF images built byte by byte, and their gzip, bzip2 and zstd forms, for loader tests.

#include <bzlib.h>
#include <elf.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vmm::builder::test {

// The defaults let a test name just the fields it cares about. A memsz larger than the byte count
// describes a zero-filled tail, as for bss.
struct Segment {
    std::uint32_t type = PT_LOAD;
    std::uint64_t paddr = 0;
    std::string bytes;        // the file bytes
    std::uint64_t memsz = 0;  // 0: the file size
};

// An ELF64 little-endian executable: header, program headers, then each segment's bytes.
inline std::string elf_image(std::uint64_t entry, const std::vector<Segment>& segments) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_entry = entry;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<std::uint16_t>(segments.size());

    std::string out(reinterpret_cast<const char*>(&header), sizeof(header));
    // Segment bytes start after the whole header table: with two segments, at 64 + 2 * 56 = 176.
    // The offset then grows by each segment's file size, not its memory size.
    std::uint64_t offset = sizeof(Elf64_Ehdr) + segments.size() * sizeof(Elf64_Phdr);
    for (const auto& segment : segments) {
        Elf64_Phdr program{};
        program.p_type = segment.type;
        program.p_offset = offset;
        program.p_vaddr = 0xffffffff80000000ULL + segment.paddr;  // as a kernel links: virtual != physical
        program.p_paddr = segment.paddr;
        program.p_filesz = segment.bytes.size();
        program.p_memsz = segment.memsz != 0 ? segment.memsz : segment.bytes.size();
        out.append(reinterpret_cast<const char*>(&program), sizeof(program));
        offset += segment.bytes.size();
    }
    // The order must match the loop above, or the recorded offsets would point at other segments'
    // bytes.
    for (const auto& segment : segments) out += segment.bytes;
    return out;
}

inline std::string gzip(const std::string& data) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
    // format.
    deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // One call finishes the stream because the output buffer is sized from deflateBound.
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline std::string bzip2(const std::string& data) {
    // bzip2 asks for room of one percent more than the input plus 600 bytes; this leaves somewhat
    // more. The length variable carries the capacity in and the compressed size out.
    std::string out(data.size() + data.size() / 100 + 1024, '\0');
    auto length = static_cast<unsigned>(out.size());
    BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                             static_cast<unsigned>(data.size()), 9, 0, 0);
    out.resize(length);
    return out;
}

inline std::string zstd(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

}  // namespace vmm::builder::test

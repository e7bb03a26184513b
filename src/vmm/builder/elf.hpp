#pragma once

// Loads a 64-bit little-endian ELF kernel into guest memory: every PT_LOAD segment's file bytes
// at its physical address.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vmm_base/memory/guest_memory.hpp"

namespace vmm::builder {

// Random access to the image's bytes.
class ElfImage {
public:
    virtual ~ElfImage() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly `buffer.size()` bytes at `offset`; the errno otherwise (EIO for a short read).
    virtual std::expected<void, int> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;
};

// An image held in memory.
class ElfBytes final : public ElfImage {
public:
    explicit ElfBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::expected<void, int> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

private:
    std::span<const std::uint8_t> bytes_;
};

// An image in an open file (read with pread; the descriptor stays the caller's).
class ElfFile final : public ElfImage {
public:
    static std::expected<ElfFile, int> open(int fd);
    std::uint64_t size() const override { return size_; }
    std::expected<void, int> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

private:
    ElfFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

struct ElfError {
    enum class Kind : std::uint8_t {
        ReadElfHeader,
        InvalidElfMagicNumber,
        NotElf64,
        BigEndianElf,
        InvalidProgramHeaderSize,
        InvalidProgramHeaderOffset,
        ReadProgramHeader,
        // A segment's file bytes lie past the image's end.
        SegmentOutsideImage,
        ReadKernelImage,
        // A segment does not fit guest memory.
        WriteSegment,
    };
    Kind kind;
    std::uint64_t address = 0;
    int os_error = 0;

    std::string text() const;
};

struct LoadedKernel {
    std::uint64_t entry;
    // The first byte after the highest segment (its memory size counted, bss included).
    std::uint64_t end;
};

std::expected<LoadedKernel, ElfError> load_elf_kernel(const memory::GuestMemory& memory,
                                                      const ElfImage& image);

}  // namespace vmm::builder

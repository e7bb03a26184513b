#pragma once

// The guest kernel that the program carries: a raw x86-64 kernel image laid out from its load
// address on. Every VM runs it in place through a private copy-on-write view, so the guest's
// writes never reach another VM or the program's own data. The view maps the image where the
// program file itself holds it, so every process of one program shares its unwritten pages in
// the page cache; where the image has no file behind it (a zero-filled stand-in) or that file
// cannot be used, the view maps one read-only copy per process instead.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vmm::builder {

// Writes the image's guest load address, entry address and size to the pointers that are not
// NULL and returns the host address of a new private view of the image, which the caller unmaps
// (`size` bytes) when its VM is gone. 0, with errno set, when the view cannot be made.
std::uint64_t builtin_kernel_bundle(std::uint64_t* load_address, std::uint64_t* entry_address,
                                    std::uint64_t* size);

// The process's read-only copy of the image (a sealed memfd), made on first use; -1 when it could
// not be made.
int builtin_kernel_memfd();

// Where a mapped file holds the bytes at some address of this process.
struct FileBacking {
    std::string path;
    std::uint64_t device = 0;  // as st_dev
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;  // file offset of the address itself
};

// The file behind `address` according to `maps` (the text of /proc/self/maps); none when the
// mapping holding it has no file or no mapping holds it.
std::optional<FileBacking> file_backing_of(std::string_view maps, std::uintptr_t address);

// A read-only descriptor on the backing file, checked to be the very file the mapping came from
// (same device and inode: a path may since name another file) and to hold `length` bytes from
// the offset. -1 with errno: ESTALE for another file, ENODATA for a short one.
int open_backing_file(const FileBacking& backing, std::uint64_t length);

// A new private view of `bytes` mapped from the program file that holds them, or 0 (errno set)
// when they have no usable file behind them. `bytes` must start and end on page boundaries.
std::uint64_t file_view_of(std::span<const std::byte> bytes);

}  // namespace vmm::builder

#pragma once

// The guest kernel that the program carries: a raw x86-64 kernel image laid out from its load
// address on. Every VM runs it in place through a private copy-on-write view of one read-only
// copy per process, so the guest's writes never reach another VM or the program's own data.

#include <cstdint>

namespace vmm::builder {

// Writes the image's guest load address, entry address and size to the pointers that are not
// NULL and returns the host address of a new private view of the image, which the caller unmaps
// (`size` bytes) when its VM is gone. 0, with errno set, when the view cannot be made.
std::uint64_t builtin_kernel_bundle(std::uint64_t* load_address, std::uint64_t* entry_address,
                                    std::uint64_t* size);

// The process's read-only copy of the image (a sealed memfd), made on first use; -1 when it could
// not be made.
int builtin_kernel_memfd();

}  // namespace vmm::builder

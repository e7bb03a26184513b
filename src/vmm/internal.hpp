#pragma once

// Shared by the VMM's API sources; not part of its interface.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vmm/context.hpp"

namespace vmm {

// Why `text` is not valid UTF-8, or none when it is.
std::optional<std::string> utf8_error(std::string_view text);

// A kernel bundle's host address must be non-zero and page-aligned, its guest address
// page-aligned.
std::expected<void, KernelBundleError> check_kernel_bundle(const KernelBundle& bundle);

// Removes the context from the table and hands it over; none when there is none.
std::optional<ZerpContext> take_context(std::int32_t ctx);

// Frees what a taken context holds outside itself (its hold on a mapped kernel).
void drop_context(ZerpContext& context);
// For a context that will never run a VM: drop_context, and its empty root directory goes too,
// with whatever was put in it.
void discard_context(ZerpContext& context);

// Owns [address, address + length), mapped with mmap: unmapped when the last copy goes.
std::shared_ptr<const void> own_mapping(void* address, std::size_t length);

}  // namespace vmm

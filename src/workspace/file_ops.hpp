#pragma once

// file_ops.hpp: the workspace library's hole-preserving disk copy (internal); its other file work goes
// through host/file.hpp.

#include <filesystem>
#include <string_view>

#include "host/error.hpp"

namespace tavrok::workspace::detail {

using host::Result;

// Copies `source` to `destination` keeping the source's holes (only its data ranges are copied).
// The copy is made in a temporary sibling that is synced and renamed over `destination` once it is
// whole; it takes the source's permission bits. Failure: Io with `context`; the temporary is removed.
Result<void> copy_file_keeping_holes(const std::filesystem::path& source,
                                     const std::filesystem::path& destination, std::string_view context);

}  // namespace tavrok::workspace::detail

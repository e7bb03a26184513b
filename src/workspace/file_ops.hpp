#pragma once

// file_ops.hpp: the workspace library's file helpers (internal): existence tests, whole-file reads,
// replacing writes through unique temporary siblings and hole-preserving copies.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "host/async.hpp"
#include "host/error.hpp"

namespace tavrok::workspace::detail {

using host::Result;
using host::Task;

// Whether `path` exists, following symbolic links. Failure: Io with `context`.
Result<bool> path_exists(const std::filesystem::path& path, std::string_view context);

// The whole content of a file. Failure: Io with `context`.
Result<std::string> read_text_file(const std::filesystem::path& path, std::string_view context);

// A fresh suffix for a temporary sibling, so that overlapping writes of one file never share one.
std::string unique_suffix();

// `path` with ".tmp-<unique suffix>" appended to its file name.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Writes `content` to a temporary sibling, syncs it and renames it over `path`: a reader sees the
// old file or the new one, never a part. Failure: Io with `context`; the temporary is removed.
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view content,
                                  std::string_view context);

// Copies `source` to `destination` keeping the source's holes (only its data ranges are copied).
// The copy is made in a temporary sibling that a rename moves over `destination` once it is whole;
// it takes the source's permission bits. Failure: Io with `context`; the temporary is removed.
Result<void> copy_file_keeping_holes(const std::filesystem::path& source,
                                     const std::filesystem::path& destination, std::string_view context);

}  // namespace tavrok::workspace::detail

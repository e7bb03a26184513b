#pragma once

// The base toolkit's whole-file helpers with the host's error: each failure is HostError::Io
// under the caller's context phrase.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "host/error.hpp"

namespace tavrok::host {

// Whether something exists at `path`, following symbolic links (a dangling link is absent). Only
// "no such file" means absent; any other failed test is an error.
Result<bool> path_exists(const std::filesystem::path& path, std::string_view context);

// The whole content of a file.
Result<std::string> read_text_file(const std::filesystem::path& path, std::string_view context);

// Replaces `path` with `content` through a fresh temporary sibling, synced before and after the
// rename: a reader, or the system after a crash, finds the old file or the new one, never a part.
// A failed replacement removes its temporary and leaves the old file as it was.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                          std::string_view context, mode_t mode = 0666,
                          base::Permissions permissions = base::Permissions::FromUmask);

// A failed step of a replacement as HostError::Io under `context`.
std::unexpected<HostError> replace_failure(std::string_view context, const base::ReplaceError& error);

}  // namespace tavrok::host

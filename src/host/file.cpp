/*
 * Forwards whole-file operations to the base toolkit and turns their failures into HostError::Io
 * under the caller's context, so callers here handle a single error type.
 */
#include "host/file.hpp"

namespace tavrok::host {

Result<bool> path_exists(const std::filesystem::path& path, std::string_view context) {
    return with_io_context(base::path_exists(path, base::Links::Follow), context);
}

Result<std::string> read_text_file(const std::filesystem::path& path, std::string_view context) {
    return with_io_context(base::read_file(path), context);
}

// Passes on only the error member of the ReplaceError; the caller's context has to say which
// replacement failed.
std::unexpected<HostError> replace_failure(std::string_view context, const base::ReplaceError& error) {
    return io_failure(context, error.error);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                          std::string_view context, mode_t mode, base::Permissions permissions) {
    auto replaced = base::replace_file(path, base::temporary_sibling(path), content, mode, permissions);
    if (!replaced) return replace_failure(context, replaced.error());
    return {};
}

}  // namespace tavrok::host

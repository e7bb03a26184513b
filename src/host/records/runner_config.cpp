/*
 * Encodes the runner's launch description and loads it back. Loading reads the whole file, parses
 * it to a tree, requires an object, fills the record and only then looks at what follows the
 * value. A failed step ends the load, with a context text telling reading from decoding.
 */
#include "host/records/runner_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/schemas.hpp"

namespace tavrok::host {

namespace {

Result<std::string> read_whole_file(const std::filesystem::path& path, std::string_view context) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error_with_context(context, IoError::last_os_error()));
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the call before it delivered any bytes, so the same read is
            // tried again.
            if (errno == EINTR) continue;
            // Taken before close(), which may overwrite errno.
            const IoError error = IoError::last_os_error();
            ::close(fd);
            return std::unexpected(io_error_with_context(context, error));
        }
        if (n == 0) break;
        // A read may deliver less than the buffer holds; only those n bytes are valid.
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::expected<std::string, JsonError> encode_runner_config(const LibzerpRunnerConfig& config) {
    return json::encode_pretty(config);
}

json::Decoded<LibzerpRunnerConfig> decode_runner_config(std::string_view text) {
    auto tree = json::parse_value(text);
    if (!tree) return std::unexpected(std::move(tree).error());
    const json::DecodeContext ctx(json::Dialect::StoredFile, text);
    // The runner's file is exactly one object: unlike other stored records it has no array form.
    if (!tree->is_object()) {
        return std::unexpected(
            ctx.fail_at(*tree, json::invalid_type(*tree, json::record_description<LibzerpRunnerConfig>())));
    }
    auto config = json::read_record<LibzerpRunnerConfig>(*tree, ctx);
    if (!config) return config;
    // Checked last, so a fault inside the record is reported ahead of text that follows it.
    if (auto trailing = json::check_trailing(text, tree->end()); !trailing) {
        return std::unexpected(trailing.error());
    }
    return config;
}

Result<LibzerpRunnerConfig> load_runner_config(const std::filesystem::path& path) {
    const std::string text = TRY(read_whole_file(path, "reading libzerp runner config"));
    auto config = decode_runner_config(text);
    if (!config)
        return std::unexpected(json_error_with_context("decoding libzerp runner config", config.error()));
    // *config is not a plain local variable, so without the move the record would be copied.
    return std::move(*config);
}

}  // namespace tavrok::host

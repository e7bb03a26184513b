#include "host/identifier.hpp"

#include <fmt/format.h>

namespace tavrok::host {

Result<void> validate_identifier(std::string_view identifier, std::string_view label) {
    if (identifier.empty())
        return std::unexpected(invalid_configuration_error(fmt::format("{} must not be empty", label)));
    for (char c : identifier) {
        // Any byte of a multi-byte character is outside ASCII and so refused like the character.
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_';
        if (!allowed) {
            return std::unexpected(invalid_configuration_error(
                fmt::format("{} may only contain ASCII letters, digits, '-' or '_'", label)));
        }
    }
    return {};
}

}  // namespace tavrok::host

#pragma once

#include <string_view>

#include "host/error.hpp"

namespace tavrok::host {

// Identifiers that become path components (workspace and checkpoint ids) must be non-empty runs of
// ASCII letters, digits, '-' and '_', so that each is exactly one plain path component. `label`
// names the identifier in the message.
Result<void> validate_identifier(std::string_view identifier, std::string_view label);

}  // namespace tavrok::host

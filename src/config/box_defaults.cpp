/*
 * Checks the BOX defaults against their lower bounds and stops at the first one broken;
 * network_enabled needs no check, as both values are valid.
 */
#include "config/box_defaults.hpp"

namespace tavrok::config {

host::Result<void> validate_box_defaults(const BoxDefaults& defaults) {
    using host::invalid_configuration_error;
    if (defaults.cpu_cores < 1)
        return std::unexpected(invalid_configuration_error("cpu_cores must be at least 1"));
    if (defaults.memory_mb < 128)
        return std::unexpected(invalid_configuration_error("memory_mb must be at least 128"));
    if (defaults.max_processes < 1)
        return std::unexpected(invalid_configuration_error("max_processes must be at least 1"));
    // No timeout at all passes; only a present zero is refused, so 1 is the smallest.
    if (defaults.timeout_ms && *defaults.timeout_ms == 0)
        return std::unexpected(
            invalid_configuration_error("timeout_ms must be greater than zero when configured"));
    return {};
}

}  // namespace tavrok::config

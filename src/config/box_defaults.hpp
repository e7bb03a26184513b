#pragma once

// The daemon's BOX defaults: the settings a new BOX starts from and the floors of the maximums
// that the host's capacity offers. Part of the daemon configuration, handed to the BOX service.

#include <cstdint>
#include <optional>

#include "host/error.hpp"

namespace tavrok::config {

struct BoxDefaults {
    std::optional<std::uint64_t> timeout_ms;  // put into every launch request
    std::uint32_t cpu_cores = 1;
    std::uint32_t memory_mb = 128;
    std::uint32_t max_processes = 256;
    bool network_enabled = false;

    bool operator==(const BoxDefaults&) const = default;
};

// "cpu_cores must be at least 1", "memory_mb must be at least 128", "max_processes must be at
// least 1", "timeout_ms must be greater than zero when configured"; first failure wins, as
// InvalidConfiguration.
host::Result<void> validate_box_defaults(const BoxDefaults& defaults);

}  // namespace tavrok::config

#pragma once

// Helpers shared by the BOX service and the daemon's start-up: the clock, the setting range
// checks, the refresh of a BOX's limits against the host, and the registry's start-up pass.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "boxes/capacity.hpp"
#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/records/box_record.hpp"
#include "workspace/workspace_store.hpp"

namespace tavrok::boxes {

using host::BoxRecord;
using host::Result;

// Milliseconds since the Unix epoch; 0 when the clock reads before the epoch.
std::uint64_t now_ms();
std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point time);

// value < min: "{name} must be at least {min}"; else value > max: "{name} cannot exceed {max}"
// (both InvalidConfiguration). The minimum is tested first.
Result<void> check_setting_range_u32(std::string_view name, std::uint32_t value, std::uint32_t max,
                                     std::uint32_t min);
Result<void> check_setting_range_u64(std::string_view name, std::uint64_t value, std::uint64_t max,
                                     std::uint64_t min);

// What a BOX's limits are computed from.
struct LimitInputs {
    BoxDefaults defaults;
    std::filesystem::path state_dir;
    std::uint64_t default_workspace_mib = 128;
    host::IsolationMode isolation_mode = host::IsolationMode::Compat;
    workspace::WorkspaceStore workspaces;
    std::shared_ptr<const HostProbe> probe;
};

// Whether a failure is the file system running out of space (or of the user's quota).
bool is_out_of_space(const host::HostError& error);

// The settings that the record's limits refresh to, with the host measured through `probe`;
// nothing is written. A disk whose size cannot be read counts as the default workspace size.
// Blocking.
host::BoxSettings refreshed_box_settings(const BoxRecord& record, const LimitInputs& inputs,
                                         const HostProbe& probe);

// The record with its settings bound to the host's capacity and its disk; written back only when
// the settings changed, and a failed write is logged, not returned. A disk whose size cannot be
// read counts as the default workspace size. Blocking.
Result<BoxRecord> refresh_box_limits(BoxRecord record, const LimitInputs& inputs);
// The same with the host measured through `probe` instead of the inputs' own probe: a
// HostProbeSnapshot lets the records of one request share one measurement.
Result<BoxRecord> refresh_box_limits(BoxRecord record, const LimitInputs& inputs, const HostProbe& probe);

// The daemon's start-up pass over the registry, before any BOX service exists: creates the
// registry directory, brings every record's settings in line with this host, and turns every
// record left "running" by the previous daemon into "failed". Any error ends the start. Blocking.
Result<void> recover_box_registry(const LimitInputs& inputs);

}  // namespace tavrok::boxes

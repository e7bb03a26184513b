/*
 * Keeps stored BOX records in line with the host, and supplies the clock, range and error checks
 * used around that work. A refresh reads the BOX's disk size, derives the host's ceilings through
 * a HostProbe, bounds the stored settings with them and saves the record if they changed. The
 * start-up pass creates the registry directory, refreshes the records through one shared snapshot
 * and turns those still marked running into failed ones. Writes of refreshed limits are best
 * effort and only logged on failure, while the start-up status change must reach the disk.
 */
#include "boxes/helpers.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "boxes/store.hpp"
#include "host/log_event.hpp"

namespace tavrok::boxes {

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point time) {
    return host::unix_time_ms(time);
}

std::uint64_t now_ms() { return millis_since_epoch(std::chrono::system_clock::now()); }

Result<void> check_setting_range_u64(std::string_view name, std::uint64_t value, std::uint64_t max,
                                     std::uint64_t min) {
    if (value < min)
        return std::unexpected(
            host::invalid_configuration_error(fmt::format("{} must be at least {}", name, min)));
    if (value > max)
        return std::unexpected(
            host::invalid_configuration_error(fmt::format("{} cannot exceed {}", name, max)));
    return {};
}

Result<void> check_setting_range_u32(std::string_view name, std::uint32_t value, std::uint32_t max,
                                     std::uint32_t min) {
    // Widening to 64 bits loses nothing, so both widths share one set of checks and messages.
    return check_setting_range_u64(name, value, max, min);
}

// An error that is not an I/O error has no as_io() and gives false. remove_box depends on this
// answer to decide whether a failed save may be passed over.
bool is_out_of_space(const host::HostError& error) {
    const auto* io = error.as_io();
    return io != nullptr && (io->source.os_error() == ENOSPC || io->source.os_error() == EDQUOT);
}

namespace {

void log_refresh_failure(const BoxRecord& record, const host::HostError& error) {
    host::log_event("box", fmt::format("saving refreshed BOX record failed box_id={} error={}",
                                       record.box_id.hyphenated(), error.text()));
}

}  // namespace

host::BoxSettings refreshed_box_settings(const BoxRecord& record, const LimitInputs& inputs,
                                         const HostProbe& probe) {
    const std::uint64_t disk_mib = workspace::box_workspace_disk_size_mib(inputs.workspaces, record.box_id)
                                       .value_or(inputs.default_workspace_mib);
    // The disk size is read first because it feeds both the ceilings here and the bounding below;
    // both must see the same value.
    const auto capacity = host_capacity(probe, inputs.state_dir, inputs.defaults,
                                        inputs.default_workspace_mib, inputs.isolation_mode, disk_mib);
    return bound_box_settings(record.settings, inputs.defaults, disk_mib, capacity);
}

Result<BoxRecord> refresh_box_limits(BoxRecord record, const LimitInputs& inputs) {
    return refresh_box_limits(std::move(record), inputs, *inputs.probe);
}

Result<BoxRecord> refresh_box_limits(BoxRecord record, const LimitInputs& inputs, const HostProbe& probe) {
    auto settings = refreshed_box_settings(record, inputs, probe);
    // A record without stored settings also compares unequal, so its first refresh fills them in
    // and saves them.
    if (record.settings != settings) {
        record.settings = std::move(settings);
        // The refreshed values are the answer whether or not they reach the disk: the limits
        // follow free space, so a full disk would otherwise make every read fail. The next
        // refresh saves them again.
        if (auto saved = save_box_record(inputs.state_dir, record, Durability::Refresh); !saved)
            log_refresh_failure(record, saved.error());
    }
    return record;
}

void save_refreshed_box_records(std::span<const BoxRecord* const> records, const LimitInputs& inputs) {
    // Results are matched to records by index: saved[i] answers for records[i], so one failed
    // write is logged without hiding the others.
    const auto saved = save_box_records(inputs.state_dir, records, Durability::Refresh);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!saved[i]) log_refresh_failure(*records[i], saved[i].error());
    }
}

Result<void> recover_box_registry(const LimitInputs& inputs) {
    TRY(ensure_box_registry_dir(inputs.state_dir));
    auto records = TRY(list_box_records(inputs.state_dir));
    // The snapshot refers to the inputs' probe rather than owning it, and lets the whole loop
    // share one measurement of the host.
    const HostProbeSnapshot host(*inputs.probe);
    for (auto& record : records) {
        record = TRY(refresh_box_limits(std::move(record), inputs, host));
        if (record.status != host::BoxStatus::Running) continue;
        // The sandbox of the previous daemon cannot be reached any more; the BOX must be started
        // again. active_sandbox_id keeps its stored value until then.
        static constexpr std::string_view kRestarted =
            "daemon restarted while BOX was marked running; start it again";
        record.status = host::BoxStatus::Failed;
        record.last_error = std::string(kRestarted);
        host::log_event("box", fmt::format("marked failed after daemon restart box_id={} error={}",
                                           record.box_id.hyphenated(), kRestarted));
        // Unlike the refresh above, a failure here is returned and ends the pass. Records already
        // turned to failed are skipped by the status test when the pass runs again.
        TRY(save_box_record(inputs.state_dir, record));
    }
    return {};
}

}  // namespace tavrok::boxes

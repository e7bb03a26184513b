#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/json/types.hpp"
#include "host/json/writer.hpp"
#include "host/uuid.hpp"

namespace tavrok::host {

// One numeric limit of a BOX: the value in force and the highest value it may be given. Used with
// u32 (cpu_cores, memory_mb, max_processes) and u64 (fs_size_mib); both fields share the width.
template <typename T>
struct BoxNumericSetting {
    T current{};
    T max{};

    bool operator==(const BoxNumericSetting&) const = default;
};

// The networking limit: whether it is on, and whether the BOX may have it on at all.
struct BoxBooleanSetting {
    bool current = false;
    bool max = false;

    bool operator==(const BoxBooleanSetting&) const = default;
};

// The limits of one BOX.
struct BoxSettings {
    BoxNumericSetting<std::uint32_t> cpu_cores;
    BoxNumericSetting<std::uint32_t> memory_mb;
    BoxNumericSetting<std::uint64_t> fs_size_mib;
    BoxNumericSetting<std::uint32_t> max_processes;
    BoxBooleanSetting network_enabled;

    bool operator==(const BoxSettings&) const = default;
};

// What a running BOX uses now.
struct BoxRuntimeUsage {
    std::uint32_t cpu_millicores = 0;
    std::uint64_t memory_used_mib = 0;
    std::uint64_t fs_used_mib = 0;
    std::uint32_t process_count = 0;

    bool operator==(const BoxRuntimeUsage&) const = default;
};

// The variants of BoxSettingValue: each names the BoxSettings field it changes and carries the
// new current value only.
namespace box_setting_value {

struct CpuCores {
    std::uint32_t value = 0;
    bool operator==(const CpuCores&) const = default;
};
struct MemoryMb {
    std::uint32_t value = 0;
    bool operator==(const MemoryMb&) const = default;
};
struct FsSizeMib {
    std::uint64_t value = 0;
    bool operator==(const FsSizeMib&) const = default;
};
struct MaxProcesses {
    std::uint32_t value = 0;
    bool operator==(const MaxProcesses&) const = default;
};
struct NetworkEnabled {
    bool value = false;
    bool operator==(const NetworkEnabled&) const = default;
};

}  // namespace box_setting_value

// One requested change of one limit, tagged by "setting" with the new value under "value".
using BoxSettingValue =
    std::variant<box_setting_value::CpuCores, box_setting_value::MemoryMb, box_setting_value::FsSizeMib,
                 box_setting_value::MaxProcesses, box_setting_value::NetworkEnabled>;

// Stored and reported state of one BOX.
struct BoxRecord {
    Uuid box_id;
    std::optional<std::string> name;
    BoxStatus status = BoxStatus::Created;
    std::optional<BoxSettings> settings;
    std::optional<BoxRuntimeUsage> runtime_usage;
    std::filesystem::path workspace_path;
    std::optional<Uuid> active_sandbox_id;
    std::uint64_t created_at_ms = 0;
    std::optional<std::uint64_t> last_start_at_ms;
    std::optional<std::uint64_t> last_stop_at_ms;
    std::optional<std::string> last_error;

    bool operator==(const BoxRecord&) const = default;
};

// Whether some record in the list has the given BOX id.
bool contains_box(std::span<const BoxRecord> records, const Uuid& box_id);

// Readers straight from a stored text (every refusal positioned).
json::Decoded<BoxRecord> decode_box_record(std::string_view text);
json::Decoded<BoxSettings> deserialize_box_settings(std::string_view text);
json::Decoded<BoxRuntimeUsage> deserialize_box_runtime_usage(std::string_view text);

// The registry file form (pretty) or the BOX API form (compact). Fails only on a workspace path
// that is not UTF-8.
std::expected<std::string, JsonError> encode_box_record(const BoxRecord& record, json::Layout layout);

}  // namespace tavrok::host

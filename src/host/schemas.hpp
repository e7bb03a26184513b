/*
 * Describes the host's enums and records to the generic JSON codec as compile-time data, found by
 * specializing its templates for each type. An enum lists its texts, a record lists its name and
 * the key of each member, and BoxSettingValue adds a tag that selects an alternative. Nested
 * members are handled through the schema of their own type, so a checkpoint record reaches
 * WorkspaceChange and FileKind without naming them. ExecStatus instead has hand-written read and
 * write functions. A specialization must be declared before the codec is first used with its type,
 * so encoding and decoding units include this header first.
 */
#pragma once

// The JSON forms of the host's enums and records. Only the translation units that encode or
// decode them include this; everyone else sees the plain types and the functions of their headers.

#include <array>
#include <string_view>
#include <tuple>

#include "host/enums.hpp"
#include "host/json/codec.hpp"
#include "host/records/box_record.hpp"
#include "host/records/checkpoint.hpp"
#include "host/records/credentials.hpp"
#include "host/records/file_records.hpp"
#include "host/records/runner_config.hpp"

namespace tavrok::host::json {

// ---------------------------------------------------------------------------------------------
// Enums.

template <>
struct EnumSchema<ExecStream> {
    // The array holds texts only, so position is what ties a text to its enumerator; reordering
    // either side alone would give values the wrong text. The stated size catches a surplus text
    // at compile time, but one too few compiles and leaves an empty text at the end.
    static constexpr std::array<std::string_view, 2> tags{"stdout", "stderr"};
};
template <>
struct EnumSchema<ShellTarget> {
    static constexpr std::array<std::string_view, 2> tags{"bash", "python"};
};
// Serves both FileNode's kind and the optional kind_after of a change.
template <>
struct EnumSchema<FileKind> {
    static constexpr std::array<std::string_view, 3> tags{"file", "directory", "symlink"};
};
// diff_workspace_snapshots produces all four. A path in only one snapshot is added or deleted; for
// a path in both, a different kind gives type_changed, whatever else differs, and modified is left
// for an equal kind with another size, digest or target.
template <>
struct EnumSchema<ChangeKind> {
    static constexpr std::array<std::string_view, 4> tags{"added", "modified", "deleted", "type_changed"};
};
template <>
struct EnumSchema<RestoreMode> {
    static constexpr std::array<std::string_view, 2> tags{"rollback", "replace"};
};
template <>
struct EnumSchema<IsolationMode> {
    static constexpr std::array<std::string_view, 2> tags{"compat", "secure"};
};
template <>
struct EnumSchema<KernelFormat> {
    // Mixed case, unlike the lower-case texts of the other enums here; the runner's file holds
    // them in this spelling.
    static constexpr std::array<std::string_view, 6> tags{"Raw",      "Elf",     "PeGz",
                                                          "ImageBz2", "ImageGz", "ImageZstd"};
};
template <>
struct EnumSchema<BoxStatus> {
    static constexpr std::array<std::string_view, 5> tags{"created", "running", "stopped", "failed",
                                                          "removing"};
};

// "success", {"exit_code": n}, "timeout", "killed".
template <>
struct JsonCodec<ExecStatus> {
    // A plain enum schema has no place for the number that goes with exit_code, hence a codec of
    // its own: an exit with 3 is {"exit_code": 3}, while a timeout is the bare string "timeout".
    static constexpr std::array<std::string_view, 4> tags{"success", "exit_code", "timeout", "killed"};
    static void write(JsonWriter& w, const ExecStatus& status);
    static Decoded<ExecStatus> read(const JsonValue& v, const DecodeContext& ctx);
};

// ---------------------------------------------------------------------------------------------
// Workspace files.

template <>
struct RecordSchema<FileNode> {
    // Used to describe the type, as in the message for a value of the wrong JSON type; it is not a
    // key in the JSON.
    static constexpr std::string_view name = "FileNode";
    // Each entry binds a member, given as a template argument, to its key. Renaming the member
    // breaks the build here but leaves the key alone. A member missing from the list is not a
    // compile error: it would be neither written nor read, and would keep its initial value after
    // decoding.
    static constexpr auto fields = std::make_tuple(
        field<&FileNode::path>("path"), field<&FileNode::kind>("kind"), field<&FileNode::size>("size"),
        field<&FileNode::digest>("digest"), field<&FileNode::target>("target"));
};

template <>
struct RecordSchema<ReadFileResult> {
    static constexpr std::string_view name = "ReadFileResult";
    // Nothing here picks a form for the bytes of data; that follows from the member's type.
    static constexpr auto fields =
        std::make_tuple(field<&ReadFileResult::path>("path"), field<&ReadFileResult::data>("data"),
                        field<&ReadFileResult::truncated>("truncated"));
};

template <>
struct RecordSchema<WorkspaceChange> {
    static constexpr std::string_view name = "WorkspaceChange";
    // The two kinds use different enums: a symbolic link replaced by a regular file has kind
    // "type_changed" and kind_after "file".
    static constexpr auto fields =
        std::make_tuple(field<&WorkspaceChange::path>("path"), field<&WorkspaceChange::kind>("kind"),
                        field<&WorkspaceChange::kind_after>("kind_after"));
};

// ---------------------------------------------------------------------------------------------
// BOX records.

// Both widths describe themselves as "struct BoxNumericSetting".
template <typename T>
struct RecordSchema<BoxNumericSetting<T>> {
    static constexpr std::string_view name = "BoxNumericSetting";
    // The number's range follows T: 5000000000 fits the 64-bit fs_size_mib but not the 32-bit
    // memory_mb. Keeping current within max is not part of the JSON form.
    static constexpr auto fields = std::make_tuple(field<&BoxNumericSetting<T>::current>("current"),
                                                   field<&BoxNumericSetting<T>::max>("max"));
};

template <>
struct RecordSchema<BoxBooleanSetting> {
    static constexpr std::string_view name = "BoxBooleanSetting";
    // max is a boolean too: a BOX that may have networking but has it off is {"current": false,
    // "max": true}.
    static constexpr auto fields =
        std::make_tuple(field<&BoxBooleanSetting::current>("current"), field<&BoxBooleanSetting::max>("max"));
};

template <>
struct RecordSchema<BoxSettings> {
    static constexpr std::string_view name = "BoxSettings";
    // Each value is an object of its own, such as "cpu_cores": {"current": 2, "max": 4}. The same
    // five keys serve as tags of BoxSettingValue, so a key renamed here must be renamed there as
    // well.
    static constexpr auto fields = std::make_tuple(
        field<&BoxSettings::cpu_cores>("cpu_cores"), field<&BoxSettings::memory_mb>("memory_mb"),
        field<&BoxSettings::fs_size_mib>("fs_size_mib"), field<&BoxSettings::max_processes>("max_processes"),
        field<&BoxSettings::network_enabled>("network_enabled"));
};

template <>
struct RecordSchema<BoxRuntimeUsage> {
    static constexpr std::string_view name = "BoxRuntimeUsage";
    // cpu_millicores counts thousandths of a core, so one and a half busy cores read as 1500,
    // while the cpu_cores limit counts whole cores; convert before comparing them.
    static constexpr auto fields =
        std::make_tuple(field<&BoxRuntimeUsage::cpu_millicores>("cpu_millicores"),
                        field<&BoxRuntimeUsage::memory_used_mib>("memory_used_mib"),
                        field<&BoxRuntimeUsage::fs_used_mib>("fs_used_mib"),
                        field<&BoxRuntimeUsage::process_count>("process_count"));
};

template <>
struct RecordSchema<box_setting_value::CpuCores> {
    static constexpr std::string_view name = "BoxSettingValue::CpuCores";
    // Marks the record as one alternative of BoxSettingValue rather than a record that stands
    // alone; the tag comes from the MessageSchema below, so only the value is listed as a field.
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&box_setting_value::CpuCores::value>("value"));
};
template <>
struct RecordSchema<box_setting_value::MemoryMb> {
    static constexpr std::string_view name = "BoxSettingValue::MemoryMb";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&box_setting_value::MemoryMb::value>("value"));
};
template <>
struct RecordSchema<box_setting_value::FsSizeMib> {
    static constexpr std::string_view name = "BoxSettingValue::FsSizeMib";
    static constexpr bool is_variant = true;
    // The only alternative with a 64-bit value, matching the width of the limit it changes.
    static constexpr auto fields = std::make_tuple(field<&box_setting_value::FsSizeMib::value>("value"));
};
template <>
struct RecordSchema<box_setting_value::MaxProcesses> {
    static constexpr std::string_view name = "BoxSettingValue::MaxProcesses";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&box_setting_value::MaxProcesses::value>("value"));
};
template <>
struct RecordSchema<box_setting_value::NetworkEnabled> {
    static constexpr std::string_view name = "BoxSettingValue::NetworkEnabled";
    static constexpr bool is_variant = true;
    // Takes a boolean where the other alternatives take a number.
    static constexpr auto fields = std::make_tuple(field<&box_setting_value::NetworkEnabled::value>("value"));
};

// The tag texts are the BoxSettings field names, in variant index order.
template <>
struct MessageSchema<BoxSettingValue> {
    static constexpr std::string_view name = "BoxSettingValue";
    static constexpr std::string_view tag_key = "setting";
    // A request for four cores is {"setting": "cpu_cores", "value": 4}: the text at index 0
    // selects CpuCores, whose own schema covers the value. Reordering the variant means reordering
    // this list. Three alternatives share a 32-bit value, so a mix-up among them would still
    // compile and change the wrong limit.
    static constexpr std::array<std::string_view, 5> tags{"cpu_cores", "memory_mb", "fs_size_mib",
                                                          "max_processes", "network_enabled"};
};

// In a BOX API message an array that ends before name, settings or runtime_usage leaves them none.
template <>
struct RecordSchema<BoxRecord> {
    static constexpr std::string_view name = "BoxRecord";
    // In the array form the position replaces the key, so this order is part of the format: box_id
    // comes first, status third and last_error eleventh. Inserting or moving an entry shifts the
    // meaning of the elements after it. The later optional fields, from active_sandbox_id on, do
    // not carry the array flag.
    static constexpr auto fields = std::make_tuple(
        field<&BoxRecord::box_id>("box_id"), field<&BoxRecord::name>("name", kArrayDefault),
        field<&BoxRecord::status>("status"), field<&BoxRecord::settings>("settings", kArrayDefault),
        field<&BoxRecord::runtime_usage>("runtime_usage", kArrayDefault),
        field<&BoxRecord::workspace_path>("workspace_path"),
        field<&BoxRecord::active_sandbox_id>("active_sandbox_id"),
        field<&BoxRecord::created_at_ms>("created_at_ms"),
        field<&BoxRecord::last_start_at_ms>("last_start_at_ms"),
        field<&BoxRecord::last_stop_at_ms>("last_stop_at_ms"), field<&BoxRecord::last_error>("last_error"));
};

// ---------------------------------------------------------------------------------------------
// Checkpoints.

template <>
struct RecordSchema<WorkspaceCheckpointSummary> {
    static constexpr std::string_view name = "WorkspaceCheckpointSummary";
    // metadata is the only field in this header with both flags, so it may be missing from an
    // object as well as cut off in an array. The optional name has neither flag.
    static constexpr auto fields = std::make_tuple(
        field<&WorkspaceCheckpointSummary::checkpoint_id>("checkpoint_id"),
        field<&WorkspaceCheckpointSummary::workspace_id>("workspace_id"),
        field<&WorkspaceCheckpointSummary::name>("name"),
        field<&WorkspaceCheckpointSummary::metadata>("metadata", kDefaultWhenMissing | kArrayDefault),
        field<&WorkspaceCheckpointSummary::created_at_ms>("created_at_ms"));
};

template <>
struct RecordSchema<WorkspaceCheckpointRecord> {
    static constexpr std::string_view name = "WorkspaceCheckpointRecord";
    // The summary stays nested under its own key, so the id is found at summary, then
    // checkpoint_id, not at the top level. The order of changes is kept as the vector has it.
    static constexpr auto fields =
        std::make_tuple(field<&WorkspaceCheckpointRecord::summary>("summary"),
                        field<&WorkspaceCheckpointRecord::source_checkpoint_id>("source_checkpoint_id"),
                        field<&WorkspaceCheckpointRecord::changes>("changes"));
};

template <>
struct RecordSchema<WorkspaceLineageHead> {
    static constexpr std::string_view name = "WorkspaceLineageHead";
    // The member is optional, so a lineage that has no head yet can still be expressed.
    static constexpr auto fields =
        std::make_tuple(field<&WorkspaceLineageHead::head_checkpoint_id>("head_checkpoint_id"));
};

// ---------------------------------------------------------------------------------------------
// Credentials.

template <>
struct RecordSchema<AdminRecord> {
    static constexpr std::string_view name = "AdminRecord";
    // token_hash is the text hash_token returns. The clear token has no key here, so it cannot be
    // recovered from a stored registry.
    static constexpr auto fields = std::make_tuple(
        field<&AdminRecord::admin_uuid>("admin_uuid"), field<&AdminRecord::token_hash>("token_hash"),
        field<&AdminRecord::active>("active"), field<&AdminRecord::created_at_ms>("created_at_ms"),
        field<&AdminRecord::updated_at_ms>("updated_at_ms"));
};

template <>
struct RecordSchema<AdminRegistry> {
    static constexpr std::string_view name = "AdminRegistry";
    // The member's initial 1 serves registries built in code; version carries no flag here that
    // would supply a default when the key is missing.
    static constexpr auto fields =
        std::make_tuple(field<&AdminRegistry::version>("version"), field<&AdminRegistry::admins>("admins"));
};

template <>
struct RecordSchema<BoxCredentialRecord> {
    static constexpr std::string_view name = "BoxCredentialRecord";
    // The shape matches AdminRecord except for the identity key, box_id in place of admin_uuid.
    static constexpr auto fields = std::make_tuple(
        field<&BoxCredentialRecord::box_id>("box_id"), field<&BoxCredentialRecord::token_hash>("token_hash"),
        field<&BoxCredentialRecord::active>("active"),
        field<&BoxCredentialRecord::created_at_ms>("created_at_ms"),
        field<&BoxCredentialRecord::updated_at_ms>("updated_at_ms"));
};

template <>
struct RecordSchema<BoxCredentialRegistry> {
    static constexpr std::string_view name = "BoxCredentialRegistry";
    // The list under "boxes" holds credential records, not BoxRecord values.
    static constexpr auto fields = std::make_tuple(field<&BoxCredentialRegistry::version>("version"),
                                                   field<&BoxCredentialRegistry::boxes>("boxes"));
};

template <>
struct RecordSchema<AdminCredentialBundle> {
    static constexpr std::string_view name = "AdminCredentialBundle";
    // Holds the clear token where AdminRecord holds its digest, so text encoded from this type is
    // itself a credential.
    static constexpr auto fields = std::make_tuple(field<&AdminCredentialBundle::admin_uuid>("admin_uuid"),
                                                   field<&AdminCredentialBundle::admin_token>("admin_token"),
                                                   field<&AdminCredentialBundle::endpoint>("endpoint"));
};

template <>
struct RecordSchema<BoxCredentialBundle> {
    static constexpr std::string_view name = "BoxCredentialBundle";
    static constexpr auto fields = std::make_tuple(field<&BoxCredentialBundle::box_id>("box_id"),
                                                   field<&BoxCredentialBundle::box_token>("box_token"),
                                                   field<&BoxCredentialBundle::endpoint>("endpoint"));
};

template <>
struct RecordSchema<UserConfig> {
    static constexpr std::string_view name = "UserConfig";
    // These are the keys of AdminCredentialBundle with version added in front.
    static constexpr auto fields = std::make_tuple(
        field<&UserConfig::version>("version"), field<&UserConfig::admin_uuid>("admin_uuid"),
        field<&UserConfig::admin_token>("admin_token"), field<&UserConfig::endpoint>("endpoint"));
};

// ---------------------------------------------------------------------------------------------
// Runner configuration.

template <>
struct RecordSchema<LibzerpRunnerConfig> {
    using C = LibzerpRunnerConfig;
    static constexpr std::string_view name = "LibzerpRunnerConfig";
    // One entry for each of the 19 members. A new launch option must be added here as well as to
    // the struct; otherwise the daemon's value would never reach the runner, which would see the
    // initial value instead, such as 0 for a limit. The enum members use the texts listed above,
    // and firmware is the only optional entry.
    static constexpr auto fields = std::make_tuple(
        field<&C::kernel_image>("kernel_image"), field<&C::kernel_format>("kernel_format"),
        field<&C::rootfs_image>("rootfs_image"), field<&C::workspace_image>("workspace_image"),
        field<&C::runtime_dir>("runtime_dir"), field<&C::console_output_path>("console_output_path"),
        field<&C::firmware>("firmware"), field<&C::guest_agent_path>("guest_agent_path"),
        field<&C::cpu_cores>("cpu_cores"), field<&C::memory_mb>("memory_mb"),
        field<&C::tmpfs_mib>("tmpfs_mib"), field<&C::max_processes>("max_processes"),
        field<&C::network_enabled>("network_enabled"), field<&C::guest_uid>("guest_uid"),
        field<&C::guest_gid>("guest_gid"), field<&C::guest_vsock_port>("guest_vsock_port"),
        field<&C::vsock_socket>("vsock_socket"), field<&C::isolation_mode>("isolation_mode"),
        field<&C::runner_log_limit_bytes>("runner_log_limit_bytes"));
};

}  // namespace tavrok::host::json

#pragma once

// BOX requests: everything a client asks of the daemon once its connection is authenticated.
// A request travels under the key "request" of ClientMessage::Request; every variant starts with
// the client's own request_id, which the daemon echoes in the events that answer it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/enums.hpp"
#include "host/json/codec.hpp"
#include "host/records/box_record.hpp"
#include "host/uuid.hpp"

namespace tavrok::protocol {

using host::BoxSettingValue;
using host::RestoreMode;
using host::ShellTarget;
using host::Uuid;
using host::json::StringMap;

namespace box_request {

struct Ping {
    std::string request_id;
    bool operator==(const Ping&) const = default;
};
struct ListBoxes {
    std::string request_id;
    bool operator==(const ListBoxes&) const = default;
};
struct GetBox {
    std::string request_id;
    Uuid box_id;
    bool operator==(const GetBox&) const = default;
};
struct NewBox {
    std::string request_id;
    bool operator==(const NewBox&) const = default;
};
struct StartBox {
    std::string request_id;
    Uuid box_id;
    bool operator==(const StartBox&) const = default;
};
struct StopBox {
    std::string request_id;
    Uuid box_id;
    bool operator==(const StopBox&) const = default;
};
struct RemoveBox {
    std::string request_id;
    Uuid box_id;
    bool operator==(const RemoveBox&) const = default;
};
struct SetBoxSetting {
    std::string request_id;
    Uuid box_id;
    BoxSettingValue value;
    bool operator==(const SetBoxSetting&) const = default;
};
struct ExecBash {
    std::string request_id;
    Uuid box_id;
    std::string command;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> kill_grace_ms;
    bool operator==(const ExecBash&) const = default;
};
struct ExecPython {
    std::string request_id;
    Uuid box_id;
    std::vector<std::string> args;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> kill_grace_ms;
    bool operator==(const ExecPython&) const = default;
};
struct OpenShell {
    std::string request_id;
    Uuid box_id;
    ShellTarget target = ShellTarget::Bash;
    bool operator==(const OpenShell&) const = default;
};
// data is the base64 text as received; the daemon decodes it when it serves the request.
struct ShellInput {
    std::string request_id;
    Uuid shell_id;
    std::string data;
    bool operator==(const ShellInput&) const = default;
};
struct ResizeShell {
    std::string request_id;
    Uuid shell_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const ResizeShell&) const = default;
};
struct CloseShell {
    std::string request_id;
    Uuid shell_id;
    bool operator==(const CloseShell&) const = default;
};
struct FsList {
    std::string request_id;
    Uuid box_id;
    std::string path;
    bool operator==(const FsList&) const = default;
};
struct FsRead {
    std::string request_id;
    Uuid box_id;
    std::string path;
    std::uint64_t limit = 0;
    bool operator==(const FsRead&) const = default;
};
// data is the base64 text as received, like ShellInput's.
struct FsWrite {
    std::string request_id;
    Uuid box_id;
    std::string path;
    std::string data;
    bool create_parents = false;
    bool operator==(const FsWrite&) const = default;
};
struct FsMkdir {
    std::string request_id;
    Uuid box_id;
    std::string path;
    bool recursive = false;
    bool operator==(const FsMkdir&) const = default;
};
struct FsRemove {
    std::string request_id;
    Uuid box_id;
    std::string path;
    bool recursive = false;
    bool operator==(const FsRemove&) const = default;
};
struct CheckpointCreate {
    std::string request_id;
    Uuid box_id;
    std::optional<std::string> name;
    StringMap metadata;
    bool operator==(const CheckpointCreate&) const = default;
};
struct CheckpointList {
    std::string request_id;
    Uuid box_id;
    bool operator==(const CheckpointList&) const = default;
};
// checkpoint_id is plain text, not a UUID: the daemon takes it unchanged.
struct CheckpointRestore {
    std::string request_id;
    Uuid box_id;
    std::string checkpoint_id;
    RestoreMode mode = RestoreMode::Rollback;
    bool operator==(const CheckpointRestore&) const = default;
};
struct CheckpointFork {
    std::string request_id;
    Uuid box_id;
    std::string checkpoint_id;
    std::optional<std::string> new_box_name;
    bool operator==(const CheckpointFork&) const = default;
};
struct CheckpointDelete {
    std::string request_id;
    Uuid box_id;
    std::string checkpoint_id;
    bool operator==(const CheckpointDelete&) const = default;
};
struct ShutdownDaemon {
    std::string request_id;
    bool operator==(const ShutdownDaemon&) const = default;
};
struct AdminAdd {
    std::string request_id;
    bool operator==(const AdminAdd&) const = default;
};
struct BoxIssueCredentials {
    std::string request_id;
    Uuid box_id;
    bool operator==(const BoxIssueCredentials&) const = default;
};
struct AdminRemoveMe {
    std::string request_id;
    bool operator==(const AdminRemoveMe&) const = default;
};

}  // namespace box_request

// The alternatives are in declaration order: a nested request may name its variant by this index.
using BoxRequest =
    std::variant<box_request::Ping, box_request::ListBoxes, box_request::GetBox, box_request::NewBox,
                 box_request::StartBox, box_request::StopBox, box_request::RemoveBox,
                 box_request::SetBoxSetting, box_request::ExecBash, box_request::ExecPython,
                 box_request::OpenShell, box_request::ShellInput, box_request::ResizeShell,
                 box_request::CloseShell, box_request::FsList, box_request::FsRead, box_request::FsWrite,
                 box_request::FsMkdir, box_request::FsRemove, box_request::CheckpointCreate,
                 box_request::CheckpointList, box_request::CheckpointRestore, box_request::CheckpointFork,
                 box_request::CheckpointDelete, box_request::ShutdownDaemon, box_request::AdminAdd,
                 box_request::BoxIssueCredentials, box_request::AdminRemoveMe>;

}  // namespace tavrok::protocol

namespace tavrok::host::json {

template <>
struct RecordSchema<protocol::box_request::Ping> {
    static constexpr std::string_view name = "BoxRequest::Ping";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::Ping::request_id>("request_id"));
};
template <>
struct RecordSchema<protocol::box_request::ListBoxes> {
    static constexpr std::string_view name = "BoxRequest::ListBoxes";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::ListBoxes::request_id>("request_id"));
};
template <>
struct RecordSchema<protocol::box_request::GetBox> {
    static constexpr std::string_view name = "BoxRequest::GetBox";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::GetBox::request_id>("request_id"),
                        field<&protocol::box_request::GetBox::box_id>("box_id"));
};
template <>
struct RecordSchema<protocol::box_request::NewBox> {
    static constexpr std::string_view name = "BoxRequest::NewBox";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::NewBox::request_id>("request_id"));
};
template <>
struct RecordSchema<protocol::box_request::StartBox> {
    static constexpr std::string_view name = "BoxRequest::StartBox";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::StartBox::request_id>("request_id"),
                        field<&protocol::box_request::StartBox::box_id>("box_id"));
};
template <>
struct RecordSchema<protocol::box_request::StopBox> {
    static constexpr std::string_view name = "BoxRequest::StopBox";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::StopBox::request_id>("request_id"),
                        field<&protocol::box_request::StopBox::box_id>("box_id"));
};
template <>
struct RecordSchema<protocol::box_request::RemoveBox> {
    static constexpr std::string_view name = "BoxRequest::RemoveBox";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::RemoveBox::request_id>("request_id"),
                        field<&protocol::box_request::RemoveBox::box_id>("box_id"));
};
template <>
struct RecordSchema<protocol::box_request::SetBoxSetting> {
    static constexpr std::string_view name = "BoxRequest::SetBoxSetting";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::SetBoxSetting::request_id>("request_id"),
                        field<&protocol::box_request::SetBoxSetting::box_id>("box_id"),
                        field<&protocol::box_request::SetBoxSetting::value>("value"));
};
template <>
struct RecordSchema<protocol::box_request::ExecBash> {
    static constexpr std::string_view name = "BoxRequest::ExecBash";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::ExecBash::request_id>("request_id"),
                        field<&protocol::box_request::ExecBash::box_id>("box_id"),
                        field<&protocol::box_request::ExecBash::command>("command"),
                        field<&protocol::box_request::ExecBash::timeout_ms>("timeout_ms"),
                        field<&protocol::box_request::ExecBash::kill_grace_ms>("kill_grace_ms"));
};
template <>
struct RecordSchema<protocol::box_request::ExecPython> {
    static constexpr std::string_view name = "BoxRequest::ExecPython";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::ExecPython::request_id>("request_id"),
                        field<&protocol::box_request::ExecPython::box_id>("box_id"),
                        field<&protocol::box_request::ExecPython::args>("args"),
                        field<&protocol::box_request::ExecPython::timeout_ms>("timeout_ms"),
                        field<&protocol::box_request::ExecPython::kill_grace_ms>("kill_grace_ms"));
};
template <>
struct RecordSchema<protocol::box_request::OpenShell> {
    static constexpr std::string_view name = "BoxRequest::OpenShell";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::OpenShell::request_id>("request_id"),
                        field<&protocol::box_request::OpenShell::box_id>("box_id"),
                        field<&protocol::box_request::OpenShell::target>("target"));
};
template <>
struct RecordSchema<protocol::box_request::ShellInput> {
    static constexpr std::string_view name = "BoxRequest::ShellInput";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::ShellInput::request_id>("request_id"),
                        field<&protocol::box_request::ShellInput::shell_id>("shell_id"),
                        field<&protocol::box_request::ShellInput::data>("data"));
};
template <>
struct RecordSchema<protocol::box_request::ResizeShell> {
    static constexpr std::string_view name = "BoxRequest::ResizeShell";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::ResizeShell::request_id>("request_id"),
                        field<&protocol::box_request::ResizeShell::shell_id>("shell_id"),
                        field<&protocol::box_request::ResizeShell::cols>("cols"),
                        field<&protocol::box_request::ResizeShell::rows>("rows"));
};
template <>
struct RecordSchema<protocol::box_request::CloseShell> {
    static constexpr std::string_view name = "BoxRequest::CloseShell";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::CloseShell::request_id>("request_id"),
                        field<&protocol::box_request::CloseShell::shell_id>("shell_id"));
};
template <>
struct RecordSchema<protocol::box_request::FsList> {
    static constexpr std::string_view name = "BoxRequest::FsList";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::FsList::request_id>("request_id"),
                        field<&protocol::box_request::FsList::box_id>("box_id"),
                        field<&protocol::box_request::FsList::path>("path"));
};
template <>
struct RecordSchema<protocol::box_request::FsRead> {
    static constexpr std::string_view name = "BoxRequest::FsRead";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::FsRead::request_id>("request_id"),
                        field<&protocol::box_request::FsRead::box_id>("box_id"),
                        field<&protocol::box_request::FsRead::path>("path"),
                        field<&protocol::box_request::FsRead::limit>("limit"));
};
template <>
struct RecordSchema<protocol::box_request::FsWrite> {
    static constexpr std::string_view name = "BoxRequest::FsWrite";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::FsWrite::request_id>("request_id"),
                        field<&protocol::box_request::FsWrite::box_id>("box_id"),
                        field<&protocol::box_request::FsWrite::path>("path"),
                        field<&protocol::box_request::FsWrite::data>("data"),
                        field<&protocol::box_request::FsWrite::create_parents>("create_parents"));
};
template <>
struct RecordSchema<protocol::box_request::FsMkdir> {
    static constexpr std::string_view name = "BoxRequest::FsMkdir";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::FsMkdir::request_id>("request_id"),
                        field<&protocol::box_request::FsMkdir::box_id>("box_id"),
                        field<&protocol::box_request::FsMkdir::path>("path"),
                        field<&protocol::box_request::FsMkdir::recursive>("recursive"));
};
template <>
struct RecordSchema<protocol::box_request::FsRemove> {
    static constexpr std::string_view name = "BoxRequest::FsRemove";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::FsRemove::request_id>("request_id"),
                        field<&protocol::box_request::FsRemove::box_id>("box_id"),
                        field<&protocol::box_request::FsRemove::path>("path"),
                        field<&protocol::box_request::FsRemove::recursive>("recursive"));
};
// metadata is required here (a client with nothing to say sends {}), unlike in a stored summary.
template <>
struct RecordSchema<protocol::box_request::CheckpointCreate> {
    static constexpr std::string_view name = "BoxRequest::CheckpointCreate";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::CheckpointCreate::request_id>("request_id"),
                        field<&protocol::box_request::CheckpointCreate::box_id>("box_id"),
                        field<&protocol::box_request::CheckpointCreate::name>("name"),
                        field<&protocol::box_request::CheckpointCreate::metadata>("metadata"));
};
template <>
struct RecordSchema<protocol::box_request::CheckpointList> {
    static constexpr std::string_view name = "BoxRequest::CheckpointList";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::CheckpointList::request_id>("request_id"),
                        field<&protocol::box_request::CheckpointList::box_id>("box_id"));
};
template <>
struct RecordSchema<protocol::box_request::CheckpointRestore> {
    static constexpr std::string_view name = "BoxRequest::CheckpointRestore";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::CheckpointRestore::request_id>("request_id"),
                        field<&protocol::box_request::CheckpointRestore::box_id>("box_id"),
                        field<&protocol::box_request::CheckpointRestore::checkpoint_id>("checkpoint_id"),
                        field<&protocol::box_request::CheckpointRestore::mode>("mode"));
};
template <>
struct RecordSchema<protocol::box_request::CheckpointFork> {
    static constexpr std::string_view name = "BoxRequest::CheckpointFork";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::CheckpointFork::request_id>("request_id"),
                        field<&protocol::box_request::CheckpointFork::box_id>("box_id"),
                        field<&protocol::box_request::CheckpointFork::checkpoint_id>("checkpoint_id"),
                        field<&protocol::box_request::CheckpointFork::new_box_name>("new_box_name"));
};
template <>
struct RecordSchema<protocol::box_request::CheckpointDelete> {
    static constexpr std::string_view name = "BoxRequest::CheckpointDelete";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::CheckpointDelete::request_id>("request_id"),
                        field<&protocol::box_request::CheckpointDelete::box_id>("box_id"),
                        field<&protocol::box_request::CheckpointDelete::checkpoint_id>("checkpoint_id"));
};
template <>
struct RecordSchema<protocol::box_request::ShutdownDaemon> {
    static constexpr std::string_view name = "BoxRequest::ShutdownDaemon";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::ShutdownDaemon::request_id>("request_id"));
};
template <>
struct RecordSchema<protocol::box_request::AdminAdd> {
    static constexpr std::string_view name = "BoxRequest::AdminAdd";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::AdminAdd::request_id>("request_id"));
};
template <>
struct RecordSchema<protocol::box_request::BoxIssueCredentials> {
    static constexpr std::string_view name = "BoxRequest::BoxIssueCredentials";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::BoxIssueCredentials::request_id>("request_id"),
                        field<&protocol::box_request::BoxIssueCredentials::box_id>("box_id"));
};
template <>
struct RecordSchema<protocol::box_request::AdminRemoveMe> {
    static constexpr std::string_view name = "BoxRequest::AdminRemoveMe";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::AdminRemoveMe::request_id>("request_id"));
};

template <>
struct MessageSchema<protocol::BoxRequest> {
    static constexpr std::string_view name = "BoxRequest";
    static constexpr std::string_view tag_key = "type";
    static constexpr std::array<std::string_view, 28> tags{"ping",
                                                           "list_boxes",
                                                           "get_box",
                                                           "new_box",
                                                           "start_box",
                                                           "stop_box",
                                                           "remove_box",
                                                           "set_box_setting",
                                                           "exec_bash",
                                                           "exec_python",
                                                           "open_shell",
                                                           "shell_input",
                                                           "resize_shell",
                                                           "close_shell",
                                                           "fs_list",
                                                           "fs_read",
                                                           "fs_write",
                                                           "fs_mkdir",
                                                           "fs_remove",
                                                           "checkpoint_create",
                                                           "checkpoint_list",
                                                           "checkpoint_restore",
                                                           "checkpoint_fork",
                                                           "checkpoint_delete",
                                                           "shutdown_daemon",
                                                           "admin_add",
                                                           "box_issue_credentials",
                                                           "admin_remove_me"};
};

}  // namespace tavrok::host::json

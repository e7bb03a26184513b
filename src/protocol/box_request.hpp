/*
 * Gives each client operation a plain struct with just the fields it needs and joins them in one
 * variant, so a BoxRequest holds one operation at a time. The structs carry data and no behaviour;
 * their defaulted equality compares every member, and the variant's equality also compares which
 * alternative is held. Requests about a box name it by box_id, while those that follow an opened
 * shell carry its shell_id instead. Optional fields keep "not given" apart from zero or empty
 * text.
 */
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
#include "host/json/types.hpp"
#include "host/records/box_record.hpp"
#include "host/uuid.hpp"

namespace tavrok::protocol {

using host::BoxSettingValue;
using host::RestoreMode;
using host::ShellTarget;
using host::Uuid;
using host::json::StringMap;

namespace box_request {

// As the first alternative of BoxRequest, this is what a default-constructed BoxRequest holds,
// with an empty request_id.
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
    // A Uuid left unset is all zero bytes, so a request built without filling this in names the
    // nil UUID, not an indeterminate one.
    Uuid box_id;
    bool operator==(const GetBox&) const = default;
};
// Has no field for an id or a setting, so the client can choose neither in this request.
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
    // There is no separate field for the setting's name, so this value alone has to tell which
    // setting is meant.
    BoxSettingValue value;
    bool operator==(const SetBoxSetting&) const = default;
};
struct ExecBash {
    std::string request_id;
    Uuid box_id;
    std::string command;
    // Unset and 0 are different requests and compare unequal; code that reads this must handle
    // both.
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> kill_grace_ms;
    bool operator==(const ExecBash&) const = default;
};
struct ExecPython {
    std::string request_id;
    Uuid box_id;
    // Kept as separate strings, unlike the single command of ExecBash, so an argument "a b" stays
    // one element and needs no quoting.
    std::vector<std::string> args;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> kill_grace_ms;
    bool operator==(const ExecPython&) const = default;
};
// Names the box because no shell exists yet; box_response::ShellOpened then pairs the box_id with
// the shell_id that later shell requests use.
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
    // Sixteen bits limit each dimension to 65535. Zero is allowed by the type and is the default,
    // so a sender must set both.
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const ResizeShell&) const = default;
};
// Carries no box_id, so the shell has to be found from shell_id alone.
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
    // Not optional, so the type has no state for "no limit given"; a struct built without it holds
    // 0.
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
    // Starts false, like the flags of FsWrite and FsRemove, so code building the request has to
    // ask for the wider effect.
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
    // An absent name and an empty one stay distinct, whereas metadata has just one way to say
    // "none": an empty map.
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
// Takes checkpoint_id as plain text, as CheckpointRestore does, but has no mode to choose.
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
// Nothing here says who is asking, so any check of the caller has to use what the connection was
// authenticated as.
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
// Holds no admin id; the admin meant has to come from the connection the request arrives on.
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

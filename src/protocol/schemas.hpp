/*
 * Gives the JSON codec compile-time tables for turning each API message into an object and back. A
 * RecordSchema pairs JSON keys with pointers to struct members; a MessageSchema names the tag key
 * and lists the tag values of one message family. Messages nest: a client message can wrap a
 * request, and a server message can wrap an event, which can wrap a response. Ids link the
 * families: request_id appears in requests and in several events, and shell_id appears in the
 * shell_opened response and in later shell requests. A specialization must be declared before
 * anything instantiates the template for its type.
 */
#pragma once

// The JSON forms of the BOX API messages and BOX requests. Only the translation units that encode
// or decode them include this; everyone else uses the plain functions of protocol/messages.hpp.

#include <array>
#include <string_view>
#include <tuple>

#include "host/json/codec.hpp"
#include "host/schemas.hpp"
#include "protocol/box_request.hpp"
#include "protocol/messages.hpp"

namespace tavrok::host::json {

// BoxRequest

template <>
struct RecordSchema<protocol::box_request::Ping> {
    // This label follows the C++ spelling and is separate from the wire tag, which for this record
    // is "ping" in the tag list of MessageSchema<BoxRequest>.
    static constexpr std::string_view name = "BoxRequest::Ping";
    // True in every record of this file, because each one is an alternative of a tagged message
    // and has an entry in its family's tag list.
    static constexpr bool is_variant = true;
    // The member pointer says where the value lives, and the string says which key it has in JSON.
    // Renaming the C++ member touches only the pointer; changing the string changes the message
    // format, so both ends must change together.
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::Ping::request_id>("request_id"));
};
// Has the same single key as Ping, so the tag alone tells the two apart: "list_boxes" against
// "ping".
template <>
struct RecordSchema<protocol::box_request::ListBoxes> {
    static constexpr std::string_view name = "BoxRequest::ListBoxes";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::ListBoxes::request_id>("request_id"));
};
// box_id selects the box to act on. Requests that work on an already open shell use shell_id in
// its place.
template <>
struct RecordSchema<protocol::box_request::GetBox> {
    static constexpr std::string_view name = "BoxRequest::GetBox";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::GetBox::request_id>("request_id"),
                        field<&protocol::box_request::GetBox::box_id>("box_id"));
};
// Carries nothing about the box to be made, neither a name nor settings, so a client cannot choose
// them through this message.
template <>
struct RecordSchema<protocol::box_request::NewBox> {
    static constexpr std::string_view name = "BoxRequest::NewBox";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::NewBox::request_id>("request_id"));
};
// GetBox, StartBox, StopBox and RemoveBox share exactly these two keys. A mixed-up tag would still
// give a well-formed message, but one that asks for a different action.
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
// No separate key names the setting: besides the two ids, value is all that the receiver gets.
template <>
struct RecordSchema<protocol::box_request::SetBoxSetting> {
    static constexpr std::string_view name = "BoxRequest::SetBoxSetting";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::SetBoxSetting::request_id>("request_id"),
                        field<&protocol::box_request::SetBoxSetting::box_id>("box_id"),
                        field<&protocol::box_request::SetBoxSetting::value>("value"));
};
// Both time values travel with the request instead of being fixed per box, so two commands sent to
// the same box can use different ones.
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
// Differs from ExecBash only in having args where that one has command. The other four keys are
// spelled the same in both, and a change to one of them should be made in both places.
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
// No terminal size is sent here; cols and rows exist only in ResizeShell. The id of the opened
// shell comes back in BoxResponse::ShellOpened.
template <>
struct RecordSchema<protocol::box_request::OpenShell> {
    static constexpr std::string_view name = "BoxRequest::OpenShell";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::OpenShell::request_id>("request_id"),
                        field<&protocol::box_request::OpenShell::box_id>("box_id"),
                        field<&protocol::box_request::OpenShell::target>("target"));
};
// There is no box_id, so shell_id has to be enough to find the shell. The same holds for
// ResizeShell and CloseShell.
template <>
struct RecordSchema<protocol::box_request::ShellInput> {
    static constexpr std::string_view name = "BoxRequest::ShellInput";
    static constexpr bool is_variant = true;
    // The list fixes only the key of each value. How data is written as JSON depends on the
    // member's type and the codec, so changing that type can change the format even when this line
    // stays the same.
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::ShellInput::request_id>("request_id"),
                        field<&protocol::box_request::ShellInput::shell_id>("shell_id"),
                        field<&protocol::box_request::ShellInput::data>("data"));
};
// cols and rows are two separate keys in one request, so a resize always states both dimensions.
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
// Names the shell and nothing more: unlike ShellExit, which also has a code, this message cannot
// carry an exit result.
template <>
struct RecordSchema<protocol::box_request::CloseShell> {
    static constexpr std::string_view name = "BoxRequest::CloseShell";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::CloseShell::request_id>("request_id"),
                        field<&protocol::box_request::CloseShell::shell_id>("shell_id"));
};
// Has no limit key, unlike FsRead, so the request gives no way to ask for a shorter listing.
template <>
struct RecordSchema<protocol::box_request::FsList> {
    static constexpr std::string_view name = "BoxRequest::FsList";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::FsList::request_id>("request_id"),
                        field<&protocol::box_request::FsList::box_id>("box_id"),
                        field<&protocol::box_request::FsList::path>("path"));
};
// limit travels beside the path, so each read states its own bound.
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
// create_parents is the write request's own flag. FsMkdir and FsRemove call theirs recursive, so
// the key cannot be copied from one request to another.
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
// Same four keys as FsRemove, with opposite effects on the path; once again the tag is the only
// difference in the JSON.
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
// The recursive flag is spelled out in the message, so the sender's choice is visible in the JSON
// instead of being implied by the path.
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
    // The "name" key here is the checkpoint's name, read from the message struct. It is unrelated
    // to the schema's own static name above; the qualified member pointer keeps the two apart.
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::CheckpointCreate::request_id>("request_id"),
                        field<&protocol::box_request::CheckpointCreate::box_id>("box_id"),
                        field<&protocol::box_request::CheckpointCreate::name>("name"),
                        field<&protocol::box_request::CheckpointCreate::metadata>("metadata"));
};
// A response record has this same short name and the same tag, "checkpoint_list". They do not
// collide, because the structs live in different namespaces and each family has its own tag list.
template <>
struct RecordSchema<protocol::box_request::CheckpointList> {
    static constexpr std::string_view name = "BoxRequest::CheckpointList";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::CheckpointList::request_id>("request_id"),
                        field<&protocol::box_request::CheckpointList::box_id>("box_id"));
};
// Both ids are sent, so the checkpoint is named together with the box it is to be restored for.
// mode is specific to this request; forking has no such key.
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
// box_id is the box that the checkpoint is taken from, while the new box is given by name only,
// since its id is not part of the request.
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
// Shares its box_id and checkpoint_id keys with restore and fork but has nothing to qualify them,
// so mode and new_box_name have no place here.
template <>
struct RecordSchema<protocol::box_request::CheckpointDelete> {
    static constexpr std::string_view name = "BoxRequest::CheckpointDelete";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::CheckpointDelete::request_id>("request_id"),
                        field<&protocol::box_request::CheckpointDelete::box_id>("box_id"),
                        field<&protocol::box_request::CheckpointDelete::checkpoint_id>("checkpoint_id"));
};
// No box_id, because the request is not aimed at a single box. Its JSON keys are the same as those
// of Ping.
template <>
struct RecordSchema<protocol::box_request::ShutdownDaemon> {
    static constexpr std::string_view name = "BoxRequest::ShutdownDaemon";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::ShutdownDaemon::request_id>("request_id"));
};
// The sender supplies no id or token for the new admin. What is handed back travels in the bundle
// of BoxResponse::AdminAdded.
template <>
struct RecordSchema<protocol::box_request::AdminAdd> {
    static constexpr std::string_view name = "BoxRequest::AdminAdd";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::AdminAdd::request_id>("request_id"));
};
// Names only the box. The credentials themselves appear in the reply direction, in the bundle of
// BoxResponse::BoxCredentials.
template <>
struct RecordSchema<protocol::box_request::BoxIssueCredentials> {
    static constexpr std::string_view name = "BoxRequest::BoxIssueCredentials";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::BoxIssueCredentials::request_id>("request_id"),
                        field<&protocol::box_request::BoxIssueCredentials::box_id>("box_id"));
};
// The message does not say which admin is meant, so the handler must learn that from somewhere
// other than these fields, such as the identity established when the connection authenticated.
template <>
struct RecordSchema<protocol::box_request::AdminRemoveMe> {
    static constexpr std::string_view name = "BoxRequest::AdminRemoveMe";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_request::AdminRemoveMe::request_id>("request_id"));
};

// Ties the request records above into one tagged family. The family label, like the record labels,
// is not a tag value itself.
template <>
struct MessageSchema<protocol::BoxRequest> {
    static constexpr std::string_view name = "BoxRequest";
    // The discriminator shares the object with the record's own keys, as in
    // {"type":"get_box","request_id":...,"box_id":...}. A record in this family therefore must not
    // use "type" as one of its field keys.
    static constexpr std::string_view tag_key = "type";
    // Tags stand in the same order as the records above: the tenth, "exec_python", belongs to
    // ExecPython. No entry names its struct, so insert, remove or move tags together with the
    // alternatives of the message type. Adjust the 28 as well: too many entries fail to compile,
    // but too few leave empty strings at the end of the array.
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

// ClientMessage

template <>
struct RecordSchema<protocol::client_message::AuthenticateAdmin> {
    static constexpr std::string_view name = "ClientMessage::AuthenticateAdmin";
    static constexpr bool is_variant = true;
    // The id and the token are separate keys, and only the id returns to the client, in
    // Principal::Admin.
    static constexpr auto fields =
        std::make_tuple(field<&protocol::client_message::AuthenticateAdmin::admin_uuid>("admin_uuid"),
                        field<&protocol::client_message::AuthenticateAdmin::admin_token>("admin_token"));
};
// Uses box_id and box_token, not the admin key names, so the two logins differ in both their tag
// and their fields.
template <>
struct RecordSchema<protocol::client_message::AuthenticateBox> {
    static constexpr std::string_view name = "ClientMessage::AuthenticateBox";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::client_message::AuthenticateBox::box_id>("box_id"),
                        field<&protocol::client_message::AuthenticateBox::box_token>("box_token"));
};
// Wraps a whole request under one key, so the login messages and the box requests can share one
// connection format.
template <>
struct RecordSchema<protocol::client_message::Request> {
    static constexpr std::string_view name = "ClientMessage::Request";
    static constexpr bool is_variant = true;
    // The nesting keeps two discriminators apart: in
    // {"type":"request","request":{"type":"ping","request_id":...}} the outer type picks the
    // client message and the inner one picks the request.
    static constexpr auto fields =
        std::make_tuple(field<&protocol::client_message::Request::request>("request"));
};
template <>
struct MessageSchema<protocol::ClientMessage> {
    static constexpr std::string_view name = "ClientMessage";
    static constexpr std::string_view tag_key = "type";
    // Two ways to log in and one envelope, in record order. A new kind of box request belongs in
    // the BoxRequest list and needs no entry here.
    static constexpr std::array<std::string_view, 3> tags{"authenticate_admin", "authenticate_box",
                                                          "request"};
};

// Principal

template <>
struct RecordSchema<protocol::principal::Admin> {
    static constexpr std::string_view name = "Principal::Admin";
    static constexpr bool is_variant = true;
    // Identifies the admin without the token, so a message that reports a principal does not
    // repeat the secret used to log in.
    static constexpr auto fields =
        std::make_tuple(field<&protocol::principal::Admin::admin_uuid>("admin_uuid"));
};
// This Box is an identity and holds only an id. The Box among the responses is a different struct
// that carries a full record.
template <>
struct RecordSchema<protocol::principal::Box> {
    static constexpr std::string_view name = "Principal::Box";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&protocol::principal::Box::box_id>("box_id"));
};
// "box" is also a tag of BoxResponse. That is not ambiguous, because a tag is looked up in the
// list of the family expected at that place in the message.
template <>
struct MessageSchema<protocol::Principal> {
    static constexpr std::string_view name = "Principal";
    static constexpr std::string_view tag_key = "type";
    static constexpr std::array<std::string_view, 2> tags{"admin", "box"};
};

// BoxResponse

template <>
struct RecordSchema<protocol::box_response::Pong> {
    static constexpr std::string_view name = "BoxResponse::Pong";
    static constexpr bool is_variant = true;
    // An empty tuple still gives a valid record: with no fields of its own, the encoded object
    // holds only its tag, {"type":"pong"}. The request_id it answers is in the surrounding
    // BoxEvent::Response.
    static constexpr auto fields = std::make_tuple();
};
// The boxes sit under a key of their own instead of forming the top-level value, because the reply
// must be an object to have room for the tag.
template <>
struct RecordSchema<protocol::box_response::BoxList> {
    static constexpr std::string_view name = "BoxResponse::BoxList";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&protocol::box_response::BoxList::boxes>("boxes"));
};
template <>
struct RecordSchema<protocol::box_response::Box> {
    static constexpr std::string_view name = "BoxResponse::Box";
    static constexpr bool is_variant = true;
    // The key is "record", not "box", so the reply reads {"type":"box","record":...}. Code that
    // assumes the key repeats the tag, as it does for "file" and "checkpoint", would miss it.
    static constexpr auto fields = std::make_tuple(field<&protocol::box_response::Box::record>("record"));
};
// Returns just the id instead of a record, which is enough to say which box is gone.
template <>
struct RecordSchema<protocol::box_response::BoxRemoved> {
    static constexpr std::string_view name = "BoxResponse::BoxRemoved";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_response::BoxRemoved::box_id>("box_id"));
};
// The path is sent beside the entries, so a listing can be understood without looking up the
// request that asked for it.
template <>
struct RecordSchema<protocol::box_response::Files> {
    static constexpr std::string_view name = "BoxResponse::Files";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&protocol::box_response::Files::path>("path"),
                                                   field<&protocol::box_response::Files::entries>("entries"));
};
// Files and File differ by one letter, and so do their tags. The plural is a directory listing
// with path and entries; this one holds a single file value.
template <>
struct RecordSchema<protocol::box_response::File> {
    static constexpr std::string_view name = "BoxResponse::File";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&protocol::box_response::File::file>("file"));
};
// Tag and field key are the same word here: {"type":"checkpoint","checkpoint":...}. The first is
// the discriminator's value, the second the key of the payload.
template <>
struct RecordSchema<protocol::box_response::Checkpoint> {
    static constexpr std::string_view name = "BoxResponse::Checkpoint";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_response::Checkpoint::checkpoint>("checkpoint"));
};
// The list key is the plural "checkpoints", while the tag is "checkpoint_list"; the two strings
// are independent.
template <>
struct RecordSchema<protocol::box_response::CheckpointList> {
    static constexpr std::string_view name = "BoxResponse::CheckpointList";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_response::CheckpointList::checkpoints>("checkpoints"));
};
// Gives the client the shell_id needed for input, resize and close. box_id comes along because
// those later messages no longer mention the box.
template <>
struct RecordSchema<protocol::box_response::ShellOpened> {
    static constexpr std::string_view name = "BoxResponse::ShellOpened";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_response::ShellOpened::shell_id>("shell_id"),
                        field<&protocol::box_response::ShellOpened::box_id>("box_id"));
};
// AdminAdded and BoxCredentials both use the key "bundle", so a reader must check the tag before
// deciding what kind of bundle it has.
template <>
struct RecordSchema<protocol::box_response::AdminAdded> {
    static constexpr std::string_view name = "BoxResponse::AdminAdded";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_response::AdminAdded::bundle>("bundle"));
};
template <>
struct RecordSchema<protocol::box_response::BoxCredentials> {
    static constexpr std::string_view name = "BoxResponse::BoxCredentials";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_response::BoxCredentials::bundle>("bundle"));
};
// Has no fields, like Pong, and is told apart from it only by the tag. It says nothing about which
// request succeeded; the enclosing event's request_id does.
template <>
struct RecordSchema<protocol::box_response::Ack> {
    static constexpr std::string_view name = "BoxResponse::Ack";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple();
};
template <>
struct MessageSchema<protocol::BoxResponse> {
    static constexpr std::string_view name = "BoxResponse";
    static constexpr std::string_view tag_key = "type";
    // Twelve tags in the order of the twelve records above, reading along each row: "box_removed"
    // is fourth, as BoxRemoved is. Realigning the columns is harmless, but reordering the strings
    // is not.
    static constexpr std::array<std::string_view, 12> tags{
        "pong",       "box_list",        "box",          "box_removed", "files",           "file",
        "checkpoint", "checkpoint_list", "shell_opened", "admin_added", "box_credentials", "ack"};
};

// BoxEvent

template <>
struct RecordSchema<protocol::box_event::Response> {
    static constexpr std::string_view name = "BoxEvent::Response";
    static constexpr bool is_variant = true;
    // request_id stays outside the response, so the reply types need no such field and one
    // envelope serves all twelve of them.
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_event::Response::request_id>("request_id"),
                        field<&protocol::box_event::Response::response>("response"));
};
// Carries the request_id of the command it came from, so output of several commands on one
// connection can be told apart. stream tells one output channel from another.
template <>
struct RecordSchema<protocol::box_event::ExecOutput> {
    static constexpr std::string_view name = "BoxEvent::ExecOutput";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_event::ExecOutput::request_id>("request_id"),
                        field<&protocol::box_event::ExecOutput::stream>("stream"),
                        field<&protocol::box_event::ExecOutput::data>("data"));
};
// The result is a separate event under the same request_id, so output pieces need no exit field.
// The key is "status" here but "code" in ShellExit.
template <>
struct RecordSchema<protocol::box_event::ExecExit> {
    static constexpr std::string_view name = "BoxEvent::ExecExit";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_event::ExecExit::request_id>("request_id"),
                        field<&protocol::box_event::ExecExit::status>("status"));
};
// Tied to shell_id, not request_id: shell output is not the answer to one particular input
// message. There is also no stream key, unlike ExecOutput.
template <>
struct RecordSchema<protocol::box_event::ShellOutput> {
    static constexpr std::string_view name = "BoxEvent::ShellOutput";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_event::ShellOutput::shell_id>("shell_id"),
                        field<&protocol::box_event::ShellOutput::data>("data"));
};
// Reports the end of the shell named by shell_id and does not mention the OpenShell request that
// started it.
template <>
struct RecordSchema<protocol::box_event::ShellExit> {
    static constexpr std::string_view name = "BoxEvent::ShellExit";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_event::ShellExit::shell_id>("shell_id"),
                        field<&protocol::box_event::ShellExit::code>("code"));
};
// Errors are events beside Response and not a kind of BoxResponse, so a client waiting on a
// request_id has to handle both tags.
template <>
struct RecordSchema<protocol::box_event::Error> {
    static constexpr std::string_view name = "BoxEvent::Error";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&protocol::box_event::Error::request_id>("request_id"),
                        field<&protocol::box_event::Error::message>("message"));
};
template <>
struct MessageSchema<protocol::BoxEvent> {
    static constexpr std::string_view name = "BoxEvent";
    static constexpr std::string_view tag_key = "type";
    // Covers single replies, command output and shell traffic. A new reply type goes into the
    // BoxResponse list; only a new kind of event needs a tag here.
    static constexpr std::array<std::string_view, 6> tags{"response",     "exec_output", "exec_exit",
                                                          "shell_output", "shell_exit",  "error"};
};

// ServerMessage

template <>
struct RecordSchema<protocol::server_message::Authenticated> {
    static constexpr std::string_view name = "ServerMessage::Authenticated";
    static constexpr bool is_variant = true;
    // Tells the client which identity it now has. The principal is a tagged object itself, for
    // example {"type":"authenticated","principal":{"type":"box","box_id":...}}.
    static constexpr auto fields =
        std::make_tuple(field<&protocol::server_message::Authenticated::principal>("principal"));
};
// Everything the server sends other than the login confirmation goes through this envelope,
// failures included, since Error is one of the events.
template <>
struct RecordSchema<protocol::server_message::Event> {
    static constexpr std::string_view name = "ServerMessage::Event";
    static constexpr bool is_variant = true;
    // A reply to a ping is thus tagged at three depths:
    // {"type":"event","event":{"type":"response","request_id":...,"response":{"type":"pong"}}}.
    static constexpr auto fields = std::make_tuple(field<&protocol::server_message::Event::event>("event"));
};
// Counterpart of ClientMessage for the other direction. Both use "type" as the tag key but have
// separate tag lists, so the reader must know the direction before decoding.
template <>
struct MessageSchema<protocol::ServerMessage> {
    static constexpr std::string_view name = "ServerMessage";
    static constexpr std::string_view tag_key = "type";
    static constexpr std::array<std::string_view, 2> tags{"authenticated", "event"};
};

}  // namespace tavrok::host::json

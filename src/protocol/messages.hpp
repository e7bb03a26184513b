#pragma once

// The BOX API messages: what a client sends (ClientMessage) and what the daemon sends
// (ServerMessage), one compact JSON text per WebSocket text frame.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/json/types.hpp"
#include "host/records/box_record.hpp"
#include "host/records/checkpoint.hpp"
#include "host/records/credentials.hpp"
#include "host/records/file_records.hpp"
#include "host/uuid.hpp"
#include "protocol/box_request.hpp"

namespace tavrok::protocol {

using host::AdminCredentialBundle;
using host::BoxCredentialBundle;
using host::BoxRecord;
using host::ExecStatus;
using host::ExecStream;
using host::FileNode;
using host::JsonError;
using host::ReadFileResult;
using host::WorkspaceCheckpointRecord;
using host::json::Decoded;

// What the writers give: the text, or the failure of a value that JSON cannot carry (text or a
// path that is not UTF-8).
using Encoded = std::expected<std::string, JsonError>;

// ---------------------------------------------------------------------------------------------
// Client to daemon.

namespace client_message {

struct AuthenticateAdmin {
    Uuid admin_uuid;
    std::string admin_token;
    bool operator==(const AuthenticateAdmin&) const = default;
};
struct AuthenticateBox {
    Uuid box_id;
    std::optional<std::string> box_token;
    bool operator==(const AuthenticateBox&) const = default;
};
struct Request {
    BoxRequest request;
    bool operator==(const Request&) const = default;
};

}  // namespace client_message

using ClientMessage =
    std::variant<client_message::AuthenticateAdmin, client_message::AuthenticateBox, client_message::Request>;

// ---------------------------------------------------------------------------------------------
// Daemon to client.

// Who an authenticated connection acts for.
namespace principal {

struct Admin {
    Uuid admin_uuid;
    bool operator==(const Admin&) const = default;
};
struct Box {
    Uuid box_id;
    bool operator==(const Box&) const = default;
};

}  // namespace principal

using Principal = std::variant<principal::Admin, principal::Box>;

// The successful outcome of one request.
namespace box_response {

struct Pong {
    bool operator==(const Pong&) const = default;
};
struct BoxList {
    std::vector<BoxRecord> boxes;
    bool operator==(const BoxList&) const = default;
};
struct Box {
    BoxRecord record;
    bool operator==(const Box&) const = default;
};
struct BoxRemoved {
    Uuid box_id;
    bool operator==(const BoxRemoved&) const = default;
};
struct Files {
    std::string path;
    std::vector<FileNode> entries;
    bool operator==(const Files&) const = default;
};
struct File {
    ReadFileResult file;
    bool operator==(const File&) const = default;
};
struct Checkpoint {
    WorkspaceCheckpointRecord checkpoint;
    bool operator==(const Checkpoint&) const = default;
};
struct CheckpointList {
    std::vector<WorkspaceCheckpointRecord> checkpoints;
    bool operator==(const CheckpointList&) const = default;
};
struct ShellOpened {
    Uuid shell_id;
    Uuid box_id;
    bool operator==(const ShellOpened&) const = default;
};
struct AdminAdded {
    AdminCredentialBundle bundle;
    bool operator==(const AdminAdded&) const = default;
};
struct BoxCredentials {
    BoxCredentialBundle bundle;
    bool operator==(const BoxCredentials&) const = default;
};
struct Ack {
    bool operator==(const Ack&) const = default;
};

}  // namespace box_response

using BoxResponse =
    std::variant<box_response::Pong, box_response::BoxList, box_response::Box, box_response::BoxRemoved,
                 box_response::Files, box_response::File, box_response::Checkpoint,
                 box_response::CheckpointList, box_response::ShellOpened, box_response::AdminAdded,
                 box_response::BoxCredentials, box_response::Ack>;

// Everything the daemon sends after authentication. The data of the output events is the
// standard base64 text of the bytes, made by the sender.
namespace box_event {

struct Response {
    std::string request_id;
    BoxResponse response;
    bool operator==(const Response&) const = default;
};
struct ExecOutput {
    std::string request_id;
    ExecStream stream = ExecStream::Stdout;
    std::string data;
    bool operator==(const ExecOutput&) const = default;
};
struct ExecExit {
    std::string request_id;
    ExecStatus status;
    bool operator==(const ExecExit&) const = default;
};
struct ShellOutput {
    Uuid shell_id;
    std::string data;
    bool operator==(const ShellOutput&) const = default;
};
struct ShellExit {
    Uuid shell_id;
    std::int32_t code = 0;
    bool operator==(const ShellExit&) const = default;
};
// request_id is absent when the failure belongs to no request (a failed authentication); message
// is the rendered HostError, kind prefix included.
struct Error {
    std::optional<std::string> request_id;
    std::string message;
    bool operator==(const Error&) const = default;
};

}  // namespace box_event

using BoxEvent = std::variant<box_event::Response, box_event::ExecOutput, box_event::ExecExit,
                              box_event::ShellOutput, box_event::ShellExit, box_event::Error>;

namespace server_message {

struct Authenticated {
    Principal principal;
    bool operator==(const Authenticated&) const = default;
};
struct Event {
    BoxEvent event;
    bool operator==(const Event&) const = default;
};

}  // namespace server_message

using ServerMessage = std::variant<server_message::Authenticated, server_message::Event>;

// ---------------------------------------------------------------------------------------------
// Writing and reading whole frames.

// The context phrases under which the two sides report a frame that fails.
inline constexpr std::string_view kDecodingRequestContext = "decoding box api request";
inline constexpr std::string_view kDecodingServerMessageContext = "decoding websocket server message";
inline constexpr std::string_view kEncodingServerMessageContext = "encoding box api server message";

// Compact JSON of a message, the nested request, event, response or principal written in place.
// Fails only for text that is not UTF-8 ("string contains invalid UTF-8 characters"), which JSON
// cannot carry.
Encoded encode_client_message(const ClientMessage& message);
Encoded encode_server_message(const ServerMessage& message);

// Appends the compact JSON of the message to `buffer`. A BoxRecord whose workspace_path is not
// UTF-8 fails with "path contains invalid UTF-8 characters"; on failure `buffer` is left as it was,
// so that no partial message can be sent.
std::expected<void, JsonError> write_server_message(const ServerMessage& message, std::string& buffer);

// Reads one frame. A fault of the text or of the top-level tag carries " at line {} column {}";
// a fault in the body or in a nested message does not.
Decoded<ClientMessage> decode_client_message(std::string_view text);
Decoded<ServerMessage> decode_server_message(std::string_view text);

// The same, reported as HostError::Json under the side's context phrase.
host::Result<ClientMessage> decode_client_message_frame(std::string_view text);
host::Result<ServerMessage> decode_server_message_frame(std::string_view text);
host::Result<std::string> encode_server_message_frame(const ServerMessage& message);

}  // namespace tavrok::protocol

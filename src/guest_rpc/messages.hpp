#pragma once

// The guest RPC vocabulary: one compact JSON object per line, tagged by "type". The host writes
// GuestRequests and reads GuestEvents; our guest agent and its test stand-ins do the reverse with
// the same definitions, so both ends agree on every byte.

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
#include "host/records/file_records.hpp"
#include "host/uuid.hpp"

namespace tavrok::guest_rpc {

using host::ExecStatus;
using host::ExecStream;
using host::FileNode;
using host::Uuid;
using host::json::StringMap;

// The command of an "exec" request.
// The longest argument (or environment entry) a Linux guest hands to a program: MAX_ARG_STRLEN,
// 32 pages with the closing NUL. A longer one fails the exec with E2BIG.
inline constexpr std::size_t kGuestArgumentMaxBytes = 32 * 4096 - 1;

struct GuestExecRequest {
    std::string program;
    std::vector<std::string> args;  // not including the program itself
    StringMap env;
    std::string cwd;
    std::optional<std::uint64_t> timeout_ms;  // none: no time limit
    std::uint64_t kill_grace_ms = 0;

    bool operator==(const GuestExecRequest&) const = default;
};

// The interpreter of an "open_shell" request.
struct GuestShellRequest {
    std::string program;
    std::vector<std::string> args;
    StringMap env;
    std::string cwd;

    bool operator==(const GuestShellRequest&) const = default;
};

// The variants of GuestRequest (host to guest), in declaration order. Every one carries the
// request_id that its answer echoes; `data` fields hold base64 text.
namespace guest_request {

struct Ping {
    std::string request_id;
    bool operator==(const Ping&) const = default;
};
struct Exec {
    std::string request_id;
    Uuid exec_id;
    GuestExecRequest request;
    bool operator==(const Exec&) const = default;
};
struct OpenShell {
    std::string request_id;
    Uuid session_id;
    GuestShellRequest request;
    bool operator==(const OpenShell&) const = default;
};
struct ShellInput {
    std::string request_id;
    Uuid session_id;
    std::string data;
    bool operator==(const ShellInput&) const = default;
};
struct ResizeShell {
    std::string request_id;
    Uuid session_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const ResizeShell&) const = default;
};
struct CloseShell {
    std::string request_id;
    Uuid session_id;
    bool operator==(const CloseShell&) const = default;
};
struct SnapshotWorkspace {
    std::string request_id;
    bool operator==(const SnapshotWorkspace&) const = default;
};
struct SyncWorkspace {
    std::string request_id;
    bool operator==(const SyncWorkspace&) const = default;
};
struct RuntimeStats {
    std::string request_id;
    bool operator==(const RuntimeStats&) const = default;
};
struct ListFiles {
    std::string request_id;
    std::string path;
    bool operator==(const ListFiles&) const = default;
};
struct ReadFile {
    std::string request_id;
    std::string path;
    std::uint64_t limit = 0;  // the most content bytes the answer may carry
    bool operator==(const ReadFile&) const = default;
};
struct WriteFile {
    std::string request_id;
    std::string path;
    std::string data;  // the whole new content
    bool create_parents = false;
    bool operator==(const WriteFile&) const = default;
};
struct MakeDir {
    std::string request_id;
    std::string path;
    bool recursive = false;
    bool operator==(const MakeDir&) const = default;
};
struct RemovePath {
    std::string request_id;
    std::string path;
    bool recursive = false;
    bool operator==(const RemovePath&) const = default;
};
struct Shutdown {
    std::string request_id;
    bool operator==(const Shutdown&) const = default;
};

}  // namespace guest_request

using GuestRequest =
    std::variant<guest_request::Ping, guest_request::Exec, guest_request::OpenShell,
                 guest_request::ShellInput, guest_request::ResizeShell, guest_request::CloseShell,
                 guest_request::SnapshotWorkspace, guest_request::SyncWorkspace, guest_request::RuntimeStats,
                 guest_request::ListFiles, guest_request::ReadFile, guest_request::WriteFile,
                 guest_request::MakeDir, guest_request::RemovePath, guest_request::Shutdown>;

// Payload of "ready". The host checks neither value; readiness is the event itself.
struct GuestRpcReady {
    std::uint32_t protocol_version = 0;
    std::vector<std::string> capabilities;
    bool operator==(const GuestRpcReady&) const = default;
};

// Payload of "file_read"; `data` is base64 text.
struct ReadFilePayload {
    std::string path;
    std::string data;
    bool truncated = false;  // the file holds more than was returned
    bool operator==(const ReadFilePayload&) const = default;
};

// Payload of "runtime_stats".
struct GuestRuntimeStats {
    std::uint32_t cpu_millicores = 0;
    std::uint64_t memory_used_mib = 0;
    std::uint64_t fs_used_mib = 0;
    std::uint32_t process_count = 0;
    bool operator==(const GuestRuntimeStats&) const = default;
};

// The variants of GuestEvent (guest to host), in declaration order. Base64 `data` stays text
// here; it is decoded where the event is used.
namespace guest_event {

struct Ready {
    GuestRpcReady ready;
    bool operator==(const Ready&) const = default;
};
struct Pong {
    std::string request_id;
    bool operator==(const Pong&) const = default;
};
struct Ack {
    std::string request_id;
    bool operator==(const Ack&) const = default;
};
struct ShellOpened {
    std::string request_id;
    Uuid session_id;
    bool operator==(const ShellOpened&) const = default;
};
struct ExecOutput {
    Uuid exec_id;
    ExecStream stream = ExecStream::Stdout;
    std::string data;
    bool operator==(const ExecOutput&) const = default;
};
struct ExecExit {
    Uuid exec_id;
    ExecStatus status;
    bool operator==(const ExecExit&) const = default;
};
struct ShellOutput {
    Uuid session_id;
    std::string data;
    bool operator==(const ShellOutput&) const = default;
};
struct ShellExit {
    Uuid session_id;
    std::int32_t code = 0;
    bool operator==(const ShellExit&) const = default;
};
struct WorkspaceSnapshot {
    std::string request_id;
    std::vector<FileNode> entries;
    bool operator==(const WorkspaceSnapshot&) const = default;
};
struct RuntimeStats {
    std::string request_id;
    GuestRuntimeStats stats;
    bool operator==(const RuntimeStats&) const = default;
};
struct FilesListed {
    std::string request_id;
    std::vector<FileNode> entries;
    bool operator==(const FilesListed&) const = default;
};
struct FileRead {
    std::string request_id;
    ReadFilePayload file;
    bool operator==(const FileRead&) const = default;
};
// A failure: `request_id` names the request it answers, `target` the exec or shell it ends.
struct Error {
    std::optional<std::string> request_id;
    std::optional<Uuid> target;
    std::string message;
    bool operator==(const Error&) const = default;
};

}  // namespace guest_event

using GuestEvent =
    std::variant<guest_event::Ready, guest_event::Pong, guest_event::Ack, guest_event::ShellOpened,
                 guest_event::ExecOutput, guest_event::ExecExit, guest_event::ShellOutput,
                 guest_event::ShellExit, guest_event::WorkspaceSnapshot, guest_event::RuntimeStats,
                 guest_event::FilesListed, guest_event::FileRead, guest_event::Error>;

// --- The host's side ---------------------------------------------------------------------------

// The compact JSON text of one request, without the line feed. Fails only when a text field is
// not valid UTF-8 (the writer's message); the sender adds its context "encoding guest request".
std::expected<std::string, host::JsonError> encode_guest_request(const GuestRequest& request);

// One received line (a trailing line feed or other white space is allowed). Objects only;
// failures are HostError::Json with the context "decoding guest event".
host::Result<GuestEvent> decode_guest_event(std::string_view line);

// The id that the answer to `request` carries.
const std::string& guest_request_id(const GuestRequest& request);

// The request's "type" tag: "ping", "exec", ...
std::string_view guest_request_type(const GuestRequest& request);

// Path and flag unchanged, data decoded from base64 (HostError::Protocol when it is not).
host::Result<host::ReadFileResult> read_file_result_from_payload(ReadFilePayload payload);

// The interactive bash that a BOX API client gets when it opens a bash shell.
GuestShellRequest default_shell_spec();

// --- The guest's side --------------------------------------------------------------------------

// One request line read by the agent, by the same rules as events (objects only, unknown keys
// skipped); failures are HostError::Json with the context "decoding guest request".
host::Result<GuestRequest> decode_guest_request(std::string_view line);

// The compact JSON text of one event, without the line feed; fails only for text that is not
// valid UTF-8.
std::expected<std::string, host::JsonError> encode_guest_event(const GuestEvent& event);

}  // namespace tavrok::guest_rpc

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
#include "host/json/codec.hpp"
#include "host/records/file_records.hpp"
#include "host/uuid.hpp"

namespace tavrok::guest_rpc {

using host::ExecStatus;
using host::ExecStream;
using host::FileNode;
using host::Uuid;
using host::json::StringMap;

// The command of an "exec" request.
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

namespace tavrok::host::json {

template <>
struct RecordSchema<guest_rpc::GuestExecRequest> {
    using R = guest_rpc::GuestExecRequest;
    static constexpr std::string_view name = "GuestExecRequest";
    static constexpr auto fields = std::make_tuple(
        field<&R::program>("program"), field<&R::args>("args"), field<&R::env>("env"), field<&R::cwd>("cwd"),
        field<&R::timeout_ms>("timeout_ms"), field<&R::kill_grace_ms>("kill_grace_ms"));
};

template <>
struct RecordSchema<guest_rpc::GuestShellRequest> {
    using R = guest_rpc::GuestShellRequest;
    static constexpr std::string_view name = "GuestShellRequest";
    static constexpr auto fields = std::make_tuple(field<&R::program>("program"), field<&R::args>("args"),
                                                   field<&R::env>("env"), field<&R::cwd>("cwd"));
};

template <>
struct RecordSchema<guest_rpc::GuestRpcReady> {
    using R = guest_rpc::GuestRpcReady;
    static constexpr std::string_view name = "GuestRpcReady";
    static constexpr auto fields = std::make_tuple(field<&R::protocol_version>("protocol_version"),
                                                   field<&R::capabilities>("capabilities"));
};

template <>
struct RecordSchema<guest_rpc::ReadFilePayload> {
    using R = guest_rpc::ReadFilePayload;
    static constexpr std::string_view name = "ReadFilePayload";
    static constexpr auto fields =
        std::make_tuple(field<&R::path>("path"), field<&R::data>("data"), field<&R::truncated>("truncated"));
};

template <>
struct RecordSchema<guest_rpc::GuestRuntimeStats> {
    using R = guest_rpc::GuestRuntimeStats;
    static constexpr std::string_view name = "GuestRuntimeStats";
    static constexpr auto fields = std::make_tuple(
        field<&R::cpu_millicores>("cpu_millicores"), field<&R::memory_used_mib>("memory_used_mib"),
        field<&R::fs_used_mib>("fs_used_mib"), field<&R::process_count>("process_count"));
};

// --- GuestRequest variants

template <>
struct RecordSchema<guest_rpc::guest_request::Ping> {
    using R = guest_rpc::guest_request::Ping;
    static constexpr std::string_view name = "GuestRequest::Ping";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&R::request_id>("request_id"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::Exec> {
    using R = guest_rpc::guest_request::Exec;
    static constexpr std::string_view name = "GuestRequest::Exec";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(
        field<&R::request_id>("request_id"), field<&R::exec_id>("exec_id"), field<&R::request>("request"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::OpenShell> {
    using R = guest_rpc::guest_request::OpenShell;
    static constexpr std::string_view name = "GuestRequest::OpenShell";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::session_id>("session_id"),
                        field<&R::request>("request"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::ShellInput> {
    using R = guest_rpc::guest_request::ShellInput;
    static constexpr std::string_view name = "GuestRequest::ShellInput";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(
        field<&R::request_id>("request_id"), field<&R::session_id>("session_id"), field<&R::data>("data"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::ResizeShell> {
    using R = guest_rpc::guest_request::ResizeShell;
    static constexpr std::string_view name = "GuestRequest::ResizeShell";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::session_id>("session_id"),
                        field<&R::cols>("cols"), field<&R::rows>("rows"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::CloseShell> {
    using R = guest_rpc::guest_request::CloseShell;
    static constexpr std::string_view name = "GuestRequest::CloseShell";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::session_id>("session_id"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::SnapshotWorkspace> {
    using R = guest_rpc::guest_request::SnapshotWorkspace;
    static constexpr std::string_view name = "GuestRequest::SnapshotWorkspace";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&R::request_id>("request_id"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::SyncWorkspace> {
    using R = guest_rpc::guest_request::SyncWorkspace;
    static constexpr std::string_view name = "GuestRequest::SyncWorkspace";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&R::request_id>("request_id"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::RuntimeStats> {
    using R = guest_rpc::guest_request::RuntimeStats;
    static constexpr std::string_view name = "GuestRequest::RuntimeStats";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&R::request_id>("request_id"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::ListFiles> {
    using R = guest_rpc::guest_request::ListFiles;
    static constexpr std::string_view name = "GuestRequest::ListFiles";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::path>("path"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::ReadFile> {
    using R = guest_rpc::guest_request::ReadFile;
    static constexpr std::string_view name = "GuestRequest::ReadFile";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&R::request_id>("request_id"),
                                                   field<&R::path>("path"), field<&R::limit>("limit"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::WriteFile> {
    using R = guest_rpc::guest_request::WriteFile;
    static constexpr std::string_view name = "GuestRequest::WriteFile";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::path>("path"), field<&R::data>("data"),
                        field<&R::create_parents>("create_parents"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::MakeDir> {
    using R = guest_rpc::guest_request::MakeDir;
    static constexpr std::string_view name = "GuestRequest::MakeDir";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(
        field<&R::request_id>("request_id"), field<&R::path>("path"), field<&R::recursive>("recursive"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::RemovePath> {
    using R = guest_rpc::guest_request::RemovePath;
    static constexpr std::string_view name = "GuestRequest::RemovePath";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(
        field<&R::request_id>("request_id"), field<&R::path>("path"), field<&R::recursive>("recursive"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::Shutdown> {
    using R = guest_rpc::guest_request::Shutdown;
    static constexpr std::string_view name = "GuestRequest::Shutdown";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&R::request_id>("request_id"));
};

template <>
struct MessageSchema<guest_rpc::GuestRequest> {
    static constexpr std::string_view name = "GuestRequest";
    static constexpr std::string_view tag_key = "type";
    static constexpr std::array<std::string_view, 15> tags{"ping",
                                                           "exec",
                                                           "open_shell",
                                                           "shell_input",
                                                           "resize_shell",
                                                           "close_shell",
                                                           "snapshot_workspace",
                                                           "sync_workspace",
                                                           "runtime_stats",
                                                           "list_files",
                                                           "read_file",
                                                           "write_file",
                                                           "make_dir",
                                                           "remove_path",
                                                           "shutdown"};
};

// --- GuestEvent variants

template <>
struct RecordSchema<guest_rpc::guest_event::Ready> {
    using R = guest_rpc::guest_event::Ready;
    static constexpr std::string_view name = "GuestEvent::Ready";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&R::ready>("ready"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::Pong> {
    using R = guest_rpc::guest_event::Pong;
    static constexpr std::string_view name = "GuestEvent::Pong";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&R::request_id>("request_id"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::Ack> {
    using R = guest_rpc::guest_event::Ack;
    static constexpr std::string_view name = "GuestEvent::Ack";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&R::request_id>("request_id"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::ShellOpened> {
    using R = guest_rpc::guest_event::ShellOpened;
    static constexpr std::string_view name = "GuestEvent::ShellOpened";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::session_id>("session_id"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::ExecOutput> {
    using R = guest_rpc::guest_event::ExecOutput;
    static constexpr std::string_view name = "GuestEvent::ExecOutput";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::exec_id>("exec_id"), field<&R::stream>("stream"), field<&R::data>("data"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::ExecExit> {
    using R = guest_rpc::guest_event::ExecExit;
    static constexpr std::string_view name = "GuestEvent::ExecExit";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::exec_id>("exec_id"), field<&R::status>("status"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::ShellOutput> {
    using R = guest_rpc::guest_event::ShellOutput;
    static constexpr std::string_view name = "GuestEvent::ShellOutput";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::session_id>("session_id"), field<&R::data>("data"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::ShellExit> {
    using R = guest_rpc::guest_event::ShellExit;
    static constexpr std::string_view name = "GuestEvent::ShellExit";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::session_id>("session_id"), field<&R::code>("code"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::WorkspaceSnapshot> {
    using R = guest_rpc::guest_event::WorkspaceSnapshot;
    static constexpr std::string_view name = "GuestEvent::WorkspaceSnapshot";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::entries>("entries"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::RuntimeStats> {
    using R = guest_rpc::guest_event::RuntimeStats;
    static constexpr std::string_view name = "GuestEvent::RuntimeStats";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::stats>("stats"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::FilesListed> {
    using R = guest_rpc::guest_event::FilesListed;
    static constexpr std::string_view name = "GuestEvent::FilesListed";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::entries>("entries"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::FileRead> {
    using R = guest_rpc::guest_event::FileRead;
    static constexpr std::string_view name = "GuestEvent::FileRead";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::file>("file"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::Error> {
    using R = guest_rpc::guest_event::Error;
    static constexpr std::string_view name = "GuestEvent::Error";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(
        field<&R::request_id>("request_id"), field<&R::target>("target"), field<&R::message>("message"));
};

template <>
struct MessageSchema<guest_rpc::GuestEvent> {
    static constexpr std::string_view name = "GuestEvent";
    static constexpr std::string_view tag_key = "type";
    static constexpr std::array<std::string_view, 13> tags{
        "ready",        "pong",         "ack",        "shell_opened",       "exec_output",
        "exec_exit",    "shell_output", "shell_exit", "workspace_snapshot", "runtime_stats",
        "files_listed", "file_read",    "error"};
};

}  // namespace tavrok::host::json

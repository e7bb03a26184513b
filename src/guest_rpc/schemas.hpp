/*
 * Ties the C++ structs of the guest RPC messages to their JSON keys by specialising two templates:
 * a RecordSchema lists a struct's members beside their key strings, and a MessageSchema lists the
 * tag strings of a whole request or event family. It is all static constexpr data, found through
 * the struct's type, with no functions and no run-time state. The plain records come first, then
 * the requests closed by the tag list of GuestRequest, then the events closed by that of
 * GuestEvent. In both lists the tags stand in the same order as the variant records above them, an
 * order to keep when a message is added.
 */
#pragma once

// The JSON forms of the guest RPC vocabulary. Only the translation units that encode or decode
// guest lines include this; everyone else uses the plain functions of guest_rpc/messages.hpp.

#include <array>
#include <string_view>
#include <tuple>

#include "guest_rpc/messages.hpp"
#include "host/json/codec.hpp"
#include "host/schemas.hpp"

namespace tavrok::host::json {

// A specialisation must be visible before the first use that would instantiate the template for
// this type. Each field entry pairs a pointer to member, which the compiler checks, with a free
// string: renaming a member breaks the build here, while editing a string compiles and changes the
// JSON key.
template <>
struct RecordSchema<guest_rpc::GuestExecRequest> {
    using R = guest_rpc::GuestExecRequest;
    // Plain records bear the bare type name and leave out is_variant; the alternatives of a
    // message, further down, set it and put the message's name in front of their own.
    static constexpr std::string_view name = "GuestExecRequest";
    // A new member of the struct does not appear here by itself; it needs its own entry. Each key
    // in this header equals the name of its member, as with &R::timeout_ms and "timeout_ms", but
    // the compiler does not compare the two.
    static constexpr auto fields = std::make_tuple(
        field<&R::program>("program"), field<&R::args>("args"), field<&R::env>("env"), field<&R::cwd>("cwd"),
        field<&R::timeout_ms>("timeout_ms"), field<&R::kill_grace_ms>("kill_grace_ms"));
};

template <>
struct RecordSchema<guest_rpc::GuestShellRequest> {
    using R = guest_rpc::GuestShellRequest;
    static constexpr std::string_view name = "GuestShellRequest";
    // The first four keys of GuestExecRequest, without timeout_ms and kill_grace_ms. The two lists
    // are independent, so a change to a shared key has to be made in both.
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
    // The unit is part of the key: one and a half cores are 1500 under cpu_millicores. Changing a
    // unit therefore means changing the key too, or a peer would misread the number without any
    // error.
    static constexpr auto fields = std::make_tuple(
        field<&R::cpu_millicores>("cpu_millicores"), field<&R::memory_used_mib>("memory_used_mib"),
        field<&R::fs_used_mib>("fs_used_mib"), field<&R::process_count>("process_count"));
};

// --- GuestRequest variants

template <>
struct RecordSchema<guest_rpc::guest_request::Ping> {
    using R = guest_rpc::guest_request::Ping;
    static constexpr std::string_view name = "GuestRequest::Ping";
    // Marks the record as one alternative of a message. All the request and event records set it
    // and the five plain records above do not, so a new alternative needs this line as well.
    static constexpr bool is_variant = true;
    // The tag is not listed as a field; it comes from the list in MessageSchema. make_tuple keeps
    // even a single entry a tuple, so code that walks the fields can treat one like several. Every
    // request record lists request_id first.
    static constexpr auto fields = std::make_tuple(field<&R::request_id>("request_id"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::Exec> {
    using R = guest_rpc::guest_request::Exec;
    static constexpr std::string_view name = "GuestRequest::Exec";
    static constexpr bool is_variant = true;
    // Two ids: request_id as in the other requests, and exec_id, the only id that ExecOutput and
    // ExecExit list. What to run sits one level down under "request", not beside the ids.
    static constexpr auto fields = std::make_tuple(
        field<&R::request_id>("request_id"), field<&R::exec_id>("exec_id"), field<&R::request>("request"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::OpenShell> {
    using R = guest_rpc::guest_request::OpenShell;
    static constexpr std::string_view name = "GuestRequest::OpenShell";
    static constexpr bool is_variant = true;
    // session_id is already part of the request, so the sender supplies it. ShellOpened lists both
    // ids again, while ShellOutput and ShellExit list session_id alone.
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::session_id>("session_id"),
                        field<&R::request>("request"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::ShellInput> {
    using R = guest_rpc::guest_request::ShellInput;
    static constexpr std::string_view name = "GuestRequest::ShellInput";
    static constexpr bool is_variant = true;
    // "data" is also a key of WriteFile, ReadFilePayload and the output events. No entry states a
    // type, because the pointer to member already carries it; changing the member's type can thus
    // change the JSON without an edit here.
    static constexpr auto fields = std::make_tuple(
        field<&R::request_id>("request_id"), field<&R::session_id>("session_id"), field<&R::data>("data"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::ResizeShell> {
    using R = guest_rpc::guest_request::ResizeShell;
    static constexpr std::string_view name = "GuestRequest::ResizeShell";
    static constexpr bool is_variant = true;
    // A resize to 120 columns and 40 rows has 120 under "cols" and 40 under "rows". Exchanging the
    // two strings by mistake would still compile and would swap width and height.
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::session_id>("session_id"),
                        field<&R::cols>("cols"), field<&R::rows>("rows"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::CloseShell> {
    using R = guest_rpc::guest_request::CloseShell;
    static constexpr std::string_view name = "GuestRequest::CloseShell";
    static constexpr bool is_variant = true;
    // The same two keys as the ShellOpened event, so the keys alone do not tell a request to close
    // from the news of an opened shell.
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::session_id>("session_id"));
};

template <>
struct RecordSchema<guest_rpc::guest_request::SnapshotWorkspace> {
    using R = guest_rpc::guest_request::SnapshotWorkspace;
    static constexpr std::string_view name = "GuestRequest::SnapshotWorkspace";
    static constexpr bool is_variant = true;
    // Ping, SnapshotWorkspace, SyncWorkspace, RuntimeStats and Shutdown all list request_id and
    // nothing else. Only the tag separates these five, so a mixed-up tag would leave no missing or
    // surplus key to reveal it.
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
    // The prefix keeps this name apart from "GuestEvent::RuntimeStats", the event of the same
    // short name; the figures themselves are described by GuestRuntimeStats.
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
    // create_parents is a key of its own; MakeDir and RemovePath use "recursive" instead, so the
    // two spellings must not be mixed up when these requests are edited.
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
    // The same three keys as MakeDir. Creating and removing a path thus differ only by tag, which
    // is why the set of keys can never stand in for it.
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
    // The key that holds the tag. No alternative may use it for a field of its own, and none of
    // the request records above lists "type".
    static constexpr std::string_view tag_key = "type";
    // The strings name no struct; position alone lines them up with the records above:
    // "resize_shell" is the fifth tag, index 4, and ResizeShell the fifth request record. The size
    // guards one direction only. A sixteenth string does not compile until 15 is raised, but a
    // string removed without lowering the size leaves an empty tag at the end.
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
    // No request_id, unlike Pong or Ack: this event refers back to no request. Its content sits
    // one level down, under "ready".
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
    // The same single key as Pong, so the tag alone tells a plain acknowledgement from the answer
    // to a ping.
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
    // exec_id is the only link back to the Exec request, since no request_id is listed. "stream"
    // has no counterpart in ShellOutput.
    static constexpr auto fields =
        std::make_tuple(field<&R::exec_id>("exec_id"), field<&R::stream>("stream"), field<&R::data>("data"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::ExecExit> {
    using R = guest_rpc::guest_event::ExecExit;
    static constexpr std::string_view name = "GuestEvent::ExecExit";
    static constexpr bool is_variant = true;
    // The outcome is under "status" here but under "code" in ShellExit; code that handles both
    // events cannot share the key.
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
    // FilesListed lists the same two keys, so the tag has to settle which struct "entries" is read
    // into.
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
    // The payload is nested under "file" and not spread beside request_id, just as RuntimeStats
    // nests its figures under "stats".
    static constexpr auto fields =
        std::make_tuple(field<&R::request_id>("request_id"), field<&R::file>("file"));
};

template <>
struct RecordSchema<guest_rpc::guest_event::Error> {
    using R = guest_rpc::guest_event::Error;
    static constexpr std::string_view name = "GuestEvent::Error";
    static constexpr bool is_variant = true;
    // Lists request_id as the replies do, and is the only event with "target" and "message".
    static constexpr auto fields = std::make_tuple(
        field<&R::request_id>("request_id"), field<&R::target>("target"), field<&R::message>("message"));
};

template <>
struct MessageSchema<guest_rpc::GuestEvent> {
    static constexpr std::string_view name = "GuestEvent";
    // The same tag key as GuestRequest, and "runtime_stats" is in both lists. A tag alone
    // therefore does not name the family; the reader must already know whether it expects requests
    // or events.
    static constexpr std::string_view tag_key = "type";
    // In the order of the event records above: "exec_output" is the fifth tag, as ExecOutput is
    // the fifth record. A new event needs its record, a tag at the matching position and a size of
    // 14.
    static constexpr std::array<std::string_view, 13> tags{
        "ready",        "pong",         "ack",        "shell_opened",       "exec_output",
        "exec_exit",    "shell_output", "shell_exit", "workspace_snapshot", "runtime_stats",
        "files_listed", "file_read",    "error"};
};

}  // namespace tavrok::host::json

#pragma once

// The reply that a waiting guest request receives, built by the reader from the event that
// carries the request's id.

#include <variant>
#include <vector>

#include "guest_rpc/messages.hpp"
#include "host/records/file_records.hpp"

namespace tavrok::guest_rpc {

namespace guest_reply {
struct Ack {
    bool operator==(const Ack&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct ShellOpened {
    Uuid session_id;
    bool operator==(const ShellOpened&) const = default;
};
struct WorkspaceSnapshot {
    host::SnapshotMap entries;  // by path; a path listed twice keeps its last entry
    bool operator==(const WorkspaceSnapshot&) const = default;
};
struct RuntimeStats {
    GuestRuntimeStats stats;
    bool operator==(const RuntimeStats&) const = default;
};
struct FilesListed {
    std::vector<FileNode> entries;  // in the guest's order
    bool operator==(const FilesListed&) const = default;
};
struct FileRead {
    host::ReadFileResult file;  // data already decoded from base64
    bool operator==(const FileRead&) const = default;
};
}  // namespace guest_reply

using GuestReply = std::variant<guest_reply::Ack, guest_reply::Pong, guest_reply::ShellOpened,
                                guest_reply::WorkspaceSnapshot, guest_reply::RuntimeStats,
                                guest_reply::FilesListed, guest_reply::FileRead>;

}  // namespace tavrok::guest_rpc

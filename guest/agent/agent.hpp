#pragma once

// The guest agent: serves the guest RPC inside a BOX's VM (or, for tests, on a unix socket).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "guest_rpc/messages.hpp"

namespace tavrok::guest_agent {

namespace fs = std::filesystem;
using guest_rpc::GuestEvent;
using guest_rpc::GuestRequest;

// Settings from the environment and the command line.
struct AgentConfig {
    std::uint32_t vsock_port = 11000;
    std::uint64_t max_processes = 256;
    bool network = false;
    std::uint64_t tmpfs_mib = 64;
    uid_t uid = 65534;
    gid_t gid = 65534;
    std::optional<fs::path> unix_socket;  // tests: listen here instead of on vsock
    fs::path workspace = "/workspace";
    bool drop_privileges = true;  // false when not root or when told so
};

// The agent's view of "/workspace": a request path naming it or anything below it is mapped to
// the configured workspace root, so that tests can serve a temporary directory.
inline constexpr std::string_view kGuestWorkspace = "/workspace";

// One host connection. Events are written whole under the writer lock so that lines from
// concurrent execs, shells and file operations never interleave.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes one event line; false once the connection is gone (later sends are dropped).
    bool send(const GuestEvent& event);
    // An error event answering `request_id`.
    void send_error(const std::string& request_id, std::string message);
    bool alive() const;
    int fd() const { return fd_; }

private:
    int fd_;
    mutable std::mutex writer_;
    bool broken_ = false;
};

// Names on disk are bytes, event text is UTF-8: a byte that starts no UTF-8 sequence becomes
// U+FFFD, so that one odd name cannot fail a whole listing, snapshot or error.
std::string as_utf8(std::string text);

// "{context} {path}: {reason} (os error {n})", the form the host shows for guest failures.
std::string os_error_text(std::string_view context, const std::string& path, int error);

// The local path for a path the host sent: relative paths are taken from "/", and
// "/workspace..." is mapped to the configured workspace root.
fs::path resolve_guest_path(const AgentConfig& config, std::string_view path);

// Serves one connection until the host closes it; returns true when shutdown was asked.
bool serve_connection(const AgentConfig& config, std::shared_ptr<Connection> connection);

// Per-operation handlers; each sends its own answer or error event.
void handle_exec(const AgentConfig& config, std::shared_ptr<Connection> connection,
                 guest_rpc::guest_request::Exec request);
void handle_open_shell(const AgentConfig& config, std::shared_ptr<Connection> connection,
                       guest_rpc::guest_request::OpenShell request);
void handle_shell_input(Connection& connection, const guest_rpc::guest_request::ShellInput& request);
void handle_resize_shell(Connection& connection, const guest_rpc::guest_request::ResizeShell& request);
void handle_close_shell(Connection& connection, const guest_rpc::guest_request::CloseShell& request);
// Ends the shells opened on a connection that has gone away.
void close_shells_of(const Connection& connection);

void handle_list_files(const AgentConfig& config, Connection& connection,
                       const guest_rpc::guest_request::ListFiles& request);
void handle_read_file(const AgentConfig& config, Connection& connection,
                      const guest_rpc::guest_request::ReadFile& request);
void handle_write_file(const AgentConfig& config, Connection& connection,
                       guest_rpc::guest_request::WriteFile request);
void handle_make_dir(const AgentConfig& config, Connection& connection,
                     const guest_rpc::guest_request::MakeDir& request);
void handle_remove_path(const AgentConfig& config, Connection& connection,
                        const guest_rpc::guest_request::RemovePath& request);
void handle_snapshot(const AgentConfig& config, Connection& connection,
                     const guest_rpc::guest_request::SnapshotWorkspace& request);
void handle_sync(const AgentConfig& config, Connection& connection,
                 const guest_rpc::guest_request::SyncWorkspace& request);
void handle_runtime_stats(const AgentConfig& config, Connection& connection,
                          const guest_rpc::guest_request::RuntimeStats& request);

// Gives a path the agent created to the workload's user (when privileges are dropped).
void give_to_user(const AgentConfig& config, const fs::path& path);

}  // namespace tavrok::guest_agent

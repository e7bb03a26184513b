#pragma once

// The host end of one guest RPC connection: request lines out, the guest's events in. One
// client per running sandbox. Replies are matched to their requests by request id; exec and
// shell output reaches the queue registered under the exec or session id; the guest's readiness
// is kept as the latest ready payload.
//
// A GuestRpcClient is a cheap handle on shared state. The reader task holds the state until the
// connection ends, so the state outlives every handle that the caller drops before then.

#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bounded_queue.hpp"
#include "guest_rpc/client/guest_reply.hpp"
#include "guest_rpc/exec_stream.hpp"
#include "guest_rpc/messages.hpp"
#include "host/async.hpp"
#include "host/error.hpp"
#include "host/records/file_records.hpp"
#include "host/uuid.hpp"

namespace tavrok::guest_rpc {

namespace asio = host::asio;
using host::Result;
using host::Task;

// The connection to the sandbox's bridge socket.
using BridgeStream = asio::local::stream_protocol::socket;

// How long a request may wait for its answer; none waits for ever (or until the connection ends).
using TimeLimit = std::optional<std::chrono::steady_clock::duration>;

// The longest event line the reader takes; a longer one ends the connection. The largest
// legitimate event, a 16 MiB file read, is about 22.4 MiB of base64.
inline constexpr std::size_t kMaxGuestLineBytes = std::size_t{64} << 20;

// How far, in output bytes, the consumer of one exec or shell may fall behind before the reader
// waits for it; until then its output collects in the route's backlog and everything else of
// the sandbox goes on.
inline constexpr std::size_t kRouteBacklogLimitBytes = std::size_t{64} << 20;

// How long the reader waits for such a consumer to take anything before it cuts the route off.
inline constexpr std::chrono::steady_clock::duration kRouteStallLimit = std::chrono::seconds(5);

// How long a request without a time limit of its own waits for its answer while the guest sends
// nothing at all. A guest that works goes on for as long as it needs: any line, or any part of one,
// starts the wait again. The longest real silence is the first workspace snapshot, which hashes
// every file of the workspace before it answers: ten minutes cover some 180 GB at 300 MB/s.
inline constexpr std::chrono::steady_clock::duration kGuestSilenceLimit = std::chrono::minutes(10);

struct GuestRpcLimits {
    std::size_t max_line_bytes = kMaxGuestLineBytes;
    std::size_t route_backlog_bytes = kRouteBacklogLimitBytes;
    std::chrono::steady_clock::duration route_stall_limit = kRouteStallLimit;
    std::chrono::steady_clock::duration silence_limit = kGuestSilenceLimit;
};

// An exec that the guest has been asked to run: its id and the queue of its output and end.
struct StartedExec {
    Uuid exec_id;
    base::QueueReceiver<guest_rpc::ExecEvent> events;
};

namespace detail {
struct ClientState;
}

class GuestRpcClient {
public:
    // Takes the connected stream and starts the reader task on the stream's executor. No I/O
    // happens here and nothing fails.
    static GuestRpcClient create(BridgeStream stream, GuestRpcLimits limits = {});

    // "1" for the first request of the client, then "2", and so on.
    std::string next_guest_request_id() const;

    // Writes one request line; waits for no reply.
    Task<Result<void>> send_guest_request(GuestRequest request) const;

    // Writes the request and waits for the reply carrying its request id. With a time limit, a
    // reply that does not come in time gives HostError::Timeout and the request is forgotten;
    // without one, so does a guest that sends nothing for the silence limit once it is written.
    Task<Result<GuestReply>> guest_round_trip(GuestRequest request,
                                              TimeLimit time_limit = std::nullopt) const;

    // A round trip whose answer must be ack (or pong).
    Task<Result<void>> expect_guest_ack(GuestRequest request, TimeLimit time_limit = std::nullopt) const;

    Task<Result<void>> guest_sync_workspace(TimeLimit time_limit = std::nullopt) const;
    Task<Result<host::SnapshotMap>> guest_snapshot_workspace(TimeLimit time_limit = std::nullopt) const;

    // The guest's ready payload, at once when it has arrived already.
    Task<Result<GuestRpcReady>> wait_guest_ready(std::chrono::steady_clock::duration timeout) const;

    // The file and status operations of a running sandbox.
    Task<Result<std::vector<FileNode>>> list_files(std::string path,
                                                   TimeLimit time_limit = std::nullopt) const;
    Task<Result<host::ReadFileResult>> read_file(std::string path, std::uint64_t limit,
                                                 TimeLimit time_limit = std::nullopt) const;
    Task<Result<void>> write_file(std::string path, std::vector<std::uint8_t> data, bool create_parents,
                                  TimeLimit time_limit = std::nullopt) const;
    Task<Result<void>> make_dir(std::string path, bool recursive, TimeLimit time_limit = std::nullopt) const;
    Task<Result<void>> remove_path(std::string path, bool recursive,
                                   TimeLimit time_limit = std::nullopt) const;
    Task<Result<GuestRuntimeStats>> runtime_stats(TimeLimit time_limit = std::nullopt) const;
    // Asks the guest to power off.
    Task<Result<void>> shutdown_guest(TimeLimit time_limit = std::nullopt) const;

    // Registers a fresh exec id's route, then writes the exec request. The guest sends no reply:
    // the exec's output and end arrive on the returned queue. A shell command longer than the
    // guest kernel takes as one argument is written to a file in the guest first.
    Task<Result<StartedExec>> start_exec(GuestExecRequest request) const;

    // Registers a fresh session id's route and opens the shell; the result carries a new shell
    // session driver on this client.
    Task<Result<guest_rpc::OpenedShell>> open_shell(GuestShellRequest request,
                                                    TimeLimit time_limit = std::nullopt) const;

    // Ends the connection: the reader fails what waits with "guest RPC connection closed".
    void disconnect() const;

    // How many requests wait for a reply and how many exec and shell routes are registered.
    struct WaiterCounts {
        std::size_t requests = 0;
        std::size_t execs = 0;
        std::size_t shells = 0;
        bool operator==(const WaiterCounts&) const = default;
    };
    WaiterCounts waiter_counts() const;

private:
    explicit GuestRpcClient(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
    // start_exec once the request's arguments fit the guest.
    Task<Result<StartedExec>> start_exec_line(GuestExecRequest request) const;
    std::shared_ptr<detail::ClientState> state_;
};

}  // namespace tavrok::guest_rpc

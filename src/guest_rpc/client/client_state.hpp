#pragma once

// The state shared by the handles of one guest RPC client, its reader task and its shell
// drivers. Internal to the client library.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/reply_slot.hpp"
#include "guest_rpc/client/client.hpp"
#include "guest_rpc/client/ready_watch.hpp"
#include "guest_rpc/client/route_feed.hpp"
#include "guest_rpc/exec_stream.hpp"
#include "host/async.hpp"
#include "host/error.hpp"

namespace tavrok::guest_rpc {

// The single-use slot through which the guest reader hands one reply to the request that waits
// for it; a sender dropped without a value is seen as "guest response channel closed".
using ReplyResult = host::Result<GuestReply>;
using ReplySender = base::SlotSender<ReplyResult>;
using ReplyReceiver = base::SlotReceiver<ReplyResult>;

}  // namespace tavrok::guest_rpc

namespace tavrok::guest_rpc::detail {

using host::UuidHash;

// One table of waiters behind its own lock. Once the reader has ended, `ended` holds its final
// text and nothing more is registered: there is nobody left to answer.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
struct WaiterTable {
    std::mutex mutex;  // never held across an await
    std::unordered_map<Key, Value, Hash> entries;
    std::optional<std::string> ended;
};

using ExecFeed = RouteFeed<guest_rpc::ExecEvent>;
using ShellFeed = RouteFeed<guest_rpc::ShellEvent>;

struct ClientState {
    ClientState(BridgeStream stream, GuestRpcLimits limits)
        : executor(stream.get_executor()),
          strand(asio::make_strand(executor)),
          limits(limits),
          writer(executor),
          connection(std::move(stream)),
          descriptor(connection.native_handle()) {}

    asio::any_io_executor executor;
    // Every operation on `connection` is started on this strand: the reader's reads and the
    // writer's writes never touch the socket object from two threads at once.
    asio::strand<asio::any_io_executor> strand;
    const GuestRpcLimits limits;

    ReadyWatch ready;
    host::AsyncMutex writer;  // held for the two writes of one request line
    // The first write failure, guarded by `writer`. A stream that failed a write may hold part of
    // a line, and the socket may never report writable again: every later write fails at once.
    std::optional<host::HostError> write_failure;
    BridgeStream connection;
    const int descriptor;  // for shutting the connection down from any thread

    std::atomic<std::uint64_t> request_counter{1};
    // When the guest last sent anything (steady-clock ticks), as the reader saw it.
    std::atomic<std::chrono::steady_clock::rep> last_heard{
        std::chrono::steady_clock::now().time_since_epoch().count()};

    WaiterTable<std::string, ReplySender> pending;
    WaiterTable<Uuid, std::shared_ptr<ExecFeed>, UuidHash> exec_routes;
    WaiterTable<Uuid, std::shared_ptr<ShellFeed>, UuidHash> shell_routes;
};

// Ends both directions of the connection; the reader then sees the end of the stream.
void shut_down_connection(ClientState& state);

// Starts the reader task of a new client.
void start_guest_reader(std::shared_ptr<ClientState> state);

// Hands `result` to the request waiting under `request_id`, if any.
void complete_pending_request(ClientState& state, const std::string& request_id, ReplyResult result);

// Fails every waiting request and ends every route with `final_text`; closes the tables.
void fail_all_waiters(ClientState& state, const std::string& final_text);

}  // namespace tavrok::guest_rpc::detail

#pragma once

// The command line's end of the BOX API: one authenticated WebSocket connection to the daemon over
// which every request of one command-line run travels. A detached reader task owns the receiving
// half and routes each reply by request_id and each shell event by shell_id; callers only send and
// wait. Nothing here has a time-out: a daemon that neither answers nor closes keeps callers waiting.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.hpp"
#include "base/reply_slot.hpp"
#include "host/async.hpp"
#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/records/box_record.hpp"
#include "host/records/checkpoint.hpp"
#include "host/records/credentials.hpp"
#include "host/records/file_records.hpp"
#include "host/uuid.hpp"
#include "protocol/messages.hpp"

namespace tavrok::box_api::client {

namespace asio = host::asio;
using host::HostError;
using host::Result;
using host::Task;
using host::Uuid;
using protocol::BoxEvent;
using protocol::BoxRequest;
using protocol::BoxResponse;
using protocol::ClientMessage;
using protocol::Principal;

// Room of each exec and shell event queue; a full queue holds the reader back.
inline constexpr std::size_t kStreamQueueCapacity = 64;
// Largest message the client accepts: a 16 MiB file read arrives as a JSON array of numbers, up to
// four bytes of text per byte.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{128} * 1024 * 1024;

using EventSender = base::QueueSender<BoxEvent>;
using EventReceiver = base::QueueReceiver<BoxEvent>;

// A request's reply, or the error event or connection failure that stands in for it.
using ReplyResult = host::Result<protocol::BoxResponse>;
using ReplySender = base::SlotSender<ReplyResult>;
using ReplyReceiver = base::SlotReceiver<ReplyResult>;

// Success, or why the daemon did not accept the connection's authentication.
using AuthResult = host::Result<void>;
using AuthSender = base::SlotSender<AuthResult>;
using AuthReceiver = base::SlotReceiver<AuthResult>;
// Shared so that the reader can wait for queue space after releasing the state mutex while the
// entry stays in its table; the queue closes when the last holder drops it.
using SharedEventSender = std::shared_ptr<EventSender>;

// The correlation tables of one connection, guarded by the connection's state mutex.
struct ClientState {
    std::map<std::string, ReplySender> pending_waiters;
    std::map<std::string, SharedEventSender> exec_streams;
    std::map<Uuid, SharedEventSender> shell_streams;
    // Shell events that arrived before their stream was registered, in arrival order.
    std::map<Uuid, std::vector<BoxEvent>> early_shell_events;
};

// Sending half, state and their mutexes; shared by the client, its reader task and its shell
// handles (defined in box_api/client/connection.hpp).
class ConnectionCore;

using RequestCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// What one exec produced. Each buffer keeps its stream's bytes in arrival order.
struct ExecOutcome {
    std::vector<std::uint8_t> stdout_bytes;
    std::vector<std::uint8_t> stderr_bytes;
    // Killed when the event queue ended without an exit event.
    host::ExecStatus status = host::ExecStatus::killed();

    bool operator==(const ExecOutcome&) const = default;
};

// One open interactive shell. Move-only; usable until its exit event or the end of its stream.
class ShellSessionHandle {
public:
    ShellSessionHandle(Uuid shell_id, Uuid box_id, std::shared_ptr<ConnectionCore> connection,
                       RequestCounter request_counter, std::vector<BoxEvent> early_events,
                       EventReceiver events);
    ShellSessionHandle(ShellSessionHandle&&) noexcept;
    ShellSessionHandle& operator=(ShellSessionHandle&&) noexcept;
    ~ShellSessionHandle();

    const Uuid& shell_id() const { return shell_id_; }
    const Uuid& box_id() const { return box_id_; }

    // The three senders return once the frame is written; nobody waits for the daemon's reply, and
    // an error event about such a message is dropped by the reader.
    Task<Result<void>> send_input(std::vector<std::uint8_t> bytes);
    Task<Result<void>> resize(std::uint16_t cols, std::uint16_t rows);
    // Only asks the daemon to close the shell; events keep coming until ShellExit.
    Task<Result<void>> close();

    // The early events first, then the queue's; none once the queue is closed and drained.
    // BoxEvent::Error without request_id means the connection failed.
    Task<std::optional<BoxEvent>> next_event();

private:
    Uuid shell_id_;
    Uuid box_id_;
    std::shared_ptr<ConnectionCore> connection_;
    RequestCounter request_counter_;
    std::vector<BoxEvent> early_events_;
    std::size_t next_early_ = 0;
    EventReceiver events_;
};

class BoxApiClient {
public:
    // Opens the WebSocket at `endpoint` (a "ws://" URL), starts the reader and authenticates with
    // `authentication` (ClientMessage::AuthenticateAdmin or ClientMessage::AuthenticateBox).
    static Task<Result<BoxApiClient>> connect(std::string endpoint, ClientMessage authentication);
    // connect with the configuration's endpoint, admin_uuid and admin_token.
    static Task<Result<BoxApiClient>> connect_admin(host::UserConfig config);
    // A fresh connection to the same endpoint with the same authentication; ids start at "1" again.
    Task<Result<BoxApiClient>> reconnect() const;

    const std::string& endpoint() const { return endpoint_; }
    const ClientMessage& authentication() const { return authentication_; }

    // "1", "2", ... on this connection; shell messages draw from the same counter.
    std::string next_request_id();

    // Writes one text frame; never waits for a reply.
    Task<Result<void>> send_request(ClientMessage message);
    // Registers the reply slot for `request_id`; done before the request is sent.
    Task<ReplyReceiver> register_waiter(std::string request_id);

    // Sends a request that already carries its request_id and waits for its reply.
    Task<Result<BoxResponse>> request(BoxRequest request);
    Task<Result<void>> request_ack(BoxRequest request);
    Task<Result<host::BoxRecord>> request_box(BoxRequest request);

    Task<Result<std::vector<host::BoxRecord>>> list_boxes();
    Task<Result<host::BoxRecord>> get_box(Uuid box_id);
    Task<Result<host::BoxRecord>> new_box();
    Task<Result<host::BoxRecord>> start_box(Uuid box_id);
    Task<Result<host::BoxRecord>> stop_box(Uuid box_id);
    // The BOX id that the daemon echoes.
    Task<Result<Uuid>> remove_box(Uuid box_id);
    Task<Result<host::BoxRecord>> set_box_setting(Uuid box_id, host::BoxSettingValue value);

    Task<Result<std::vector<host::FileNode>>> fs_list(Uuid box_id, std::string path);
    Task<Result<host::ReadFileResult>> fs_read(Uuid box_id, std::string path, std::uint64_t limit);
    Task<Result<void>> fs_write(Uuid box_id, std::string path, std::vector<std::uint8_t> bytes,
                                bool create_parents);
    Task<Result<void>> fs_mkdir(Uuid box_id, std::string path, bool recursive);
    Task<Result<void>> fs_remove(Uuid box_id, std::string path, bool recursive);

    Task<Result<host::WorkspaceCheckpointRecord>> checkpoint_create(Uuid box_id,
                                                                    std::optional<std::string> name,
                                                                    host::json::StringMap metadata);
    Task<Result<std::vector<host::WorkspaceCheckpointRecord>>> checkpoint_list(Uuid box_id);
    Task<Result<host::WorkspaceCheckpointRecord>> checkpoint_restore(Uuid box_id, std::string checkpoint_id,
                                                                     host::RestoreMode mode);
    Task<Result<host::BoxRecord>> checkpoint_fork(Uuid box_id, std::string checkpoint_id,
                                                  std::optional<std::string> new_box_name);
    Task<Result<void>> checkpoint_delete(Uuid box_id, std::string checkpoint_id);

    Task<Result<host::AdminCredentialBundle>> admin_add();
    Task<Result<void>> admin_remove_me();
    Task<Result<void>> shutdown_daemon();

    // Runs one exec and collects its output until the exit event; the time-out and kill grace are
    // left to the daemon.
    Task<Result<ExecOutcome>> exec_bash(Uuid box_id, std::string command);
    Task<Result<ExecOutcome>> exec_python(Uuid box_id, std::vector<std::string> args);
    // `request` is BoxRequest::ExecBash or BoxRequest::ExecPython carrying its request_id.
    Task<Result<ExecOutcome>> exec_stream(BoxRequest request);

    // Opens a shell and registers its event stream; output that arrived before the reply is kept.
    Task<Result<ShellSessionHandle>> open_shell(Uuid box_id, host::ShellTarget target);

private:
    BoxApiClient(std::string endpoint, ClientMessage authentication,
                 std::shared_ptr<ConnectionCore> connection);

    std::string endpoint_;
    ClientMessage authentication_;
    std::shared_ptr<ConnectionCore> connection_;
    RequestCounter request_counter_;
};

// The error that a rendered HostError text stands for: the fixed kind prefixes give their kind
// with the rest as message; any other text is a backend failure carrying the whole text.
HostError error_from_message(std::string_view message);

// Whether a failed request died with its connection, so that a reconnect may help.
bool is_connection_closed_error(const HostError& error);

// Whether the daemon authenticated the principal that `authentication` asked for.
Result<void> check_principal(const Principal& principal, const ClientMessage& authentication);

// Standard padded base64 of an event's data; failure is HostError::Protocol "{context}: {cause}".
Result<std::vector<std::uint8_t>> decode_event_payload(std::string_view context, std::string_view text);

}  // namespace tavrok::box_api::client

#pragma once

// The BOX service: the daemon's one object for everything a BOX is: its record in the registry,
// its workspace disk and checkpoint lineage, and, while it runs, its sandbox in the runtime.
//
// Every operation reads the BOX's record afresh from disk, changes a copy and writes it back.
// Operations that change one BOX hold that BOX's asynchronous lock for their whole run, so a
// start, a stop, a restore or a setting change never interleave on one BOX; the lock is never
// held while a command or a shell runs. get_box and list_boxes never wait for it: a BOX whose lock
// is held is reported as its record file stands.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "boxes/capacity.hpp"
#include "boxes/helpers.hpp"
#include "guest_rpc/messages.hpp"
#include "host/async.hpp"
#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/json/types.hpp"
#include "host/records/box_record.hpp"
#include "host/records/checkpoint.hpp"
#include "host/records/file_records.hpp"
#include "host/uuid.hpp"
#include "runtime/service.hpp"
#include "workspace/workspace_store.hpp"

namespace tavrok::boxes {

namespace asio = host::asio;
using host::BoxSettingValue;
using host::FileNode;
using host::ReadFileResult;
using host::Task;
using host::Uuid;
using host::WorkspaceCheckpointRecord;

// What the daemon builds the service from.
struct BoxServiceConfig {
    BoxDefaults defaults;
    std::filesystem::path state_dir;
    workspace::WorkspaceStore workspaces;
    std::uint64_t default_workspace_mib = 128;
    host::IsolationMode isolation_mode = host::IsolationMode::Compat;
};

class BoxService {
public:
    // `executor` runs the service's locks; `blocking_pool` its file work. The probe measures the
    // host for the BOX limits (the real host unless a test supplies its own).
    BoxService(asio::any_io_executor executor, asio::thread_pool& blocking_pool, BoxServiceConfig config,
               std::shared_ptr<runtime::RuntimeService> runtime,
               std::shared_ptr<const HostProbe> probe = std::make_shared<SystemHostProbe>());
    BoxService(const BoxService&) = delete;
    BoxService& operator=(const BoxService&) = delete;

    // The 21 operations, in their fixed order.
    Task<Result<std::vector<BoxRecord>>> list_boxes();
    Task<Result<BoxRecord>> get_box(Uuid box_id);
    Task<Result<BoxRecord>> new_box();
    Task<Result<BoxRecord>> new_box_named(std::optional<std::string> name);
    Task<Result<BoxRecord>> set_box_setting(Uuid box_id, BoxSettingValue value);
    Task<Result<BoxRecord>> start_box(Uuid box_id);
    Task<Result<BoxRecord>> stop_box(Uuid box_id);
    Task<Result<void>> remove_box(Uuid box_id);
    Task<Result<std::vector<FileNode>>> fs_list(Uuid box_id, std::string path);
    Task<Result<ReadFileResult>> fs_read(Uuid box_id, std::string path, std::uint64_t limit);
    Task<Result<void>> fs_write(Uuid box_id, std::string path, std::vector<std::uint8_t> data,
                                bool create_parents);
    Task<Result<void>> fs_mkdir(Uuid box_id, std::string path, bool recursive);
    Task<Result<void>> fs_remove(Uuid box_id, std::string path, bool recursive);
    Task<Result<runtime::ExecEventStream>> exec(Uuid box_id, guest_rpc::GuestExecRequest request);
    Task<Result<runtime::OpenedShell>> open_shell(Uuid box_id, guest_rpc::GuestShellRequest request);
    Task<Result<WorkspaceCheckpointRecord>> checkpoint_create(Uuid box_id, std::optional<std::string> name,
                                                              host::json::StringMap metadata);
    Task<Result<std::vector<WorkspaceCheckpointRecord>>> checkpoint_list(Uuid box_id);
    Task<Result<WorkspaceCheckpointRecord>> checkpoint_restore(Uuid box_id, std::string checkpoint_id,
                                                               host::RestoreMode mode);
    Task<Result<BoxRecord>> checkpoint_fork(Uuid box_id, std::string checkpoint_id,
                                            std::optional<std::string> new_box_name);
    Task<Result<void>> checkpoint_delete(Uuid box_id, std::string checkpoint_id);
    Task<Result<void>> shutdown();

    // The BOXes whose sandbox this daemon started and has not seen end: box id -> sandbox id.
    std::map<Uuid, Uuid> running_boxes() const;

private:
    // Holds one BOX's lock; the mutex outlives the guard that releases it.
    struct BoxLock {
        std::shared_ptr<host::AsyncMutex> mutex;
        host::AsyncMutex::Guard guard;
    };
    // What to do with the running-map entry when a BOX is marked failed.
    enum class SandboxFate { Gone, MayStillRun };

    std::shared_ptr<host::AsyncMutex> box_mutex(const Uuid& box_id);
    Task<BoxLock> lock_box(Uuid box_id);
    std::optional<BoxLock> try_lock_box(const Uuid& box_id);

    std::optional<Uuid> running_entry(const Uuid& box_id) const;
    void set_running_entry(const Uuid& box_id, const Uuid& sandbox_id);
    void erase_running_entry(const Uuid& box_id);

    // Shared helpers.
    Task<Result<BoxRecord>> lookup_box(Uuid box_id);
    Task<Result<BoxRecord>> load_stored_box(Uuid box_id);
    Task<Result<void>> save_record(BoxRecord record);
    Task<Result<BoxRecord>> create_box_record(Uuid box_id, std::optional<std::string> name,
                                              std::optional<host::BoxSettings> settings);
    Task<Result<BoxRecord>> reconcile_box_runtime(BoxRecord record);
    Task<Result<void>> mark_box_failed(BoxRecord record, std::string error, SandboxFate fate,
                                       std::optional<Uuid> sandbox_id = std::nullopt);
    Task<Result<void>> mark_box_stopped(BoxRecord record);
    Task<Result<void>> destroy_lingering_sandbox(BoxRecord record);

    // The bodies of the lifecycle operations, run with the BOX's lock held by the caller.
    Task<Result<Uuid>> require_running_sandbox_locked(Uuid box_id);
    Task<Result<Uuid>> require_running_sandbox(Uuid box_id);
    Task<Result<BoxRecord>> start_box_locked(Uuid box_id);
    // The stored record of a BOX recorded as running and the sandbox it runs in; a running record
    // without a sandbox is marked failed. `not_running_hint` follows "BOX {} is not running".
    struct RunningBox {
        BoxRecord record;
        Uuid sandbox_id;
    };
    Task<Result<RunningBox>> resolve_active_sandbox(Uuid box_id, std::string_view not_running_hint);
    Task<Result<BoxRecord>> stop_box_locked(Uuid box_id);
    Task<Result<void>> shutdown_box_locked(Uuid box_id);
    // Marks the BOX "removing", deletes its workspace state and then its record.
    Task<Result<void>> discard_box_record(BoxRecord record);

    asio::any_io_executor executor_;
    asio::thread_pool& pool_;
    const BoxServiceConfig config_;
    const std::shared_ptr<runtime::RuntimeService> runtime_;
    const LimitInputs limits_;

    mutable std::mutex running_mutex_;  // held for one map access, never across an await
    std::map<Uuid, Uuid> running_boxes_;

    std::mutex locks_mutex_;  // guards box_locks_ only
    std::map<Uuid, std::weak_ptr<host::AsyncMutex>> box_locks_;
    std::size_t swept_lock_count_ = 0;  // the map's size after its last sweep
};

}  // namespace tavrok::boxes

#pragma once

// A scripted RuntimeService for the BOX service's tests. Sandboxes are bookkeeping only (no VM),
// but workspaces, checkpoints and restores go through the real workspace and lineage stores on
// real disk images. The fake also watches the one thing a real sandbox must never suffer: its
// workspace disk being replaced while it runs.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "runtime/service.hpp"
#include "workspace/workspace_store.hpp"

namespace tavrok::boxes::testing {

using host::HostError;
using host::Result;
using host::Task;
using host::Uuid;

class FakeShellDriver final : public runtime::ShellSessionDriver {
public:
    Task<Result<void>> send_input(Uuid, std::vector<std::uint8_t>) override { co_return Result<void>{}; }
    Task<Result<void>> resize(Uuid, std::uint16_t, std::uint16_t) override { co_return Result<void>{}; }
    Task<Result<void>> close(Uuid) override { co_return Result<void>{}; }
};

class FakeRuntime final : public runtime::RuntimeService {
public:
    FakeRuntime(host::asio::any_io_executor executor, host::asio::thread_pool& pool,
                workspace::WorkspaceStore store)
        : executor_(std::move(executor)), pool_(pool), store_(std::move(store)) {}

    // Script. Each error, while set, is the answer of every call of that operation.
    void fail_launch(std::optional<HostError> error) {
        with_lock([&] { launch_error_ = std::move(error); });
    }
    void fail_stats(std::optional<HostError> error) {
        with_lock([&] { stats_error_ = std::move(error); });
    }
    void fail_destroy(std::optional<HostError> error) {
        with_lock([&] { destroy_error_ = std::move(error); });
    }
    // The answer of forwarded guest operations (list, read, write, mkdir, remove) while set.
    void fail_guest_ops(std::optional<HostError> error) {
        with_lock([&] { guest_error_ = std::move(error); });
    }
    // Launches wait until released.
    void hold_launches() { launches_held_ = true; }
    void release_launches() { launches_held_ = false; }
    int launches_waiting() const { return launches_waiting_; }
    // created_at_ms of the next checkpoints, in order; afterwards a counter goes on from 1000.
    void set_checkpoint_times(std::vector<std::uint64_t> times) {
        with_lock([&] { checkpoint_times_ = std::move(times); });
    }
    // Forgets a sandbox as if its VM had ended on its own.
    void forget_sandbox(const Uuid& sandbox_id);
    // Registers a sandbox the service never launched (a record edited by hand).
    Uuid adopt_sandbox(std::string workspace_id);

    // Observations.
    std::vector<std::string> calls() const;
    std::vector<Uuid> active_sandboxes(const std::string& workspace_id) const;
    std::size_t launch_count() const;
    // Workspace disks that were replaced or rewritten under a running sandbox.
    std::vector<std::string> violations() const;
    // Also counts the disks of sandboxes still running.
    std::vector<std::string> check_running_disks() const;
    std::vector<std::uint8_t> last_written() const;
    std::optional<guest_rpc::GuestExecRequest> last_exec() const;

    // "Guest" writes: puts the bytes at the end of the sandbox's workspace disk (the last block,
    // which a fresh small file system leaves free), so tests can tell disk contents apart.
    static Result<void> stamp_disk(const std::filesystem::path& disk, std::string_view marker);
    static std::string read_stamp(const std::filesystem::path& disk, std::size_t size);

    Task<Result<std::vector<runtime::SandboxSummary>>> list_sandboxes(bool include_destroyed) override;
    Task<Result<runtime::SandboxSummary>> launch(runtime::SandboxLaunchRequest request) override;
    Task<Result<runtime::DestroyedSandbox>> destroy(Uuid sandbox_id) override;
    Task<Result<std::vector<host::FileNode>>> list_files(Uuid sandbox_id, std::string path) override;
    Task<Result<host::ReadFileResult>> read_file(Uuid sandbox_id, std::string path,
                                                 std::uint64_t limit) override;
    Task<Result<void>> write_file(Uuid sandbox_id, std::string path, std::vector<std::uint8_t> data,
                                  bool create_parents) override;
    Task<Result<void>> make_dir(Uuid sandbox_id, std::string path, bool recursive) override;
    Task<Result<void>> remove_path(Uuid sandbox_id, std::string path, bool recursive) override;
    Task<Result<runtime::ExecEventStream>> exec(Uuid sandbox_id,
                                                guest_rpc::GuestExecRequest request) override;
    Task<Result<runtime::OpenedShell>> open_shell(Uuid sandbox_id,
                                                  guest_rpc::GuestShellRequest request) override;
    Task<Result<host::BoxRuntimeUsage>> runtime_stats(Uuid sandbox_id) override;
    Task<Result<void>> sync_workspace(Uuid sandbox_id) override;
    Task<Result<host::WorkspaceCheckpointRecord>> checkpoint(Uuid sandbox_id, std::optional<std::string> name,
                                                             host::json::StringMap metadata) override;
    Task<Result<host::WorkspaceCheckpointRecord>> restore_checkpoint(std::string workspace_id,
                                                                     std::string checkpoint_id) override;

    static constexpr host::BoxRuntimeUsage kUsage{250, 64, 10, 3};

private:
    struct DiskIdentity {
        ino_t inode = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const DiskIdentity&) const = default;
    };
    struct Sandbox {
        runtime::SandboxSummary summary;
        std::filesystem::path disk;
        DiskIdentity identity;
        std::shared_ptr<runtime::ExecPermits> permits = runtime::ExecPermits::create();
    };

    template <typename F>
    auto with_lock(F f) const -> decltype(f()) {
        std::lock_guard lock(mutex_);
        return f();
    }
    static DiskIdentity identify(const std::filesystem::path& disk);
    // Lets other tasks run, so that operations of the service interleave as they would with a
    // real runtime that waits for a VM.
    Task<void> yield_a_little();
    // The sandbox, or the runtime's "unknown active sandbox" error; records the call.
    Result<Sandbox> find(const Uuid& sandbox_id, std::string call);
    void record(std::string call);

    host::asio::any_io_executor executor_;
    host::asio::thread_pool& pool_;
    workspace::WorkspaceStore store_;

    mutable std::mutex mutex_;
    std::map<Uuid, Sandbox> active_;
    std::vector<std::string> calls_;
    std::vector<std::string> violations_;
    std::optional<HostError> launch_error_, stats_error_, destroy_error_, guest_error_;
    std::size_t launches_ = 0;
    std::vector<std::uint64_t> checkpoint_times_;
    std::uint64_t next_checkpoint_time_ = 1000;
    std::vector<std::uint8_t> last_written_;
    std::optional<guest_rpc::GuestExecRequest> last_exec_;
    std::atomic<bool> launches_held_{false};
    std::atomic<int> launches_waiting_{0};
};

}  // namespace tavrok::boxes::testing

#pragma once

// The runtime's in-memory registry: the active sandboxes, the final records of destroyed ones,
// the run roots kept for reuse, and the workspaces that a VM may still have open.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "guest_rpc/client/client.hpp"
#include "host/records/file_records.hpp"
#include "runtime/backend.hpp"
#include "runtime/exec_stream.hpp"
#include "runtime/service.hpp"

namespace tavrok::runtime {

using host::UuidHash;

// One running sandbox. Shared between the registry and every operation that looked it up; only
// the summary changes, under its own lock.
class ActiveSandbox {
public:
    ActiveSandbox(SandboxSummary summary, host::SnapshotMap baseline, SandboxPaths paths,
                  std::string workspace_id, std::filesystem::path workspace_image,
                  std::shared_ptr<BackendInstance> instance, guest_rpc::GuestRpcClient client);

    const SandboxPaths paths;
    const std::string workspace_id;
    const std::filesystem::path workspace_image;
    const std::shared_ptr<BackendInstance> instance;
    const guest_rpc::GuestRpcClient client;
    const std::shared_ptr<ExecPermits> exec_permits;
    // The workspace as the guest listed it right after it became ready; checkpoints and destroy
    // diff against it.
    const host::SnapshotMap baseline;

    SandboxSummary summary() const;
    std::optional<std::uint64_t> default_timeout_ms() const;
    // Marks the run stopped now and returns the final summary.
    SandboxSummary mark_stopped();

private:
    mutable std::mutex summary_mutex_;  // never held across an await
    SandboxSummary summary_;
};

class RuntimeRegistry {
public:
    static std::shared_ptr<RuntimeRegistry> create() { return std::make_shared<RuntimeRegistry>(); }

    Result<std::shared_ptr<ActiveSandbox>> active_sandbox(const Uuid& sandbox_id) const;

    // True while a sandbox of the workspace is active, being launched, or being torn down with a
    // VM that may still have the workspace image open.
    bool workspace_attached(const std::string& workspace_id) const;

    // Claims the workspace for a launch: false when it is attached already. The claim ends with
    // insert_active (which turns it into the active entry) or release_workspace.
    bool reserve_workspace(const std::string& workspace_id);
    void release_workspace(const std::string& workspace_id);

    // Enters a launched sandbox and ends the launch's claim on its workspace.
    void insert_active(std::shared_ptr<ActiveSandbox> entry);

    // Removes the entry for destroy; its workspace stays claimed until release_workspace, so no
    // second VM opens the image while this one may still write it.
    std::shared_ptr<ActiveSandbox> remove_active_keeping_workspace(const Uuid& sandbox_id);

    std::optional<SandboxPaths> take_recycled_paths();
    void recycle_paths(SandboxPaths paths, std::uint64_t limit);
    std::vector<SandboxPaths> recycled_paths() const;

    std::optional<DestroyedSandbox> find_destroyed(const Uuid& sandbox_id) const;
    void record_destroyed(const Uuid& sandbox_id, DestroyedSandbox destroyed);

    std::vector<SandboxSummary> list(bool include_destroyed) const;

private:
    mutable std::shared_mutex active_mutex_;
    std::unordered_map<Uuid, std::shared_ptr<ActiveSandbox>, UuidHash> active_;
    std::map<std::string, std::size_t> claimed_workspaces_;  // under active_mutex_

    mutable std::shared_mutex destroyed_mutex_;
    std::unordered_map<Uuid, DestroyedSandbox, UuidHash> destroyed_;

    mutable std::mutex recycled_mutex_;
    std::vector<SandboxPaths> recycled_;
};

}  // namespace tavrok::runtime

/*
 * Keeps the runtime's records behind three separate locks: one for active sandboxes together with
 * workspace claims, one for destroyed records and one for recycled paths. A workspace counts as
 * taken while a claim or an active entry names it, and both are changed under the same lock, so no
 * reader sees the hand-over half done. A launch calls reserve_workspace and then insert_active or
 * release_workspace; a destroy calls remove_active_keeping_workspace and then release_workspace.
 * Lookups hand out shared pointers, so a removed entry lives on until its last user drops it.
 */
#include "runtime/registry.hpp"

#include <algorithm>

#include "host/log_event.hpp"

namespace tavrok::runtime {

// The exec permits are made here with a count of one instead of being passed in, so each sandbox
// has its own.
ActiveSandbox::ActiveSandbox(SandboxSummary summary, host::SnapshotMap baseline, SandboxPaths paths,
                             std::string workspace_id, std::filesystem::path workspace_image,
                             std::shared_ptr<BackendInstance> instance, guest_rpc::GuestRpcClient client)
    : paths(std::move(paths)),
      workspace_id(std::move(workspace_id)),
      workspace_image(std::move(workspace_image)),
      instance(std::move(instance)),
      client(std::move(client)),
      exec_permits(ExecPermits::create(1)),
      baseline(std::move(baseline)),
      summary_(std::move(summary)) {}

SandboxSummary ActiveSandbox::summary() const {
    std::lock_guard lock(summary_mutex_);
    return summary_;
}

// Copies the one field under the lock instead of the whole summary with its strings.
std::optional<std::uint64_t> ActiveSandbox::default_timeout_ms() const {
    std::lock_guard lock(summary_mutex_);
    return summary_.limits.timeout_ms;
}

// State and stop time change in one locked step, so no copy of the summary shows Stopped without
// its time. A second call would overwrite the stop time with a later one.
SandboxSummary ActiveSandbox::mark_stopped() {
    std::lock_guard lock(summary_mutex_);
    summary_.state = SandboxState::Stopped;
    summary_.stopped_at_ms = host::unix_time_ms(std::chrono::system_clock::now());
    return summary_;
}

Result<std::shared_ptr<ActiveSandbox>> RuntimeRegistry::active_sandbox(const Uuid& sandbox_id) const {
    std::shared_lock lock(active_mutex_);
    auto found = active_.find(sandbox_id);
    if (found == active_.end()) return std::unexpected(unknown_active_sandbox_error(sandbox_id));
    return found->second;
}

bool RuntimeRegistry::workspace_attached(const std::string& workspace_id) const {
    std::shared_lock lock(active_mutex_);
    if (claimed_workspaces_.contains(workspace_id)) return true;
    // Active entries are keyed by sandbox id, so finding a workspace means a scan over them.
    return std::ranges::any_of(active_,
                               [&](const auto& item) { return item.second->workspace_id == workspace_id; });
}

// Check and claim happen under one exclusive lock. Calling workspace_attached first and claiming
// afterwards would let two launches both see the workspace free.
bool RuntimeRegistry::reserve_workspace(const std::string& workspace_id) {
    std::unique_lock lock(active_mutex_);
    if (claimed_workspaces_.contains(workspace_id)) return false;
    if (std::ranges::any_of(active_,
                            [&](const auto& item) { return item.second->workspace_id == workspace_id; }))
        return false;
    claimed_workspaces_[workspace_id] = 1;
    return true;
}

void RuntimeRegistry::release_workspace(const std::string& workspace_id) {
    std::unique_lock lock(active_mutex_);
    auto found = claimed_workspaces_.find(workspace_id);
    if (found == claimed_workspaces_.end()) return;
    // Readers test only whether the key exists, so a count that reaches 0 must be erased: left in
    // the map, it would still block the workspace.
    if (--found->second == 0) claimed_workspaces_.erase(found);
}

void RuntimeRegistry::insert_active(std::shared_ptr<ActiveSandbox> entry) {
    std::unique_lock lock(active_mutex_);
    // The id is read before entry is moved from below. This takes the summary lock inside
    // active_mutex_, so code holding the summary lock must not ask for active_mutex_.
    const Uuid id = entry->summary().sandbox_id;
    auto claimed = claimed_workspaces_.find(entry->workspace_id);
    // Dropping the claim and adding the entry under one lock leaves no moment at which the
    // workspace looks free. An entry without a claim is accepted too.
    if (claimed != claimed_workspaces_.end() && --claimed->second == 0) claimed_workspaces_.erase(claimed);
    active_[id] = std::move(entry);
}

std::shared_ptr<ActiveSandbox> RuntimeRegistry::remove_active_keeping_workspace(const Uuid& sandbox_id) {
    std::unique_lock lock(active_mutex_);
    auto found = active_.find(sandbox_id);
    if (found == active_.end()) return nullptr;
    auto entry = std::move(found->second);
    active_.erase(found);
    // A missing key starts at 0, so the usual result is a count of 1. It is raised before the lock
    // is released, which keeps a waiting reserve_workspace from slipping in.
    ++claimed_workspaces_[entry->workspace_id];
    return entry;
}

std::optional<SandboxPaths> RuntimeRegistry::take_recycled_paths() {
    std::lock_guard lock(recycled_mutex_);
    if (recycled_.empty()) return std::nullopt;
    SandboxPaths newest = std::move(recycled_.back());
    recycled_.pop_back();
    return newest;
}

// Adds at the back and trims from the front, while take_recycled_paths also takes from the back,
// so the newest paths are reused first. With a limit of 2, adding c to a, b leaves b, c; a limit
// of 0 keeps nothing.
void RuntimeRegistry::recycle_paths(SandboxPaths paths, std::uint64_t limit) {
    std::lock_guard lock(recycled_mutex_);
    recycled_.push_back(std::move(paths));
    while (recycled_.size() > limit) recycled_.erase(recycled_.begin());
}

std::vector<SandboxPaths> RuntimeRegistry::recycled_paths() const {
    std::lock_guard lock(recycled_mutex_);
    return recycled_;
}

std::optional<DestroyedSandbox> RuntimeRegistry::find_destroyed(const Uuid& sandbox_id) const {
    std::shared_lock lock(destroyed_mutex_);
    auto found = destroyed_.find(sandbox_id);
    if (found == destroyed_.end()) return std::nullopt;
    return found->second;
}

void RuntimeRegistry::record_destroyed(const Uuid& sandbox_id, DestroyedSandbox destroyed) {
    std::unique_lock lock(destroyed_mutex_);
    destroyed_[sandbox_id] = std::move(destroyed);
}

std::vector<SandboxSummary> RuntimeRegistry::list(bool include_destroyed) const {
    std::vector<SandboxSummary> result;
    {
        // This block ends the active lock before the destroyed one is taken, so the two are never
        // held together.
        std::shared_lock lock(active_mutex_);
        for (const auto& [id, entry] : active_) result.push_back(entry->summary());
    }
    if (include_destroyed) {
        std::shared_lock lock(destroyed_mutex_);
        for (const auto& [id, destroyed] : destroyed_) result.push_back(destroyed.summary);
    }
    // The maps are unordered, so sorting gives callers a repeatable order: oldest start first, and
    // by id when two start in the same millisecond.
    std::ranges::sort(result, [](const SandboxSummary& a, const SandboxSummary& b) {
        if (a.started_at_ms != b.started_at_ms) return a.started_at_ms < b.started_at_ms;
        return a.sandbox_id < b.sandbox_id;
    });
    return result;
}

}  // namespace tavrok::runtime

#pragma once

// The sandbox runtime as the rest of the daemon sees it: its value types and the RuntimeService
// interface. The BOX service holds a shared handle to the one implementation; tests substitute a
// scripted one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guest_rpc/messages.hpp"
#include "host/async.hpp"
#include "host/error.hpp"
#include "host/json/types.hpp"
#include "host/records/box_record.hpp"
#include "host/records/checkpoint.hpp"
#include "host/records/file_records.hpp"
#include "host/uuid.hpp"
#include "runtime/exec_stream.hpp"

namespace tavrok::runtime {

using host::BoxRuntimeUsage;
using host::FileNode;
using host::ReadFileResult;
using host::Task;
using host::WorkspaceChange;
using host::WorkspaceCheckpointRecord;

// The resources of one sandbox. The daemon keeps its BOX defaults in the same shape.
struct SandboxLimits {
    std::uint32_t cpu_cores = 0;
    std::uint32_t memory_mb = 0;
    std::uint32_t max_processes = 0;
    bool network_enabled = false;
    std::optional<std::uint64_t> timeout_ms;  // default exec time-out of the sandbox

    bool operator==(const SandboxLimits&) const = default;
};

// What to launch: the limits, the workspace whose disk the sandbox writes, and optionally a
// checkpoint to restore into that workspace first.
struct SandboxLaunchRequest {
    SandboxLimits limits;
    std::string workspace_id;
    std::optional<std::string> restore_checkpoint_id;

    bool operator==(const SandboxLaunchRequest&) const = default;
};

enum class SandboxState : std::uint8_t { Running, Stopped };

// One sandbox run.
struct SandboxSummary {
    SandboxLimits limits;
    std::optional<std::uint64_t> stopped_at_ms;
    std::string workspace_id;
    Uuid sandbox_id;
    std::uint64_t started_at_ms = 0;
    SandboxState state = SandboxState::Running;

    bool operator==(const SandboxSummary&) const = default;
};

// What destroying a sandbox returns: its final summary and the workspace changes of the run.
struct DestroyedSandbox {
    SandboxSummary summary;
    std::vector<WorkspaceChange> changes;

    bool operator==(const DestroyedSandbox&) const = default;
};

// The daemon's sandbox runtime. Every guest operation names its sandbox and fails with
// InvalidConfiguration "unknown active sandbox {}" when the runtime does not hold it; callers
// recognise a vanished sandbox by that text.
class RuntimeService {
public:
    virtual ~RuntimeService() = default;

    virtual Task<Result<std::vector<SandboxSummary>>> list_sandboxes(bool include_destroyed) = 0;
    virtual Task<Result<SandboxSummary>> launch(SandboxLaunchRequest request) = 0;
    virtual Task<Result<DestroyedSandbox>> destroy(Uuid sandbox_id) = 0;
    virtual Task<Result<std::vector<FileNode>>> list_files(Uuid sandbox_id, std::string path) = 0;
    virtual Task<Result<ReadFileResult>> read_file(Uuid sandbox_id, std::string path,
                                                   std::uint64_t limit) = 0;
    virtual Task<Result<void>> write_file(Uuid sandbox_id, std::string path, std::vector<std::uint8_t> data,
                                          bool create_parents) = 0;
    virtual Task<Result<void>> make_dir(Uuid sandbox_id, std::string path, bool recursive) = 0;
    virtual Task<Result<void>> remove_path(Uuid sandbox_id, std::string path, bool recursive) = 0;
    // Only one exec runs per sandbox; the stream holds the sandbox's exec permit until dropped.
    virtual Task<Result<ExecEventStream>> exec(Uuid sandbox_id, guest_rpc::GuestExecRequest request) = 0;
    virtual Task<Result<OpenedShell>> open_shell(Uuid sandbox_id, guest_rpc::GuestShellRequest request) = 0;
    virtual Task<Result<BoxRuntimeUsage>> runtime_stats(Uuid sandbox_id) = 0;
    virtual Task<Result<void>> sync_workspace(Uuid sandbox_id) = 0;
    virtual Task<Result<WorkspaceCheckpointRecord>> checkpoint(Uuid sandbox_id,
                                                               std::optional<std::string> name,
                                                               host::json::StringMap metadata) = 0;
    // Names a workspace, not a sandbox; refused while a sandbox has the workspace attached.
    virtual Task<Result<WorkspaceCheckpointRecord>> restore_checkpoint(std::string workspace_id,
                                                                       std::string checkpoint_id) = 0;
};

// InvalidConfiguration "unknown active sandbox {}" with the hyphenated id.
host::HostError unknown_active_sandbox_error(const Uuid& sandbox_id);

// Whether an error says that the runtime no longer holds the sandbox: the text "unknown active
// sandbox" inside an invalid-configuration or backend-failure message.
bool is_unknown_sandbox_error(const host::HostError& error);

}  // namespace tavrok::runtime

#pragma once

// What a daemon that was killed half-way through an operation leaves in its state directory, and
// the start-up's removal of it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrok::box_api::server {

// Removes, taking only names that the daemon itself gives:
// - temporaries of the files it replaces, "<name>.tmp-<16 hex digits>" beside the admin registry,
//   the BOX credential registry, the guest images in `bundle_dir`, a workspace disk, a lineage
//   head, a checkpoint's disk and record, and "<box id>.json.<pid>.<n>.tmp" beside a BOX record;
// - the folders in "workspaces" and "checkpoints" named by a BOX id that no stored record has
//   (a BOX whose creation never got as far as its record); folders are only taken when every
//   record could be read;
// - checkpoint folders without their record, copies that never completed;
// - the run roots in "runs" (the registry of running sandboxes starts empty, so every one is an
//   earlier daemon's) with what their runners left in them (a runner process's temporary directory,
//   where its VMM made the guest's empty root, is its run root's "runtime" folder), each after the
//   runner still running from it has been ended (SIGKILL, then
//   waited for), together with its bridge socket when that lies outside the run root and, under
//   `cgroup_parent`, its sandbox cgroup. A run root whose runner does not end stays, and so does
//   one whose runner is the child of a daemon that still runs (a second daemon started by hand on
//   the same state directory must not end the first one's VMs).
// Logs every removal (target "daemon"); a removal that fails is logged and passed over. Gives the
// paths removed. Blocking; meant for the start-up, before anything else writes the state.
std::vector<std::filesystem::path> reclaim_leftovers(
    const std::filesystem::path& state_dir, const std::filesystem::path& bundle_dir,
    const std::optional<std::filesystem::path>& cgroup_parent);

// The processes started as a runner ("<program> __libzerp-runner <configuration>") whose
// configuration lies directly in a folder of `runs_dir`, with that folder's name. A relative
// configuration path counts from the process's working directory.
struct LeftoverRunner {
    pid_t pid = -1;
    std::string run_root_name;
};
std::vector<LeftoverRunner> find_runners_of(const std::filesystem::path& runs_dir);

}  // namespace tavrok::box_api::server

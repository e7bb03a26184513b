#pragma once

// What a daemon that was killed half-way through an operation leaves in its state directory, and
// the start-up's removal of it.

#include <filesystem>
#include <vector>

namespace tavrok::box_api::server {

// Removes, taking only names that the daemon itself gives:
// - temporaries of the files it replaces, "<name>.tmp-<16 hex digits>" beside the admin registry,
//   the BOX credential registry, the guest images in `bundle_dir`, a workspace disk, a lineage
//   head, a checkpoint's disk and record, and "<box id>.json.<pid>.<n>.tmp" beside a BOX record;
// - the folders in "workspaces" and "checkpoints" named by a BOX id that no stored record has
//   (a BOX whose creation never got as far as its record); folders are only taken when every
//   record could be read;
// - checkpoint folders without their record, copies that never completed.
// Logs every removal (target "daemon"); a removal that fails is logged and passed over. Gives the
// paths removed. Blocking; meant for the start-up, before anything else writes the state.
std::vector<std::filesystem::path> reclaim_leftovers(const std::filesystem::path& state_dir,
                                                     const std::filesystem::path& bundle_dir);

}  // namespace tavrok::box_api::server

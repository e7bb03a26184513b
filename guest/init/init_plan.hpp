#pragma once
// Decisions of the guest init, kept free of system calls so that the host
// can test them: what the kernel handed over, which mounts to make in which
// order, the program's argument vector, the resource limits and the status
// to report.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrok::guest_init {

template <typename T>
using Outcome = std::expected<T, std::string>;

inline constexpr std::string_view kInitFileName = "/init.zerp";
inline constexpr unsigned long kExitCodeIoctl = 0x7602;
inline constexpr unsigned long kRemoveRootIoctl = 0x7603;
// Where the block root is mounted before it becomes "/".
inline constexpr std::string_view kStagingRoot = "/newroot";
inline constexpr std::string_view kWorkspaceDevice = "/dev/vdb";
inline constexpr std::string_view kWorkspaceFsType = "ext4";
inline constexpr std::string_view kWorkspaceMountPoint = "/workspace";
// Status reported when init itself fails before or instead of the program;
// never 0, so that a broken boot cannot read as success.
inline constexpr int kInitFailureStatus = 1;

struct BlockRoot {
    std::string device;
    std::string fstype;   // "auto" when not given: every block file system is tried
    std::string options;  // mount(8)-style comma list, may be empty
};

struct InitSettings {
    std::string init_path;                // ZERP_INIT
    std::string workdir = "/";            // ZERP_WORKDIR
    std::optional<BlockRoot> block_root;  // ZERP_BLOCK_ROOT_*
    std::string rlimits;                  // ZERP_RLIMITS, unparsed
    // ZERP_INIT_TEST_MODE=1: run as PID 1 of a namespace on a host: /dev is
    // a tmpfs (the host's devices stay out of reach), the workspace disk is
    // not mounted, and init exits with the status instead of rebooting.
    bool test_mode = false;
    // What the program gets: init's environment without the ZERP_* keys,
    // which are init's own.
    std::vector<std::string> program_environment;
};

// Whether ZERP_INIT_TEST_MODE=1 is among the environment entries; known
// even when the other settings are refused, so that the end follows it.
bool test_mode_requested(std::span<const std::string> environment);

// Reads the settings from init's environment ("KEY=VALUE" entries, as the
// kernel passes unrecognised command-line keys). ZERP_INIT must be set.
Outcome<InitSettings> parse_settings(std::span<const std::string> environment);

struct MountOptions {
    unsigned long flags = 0;
    std::string data;  // options mount(2) leaves to the file system
};

// Splits a mount(8)-style option list into MS_* flags and file-system data.
MountOptions parse_mount_options(std::string_view options);

enum class StepKind {
    MakePrivate,          // stop mount events propagating out of "/"
    Mount,                // mount source on target (target created if missing)
    Move,                 // move the mount at source to target
    SwitchRoot,           // make source the new "/"
    RemoveTemporaryRoot,  // ask the host to delete the virtio-fs root
};

enum class OnFailure { Stop, Warn };

struct MountStep {
    StepKind kind = StepKind::Mount;
    std::string source;
    std::string target;
    std::string fstype;
    unsigned long flags = 0;
    std::string data;
    OnFailure on_failure = OnFailure::Stop;

    friend bool operator==(const MountStep&, const MountStep&) = default;
};

// The ordered mount steps for these settings. With a block root, /dev and
// /proc are mounted on the temporary root first (the device node and the
// file-system list are needed to mount the root) and moved into it.
std::vector<MountStep> plan_mounts(const InitSettings& settings);

// Block file-system types from the text of /proc/filesystems, in its order
// (lines marked "nodev" are skipped); used for fstype "auto".
std::vector<std::string> block_filesystem_types(std::string_view proc_filesystems);

// The words after the first "--" of a kernel command line, with the kernel's
// quoting: a double quote toggles quoting, quotes are removed. None when the
// line has no "--" word.
std::optional<std::vector<std::string>> arguments_after_dashes(std::string_view cmdline);

// The program's argument vector: the arguments after "--" as they are
// (the first one is the program's argv[0]); just the program path when
// there are none.
std::vector<std::string> program_arguments(const std::string& init_path,
                                           std::span<const std::string> arguments);

struct ResourceLimit {
    int resource = 0;
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;

    friend bool operator==(const ResourceLimit&, const ResourceLimit&) = default;
};

// ZERP_RLIMITS: comma-separated "RESOURCE=SOFT:HARD" entries; RESOURCE is
// the RLIMIT_* number or name ("RLIMIT_NOFILE" or "NOFILE"), each value a
// decimal number or "unlimited".
Outcome<std::vector<ResourceLimit>> parse_rlimits(std::string_view text);

// A wait status as one exit code: the code of a normal exit, 128 plus the
// signal number for a killed program.
int exit_status_from_wait(int wait_status);

}  // namespace tavrok::guest_init

/*
 * Turns text the kernel hands to a guest's init into plain data for a caller to carry out; nothing
 * here mounts, forks or sets a limit. Environment entries become settings, and those settings
 * drive the ordered mount plan, whose block root options are first split into flags and data. The
 * resource limits stay raw text in the settings until parsed separately, so bad limits do not make
 * reading the settings fail. Functions share no mutable state, and the two parsers that can refuse
 * input return the error as text.
 */
#include "init_plan.hpp"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <charconv>

namespace tavrok::guest_init {
namespace {

constexpr std::string_view kKeyPrefix = "ZERP_";

// The '=' must follow the key directly, so "ZERP_INIT" does not match "ZERP_INIT_TEST_MODE=1".
// "KEY=" yields an empty view, not nullopt. The result points into the entry, so it must not
// outlive it.
std::optional<std::string_view> value_of(std::string_view entry, std::string_view key) {
    if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=') {
        return entry.substr(key.size() + 1);
    }
    return std::nullopt;
}

// Empty pieces are kept: "a,,b" gives three parts and an empty text gives one empty part, so
// callers must handle empty words themselves. The parts are views into the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

MountStep mount_step(std::string source, std::string target, std::string fstype, unsigned long flags,
                     std::string data, OnFailure on_failure) {
    return MountStep{StepKind::Mount, std::move(source), std::move(target), std::move(fstype),
                     flags,           std::move(data),   on_failure};
}

}  // namespace

bool test_mode_requested(std::span<const std::string> environment) {
    bool requested = false;
    for (const auto& entry : environment) {
        // Assigning on each match, rather than returning at the first, lets the last entry win:
        // "=1" followed by "=0" ends as false.
        if (auto v = value_of(entry, "ZERP_INIT_TEST_MODE")) requested = (*v == "1");
    }
    return requested;
}

Outcome<InitSettings> parse_settings(std::span<const std::string> environment) {
    InitSettings settings;
    settings.test_mode = test_mode_requested(environment);
    std::string device, fstype, options;
    for (const auto& entry : environment) {
        std::string_view view = entry;
        // The prefix decides what the program sees: an entry starting with it is withheld from the
        // program even if no branch below knows its key.
        if (!view.starts_with(kKeyPrefix)) {
            settings.program_environment.push_back(entry);
            continue;
        }
        // Later entries win, as with the kernel's own handling of repeated keys.
        if (auto v = value_of(view, "ZERP_INIT"))
            settings.init_path = *v;
        else if (auto v = value_of(view, "ZERP_WORKDIR"))
            settings.workdir = *v;
        else if (auto v = value_of(view, "ZERP_BLOCK_ROOT_DEVICE"))
            device = *v;
        else if (auto v = value_of(view, "ZERP_BLOCK_ROOT_FSTYPE"))
            fstype = *v;
        else if (auto v = value_of(view, "ZERP_BLOCK_ROOT_OPTIONS"))
            options = *v;
        else if (auto v = value_of(view, "ZERP_RLIMITS"))
            settings.rlimits = *v;
    }
    // Checked after the loop because a later entry may override an earlier one; "ZERP_INIT=" with
    // no value is refused just like a missing key.
    if (settings.init_path.empty()) return std::unexpected("ZERP_INIT is not set");
    if (settings.workdir.empty()) settings.workdir = "/";
    // Without a device the type and options mean nothing (the host leaves them out too).
    if (!device.empty()) {
        settings.block_root = BlockRoot{device, fstype.empty() ? "auto" : fstype, options};
    }
    return settings;
}

MountOptions parse_mount_options(std::string_view options) {
    struct Flag {
        std::string_view name;
        unsigned long set;
        unsigned long clear;
    };
    // Each row gives the bits a word sets and the bits it clears. "defaults" has neither, but must
    // be listed or it would be passed on as file-system data.
    static constexpr Flag kFlags[] = {
        {"ro", MS_RDONLY, 0},           {"rw", 0, MS_RDONLY},
        {"nosuid", MS_NOSUID, 0},       {"suid", 0, MS_NOSUID},
        {"nodev", MS_NODEV, 0},         {"dev", 0, MS_NODEV},
        {"noexec", MS_NOEXEC, 0},       {"exec", 0, MS_NOEXEC},
        {"sync", MS_SYNCHRONOUS, 0},    {"async", 0, MS_SYNCHRONOUS},
        {"dirsync", MS_DIRSYNC, 0},     {"mand", MS_MANDLOCK, 0},
        {"nomand", 0, MS_MANDLOCK},     {"noatime", MS_NOATIME, 0},
        {"atime", 0, MS_NOATIME},       {"nodiratime", MS_NODIRATIME, 0},
        {"diratime", 0, MS_NODIRATIME}, {"relatime", MS_RELATIME, 0},
        {"norelatime", 0, MS_RELATIME}, {"strictatime", MS_STRICTATIME, 0},
        {"lazytime", MS_LAZYTIME, 0},   {"silent", MS_SILENT, 0},
        {"loud", 0, MS_SILENT},         {"bind", MS_BIND, 0},
        {"rbind", MS_BIND | MS_REC, 0}, {"defaults", 0, 0},
    };
    MountOptions result;
    for (auto word : split(options, ',')) {
        if (word.empty()) continue;
        bool known = false;
        for (const auto& flag : kFlags) {
            if (word == flag.name) {
                // Words apply from left to right, so "ro,rw" ends writable and "rw,ro" read-only.
                result.flags = (result.flags & ~flag.clear) | flag.set;
                known = true;
                break;
            }
        }
        if (known) continue;
        // Unknown words are rejoined in their order: "ro,noatime,errors=remount-ro" gives
        // MS_RDONLY | MS_NOATIME and the data "errors=remount-ro".
        if (!result.data.empty()) result.data += ',';
        result.data += word;
    }
    return result;
}

std::vector<MountStep> plan_mounts(const InitSettings& settings) {
    std::vector<MountStep> steps;
    const auto stop = OnFailure::Stop;
    const auto warn = OnFailure::Warn;
    // The test mode must not see the host's devices (its /dev/vda is not ours).
    const std::string dev_type = settings.test_mode ? "tmpfs" : "devtmpfs";
    auto dev_mount = mount_step(dev_type, "/dev", dev_type, MS_NOSUID, "mode=0755", stop);
    auto proc_mount = mount_step("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "", stop);

    // This has to come before the Move steps, since Linux refuses to move a mount whose parent
    // mount is shared.
    steps.push_back({StepKind::MakePrivate, "", "/", "", 0, "", warn});
    if (settings.block_root) {
        const auto& root = *settings.block_root;
        const std::string staging(kStagingRoot);
        auto options = parse_mount_options(root.options);
        steps.push_back(dev_mount);
        steps.push_back(proc_mount);
        steps.push_back(mount_step(root.device, staging, root.fstype, options.flags, options.data, stop));
        // Both moves come before SwitchRoot, while the old "/dev" and "/proc" and the staging path
        // can still be named from the temporary root.
        steps.push_back({StepKind::Move, "/dev", staging + "/dev", "", 0, "", stop});
        steps.push_back({StepKind::Move, "/proc", staging + "/proc", "", 0, "", stop});
        steps.push_back({StepKind::SwitchRoot, staging, "/", "", 0, "", stop});
        // Planned only with a block root, and only after the switch; without one, the root init
        // started on remains in use and must not be deleted.
        steps.push_back({StepKind::RemoveTemporaryRoot, "", "", "", 0, "", warn});
    } else {
        steps.push_back(dev_mount);
        steps.push_back(proc_mount);
    }
    // From here on the steps are the same for both kinds of root. They follow the switch so that
    // their targets lie in the final root.
    steps.push_back(mount_step("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "", stop));
    // This and /dev/shm must come after /dev is mounted, or the /dev mount would hide them.
    steps.push_back(mount_step("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                               "newinstance,ptmxmode=0666,mode=0620,gid=5", warn));
    // Writable places a read-only root lacks.
    steps.push_back(mount_step("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", warn));
    steps.push_back(mount_step("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", warn));
    steps.push_back(mount_step("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755", warn));
    steps.push_back(mount_step("tmpfs", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", warn));
    if (!settings.test_mode) {
        steps.push_back(mount_step(std::string(kWorkspaceDevice), std::string(kWorkspaceMountPoint),
                                   std::string(kWorkspaceFsType), 0, "", warn));
    }
    return steps;
}

std::vector<std::string> block_filesystem_types(std::string_view proc_filesystems) {
    std::vector<std::string> types;
    for (auto line : split(proc_filesystems, '\n')) {
        // A block type's line starts with a tab, as in "\text4", while others read "nodev\tsysfs".
        // The text's final newline leaves an empty last line, skipped here too.
        if (line.empty() || line.starts_with("nodev")) continue;
        auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        auto name = line.substr(first);
        name = name.substr(0, name.find_first_of(" \t"));
        types.emplace_back(name);
    }
    return types;
}

// For example, quiet -- sh -c "echo hi" gives the three words sh, -c and echo hi. A line ending in
// "--" gives an empty list, which differs from nullopt. An unclosed quote runs to the end of the
// line.
std::optional<std::vector<std::string>> arguments_after_dashes(std::string_view cmdline) {
    std::vector<std::string> words;
    std::size_t at = 0;
    bool after_dashes = false;
    while (true) {
        while (at < cmdline.size() && (cmdline[at] == ' ' || cmdline[at] == '\t' || cmdline[at] == '\n'))
            ++at;
        // Tested after skipping blanks, so trailing blanks or a newline add no empty word. A
        // quoted empty string does become an empty argument.
        if (at == cmdline.size()) break;
        std::string word;
        bool in_quote = false;
        bool quoted = false;
        for (; at < cmdline.size(); ++at) {
            char c = cmdline[at];
            if (!in_quote && (c == ' ' || c == '\t' || c == '\n')) break;
            if (c == '"') {
                in_quote = !in_quote;
                quoted = true;
                continue;
            }
            word += c;
        }
        // Tested before the separator check so that a second "--" reaches the program as an
        // ordinary argument.
        if (after_dashes) {
            words.push_back(std::move(word));
        } else if (word == "--" && !quoted) {
            after_dashes = true;
        }
    }
    if (!after_dashes) return std::nullopt;
    return words;
}

std::vector<std::string> program_arguments(const std::string& init_path,
                                           std::span<const std::string> arguments) {
    if (arguments.empty()) return {init_path};
    return {arguments.begin(), arguments.end()};
}

// "NOFILE=1024:4096" becomes {RLIMIT_NOFILE, 1024, 4096}. The first bad entry fails the whole
// list; repeated resources are all kept, in input order.
Outcome<std::vector<ResourceLimit>> parse_rlimits(std::string_view text) {
    static constexpr std::pair<std::string_view, int> kNames[] = {
        {"CPU", RLIMIT_CPU},           {"FSIZE", RLIMIT_FSIZE},
        {"DATA", RLIMIT_DATA},         {"STACK", RLIMIT_STACK},
        {"CORE", RLIMIT_CORE},         {"RSS", RLIMIT_RSS},
        {"NPROC", RLIMIT_NPROC},       {"NOFILE", RLIMIT_NOFILE},
        {"MEMLOCK", RLIMIT_MEMLOCK},   {"AS", RLIMIT_AS},
        {"LOCKS", RLIMIT_LOCKS},       {"SIGPENDING", RLIMIT_SIGPENDING},
        {"MSGQUEUE", RLIMIT_MSGQUEUE}, {"NICE", RLIMIT_NICE},
        {"RTPRIO", RLIMIT_RTPRIO},     {"RTTIME", RLIMIT_RTTIME},
    };
    auto bad = [](std::string_view entry, std::string_view why) {
        return std::unexpected("invalid ZERP_RLIMITS entry \"" + std::string(entry) +
                               "\": " + std::string(why));
    };
    auto parse_value = [](std::string_view word) -> std::optional<std::uint64_t> {
        if (word == "unlimited") return RLIM_INFINITY;
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
        // The number must fill the whole word: "10k", a sign, a blank or a value beyond 64 bits is
        // refused.
        if (word.empty() || error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
        return value;
    };

    std::vector<ResourceLimit> limits;
    // Without this return, split would give one empty entry and an unset variable would be an
    // error. A trailing comma still is one.
    if (text.empty()) return limits;
    for (auto entry : split(text, ',')) {
        auto equals = entry.find('=');
        if (equals == std::string_view::npos) return bad(entry, "expected RESOURCE=SOFT:HARD");
        auto name = entry.substr(0, equals);
        auto values = entry.substr(equals + 1);
        auto colon = values.find(':');
        if (colon == std::string_view::npos) return bad(entry, "expected RESOURCE=SOFT:HARD");

        std::optional<int> resource;
        int number = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
        // Only a fully numeric name counts as a number. One outside 0 to RLIMIT_NLIMITS - 1 leaves
        // the resource unset and is reported as unknown below.
        if (!name.empty() && error == std::errc{} && end == name.data() + name.size()) {
            if (number >= 0 && number < RLIMIT_NLIMITS) resource = number;
        } else {
            if (name.starts_with("RLIMIT_")) name.remove_prefix(7);
            for (const auto& [known, id] : kNames) {
                if (name == known) resource = id;
            }
        }
        if (!resource) return bad(entry, "unknown resource");
        auto soft = parse_value(values.substr(0, colon));
        // Only the first colon separates, so in "1:2:3" the hard part is "2:3", which fails to
        // parse.
        auto hard = parse_value(values.substr(colon + 1));
        if (!soft || !hard) return bad(entry, "a limit must be a number or \"unlimited\"");
        // RLIM_INFINITY is the largest value, so plain comparison also covers "unlimited":
        // "unlimited:10" is refused and "10:unlimited" passes.
        if (*soft > *hard) return bad(entry, "soft limit above hard limit");
        limits.push_back({*resource, *soft, *hard});
    }
    return limits;
}

// Exit code 3 stays 3, and a program killed by SIGKILL (9) gives 137. A status that is neither,
// such as a stopped child, counts as an init failure.
int exit_status_from_wait(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return kInitFailureStatus;
}

}  // namespace tavrok::guest_init

/*
 * Works out how much CPU, memory, disk, process count and network the host can offer, and turns
 * that into the current values and upper bounds of a BOX's settings. SystemHostProbe reads the
 * figures from the kernel; HostProbeSnapshot and RecentHostProbe answer the same questions from
 * kept results, asking the probe they wrap only when they must. host_capacity queries whichever
 * probe it is given, and its HostCapacity then goes into bound_box_settings. A figure that cannot
 * be read travels as an empty optional or a non-positive number, and host_capacity replaces it
 * with a fallback instead of failing.
 */
#include "boxes/capacity.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace tavrok::boxes {

namespace {

constexpr std::uint64_t kMib = 1024 * 1024;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Clamps to kU64Max on overflow, so an enormous product stays enormous instead of wrapping to a
// small capacity.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kU64Max : product;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kU64Max : sum;
}

// An existing but empty file gives an empty string; a file that cannot be opened gives nullopt.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

// The parts are views into `text`, so its storage must outlive them. Empty parts are kept: "a,,b"
// gives three parts and an empty text gives one empty part, so the result is never empty.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The whole text must be digits: an empty text, a sign, trailing characters or a value beyond 64
// bits gives nullopt. Callers therefore trim first.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as three-digit octal escapes.
std::string unescape_mount_path(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs the backslash and three more characters. "\040" becomes 0*64 + 4*8 + 0 =
        // 32, a blank; a backslash not followed by three octal digits is copied as it stands.
        if (text[i] == '\\' && text.size() - i >= 4) {
            const auto digits = text.substr(i + 1, 3);
            if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(
                    static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                // Skips the three digits; the loop's own increment steps past the backslash.
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

struct CgroupMount {
    std::string root;         // the cgroup path that the mount shows at its mount point
    std::string mount_point;  // where it is mounted
};

enum class CgroupVersion { V1Cpu, V2 };

// The first mount of the wanted kind in a mountinfo text.
std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo, CgroupVersion version) {
    for (auto line : split(mountinfo, '\n')) {
        const auto fields = split(line, ' ');
        // The number of optional fields before the "-" varies, so the type and super options are
        // located relative to it, while root and mount point sit at fixed indexes 3 and 4. The
        // length checks below keep all these accesses in range.
        const auto separator = std::ranges::find(fields, std::string_view("-"));
        if (separator == fields.end() || fields.end() - separator < 4 || separator - fields.begin() < 5)
            continue;
        const std::string_view type = separator[1];
        const std::string_view super_options = separator[3];
        const bool wanted =
            version == CgroupVersion::V2
                ? type == "cgroup2"
                : type == "cgroup" && std::ranges::count(split(super_options, ','), "cpu") > 0;
        // Fields are split on blanks before unescaping, since an unescaped path may itself contain
        // blanks.
        if (wanted) return CgroupMount{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
    }
    return std::nullopt;
}

// The whole CPUs a quota allows, never below 1; none for no quota.
std::optional<std::uint64_t> quota_cpus(std::optional<std::uint64_t> quota,
                                        std::optional<std::uint64_t> period) {
    if (!quota || !period || *period == 0) return std::nullopt;
    // Division rounds down: 250000 / 100000 gives 2 CPUs, and 50000 / 100000 gives 0, which is
    // raised to 1.
    return std::max<std::uint64_t>(1, *quota / *period);
}

// cgroup v2 "cpu.max": "max <period>" or "<quota> <period>".
std::optional<std::uint64_t> read_cpu_max(const std::filesystem::path& dir) {
    const auto text = read_text(dir / "cpu.max");
    if (!text) return std::nullopt;
    const auto parts = split(trim(*text), ' ');
    if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
    return quota_cpus(parse_u64(parts[0]), parse_u64(parts[1]));
}

// cgroup v1: "cpu.cfs_quota_us" (-1 for none) and "cpu.cfs_period_us".
std::optional<std::uint64_t> read_cfs_quota(const std::filesystem::path& dir) {
    const auto quota = read_text(dir / "cpu.cfs_quota_us");
    const auto period = read_text(dir / "cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    // A quota of -1 fails parse_u64 because of its sign, so quota_cpus sees no quota and reports
    // no limit.
    return quota_cpus(parse_u64(trim(*quota)), parse_u64(trim(*period)));
}

// The smallest limit on the cgroup's directory and every ancestor up to the mount point.
std::optional<std::uint64_t> limit_along_hierarchy(const std::filesystem::path& proc_root,
                                                   const CgroupMount& mount, std::string_view cgroup_path,
                                                   CgroupVersion version) {
    // relative_path() drops the leading slash; joining an absolute path would discard proc_root.
    const std::filesystem::path mount_dir =
        proc_root / std::filesystem::path(mount.mount_point).relative_path();
    // The cgroup path is relative to the hierarchy's root; the mount shows `mount.root` of it.
    std::string_view below = cgroup_path;
    if (mount.root != "/") {
        // The match must end at a path boundary: root "/a" covers "/a" and "/a/b" but not "/ab".
        // With root "/a" and cgroup "/a/b", "/b" is left to look up under the mount point. A
        // cgroup outside the mounted root leaves nothing, so only the mount point itself is read.
        if (below.starts_with(mount.root) &&
            (below.size() == mount.root.size() || below[mount.root.size()] == '/')) {
            below.remove_prefix(mount.root.size());
        } else {
            below = {};
        }
    }
    std::filesystem::path dir = mount_dir / std::filesystem::path(below).relative_path();
    std::optional<std::uint64_t> limit;
    for (;;) {
        const auto here = version == CgroupVersion::V2 ? read_cpu_max(dir) : read_cfs_quota(dir);
        // A parent's quota also binds its children, so the tightest level wins; a level without a
        // readable quota is passed over.
        if (here) limit = limit ? std::min(*limit, *here) : *here;
        // The length test also ends the walk when `dir` is spelled differently from mount_dir and
        // never compares equal to it.
        if (dir == mount_dir || !dir.has_relative_path() || dir.string().size() <= mount_dir.string().size())
            break;
        dir = dir.parent_path();
    }
    return limit;
}

// An empty side means no limit and gives way to the other; the result is empty only when both are.
std::optional<std::uint64_t> min_of(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

}  // namespace

// Both the proc files and the cgroup mounts are looked up under root_. On a host with v1 and v2
// hierarchies each matching line contributes, and the smallest limit is returned.
std::optional<std::uint64_t> SystemHostProbe::cgroup_cpu_limit() const {
    const auto cgroups = read_text(root_ / "proc/self/cgroup");
    const auto mountinfo = read_text(root_ / "proc/self/mountinfo");
    if (!cgroups || !mountinfo) return std::nullopt;
    std::optional<std::uint64_t> limit;
    for (auto line : split(*cgroups, '\n')) {
        // "<hierarchy id>:<controllers>:<path>"; the path may itself hold colons.
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const auto id = line.substr(0, first);
        const auto controllers = line.substr(first + 1, second - first - 1);
        const auto path = line.substr(second + 1);
        std::optional<CgroupVersion> version;
        if (id == "0" && controllers.empty()) {
            version = CgroupVersion::V2;
        } else if (std::ranges::count(split(controllers, ','), "cpu") > 0) {
            version = CgroupVersion::V1Cpu;
        }
        if (!version) continue;
        if (const auto mount = find_cgroup_mount(*mountinfo, *version)) {
            limit = min_of(limit, limit_along_hierarchy(root_, *mount, path, *version));
        }
    }
    return limit;
}

std::optional<std::uint64_t> SystemHostProbe::available_cpus() const {
    std::optional<std::uint64_t> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first because it can be smaller than the online count, which serves
    // only when the mask cannot be read. The cgroup limit can then lower either figure but never
    // raise it.
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        cpus = static_cast<std::uint64_t>(CPU_COUNT(&set));
    } else if (const long online = sysconf(_SC_NPROCESSORS_ONLN); online > 0) {
        cpus = static_cast<std::uint64_t>(online);
    }
    if (!cpus) return std::nullopt;
    return min_of(cpus, cgroup_cpu_limit());
}

// sysconf returns -1 on failure; host_capacity accepts only positive values.
std::int64_t SystemHostProbe::physical_pages() const { return sysconf(_SC_PHYS_PAGES); }

std::int64_t SystemHostProbe::page_size() const { return sysconf(_SC_PAGESIZE); }

std::optional<FreeSpace> SystemHostProbe::free_space(const std::filesystem::path& directory) const {
    const std::string& text = directory.native();
    // c_str() would end at an embedded NUL and statvfs would then measure a different directory.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    struct statvfs stats {};
    if (statvfs(text.c_str(), &stats) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so the two must
    // be multiplied to get bytes.
    return FreeSpace{static_cast<std::uint64_t>(stats.f_bavail), static_cast<std::uint64_t>(stats.f_frsize)};
}

std::optional<ProcessLimit> SystemHostProbe::process_limit() const {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NPROC, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur == RLIM_INFINITY) return ProcessLimit{true, 0};
    return ProcessLimit{false, static_cast<std::uint64_t>(limit.rlim_cur)};
}

// Asks the wrapped probe on first use and repeats that answer for the life of the snapshot, so
// figures do not shift between BOXes. No lock is taken here or in the other snapshot methods, so
// threads must not share one snapshot unsynchronised.
std::optional<std::uint64_t> HostProbeSnapshot::available_cpus() const {
    if (!cpus_) cpus_ = probe_.available_cpus();
    return *cpus_;
}

std::int64_t HostProbeSnapshot::physical_pages() const {
    if (!pages_) pages_ = probe_.physical_pages();
    return *pages_;
}

std::int64_t HostProbeSnapshot::page_size() const {
    if (!page_size_) page_size_ = probe_.page_size();
    return *page_size_;
}

std::optional<FreeSpace> HostProbeSnapshot::free_space(const std::filesystem::path& directory) const {
    // Every BOX asks about the one state directory; another directory is asked for afresh.
    if (space_directory_ != directory) {
        space_ = probe_.free_space(directory);
        space_directory_ = directory;
    }
    return space_;
}

std::optional<ProcessLimit> HostProbeSnapshot::process_limit() const {
    if (!process_limit_) process_limit_ = probe_.process_limit();
    return *process_limit_;
}

// Keeps one answer for max_age_, an empty one included. The lock is released while the probe runs,
// so a slow probe does not hold up other callers; several may then probe at once, and the last to
// finish sets the kept value. The age counts from before the probe started.
std::optional<std::uint64_t> RecentHostProbe::available_cpus() const {
    const auto now = clock_();
    {
        std::lock_guard lock(mutex_);
        if (asked_at_ && now - *asked_at_ < max_age_) return cpus_;
    }
    auto cpus = probe_->available_cpus();
    std::lock_guard lock(mutex_);
    asked_at_ = now;
    cpus_ = cpus;
    return cpus;
}

HostCapacity host_capacity(const HostProbe& probe, const std::filesystem::path& state_dir,
                           const BoxDefaults& defaults, std::uint64_t default_workspace_mib,
                           host::IsolationMode isolation_mode, std::uint64_t disk_size_mib) {
    HostCapacity capacity;

    if (const auto cpus = probe.available_cpus()) {
        // Clamping to kU32Max before the cast prevents a large count from wrapping. The default is
        // a floor, so capacity is never below what a new BOX starts with.
        capacity.cpu_cores =
            std::max(static_cast<std::uint32_t>(std::min(*cpus, kU32Max)), defaults.cpu_cores);
    } else {
        capacity.cpu_cores = std::max<std::uint32_t>(defaults.cpu_cores, 1);
    }

    std::uint64_t memory_mb = 4096;
    const std::int64_t pages = probe.physical_pages();
    const std::int64_t page_size = probe.page_size();
    if (pages > 0 && page_size > 0) {
        const std::uint64_t mib =
            saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size)) / kMib;
        // For example 4194304 pages of 4096 bytes give 16384 MiB. A result too large for 32 bits,
        // including a saturated product, leaves the 4096 fallback in place.
        if (mib <= kU32Max) memory_mb = mib;
    }
    capacity.memory_mb = std::max(static_cast<std::uint32_t>(memory_mb), defaults.memory_mb);

    if (const auto space = probe.free_space(state_dir)) {
        const std::uint64_t free_mib = saturating_mul(space->available_blocks, space->fragment_size) / kMib;
        // The disk size is added to the free space, so the bound is never below it: 1000 MiB free
        // and a 2048 MiB disk give 3048.
        capacity.fs_size_mib = std::max(saturating_add(free_mib, disk_size_mib), default_workspace_mib);
    } else {
        capacity.fs_size_mib = std::max(saturating_mul(8, default_workspace_mib), disk_size_mib);
    }

    std::uint64_t processes = 4096;
    if (const auto limit = probe.process_limit(); limit && !limit->unlimited) {
        // A soft limit of 100000 is cut to 65535; an unlimited or unreadable one keeps 4096.
        processes = std::min<std::uint64_t>(limit->soft, 65535);
    }
    capacity.max_processes = std::max(static_cast<std::uint32_t>(processes), defaults.max_processes);

    capacity.network_enabled = isolation_mode == host::IsolationMode::Compat;
    return capacity;
}

// Each setting pairs a current value with its upper bound. Stored values win over defaults, except
// for the disk size, which always comes from disk_size_mib.
host::BoxSettings bound_box_settings(const std::optional<host::BoxSettings>& stored,
                                     const BoxDefaults& defaults, std::uint64_t disk_size_mib,
                                     const HostCapacity& capacity) {
    const std::uint32_t start_cpu = stored ? stored->cpu_cores.current : defaults.cpu_cores;
    const std::uint32_t start_memory = stored ? stored->memory_mb.current : defaults.memory_mb;
    const std::uint32_t start_processes = stored ? stored->max_processes.current : defaults.max_processes;
    const bool start_network =
        stored ? stored->network_enabled.current : defaults.network_enabled && capacity.network_enabled;

    host::BoxSettings settings;
    // The bound rises to the starting value when that exceeds capacity: a BOX stored with 8 cores
    // on a host offering 4 gets {8, 8}, so it keeps its setting.
    settings.cpu_cores = {std::max<std::uint32_t>(start_cpu, 1), std::max(capacity.cpu_cores, start_cpu)};
    settings.memory_mb = {std::max<std::uint32_t>(start_memory, 128),
                          std::max(capacity.memory_mb, start_memory)};
    settings.fs_size_mib = {std::max<std::uint64_t>(disk_size_mib, 64),
                            std::max(capacity.fs_size_mib, disk_size_mib)};
    settings.max_processes = {std::max<std::uint32_t>(start_processes, 1),
                              std::max(capacity.max_processes, start_processes)};
    // Network is not grandfathered like the numbers: a stored `true` becomes false when the
    // capacity has no network.
    settings.network_enabled = {start_network && capacity.network_enabled, capacity.network_enabled};
    return settings;
}

}  // namespace tavrok::boxes

#pragma once

// BOX limits against the host's capacity: the facts measured on the host (behind a probe that
// tests replace), the ceilings one BOX can get, and the bounding of a BOX's settings.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "config/box_defaults.hpp"
#include "host/enums.hpp"
#include "host/records/box_record.hpp"

namespace tavrok::boxes {

// The daemon configuration's BOX defaults, which the service applies to new BOXes.
using config::BoxDefaults;

// Free space of a file system as statvfs reports it.
struct FreeSpace {
    std::uint64_t available_blocks = 0;  // f_bavail: blocks free to unprivileged users
    std::uint64_t fragment_size = 0;     // f_frsize
};

// The soft limit of RLIMIT_NPROC.
struct ProcessLimit {
    bool unlimited = false;
    std::uint64_t soft = 0;
};

// The host facts that the capacity is computed from. Each query reports "unknown" instead of
// failing; the capacity rules fall back for every unknown.
class HostProbe {
public:
    virtual ~HostProbe() = default;

    // CPUs this process may run on: its affinity set, reduced by a cgroup CPU quota where one
    // applies. None when it cannot be determined.
    virtual std::optional<std::uint64_t> available_cpus() const = 0;
    // sysconf(_SC_PHYS_PAGES) and sysconf(_SC_PAGESIZE); zero or negative when unknown.
    virtual std::int64_t physical_pages() const = 0;
    virtual std::int64_t page_size() const = 0;
    // statvfs of the directory's file system; none when the query fails.
    virtual std::optional<FreeSpace> free_space(const std::filesystem::path& directory) const = 0;
    // None when the limit cannot be read.
    virtual std::optional<ProcessLimit> process_limit() const = 0;
};

// The real host. `root` is where "proc" and "sys" are found ("/" on a real system), so that the
// cgroup reading can be pointed at a prepared tree.
class SystemHostProbe final : public HostProbe {
public:
    explicit SystemHostProbe(std::filesystem::path root = "/") : root_(std::move(root)) {}

    std::optional<std::uint64_t> available_cpus() const override;
    std::int64_t physical_pages() const override;
    std::int64_t page_size() const override;
    std::optional<FreeSpace> free_space(const std::filesystem::path& directory) const override;
    std::optional<ProcessLimit> process_limit() const override;

    // The smallest whole number of CPUs that the cgroup quotas of this process allow (cgroup v2
    // "cpu.max" and v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us", on the process's cgroup and every
    // ancestor up to the mount); none when no quota applies. Never below 1.
    std::optional<std::uint64_t> cgroup_cpu_limit() const;

private:
    std::filesystem::path root_;
};

// Another probe's answers, each asked for once and then repeated: one request's view of the host,
// so that a listing measures the host once rather than once per BOX. Not for use from two threads
// at once; made afresh for every request, so its answers are never older than that request.
class HostProbeSnapshot final : public HostProbe {
public:
    explicit HostProbeSnapshot(const HostProbe& probe) : probe_(probe) {}

    std::optional<std::uint64_t> available_cpus() const override;
    std::int64_t physical_pages() const override;
    std::int64_t page_size() const override;
    std::optional<FreeSpace> free_space(const std::filesystem::path& directory) const override;
    std::optional<ProcessLimit> process_limit() const override;

private:
    const HostProbe& probe_;
    mutable std::optional<std::optional<std::uint64_t>> cpus_;
    mutable std::optional<std::int64_t> pages_;
    mutable std::optional<std::int64_t> page_size_;
    mutable std::optional<std::filesystem::path> space_directory_;
    mutable std::optional<FreeSpace> space_;
    mutable std::optional<std::optional<ProcessLimit>> process_limit_;
};

// Another probe whose CPU count is kept for up to `max_age` and asked afresh after that; every
// other fact is passed straight through. The CPU count is the costly fact (the cgroup files along
// the daemon's hierarchy and the mount table), and a quota changes by an administrator's hand:
// a ceiling that lags it by a second is harmless. Safe for use from several threads at once.
class RecentHostProbe final : public HostProbe {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    RecentHostProbe(std::shared_ptr<const HostProbe> probe, std::chrono::steady_clock::duration max_age,
                    Clock clock = std::chrono::steady_clock::now)
        : probe_(std::move(probe)), max_age_(max_age), clock_(std::move(clock)) {}

    std::optional<std::uint64_t> available_cpus() const override;
    std::int64_t physical_pages() const override { return probe_->physical_pages(); }
    std::int64_t page_size() const override { return probe_->page_size(); }
    std::optional<FreeSpace> free_space(const std::filesystem::path& directory) const override {
        return probe_->free_space(directory);
    }
    std::optional<ProcessLimit> process_limit() const override { return probe_->process_limit(); }

private:
    const std::shared_ptr<const HostProbe> probe_;
    const std::chrono::steady_clock::duration max_age_;
    const Clock clock_;
    mutable std::mutex mutex_;  // guards the two below; never held while the probe is asked
    mutable std::optional<std::chrono::steady_clock::time_point> asked_at_;
    mutable std::optional<std::uint64_t> cpus_;
};

// The ceilings one BOX can get on this host; computed on every use, never stored.
struct HostCapacity {
    std::uint32_t cpu_cores = 0;
    std::uint32_t memory_mb = 0;
    std::uint64_t fs_size_mib = 0;
    std::uint32_t max_processes = 0;
    bool network_enabled = false;

    bool operator==(const HostCapacity&) const = default;
};

// Never below the defaults (and the default workspace size for the disk); never fails.
HostCapacity host_capacity(const HostProbe& probe, const std::filesystem::path& state_dir,
                           const BoxDefaults& defaults, std::uint64_t default_workspace_mib,
                           host::IsolationMode isolation_mode, std::uint64_t disk_size_mib);

// A BOX's settings from its stored ones (or the defaults), its disk and the capacity. A current
// value above the capacity is kept and lifts that setting's maximum to itself; the disk's real
// size is the current workspace size.
host::BoxSettings bound_box_settings(const std::optional<host::BoxSettings>& stored,
                                     const BoxDefaults& defaults, std::uint64_t disk_size_mib,
                                     const HostCapacity& capacity);

}  // namespace tavrok::boxes

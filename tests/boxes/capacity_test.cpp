/*
 * Checks how limits for BOX settings are derived from host facts and applied to stored records.
 * Facts enter through a probe: most tests use a fixed one with adjustable answers, while the
 * cgroup tests point the real probe at a prepared directory tree. host_capacity turns those facts
 * into maxima, bound_box_settings fits current values to them, and refresh_box_limits does both
 * for a record and saves it when something changed. The remaining tests cover range checks, the
 * clock, and two caching probes whose behaviour is proved by counting how often the underlying
 * probe was asked.
 */
#include "boxes/capacity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boxes/helpers.hpp"
#include "boxes/store.hpp"
#include "test_support.hpp"
#include "workspace/workspace_store.hpp"

namespace tavrok::boxes {
namespace {

using host::BoxSettings;
using host::IsolationMode;
using testing::FixedProbe;
using testing::TempDir;
using testing::write_file_text;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Each row changes one aspect of a fresh probe or of the defaults and compares the whole capacity,
// so a fact leaking into an unrelated limit also fails. The expected values are CPUs, memory in
// MiB, disk in MiB, processes and networking, in that order. The plain host has 10240 MiB free,
// and the 64 MiB the disk already takes are added to that, giving 10304.
TEST(HostCapacity, FollowsTheHostAndNeverGoesBelowTheDefaults) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // they change only the probe and defaults passed to them.
        void (*adjust)(FixedProbe&, BoxDefaults&);
        std::uint64_t disk_mib;
        HostCapacity expected;
    };
    const Case cases[] = {
        {"plain host", [](FixedProbe&, BoxDefaults&) {}, 64, {8, 16384, 10240 + 64, 4096, true}},
        {"cpus unknown",
         [](FixedProbe& p, BoxDefaults&) { p.cpus.reset(); },
         64,
         {1, 16384, 10304, 4096, true}},
        {"cpus below the default",
         [](FixedProbe& p, BoxDefaults& d) {
             // The host has fewer CPUs than the default asks for, so the maximum becomes 4, not 2;
             // otherwise the default itself would be out of range.
             p.cpus = 2;
             d.cpu_cores = 4;
         },
         64,
         {4, 16384, 10304, 4096, true}},
        {"cpus beyond u32",
         [](FixedProbe& p, BoxDefaults&) { p.cpus = kU64Max; },
         64,
         {4294967295u, 16384, 10304, 4096, true}},
        {"no page count", [](FixedProbe& p, BoxDefaults&) { p.pages = 0; }, 64, {8, 4096, 10304, 4096, true}},
        {"negative page size",
         [](FixedProbe& p, BoxDefaults&) { p.page = -1; },
         64,
         {8, 4096, 10304, 4096, true}},
        {"memory beyond u32 MiB",
         [](FixedProbe& p, BoxDefaults&) { p.pages = std::int64_t{1} << 50; },
         64,
         {8, 4096, 10304, 4096, true}},
        {"memory below the default",
         [](FixedProbe& p, BoxDefaults& d) {
             // So few pages come to less than the 512 MiB default, which then becomes the maximum.
             // This differs from an unusable page count or size, where 4096 MiB is assumed.
             p.pages = 1000;
             d.memory_mb = 512;
         },
         64,
         {8, 512, 10304, 4096, true}},
        // statvfs failing: 8 times the default workspace size, or the disk when larger.
        {"no statvfs",
         [](FixedProbe& p, BoxDefaults&) { p.space.reset(); },
         64,
         {8, 16384, 8 * 128, 4096, true}},
        {"no statvfs, large disk",
         [](FixedProbe& p, BoxDefaults&) { p.space.reset(); },
         5000,
         {8, 16384, 5000, 4096, true}},
        {"free space saturates",
         [](FixedProbe& p, BoxDefaults&) {
             // Blocks times fragment size overflows 64 bits. The product has to stop at the
             // largest value, which is 17592186044415 MiB, before the disk's 64 MiB are added; a
             // wrapped product would give a far smaller limit.
             p.space = FreeSpace{kU64Max, 4096};
         },
         64,
         {8, 16384, kU64Max / (1024 * 1024) + 64, 4096, true}},
        {"full disk",
         [](FixedProbe& p, BoxDefaults&) {
             // Nothing free leaves only the disk's own 64 MiB, so the default workspace size of
             // 128 MiB is the floor that decides the result.
             p.space = FreeSpace{0, 4096};
         },
         64,
         {8, 16384, 128, 4096, true}},
        {"NPROC 100000",
         [](FixedProbe& p, BoxDefaults&) {
             // A process limit above 65535 is cut to 65535, while an unreadable one, in the last
             // row, gives 4096.
             p.processes = ProcessLimit{false, 100000};
         },
         64,
         {8, 16384, 10304, 65535, true}},
        {"NPROC 50",
         [](FixedProbe& p, BoxDefaults&) {
             // A limit of 50 is lifted to 256, the default number of processes, so the default
             // stays within its own maximum.
             p.processes = ProcessLimit{false, 50};
         },
         64,
         {8, 16384, 10304, 256, true}},
        {"NPROC unreadable",
         [](FixedProbe& p, BoxDefaults&) { p.processes.reset(); },
         64,
         {8, 16384, 10304, 4096, true}},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so one row's adjustments cannot reach the next.
        FixedProbe probe;
        BoxDefaults defaults;
        c.adjust(probe, defaults);
        EXPECT_EQ(host_capacity(probe, "/state", defaults, 128, IsolationMode::Compat, c.disk_mib),
                  c.expected)
            << c.name;
    }
    FixedProbe probe;
    // The same inputs with secure isolation lose networking, which the compatible mode grants in
    // the rows above.
    EXPECT_FALSE(
        host_capacity(probe, "/state", BoxDefaults{}, 128, IsolationMode::Secure, 64).network_enabled);
    // A default of 0 CPUs (which validation rules out) still never offers fewer than one.
    probe.cpus.reset();
    BoxDefaults zero;
    zero.cpu_cores = 0;
    EXPECT_EQ(host_capacity(probe, "/state", zero, 128, IsolationMode::Compat, 64).cpu_cores, 1u);
}

// A setting is a pair of current value and maximum. Without stored settings the defaults supply
// the current values; with them, each value is lifted to its minimum, and a value above the
// capacity is kept by raising its maximum instead of being cut.
TEST(BoundBoxSettings, StartsFromTheDefaultsAndKeepsCurrentValuesAboveTheCapacity) {
    const HostCapacity capacity{8, 16384, 10000, 4096, true};
    BoxDefaults defaults;
    defaults.network_enabled = true;

    const BoxSettings fresh = bound_box_settings(std::nullopt, defaults, 64, capacity);
    EXPECT_EQ(fresh.cpu_cores, (host::BoxNumericSetting<std::uint32_t>{1, 8}));
    EXPECT_EQ(fresh.memory_mb, (host::BoxNumericSetting<std::uint32_t>{128, 16384}));
    EXPECT_EQ(fresh.fs_size_mib, (host::BoxNumericSetting<std::uint64_t>{64, 10000}));
    EXPECT_EQ(fresh.max_processes, (host::BoxNumericSetting<std::uint32_t>{256, 4096}));
    EXPECT_EQ(fresh.network_enabled, (host::BoxBooleanSetting{true, true}));

    BoxSettings stored = fresh;
    // Each stored value breaks a different rule: CPUs exceed the capacity of 8, memory and
    // processes are below their minimum, and the disk size disagrees with the real disk.
    stored.cpu_cores = {16, 16};
    stored.memory_mb = {64, 64};
    stored.max_processes = {0, 0};
    stored.fs_size_mib = {999, 999};
    const BoxSettings bounded = bound_box_settings(stored, defaults, 80, capacity);
    // The capacity is 8, yet 16 stays and becomes its own maximum, so a BOX set up on a larger
    // host keeps its CPUs.
    EXPECT_EQ(bounded.cpu_cores, (host::BoxNumericSetting<std::uint32_t>{16, 16}));
    EXPECT_EQ(bounded.memory_mb, (host::BoxNumericSetting<std::uint32_t>{128, 16384}));
    // Zero processes become 1, the smallest allowed value, and not the default of 256, because a
    // stored value exists.
    EXPECT_EQ(bounded.max_processes, (host::BoxNumericSetting<std::uint32_t>{1, 4096}));
    // The disk's real size wins over the stored value.
    EXPECT_EQ(bounded.fs_size_mib, (host::BoxNumericSetting<std::uint64_t>{80, 10000}));
    // A real disk of 32 MiB is reported as 64, the minimum size, and the stored 999 is ignored
    // here too.
    EXPECT_EQ(bound_box_settings(stored, defaults, 32, capacity).fs_size_mib.current, 64u);

    // Secure isolation: networking is off and cannot be turned on, whatever was stored.
    HostCapacity secure = capacity;
    secure.network_enabled = false;
    EXPECT_EQ(bound_box_settings(stored, defaults, 80, secure).network_enabled,
              (host::BoxBooleanSetting{false, false}));
    EXPECT_EQ(bound_box_settings(std::nullopt, defaults, 80, secure).network_enabled,
              (host::BoxBooleanSetting{false, false}));
}

// Gives each test its own state directory, a record without a saved file, and a real workspace
// disk, since refresh_box_limits reads the disk's size from the file system.
class RefreshBoxLimits : public ::testing::Test {
protected:
    void SetUp() override {
        inputs.state_dir = dir.path();
        inputs.default_workspace_mib = 128;
        inputs.workspaces = workspace::WorkspaceStore(dir.path(), 128);
        // The probe is shared, not copied, so a test can change the host's answers through the
        // fixture after the inputs are built.
        inputs.probe = probe;
        record.box_id = Uuid::new_v4();
        record.workspace_path = "x";
        // A disk of 96 MiB; its content does not matter to the limits.
        const auto disk = workspace::workspace_disk_path(inputs.workspaces, record.box_id.hyphenated());
        std::filesystem::create_directories(disk.parent_path());
        write_file_text(disk, "");
        // Extending an empty file sets its length without writing 96 MiB of data, and the length
        // is what the limits are taken from.
        std::filesystem::resize_file(disk, 96 * 1024 * 1024);
    }

    struct stat file_stat() const {
        struct stat metadata {};
        ::stat(box_record_path(dir.path(), record.box_id).c_str(), &metadata);
        return metadata;
    }

    TempDir dir;
    std::shared_ptr<FixedProbe> probe = std::make_shared<FixedProbe>();
    LimitInputs inputs;
    BoxRecord record;
};

// The three steps build on each other: the first refresh creates the record file, the second
// corrects a value saved in between, and the third finds nothing to change.
TEST_F(RefreshBoxLimits, RaisesAndSavesChangedSettingsOnly) {
    auto first = refresh_box_limits(record, inputs);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->settings);
    // The current size is the disk's 96 MiB, and the maximum adds the 10240 MiB that are free,
    // giving 10336.
    EXPECT_EQ(first->settings->fs_size_mib, (host::BoxNumericSetting<std::uint64_t>{96, 10240 + 96}));
    auto loaded = load_box_record(box_record_path(dir.path(), record.box_id));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, *first);

    // Stored memory of 64 is raised to 128 and saved.
    auto low = *first;
    low.settings->memory_mb = {64, 16384};
    // Saved first so that the file really holds 64; the later load then proves that the refresh
    // wrote 128 back.
    ASSERT_TRUE(save_box_record(dir.path(), low));
    auto raised = refresh_box_limits(low, inputs);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->settings->memory_mb.current, 128u);
    EXPECT_EQ(load_box_record(box_record_path(dir.path(), record.box_id))->settings->memory_mb.current, 128u);

    // The same settings again: nothing is written (a save would replace the file's inode).
    const auto before = file_stat();
    auto same = refresh_box_limits(*raised, inputs);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *raised);
    // An unchanged inode shows that no save happened, which comparing contents could not, as a
    // save of equal settings would leave the same text.
    EXPECT_EQ(file_stat().st_ino, before.st_ino);
}

// Both refreshes start from the same stored record, so the second result depends on the missing
// disk and not on what the first refresh returned.
TEST_F(RefreshBoxLimits, FollowsTheHostAndTheIsolationMode) {
    auto record_with = record;
    BoxSettings stored =
        bound_box_settings(std::nullopt, BoxDefaults{}, 96, HostCapacity{8, 16384, 10336, 4096, true});
    stored.cpu_cores = {16, 16};
    stored.network_enabled = {true, true};
    record_with.settings = stored;

    inputs.isolation_mode = IsolationMode::Secure;
    auto refreshed = refresh_box_limits(record_with, inputs);
    ASSERT_TRUE(refreshed);
    // The host has 8 CPUs, but the stored 16 is above that and is therefore kept, also under
    // secure isolation.
    EXPECT_EQ(refreshed->settings->cpu_cores, (host::BoxNumericSetting<std::uint32_t>{16, 16}));
    EXPECT_EQ(refreshed->settings->network_enabled, (host::BoxBooleanSetting{false, false}));

    // The disk file is missing: the default workspace size counts as its size.
    std::filesystem::remove(workspace::workspace_disk_path(inputs.workspaces, record.box_id.hyphenated()));
    refreshed = refresh_box_limits(record_with, inputs);
    ASSERT_TRUE(refreshed);
    // The stored size is 96, so 128 can only come from the default workspace size.
    EXPECT_EQ(refreshed->settings->fs_size_mib.current, 128u);
}

// The arguments after the name are value, maximum and minimum. Both bounds are inclusive, as 8 of
// 8 passes.
TEST(SettingRange, MinimumIsCheckedBeforeMaximum) {
    EXPECT_EQ(testing::outcome(check_setting_range_u32("cpu_cores", 0, 8, 1)),
              "invalid configuration: cpu_cores must be at least 1");
    EXPECT_EQ(testing::outcome(check_setting_range_u32("cpu_cores", 9, 8, 1)),
              "invalid configuration: cpu_cores cannot exceed 8");
    EXPECT_EQ(testing::outcome(check_setting_range_u32("cpu_cores", 8, 8, 1)), "ok");
    // The value 10 breaks both bounds, since the maximum 5 lies below the minimum 64; the message
    // must name the minimum.
    EXPECT_EQ(testing::outcome(check_setting_range_u64("fs_size_mib", 10, 5, 64)),
              "invalid configuration: fs_size_mib must be at least 64");
}

TEST(Clock, BeforeTheEpochReadsZero) {
    const std::chrono::system_clock::time_point epoch{};
    // The result is unsigned, so a negative difference has to be clamped to 0 or it would wrap to
    // a huge number.
    EXPECT_EQ(millis_since_epoch(epoch - std::chrono::hours(24)), 0u);
    EXPECT_EQ(millis_since_epoch(epoch + std::chrono::milliseconds(1234)), 1234u);
    // A clock that returned seconds would be about a thousand times too small to pass.
    EXPECT_GT(now_ms(), 1'600'000'000'000u);
}

// cgroup reading against prepared /proc and /sys trees.
class CgroupQuota : public ::testing::Test {
protected:
    // Paths are relative to the temporary root; a leading slash would make the path absolute and
    // replace that root.
    void put(const std::string& relative, std::string_view text) {
        const auto path = dir.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        write_file_text(path, text);
    }
    // A new probe is built for each call, so files changed between two calls are seen.
    std::optional<std::uint64_t> limit() const { return SystemHostProbe(dir.path()).cgroup_cpu_limit(); }

    TempDir dir;
};

constexpr std::string_view kV2Mount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

// Quota divided by period gives whole CPUs, rounded down but at least 1, and the smallest result
// on the way from the process's group up to the mount point wins. "max" sets no limit, and a level
// without a file is skipped.
TEST_F(CgroupQuota, VersionTwoTakesTheTightestQuotaUpTheHierarchy) {
    put("proc/self/cgroup", "0::/user.slice/app.service\n");
    put("proc/self/mountinfo", std::string("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n") + std::string(kV2Mount));
    put("sys/fs/cgroup/user.slice/app.service/cpu.max", "max 100000\n");
    EXPECT_EQ(limit(), std::nullopt);
    // The group itself is unlimited, so its parent decides: 250000 / 100000 is 2.5, rounded down
    // to 2.
    put("sys/fs/cgroup/user.slice/cpu.max", "250000 100000\n");
    EXPECT_EQ(limit(), 2u);
    put("sys/fs/cgroup/user.slice/app.service/cpu.max", "50000 100000\n");  // half a CPU still counts as one
    EXPECT_EQ(limit(), 1u);
    put("sys/fs/cgroup/cpu.max", "100000 100000\n");  // the mount point itself is part of the walk
    // Lifting the leaf's limit leaves 2 from the parent and 1 from the mount point; with the old
    // leaf value, 1 would appear without the mount point being read.
    put("sys/fs/cgroup/user.slice/app.service/cpu.max", "max 100000\n");
    EXPECT_EQ(limit(), 1u);
}

// The process path and the mount's root are both /docker/abc, so after stripping the root the
// quota files lie directly in the mount point. The \040 in the mount table stands for a space, so
// the directory to open is "cpu acct". A quota of -1 means unlimited.
TEST_F(CgroupQuota, VersionOneReadsTheCpuControllerAndStripsTheMountRoot) {
    put("proc/self/cgroup", "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n");
    put("proc/self/mountinfo",
        "40 30 0:35 /docker/abc /sys/fs/cgroup/cpu\\040acct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
        "41 30 0:36 /docker/abc /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n");
    put("sys/fs/cgroup/cpu acct/cpu.cfs_quota_us", "-1\n");
    put("sys/fs/cgroup/cpu acct/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(limit(), std::nullopt);
    put("sys/fs/cgroup/cpu acct/cpu.cfs_quota_us", "300000\n");
    EXPECT_EQ(limit(), 3u);
}

// Version one allows 400000 / 100000 = 4 CPUs and version two 6, so the smaller of both
// hierarchies counts. The values here have no trailing newline, which must parse as well.
TEST_F(CgroupQuota, HybridHostsUseBothHierarchies) {
    put("proc/self/cgroup", "1:cpu:/\n0::/svc\n");
    put("proc/self/mountinfo",
        std::string(kV2Mount) + "42 30 0:37 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n");
    put("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "400000");
    put("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000");
    put("sys/fs/cgroup/svc/cpu.max", "600000 100000");
    EXPECT_EQ(limit(), 4u);
}

TEST_F(CgroupQuota, MissingFilesMeanNoQuota) {
    EXPECT_EQ(limit(), std::nullopt);
    put("proc/self/cgroup", "0::/\n");
    // The group is known, but an empty mount table gives no place to look for its quota.
    put("proc/self/mountinfo", "");
    EXPECT_EQ(limit(), std::nullopt);
}

// Comparing each round with a direct call proves equal answers, and the counters prove that the
// snapshot added just one question per fact to the three direct ones.
TEST(HostProbeSnapshot, AsksEachFactOnceAndRepeatsTheAnswer) {
    FixedProbe probe;
    probe.cpus.reset();  // an unknown answer is kept as well as a known one
    probe.processes.reset();
    const HostProbeSnapshot snapshot(probe);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(host_capacity(snapshot, "/state", BoxDefaults{}, 128, IsolationMode::Compat, 64),
                  host_capacity(probe, "/state", BoxDefaults{}, 128, IsolationMode::Compat, 64));
    }
    // Three rounds through the snapshot and three straight to the probe.
    EXPECT_EQ(probe.asked_counts(), (std::array<int, 5>{4, 4, 4, 4, 4}));

    // Later changes of the host do not reach the snapshot; another directory is asked afresh.
    probe.space = FreeSpace{1, 1024 * 1024};
    // The answer from the rounds is kept for this path: 2621440 blocks, although the probe now
    // reports 1.
    EXPECT_EQ(snapshot.free_space("/state")->available_blocks, 10u * 256 * 1024);
    EXPECT_EQ(snapshot.free_space("/elsewhere")->available_blocks, 1u);
    // Only the new directory caused another question, taking the free-space counter from 4 to 5.
    EXPECT_EQ(probe.asked[3].load(), 5);
}

TEST(RecentHostProbe, KeepsTheCpuCountForItsAgeAndPassesTheRestThrough) {
    auto probe = std::make_shared<FixedProbe>();
    auto now = std::chrono::steady_clock::time_point{};
    // The clock is passed in and reads the local variable by reference, so the test moves time by
    // hand and never sleeps.
    const RecentHostProbe recent(probe, std::chrono::seconds(1), [&] { return now; });

    EXPECT_EQ(recent.available_cpus(), 8u);
    probe->cpus = 2;
    now += std::chrono::milliseconds(999);
    EXPECT_EQ(recent.available_cpus(), 8u);  // still within its age: the earlier answer
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(recent.available_cpus(), 2u);  // one second old: asked afresh
    probe->cpus.reset();
    now += std::chrono::seconds(5);
    EXPECT_EQ(recent.available_cpus(), std::nullopt);  // an unknown answer is kept like a known one
    probe->cpus = 4;
    EXPECT_EQ(recent.available_cpus(), std::nullopt);
    // The questions were asked at 0, 1 and 6 seconds; the reads at 999 milliseconds and the
    // repeated one at 6 seconds used the kept answer.
    EXPECT_EQ(probe->asked[0].load(), 3);

    // Free space, memory and the process limit move on their own and are never kept.
    for (int round = 0; round < 3; ++round) {
        probe->space = FreeSpace{static_cast<std::uint64_t>(round), 4096};
        EXPECT_EQ(recent.free_space("/state")->available_blocks, static_cast<std::uint64_t>(round));
        EXPECT_EQ(recent.physical_pages(), probe->pages);
        EXPECT_EQ(recent.page_size(), probe->page);
        EXPECT_TRUE(recent.process_limit());
    }
    // The CPU counter still stands at 3 from before the loop, while the other four rose by one in
    // each of the three rounds.
    EXPECT_EQ(probe->asked_counts(), (std::array<int, 5>{3, 3, 3, 3, 3}));
}

// Real values differ by machine, so only bounds are checked. The CPU count may be lower than the
// configured number because of affinity or quotas, but not higher.
TEST(SystemHostProbe, ReadsThisHost) {
    const SystemHostProbe probe;
    const auto cpus = probe.available_cpus();
    ASSERT_TRUE(cpus);
    EXPECT_GE(*cpus, 1u);
    EXPECT_LE(*cpus, static_cast<std::uint64_t>(sysconf(_SC_NPROCESSORS_CONF)));
    EXPECT_GT(probe.physical_pages(), 0);
    EXPECT_GT(probe.page_size(), 0);
    TempDir dir;
    const auto space = probe.free_space(dir.path());
    ASSERT_TRUE(space);
    EXPECT_GT(space->fragment_size, 0u);
    EXPECT_FALSE(probe.free_space(dir.path() / "missing"));
    // The explicit length 6 keeps the embedded NUL in the path. Passed on as a C string it would
    // end at /tmp, which exists, so the probe has to reject it beforehand.
    EXPECT_FALSE(probe.free_space(std::filesystem::path(std::string("/tmp\0x", 6))));
    EXPECT_TRUE(probe.process_limit());
}

}  // namespace
}  // namespace tavrok::boxes

/*
 * Feeds text and settings to the planning functions of guest init and compares the plain values
 * that come back; no test here mounts anything or sets a limit. Most tests are tables: a local
 * Case holds the input and the expected outcome, and a loop runs the rows with the input as
 * failure context. Mount plans are first flattened to lines by describe, so order, operands and
 * failure policy are compared together, while mount flags are checked on the steps themselves.
 * Where a function can refuse its input, the exact error text is part of the expectation.
 */
#include "init_plan.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

namespace tavrok::guest_init {
namespace {

// The braces pick the iterator-range constructor, since a pointer to const char* cannot turn into
// a std::string. strings({}) gives an empty vector, which the command line cases below use.
std::vector<std::string> strings(std::initializer_list<const char*> items) {
    return {items.begin(), items.end()};
}

TEST(ParseSettings, ReadsTheKeysAndHandsOnTheRest) {
    // The environment the kernel builds from the runner's usual command line,
    // plus a guest setting and the kernel's own two variables.
    auto environment =
        strings({"HOME=/", "TERM=linux", "ZERP_INIT=/usr/local/bin/agent", "ZERP_WORKDIR=/",
                 "ZERP_BLOCK_ROOT_DEVICE=/dev/vda", "ZERP_BLOCK_ROOT_FSTYPE=ext4",
                 "ZERP_BLOCK_ROOT_OPTIONS=ro", "ZERP_RLIMITS=NOFILE=64:128", "TAVROK_GUEST_MODE=x=y"});
    auto settings = parse_settings(environment);
    // This has to stop the test on failure, because the lines below dereference settings, which
    // holds no value after a refusal.
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->init_path, "/usr/local/bin/agent");
    EXPECT_EQ(settings->workdir, "/");
    ASSERT_TRUE(settings->block_root.has_value());
    EXPECT_EQ(settings->block_root->device, "/dev/vda");
    EXPECT_EQ(settings->block_root->fstype, "ext4");
    EXPECT_EQ(settings->block_root->options, "ro");
    // The key ends at the first '=', so the value keeps its own: ZERP_RLIMITS=NOFILE=64:128 yields
    // NOFILE=64:128. It stays raw text here; splitting it into limits is the work of
    // parse_rlimits.
    EXPECT_EQ(settings->rlimits, "NOFILE=64:128");
    EXPECT_FALSE(settings->test_mode);
    // What is left keeps its order and its full KEY=VALUE text, including the second '=' in x=y.
    EXPECT_EQ(settings->program_environment, strings({"HOME=/", "TERM=linux", "TAVROK_GUEST_MODE=x=y"}));
}

TEST(ParseSettings, DefaultsAndRefusals) {
    // For a refused row only the error is compared, so its other fields are fillers. Accepted rows
    // must all name /p as the init path, since the loop checks that fixed value.
    struct Case {
        std::vector<std::string> environment;
        std::string error;  // empty: accepted
        std::string workdir;
        std::optional<std::string> fstype;  // none: no block root
        bool test_mode;
    };
    const Case cases[] = {
        {strings({"TERM=linux"}), "ZERP_INIT is not set", "", std::nullopt, false},
        {strings({"ZERP_INIT="}), "ZERP_INIT is not set", "", std::nullopt, false},
        // Type and options without a device are ignored, as the host never sends them alone.
        {strings({"ZERP_INIT=/p", "ZERP_WORKDIR=", "ZERP_BLOCK_ROOT_FSTYPE=ext4"}), "", "/", std::nullopt,
         false},
        // A root remount given only its device is mounted with any block file system that fits.
        {strings({"ZERP_INIT=/p", "ZERP_WORKDIR=/srv", "ZERP_BLOCK_ROOT_DEVICE=/dev/vda"}), "", "/srv",
         "auto", false},
        {strings({"ZERP_INIT=/p", "ZERP_INIT_TEST_MODE=1"}), "", "/", std::nullopt, true},
        {strings({"ZERP_INIT=/p", "ZERP_INIT_TEST_MODE=yes"}), "", "/", std::nullopt, false},
        // A key that merely starts like one of ours is not ours.
        {strings({"ZERP_INITX=/q", "ZERP_INIT=/p"}), "", "/", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // The last entry labels the row, so an environment in the table must have at least one
        // entry: back() on an empty vector is undefined.
        SCOPED_TRACE(c.environment.back());
        auto settings = parse_settings(c.environment);
        if (!c.error.empty()) {
            ASSERT_FALSE(settings.has_value());
            EXPECT_EQ(settings.error(), c.error);
            // A refused result has no value to look into, so the remaining checks are skipped for
            // this row.
            continue;
        }
        ASSERT_TRUE(settings.has_value()) << settings.error();
        EXPECT_EQ(settings->init_path, "/p");
        EXPECT_EQ(settings->workdir, c.workdir);
        EXPECT_EQ(settings->test_mode, c.test_mode);
        EXPECT_EQ(settings->block_root.has_value(), c.fstype.has_value());
        // The EXPECT before this does not end the test, so both sides are tested again before they
        // are dereferenced.
        if (c.fstype && settings->block_root) {
            EXPECT_EQ(settings->block_root->fstype, *c.fstype);
        }
        // ZERP_* keys never reach the program.
        for (const auto& entry : settings->program_environment) EXPECT_FALSE(entry.starts_with("ZERP_"));
    }
}

// The mode is read from the raw environment, not from parsed settings. That way the answer is
// there even when parse_settings refuses, as it does here for want of ZERP_INIT.
TEST(TestModeRequested, KnownEvenWhenTheSettingsAreRefused) {
    auto refused = strings({"ZERP_INIT_TEST_MODE=1"});
    EXPECT_FALSE(parse_settings(refused).has_value());
    EXPECT_TRUE(test_mode_requested(refused));
    EXPECT_FALSE(test_mode_requested(strings({"ZERP_INIT_TEST_MODE=0", "ZERP_INIT=/p"})));
    // When the key occurs twice the last entry decides: 1 followed by 0 means off.
    EXPECT_FALSE(test_mode_requested(strings({"ZERP_INIT_TEST_MODE=1", "ZERP_INIT_TEST_MODE=0"})));
}

TEST(ParseMountOptions, FlagsAndFileSystemData) {
    // Words that name a mount flag become bits in flags and vanish from the text. Other words are
    // joined again with commas, in their order, as data for the file system.
    struct Case {
        std::string options;
        unsigned long flags;
        std::string data;
    };
    // Words apply from left to right, so in "ro,rw" the second clears the bit set by the first and
    // 0 remains; "defaults" adds nothing. In "ro,errors=remount-ro,,data=ordered", ro becomes
    // MS_RDONLY, the empty piece is dropped and the other two are rejoined. rbind is a bind with
    // MS_REC added.
    const Case cases[] = {
        {"", 0, ""},
        {"ro", MS_RDONLY, ""},
        {"ro,rw", 0, ""},
        {"defaults,noatime,nosuid,nodev,noexec", MS_NOATIME | MS_NOSUID | MS_NODEV | MS_NOEXEC, ""},
        {"ro,errors=remount-ro,,data=ordered", MS_RDONLY, "errors=remount-ro,data=ordered"},
        {"bind", MS_BIND, ""},
        {"rbind,ro", MS_BIND | MS_REC | MS_RDONLY, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto parsed = parse_mount_options(c.options);
        EXPECT_EQ(parsed.flags, c.flags);
        EXPECT_EQ(parsed.data, c.data);
    }
}

// Puts each step on one line so that a whole plan compares as a list. Empty fields keep their
// separating blank: a step with only the target "/" reads "private  /   warn", with two blanks
// before the slash and three after it. Flags are not printed, so tests that care about them must
// look at the steps.
std::vector<std::string> describe(const std::vector<MountStep>& steps) {
    std::vector<std::string> lines;
    for (const auto& step : steps) {
        // Stays empty for a kind without a case below, which makes the line start with a blank and
        // match no expected line.
        std::string kind;
        switch (step.kind) {
            case StepKind::MakePrivate:
                kind = "private";
                break;
            case StepKind::Mount:
                kind = "mount";
                break;
            case StepKind::Move:
                kind = "move";
                break;
            case StepKind::SwitchRoot:
                kind = "switch";
                break;
            case StepKind::RemoveTemporaryRoot:
                kind = "remove-root";
                break;
        }
        lines.push_back(kind + " " + step.source + " " + step.target + " " + step.fstype + " " + step.data +
                        (step.on_failure == OnFailure::Stop ? " stop" : " warn"));
    }
    return lines;
}

// The order carries the meaning. /dev comes before the block root because the node /dev/vda lives
// there. /dev and /proc are moved under /newroot before the switch so that they stay reachable
// after it. /sys, /tmp and the rest follow the switch, so they land on the new root, and /dev/pts
// and /dev/shm need /dev in place first.
TEST(PlanMounts, BlockRootIsMountedBesideDevAndProcThenBecomesRoot) {
    InitSettings settings;
    settings.init_path = "/p";
    settings.block_root = BlockRoot{"/dev/vda", "ext4", "ro"};
    auto steps = plan_mounts(settings);
    EXPECT_EQ(describe(steps),
              strings({
                  "private  /   warn",
                  "mount devtmpfs /dev devtmpfs mode=0755 stop",
                  "mount proc /proc proc  stop",
                  "mount /dev/vda /newroot ext4  stop",
                  "move /dev /newroot/dev   stop",
                  "move /proc /newroot/proc   stop",
                  "switch /newroot /   stop",
                  "remove-root     warn",
                  "mount sysfs /sys sysfs  stop",
                  "mount devpts /dev/pts devpts newinstance,ptmxmode=0666,mode=0620,gid=5 warn",
                  "mount tmpfs /dev/shm tmpfs mode=1777 warn",
                  "mount tmpfs /tmp tmpfs mode=1777 warn",
                  "mount tmpfs /run tmpfs mode=0755 warn",
                  "mount tmpfs /var/tmp tmpfs mode=1777 warn",
                  "mount /dev/vdb /workspace ext4  warn",
              }));
    // The root's options become flags, so the read-only root really is read-only.
    EXPECT_EQ(steps[3].flags, static_cast<unsigned long>(MS_RDONLY));
    // Step 1 is the /dev mount. Its flag does not show in the described lines, so it needs a check
    // of its own.
    EXPECT_EQ(steps[1].flags, static_cast<unsigned long>(MS_NOSUID));
}

TEST(PlanMounts, WithoutBlockRootEverythingGoesOnTheFirstRoot) {
    InitSettings settings;
    settings.init_path = "/p";
    auto lines = describe(plan_mounts(settings));
    // Guards the three fixed indexes below; reading past the end of a shorter plan would be
    // undefined.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "private  /   warn");
    EXPECT_EQ(lines[1], "mount devtmpfs /dev devtmpfs mode=0755 stop");
    EXPECT_EQ(lines[2], "mount proc /proc proc  stop");
    for (const auto& line : lines) {
        EXPECT_FALSE(line.starts_with("switch") || line.starts_with("move") ||
                     line.starts_with("remove-root"))
            << line;
    }
    // The workspace disk is the last step in this plan too, and failing to mount it only warns.
    EXPECT_EQ(lines.back(), "mount /dev/vdb /workspace ext4  warn");
}

// In test mode /dev is an empty tmpfs instead of devtmpfs, which would show the device nodes of
// the machine running the test, and the workspace disk is left out of the plan. The root can then
// be a plain directory, bound in place with type "none".
TEST(PlanMounts, TestModeKeepsTheHostDevicesAway) {
    InitSettings settings;
    settings.init_path = "/p";
    settings.test_mode = true;
    settings.block_root = BlockRoot{"/rootsrc", "none", "bind"};
    auto steps = plan_mounts(settings);
    auto lines = describe(steps);
    EXPECT_EQ(lines[1], "mount tmpfs /dev tmpfs mode=0755 stop");
    // Index 3 is the root mount, after the private step, /dev and /proc. The option "bind" has
    // become a flag.
    EXPECT_EQ(steps[3].flags, static_cast<unsigned long>(MS_BIND));
    for (const auto& step : steps) EXPECT_NE(step.source, "/dev/vdb");
}

// The text has the form of /proc/filesystems: "nodev" before the tab marks a type that needs no
// block device, and a line starting with the tab names one that does. The remaining names keep
// their order.
TEST(BlockFilesystemTypes, SkipsVirtualFileSystems) {
    auto types =
        block_filesystem_types("nodev\tsysfs\nnodev\tproc\n\text4\n\tvfat\nnodev\tvirtiofs\n\tsquashfs\n");
    EXPECT_EQ(types, strings({"ext4", "vfat", "squashfs"}));
    EXPECT_TRUE(block_filesystem_types("").empty());
}

TEST(ArgumentsAfterDashes, KernelQuoting) {
    // Two outcomes look alike and must stay apart: no value means the line has no separator, while
    // an empty vector means there is a separator with nothing behind it. So "a b=c" gives none and
    // "a --" gives an empty list.
    struct Case {
        std::string cmdline;
        std::optional<std::vector<std::string>> arguments;
    };
    // Quotes hold blanks together and are removed, so "echo hello world" is one argument and a
    // quoted empty string still counts as one. Unquoted blanks and the final newline only
    // separate.
    const Case cases[] = {
        // The runner's usual line: unknown words before "--" must not leak into the program's arguments.
        {"reboot=k panic=-1 nomodule console=hvc0 init=/init.zerp ZERP_INIT=/a  ZERP_WORKDIR=/  "
         "virtio_mmio.device=4K@0xd0000000:5 -- \"/usr/local/bin/agent\"\n",
         strings({"/usr/local/bin/agent"})},
        {"a -- \"/bin/sh\" \"-c\" \"echo hello world\"", strings({"/bin/sh", "-c", "echo hello world"})},
        {"a -- \"\" x", strings({"", "x"})},
        {"a -- ", strings({})},
        {"a --", strings({})},
        // A quoted "--" is an argument, not the separator; only the first separator counts.
        {"a \"--\" b", std::nullopt},
        {"a -- b -- c", strings({"b", "--", "c"})},
        {"a b=c", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        EXPECT_EQ(arguments_after_dashes(c.cmdline), c.arguments);
    }
}

// The path is used only when no arguments were given. Otherwise the given vector already includes
// its own argument zero, here "agent", and putting the path in front would shift the rest.
TEST(ProgramArguments, ArgumentsAreTheWholeVector) {
    EXPECT_EQ(program_arguments("/bin/agent", {}), strings({"/bin/agent"}));
    auto given = strings({"agent", "--port", "1024"});
    EXPECT_EQ(program_arguments("/bin/agent", given), given);
}

TEST(ParseRlimits, EntriesAndRefusals) {
    struct Case {
        std::string text;
        std::vector<ResourceLimit> limits;
        std::string error;  // empty: accepted
    };
    // A resource may be a number or a name, with or without RLIMIT_, so 7 and NOFILE both mean
    // RLIMIT_NOFILE. RLIM_INFINITY is the largest value, which puts unlimited:2 above its hard
    // limit. One bad entry refuses the whole text: "NOFILE=1:2," fails on the empty piece after
    // the comma, although a wholly empty text is accepted as no limits.
    const Case cases[] = {
        {"", {}, ""},
        {"7=64:128", {{RLIMIT_NOFILE, 64, 128}}, ""},
        {"RLIMIT_NPROC=10:20,NOFILE=1:unlimited",
         {{RLIMIT_NPROC, 10, 20}, {RLIMIT_NOFILE, 1, RLIM_INFINITY}},
         ""},
        {"CORE=unlimited:unlimited", {{RLIMIT_CORE, RLIM_INFINITY, RLIM_INFINITY}}, ""},
        {"NOFILE", {}, "invalid ZERP_RLIMITS entry \"NOFILE\": expected RESOURCE=SOFT:HARD"},
        {"NOFILE=5", {}, "invalid ZERP_RLIMITS entry \"NOFILE=5\": expected RESOURCE=SOFT:HARD"},
        {"16=1:2", {}, "invalid ZERP_RLIMITS entry \"16=1:2\": unknown resource"},
        {"-1=1:2", {}, "invalid ZERP_RLIMITS entry \"-1=1:2\": unknown resource"},
        {"FILES=1:2", {}, "invalid ZERP_RLIMITS entry \"FILES=1:2\": unknown resource"},
        {"NOFILE=1:x",
         {},
         "invalid ZERP_RLIMITS entry \"NOFILE=1:x\": a limit must be a number or \"unlimited\""},
        {"NOFILE=-1:2",
         {},
         "invalid ZERP_RLIMITS entry \"NOFILE=-1:2\": a limit must be a number or \"unlimited\""},
        {"NOFILE=:2",
         {},
         "invalid ZERP_RLIMITS entry \"NOFILE=:2\": a limit must be a number or \"unlimited\""},
        {"NOFILE=3:2", {}, "invalid ZERP_RLIMITS entry \"NOFILE=3:2\": soft limit above hard limit"},
        {"NOFILE=unlimited:2",
         {},
         "invalid ZERP_RLIMITS entry \"NOFILE=unlimited:2\": soft limit above hard limit"},
        {"NOFILE=1:2,", {}, "invalid ZERP_RLIMITS entry \"\": expected RESOURCE=SOFT:HARD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_rlimits(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), c.error);
        } else {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(*parsed, c.limits);
        }
    }
}

TEST(ExitStatusFromWait, CodesAndSignals) {
    // A wait status holds the exit code in bits 8 to 15, or the ending signal in the low seven
    // bits with 0x80 added for a core dump. A signal is reported as 128 plus its number: 9 gives
    // 137, and 15 | 0x80 loses the dump bit and gives 143.
    struct Case {
        int wait_status;
        int status;
    };
    const Case cases[] = {
        {0, 0},           {3 << 8, 3}, {255 << 8, 255}, {9, 137},  // killed by SIGKILL
        {15 | 0x80, 143},                                          // SIGTERM with a core dump
    };
    for (const auto& c : cases) EXPECT_EQ(exit_status_from_wait(c.wait_status), c.status) << c.wait_status;
}

}  // namespace
}  // namespace tavrok::guest_init

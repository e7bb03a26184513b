// The file-system device's server behind this host's kernel FUSE client: real programs and
// system calls run in the mounted tree and, step for step, in a plain directory, and everything
// they observe must match. The host directory the server shares must end up as the plain one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client_scenarios.hpp"
#include "support/files.hpp"
#include "support/fuse_chain_server.hpp"
#include "support/fuse_mount.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fs_client::Scenario;
using test_support::Journal;

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Line by line, so that a failure names the first difference.
void expect_same(const std::vector<std::string>& expected, const std::vector<std::string>& actual,
                 const std::string& what) {
    for (std::size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
        if (expected[i] != actual[i]) {
            ADD_FAILURE() << what << " differs at line " << i << ":\n plain: " << expected[i]
                          << "\n tested: " << actual[i];
            return;
        }
    }
    EXPECT_EQ(expected.size(), actual.size()) << what << ":\nplain:\n"
                                              << joined(expected) << "tested:\n"
                                              << joined(actual);
}

class ScenarioTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        work_.emplace("fs-client", "/tmp");
        inputs_.archive = fs_client::make_archive(work_->path());
        ASSERT_FALSE(inputs_.archive.empty()) << "making the input archive failed";
        plain_ = work_->path() / "plain";
        fs::create_directory(plain_);
    }

    const Scenario& scenario() const { return fs_client::scenarios().at(GetParam()); }

    std::vector<std::string> run_in(const fs::path& root) {
        Journal journal;
        scenario().run(root, inputs_, journal);
        return journal.lines();
    }

    std::optional<tavrok::test_support::TempDir> work_;
    fs_client::Inputs inputs_;
    fs::path plain_;
};

std::string scenario_name(const ::testing::TestParamInfo<std::size_t>& info) {
    return fs_client::scenarios().at(info.param).name;
}

// The harness itself: the same steps in two plain directories must be recorded alike, or a
// difference through the mount would mean nothing.
using PlainTwice = ScenarioTest;

TEST_P(PlainTwice, RecordsNothingThatDependsOnTheTree) {
    const fs::path other = work_->path() / "other";
    fs::create_directory(other);
    auto first = run_in(plain_);
    auto second = run_in(other);
    expect_same(first, second, "journal");
    expect_same(test_support::snapshot(plain_), test_support::snapshot(other), "tree");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PlainTwice,
                         ::testing::Range<std::size_t>(0, fs_client::scenarios().size()), scenario_name);

// A shared directory `work`/shared served by our server and mounted through the kernel's client
// at `work`/mnt. Call under ASSERT_NO_FATAL_FAILURE.
struct ServedMount {
    fs::path shared;
    fs::path mountpoint;
    std::unique_ptr<test_support::FuseChainServer> server;
    std::unique_ptr<test_support::FuseMount> mount;  // declared last: unmounted before the server goes
};

void serve_and_mount(const fs::path& work, ServedMount& served) {
    served.shared = work / "shared";
    served.mountpoint = work / "mnt";
    fs::create_directory(served.shared);
    fs::create_directory(served.mountpoint);
    served.server = test_support::FuseChainServer::create(served.shared.string(), false,
                                                          std::make_shared<std::atomic<std::int32_t>>(0));
    ASSERT_TRUE(served.server);
    auto mount = test_support::FuseMount::mount(
        served.mountpoint,
        [server = served.server.get()](auto request, auto reply) { return server->handle(request, reply); });
    ASSERT_TRUE(mount) << mount.error();
    served.mount = std::move(*mount);
}

// Through the kernel's client into our server: what programs see on the mount must be what
// they see in a plain directory, and the shared host directory must end up as the plain one.
using ThroughKernelClient = ScenarioTest;

TEST_P(ThroughKernelClient, MatchesAPlainDirectory) {
    if (auto reason = test_support::FuseMount::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    ServedMount served;
    ASSERT_NO_FATAL_FAILURE(serve_and_mount(work_->path(), served));
    const fs::path& shared = served.shared;
    const fs::path& mountpoint = served.mountpoint;

    auto expected = run_in(plain_);
    auto seen = run_in(mountpoint);
    expect_same(expected, seen, "journal");
    const auto plain_tree = test_support::snapshot(plain_);
    expect_same(plain_tree, test_support::snapshot(mountpoint), "tree through the mount");

    EXPECT_TRUE(served.mount->unmount()) << "the mount was still busy";
    expect_same(plain_tree, test_support::snapshot(shared), "shared host directory");
    EXPECT_TRUE(served.mount->failures().empty()) << ::testing::PrintToString(served.mount->failures());
    EXPECT_TRUE(served.server->failures().empty()) << ::testing::PrintToString(served.server->failures());
    EXPECT_GT(served.mount->requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ThroughKernelClient,
                         ::testing::Range<std::size_t>(0, fs_client::scenarios().size()), scenario_name);

// The process umask as the kernel reports it.
std::string process_umask() {
    std::istringstream status(tavrok::test_support::read_file("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Umask:")) return line;
    }
    return "";
}

// A guest that writes the shared directory must gain nothing on the host through it, whatever a
// local file system would allow root: programs on the mount, run as root, against what the host
// directory then holds.
TEST(ThroughKernelClientAsRoot, GainsNoPrivilegeOnTheHost) {
    if (auto reason = test_support::FuseMount::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    tavrok::test_support::TempDir work("fs-client-privilege", "/tmp");
    const std::string umask_before = process_umask();
    ServedMount served;
    ASSERT_NO_FATAL_FAILURE(serve_and_mount(work.path(), served));
    const fs::path& shared = served.shared;
    const fs::path& mountpoint = served.mountpoint;

    struct Case {
        const char* name;
        const char* command;     // run in the mount, as root
        const char* host_check;  // run in the shared host directory; its output is compared
        const char* expected;
    };
    const Case cases[] = {
        {"character device", "mknod null c 1 3 2>/dev/null; echo $?",
         "test -e null && echo present || echo absent", "absent\n"},
        {"block device", "mknod disk b 8 0 2>/dev/null; echo $?",
         "test -e disk && echo present || echo absent", "absent\n"},
        {"set-user-ID by chmod", "echo x > s && chmod 4755 s", "stat -c %a s", "755\n"},
        {"set-group-ID by chmod", "echo x > g && chmod 2755 g", "stat -c %a g", "755\n"},
        {"set-user-ID at creation",
         "python3 -c 'import os; os.close(os.open(\"c\", os.O_CREAT | os.O_WRONLY, 0o4755))'", "stat -c %a c",
         "755\n"},
        {"set-group-ID directory", "mkdir -m 2775 d", "stat -c %a d", "775\n"},
        {"set-user-ID kept across a change of owner", "echo x > o && chmod 755 o && chown 1000:1000 o",
         "stat -c '%a %u %g' o", "755 1000 1000\n"},
        {"file capability",
         "echo x > cap && python3 -c 'import os; os.setxattr(\"cap\", \"security.capability\", "
         "b\"\\x00\\x00\\x00\\x02\" + bytes(16))' "
         "2>/dev/null; echo refused",
         "python3 -c 'import os; print(os.listxattr(\"cap\"))'", "[]\n"},
        {"trusted attribute",
         "echo x > t && python3 -c 'import os; os.setxattr(\"t\", \"trusted.x\", b\"1\")' 2>/dev/null; echo "
         "refused",
         "python3 -c 'import os; print(os.listxattr(\"t\"))'", "[]\n"},
    };
    for (const auto& c : cases) {
        auto ran = test_support::run_shell(c.command, mountpoint);
        auto checked = test_support::run_shell(c.host_check, shared);
        EXPECT_EQ(checked.output, c.expected) << c.name << "; on the mount: " << ran.output;
    }
    EXPECT_TRUE(served.mount->unmount());
    EXPECT_TRUE(served.mount->failures().empty()) << ::testing::PrintToString(served.mount->failures());
    // The server applies each request's umask without touching the process's.
    EXPECT_EQ(process_umask(), umask_before);
}

bool mounted_at(const fs::path& path) {
    std::istringstream mounts(tavrok::test_support::read_file("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == path.string()) return true;
    }
    return false;
}

// The mount never outlives its test: an idle one is unmounted cleanly; one still in use is
// detached and its connection aborted, so that whoever still holds a file gets an error instead
// of waiting for a server that is gone.
TEST(FuseMountTeardown, LeavesNoMountAndNoWaiter) {
    if (auto reason = test_support::FuseMount::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    struct Case {
        const char* name;
        bool hold_a_file;
    };
    for (const Case c : {Case{"idle", false}, Case{"a file held open", true}}) {
        SCOPED_TRACE(c.name);
        tavrok::test_support::TempDir work("fs-client-teardown", "/tmp");
        fs::create_directory(work.path() / "shared");
        tavrok::test_support::write_file(work.path() / "shared" / "f", "never read through the mount before");
        ServedMount served;
        ASSERT_NO_FATAL_FAILURE(serve_and_mount(work.path(), served));
        const fs::path& mountpoint = served.mountpoint;
        ASSERT_TRUE(mounted_at(mountpoint));
        int held = c.hold_a_file ? ::open((mountpoint / "f").c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (c.hold_a_file) {
            ASSERT_GE(held, 0);
        }

        EXPECT_EQ(served.mount->unmount(), !c.hold_a_file);
        EXPECT_FALSE(mounted_at(mountpoint));
        EXPECT_EQ(served.mount->failures().size(), c.hold_a_file ? 1u : 0u);
        if (held >= 0) {
            char byte;
            EXPECT_EQ(::read(held, &byte, 1), -1);
            EXPECT_EQ(errno, ENOTCONN);
            ::close(held);
        }
    }
}

TEST(Snapshot, NoticesEachKindOfDifference) {
    tavrok::test_support::TempDir work("fs-client-snapshot", "/tmp");
    struct Case {
        const char* name;
        const char* change;
    };
    const char* make = "mkdir -p d && printf abc > d/f && ln -s f d/l && chmod 640 d/f";
    const Case cases[] = {
        {"content", "printf abd > d/f"},
        {"mode", "chmod 600 d/f"},
        {"owner", "chown 7 d/f"},
        {"link target", "ln -sf g d/l"},
        {"hard link count", "ln d/f ../hard-link-outside"},
        {"extra entry", "touch d/new"},
        {"xattr", "python3 -c \"import os; os.setxattr('d/f', 'user.x', b'1')\""},
        {"directory mode", "chmod 700 d"},
    };
    for (const auto& c : cases) {
        const fs::path a = work.path() / (std::string(c.name) + "-a");
        const fs::path b = work.path() / (std::string(c.name) + "-b");
        fs::create_directory(a);
        fs::create_directory(b);
        ASSERT_EQ(test_support::run_shell(make, a).status, 0);
        ASSERT_EQ(test_support::run_shell(make, b).status, 0);
        ASSERT_EQ(test_support::snapshot(a), test_support::snapshot(b)) << c.name;
        ASSERT_EQ(test_support::run_shell(c.change, b).status, 0) << c.name;
        EXPECT_NE(test_support::snapshot(a), test_support::snapshot(b)) << c.name;
    }
}

}  // namespace

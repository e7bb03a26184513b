// The file-system device's server behind this host's kernel FUSE client: real programs and
// system calls run in the mounted tree and, step for step, in a plain directory, and everything
// they observe must match. The host directory the server shares must end up as the plain one.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_scenarios.hpp"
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

// Through the kernel's client into our server: what programs see on the mount must be what
// they see in a plain directory, and the shared host directory must end up as the plain one.
using ThroughKernelClient = ScenarioTest;

TEST_P(ThroughKernelClient, MatchesAPlainDirectory) {
    if (auto reason = test_support::FuseMount::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    const fs::path shared = work_->path() / "shared";
    const fs::path mountpoint = work_->path() / "mnt";
    fs::create_directory(shared);
    fs::create_directory(mountpoint);
    auto server = test_support::FuseChainServer::create(shared.string(), false,
                                                        std::make_shared<std::atomic<std::int32_t>>(0));
    ASSERT_TRUE(server);
    auto mount = test_support::FuseMount::mount(
        mountpoint, [&](auto request, auto reply) { return server->handle(request, reply); });
    ASSERT_TRUE(mount) << mount.error();

    auto expected = run_in(plain_);
    auto seen = run_in(mountpoint);
    expect_same(expected, seen, "journal");
    const auto plain_tree = test_support::snapshot(plain_);
    expect_same(plain_tree, test_support::snapshot(mountpoint), "tree through the mount");

    EXPECT_TRUE((*mount)->unmount()) << "the mount was still busy";
    expect_same(plain_tree, test_support::snapshot(shared), "shared host directory");
    EXPECT_TRUE((*mount)->failures().empty()) << ::testing::PrintToString((*mount)->failures());
    EXPECT_TRUE(server->failures().empty()) << ::testing::PrintToString(server->failures());
    EXPECT_GT((*mount)->requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ThroughKernelClient,
                         ::testing::Range<std::size_t>(0, fs_client::scenarios().size()), scenario_name);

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

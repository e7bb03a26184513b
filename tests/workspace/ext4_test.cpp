/*
 * Tests growing, shrinking, checking and formatting ext4 workspace images, with shell scripts
 * standing in for e2fsck and resize2fs in many of the cases. The fixture makes a workspace image,
 * puts tools in a private PATH directory or a fallback directory, and runs the resize with PATH
 * pointed at the first. The scripts append their arguments and the image length they saw to one
 * log, so a test can read back both the order of the steps and the moment the file changed length.
 * Other tests run the real tools and inspect the resulting file system. make_workspace has to come
 * before resize, because it sets the store that resize uses.
 */
#include "workspace/ext4.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.hpp"

namespace tavrok::workspace {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A state directory with one formatted workspace "ws", a private PATH directory for fake tools, a
// fallback directory, and a log that the fake tools append their command lines to.
class ResizeTest : public ::testing::Test {
protected:
    // Both directories start empty, so a tool is found there only after a test has put it in
    // place.
    void SetUp() override {
        fs::create_directories(path_dir());
        fs::create_directories(fallback_dir());
    }

    // Replaces store_ with one that creates disks of the given size, then creates the disk of
    // "ws". It throws on failure because the fatal gtest assertions cannot be used in a function
    // that returns a value.
    WorkspaceLease make_workspace(std::uint64_t size_mib) {
        store_ = WorkspaceStore(state_.path() / "state", size_mib);
        auto lease = run(ensure_workspace_disk(pool(), store_, "ws"));
        if (!lease) throw std::runtime_error(lease.error().text());
        return *lease;
    }

    fs::path path_dir() const { return state_.path() / "bin"; }
    fs::path fallback_dir() const { return state_.path() / "fallback"; }
    fs::path log_path() const { return state_.path() / "tools.log"; }
    // Points the fallback search at the private directory, so tools installed on the host do not
    // affect the outcome.
    Ext4Tooling tooling() const { return Ext4Tooling(fallback_dir().string() + "/"); }

    // A fake tool that logs "<name> <args> len=<image length>" and exits with `code`; the image is
    // its last argument for e2fsck and its first for resize2fs.
    void fake_tool(const fs::path& directory, const std::string& name, int code) {
        // The position follows the command lines: in "e2fsck -f -y IMAGE" the image is $3, in
        // "resize2fs IMAGE 128M" it is $1.
        const std::string image_arg = name == "resize2fs" ? "$1" : "$3";
        // stat is named by its full path because the script inherits the overridden PATH, which
        // holds nothing but the test's tools. The length is taken while the tool runs, which is
        // what lets the log show whether the file had already been resized.
        write_script(directory / name, "echo \"" + name + " $* len=$(/usr/bin/stat -c %s " + image_arg +
                                           ")\" >> " + log_path().string() + "\nexit " +
                                           std::to_string(code));
    }

    // The real tool under the fake PATH.
    void real_tool(const std::string& name) { fs::create_symlink(resolve_tool(name), path_dir() / name); }

    // Returns the log in the order the tools ran. Tests that expect no tool to run check that the
    // log file is absent instead.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log_path()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // PATH is overridden for this call alone, so making the workspace beforehand and inspecting
    // the image afterwards are done with the normal PATH.
    Result<void> resize(std::uint64_t size_mib) {
        PathOverride path(path_dir().string());
        return run(resize_workspace_disk(pool(), store_, "ws", size_mib, tooling()));
    }

    TempDir state_;
    WorkspaceStore store_;
};

TEST_F(ResizeTest, WithoutAnyToolTheResizeFailsBeforeTheImageChanges) {
    const auto lease = make_workspace(64);
    const auto before = state_.path() / "before.raw";
    // The copy is taken before the attempt so that the content can be compared too; an equal
    // length alone would not show that the image was left as it was.
    fs::copy_file(lease.disk_path, before);
    auto resized = resize(128);
    ASSERT_FALSE(resized);
    EXPECT_EQ(resized.error().kind(), host::HostError::Kind::UnsupportedHost);
    EXPECT_EQ(resized.error().text(), "unsupported host: ext4 consistency tooling not found; install e2fsck");
    // A grow that lengthened the file before looking for e2fsck would leave 128 MiB here.
    EXPECT_EQ(file_length(lease.disk_path), 64 * kMib);
    EXPECT_TRUE(same_content(lease.disk_path, before));
}

TEST_F(ResizeTest, CandidatesAreTriedInOrderAndAFailingToolCountsAsMissing) {
    const auto lease = make_workspace(64);
    struct Case {
        std::string name;
        std::optional<int> on_path;   // exit code of the tool on PATH, none when absent
        std::optional<int> fallback;  // exit code of the tool in the fallback directory
        bool succeeds;
        std::vector<std::string> ran;  // which candidates ran, in order
    };
    // The tools are called directly here, without the surrounding resize, so nothing changes the
    // file: both expected lines show 64 * 1024 * 1024 = 67108864 bytes, even where resize2fs is
    // asked for 80M.
    const std::string e2fsck_args = " -f -y " + lease.disk_path.string() + " len=67108864";
    const std::string resize_args = " " + lease.disk_path.string() + " 80M len=67108864";
    // For e2fsck, exit codes 0 and 1 both count as success, since 1 means that errors were found
    // and corrected. With 4 on PATH and 0 in the fallback directory, the first candidate runs, is
    // passed over, and the second decides, giving two log lines. For resize2fs just 0 is a
    // success, so 1 moves on to the fallback.
    const Case cases[] = {
        {"e2fsck", 0, std::nullopt, true, {"e2fsck" + e2fsck_args}},
        {"e2fsck", 1, std::nullopt, true, {"e2fsck" + e2fsck_args}},
        {"e2fsck", 4, 0, true, {"e2fsck" + e2fsck_args, "e2fsck" + e2fsck_args}},
        {"e2fsck", 4, std::nullopt, false, {"e2fsck" + e2fsck_args}},
        {"e2fsck", std::nullopt, 1, true, {"e2fsck" + e2fsck_args}},
        {"e2fsck", 8, 4, false, {"e2fsck" + e2fsck_args, "e2fsck" + e2fsck_args}},
        {"resize2fs", 0, std::nullopt, true, {"resize2fs" + resize_args}},
        {"resize2fs", 1, std::nullopt, false, {"resize2fs" + resize_args}},
        {"resize2fs", 1, 0, true, {"resize2fs" + resize_args, "resize2fs" + resize_args}},
    };
    for (const auto& c : cases) {
        // In the label, -1 stands for a candidate that is absent.
        const auto label = c.name + " " + std::to_string(c.on_path.value_or(-1)) + " " +
                           std::to_string(c.fallback.value_or(-1));
        // Tools and log are cleared for each row, otherwise a script left by an earlier row could
        // be picked up or its log lines counted again.
        fs::remove_all(path_dir());
        fs::remove_all(fallback_dir());
        fs::create_directories(path_dir());
        fs::create_directories(fallback_dir());
        fs::remove(log_path());
        if (c.on_path) fake_tool(path_dir(), c.name, *c.on_path);
        if (c.fallback) fake_tool(fallback_dir(), c.name, *c.fallback);

        PathOverride path(path_dir().string());
        const auto result = c.name == "e2fsck" ? run_e2fsck(lease.disk_path, tooling())
                                               : run_resize2fs(lease.disk_path, 80, tooling());
        EXPECT_EQ(result.has_value(), c.succeeds) << label;
        // When the candidates run out, the error is the "not found" one even though the log shows
        // that a tool was started.
        if (!c.succeeds) {
            EXPECT_EQ(result.error().text(),
                      c.name == "e2fsck"
                          ? "unsupported host: ext4 consistency tooling not found; install e2fsck"
                          : "unsupported host: ext4 resize tooling not found; install resize2fs")
                << label;
        }
        EXPECT_EQ(log_lines(), c.ran) << label;
    }
}

TEST_F(ResizeTest, AToolThatCannotBeStartedStopsTheSearch) {
    const auto lease = make_workspace(64);
    // The file exists on PATH but cannot be executed, which is a different case from an absent
    // tool or one that exits with a failure code.
    write_file(path_dir() / "e2fsck", "not executable");
    fake_tool(fallback_dir(), "e2fsck", 0);
    PathOverride path(path_dir().string());
    const auto result = run_e2fsck(lease.disk_path, tooling());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "spawning e2fsck: Permission denied (os error 13)");
    // The fallback tool would have succeeded and written the log, so a missing log proves that it
    // was not tried after the spawn error.
    EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(ResizeTest, GrowingRunsCheckThenLengthensTheFileThenResizes) {
    const auto lease = make_workspace(128);
    fake_tool(path_dir(), "e2fsck", 0);
    fake_tool(path_dir(), "resize2fs", 0);
    ASSERT_TRUE(resize(256));
    const auto image = lease.disk_path.string();
    // The lengths give the order away: e2fsck still sees 128 MiB (134217728), while resize2fs
    // already sees 256 MiB (268435456). The file has to be longer first, because resize2fs cannot
    // grow a file system past the end of its image file.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"e2fsck -f -y " + image + " len=134217728",
                                                     "resize2fs " + image + " 256M len=268435456"}));
    EXPECT_EQ(file_length(lease.disk_path), 268'435'456u);
}

TEST_F(ResizeTest, ShrinkingResizesThenShortensTheFileThenChecksAgain) {
    const auto lease = make_workspace(256);
    fake_tool(path_dir(), "e2fsck", 0);
    // The fake resize2fs shrinks nothing; the file system is really made smaller below by the real tools.
    fake_tool(path_dir(), "resize2fs", 0);
    ASSERT_TRUE(resize(128));
    const auto image = lease.disk_path.string();
    // Here resize2fs still sees the old 256 MiB and the second e2fsck sees 128 MiB, so the cut
    // happens between them. Cutting the file first would drop blocks that the file system still
    // uses.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"e2fsck -f -y " + image + " len=268435456",
                                                     "resize2fs " + image + " 128M len=268435456",
                                                     "e2fsck -f -y " + image + " len=134217728"}));
    EXPECT_EQ(file_length(lease.disk_path), 134'217'728u);
}

TEST_F(ResizeTest, RequestingTheCurrentSizeRunsNothing) {
    make_workspace(64);
    // Both tools would fail with 8 and leave a log, so success without a log shows that neither
    // was started.
    fake_tool(path_dir(), "e2fsck", 8);
    fake_tool(path_dir(), "resize2fs", 8);
    ASSERT_TRUE(resize(64));
    EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(ResizeTest, SizesBelowTheMinimumAndBadIdentifiersAreRefused) {
    make_workspace(64);
    auto small = resize(63);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().text(), "invalid configuration: workspace disk must be at least 64 MiB");
    // resize() is tied to the id "ws", so the bad identifier needs a direct call with its own PATH
    // override.
    PathOverride path(path_dir().string());
    auto invalid = run(resize_workspace_disk(pool(), store_, "a/b", 128, tooling()));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text(),
              "invalid configuration: workspace_id may only contain ASCII letters, digits, '-' or '_'");
}

TEST_F(ResizeTest, RealToolsGrowAndShrinkTheFileSystemKeepingItsFiles) {
    const auto lease = make_workspace(64);
    const auto payload = state_.path() / "payload.txt";
    write_file(payload, "kept across resizes\n");
    // debugfs writes the file straight into the image, so no mount is needed. The payload later
    // shows whether file data survived both resizes.
    ASSERT_EQ(run_command({"debugfs", "-w", "-R", "write " + payload.string() + " note.txt",
                           lease.disk_path.string()})
                  .exit_code,
              0);
    real_tool("e2fsck");
    real_tool("resize2fs");

    // First a grow from 64 to 128 MiB, then a shrink back to 64, both on the same image.
    for (const std::uint64_t size : {128, 64}) {
        ASSERT_TRUE(resize(size)) << size;
        EXPECT_EQ(file_length(lease.disk_path), size * kMib);
        // With 4096-byte blocks, 128 MiB gives 32768 blocks and 64 MiB gives 16384. This reads the
        // file system's own size, which the file length cannot prove.
        EXPECT_EQ(dumpe2fs_field(lease.disk_path, "Block count"), std::to_string(size * kMib / 4096)) << size;
        EXPECT_EQ(*read_ext4_size_mib(lease.disk_path), size);
        EXPECT_EQ(e2fsck_check(lease.disk_path), 0) << size;
        EXPECT_EQ(run_command({"debugfs", "-R", "cat note.txt", lease.disk_path.string()}).out,
                  "kept across resizes\n");
    }
}

TEST_F(ResizeTest, RetryingAGrowWhoseResizeFailedReallyGrowsTheFileSystem) {
    const auto lease = make_workspace(64);
    real_tool("e2fsck");
    // The check passes and the file is lengthened, then resize2fs fails, which leaves the image
    // halfway through a grow.
    fake_tool(path_dir(), "resize2fs", 1);
    auto failed = resize(128);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "unsupported host: ext4 resize tooling not found; install resize2fs");
    // The file is already long enough, the file system is not.
    EXPECT_EQ(file_length(lease.disk_path), 128 * kMib);
    // This mismatch is what the retry depends on: if the current size were taken from the file
    // length, the second resize(128) would look finished and do nothing.
    EXPECT_EQ(*read_ext4_size_mib(lease.disk_path), 64u);

    // The fake has to go first, since a symlink cannot be created over an existing name.
    fs::remove(path_dir() / "resize2fs");
    real_tool("resize2fs");
    ASSERT_TRUE(resize(128));
    EXPECT_EQ(*read_ext4_size_mib(lease.disk_path), 128u);
    EXPECT_EQ(dumpe2fs_field(lease.disk_path, "Block count"), "32768");
    EXPECT_EQ(e2fsck_check(lease.disk_path), 0);
}

// The default tooling argument made inside a caller's co_await expression (as the BOX service
// calls it).
Task<Result<void>> resize_with_default_tooling(asio::thread_pool& pool, WorkspaceStore store,
                                               std::uint64_t size) {
    // The default argument is a temporary that lives until the whole co_await expression has
    // finished, across any suspension. The store is a by-value parameter, so the coroutine keeps
    // its own copy.
    co_return co_await resize_workspace_disk(pool, store, "ws", size);
}

TEST_F(ResizeTest, TheDefaultToolingCanBeAwaitedInACoroutine) {
    make_workspace(64);
    // 64 MiB is the current size, so this succeeds without running a tool.
    EXPECT_TRUE(run(resize_with_default_tooling(pool(), store_, 64)));
    auto small = run(resize_with_default_tooling(pool(), store_, 32));
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().text(), "invalid configuration: workspace disk must be at least 64 MiB");
}

TEST(Ext4, FormattingNeedsAnExistingImage) {
    TempDir dir;
    const auto result = format_ext4_image(dir.path() / "missing.raw");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "backend failure: opening ext4 workspace image: No such file or directory (os error 2)");
    // Opening the image must not create it, or a wrong path would leave a stray file behind.
    EXPECT_FALSE(fs::exists(dir.path() / "missing.raw"));
}

TEST(Ext4, TheFileSystemCoversWholeSectorsOfTheImage) {
    TempDir dir;
    const auto image = dir.path() / "odd.raw";
    write_file(image, "");
    // 64 MiB and 3 sectors and a few bytes: the file system ends at the last whole 4 KiB block.
    fs::resize_file(image, 64 * kMib + 3 * 512 + 7);
    ASSERT_TRUE(format_ext4_image(image));
    // The image is 67108864 + 1543 bytes long; 16384 blocks of 4096 cover the first part, and the
    // remaining 1543 bytes are too few for another block.
    EXPECT_EQ(dumpe2fs_field(image, "Block count"), "16384");
    EXPECT_EQ(e2fsck_check(image), 0);
}

TEST(Ext4, ResizingTheFileNeedsAnExistingImage) {
    TempDir dir;
    const auto result = resize_disk_file(dir.path() / "missing.raw", 64);
    ASSERT_FALSE(result);
    // Unlike the formatting error above, this text carries no "backend failure" prefix.
    EXPECT_EQ(result.error().text(),
              "opening workspace disk for resize: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir.path() / "missing.raw"));
}

}  // namespace
}  // namespace tavrok::workspace

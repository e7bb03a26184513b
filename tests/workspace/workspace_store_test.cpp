/*
 * Tests how workspace disks and their state directories are created, measured and removed, on real
 * files in a fresh temporary directory per test. Each operation is a task that gets the shared
 * blocking pool; run() drives it to its end and returns a result that holds either a value or an
 * error. The tests then look at the disk independently, through file probes and the e2fsprogs
 * tools, so those tools must be installed. Error texts are compared literally, so rewording a
 * message breaks tests here.
 */
#include "workspace/workspace_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"
#include "workspace/ext4.hpp"
#include "workspace/lineage.hpp"

namespace tavrok::workspace {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The store is given only the state root; the checkpoints directory and each image path must
// follow from it.
TEST(WorkspaceStore, StoreDerivesItsCheckpointsRoot) {
    const WorkspaceStore store("/state", 128);
    EXPECT_EQ(store.checkpoints_root, fs::path("/state/checkpoints"));
    EXPECT_EQ(workspace_disk_path(store, "w1"), fs::path("/state/workspaces/w1/workspace.raw"));
}

// Both the creating and the measuring call must reject a bad identifier. The dot cases matter
// because the identifier becomes a directory name: ".." would lead out of the workspaces
// directory.
TEST(WorkspaceStore, InvalidIdentifierFailsBeforeAnythingIsMade) {
    struct Case {
        std::string id;
        std::string text;
    };
    const Case cases[] = {
        {"a/b", "invalid configuration: workspace_id may only contain ASCII letters, digits, '-' or '_'"},
        {"a.b", "invalid configuration: workspace_id may only contain ASCII letters, digits, '-' or '_'"},
        {"..", "invalid configuration: workspace_id may only contain ASCII letters, digits, '-' or '_'"},
        {"", "invalid configuration: workspace_id must not be empty"},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so the emptiness check below cannot be upset by an
        // earlier case.
        TempDir state;
        const WorkspaceStore store(state.path(), 64);
        auto lease = run(ensure_workspace_disk(pool(), store, c.id));
        ASSERT_FALSE(lease) << c.id;
        EXPECT_EQ(lease.error().text(), c.text) << c.id;
        auto size = run(workspace_disk_size_mib(pool(), store, c.id));
        ASSERT_FALSE(size);
        EXPECT_EQ(size.error().text(), c.text);
        EXPECT_TRUE(fs::is_empty(state.path())) << c.id;
    }
}

// Checks the whole result of a first ensure: the lease, the directory mode, the head file, the
// image length and the ext4 parameters.
TEST(WorkspaceStore, FirstEnsureMakesPrivateDirectoryNullHeadAndFormattedImage) {
    TempDir state;
    const WorkspaceStore store(state.path(), 128);
    auto lease = run(ensure_workspace_disk(pool(), store, "ws-1"));
    ASSERT_TRUE(lease) << lease.error().text();
    EXPECT_EQ(lease->workspace_id, "ws-1");
    EXPECT_EQ(lease->disk_path, state.path() / "workspaces/ws-1/workspace.raw");

    EXPECT_EQ(mode_bits(state.path() / "workspaces/ws-1"), 0700u);
    EXPECT_EQ(read_file(state.path() / "checkpoints/ws-1/head.json"), kNullHead);
    // Pins the constant itself, so an edit to kNullHead cannot quietly change the expected file
    // format.
    EXPECT_EQ(kNullHead.size(), 32u);
    // 128 MiB is 128 * 1,048,576 = 134,217,728 bytes.
    EXPECT_EQ(file_length(lease->disk_path), 134'217'728u);
    // Sparse: formatting writes metadata only.
    EXPECT_LT(allocated_bytes(lease->disk_path), 8u * kMib);
    // Nothing but the image is left in the directory (no temporary from its creation).
    EXPECT_EQ(file_names(state.path() / "workspaces/ws-1"), std::vector<std::string>{"workspace.raw"});
    EXPECT_EQ(file_names(state.path() / "checkpoints/ws-1"), std::vector<std::string>{"head.json"});

    EXPECT_EQ(dumpe2fs_field(lease->disk_path, "Filesystem volume name"), "workspace");
    EXPECT_EQ(dumpe2fs_field(lease->disk_path, "Block size"), "4096");
    EXPECT_EQ(dumpe2fs_field(lease->disk_path, "Inode size"), "256");
    // 32768 blocks of 4096 bytes are 134,217,728 bytes, so the file system fills the whole image.
    EXPECT_EQ(dumpe2fs_field(lease->disk_path, "Block count"), "32768");
    const auto features = dumpe2fs_field(lease->disk_path, "Filesystem features");
    // Each name is looked up as a substring of the feature line, so further features that mke2fs
    // turns on do not fail the test.
    for (const char* feature : {"has_journal", "extent", "flex_bg", "metadata_csum", "64bit", "dir_index"}) {
        EXPECT_NE(features.find(feature), std::string::npos) << feature << " in " << features;
    }
    EXPECT_EQ(e2fsck_check(lease->disk_path), 0);
    // The size the code under test reads must agree with the block count that dumpe2fs printed.
    auto filesystem_size = run(workspace_filesystem_size_mib(pool(), store, "ws-1"));
    ASSERT_TRUE(filesystem_size) << filesystem_size.error().text();
    EXPECT_EQ(*filesystem_size, 128u);
}

// Ensuring is idempotent: an existing image must not be formatted or replaced, since it may hold a
// user's data.
TEST(WorkspaceStore, SecondEnsureReturnsEqualLeaseAndOnlyResetsTheMode) {
    TempDir state;
    const WorkspaceStore store(state.path(), 64);
    auto first = run(ensure_workspace_disk(pool(), store, "ws"));
    ASSERT_TRUE(first);
    const auto directory = state.path() / "workspaces/ws";
    // Loosens the mode first, so that finding 0700 afterwards proves the second call set it.
    fs::permissions(directory, fs::perms(0755));
    struct stat before {};
    ASSERT_EQ(::stat(first->disk_path.c_str(), &before), 0);
    const auto head_before = read_file(state.path() / "checkpoints/ws/head.json");

    auto second = run(ensure_workspace_disk(pool(), store, "ws"));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(mode_bits(directory), 0700u);
    struct stat after {};
    ASSERT_EQ(::stat(first->disk_path.c_str(), &after), 0);
    // An equal inode shows that the image was not replaced by a new file of the same name; the
    // equal modification time, down to nanoseconds, shows that it was not written in place either.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(state.path() / "checkpoints/ws/head.json"), head_before);
}

// The store asks for 64 MiB, but the image already there is 512 MiB long and not ext4. Ensure must
// neither resize nor reformat it.
TEST(WorkspaceStore, ExistingImageOfAnotherLengthOrContentIsReturnedUnchanged) {
    TempDir state;
    const WorkspaceStore store(state.path(), 64);
    const auto image = state.path() / "workspaces/ws/workspace.raw";
    fs::create_directories(image.parent_path());
    write_file(image, "not a file system");
    // Extends the file with a hole, so the 17 bytes of text stay at the front and the 512 MiB take
    // almost no disk space.
    fs::resize_file(image, 512 * kMib);

    auto lease = run(ensure_workspace_disk(pool(), store, "ws"));
    ASSERT_TRUE(lease) << lease.error().text();
    EXPECT_EQ(file_length(image), 512 * kMib);
    EXPECT_EQ(read_at(image, 0, 17), "not a file system");
    auto size = run(workspace_disk_size_mib(pool(), store, "ws"));
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 512u);
}

TEST(WorkspaceStore, SizeDropsTheRemainderAndAMissingImageFails) {
    TempDir state;
    const WorkspaceStore store(state.path(), 64);
    const auto image = state.path() / "workspaces/ws/workspace.raw";
    fs::create_directories(image.parent_path());
    write_file(image, "");
    // One byte more than 100 MiB must still be reported as 100, not rounded up to 101.
    fs::resize_file(image, 100 * kMib + 1);
    auto size = run(workspace_disk_size_mib(pool(), store, "ws"));
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 100u);

    auto missing = run(workspace_disk_size_mib(pool(), store, "other"));
    ASSERT_FALSE(missing);
    // Error 2 is ENOENT, so the text is that of a missing file on Linux.
    EXPECT_EQ(missing.error().text(),
              "reading workspace disk metadata: No such file or directory (os error 2)");
    // Asking for a size is read-only and must not create the workspace directory as a side effect.
    EXPECT_FALSE(fs::exists(state.path() / "workspaces/other"));
}

// Two sizes can differ: the length of the image file, and the size the ext4 file system inside it
// records for itself.
TEST(WorkspaceStore, FilesystemSizeComesFromTheSuperblockNotTheFileLength) {
    TempDir state;
    const WorkspaceStore store(state.path(), 64);
    auto lease = run(ensure_workspace_disk(pool(), store, "ws"));
    ASSERT_TRUE(lease);
    // Only the file grows, from 64 to 128 MiB; nothing resizes the file system in it, so the two
    // calls below must give 128 and 64.
    fs::resize_file(lease->disk_path, 128 * kMib);
    EXPECT_EQ(*run(workspace_disk_size_mib(pool(), store, "ws")), 128u);
    auto filesystem_size = run(workspace_filesystem_size_mib(pool(), store, "ws"));
    ASSERT_TRUE(filesystem_size) << filesystem_size.error().text();
    EXPECT_EQ(*filesystem_size, 64u);

    // An image that holds no ext4 file system has no such size.
    write_file(lease->disk_path, std::string(8192, '\0'));
    // The file now holds 8192 zero bytes. That is long enough to cover the ext4 superblock, which
    // starts at byte 1024, so the image is not merely too short to read.
    auto garbage = run(workspace_filesystem_size_mib(pool(), store, "ws"));
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind(), host::HostError::Kind::BackendFailure);
    EXPECT_TRUE(garbage.error().text().starts_with("backend failure: reading ext4 workspace image: "))
        << garbage.error().text();
}

// An ensure takes an existing image as it is, so a failed one must not leave a file under the
// final name: every later call would hand it out.
TEST(WorkspaceStore, FailedFormattingLeavesNoImageBehind) {
    TempDir state;
    // Zero MiB: the file system cannot be made.
    const WorkspaceStore broken(state.path(), 0);
    auto lease = run(ensure_workspace_disk(pool(), broken, "ws"));
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().kind(), host::HostError::Kind::BackendFailure);
    EXPECT_TRUE(lease.error().text().starts_with("backend failure: formatting ext4 workspace image: "))
        << lease.error().text();
    // No half-made image is left under the real name for a later ensure to take as it is.
    EXPECT_TRUE(file_names(state.path() / "workspaces/ws").empty());

    // Same state directory and workspace, now with a usable size: the earlier failure must not
    // stand in the way of a retry.
    const WorkspaceStore store(state.path(), 64);
    auto retried = run(ensure_workspace_disk(pool(), store, "ws"));
    ASSERT_TRUE(retried) << retried.error().text();
    EXPECT_EQ(e2fsck_check(retried->disk_path), 0);
}

// Four ensures race to create the same image. All must succeed, and the directory must end up with
// one valid image and no temporary files.
TEST(WorkspaceStore, ConcurrentEnsuresOfOneNewWorkspaceLeaveOneWholeImage) {
    TempDir state;
    const WorkspaceStore store(state.path(), 64);
    // All four tasks share this one event loop, so they can overlap while their blocking work runs
    // on the pool. run() would finish each before starting the next.
    asio::io_context io;
    int succeeded = 0;
    for (int i = 0; i < 4; ++i) {
        // The handlers run on the thread that calls io.run(), so the plain counter needs no lock.
        asio::co_spawn(io, ensure_workspace_disk(pool(), store, "ws"), [&](std::exception_ptr, auto lease) {
            if (lease)
                ++succeeded;
            else
                ADD_FAILURE() << lease.error().text();
        });
    }
    // Returns once all four tasks have finished, so the locals captured by reference outlive their
    // use.
    io.run();
    EXPECT_EQ(succeeded, 4);
    EXPECT_EQ(file_names(state.path() / "workspaces/ws"), std::vector<std::string>{"workspace.raw"});
    EXPECT_EQ(e2fsck_check(state.path() / "workspaces/ws/workspace.raw"), 0);
}

// One directory exists beforehand with mode 0755, so the test covers both making new directories
// and tightening an existing one.
TEST(WorkspaceStore, StateDirectoriesAreMadePrivateInOrder) {
    TempDir state;
    fs::create_directories(state.path() / "checkpoints");
    fs::permissions(state.path() / "checkpoints", fs::perms(0755));
    auto made = run(ensure_state_dirs(pool(), WorkspaceStore(state.path(), 64)));
    ASSERT_TRUE(made) << made.error().text();
    for (const char* name : {"workspaces", "runs", "checkpoints"}) {
        EXPECT_EQ(mode_bits(state.path() / name), 0700u) << name;
    }
}

// A plain file named "runs" blocks the second of the three directories. The first must exist
// afterwards and the third must not, which fixes the order workspaces, runs, checkpoints.
TEST(WorkspaceStore, StateDirectoriesStopAtTheFirstFailure) {
    TempDir state;
    write_file(state.path() / "runs", "a file where a directory belongs");
    auto made = run(ensure_state_dirs(pool(), WorkspaceStore(state.path(), 64)));
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().text().starts_with("creating runtime state directory: ")) << made.error().text();
    EXPECT_EQ(mode_bits(state.path() / "workspaces"), 0700u);
    EXPECT_FALSE(fs::exists(state.path() / "checkpoints"));
}

TEST(WorkspaceStore, PrivateDirectoryIsOwnerOnlyWithEveryAncestorItMakes) {
    TempDir state;
    // A directory that was there before keeps its mode; all that the call makes is owner-only,
    // also under an umask that would leave them open.
    fs::create_directories(state.path() / "a");
    // Owner all plus group read and execute is 0750, a mode the call would not choose itself, so a
    // change to it would show.
    fs::permissions(state.path() / "a", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const auto leaf = state.path() / "a/b/c";
    // With a zero mask nothing is filtered from the requested modes, so 0700 must come from the
    // call itself. The mask belongs to the whole process and is put back before the first ASSERT,
    // which could leave the test early.
    const mode_t mask = ::umask(0);
    auto made = run(ensure_private_dir(pool(), leaf));
    ::umask(mask);
    ASSERT_TRUE(made);
    EXPECT_EQ(mode_bits(leaf), 0700u);
    EXPECT_EQ(mode_bits(state.path() / "a/b"), 0700u);
    EXPECT_EQ(mode_bits(state.path() / "a"), 0750u);
}

// Removal covers the image directory and the checkpoint directory of a workspace, and repeating it
// is harmless.
TEST(WorkspaceStore, RemovingWorkspaceStateRemovesBothTreesAndSkipsMissingOnes) {
    TempDir state;
    const WorkspaceStore store(state.path(), 64);
    ASSERT_TRUE(run(ensure_workspace_disk(pool(), store, "ws")));
    ASSERT_TRUE(run(remove_workspace_state(pool(), store, "ws")));
    EXPECT_FALSE(fs::exists(state.path() / "workspaces/ws"));
    EXPECT_FALSE(fs::exists(state.path() / "checkpoints/ws"));
    // Nothing left to remove: still a success.
    ASSERT_TRUE(run(remove_workspace_state(pool(), store, "ws")));
    // The identifier is checked here too: joined to a path unchecked, "../ws" would name a
    // directory outside workspaces.
    auto invalid = run(remove_workspace_state(pool(), store, "../ws"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text(),
              "invalid configuration: workspace_id may only contain ASCII letters, digits, '-' or '_'");
}

}  // namespace
}  // namespace tavrok::workspace

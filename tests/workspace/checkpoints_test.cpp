/*
 * Restoring a checkpoint is tested against real disk images in a temporary store, by what is left
 * on disk afterwards. A short text written into an unused part of the file system tells which
 * state the disk holds. The fixture makes the workspace's disk, and its helper chains checkpoints
 * by reading the lineage head before each one and moving it after. The tests then restore in one
 * of two modes and compare the list of checkpoints, the head and the marker.
 */
#include "workspace/checkpoints.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "workspace/lineage.hpp"

namespace tavrok::workspace {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using host::RestoreMode;

// Where the tests mark a disk's state: a free area of the 64 MiB file system.
constexpr std::uint64_t kMarkerOffset = 60 * kMib;

// The store is built from the temporary directory's path, so the directory has to stay declared
// before it.
class RestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto lease = run(ensure_workspace_disk(pool(), store_, "ws"));
        ASSERT_TRUE(lease) << lease.error().text();
        lease_ = *lease;
    }

    void mark_disk(const std::string& marker) { write_at(lease_.disk_path, kMarkerOffset, marker); }
    // Seven characters is the length of both "current" and "state-" with a one-letter id. Longer
    // markers would come back cut short.
    std::string disk_marker() const { return read_at(lease_.disk_path, kMarkerOffset, 7); }

    // A checkpoint of the disk as it is, on top of the current head, made the head: what the
    // runtime's checkpoint does on disk.
    void checkpoint(const std::string& id, std::uint64_t created_at_ms) {
        // The mark goes on before the copy is taken, so each checkpoint's disk carries its own id
        // and a restored disk names its source.
        mark_disk("state-" + id);
        // Read before the head moves: the previous head becomes the parent of the new checkpoint,
        // and there is none for the first. Setting the head first would make the checkpoint its
        // own parent.
        auto source = run(read_lineage_head(pool(), store_.checkpoints_root, "ws"));
        ASSERT_TRUE(source);
        host::WorkspaceCheckpointRecord record;
        record.summary = {id, "ws", std::nullopt, {}, created_at_ms};
        record.source_checkpoint_id = *source;
        ASSERT_TRUE(run(create_checkpoint(pool(), store_.checkpoints_root, lease_, record)));
        ASSERT_TRUE(run(set_lineage_head(pool(), store_.checkpoints_root, "ws", id)));
    }

    // Keeps the order of list_checkpoints(), on which the rollback tests rely.
    std::vector<std::string> listed() {
        std::vector<std::string> ids;
        const auto records = run(list_checkpoints(pool(), store_.checkpoints_root, "ws"));
        for (const auto& record : records.value()) {
            ids.push_back(record.summary.checkpoint_id);
        }
        return ids;
    }

    std::optional<std::string> head() {
        return *run(read_lineage_head(pool(), store_.checkpoints_root, "ws"));
    }

    Result<host::WorkspaceCheckpointRecord> restore(const std::string& id, RestoreMode mode) {
        return run(restore_checkpoint_disk(pool(), store_, "ws", id, mode));
    }

    TempDir dir_;
    WorkspaceStore store_{dir_.path(), 64};
    WorkspaceLease lease_;
};

TEST_F(RestoreTest, RollbackRemovesLaterCheckpointsAndReplaceKeepsThem) {
    struct Case {
        RestoreMode mode;
        std::vector<std::string> left;
    };
    const Case cases[] = {{RestoreMode::Rollback, {"A", "B"}}, {RestoreMode::Replace, {"A", "B", "C"}}};
    for (const auto& c : cases) {
        // Drops the checkpoints of the previous mode, so that the ids A, B and C can be made
        // again.
        fs::remove_all(store_.checkpoints_root / "ws");
        checkpoint("A", 1);
        checkpoint("B", 2);
        checkpoint("C", 3);
        // Gives the disk a state that no checkpoint holds; "state-B" afterwards can only come from
        // the restore.
        mark_disk("current");
        auto restored = restore("B", c.mode);
        ASSERT_TRUE(restored) << restored.error().text();
        EXPECT_EQ(restored->summary.checkpoint_id, "B");
        EXPECT_EQ(restored->source_checkpoint_id, std::optional<std::string>("A"));
        EXPECT_EQ(listed(), c.left);
        EXPECT_EQ(head(), std::optional<std::string>("B"));
        EXPECT_EQ(disk_marker(), "state-B");
        EXPECT_EQ(e2fsck_check(lease_.disk_path), 0);
    }
}

TEST_F(RestoreTest, RollbackGoesByListOrderNotByAncestry) {
    checkpoint("A", 1);
    checkpoint("B", 2);
    checkpoint("C", 3);
    // Replace leaves B and C in the list but moves the head to A, so D gets A as its parent and B
    // is not among its ancestors.
    ASSERT_TRUE(restore("A", RestoreMode::Replace));
    checkpoint("D", 4);
    auto d = run(get_checkpoint(pool(), store_.checkpoints_root, "ws", "D"));
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->source_checkpoint_id, std::optional<std::string>("A"));

    // Both C and D come after B in the list and are removed, although D does not descend from B.
    ASSERT_TRUE(restore("B", RestoreMode::Rollback));
    EXPECT_EQ(listed(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(RestoreTest, RollingBackToTheNewestRemovesNothing) {
    checkpoint("A", 1);
    checkpoint("B", 2);
    mark_disk("current");
    // The disk is still rewritten: later changes are lost even though no checkpoint goes.
    ASSERT_TRUE(restore("B", RestoreMode::Rollback));
    EXPECT_EQ(listed(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(disk_marker(), "state-B");
}

TEST_F(RestoreTest, EqualTimesRollBackByIdOrder) {
    checkpoint("zz", 5);
    checkpoint("aa", 5);
    // With equal times the ids decide, so "aa" precedes "zz" although it was made second. Rolling
    // back to "aa" therefore removes "zz", its own parent.
    ASSERT_TRUE(restore("aa", RestoreMode::Rollback));
    EXPECT_EQ(listed(), std::vector<std::string>{"aa"});
    EXPECT_EQ(head(), std::optional<std::string>("aa"));
}

TEST_F(RestoreTest, AnUnknownOrInvalidCheckpointChangesNothing) {
    checkpoint("A", 1);
    checkpoint("B", 2);
    mark_disk("current");
    struct Case {
        std::string id;
        std::string text;
    };
    const Case cases[] = {
        {"C", "not found: unknown checkpoint C"},
        {"a/b", "invalid configuration: checkpoint_id may only contain ASCII letters, digits, '-' or '_'"},
        {"", "invalid configuration: checkpoint_id must not be empty"},
    };
    // The cases share one workspace, so a refused restore that changed anything would also show up
    // in the cases after it.
    for (const auto& c : cases) {
        auto restored = restore(c.id, RestoreMode::Rollback);
        ASSERT_FALSE(restored) << c.id;
        EXPECT_EQ(restored.error().text(), c.text);
        EXPECT_EQ(listed(), (std::vector<std::string>{"A", "B"}));
        EXPECT_EQ(head(), std::optional<std::string>("B"));
        EXPECT_EQ(read_at(lease_.disk_path, kMarkerOffset, 7), "current");
    }
}

TEST_F(RestoreTest, TheRuntimeRestoreRollsBackAndMakesAMissingDiskFirst) {
    checkpoint("A", 1);
    checkpoint("B", 2);
    // The checkpoints are stored apart from the live disk and survive this. The restore has to
    // create a disk before it can put the state of A on it.
    fs::remove(lease_.disk_path);
    auto restored = run(restore_workspace_checkpoint(pool(), store_, "ws", "A"));
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(listed(), std::vector<std::string>{"A"});
    EXPECT_EQ(disk_marker(), "state-A");
    EXPECT_EQ(e2fsck_check(lease_.disk_path), 0);
}

TEST_F(RestoreTest, AForkCopyGivesANewWorkspaceTheCheckpointDiskAndAnEmptyLineage) {
    checkpoint("A", 1);
    // Moves the source disk past the checkpoint, to show that the fork copies A and not the live
    // disk.
    mark_disk("later");
    auto fork = run(ensure_workspace_disk(pool(), store_, "forked"));
    ASSERT_TRUE(fork);
    ASSERT_TRUE(run(copy_checkpoint_disk(pool(), store_.checkpoints_root, "ws", "A", fork->disk_path)));
    // The copy moves disk contents only; the head of the new workspace is set separately, here to
    // none.
    ASSERT_TRUE(run(set_lineage_head(pool(), store_.checkpoints_root, "forked", std::nullopt)));

    EXPECT_TRUE(same_content(fork->disk_path, store_.checkpoints_root / "ws/A/workspace.raw"));
    EXPECT_EQ(read_at(fork->disk_path, kMarkerOffset, 7), "state-A");
    EXPECT_EQ(*run(read_lineage_head(pool(), store_.checkpoints_root, "forked")), std::nullopt);
    EXPECT_TRUE(run(list_checkpoints(pool(), store_.checkpoints_root, "forked"))->empty());
    // The source is untouched.
    EXPECT_EQ(listed(), std::vector<std::string>{"A"});
    EXPECT_EQ(head(), std::optional<std::string>("A"));
    // Reads just the five characters of "later"; a longer read would take in the bytes behind
    // them.
    EXPECT_EQ(read_at(lease_.disk_path, kMarkerOffset, 5), "later");
}

}  // namespace
}  // namespace tavrok::workspace

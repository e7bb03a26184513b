// The checkpoint operations of the BOX service, on real lineages and disk copies.

#include <algorithm>

#include "service_fixture.hpp"

namespace tavrok::boxes {
namespace {

using namespace testing;

// Adds helpers that report failure by throwing, because the fatal assertion macros only work in
// functions returning void. Stamps of one letter mark the disk's content, so a test can tell which
// checkpoint a disk was copied from.
class CheckpointTest : public BoxServiceTest {
protected:
    // Stamps the running BOX's disk through its "guest" and checkpoints it; returns the id.
    std::string checkpoint(const Uuid& box_id, std::string_view stamp) {
        // The write comes before the checkpoint, so the copy contains the stamp; it goes through
        // the service and therefore needs a running BOX.
        auto written = run(service_->fs_write(box_id, "/stamp",
                                              std::vector<std::uint8_t>(stamp.begin(), stamp.end()), false));
        if (!written) throw std::runtime_error(written.error().text());
        // The stamp also serves as the checkpoint's name, which lets a listing be matched to the
        // content.
        auto made = run(service_->checkpoint_create(box_id, std::string(stamp), {{"by", "test"}}));
        if (!made) throw std::runtime_error(made.error().text());
        return made->summary.checkpoint_id;
    }

    // Returns the ids in the order the service lists them; that order matters, as a rollback
    // removes what stands after its target.
    std::vector<std::string> lineage(const Uuid& box_id) {
        auto listed = run(service_->checkpoint_list(box_id));
        if (!listed) throw std::runtime_error(listed.error().text());
        std::vector<std::string> ids;
        for (const auto& record : *listed) ids.push_back(record.summary.checkpoint_id);
        return ids;
    }

    // Reads the head from the checkpoint store itself, not through the service. Empty means that
    // the BOX has no head, whereas a failed read throws.
    std::optional<std::string> head(const Uuid& box_id) {
        auto read = run(workspace::read_lineage_head(pool_, store_.checkpoints_root, id(box_id)));
        if (!read) throw std::runtime_error(read.error().text());
        return *read;
    }

    // Reads the disk file directly, so it also works for a BOX that is stopped or was never
    // started.
    std::string stamp_of(const Uuid& box_id) { return FakeRuntime::read_stamp(disk(box_id), 1); }
};

// The refusal must come before anything is recorded, hence the checks for an empty lineage and no
// head.
TEST_F(CheckpointTest, CreateNeedsARunningBoxAndMakesNothingOtherwise) {
    const auto box = new_box();
    const auto made = run(service_->checkpoint_create(box.box_id, "x", {}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "conflict: BOX " + id(box.box_id) + " is not running; start it first");
    EXPECT_TRUE(lineage(box.box_id).empty());
    EXPECT_EQ(head(box.box_id), std::nullopt);
}

// Each new checkpoint is appended, becomes the head, and names the previous head as its source:
// B's source is A.
TEST_F(CheckpointTest, CreateRecordsTheLineage) {
    const auto box = running_box();
    EXPECT_TRUE(lineage(box.box_id).empty());
    const auto a = checkpoint(box.box_id, "A");
    const auto b = checkpoint(box.box_id, "B");
    EXPECT_EQ(lineage(box.box_id), (std::vector<std::string>{a, b}));
    EXPECT_EQ(head(box.box_id), b);
    const auto listed = run(service_->checkpoint_list(box.box_id));
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[1].source_checkpoint_id, a);
    EXPECT_EQ((*listed)[1].summary.name, "B");
    EXPECT_EQ((*listed)[1].summary.metadata, (host::json::StringMap{{"by", "test"}}));
    // An unknown BOX is an error, unlike a BOX without checkpoints, which gives an empty list.
    const Uuid unknown = Uuid::new_v4();
    EXPECT_EQ(outcome(run(service_->checkpoint_list(unknown))), "not found: unknown BOX " + id(unknown));
}

// Both modes put B's content on the disk and make B the head; they differ only in that a rollback
// deletes the later C and a replace keeps it.
TEST_F(CheckpointTest, RollbackAndReplaceRestores) {
    struct Case {
        host::RestoreMode mode;
        bool keeps_later;
    };
    for (const auto& c : {Case{host::RestoreMode::Rollback, false}, Case{host::RestoreMode::Replace, true}}) {
        // A separate BOX for each mode, so the lineage starts empty; both are still running when
        // the disks are checked after the loop.
        const auto box = running_box();
        const auto a = checkpoint(box.box_id, "A");
        const auto b = checkpoint(box.box_id, "B");
        const auto cc = checkpoint(box.box_id, "C");
        // Shows that the disk held C beforehand, so reading B afterwards proves that the copy took
        // place.
        ASSERT_EQ(stamp_of(box.box_id), "C");
        const auto restored = run(service_->checkpoint_restore(box.box_id, b, c.mode));
        ASSERT_TRUE(restored) << restored.error().text();
        EXPECT_EQ(restored->summary.checkpoint_id, b);
        EXPECT_EQ(lineage(box.box_id),
                  c.keeps_later ? (std::vector<std::string>{a, b, cc}) : (std::vector<std::string>{a, b}));
        EXPECT_EQ(head(box.box_id), b);
        EXPECT_EQ(stamp_of(box.box_id), "B");
        // The running BOX was stopped for the copy and started again on a new sandbox.
        const auto file = stored(box.box_id);
        EXPECT_EQ(file.status, BoxStatus::Running);
        EXPECT_NE(file.active_sandbox_id, box.active_sandbox_id);
        // Exactly one sandbox may be active, the one named in the saved record; a leftover old one
        // would mean two users of the same disk.
        EXPECT_EQ(runtime_->active_sandboxes(id(box.box_id)), std::vector<Uuid>{*file.active_sandbox_id});
    }
    EXPECT_TRUE(runtime_->check_running_disks().empty());
}

// Going back to A and making D creates a second branch, with the list A, B, C, D. Rolling back to
// B removes C and also D, although D descends from A and not from B, because only the position in
// the list counts.
TEST_F(CheckpointTest, RollbackDeletesByListPositionAcrossBranches) {
    const auto box = running_box();
    const auto a = checkpoint(box.box_id, "A");
    const auto b = checkpoint(box.box_id, "B");
    const auto cc = checkpoint(box.box_id, "C");
    // Replace keeps B and C while moving the head to A, which is how D gets A as its source.
    ASSERT_TRUE(run(service_->checkpoint_restore(box.box_id, a, host::RestoreMode::Replace)));
    const auto d = checkpoint(box.box_id, "D");
    const auto listed = run(service_->checkpoint_list(box.box_id));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->back().source_checkpoint_id, a);
    ASSERT_TRUE(run(service_->checkpoint_restore(box.box_id, b, host::RestoreMode::Rollback)));
    EXPECT_EQ(lineage(box.box_id), (std::vector<std::string>{a, b}));
    // The directories have to be gone as well, not just the list entries.
    EXPECT_FALSE(
        std::filesystem::exists(workspace::checkpoint_dir(store_.checkpoints_root, id(box.box_id), cc)));
    EXPECT_FALSE(
        std::filesystem::exists(workspace::checkpoint_dir(store_.checkpoints_root, id(box.box_id), d)));

    // Restoring the newest checkpoint removes nothing.
    ASSERT_TRUE(run(service_->checkpoint_restore(box.box_id, b, host::RestoreMode::Rollback)));
    EXPECT_EQ(lineage(box.box_id), (std::vector<std::string>{a, b}));
}

// With both times at 5000 the id breaks the tie, so the order of creation no longer matters and
// the listing stays well defined.
TEST_F(CheckpointTest, EqualTimesOrderByIdForRollback) {
    const auto box = running_box();
    runtime_->set_checkpoint_times({5000, 5000});
    const auto first_made = checkpoint(box.box_id, "X");
    const auto second_made = checkpoint(box.box_id, "Y");
    // The ids are not known in advance, so they are sorted here. The results refer to the two
    // named strings, which outlive them.
    const auto [low, high] = std::minmax(first_made, second_made);
    EXPECT_EQ(lineage(box.box_id), (std::vector<std::string>{low, high}));
    // Removes the checkpoint with the higher id, even if that one was made first.
    ASSERT_TRUE(run(service_->checkpoint_restore(box.box_id, low, host::RestoreMode::Rollback)));
    EXPECT_EQ(lineage(box.box_id), std::vector<std::string>{low});
}

// A restore returns the BOX to the state it was in, so a stopped one gets its disk replaced
// without a launch.
TEST_F(CheckpointTest, RestoringAStoppedBoxLeavesItStopped) {
    const auto box = running_box();
    const auto a = checkpoint(box.box_id, "A");
    checkpoint(box.box_id, "B");
    ASSERT_TRUE(run(service_->stop_box(box.box_id)));
    // Counted after the stop, so the launch that first started the BOX is already included.
    const auto launches = runtime_->launch_count();
    ASSERT_TRUE(run(service_->checkpoint_restore(box.box_id, a, host::RestoreMode::Rollback)));
    EXPECT_EQ(stored(box.box_id).status, BoxStatus::Stopped);
    EXPECT_EQ(stamp_of(box.box_id), "A");
    EXPECT_EQ(runtime_->launch_count(), launches);
}

// The id has to be checked, for its form and for its existence, before the BOX is stopped;
// otherwise a mistyped id would interrupt a running BOX.
TEST_F(CheckpointTest, ABadCheckpointIdLeavesARunningBoxRunning) {
    const auto box = running_box();
    const auto a = checkpoint(box.box_id, "A");
    struct Case {
        std::string checkpoint_id;
        std::string expected;
    };
    const Case cases[] = {
        {"no-such-checkpoint", "not found: unknown checkpoint no-such-checkpoint"},
        {"../escape",
         "invalid configuration: checkpoint_id may only contain ASCII letters, digits, '-' or '_'"},
        {"", "invalid configuration: checkpoint_id must not be empty"},
    };
    for (const auto& c : cases) {
        // Neither mode may skip the check, so each bad id is tried with both.
        for (const auto mode : {host::RestoreMode::Rollback, host::RestoreMode::Replace}) {
            EXPECT_EQ(outcome(run(service_->checkpoint_restore(box.box_id, c.checkpoint_id, mode))),
                      c.expected);
        }
    }
    const auto file = stored(box.box_id);
    EXPECT_EQ(file.status, BoxStatus::Running);
    EXPECT_EQ(file.active_sandbox_id, box.active_sandbox_id);
    // An unchanged sandbox id alone would not show an attempted teardown; the runtime's call log
    // does.
    EXPECT_TRUE(calls_with("destroy").empty());
    EXPECT_EQ(lineage(box.box_id), std::vector<std::string>{a});
    EXPECT_EQ(head(box.box_id), a);
    EXPECT_EQ(stamp_of(box.box_id), "A");

    // On a stopped BOX nothing changes either.
    ASSERT_TRUE(run(service_->stop_box(box.box_id)));
    const auto before = stored(box.box_id);
    EXPECT_EQ(outcome(run(service_->checkpoint_restore(box.box_id, "nope", host::RestoreMode::Rollback))),
              "not found: unknown checkpoint nope");
    // Compares the complete record, so a change to any saved field would be noticed.
    EXPECT_EQ(stored(box.box_id), before);
}

// A fork takes over the checkpoint's disk and the source's settings, but not its history: the new
// BOX begins with no checkpoints and no head.
TEST_F(CheckpointTest, ForkCopiesTheCheckpointIntoANewBox) {
    auto source = running_box();
    const auto a = checkpoint(source.box_id, "A");
    // A second checkpoint moves the live disk on to B, so finding A in the fork proves that the
    // copy came from the checkpoint.
    checkpoint(source.box_id, "B");
    // The source's settings carry over as the new BOX's starting settings.
    const auto source_settings = stored(source.box_id).settings;
    const auto source_files = lineage(source.box_id);

    const auto fork = run(service_->checkpoint_fork(source.box_id, a, "copy"));
    ASSERT_TRUE(fork) << fork.error().text();
    EXPECT_NE(fork->box_id, source.box_id);
    EXPECT_EQ(fork->name, "copy");
    // The new BOX is not started, although its source is running.
    EXPECT_EQ(fork->status, BoxStatus::Created);
    EXPECT_EQ(fork->settings, source_settings);
    EXPECT_EQ(stamp_of(fork->box_id), "A");
    EXPECT_TRUE(lineage(fork->box_id).empty());
    EXPECT_EQ(head(fork->box_id), std::nullopt);
    // The returned record must equal the saved one, so that callers need not read it again.
    EXPECT_EQ(stored(fork->box_id), *fork);
    // The running source is untouched.
    EXPECT_EQ(stored(source.box_id).status, BoxStatus::Running);
    EXPECT_EQ(lineage(source.box_id), source_files);
    EXPECT_EQ(stamp_of(source.box_id), "B");

    const auto unnamed = run(service_->checkpoint_fork(source.box_id, a, std::nullopt));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name, std::nullopt);
}

// The size in the record has to be taken after the copy, since the copied disk replaces the new
// one and may be larger.
TEST_F(CheckpointTest, ForkReportsTheNewBoxAsItStandsAfterTheCopy) {
    const auto source = running_box();
    const auto a = checkpoint(source.box_id, "A");
    // The checkpoint's disk copy is larger than a new disk (its BOX had grown).
    std::filesystem::resize_file(
        workspace::checkpoint_disk_path(store_.checkpoints_root, id(source.box_id), a), 96u * 1024 * 1024);
    const auto fork = run(service_->checkpoint_fork(source.box_id, a, std::nullopt));
    ASSERT_TRUE(fork) << fork.error().text();
    // Checked both in the answer and in the saved record, because updating just one of them would
    // leave the two in disagreement.
    EXPECT_EQ(fork->settings->fs_size_mib.current, 96u);
    EXPECT_EQ(stored(fork->box_id).settings->fs_size_mib.current, 96u);
}

// Failures are provoked at two stages: an id that is rejected or unknown, and a disk copy that
// breaks. In both cases the BOX list and the workspace directory must hold only the source.
TEST_F(CheckpointTest, AFailedForkLeavesNoNewBox) {
    const auto source = running_box();
    const auto a = checkpoint(source.box_id, "A");
    const auto count_boxes = [&] { return run(service_->list_boxes())->size(); };
    ASSERT_EQ(count_boxes(), 1u);
    // The iterators are created on each call because walking a directory uses them up.
    const auto workspaces = [&] {
        return std::distance(std::filesystem::directory_iterator(dir_.path() / "workspaces"),
                             std::filesystem::directory_iterator());
    };

    EXPECT_EQ(outcome(run(service_->checkpoint_fork(source.box_id, "missing", "x"))),
              "not found: unknown checkpoint missing");
    EXPECT_EQ(outcome(run(service_->checkpoint_fork(source.box_id, "a/b", "x"))),
              "invalid configuration: checkpoint_id may only contain ASCII letters, digits, '-' or '_'");
    EXPECT_EQ(count_boxes(), 1u);
    EXPECT_EQ(workspaces(), 1);

    // The copy itself fails: the checkpoint lost its disk.
    std::filesystem::remove(workspace::checkpoint_disk_path(store_.checkpoints_root, id(source.box_id), a));
    const auto fork = run(service_->checkpoint_fork(source.box_id, a, "x"));
    ASSERT_FALSE(fork);
    // Only the beginning is compared, as the rest carries the cause of the failed copy.
    EXPECT_TRUE(fork.error().text().starts_with("copying disk for checkpoint workspace: "))
        << fork.error().text();
    EXPECT_EQ(count_boxes(), 1u);
    EXPECT_EQ(workspaces(), 1);
    // One entry is left, the source's own, so the failed fork leaves no checkpoint directory
    // behind either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() / "checkpoints"),
                            std::filesystem::directory_iterator()),
              1);
}

// The lineage is A, B, C, each naming the one before it. Deleting does not rewrite the other
// records, so a source or a head may name a checkpoint that no longer exists.
TEST_F(CheckpointTest, DeleteMovesTheHeadToTheDeletedCheckpointsSource) {
    const auto box = running_box();
    const auto a = checkpoint(box.box_id, "A");
    const auto b = checkpoint(box.box_id, "B");
    const auto cc = checkpoint(box.box_id, "C");

    // Not the head: the head stays.
    ASSERT_TRUE(run(service_->checkpoint_delete(box.box_id, b)));
    EXPECT_EQ(head(box.box_id), cc);
    EXPECT_EQ(lineage(box.box_id), (std::vector<std::string>{a, cc}));
    // C's record still names the deleted B.
    EXPECT_EQ(run(service_->checkpoint_list(box.box_id))->back().source_checkpoint_id, b);

    // The head C, whose source is B: the head becomes B, even though B is gone.
    ASSERT_TRUE(run(service_->checkpoint_delete(box.box_id, cc)));
    EXPECT_EQ(head(box.box_id), b);

    // An id without a directory: nothing to remove, and the head moves only if it names that id.
    ASSERT_TRUE(run(service_->checkpoint_delete(box.box_id, "never-made")));
    EXPECT_EQ(head(box.box_id), b);
    // B's directory is already gone, yet the call succeeds and clears the head. It does not fall
    // back to A, although A was B's source.
    ASSERT_TRUE(run(service_->checkpoint_delete(box.box_id, b)));
    EXPECT_EQ(head(box.box_id), std::nullopt);

    EXPECT_EQ(stored(box.box_id).status, BoxStatus::Running);  // the BOX keeps running throughout
    // A dot is outside the allowed characters, so this id is refused, while the well-formed
    // unknown id above was accepted.
    EXPECT_EQ(outcome(run(service_->checkpoint_delete(box.box_id, "a.b"))),
              "invalid configuration: checkpoint_id may only contain ASCII letters, digits, '-' or '_'");
}

// The first checkpoint has no source to fall back to, so the head becomes empty and the BOX is
// again as it was before its first checkpoint.
TEST_F(CheckpointTest, DeletingTheFirstCheckpointWhileHeadClearsTheHead) {
    const auto box = running_box();
    const auto a = checkpoint(box.box_id, "A");
    ASSERT_TRUE(run(service_->checkpoint_delete(box.box_id, a)));
    EXPECT_EQ(head(box.box_id), std::nullopt);
    EXPECT_TRUE(lineage(box.box_id).empty());
}

}  // namespace
}  // namespace tavrok::boxes

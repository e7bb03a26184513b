/*
 * Tests the checkpoint lineage of a workspace: a directory per checkpoint holding its record and
 * disk copy, and a head.json beside them naming the current checkpoint. The fixture writes small
 * sparse disks and passes them through create, list, get, copy and remove, then checks both the
 * returned values and the files on disk. Creating a checkpoint does not move an existing head;
 * setting the head is a separate call. Where head.json is absent, the head is worked out from the
 * newest record, so many tests delete that file to reach this path.
 */
#include "workspace/lineage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/schemas.hpp"
#include "test_support.hpp"

namespace tavrok::workspace {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The name is derived from the checkpoint id, and there is no source checkpoint unless one is
// passed.
WorkspaceCheckpointRecord make_record(const std::string& workspace_id, const std::string& checkpoint_id,
                                      std::uint64_t created_at_ms,
                                      std::optional<std::string> source = std::nullopt) {
    WorkspaceCheckpointRecord record;
    record.summary.checkpoint_id = checkpoint_id;
    record.summary.workspace_id = workspace_id;
    record.summary.name = "n-" + checkpoint_id;
    record.summary.metadata = {{"k", "v"}};
    record.summary.created_at_ms = created_at_ms;
    record.source_checkpoint_id = std::move(source);
    return record;
}

std::vector<std::string> ids(const std::vector<WorkspaceCheckpointRecord>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.summary.checkpoint_id);
    return out;
}

class LineageTest : public ::testing::Test {
protected:
    // The fixture does not create this directory, so tests can check that an operation left it
    // absent.
    fs::path root() const { return dir_.path() / "checkpoints"; }
    fs::path head_path(const std::string& workspace_id = "ws") const {
        return root() / workspace_id / "head.json";
    }

    // A small sparse "disk" for the workspace with a marker at its start.
    WorkspaceLease lease(const std::string& workspace_id = "ws", const std::string& marker = "disk") {
        const auto disk = dir_.path() / "workspaces" / workspace_id / "workspace.raw";
        fs::create_directories(disk.parent_path());
        write_file(disk, marker);
        fs::resize_file(disk, kMib);
        return {workspace_id, disk};
    }

    // A failed assertion here ends this helper but not the calling test, which carries on with its
    // next statement.
    void create(const WorkspaceCheckpointRecord& record) {
        auto created = run(create_checkpoint(pool(), root(), lease(record.summary.workspace_id), record));
        ASSERT_TRUE(created) << created.error().text();
    }

    // The outer result reports a read or decoding failure; an empty optional inside a success
    // means that there is no head.
    Result<std::optional<std::string>> head(const std::string& workspace_id = "ws") {
        return run(read_lineage_head(pool(), root(), workspace_id));
    }

    TempDir dir_;
};

TEST_F(LineageTest, AWorkspaceWithoutLineageListsNothingAndHasNoHead) {
    auto listed = run(list_checkpoints(pool(), root(), "ws"));
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(listed->empty());
    auto current = head();
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, std::nullopt);
    // Listing and reading the head must not create directories as a side effect.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(LineageTest, ListOrderIsTimeThenIdBytesWithPrefixesFirst) {
    create(make_record("ws", "late", 300));
    create(make_record("ws", "ab", 100));
    create(make_record("ws", "a", 100));
    create(make_record("ws", "B", 100));
    create(make_record("ws", "early", 50));
    auto listed = run(list_checkpoints(pool(), root(), "ws"));
    ASSERT_TRUE(listed);
    // The time decides first: 50, then three at 100, then 300. Ties go by byte value, so "B"
    // (0x42) precedes "a" (0x61), and "a" precedes "ab" as its prefix. The order of creation plays
    // no part.
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"early", "B", "a", "ab", "late"}));

    // Equal times: the greater id is the newest.
    TempDir other;
    const auto other_root = other.path() / "checkpoints";
    // "x" is created last but "y" is the greater id, so a head chosen by creation order would give
    // the wrong answer.
    for (const char* id : {"y", "x"}) {
        auto record = make_record("ws", id, 7);
        ASSERT_TRUE(run(create_checkpoint(pool(), other_root, lease(), record)));
    }
    // Without the head file, the read below has to pick the newest record.
    fs::remove(other_root / "ws/head.json");
    EXPECT_EQ(*run(read_lineage_head(pool(), other_root, "ws")), std::optional<std::string>("y"));
}

TEST_F(LineageTest, DirectoriesWithoutARecordAndStrayFilesAreLeftOut) {
    create(make_record("ws", "c1", 1));
    // A directory with a disk but no record.json is not a checkpoint, and the listing must skip it
    // without an error.
    fs::create_directories(root() / "ws/half-made");
    write_file(root() / "ws/half-made/workspace.raw", "partial");
    write_file(root() / "ws/stray.txt", "not a checkpoint");
    auto listed = run(list_checkpoints(pool(), root(), "ws"));
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(ids(*listed), std::vector<std::string>{"c1"});
}

TEST_F(LineageTest, ACheckpointIsStoredAsPrettyRecordAndCopyWithoutMovingTheHead) {
    create(make_record("ws", "c1", 1));
    // The head is set explicitly so that the check at the end can tell "left alone" from "moved to
    // the new checkpoint".
    ASSERT_TRUE(run(set_lineage_head(pool(), root(), "ws", std::string("c1"))));
    const auto record = make_record("ws", "c2", 2, "c1");
    auto disk = lease("ws", "second disk");
    ASSERT_TRUE(run(create_checkpoint(pool(), root(), disk, record)));

    EXPECT_EQ(read_file(root() / "ws/c2/record.json"), *host::json::encode_pretty(record));
    // The record ends at its closing brace, with no newline after it.
    EXPECT_EQ(read_file(root() / "ws/c2/record.json").back(), '}');
    // The comparison is done inside EXPECT_TRUE because EXPECT_EQ would print both 1 MiB strings
    // on a mismatch.
    EXPECT_TRUE(read_file(root() / "ws/c2/workspace.raw") == read_file(disk.disk_path));
    EXPECT_EQ(file_names(root() / "ws/c2"), (std::vector<std::string>{"record.json", "workspace.raw"}));
    EXPECT_EQ(*head(), std::optional<std::string>("c1"));

    auto found = run(get_checkpoint(pool(), root(), "ws", "c2"));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, record);
    auto absent = run(get_checkpoint(pool(), root(), "ws", "c9"));
    // An unknown checkpoint is a success with an empty value, not an error.
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, std::nullopt);
}

TEST_F(LineageTest, CreatingWithoutAHeadFileWritesTheNewestBeforeTheNewOne) {
    create(make_record("ws", "c1", 1));
    fs::remove(head_path());
    create(make_record("ws", "c2", 2));
    // The head is c1, so it was worked out without the checkpoint being created. Had c2 been
    // counted, its later time (2 against 1) would have made it the newest.
    EXPECT_EQ(read_file(head_path()), "{\n  \"head_checkpoint_id\": \"c1\"\n}");
}

TEST_F(LineageTest, AMissingHeadFileIsReadFromTheNewestAndWrittenOnlyByEnsure) {
    create(make_record("ws", "c1", 1));
    create(make_record("ws", "c2", 2));
    fs::remove(head_path());
    // Reading finds c2 through the records but does not store the answer; ensure_lineage_head is
    // the call that writes it.
    EXPECT_EQ(*head(), std::optional<std::string>("c2"));
    EXPECT_FALSE(fs::exists(head_path()));
    ASSERT_TRUE(run(ensure_lineage_head(pool(), root(), "ws")));
    EXPECT_EQ(read_file(head_path()), "{\n  \"head_checkpoint_id\": \"c2\"\n}");
    // An existing head is not rewritten.
    ASSERT_TRUE(run(set_lineage_head(pool(), root(), "ws", std::string("c1"))));
    ASSERT_TRUE(run(ensure_lineage_head(pool(), root(), "ws")));
    EXPECT_EQ(*head(), std::optional<std::string>("c1"));

    // A workspace without checkpoints, or even a directory, still gets a head file, holding null.
    ASSERT_TRUE(run(ensure_lineage_head(pool(), root(), "empty")));
    EXPECT_EQ(read_file(head_path("empty")), kNullHead);
}

TEST_F(LineageTest, AnUndecodableRecordFailsListingAndHeadFallbacks) {
    create(make_record("ws", "c1", 1));
    // This is valid JSON with a number where an object is expected, so it fails in decoding and
    // not in parsing.
    write_file(root() / "ws/c1/record.json", "{\"summary\": 5}");
    // With the head file gone, both head calls below have to go through the broken record.
    fs::remove(head_path());
    const std::string expected_prefix = "decoding workspace metadata: ";
    auto listed = run(list_checkpoints(pool(), root(), "ws"));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), host::HostError::Kind::Json);
    EXPECT_TRUE(listed.error().text().starts_with(expected_prefix)) << listed.error().text();
    auto current = head();
    ASSERT_FALSE(current);
    EXPECT_TRUE(current.error().text().starts_with(expected_prefix)) << current.error().text();
    auto ensured = run(ensure_lineage_head(pool(), root(), "ws"));
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(ensured.error().text().starts_with(expected_prefix)) << ensured.error().text();
    // The failure must not be stored as a null head, which later reads would take as the answer.
    EXPECT_FALSE(fs::exists(head_path()));
}

TEST_F(LineageTest, AHeadOfTheWrongTypeNamesTheExpectedStruct) {
    fs::create_directories(root() / "ws");
    // A bare JSON string: well formed, but not the object that a head file holds.
    write_file(head_path(), "\"c1\"");
    auto current = head();
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().kind(), host::HostError::Kind::Json);
    EXPECT_NE(current.error().text().find("struct WorkspaceLineageHead"), std::string::npos)
        << current.error().text();
    EXPECT_TRUE(current.error().text().starts_with("decoding workspace metadata: "))
        << current.error().text();

    // An object without the field is accepted and means no head.
    write_file(head_path(), "{}");
    EXPECT_EQ(*head(), std::nullopt);
}

TEST_F(LineageTest, SettingTheHeadWritesNullOrTheIdAndRefusesBadIds) {
    ASSERT_TRUE(run(set_lineage_head(pool(), root(), "ws", std::string("c1"))));
    EXPECT_EQ(read_file(head_path()), "{\n  \"head_checkpoint_id\": \"c1\"\n}");
    auto refused = run(set_lineage_head(pool(), root(), "ws", std::string("c/2")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "invalid configuration: checkpoint_id may only contain ASCII letters, digits, '-' or '_'");
    // The refused id must leave the previous head untouched.
    EXPECT_EQ(read_file(head_path()), "{\n  \"head_checkpoint_id\": \"c1\"\n}");
    ASSERT_TRUE(run(set_lineage_head(pool(), root(), "ws", std::nullopt)));
    EXPECT_EQ(read_file(head_path()), kNullHead);
    // Only the head file is left: its temporaries are gone.
    EXPECT_EQ(file_names(root() / "ws"), std::vector<std::string>{"head.json"});
}

TEST_F(LineageTest, CreateChecksIdentifiersInOrderThenTheLeaseBeforeTouchingDisk) {
    struct Case {
        std::string lease_workspace;
        WorkspaceCheckpointRecord record;
        std::string text;
    };
    // In the first row the identifiers are valid, so the mismatch itself is reported. In the
    // second and third the workspace ids differ as well, yet the bad or empty identifier wins,
    // which shows that identifiers are checked before the two are compared.
    const Case cases[] = {
        {"b", make_record("a", "c1", 1),
         "invalid configuration: checkpoint workspace a does not match lease b"},
        {"b.", make_record("a", "c1", 1),
         "invalid configuration: workspace_id may only contain ASCII letters, digits, '-' or '_'"},
        {"a", make_record("", "c1", 1), "invalid configuration: workspace_id must not be empty"},
        {"a", make_record("a", "c 1", 1),
         "invalid configuration: checkpoint_id may only contain ASCII letters, digits, '-' or '_'"},
        {"a", make_record("a", "c1", 1, "../c0"),
         "invalid configuration: source_checkpoint_id may only contain ASCII letters, digits, '-' or '_'"},
    };
    for (const auto& c : cases) {
        // This disk file is not created, so a check that ran after opening it would give a
        // different error.
        const WorkspaceLease lease{c.lease_workspace, dir_.path() / "disk.raw"};
        auto created = run(create_checkpoint(pool(), root(), lease, c.record));
        ASSERT_FALSE(created) << c.text;
        EXPECT_EQ(created.error().text(), c.text);
        EXPECT_FALSE(fs::exists(root())) << c.text;
    }
}

TEST_F(LineageTest, RemovingACheckpointLeavesTheHeadAndAMissingOneIsFine) {
    create(make_record("ws", "c1", 1));
    ASSERT_TRUE(run(set_lineage_head(pool(), root(), "ws", std::string("c1"))));
    ASSERT_TRUE(run(remove_checkpoint_dir(pool(), root(), "ws", "c1")));
    EXPECT_FALSE(fs::exists(root() / "ws/c1"));
    // The head may name a checkpoint that no longer exists; removal does not reset it.
    EXPECT_EQ(*head(), std::optional<std::string>("c1"));
    ASSERT_TRUE(run(remove_checkpoint_dir(pool(), root(), "ws", "c1")));
    ASSERT_TRUE(run(remove_checkpoint_dir(pool(), root(), "never", "c1")));
    // As a path, ".." under "ws" is the checkpoint root itself, so accepting it would delete the
    // lineage of all workspaces.
    auto refused = run(remove_checkpoint_dir(pool(), root(), "ws", ".."));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "invalid configuration: checkpoint_id may only contain ASCII letters, digits, '-' or '_'");
    EXPECT_TRUE(fs::exists(root() / "ws"));
}

TEST_F(LineageTest, CopyingACheckpointDiskOverwritesTheDestination) {
    create(make_record("ws", "c1", 1));
    const auto destination = dir_.path() / "restored.raw";
    write_file(destination, "old content that is longer than the marker");
    ASSERT_TRUE(run(copy_checkpoint_disk(pool(), root(), "ws", "c1", destination)));
    EXPECT_TRUE(read_file(destination) == read_file(root() / "ws/c1/workspace.raw"));

    // The record stays while its disk is gone, so the error comes from the copy step.
    fs::remove(root() / "ws/c1/workspace.raw");
    auto missing = run(copy_checkpoint_disk(pool(), root(), "ws", "c1", destination));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "copying disk for checkpoint workspace: No such file or directory (os error 2)");
    // A failed copy leaves the destination as it was.
    EXPECT_EQ(file_length(destination), kMib);
}

TEST_F(LineageTest, OverlappingHeadWritesNeverShowAPartFile) {
    // Writes a head file first, so the reader has one to read before the writers start.
    ASSERT_TRUE(run(ensure_lineage_head(pool(), root(), "ws")));
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::string first_failure;
    std::thread reader([&] {
        while (!done) {
            auto current = head();
            // The counter goes up only on a failure, and the thread that finds it at 0 is the one
            // that stores the text. That keeps two threads from writing the string; it is read
            // after all of them have been joined.
            if (!current && failures++ == 0) first_failure = current.error().text();
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // w is captured by value because the loop variable changes while the threads run.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 100; ++i) {
                // These ids have no checkpoint behind them, which setting the head does not
                // require.
                auto id = "checkpoint-" + std::to_string(w) + "-" + std::to_string(i);
                auto written = run(set_lineage_head(pool(), root(), "ws", id));
                if (!written && failures++ == 0) first_failure = written.error().text();
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // Set after the writers are joined, so the reader overlaps the 4 * 100 = 400 writes until the
    // last one is done.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
    // The final head value is not checked, since the order in which the writers finish is open.
    // What must hold is that none of their temporaries remain.
    EXPECT_EQ(file_names(root() / "ws"), std::vector<std::string>{"head.json"});
}

}  // namespace
}  // namespace tavrok::workspace

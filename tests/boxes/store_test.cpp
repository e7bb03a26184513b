/*
 * Checks how BOX records live on disk: one JSON file for each BOX, named by its id, in a registry
 * directory under the state directory. A save goes through a temporary file that replaces the old
 * entry, so the tests look for whole records and for leftovers after overlapping, failed and
 * killed saves. Listing chooses files by name before it decodes them, which is why some tests
 * plant files with undecodable content. The startup test runs recovery over saved records and
 * reads them back. Each test has its own temporary directory, so no state passes between them.
 */
#include "boxes/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "boxes/helpers.hpp"
#include "support/killed_writer.hpp"
#include "test_support.hpp"
#include "workspace/workspace_store.hpp"

namespace tavrok::boxes {
namespace {

using testing::FixedProbe;
using testing::read_file_text;
using testing::TempDir;
using testing::write_file_text;

// Each call draws a new id, so two calls describe two BOXes; a test that needs two versions of one
// record copies it instead. The workspace path is only text here, and settings are left unset.
BoxRecord make_record(std::uint64_t created_at_ms, host::BoxStatus status = host::BoxStatus::Created) {
    BoxRecord record;
    record.box_id = Uuid::new_v4();
    record.status = status;
    record.workspace_path = "/state/workspaces/x/workspace.raw";
    record.created_at_ms = created_at_ms;
    return record;
}

// Unlike the store's own listing, this returns every name in the directory, temporary files
// included, so comparing it with a single name also proves that nothing was left over. It throws
// when the directory is missing.
std::vector<std::string> registry_files(const std::filesystem::path& state) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(box_registry_dir(state))) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

TEST(BoxRecordStore, SaveCreatesTheRegistryAndWritesThePrettyFormOnly) {
    TempDir dir;
    // This path does not exist yet: the save has to make the state directory as well as the
    // registry inside it.
    const auto state = dir.path() / "state";
    auto record = make_record(7);
    record.name = "alpha";
    ASSERT_TRUE(save_box_record(state, record));
    ASSERT_TRUE(save_box_record(state, record));  // an existing directory is no error

    EXPECT_EQ(registry_files(state), std::vector<std::string>{record.box_id.hyphenated() + ".json"});
    const auto text = read_file_text(box_record_path(state, record.box_id));
    EXPECT_TRUE(
        text.starts_with("{\n  \"box_id\": \"" + record.box_id.hyphenated() + "\",\n  \"name\": \"alpha\","))
        << text;
    EXPECT_TRUE(text.ends_with("\n}")) << text;
    auto loaded = load_box_record(box_record_path(state, record.box_id));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, record);
}

TEST(BoxRecordStore, LoadAcceptsOnlyWhitespaceAfterTheRecord) {
    TempDir dir;
    const auto record = make_record(1);
    ASSERT_TRUE(save_box_record(dir.path(), record));
    const auto path = box_record_path(dir.path(), record.box_id);
    const auto text = read_file_text(path);
    struct Case {
        std::string suffix;
        bool accepted;
    };
    for (const auto& c :
         {Case{" \n\t\r\n", true}, Case{"{}", false}, Case{"\n x", false}, Case{" null", false}}) {
        // The suffix goes onto the text read at the start, so the cases do not pile up. A whole
        // record followed by a second JSON value, even an empty object, is refused.
        write_file_text(path, text + c.suffix);
        const auto loaded = load_box_record(path);
        EXPECT_EQ(loaded.has_value(), c.accepted) << c.suffix;
        if (!loaded) {
            EXPECT_TRUE(loaded.error().text().starts_with("decoding BOX registry entry: "))
                << loaded.error().text();
        }
    }
}

TEST(BoxRecordStore, LoadOfAMissingFileIsAReadError) {
    TempDir dir;
    const auto loaded = load_box_record(dir.path() / "boxes" / "missing.json");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), host::HostError::Kind::Io);
    EXPECT_EQ(loaded.error().text(), "reading BOX registry entry: No such file or directory (os error 2)");
}

TEST(BoxRecordStore, SaveErrorsNameTheirStep) {
    TempDir dir;
    // "boxes" is a file: the directory cannot be made.
    write_file_text(dir.path() / "boxes", "");
    auto saved = save_box_record(dir.path(), make_record(1));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with("creating BOX registry directory: "))
        << saved.error().text();

    // The target is a non-empty directory: the rename fails and the old entry is untouched.
    TempDir other;
    const auto record = make_record(1);
    // A regular file cannot be renamed over a directory. By then the new record is already written
    // beside the target, so this is also the case where a temporary file could be left behind.
    std::filesystem::create_directories(box_record_path(other.path(), record.box_id) / "inside");
    saved = save_box_record(other.path(), record);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with("replacing BOX registry entry: ")) << saved.error().text();
    // A failed save takes its temporary file with it.
    EXPECT_EQ(registry_files(other.path()), std::vector<std::string>{record.box_id.hyphenated() + ".json"});
}

TEST(BoxRecordStore, LeftOverTemporaryFilesAreNeverRecords) {
    TempDir dir;
    const auto record = make_record(1);
    ASSERT_TRUE(ensure_box_registry_dir(dir.path()));
    const auto stray = box_registry_dir(dir.path()) / (record.box_id.hyphenated() + ".json.tmp");
    // Half a record would not decode, and one undecodable entry fails the whole listing, so the
    // successful list below proves that the file was passed over.
    write_file_text(stray, "{ half a rec");
    ASSERT_TRUE(save_box_record(dir.path(), record));
    auto listed = list_box_records(dir.path());
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front(), record);
}

// 8 threads save 150 times each, 1,200 saves onto one path. Which thread wins is left open; what
// must hold is that no save fails, the survivor decodes and no temporary file stays. Savers that
// shared one temporary name could break this.
TEST(BoxRecordStore, OverlappingSavesOfOneRecordLeaveOneWholeRecord) {
    TempDir dir;
    auto record = make_record(1);
    ASSERT_TRUE(save_box_record(dir.path(), record));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            auto mine = record;
            for (int i = 0; i < 150; ++i) {
                // Lengths differ, so an interleaved write would show as a broken record.
                mine.name = std::string(static_cast<std::size_t>(t * 37 + i % 5), static_cast<char>('a' + t));
                if (!save_box_record(dir.path(), mine)) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    const auto loaded = load_box_record(box_record_path(dir.path(), record.box_id));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(registry_files(dir.path()), std::vector<std::string>{record.box_id.hyphenated() + ".json"});
}

TEST(BoxRecordStore, AWriterKilledMidSaveLeavesTheOldRecordOrTheNewOne) {
    TempDir dir;
    // Two versions of one record whose encodings differ in length, so a torn file cannot decode
    // as either.
    auto first = make_record(1);
    first.name = std::string(64 * 1024, 'a');
    auto second = first;
    second.name = std::string(16 * 1024, 'b');
    second.status = host::BoxStatus::Stopped;
    const auto path = box_record_path(dir.path(), first.box_id);
    // Even numbers write the version with the 64 KiB name and odd ones that with the 16 KiB name.
    // Both share one id and so one path, where a long record and a short one can replace each
    // other.
    auto save = [&](unsigned i) {
        return save_box_record(dir.path(), i % 2 == 0 ? first : second).has_value();
    };
    auto check = [&] {
        // The load has to succeed, so one save must have finished before the first check; a
        // missing file fails here just as a torn one does.
        auto loaded = load_box_record(path);
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_TRUE(*loaded == first || *loaded == second);
    };
    tavrok::test_support::kill_writer_at_random_points(save, check);
}

TEST(BoxRecordStore, ListingTakesOnlyUuidNamedJsonFilesInCreationOrder) {
    TempDir dir;
    ASSERT_TRUE(ensure_box_registry_dir(dir.path()));
    const auto boxes = box_registry_dir(dir.path());
    // Has the right extension in the right directory, but its stem is no UUID, so the listing must
    // come back empty rather than fail to decode it.
    write_file_text(boxes / "credentials.json", R"({"version":1,"boxes":[]})");
    auto listed = list_box_records(dir.path());
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(listed->empty());

    write_file_text(boxes / "notes.txt", "x");
    write_file_text(boxes / "abc.json", "x");
    write_file_text(boxes / (Uuid::new_v4().hyphenated() + ".json.tmp"), "x");
    auto late = make_record(50);
    auto early_a = make_record(10);
    auto early_b = make_record(10);
    for (const auto* r : {&late, &early_a, &early_b}) ASSERT_TRUE(save_box_record(dir.path(), *r));
    listed = list_box_records(dir.path());
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<Uuid> order;
    for (const auto& r : *listed) order.push_back(r.box_id);
    // Both early records carry the time 10, so box_id breaks the tie. The ids are random, which is
    // why the expected order is worked out here and not written down.
    const auto [first, second] = std::minmax(early_a.box_id, early_b.box_id);
    EXPECT_EQ(order, (std::vector<Uuid>{first, second, late.box_id}));

    // The name qualifies but the content does not: the whole listing fails, although three valid
    // records lie beside it, so a damaged entry cannot drop out unnoticed.
    write_file_text(boxes / (Uuid::new_v4().hyphenated() + ".json"), R"({"box_id": 5})");
    listed = list_box_records(dir.path());
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().text().starts_with("decoding BOX registry entry: ")) << listed.error().text();
}

// Only names are judged: each file holds "x", which is no record, so the listing of files must
// succeed without decoding them.
TEST(BoxRecordStore, RecordFilesAreNamedByAnyUuidFormAndTheExactJsonExtension) {
    const auto id = Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9").value();
    const std::string text = id.hyphenated();
    struct Case {
        std::string name;
        bool taken;
    };
    const std::vector<Case> cases = {
        {text + ".json", true},
        {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.json", true},
        {"0f1e2d3c4b5a49788695a4b3c2d1e0f9.json", true},
        {"{" + text + "}.json", true},
        {"urn:uuid:" + text + ".json", true},
        {text + ".JSON", false},
        {text + ".json.tmp", false},
        {text + ".json.tmp-00ff00ff00ff00ff", false},
        {text, false},
        {"." + text + ".json", false},
        {text + "x.json", false},
        {".json", false},
        {"credentials.json", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_TRUE(ensure_box_registry_dir(dir.path()));
        write_file_text(box_registry_dir(dir.path()) / c.name, "x");
        const auto files = list_box_record_files(dir.path());
        ASSERT_TRUE(files) << files.error().text();
        ASSERT_EQ(files->size(), c.taken ? 1u : 0u) << c.name;
        if (!c.taken) continue;
        EXPECT_EQ(files->front().id, id) << c.name;
        // The path keeps the spelling found on disk. Rebuilding it from the id would name a
        // different file for the braced or undashed forms.
        EXPECT_EQ(std::filesystem::path(files->front().path), box_registry_dir(dir.path()) / c.name);
    }
}

// A missing directory is an error and not an empty registry, so it must be made first, by a save,
// by ensure_box_registry_dir or by recovery.
TEST(BoxRecordStore, ListingWithoutARegistryDirectoryFails) {
    TempDir dir;
    const auto listed = list_box_records(dir.path());
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().text().starts_with("reading BOX registry directory: "))
        << listed.error().text();
}

TEST(BoxRecordStore, DeletingAMissingRecordIsNotFound) {
    TempDir dir;
    const auto record = make_record(1);
    ASSERT_TRUE(save_box_record(dir.path(), record));
    ASSERT_TRUE(delete_box_record(dir.path(), record.box_id));
    // A second delete does not pass as a success, so a caller that retries must expect NotFound.
    const auto again = delete_box_record(dir.path(), record.box_id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), host::HostError::Kind::NotFound);
    EXPECT_EQ(again.error().text(), "not found: unknown BOX " + record.box_id.hyphenated());
}

TEST(BoxRegistryStartup, RunningRecordsComeBackFailedAndEverySettingIsBound) {
    TempDir dir;
    auto probe = std::make_shared<FixedProbe>();
    const LimitInputs inputs{
        BoxDefaults{}, dir.path(), 64, host::IsolationMode::Compat, workspace::WorkspaceStore(dir.path(), 64),
        probe};
    auto running = make_record(1, host::BoxStatus::Running);
    running.active_sandbox_id = Uuid::new_v4();
    auto stopped = make_record(2, host::BoxStatus::Stopped);
    ASSERT_TRUE(save_box_record(dir.path(), running));
    ASSERT_TRUE(save_box_record(dir.path(), stopped));

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(recover_box_registry(inputs));
    const auto log = ::testing::internal::GetCapturedStderr();

    auto reloaded = load_box_record(box_record_path(dir.path(), running.box_id));
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->status, host::BoxStatus::Failed);
    EXPECT_EQ(reloaded->last_error, "daemon restarted while BOX was marked running; start it again");
    // Recovery changes the status and the error but keeps the sandbox id, unlike a failed read in
    // the running service, which clears it from the record.
    EXPECT_EQ(reloaded->active_sandbox_id, running.active_sandbox_id);
    ASSERT_TRUE(reloaded->settings);
    // make_record sets no settings, so recovery filled these in; the 8 equals the CPU count that
    // FixedProbe reports.
    EXPECT_EQ(reloaded->settings->cpu_cores, (host::BoxNumericSetting<std::uint32_t>{1, 8}));
    // Matched from the closing bracket on, so whatever stands before it on the line is not pinned.
    EXPECT_NE(log.find(fmt::format(
                  "] [box] marked failed after daemon restart box_id={} error=daemon restarted while "
                  "BOX was marked running; start it again\n",
                  running.box_id.hyphenated())),
              std::string::npos)
        << log;

    reloaded = load_box_record(box_record_path(dir.path(), stopped.box_id));
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->status, host::BoxStatus::Stopped);
    EXPECT_TRUE(reloaded->settings.has_value());

    // A fresh state directory gets its registry directory.
    TempDir empty;
    auto fresh = inputs;
    fresh.state_dir = empty.path();
    ASSERT_TRUE(recover_box_registry(fresh));
    EXPECT_TRUE(std::filesystem::is_directory(box_registry_dir(empty.path())));
}

}  // namespace
}  // namespace tavrok::boxes

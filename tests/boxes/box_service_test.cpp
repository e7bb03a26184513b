/*
 * Exercises the BOX service against a fake runtime and a fake host probe, but with real record
 * files and workspace disks in a test directory. A typical test creates or starts a BOX, may
 * rewrite its record or make the runtime lose a sandbox or fail, then calls the service. It then
 * compares four things that have to agree: the returned result, the stored record, the service's
 * map of running BOXes and the runtime's call log. Several tests also compare log lines, or file
 * inodes to detect a write that left the text unchanged. Tests that tamper with a record do so
 * after creating the BOX, since the service reads the file again on its next call.
 */
#include <algorithm>

#include "boxes/service.hpp"
#include "service_fixture.hpp"
#include "workspace/ext4.hpp"

namespace tavrok::boxes {
namespace {

using namespace testing;
using host::BoxRuntimeUsage;
namespace setting = host::box_setting_value;

// ---------------------------------------------------------------------------------------------
// Queries and creation

TEST_F(BoxServiceTest, NewBoxIsCreatedWithSettingsAndAWorkspaceDisk) {
    // A BOX that was never started has neither a sandbox nor usage figures, and no name unless one
    // was given.
    const auto record = new_box();
    EXPECT_EQ(record.status, BoxStatus::Created);
    EXPECT_EQ(record.name, std::nullopt);
    EXPECT_EQ(record.runtime_usage, std::nullopt);
    EXPECT_EQ(record.active_sandbox_id, std::nullopt);
    EXPECT_EQ(record.workspace_path, dir_.path() / "workspaces" / id(record.box_id) / "workspace.raw");
    ASSERT_TRUE(record.settings);
    // The pairs hold the current value and the maximum: 1 core of at most 8. For the switch
    // further down, false and true mean that networking is off but may be turned on.
    EXPECT_EQ(record.settings->cpu_cores, (host::BoxNumericSetting<std::uint32_t>{1, 8}));
    EXPECT_EQ(record.settings->memory_mb, (host::BoxNumericSetting<std::uint32_t>{128, 16384}));
    // Only the current size is compared, because the maximum follows the free space of the host.
    EXPECT_EQ(record.settings->fs_size_mib.current, 64u);
    EXPECT_EQ(record.settings->max_processes, (host::BoxNumericSetting<std::uint32_t>{256, 4096}));
    EXPECT_EQ(record.settings->network_enabled, (host::BoxBooleanSetting{false, true}));
    EXPECT_EQ(std::filesystem::file_size(record.workspace_path), 64u * 1024 * 1024);
    // The caller gets exactly what was saved, so no field exists only in memory.
    EXPECT_EQ(stored(record.box_id), record);

    auto named = run(service_->new_box_named("agent"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, "agent");
}

TEST_F(BoxServiceTest, NewBoxWhoseDiskCannotBeMadeWritesNoRecord) {
    // A plain file where the directory should be makes creating the BOX's subdirectory fail,
    // whatever permissions the test runs with.
    std::filesystem::remove_all(dir_.path() / "workspaces");
    write_file_text(dir_.path() / "workspaces", "not a directory");
    const auto created = run(service_->new_box());
    ASSERT_FALSE(created);
    // Only the start of the message is fixed; the rest comes from the operating system.
    EXPECT_TRUE(created.error().text().starts_with("creating runtime state directory: "))
        << created.error().text();
    auto listed = run(service_->list_boxes());
    ASSERT_TRUE(listed);
    // An empty list shows that the failed creation left no record of a BOX that has no disk.
    EXPECT_TRUE(listed->empty());
}

TEST_F(BoxServiceTest, ListSkipsForeignFilesAndFailsOnABrokenRecord) {
    const auto boxes = box_registry_dir(dir_.path());
    // This file lies in the same directory as the records and is valid JSON, so it has to be
    // skipped by its name and not by its contents.
    write_file_text(boxes / "credentials.json", R"({"version": 1, "boxes": []})");
    auto listed = run(service_->list_boxes());
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(listed->empty());

    const auto record = new_box();
    // None of these three names is a UUID followed by .json: one has another ending, one has no
    // UUID, and one is a temporary file. Their content would not decode, so opening any of them as
    // a record would fail the listing.
    write_file_text(boxes / "notes.txt", "x");
    write_file_text(boxes / "abc.json", "x");
    write_file_text(boxes / (id(Uuid::new_v4()) + ".json.tmp"), "x");
    listed = run(service_->list_boxes());
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().box_id, record.box_id);

    // With a proper record name the file counts as a BOX, and one that cannot be decoded fails the
    // whole listing, although a healthy record lies next to it. Skipping it would make a damaged
    // BOX disappear without notice.
    write_file_text(boxes / (id(Uuid::new_v4()) + ".json"), "{}");
    listed = run(service_->list_boxes());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(),
              "decoding BOX registry entry: missing field `box_id` at line 1 column 2");
}

TEST_F(BoxServiceTest, BoxesOfOneMillisecondListInIdOrder) {
    auto a = new_box();
    auto b = new_box();
    auto c = new_box();
    // The times are set by hand, since BOXes made in a row may or may not share a millisecond. The
    // last one created gets the earliest time, so creation order cannot pass for time order.
    a.created_at_ms = b.created_at_ms = 500;
    c.created_at_ms = 100;
    store(a);
    store(b);
    store(c);
    auto listed = run(service_->list_boxes());
    ASSERT_TRUE(listed);
    std::vector<Uuid> order;
    for (const auto& r : *listed) order.push_back(r.box_id);
    // Time decides first, so c with 100 leads. The other two tie at 500 and fall back to their
    // ids, which are random, so min and max work out the expected order.
    EXPECT_EQ(order,
              (std::vector<Uuid>{c.box_id, std::min(a.box_id, b.box_id), std::max(a.box_id, b.box_id)}));
}

TEST_F(BoxServiceTest, GetOfAnUnknownBoxIsNotFound) {
    const Uuid unknown = Uuid::new_v4();
    const auto got = run(service_->get_box(unknown));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), HostError::Kind::NotFound);
    EXPECT_EQ(got.error().text(), "not found: unknown BOX " + id(unknown));
}

TEST_F(BoxServiceTest, GetOfAStoppedBoxDropsStoredUsageAndWritesNothing) {
    auto record = new_box();
    // Written straight to the file to get a state with leftover usage figures, which the service
    // itself does not save for a running BOX.
    record.status = BoxStatus::Stopped;
    record.runtime_usage = BoxRuntimeUsage{1, 2, 3, 4};
    store(record);
    const auto before = read_file_text(box_record_path(dir_.path(), record.box_id));
    // The inode shows what the text cannot: saving a record puts a new file in its place, so even
    // a rewrite with identical contents would change it.
    const auto inode = record_inode(record.box_id);
    const auto got = run(service_->get_box(record.box_id));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->runtime_usage, std::nullopt);
    EXPECT_EQ(got->status, BoxStatus::Stopped);
    EXPECT_EQ(read_file_text(box_record_path(dir_.path(), record.box_id)), before);
    EXPECT_EQ(record_inode(record.box_id), inode);
    // For a stopped BOX there is nothing to measure, so the runtime is not asked at all.
    EXPECT_TRUE(runtime_->calls().empty());
}

TEST_F(BoxServiceTest, GetOfARunningBoxReportsLiveUsage) {
    const auto record = running_box();
    // Starting already returns live figures; reading the BOX later asks for them again.
    EXPECT_EQ(record.runtime_usage, FakeRuntime::kUsage);
    const auto got = run(service_->get_box(record.box_id));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, BoxStatus::Running);
    EXPECT_EQ(got->runtime_usage, FakeRuntime::kUsage);
    // Live usage never reaches the file.
    EXPECT_EQ(stored(record.box_id).runtime_usage, std::nullopt);
}

TEST_F(BoxServiceTest, ReadingARunningBoxWhoseSandboxIsGoneMarksItFailed) {
    const auto record = running_box();
    // The runtime loses the sandbox while the record and the running map still name it, as after a
    // crash of the VM.
    runtime_->forget_sandbox(*record.active_sandbox_id);
    std::vector<std::string> log;
    // The optional lets the lambda below hand its result out while box_log_lines returns the log.
    // So *got is the Result and **got the record inside it.
    std::optional<Result<BoxRecord>> got;
    log = box_log_lines([&] { got = run(service_->get_box(record.box_id)); });
    // The read itself succeeds. The loss is reported through the status and last_error of the
    // record, not as an error to the caller.
    ASSERT_TRUE(*got);
    const std::string message =
        "BOX " + id(record.box_id) + " runtime is no longer available; start it again";
    EXPECT_EQ((*got)->status, BoxStatus::Failed);
    EXPECT_EQ((*got)->last_error, message);
    EXPECT_EQ((*got)->active_sandbox_id, std::nullopt);
    // The failure is saved before it is returned, so the next reader sees the same state.
    EXPECT_EQ(stored(record.box_id), **got);
    EXPECT_EQ(log, (std::vector<std::string>{"marked failed box_id=" + id(record.box_id) + " sandbox_id=" +
                                             id(*record.active_sandbox_id) + " error=" + message}));
    EXPECT_TRUE(service_->running_boxes().empty());
}

TEST_F(BoxServiceTest, ReadingARunningRecordWithoutSandboxMarksItFailed) {
    auto record = new_box();
    // The BOX was never started, so the running map has no sandbox to offer either, and the log
    // says "none" for it.
    record.status = BoxStatus::Running;
    store(record);
    std::optional<Result<BoxRecord>> got;
    const auto log = box_log_lines([&] { got = run(service_->get_box(record.box_id)); });
    ASSERT_TRUE(*got);
    const std::string message =
        "BOX " + id(record.box_id) + " is marked running but has no active sandbox; start it again";
    EXPECT_EQ((*got)->status, BoxStatus::Failed);
    EXPECT_EQ((*got)->last_error, message);
    EXPECT_EQ(log, (std::vector<std::string>{"marked failed box_id=" + id(record.box_id) +
                                             " sandbox_id=none error=" + message}));
}

TEST_F(BoxServiceTest, ListMarksAGoneSandboxFailedAndGoesOn) {
    const auto gone = running_box();
    const auto healthy = running_box();
    const auto idle = new_box();
    // One BOX of three loses its sandbox. The listing must record that and still report the other
    // two correctly.
    runtime_->forget_sandbox(*gone.active_sandbox_id);
    auto listed = run(service_->list_boxes());
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 3u);
    std::map<Uuid, BoxRecord> by_id;
    // Looked up by id, because the order of the list depends on creation times and random ids. The
    // size check above matters here: operator[] would quietly add an empty record for a missing
    // BOX.
    for (auto& r : *listed) by_id[r.box_id] = r;
    EXPECT_EQ(by_id[gone.box_id].status, BoxStatus::Failed);
    EXPECT_EQ(stored(gone.box_id).status, BoxStatus::Failed);
    EXPECT_EQ(by_id[healthy.box_id].runtime_usage, FakeRuntime::kUsage);
    EXPECT_EQ(by_id[idle.box_id].status, BoxStatus::Created);
}

TEST_F(BoxServiceTest, ListWritesARecordOnlyWhenItsLimitsMoved) {
    const std::vector<BoxRecord> boxes{new_box(), new_box(), new_box()};
    std::vector<ino_t> inodes;
    // Taken before the first listing, as the baseline that shows whether a record file was
    // replaced.
    for (const auto& box : boxes) inodes.push_back(record_inode(box.box_id));

    auto listed = run(service_->list_boxes());
    ASSERT_TRUE(listed) << listed.error().text();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ((*listed)[i], boxes[i]);
        EXPECT_EQ(record_inode(boxes[i].box_id), inodes[i]) << "written though nothing moved";
    }

    // Free space moves by 1 GiB: every maximum of the workspace size follows, on the disk too.
    probe_->space = FreeSpace{11 * 256 * 1024, 4096};
    listed = run(service_->list_boxes());
    ASSERT_TRUE(listed) << listed.error().text();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto& box = (*listed)[i];
        EXPECT_EQ(box.box_id, boxes[i].box_id);
        EXPECT_EQ(box.settings->fs_size_mib.max, boxes[i].settings->fs_size_mib.max + 1024);
        // The new limit must reach the file as well as the answer; otherwise the next listing
        // would find the same difference and write again.
        EXPECT_EQ(stored(box.box_id), box);
        EXPECT_NE(record_inode(box.box_id), inodes[i]);
        // The new inode becomes the baseline for the last step, which has to notice a further
        // write.
        inodes[i] = record_inode(box.box_id);
    }

    // Once written, the next listing finds them in line and writes nothing.
    auto again = run(service_->list_boxes());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *listed);
    for (std::size_t i = 0; i < boxes.size(); ++i) EXPECT_EQ(record_inode(boxes[i].box_id), inodes[i]);
}

TEST_F(BoxServiceTest, ListMeasuresTheHostOncePerListing) {
    for (int i = 0; i < 4; ++i) new_box();
    // Only the difference counts, so that questions asked while the BOXes were created do not
    // matter.
    const auto before = probe_->asked_counts();
    auto listed = run(service_->list_boxes());
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 4u);
    const auto after = probe_->asked_counts();
    // Each host fact is asked for once, not four times. Besides saving work, this judges all BOXes
    // of a listing by the same measurement.
    for (std::size_t fact = 0; fact < after.size(); ++fact) EXPECT_EQ(after[fact] - before[fact], 1) << fact;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

TEST_F(BoxServiceTest, StartLaunchesWithTheBoxSettingsAndTheDefaultTimeout) {
    auto record = new_box();
    // These values differ from those of a new BOX, so the launch line below shows that they were
    // read from the record. The process limit is left alone and appears as 256. The time-out of
    // 9000 is not a BOX setting.
    record.settings->cpu_cores.current = 3;
    record.settings->memory_mb.current = 512;
    record.settings->network_enabled.current = true;
    store(record);
    std::optional<Result<BoxRecord>> started;
    const auto log = box_log_lines([&] { started = run(service_->start_box(record.box_id)); });
    ASSERT_TRUE(*started) << (*started).error().text();
    const auto& box = **started;
    EXPECT_EQ(box.status, BoxStatus::Running);
    ASSERT_TRUE(box.active_sandbox_id);
    EXPECT_TRUE(box.last_start_at_ms);
    EXPECT_EQ(box.runtime_usage, FakeRuntime::kUsage);
    EXPECT_EQ(calls_with("launch"),
              (std::vector<std::string>{"launch " + id(record.box_id) +
                                        " cpu=3 memory=512 processes=256 network=true timeout=9000"}));
    // The map leads from the BOX to its sandbox and must agree with the record, as later calls use
    // both.
    EXPECT_EQ(service_->running_boxes(), (std::map<Uuid, Uuid>{{record.box_id, *box.active_sandbox_id}}));
    EXPECT_EQ(log, (std::vector<std::string>{"start requested box_id=" + id(record.box_id),
                                             "start succeeded box_id=" + id(record.box_id) +
                                                 " sandbox_id=" + id(*box.active_sandbox_id)}));
    // Checks the file too: after a restart of the daemon, the record would be the only place that
    // names the sandbox.
    auto file = stored(record.box_id);
    EXPECT_EQ(file.status, BoxStatus::Running);
    EXPECT_EQ(file.active_sandbox_id, box.active_sandbox_id);
}

TEST_F(BoxServiceTest, StartOfARunningBoxIsAConflictAndLogsNothing) {
    const auto record = running_box();
    std::optional<Result<BoxRecord>> again;
    const auto log = box_log_lines([&] { again = run(service_->start_box(record.box_id)); });
    ASSERT_FALSE(*again);
    EXPECT_EQ((*again).error().kind(), HostError::Kind::Conflict);
    EXPECT_EQ((*again).error().text(), "conflict: BOX " + id(record.box_id) + " is already running");
    // The conflict is found before the start counts as requested, so not even the first log line
    // is written.
    EXPECT_TRUE(log.empty());
    // The single launch is the one made by running_box().
    EXPECT_EQ(runtime_->launch_count(), 1u);
}

TEST_F(BoxServiceTest, FailedLaunchMarksTheBoxFailed) {
    const auto record = new_box();
    // Makes the launch fail inside the runtime, after the service has accepted the start.
    runtime_->fail_launch(host::backend_failure_error("guest connect failed: Kernel panic"));
    std::optional<Result<BoxRecord>> started;
    const auto log = box_log_lines([&] { started = run(service_->start_box(record.box_id)); });
    ASSERT_FALSE(*started);
    const std::string text = "backend failure: guest connect failed: Kernel panic";
    // The caller and the record get the same text. The prefix "backend failure: " belongs to the
    // kind of error and is kept in last_error.
    EXPECT_EQ((*started).error().text(), text);
    const auto file = stored(record.box_id);
    EXPECT_EQ(file.status, BoxStatus::Failed);
    EXPECT_EQ(file.last_error, text);
    EXPECT_EQ(file.active_sandbox_id, std::nullopt);
    // The failed start is logged before the BOX is marked. The sandbox is "none" because the
    // launch did not get as far as returning one.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "start requested box_id=" + id(record.box_id),
                       "start failed box_id=" + id(record.box_id) + " error=" + text,
                       "marked failed box_id=" + id(record.box_id) + " sandbox_id=none error=" + text}));
    EXPECT_TRUE(service_->running_boxes().empty());
}

TEST_F(BoxServiceTest, FailedAndStoppedBoxesStartLikeNewOnes) {
    // "Removing" is included: a removal that was cut short does not lock the BOX, which can be
    // started again.
    for (const auto status : {BoxStatus::Failed, BoxStatus::Stopped, BoxStatus::Removing}) {
        auto record = new_box();
        record.status = status;
        // The number is just a marker. A start keeps the time of the last stop, but clears the old
        // error, which no longer describes the BOX.
        record.last_stop_at_ms = 77;
        record.last_error = "old";
        store(record);
        const auto started = run(service_->start_box(record.box_id));
        ASSERT_TRUE(started) << started.error().text();
        EXPECT_EQ(started->status, BoxStatus::Running);
        EXPECT_EQ(started->last_stop_at_ms, 77u);
        EXPECT_EQ(started->last_error, std::nullopt);
    }
}

TEST_F(BoxServiceTest, StopDestroysTheSandboxAndReturnsTheStoredRecord) {
    auto record = running_box();
    // Copied before the stop, which clears the sandbox from the record; the log line at the end
    // still needs it.
    const Uuid sandbox = *record.active_sandbox_id;
    // The file's usage comes back as it is; stop does not ask the runtime for a live one.
    auto file = stored(record.box_id);
    // Recognisable figures that can only come from the file, so they show where the returned usage
    // was taken from.
    file.runtime_usage = BoxRuntimeUsage{9, 9, 9, 9};
    store(file);
    std::optional<Result<BoxRecord>> stopped;
    const auto log = box_log_lines([&] { stopped = run(service_->stop_box(record.box_id)); });
    ASSERT_TRUE(*stopped) << (*stopped).error().text();
    EXPECT_EQ((*stopped)->status, BoxStatus::Stopped);
    EXPECT_EQ((*stopped)->runtime_usage, (BoxRuntimeUsage{9, 9, 9, 9}));
    EXPECT_EQ((*stopped)->active_sandbox_id, std::nullopt);
    EXPECT_TRUE((*stopped)->last_stop_at_ms);
    EXPECT_EQ(stored(record.box_id), **stopped);
    // The sandbox has to be gone in the runtime as well. A record saying "stopped" over a live VM
    // would leave it running with nothing pointing to it.
    EXPECT_TRUE(runtime_->active_sandboxes(id(record.box_id)).empty());
    EXPECT_TRUE(service_->running_boxes().empty());
    EXPECT_EQ(log, (std::vector<std::string>{
                       "stop requested box_id=" + id(record.box_id),
                       "stop succeeded box_id=" + id(record.box_id) + " sandbox_id=" + id(sandbox)}));
}

TEST_F(BoxServiceTest, StopOfABoxThatIsNotRunningIsAConflict) {
    const auto record = new_box();
    const auto stopped = run(service_->stop_box(record.box_id));
    ASSERT_FALSE(stopped);
    // The text ends here, without the "start it first" that the guest operations add: for a stop,
    // that advice would make no sense.
    EXPECT_EQ(stopped.error().text(), "conflict: BOX " + id(record.box_id) + " is not running");
}

TEST_F(BoxServiceTest, StopOfAVanishedSandboxStopsQuietly) {
    const auto record = running_box();
    runtime_->forget_sandbox(*record.active_sandbox_id);
    std::optional<Result<BoxRecord>> stopped;
    const auto log = box_log_lines([&] { stopped = run(service_->stop_box(record.box_id)); });
    ASSERT_TRUE(*stopped);
    // The sandbox is already gone, which is what a stop is meant to reach, so the BOX ends up
    // stopped. Reading it in the same state would have marked it failed.
    EXPECT_EQ((*stopped)->status, BoxStatus::Stopped);
    EXPECT_EQ((*stopped)->last_error, std::nullopt);
    // Only the request is logged: no success, because nothing was destroyed, and no failure
    // either.
    EXPECT_EQ(log, (std::vector<std::string>{"stop requested box_id=" + id(record.box_id)}));
}

TEST_F(BoxServiceTest, StopUsesTheRunningMapWhenTheRecordNamesNoSandbox) {
    const auto record = running_box();
    auto file = stored(record.box_id);
    // The record still says "running" but no longer names its sandbox; the service's own map is
    // now the only link to it.
    file.active_sandbox_id.reset();
    store(file);
    const auto stopped = run(service_->stop_box(record.box_id));
    ASSERT_TRUE(stopped) << stopped.error().text();
    // Without the map as a fallback, the VM would go on running after its BOX was reported as
    // stopped.
    EXPECT_EQ(calls_with("destroy"), (std::vector<std::string>{"destroy " + id(*record.active_sandbox_id)}));
}

TEST_F(BoxServiceTest, FailedDestroyMarksTheBoxFailed) {
    const auto record = running_box();
    // The sandbox is known, but destroying it fails, unlike the vanished sandbox above, which
    // counts as stopped.
    runtime_->fail_destroy(host::timeout_error("runner did not stop"));
    std::optional<Result<BoxRecord>> stopped;
    const auto log = box_log_lines([&] { stopped = run(service_->stop_box(record.box_id)); });
    ASSERT_FALSE(*stopped);
    EXPECT_EQ((*stopped).error().text(), "timeout: runner did not stop");
    // The BOX is neither left running nor reported as stopped, since the service cannot tell what
    // became of the VM. The reason is kept in last_error.
    EXPECT_EQ(stored(record.box_id).status, BoxStatus::Failed);
    EXPECT_EQ(stored(record.box_id).last_error, "timeout: runner did not stop");
    // Checked with an assertion first, because log[1] is read next and would be out of range in a
    // shorter log.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "stop failed box_id=" + id(record.box_id) + " sandbox_id=" +
                          id(*record.active_sandbox_id) + " error=timeout: runner did not stop");
}

// ---------------------------------------------------------------------------------------------
// Removal and shutdown

TEST_F(BoxServiceTest, RemovingARunningBoxStopsItAndDeletesEverything) {
    const auto record = running_box();
    // Makes sure that the directory is there beforehand; otherwise its absence after the removal
    // would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(dir_.path() / "checkpoints" / id(record.box_id)));
    std::optional<Result<void>> removed;
    const auto log = box_log_lines([&] { removed = run(service_->remove_box(record.box_id)); });
    ASSERT_TRUE(*removed) << (*removed).error().text();
    // The removal goes through the normal stop, so it leaves the two log lines of a stop and adds
    // none of its own.
    EXPECT_EQ(log, (std::vector<std::string>{"stop requested box_id=" + id(record.box_id),
                                             "stop succeeded box_id=" + id(record.box_id) +
                                                 " sandbox_id=" + id(*record.active_sandbox_id)}));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "workspaces" / id(record.box_id)));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "checkpoints" / id(record.box_id)));
    // The record has to go together with the directories: left behind, it would list a BOX without
    // a disk.
    EXPECT_FALSE(std::filesystem::exists(box_record_path(dir_.path(), record.box_id)));
    EXPECT_TRUE(runtime_->active_sandboxes(id(record.box_id)).empty());
    const auto got = run(service_->get_box(record.box_id));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "not found: unknown BOX " + id(record.box_id));
}

TEST_F(BoxServiceTest, RemovalCopesWithMissingAndHalfRemovedState) {
    // No checkpoints directory was ever made.
    const auto plain = new_box();
    // Having nothing to delete must not count as a failure; remove_all itself accepts a missing
    // path here.
    std::filesystem::remove_all(dir_.path() / "checkpoints" / id(plain.box_id));
    ASSERT_TRUE(run(service_->remove_box(plain.box_id)));

    // An earlier removal stopped half-way: the record says "removing", the disk is gone.
    auto half = new_box();
    half.status = BoxStatus::Removing;
    store(half);
    // Leaves the record and perhaps the checkpoints, with the disk already deleted. Calling the
    // removal again has to carry on from there and clear the rest, so a removal that was cut short
    // can simply be repeated.
    std::filesystem::remove_all(dir_.path() / "workspaces" / id(half.box_id));
    ASSERT_TRUE(run(service_->remove_box(half.box_id)));
    EXPECT_FALSE(std::filesystem::exists(box_record_path(dir_.path(), half.box_id)));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "checkpoints" / id(half.box_id)));
}

TEST_F(BoxServiceTest, ShutdownStopsEveryRunningBoxInIdOrder) {
    ASSERT_TRUE(run(service_->shutdown()));  // nothing running: nothing happens
    EXPECT_TRUE(runtime_->calls().empty());

    // Three running BOXes and one that was only created, which must come through the shutdown
    // unchanged.
    std::vector<BoxRecord> boxes{running_box(), running_box(), running_box(), new_box()};
    ASSERT_TRUE(run(service_->shutdown()));
    std::vector<BoxRecord> running(boxes.begin(), boxes.begin() + 3);
    // Ids are random, so the order in which the BOXes were started says nothing about the order of
    // their ids. The expected calls are worked out from a sorted copy, while the original vector
    // keeps the idle BOX at index 3.
    std::ranges::sort(running, {}, &BoxRecord::box_id);
    std::vector<std::string> expected;
    for (const auto& box : running) expected.push_back("destroy " + id(*box.active_sandbox_id));
    EXPECT_EQ(calls_with("destroy"), expected);
    for (const auto& box : running) {
        // A shutdown is a regular stop for each BOX, so the records say "stopped" with a time and
        // do not have to be repaired at the next start.
        const auto file = stored(box.box_id);
        EXPECT_EQ(file.status, BoxStatus::Stopped);
        EXPECT_TRUE(file.last_stop_at_ms);
    }
    EXPECT_EQ(stored(boxes[3].box_id).status, BoxStatus::Created);
    EXPECT_TRUE(service_->running_boxes().empty());
}

// ---------------------------------------------------------------------------------------------
// Operations on a running BOX

TEST_F(BoxServiceTest, GuestOperationsNeedARunningBox) {
    auto failed = new_box();
    failed.status = BoxStatus::Failed;
    store(failed);
    auto stopped = new_box();
    stopped.status = BoxStatus::Stopped;
    store(stopped);
    // Covers the three states created, failed and stopped. The call inside the braces makes the
    // created one.
    for (const auto& box : {new_box(), failed, stopped}) {
        const std::string expected = "conflict: BOX " + id(box.box_id) + " is not running; start it first";
        // outcome() reduces a result to "ok" or its error text, so calls with different result
        // types can be compared in the same way. All eight operations are refused with the same
        // words.
        EXPECT_EQ(outcome(run(service_->fs_list(box.box_id, "/workspace"))), expected);
        EXPECT_EQ(outcome(run(service_->fs_read(box.box_id, "/a", 10))), expected);
        EXPECT_EQ(outcome(run(service_->fs_write(box.box_id, "/a", {1}, true))), expected);
        EXPECT_EQ(outcome(run(service_->fs_mkdir(box.box_id, "/a", true))), expected);
        EXPECT_EQ(outcome(run(service_->fs_remove(box.box_id, "/a", true))), expected);
        EXPECT_EQ(outcome(run(service_->exec(box.box_id, bash_exec()))), expected);
        EXPECT_EQ(outcome(run(service_->open_shell(box.box_id, bash_shell()))), expected);
        EXPECT_EQ(outcome(run(service_->checkpoint_create(box.box_id, "c", {}))), expected);
    }
    // The status is checked before the runtime is touched, so not even a request for usage figures
    // was made.
    EXPECT_TRUE(runtime_->calls().empty());
}

TEST_F(BoxServiceTest, GuestOperationsPassTheirArgumentsAndResultsThrough) {
    const auto box = running_box();
    const Uuid sandbox = *box.active_sandbox_id;

    const auto read = run(service_->fs_read(box.box_id, "/workspace/a.txt", 5));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (host::ReadFileResult{"/workspace/a.txt", {'h', 'e', 'l', 'l', 'o'}, true}));
    // The bytes 0 and 255 show that the contents are handled as binary data, not as text that ends
    // at a zero.
    ASSERT_TRUE(run(service_->fs_write(box.box_id, "/workspace/b", {0, 255, 7}, true)));
    EXPECT_EQ(runtime_->last_written(), (std::vector<std::uint8_t>{0, 255, 7}));
    ASSERT_TRUE(run(service_->fs_mkdir(box.box_id, "/workspace/d", false)));
    ASSERT_TRUE(run(service_->fs_remove(box.box_id, "/workspace/d", true)));
    const auto listed = run(service_->fs_list(box.box_id, "/workspace"));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().path, "/workspace/notes.txt");
    const auto calls = runtime_->calls();
    // Searched for one by one, because the log also holds the runtime_stats calls that the service
    // makes before forwarding an operation.
    for (const auto* expected :
         {"read_file /workspace/a.txt 5", "write_file /workspace/b true", "make_dir /workspace/d false",
          "remove_path /workspace/d true", "list_files /workspace"}) {
        EXPECT_NE(std::ranges::find(calls, expected), calls.end()) << expected;
    }

    guest_rpc::GuestExecRequest command{
        "/bin/bash", {"--noprofile", "--norc", "-lc", "echo hi"}, {{"A", "1"}}, "/workspace", 1500, 250};
    auto stream = run(service_->exec(box.box_id, command));
    ASSERT_TRUE(stream) << stream.error().text();
    // The request is compared whole, so arguments, environment, directory and both numbers must
    // arrive unchanged.
    EXPECT_EQ(runtime_->last_exec(), command);
    // The stream carries the permit for the one command a BOX may run at a time. It belongs to the
    // stream object and not to the command, which matters further down.
    EXPECT_TRUE(stream->holds_permit());
    auto first = run(stream->recv());
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<runtime::exec_event::Output>(*first).data, (std::vector<std::uint8_t>{'h', 'i'}));
    auto second = run(stream->recv());
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<runtime::exec_event::Exit>(*second).status, host::ExecStatus::exit_code(3));
    // After the exit event the stream is at its end and yields nothing. It still holds the permit,
    // though, so the next command is refused.
    EXPECT_FALSE(run(stream->recv()));
    // The runtime's own refusal reaches the caller unchanged.
    EXPECT_EQ(outcome(run(service_->exec(box.box_id, command))),
              "conflict: parallel exec is not supported for a running BOX");
    // Assigning an error destroys the stream held by the result and so gives the permit back; the
    // same command is then accepted.
    stream = std::unexpected(host::protocol_error("dropped"));
    EXPECT_EQ(outcome(run(service_->exec(box.box_id, command))), "ok");

    auto shell = run(service_->open_shell(box.box_id, bash_shell()));
    ASSERT_TRUE(shell);
    EXPECT_TRUE(shell->driver);

    // From here on the guest operations fail although the sandbox is alive, so the error passes
    // through unchanged, without marking the BOX.
    runtime_->fail_guest_ops(host::protocol_error("guest returned an unexpected response"));
    EXPECT_EQ(outcome(run(service_->fs_read(box.box_id, "/x", 1))),
              "protocol error: guest returned an unexpected response");
    EXPECT_EQ(stored(box.box_id).status, BoxStatus::Running);  // a failed forwarded call changes nothing
    EXPECT_EQ(stored(box.box_id).active_sandbox_id, sandbox);
}

TEST_F(BoxServiceTest, TheGateMarksABoxWithoutSandboxFailed) {
    auto record = new_box();
    // The same broken state as in the reading test above. There the caller got the failed record;
    // a guest operation has no record to return and must report an error instead.
    record.status = BoxStatus::Running;
    store(record);
    const auto listed = run(service_->fs_list(record.box_id, "/"));
    const std::string message =
        "BOX " + id(record.box_id) + " is marked running but has no active sandbox; start it again";
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), HostError::Kind::BackendFailure);
    // The caller's text carries the prefix of its error kind, while last_error holds the bare
    // message.
    EXPECT_EQ(listed.error().text(), "backend failure: " + message);
    EXPECT_EQ(stored(record.box_id).status, BoxStatus::Failed);
    EXPECT_EQ(stored(record.box_id).last_error, message);
    // Without a sandbox id there is nothing to ask the runtime about, so no call is made.
    EXPECT_TRUE(runtime_->calls().empty());
}

TEST_F(BoxServiceTest, TheGateTurnsRuntimeFailuresIntoFailedBoxes) {
    struct Case {
        const char* name;
        HostError error;
        std::string expected_error;       // what the caller gets
        std::string expected_last_error;  // "{id}" stands for the BOX id
    };
    // The first two cases both mean that the sandbox is gone and get the friendlier message; the
    // second is recognised by its text and its kind together. The last has a similar text but is a
    // protocol error, so it is passed on word for word, like the time-out.
    const Case cases[] = {
        {"unknown sandbox", runtime::unknown_active_sandbox_error(Uuid::new_v4()),
         "backend failure: BOX {id} runtime is no longer available; start it again",
         "BOX {id} runtime is no longer available; start it again"},
        {"unknown sandbox as backend failure", host::backend_failure_error("unknown active sandbox x"),
         "backend failure: BOX {id} runtime is no longer available; start it again",
         "BOX {id} runtime is no longer available; start it again"},
        {"time-out", host::timeout_error("guest did not answer"), "timeout: guest did not answer",
         "timeout: guest did not answer"},
        {"other error naming the text", host::protocol_error("unknown active sandbox"),
         "protocol error: unknown active sandbox", "protocol error: unknown active sandbox"},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh BOX, because the failure marks the previous one as failed.
        const auto box = running_box();
        // The service asks for the sandbox's figures before it forwards an operation, so this
        // error strikes at that check and not in the read itself.
        runtime_->fail_stats(c.error);
        const auto read = run(service_->fs_read(box.box_id, "/x", 1));
        // Cleared again before the next round, where starting a BOX asks for the same figures.
        runtime_->fail_stats(std::nullopt);
        // Puts the real id in place of the four characters "{id}". Only the first occurrence is
        // replaced, which is enough as no text holds two, and a text without one comes back
        // unchanged.
        const auto fill = [&](std::string text) {
            const auto at = text.find("{id}");
            if (at != std::string::npos) text.replace(at, 4, id(box.box_id));
            return text;
        };
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().text(), fill(c.expected_error)) << c.name;
        const auto file = stored(box.box_id);
        EXPECT_EQ(file.status, BoxStatus::Failed) << c.name;
        EXPECT_EQ(file.last_error, fill(c.expected_last_error)) << c.name;
        EXPECT_EQ(file.active_sandbox_id, std::nullopt) << c.name;
        // The read was never forwarded: a failed check ends the operation.
        EXPECT_TRUE(calls_with("read_file").empty()) << c.name;
    }
}

TEST_F(BoxServiceTest, TheRecordsSandboxWinsOverTheRunningMap) {
    const auto box = running_box();
    // The record names another sandbox than the one this daemon started.
    const Uuid other = runtime_->adopt_sandbox("elsewhere");
    auto file = stored(box.box_id);
    file.active_sandbox_id = other;
    store(file);
    ASSERT_TRUE(run(service_->fs_mkdir(box.box_id, "/w", true)));
    // The map is corrected to match the record, so that a later stop or shutdown acts on the same
    // sandbox.
    EXPECT_EQ(service_->running_boxes().at(box.box_id), other);
    const auto calls = runtime_->calls();
    EXPECT_EQ(calls.back(), "make_dir /w true");
    // The check comes directly before the operation and already asks about the sandbox from the
    // record.
    EXPECT_EQ(calls[calls.size() - 2], "runtime_stats " + id(other));
}

// ---------------------------------------------------------------------------------------------
// Setting changes

TEST_F(BoxServiceTest, SettingChangesAreRangeChecked) {
    const auto box = new_box();
    const auto& settings = *box.settings;
    struct Case {
        BoxSettingValue value;
        std::string expected;
    };
    // Upper limits are taken from the record, because the one for the disk depends on the host.
    // Each case lies just outside its range or clearly below it: 0 cores under 1, 100 MB under
    // 128, 32 MiB under 64, and max + 1 at the top.
    const Case cases[] = {
        {setting::CpuCores{0}, "invalid configuration: cpu_cores must be at least 1"},
        {setting::CpuCores{settings.cpu_cores.max + 1},
         fmt::format("invalid configuration: cpu_cores cannot exceed {}", settings.cpu_cores.max)},
        {setting::MemoryMb{100}, "invalid configuration: memory_mb must be at least 128"},
        {setting::MemoryMb{settings.memory_mb.max + 1},
         fmt::format("invalid configuration: memory_mb cannot exceed {}", settings.memory_mb.max)},
        {setting::FsSizeMib{32}, "invalid configuration: fs_size_mib must be at least 64"},
        {setting::FsSizeMib{settings.fs_size_mib.max + 1},
         fmt::format("invalid configuration: fs_size_mib cannot exceed {}", settings.fs_size_mib.max)},
        {setting::MaxProcesses{0}, "invalid configuration: max_processes must be at least 1"},
        {setting::MaxProcesses{settings.max_processes.max + 1},
         fmt::format("invalid configuration: max_processes cannot exceed {}", settings.max_processes.max)},
    };
    // A refused size must not reach the disk, so its modification time is compared as well as the
    // record.
    const auto disk_before = std::filesystem::last_write_time(disk(box.box_id));
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(run(service_->set_box_setting(box.box_id, c.value))), c.expected);
    }
    EXPECT_EQ(stored(box.box_id), box);
    EXPECT_EQ(std::filesystem::last_write_time(disk(box.box_id)), disk_before);

    const auto changed = run(service_->set_box_setting(box.box_id, setting::CpuCores{4}));
    ASSERT_TRUE(changed);
    // Only the current value moves to 4; the maximum of 8 stays.
    EXPECT_EQ(changed->settings->cpu_cores, (host::BoxNumericSetting<std::uint32_t>{4, 8}));
    EXPECT_EQ(stored(box.box_id).settings->cpu_cores.current, 4u);
    EXPECT_EQ(
        run(service_->set_box_setting(box.box_id, setting::NetworkEnabled{true}))->settings->network_enabled,
        (host::BoxBooleanSetting{true, true}));
    // The lowest allowed value is itself accepted, while 0 was refused above.
    EXPECT_EQ(
        run(service_->set_box_setting(box.box_id, setting::MaxProcesses{1}))->settings->max_processes.current,
        1u);
}

TEST_F(BoxServiceTest, SettingsOfARunningBoxCannotChange) {
    const auto box = running_box();
    // Read from the file and not taken from running_box(), whose record also carries live usage
    // that is never saved.
    const auto before = stored(box.box_id);
    const auto changed = run(service_->set_box_setting(box.box_id, setting::MemoryMb{256}));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(),
              "conflict: BOX " + id(box.box_id) + " must be stopped before updating settings");
    EXPECT_EQ(stored(box.box_id), before);
}

TEST_F(BoxServiceTest, SettingTheCurrentDiskSizeRunsNothingButSaves) {
    const auto box = new_box();
    const auto disk_time = std::filesystem::last_write_time(disk(box.box_id));
    const auto inode = record_inode(box.box_id);
    // 64 MiB is the size the BOX already has. The request is valid, so it succeeds, but the disk
    // is left untouched.
    const auto changed = run(service_->set_box_setting(box.box_id, setting::FsSizeMib{64}));
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(std::filesystem::last_write_time(disk(box.box_id)), disk_time);
    EXPECT_NE(record_inode(box.box_id), inode);  // the record was written again
}

TEST_F(BoxServiceTest, GrowingTheWorkspaceResizesDiskAndFileSystem) {
    const auto box = new_box();
    const auto changed = run(service_->set_box_setting(box.box_id, setting::FsSizeMib{80}));
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(changed->settings->fs_size_mib.current, 80u);
    // The file has to grow from 64 to 80 MiB, which is 83886080 bytes.
    EXPECT_EQ(std::filesystem::file_size(disk(box.box_id)), 80u * 1024 * 1024);
    // A larger file alone would not give the guest more room: the ext4 file system inside keeps
    // its old size until it is resized too.
    EXPECT_EQ(filesystem_mib(box.box_id), 80u);
}

// Runs the same fixture with the service in Secure isolation mode, where networking is not
// available to a BOX.
class SecureBoxServiceTest : public BoxServiceTest {
protected:
    SecureBoxServiceTest() : BoxServiceTest(host::IsolationMode::Secure) {}
};

TEST_F(SecureBoxServiceTest, NetworkingCannotBeTurnedOn) {
    const auto box = new_box();
    // The second value is false here, where the other tests have true, and it is what forbids
    // turning the switch on.
    EXPECT_EQ(box.settings->network_enabled, (host::BoxBooleanSetting{false, false}));
    EXPECT_EQ(outcome(run(service_->set_box_setting(box.box_id, setting::NetworkEnabled{true}))),
              "invalid configuration: network_enabled cannot be set to true for this BOX");
    // Setting the switch to the value it already has stays within the limit and is accepted, so
    // the refusal concerns the value true and not the setting as such.
    EXPECT_EQ(outcome(run(service_->set_box_setting(box.box_id, setting::NetworkEnabled{false}))), "ok");
}

}  // namespace
}  // namespace tavrok::boxes

// The BOX service never loses a sandbox that may still run, never lets two lifecycle operations
// of one BOX interleave, and resizes the file system that really is on the disk.

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "service_fixture.hpp"
#include "workspace/ext4.hpp"

namespace tavrok::boxes {
namespace {

using namespace testing;
namespace setting = host::box_setting_value;

class ServiceSafetyTest : public BoxServiceTest {
protected:
    // A running BOX whose runtime stopped answering: the read marks it failed while its sandbox
    // may well still run.
    BoxRecord box_with_lingering_sandbox() {
        const auto box = running_box();
        runtime_->fail_stats(host::timeout_error("guest did not answer"));
        auto got = run(service_->get_box(box.box_id));
        runtime_->fail_stats(std::nullopt);
        if (!got || got->status != BoxStatus::Failed) throw std::runtime_error("BOX was not marked failed");
        return box;
    }
};

TEST_F(ServiceSafetyTest, AFailedBoxKeepsTheHandleOfASandboxThatMayStillRun) {
    const auto box = box_with_lingering_sandbox();
    const Uuid sandbox = *box.active_sandbox_id;
    EXPECT_EQ(stored(box.box_id).last_error, "timeout: guest did not answer");
    EXPECT_EQ(stored(box.box_id).active_sandbox_id, std::nullopt);
    // The saved record and the service differ here: the file names no sandbox, while
    // running_boxes() still pairs the BOX with it. Without that pair a later operation could not
    // tell what to destroy.
    EXPECT_EQ(service_->running_boxes(), (std::map<Uuid, Uuid>{{box.box_id, sandbox}}));
    EXPECT_EQ(runtime_->active_sandboxes(id(box.box_id)), std::vector<Uuid>{sandbox});
}

// Each operation gets its own BOX, but all share one service and one runtime, so the call log
// grows from case to case; the searches in it are therefore keyed by the sandbox or BOX id.
TEST_F(ServiceSafetyTest, EveryLaterLifecycleOperationDestroysTheLingeringSandboxFirst) {
    struct Case {
        const char* name;
        std::function<std::string(ServiceSafetyTest&, const BoxRecord&)> operation;
    };
    const Case cases[] = {
        {"stop", [](ServiceSafetyTest& t,
                    const BoxRecord& b) { return outcome(t.run(t.service_->stop_box(b.box_id))); }},
        {"start", [](ServiceSafetyTest& t,
                     const BoxRecord& b) { return outcome(t.run(t.service_->start_box(b.box_id))); }},
        {"remove", [](ServiceSafetyTest& t,
                      const BoxRecord& b) { return outcome(t.run(t.service_->remove_box(b.box_id))); }},
        {"resize",
         [](ServiceSafetyTest& t, const BoxRecord& b) {
             return outcome(t.run(t.service_->set_box_setting(b.box_id, setting::FsSizeMib{72})));
         }},
        {"restore",
         [](ServiceSafetyTest& t, const BoxRecord& b) {
             // front() needs at least one checkpoint, which the loop below provides by taking
             // "base" before the failure.
             const auto checkpoints = t.run(t.service_->checkpoint_list(b.box_id));
             return outcome(t.run(t.service_->checkpoint_restore(
                 b.box_id, checkpoints->front().summary.checkpoint_id, host::RestoreMode::Rollback)));
         }},
        {"shutdown",
         [](ServiceSafetyTest& t, const BoxRecord&) { return outcome(t.run(t.service_->shutdown())); }},
    };
    for (const auto& c : cases) {
        const auto box = running_box();
        ASSERT_TRUE(run(service_->checkpoint_create(box.box_id, "base", {})));
        runtime_->fail_stats(host::timeout_error("guest did not answer"));
        ASSERT_EQ(run(service_->get_box(box.box_id))->status, BoxStatus::Failed);
        runtime_->fail_stats(std::nullopt);
        const Uuid sandbox = *box.active_sandbox_id;

        EXPECT_EQ(c.operation(*this, box), "ok") << c.name;
        // The old sandbox is gone, and it went before anything else happened to the workspace.
        const auto active = runtime_->active_sandboxes(id(box.box_id));
        // Counts the old id instead of asking for an empty list, because an operation such as
        // "start" rightly leaves a new sandbox active.
        EXPECT_EQ(std::ranges::count(active, sandbox), 0) << c.name;
        const auto calls = runtime_->calls();
        const auto destroy = std::ranges::find(calls, "destroy " + id(sandbox));
        ASSERT_NE(destroy, calls.end()) << c.name;
        // Apart from the first launch, before the failure, every launch for the workspace came
        // after the old sandbox was destroyed.
        std::vector<std::ptrdiff_t> launches;
        for (auto it = calls.begin(); it != calls.end(); ++it) {
            if (it->starts_with("launch " + id(box.box_id))) launches.push_back(it - calls.begin());
        }
        // Without an entry the loop below would check nothing, and a changed log format would go
        // unnoticed.
        ASSERT_FALSE(launches.empty()) << c.name;
        // Index 0 is the launch made by running_box(). With launches at 4 and 9, say, and the
        // destroy at 7, only 9 > 7 is checked. An operation that launches nothing leaves one
        // entry, and the loop body does not run.
        for (std::size_t i = 1; i < launches.size(); ++i)
            EXPECT_GT(launches[i], destroy - calls.begin()) << c.name;
        if (service_->running_boxes().contains(box.box_id)) {
            EXPECT_NE(service_->running_boxes().at(box.box_id), sandbox) << c.name;
        }
    }
    EXPECT_TRUE(runtime_->check_running_disks().empty());
}

// While the destroy fails, each attempt must return the runner's error and keep hold of the
// sandbox, so that the final stop, once the runner answers, still has something to destroy.
TEST_F(ServiceSafetyTest, AFailedStopKeepsTheSandboxForTheNextAttempt) {
    const auto box = running_box();
    const Uuid sandbox = *box.active_sandbox_id;
    runtime_->fail_destroy(host::backend_failure_error("runner did not answer"));
    EXPECT_EQ(outcome(run(service_->stop_box(box.box_id))), "backend failure: runner did not answer");
    EXPECT_EQ(stored(box.box_id).status, BoxStatus::Failed);
    EXPECT_EQ(service_->running_boxes(), (std::map<Uuid, Uuid>{{box.box_id, sandbox}}));
    // Neither a removal nor a resize goes ahead while the sandbox cannot be destroyed.
    EXPECT_EQ(outcome(run(service_->remove_box(box.box_id))), "backend failure: runner did not answer");
    // A removal that deleted files before the destroy succeeded would pull the disk from under a
    // sandbox that may be writing to it.
    EXPECT_TRUE(std::filesystem::exists(disk(box.box_id)));
    EXPECT_EQ(outcome(run(service_->set_box_setting(box.box_id, setting::FsSizeMib{72}))),
              "backend failure: runner did not answer");
    // Still 67,108,864 bytes; a resize that went ahead would have left 75,497,472.
    EXPECT_EQ(std::filesystem::file_size(disk(box.box_id)), 64u * 1024 * 1024);
    EXPECT_EQ(outcome(run(service_->shutdown())), "backend failure: runner did not answer");

    runtime_->fail_destroy(std::nullopt);
    // The BOX is stored as Failed here, yet the stop is accepted because the service still holds
    // its sandbox.
    const auto stopped = run(service_->stop_box(box.box_id));
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_EQ(stopped->status, BoxStatus::Stopped);
    EXPECT_TRUE(runtime_->active_sandboxes(id(box.box_id)).empty());
    EXPECT_TRUE(service_->running_boxes().empty());
    EXPECT_EQ(outcome(run(service_->stop_box(box.box_id))),
              "conflict: BOX " + id(box.box_id) + " is not running");
}

TEST_F(ServiceSafetyTest, ShutdownDestroysASandboxThatAFailureLeftBehind) {
    const auto box = box_with_lingering_sandbox();
    ASSERT_TRUE(run(service_->shutdown()));
    // Compares the full list of destroys, so it also shows that the failed read did not destroy
    // the sandbox and that shutdown did so once.
    EXPECT_EQ(calls_with("destroy"), std::vector<std::string>{"destroy " + id(*box.active_sandbox_id)});
    EXPECT_TRUE(runtime_->active_sandboxes(id(box.box_id)).empty());
    EXPECT_TRUE(service_->running_boxes().empty());
    // Destroying the leftover sandbox does not turn the failure into a clean stop: the record
    // keeps Failed.
    EXPECT_EQ(stored(box.box_id).status, BoxStatus::Failed);
}

// Three coroutines share io_: the start, stuck in a held launch; the reads, which release it when
// they are done; and the watchdog, which releases it if they never get there. One of the last two
// must release it, or the run never ends.
TEST_F(ServiceSafetyTest, ReadsNeverWaitForALifecycleOperation) {
    const auto box = new_box();
    const auto other = new_box();
    runtime_->hold_launches();
    std::optional<Result<BoxRecord>> started;
    asio::co_spawn(io_, service_->start_box(box.box_id),
                   [&](std::exception_ptr, Result<BoxRecord> result) { started.emplace(std::move(result)); });
    std::optional<Result<BoxRecord>> got;
    std::optional<Result<std::vector<BoxRecord>>> listed;
    std::atomic<bool> reads_done{false};
    std::atomic<bool> watchdog_fired{false};
    auto reads = [&]() -> Task<void> {
        // Wait until the start is inside the runtime, holding the BOX's lock.
        while (runtime_->launches_waiting() == 0) {
            auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor, std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        auto box_read = co_await service_->get_box(box.box_id);
        got.emplace(std::move(box_read));
        auto list_read = co_await service_->list_boxes();
        listed.emplace(std::move(list_read));
        reads_done = true;
        runtime_->release_launches();
    };
    // A read that waited for the start would wait forever; a generous watchdog turns that into a
    // failure instead of a hang.
    auto watchdog = [&]() -> Task<void> {
        auto executor = co_await asio::this_coro::executor;
        // 20,000 waits of at least 1 ms give the reads 20 seconds or more; the loop ends early
        // once they are done.
        for (int i = 0; i < 20000 && !reads_done; ++i) {
            asio::steady_timer timer(executor, std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (!reads_done) {
            watchdog_fired = true;
            // Lets the start finish and so frees a read that waited for it; run() can then return
            // and the flag reports the failure.
            runtime_->release_launches();
        }
    };
    asio::co_spawn(io_, watchdog(), asio::detached);
    run(reads(), 2);
    EXPECT_FALSE(watchdog_fired) << "a read waited for the start";
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->status, BoxStatus::Created);
    EXPECT_EQ((*got)->active_sandbox_id, std::nullopt);
    ASSERT_TRUE(listed && *listed);
    EXPECT_EQ((*listed)->size(), 2u);
    ASSERT_TRUE(started && *started) << (started ? (*started).error().text() : "not finished");
    EXPECT_EQ((*started)->status, BoxStatus::Running);
    EXPECT_EQ(stored(other.box_id).status, BoxStatus::Created);
}

TEST_F(ServiceSafetyTest, ARunningExecDoesNotHoldTheBox) {
    const auto box = running_box();
    // stream stays in scope until the test ends, so the exec is still held during the read and the
    // stop. Were the BOX's lock tied to it, the stop would wait for a release that never comes.
    auto stream = run(service_->exec(box.box_id, bash_exec()));
    ASSERT_TRUE(stream);
    // While the exec's stream is still held, the BOX can be stopped and read.
    ASSERT_TRUE(run(service_->get_box(box.box_id)));
    const auto stopped = run(service_->stop_box(box.box_id));
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_EQ(stopped->status, BoxStatus::Stopped);
}

TEST_F(ServiceSafetyTest, ConcurrentStartsOfOneBoxLaunchOnce) {
    for (int round = 0; round < 10; ++round) {
        const auto box = new_box();
        auto [first, second] = run_both(service_->start_box(box.box_id), service_->start_box(box.box_id));
        ASSERT_NE(first.has_value(), second.has_value()) << outcome(first) << " / " << outcome(second);
        const auto& refused = first ? second : first;
        EXPECT_EQ(refused.error().text(), "conflict: BOX " + id(box.box_id) + " is already running");
        const auto active = runtime_->active_sandboxes(id(box.box_id));
        ASSERT_EQ(active.size(), 1u);
        EXPECT_EQ(stored(box.box_id).active_sandbox_id, active.front());
    }
    // One launch for each of the 10 rounds. A loser that launched and then cleaned up could pass
    // the checks above, but would raise this count.
    EXPECT_EQ(calls_with("launch").size(), 10u);
}

TEST_F(ServiceSafetyTest, AStartRacingARestoreLeavesConsistentState) {
    for (int round = 0; round < 10; ++round) {
        const auto box = running_box();
        // The disk is stamped 'A', checkpointed, then stamped 'B', so the byte read at the end of
        // the round tells whether the rollback took effect.
        ASSERT_TRUE(run(service_->fs_write(box.box_id, "/stamp", {'A'}, false)));
        const auto checkpoint = run(service_->checkpoint_create(box.box_id, "A", {}));
        ASSERT_TRUE(checkpoint);
        ASSERT_TRUE(run(service_->fs_write(box.box_id, "/stamp", {'B'}, false)));

        // Ends the poll if the restore finishes before the poll ever sees Stopped; without it the
        // loop could run for ever on a BOX that is Running again.
        std::atomic<bool> restore_done{false};
        auto restore = [&]() -> Task<Result<WorkspaceCheckpointRecord>> {
            auto result = co_await service_->checkpoint_restore(box.box_id, checkpoint->summary.checkpoint_id,
                                                                host::RestoreMode::Rollback);
            restore_done = true;
            co_return result;
        };
        // Aim the start at the window between the restore's stop and its own start.
        auto start_in_the_window = [&]() -> Task<Result<BoxRecord>> {
            auto executor = co_await asio::this_coro::executor;
            for (;;) {
                if (restore_done) break;
                // Reads the record file directly, so the poll does not depend on how the service
                // answers during a restore. A failed load just means another try.
                const auto file = load_box_record(box_record_path(dir_.path(), box.box_id));
                if (file && file->status == BoxStatus::Stopped) break;
                asio::steady_timer timer(executor, std::chrono::microseconds(100));
                co_await timer.async_wait(asio::use_awaitable);
            }
            co_return co_await service_->start_box(box.box_id);
        };
        auto [restored, started] = run_both(restore(), start_in_the_window());
        // The restore runs whole, stop to start; the start, before or after it, finds a running BOX.
        EXPECT_TRUE(restored) << outcome(restored);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text(), "conflict: BOX " + id(box.box_id) + " is already running");
        const auto file = stored(box.box_id);
        EXPECT_EQ(file.status, BoxStatus::Running);
        const auto active = runtime_->active_sandboxes(id(box.box_id));
        ASSERT_EQ(active.size(), 1u);
        EXPECT_EQ(file.active_sandbox_id, active.front());
        EXPECT_EQ(service_->running_boxes().at(box.box_id), active.front());
        EXPECT_EQ(FakeRuntime::read_stamp(disk(box.box_id), 1), "A");
    }
    EXPECT_TRUE(runtime_->check_running_disks().empty());
}

// Both orders are legal. If the stop wins, the change finds a stopped BOX and grows it from 64 to
// 72 MiB; if the change comes first, it is refused because the BOX still runs. The stop must
// succeed either way.
TEST_F(ServiceSafetyTest, AStopRacingASettingChangeNeverResizesALiveDisk) {
    for (int round = 0; round < 5; ++round) {
        const auto box = running_box();
        auto [stopped, changed] = run_both(service_->stop_box(box.box_id),
                                           service_->set_box_setting(box.box_id, setting::FsSizeMib{72}));
        ASSERT_TRUE(stopped) << outcome(stopped);
        if (changed) {
            // Asks the file system for its size, since the length of the file alone would not
            // prove the grow.
            EXPECT_EQ(filesystem_mib(box.box_id), 72u);
        } else {
            EXPECT_EQ(changed.error().text(),
                      "conflict: BOX " + id(box.box_id) + " must be stopped before updating settings");
        }
        // Every save landed whole and the last one describes the BOX.
        EXPECT_EQ(stored(box.box_id).status, BoxStatus::Stopped);
    }
    EXPECT_TRUE(runtime_->check_running_disks().empty());
}

TEST_F(ServiceSafetyTest, ARetriedGrowAfterAFailedResizeReallyGrows) {
    const auto box = new_box();
    // A grow whose resize2fs failed: the file is already long, the file system is not.
    std::filesystem::resize_file(disk(box.box_id), 80u * 1024 * 1024);
    const auto read = run(service_->get_box(box.box_id));
    ASSERT_TRUE(read);
    // The reported size follows the length of the file, so it already says 80 before the file
    // system has grown.
    EXPECT_EQ(read->settings->fs_size_mib.current, 80u);
    ASSERT_EQ(filesystem_mib(box.box_id), 64u);

    // Asks for the very size that is reported as current. A service that compared only these two
    // values would see 80 = 80, skip the work and leave the file system at 64.
    const auto changed = run(service_->set_box_setting(box.box_id, setting::FsSizeMib{80}));
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(filesystem_mib(box.box_id), 80u);
    EXPECT_EQ(changed->settings->fs_size_mib.current, 80u);
}

}  // namespace
}  // namespace tavrok::boxes

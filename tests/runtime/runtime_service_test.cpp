// The runtime service end to end: real runner processes (the fake runner), real unix sockets,
// real workspace disks and checkpoint lineages.

#include "runtime/runtime_service.hpp"

#include <gtest/gtest.h>

#include "host/log_event.hpp"
#include "runtime_support.hpp"
#include "support/bytes.hpp"
#include "workspace/lineage.hpp"

namespace tavrok::runtime {
namespace {

using namespace testing_support;
using host::ChangeKind;
using host::ExecStatus;
using host::ExecStream;
using host::HostError;
using namespace std::chrono_literals;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}
using tavrok::test_support::bytes_of;

// Without a time-out of its own the request leaves the field empty, which lets the sandbox's limit
// fill in. The cwd is the path as the guest names it; the fake runner answers from guest_workspace
// on the host.
guest_rpc::GuestExecRequest shell_command(std::string command,
                                          std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    guest_rpc::GuestExecRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", std::move(command)};
    request.cwd = "/workspace";
    request.timeout_ms = timeout_ms;
    return request;
}

// What one exec stream delivered, with the two output streams kept apart. The exits are a list, so
// that a missing exit or a second one shows up in a comparison.
struct ExecOutcome {
    std::string out;
    std::string err;
    std::vector<ExecStatus> exits;
    bool ended = false;  // recv returned none after the events
};

// Drives a SandboxRuntime over FakeRunnerBackend. The runtime is built on the first call to
// runtime(), so a test sets config, step_timeout and boot_slots before that. The backend is shared
// with the runtime, so its script and scripted failures can still change between launches.
class RuntimeServiceTest : public ::testing::Test {
protected:
    RuntimeServiceTest() {
        config.state_dir = temp.path() / "state";
        config.guest.kernel_image = temp.path() / "kernel";
        config.guest.rootfs_image = temp.path() / "rootfs";
        config.guest.boot_timeout = 30s;  // a hang bound for launches that succeed; failing ones set less
        guest_workspace = temp.path() / "guest-workspace";
        // Made before any launch, so that a test can put files in it that belong to the first
        // snapshot.
        std::filesystem::create_directories(guest_workspace);
        backend->extra_environment = {"TAVROK_FAKE_WORKSPACE=" + guest_workspace.string()};
    }

    // Later calls return the same runtime, with the step time-out and boot slots it was created
    // with.
    std::shared_ptr<SandboxRuntime>& runtime() {
        if (!runtime_) {
            runtime_ = SandboxRuntime::create(config, workspace::WorkspaceStore(config.state_dir, 64),
                                              backend, registry, loop.pool(), step_timeout, boot_slots);
        }
        return runtime_;
    }
    // Appends an entry and replaces none, so it is meant for one call per test. Tests that go
    // through several scripts assign the whole environment list instead, and then have to repeat
    // the workspace entry.
    void script(std::string text) {
        backend->extra_environment.push_back("TAVROK_FAKE_GUEST=" + std::move(text));
    }

    // The limits differ from one another so that a mix-up would show. The first two reappear in
    // the runner's log as cpu_cores=2 and memory_mb=256.
    SandboxLaunchRequest request_for(std::string workspace_id) {
        SandboxLaunchRequest request;
        request.limits = SandboxLimits{2, 256, 64, false, std::nullopt};
        request.workspace_id = std::move(workspace_id);
        return request;
    }
    // GoogleTest's ASSERT macros need a function that returns void, so a failed launch is only
    // recorded here. The caller then goes on with an empty summary.
    SandboxSummary launch_ok(std::string workspace_id = "ws-main") {
        auto launched = loop.run(runtime()->launch(request_for(std::move(workspace_id))));
        EXPECT_TRUE(launched) << launched.error().text();
        return launched.value_or(SandboxSummary{});
    }
    // Takes the stream over and reads it until recv returns none. The stream is gone when this
    // returns, which gives back the exec permit and lets the next exec start.
    ExecOutcome drain(ExecEventStream stream) {
        auto body = [](ExecEventStream stream) -> Task<ExecOutcome> {
            ExecOutcome outcome;
            while (auto event = co_await stream.recv()) {
                // An event that is not output is taken to be an exit; std::get throws if it is
                // anything else.
                if (auto* output = std::get_if<exec_event::Output>(&*event)) {
                    (output->stream == ExecStream::Stdout ? outcome.out : outcome.err) +=
                        text_of(output->data);
                } else {
                    outcome.exits.push_back(std::get<exec_event::Exit>(*event).status);
                }
            }
            outcome.ended = true;
            co_return outcome;
        };
        return loop.run(body(std::move(stream)));
    }
    // The events of a stream up to and including its exit; the stream stays open.
    ExecOutcome read_to_exit(ExecEventStream& stream) {
        // Works on the caller's stream by reference, so the exec permit stays held afterwards. It
        // returns at the first exit with ended still false; ended becomes true only if the stream
        // closes without an exit.
        auto body = [](ExecEventStream& stream) -> Task<ExecOutcome> {
            ExecOutcome outcome;
            while (auto event = co_await stream.recv()) {
                if (auto* output = std::get_if<exec_event::Output>(&*event)) {
                    (output->stream == ExecStream::Stdout ? outcome.out : outcome.err) +=
                        text_of(output->data);
                } else {
                    outcome.exits.push_back(std::get<exec_event::Exit>(*event).status);
                    co_return outcome;
                }
            }
            outcome.ended = true;
            co_return outcome;
        };
        return loop.run(body(stream));
    }
    // Starts an exec and reads it to its end. If the exec is refused, the failure is recorded and
    // the outcome is empty, with no exits and ended false.
    ExecOutcome run_exec(const Uuid& id, guest_rpc::GuestExecRequest request) {
        auto stream = loop.run(runtime()->exec(id, std::move(request)));
        EXPECT_TRUE(stream) << stream.error().text();
        if (!stream) return {};
        return drain(std::move(*stream));
    }

    TempDir temp;
    Loop loop;
    config::DaemonConfig config;
    std::filesystem::path guest_workspace;
    std::shared_ptr<FakeRunnerBackend> backend = std::make_shared<FakeRunnerBackend>();
    std::shared_ptr<RuntimeRegistry> registry = RuntimeRegistry::create();
    std::chrono::milliseconds step_timeout = kGuestStepTimeout;
    std::size_t boot_slots = 0;

private:
    // Declared last and so destroyed first, while the loop, the backend and the registry are still
    // there.
    std::shared_ptr<SandboxRuntime> runtime_;
};

TEST_F(RuntimeServiceTest, LaunchExecAndDestroyThroughARealRunner) {
    // Read before the launch to give a lower bound for started_at_ms.
    const auto before = host::unix_time_ms(std::chrono::system_clock::now());
    auto summary = launch_ok();
    EXPECT_EQ(summary.workspace_id, "ws-main");
    EXPECT_EQ(summary.state, SandboxState::Running);
    EXPECT_EQ(summary.limits, (SandboxLimits{2, 256, 64, false, std::nullopt}));
    EXPECT_GE(summary.started_at_ms, before);
    EXPECT_FALSE(summary.stopped_at_ms);
    EXPECT_TRUE(registry->workspace_attached("ws-main"));
    EXPECT_TRUE(std::filesystem::exists(config.state_dir / "workspaces" / "ws-main" / "workspace.raw"));

    // The backend saw the run's paths, the workspace image and the daemon's settings.
    auto spec = backend->specs().at(0);
    EXPECT_EQ(spec.sandbox_id, summary.sandbox_id);
    EXPECT_EQ(spec.paths, sandbox_paths_for(config.state_dir, summary.sandbox_id));
    EXPECT_EQ(spec.paths.bridge_socket_path, spec.paths.run_root / "bridge.sock");
    EXPECT_EQ(spec.workspace_image, config.state_dir / "workspaces" / "ws-main" / "workspace.raw");
    EXPECT_EQ(spec.guest, config.guest);
    EXPECT_EQ(spec.runner_log_limit_bytes, config.runner_log_limit_bytes);
    // The mask leaves only the nine permission bits, which must be 0700: the owner may do
    // everything, group and others nothing.
    EXPECT_EQ(std::filesystem::status(spec.paths.run_root).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // One command covers four things: standard output, standard error kept apart from it, the
    // working directory and a non-zero exit code. The pwd line shows that /workspace stands for
    // guest_workspace in the fake guest.
    auto outcome = run_exec(summary.sandbox_id, shell_command("echo hello; echo oops >&2; pwd; exit 3"));
    EXPECT_EQ(outcome.out, "hello\n" + guest_workspace.string() + "\n");
    EXPECT_EQ(outcome.err, "oops\n");
    EXPECT_EQ(outcome.exits, std::vector<ExecStatus>{ExecStatus::exit_code(3)});
    EXPECT_TRUE(outcome.ended);
    // Also shows that the permit of the first exec came back once its stream was drained.
    EXPECT_EQ(run_exec(summary.sandbox_id, shell_command("true")).exits,
              std::vector<ExecStatus>{ExecStatus::success()});

    auto listed = loop.run(runtime()->list_sandboxes(false));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // The whole summary is compared, so listing a running sandbox must give exactly what launch
    // returned.
    EXPECT_EQ(listed->front(), summary);

    auto destroyed = loop.run(runtime()->destroy(summary.sandbox_id));
    ASSERT_TRUE(destroyed) << destroyed.error().text();
    EXPECT_EQ(destroyed->summary.state, SandboxState::Stopped);
    ASSERT_TRUE(destroyed->summary.stopped_at_ms);
    EXPECT_TRUE(destroyed->changes.empty());
    // The guest powered off on the shutdown request: the runner ended without a kill.
    auto instance = backend->instances().at(0);
    EXPECT_TRUE(eventually([&] { return instance->state()->ended.load(); }));
    EXPECT_FALSE(instance->state()->killed);
    EXPECT_FALSE(registry->workspace_attached("ws-main"));

    // A destroyed sandbox leaves the plain list but stays in the one that asks for destroyed
    // sandboxes too.
    EXPECT_TRUE(loop.run(runtime()->list_sandboxes(false))->empty());
    auto with_destroyed = loop.run(runtime()->list_sandboxes(true));
    ASSERT_EQ(with_destroyed->size(), 1u);
    EXPECT_EQ(with_destroyed->front().state, SandboxState::Stopped);

    // A second destroy repeats the first result and does nothing else.
    auto again = loop.run(runtime()->destroy(summary.sandbox_id));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *destroyed);
    // The count stays at one after two destroys, so the second answer came from the stored record
    // and not from another stop.
    EXPECT_EQ(instance->state()->stop_calls, 1);
}

// A sandbox that was destroyed and an id that was never launched must look the same to guest
// operations: the same kind of error and the same text, with the id in its hyphenated form.
TEST_F(RuntimeServiceTest, GuestOperationsOnAnInactiveSandboxFailAsUnknown) {
    auto summary = launch_ok();
    ASSERT_TRUE(loop.run(runtime()->destroy(summary.sandbox_id)));
    const Uuid never = Uuid::new_v4();
    for (const Uuid& id : {summary.sandbox_id, never}) {
        const std::string expected = "invalid configuration: unknown active sandbox " + id.hyphenated();
        std::vector<HostError> errors;
        errors.push_back(loop.run(runtime()->list_files(id, "/workspace")).error());
        errors.push_back(loop.run(runtime()->read_file(id, "/workspace/a", 10)).error());
        errors.push_back(loop.run(runtime()->write_file(id, "/workspace/a", {}, false)).error());
        errors.push_back(loop.run(runtime()->make_dir(id, "/workspace/d", false)).error());
        errors.push_back(loop.run(runtime()->remove_path(id, "/workspace/a", false)).error());
        errors.push_back(loop.run(runtime()->exec(id, shell_command("true"))).error());
        errors.push_back(loop.run(runtime()->open_shell(id, guest_rpc::GuestShellRequest{})).error());
        errors.push_back(loop.run(runtime()->runtime_stats(id)).error());
        errors.push_back(loop.run(runtime()->sync_workspace(id)).error());
        errors.push_back(loop.run(runtime()->checkpoint(id, std::nullopt, {})).error());
        for (const auto& error : errors) {
            EXPECT_EQ(error.kind(), HostError::Kind::InvalidConfiguration);
            EXPECT_EQ(error.text(), expected);
        }
    }
    // Only the unknown id is tried here, because destroying the already destroyed one succeeds and
    // repeats its first result.
    auto unknown = loop.run(runtime()->destroy(never));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "invalid configuration: unknown active sandbox " + never.hyphenated());
}

// More launches than boot slots: the next runner starts only once a boot has ended, and the
// wait does not eat into its boot time-out.
TEST_F(RuntimeServiceTest, LaunchesBeyondTheBootSlotsBootOneAfterAnother) {
    boot_slots = 1;
    // The second launch waits about two seconds for the slot and then boots for two. If the wait
    // counted, it would need four seconds against a limit of three and fail.
    config.guest.boot_timeout = 3s;
    script("listen-late=2000");  // each boot takes two seconds
    // Both launches are spawned before either result is awaited, so that they compete for the
    // slot. Running them one after the other through loop.run would not test the limit.
    auto first = asio::co_spawn(loop.io(), runtime()->launch(request_for("ws-a")), asio::use_future);
    auto second = asio::co_spawn(loop.io(), runtime()->launch(request_for("ws-b")), asio::use_future);
    auto a = first.get(), b = second.get();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    const auto launched = backend->launched_at_ms();
    ASSERT_EQ(launched.size(), 2u);
    // Which launch gets the slot first is not fixed, so the two summaries are put in order by the
    // time their sandboxes became ready.
    const auto& [earlier, later] =
        a->started_at_ms <= b->started_at_ms ? std::pair(*a, *b) : std::pair(*b, *a);
    // The later runner must start no earlier than the moment the first sandbox was ready, and
    // before its own sandbox was.
    EXPECT_GE(std::max(launched[0], launched[1]), earlier.started_at_ms);
    EXPECT_LE(std::max(launched[0], launched[1]), later.started_at_ms);
}

TEST_F(RuntimeServiceTest, OneExecAtATimeAndTheSandboxTimeoutFillsIn) {
    auto request = request_for("ws-main");
    // Has to be in the launch request: the limit belongs to the sandbox and applies to an exec
    // that brings no time-out.
    request.limits.timeout_ms = 5000;
    auto summary = loop.run(runtime()->launch(request));
    ASSERT_TRUE(summary) << summary.error().text();
    const Uuid id = summary->sandbox_id;

    auto first = loop.run(runtime()->exec(id, shell_command("echo first")));
    ASSERT_TRUE(first);
    // The permit travels with the stream, so what matters for the next exec is how long the caller
    // keeps the stream, not how long the command runs.
    EXPECT_TRUE(first->holds_permit());
    // Refused while the first stream is held, even after its command has finished in the guest
    // (its exit event has been taken from the stream).
    const auto finished = read_to_exit(*first);
    EXPECT_EQ(finished.out, "first\n");
    ASSERT_EQ(finished.exits.size(), 1u);
    auto second = loop.run(runtime()->exec(id, shell_command("echo second")));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), HostError::Kind::Conflict);
    EXPECT_EQ(second.error().text(), "conflict: parallel exec is not supported for a running BOX");
    // Everything up to the exit was read already, so no output is left. Moving the stream into
    // drain is what ends it and frees the permit.
    EXPECT_EQ(drain(std::move(*first)).out, "");

    // The stream is gone: the next exec runs, with the sandbox's time-out or its own.
    EXPECT_EQ(run_exec(id, shell_command("echo $FAKE_TIMEOUT_MS")).out, "5000\n");
    // An exec's own time-out wins over the sandbox's: 777 arrives in the guest and not 5000.
    EXPECT_EQ(run_exec(id, shell_command("echo $FAKE_TIMEOUT_MS", 777)).out, "777\n");
}

TEST_F(RuntimeServiceTest, GuestDisconnectInTheMiddleOfAnExecEndsItKilled) {
    auto summary = launch_ok();
    guest_rpc::GuestExecRequest request;
    // A program name the fake runner treats as an order: it sends some output and then drops the
    // connection.
    request.program = "__disconnect__";
    auto outcome = run_exec(summary.sandbox_id, request);
    // Output that arrived before the break is still delivered. The reason follows on the error
    // stream, and the stream closes with one killed exit, so a reader that waits for an exit does
    // not hang.
    EXPECT_EQ(outcome.out, "part");
    EXPECT_NE(outcome.err.find("guest RPC connection closed"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.exits, std::vector<ExecStatus>{ExecStatus::killed()});
    EXPECT_TRUE(outcome.ended);

    // With the connection gone, guest requests fail with the reader's final text, and destroy
    // still stops the VM (the runner does not power off by itself: it is killed).
    auto listed = loop.run(runtime()->list_files(summary.sandbox_id, "/workspace"));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), "protocol error: guest RPC connection closed");
    ASSERT_TRUE(loop.run(runtime()->destroy(summary.sandbox_id)));
    EXPECT_TRUE(backend->instances().at(0)->state()->ended);
    EXPECT_TRUE(backend->instances().at(0)->state()->killed);
}

TEST_F(RuntimeServiceTest, InteractiveShell) {
    auto summary = launch_ok();
    guest_rpc::GuestShellRequest request;
    request.program = "/bin/bash";
    auto shell = loop.run(runtime()->open_shell(summary.sandbox_id, request));
    ASSERT_TRUE(shell) << shell.error().text();
    // The driver is reached through the shell object, so this reference is good only while shell
    // exists.
    auto& driver = *shell->driver;
    ASSERT_TRUE(loop.run(driver.send_input(shell->session_id, bytes_of("ls\n"))));
    ASSERT_TRUE(loop.run(driver.resize(shell->session_id, 80, 24)));
    ASSERT_TRUE(loop.run(driver.send_input(shell->session_id, bytes_of("exit\n"))));
    // The fake shell sends its input back, and the resize shows up as output, so the order of the
    // events proves that input and resize arrived in the order they were sent. The "exit" line is
    // not sent back; it ends the session with code 0.
    std::vector<ShellEvent> expected = {shell_event::Output{bytes_of("ls\n")},
                                        shell_event::Output{bytes_of("resized 80x24\n")},
                                        shell_event::Exit{0}};
    for (const auto& want : expected) {
        auto got = loop.run(shell->events.recv());
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want);
    }
    // After the exit event the stream ends, as an exec stream does.
    EXPECT_FALSE(loop.run(shell->events.recv()));

    // Shells are not limited to one, and an exec can run beside them.
    auto other = loop.run(runtime()->open_shell(summary.sandbox_id, request));
    ASSERT_TRUE(other);
    EXPECT_NE(other->session_id, shell->session_id);
    EXPECT_EQ(run_exec(summary.sandbox_id, shell_command("echo beside")).out, "beside\n");
}

// The guest's answer to an open request has to belong to the session that was asked for. If it
// does not, the caller gets a protocol error instead of a shell joined to the wrong session.
TEST_F(RuntimeServiceTest, ShellOpenedForAnotherSessionIsRefused) {
    script("wrong-session");
    auto summary = launch_ok();
    auto shell = loop.run(runtime()->open_shell(summary.sandbox_id, guest_rpc::GuestShellRequest{}));
    ASSERT_FALSE(shell);
    EXPECT_EQ(shell.error().text(), "protocol error: guest returned an unexpected shell response");
}

TEST_F(RuntimeServiceTest, FileOperations) {
    auto summary = launch_ok();
    const Uuid id = summary.sandbox_id;
    // The directory dir does not exist yet; the final true asks for missing parents to be created.
    // The next write goes directly into the workspace and does without it.
    ASSERT_TRUE(loop.run(runtime()->write_file(id, "/workspace/dir/a.txt", bytes_of("hello world"), true)));
    EXPECT_EQ(read_file(guest_workspace / "dir" / "a.txt"), "hello world");
    // Empty content still has to create the file, with a length of zero.
    ASSERT_TRUE(loop.run(runtime()->write_file(id, "/workspace/empty", {}, false)));
    EXPECT_EQ(read_file(guest_workspace / "empty"), "");
    ASSERT_TRUE(loop.run(runtime()->make_dir(id, "/workspace/x/y", true)));
    EXPECT_TRUE(std::filesystem::is_directory(guest_workspace / "x" / "y"));

    auto listed = loop.run(runtime()->list_files(id, "/workspace"));
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> paths;
    for (const auto& node : *listed) paths.push_back(node.path);
    // The listing goes down into subdirectories, names directories as well as files, and gives
    // sorted paths relative to the workspace, without the leading /workspace.
    EXPECT_EQ(paths, (std::vector<std::string>{"dir", "dir/a.txt", "empty", "x", "x/y"}));
    auto empty_dir = loop.run(runtime()->list_files(id, "/workspace/x/y"));
    ASSERT_TRUE(empty_dir);
    // The listed directory itself is not an entry, so an empty one gives an empty list and not an
    // error.
    EXPECT_TRUE(empty_dir->empty());

    // The file has 11 bytes. A limit of 100 returns them all, while a limit of 5 returns "hello"
    // and sets truncated, so a cut read can be told from a short file.
    auto whole = loop.run(runtime()->read_file(id, "/workspace/dir/a.txt", 100));
    ASSERT_TRUE(whole);
    EXPECT_EQ(text_of(whole->data), "hello world");
    EXPECT_FALSE(whole->truncated);
    auto part = loop.run(runtime()->read_file(id, "/workspace/dir/a.txt", 5));
    ASSERT_TRUE(part);
    EXPECT_EQ(text_of(part->data), "hello");
    EXPECT_TRUE(part->truncated);

    auto missing = loop.run(runtime()->read_file(id, "/workspace/nope", 5));
    ASSERT_FALSE(missing);
    // A file error inside the guest reaches the caller as a protocol error that carries the
    // guest's own text.
    EXPECT_EQ(missing.error().text(), "protocol error: read /workspace/nope: No such file or directory");

    // Without the recursive flag a directory that still holds a file is refused. The recursive
    // removal just below then finds it still there and succeeds.
    auto not_empty = loop.run(runtime()->remove_path(id, "/workspace/dir", false));
    ASSERT_FALSE(not_empty);
    EXPECT_EQ(not_empty.error().kind(), HostError::Kind::Protocol);
    ASSERT_TRUE(loop.run(runtime()->remove_path(id, "/workspace/dir", true)));
    EXPECT_FALSE(std::filesystem::exists(guest_workspace / "dir"));

    auto stats = loop.run(runtime()->runtime_stats(id));
    ASSERT_TRUE(stats);
    EXPECT_EQ(*stats, (BoxRuntimeUsage{250, 42, 0, 3}));
    EXPECT_TRUE(loop.run(runtime()->sync_workspace(id)));
}

TEST_F(RuntimeServiceTest, CheckpointsRecordChangesSinceLaunchAndRestoreWaitsForTheStop) {
    // Written before the launch, so the three files are part of the first snapshot. One stays as
    // it is, one is changed and one is deleted, which covers the cases together with a file added
    // later.
    write_file(guest_workspace / "keep.txt", "same");
    write_file(guest_workspace / "mod.txt", "before");
    write_file(guest_workspace / "del.txt", "doomed");
    auto summary = launch_ok();
    const Uuid id = summary.sandbox_id;
    const auto root = config.state_dir / "checkpoints";

    auto first = loop.run(runtime()->checkpoint(id, std::string("baseline"), {{"k", "v"}}));
    ASSERT_TRUE(first) << first.error().text();
    // Files that were there at launch are not changes, so a checkpoint taken right away has none.
    // It has no source either, being the first in its lineage.
    EXPECT_TRUE(first->changes.empty());
    EXPECT_FALSE(first->source_checkpoint_id);
    EXPECT_EQ(first->summary.workspace_id, "ws-main");
    EXPECT_EQ(first->summary.name, "baseline");
    EXPECT_EQ(first->summary.metadata, (host::json::StringMap{{"k", "v"}}));
    EXPECT_TRUE(Uuid::parse(first->summary.checkpoint_id));

    EXPECT_TRUE(run_exec(id, shell_command("echo after > mod.txt; rm del.txt; echo new > new.txt")).exits ==
                std::vector<ExecStatus>{ExecStatus::success()});
    auto second = loop.run(runtime()->checkpoint(id, std::nullopt, {}));
    ASSERT_TRUE(second) << second.error().text();
    // Each new checkpoint names the previous head as its source.
    EXPECT_EQ(second->source_checkpoint_id, first->summary.checkpoint_id);
    // Sorted by path. A deleted entry has no file kind, since nothing is left to describe, and the
    // untouched keep.txt must not appear at all.
    std::vector<host::WorkspaceChange> expected = {
        {"del.txt", ChangeKind::Deleted, std::nullopt},
        {"mod.txt", ChangeKind::Modified, host::FileKind::File},
        {"new.txt", ChangeKind::Added, host::FileKind::File},
    };
    EXPECT_EQ(second->changes, expected);
    // The lineage stored both, the second is the head, and each holds a copy of the disk.
    auto head = loop.run(workspace::read_lineage_head(loop.pool(), root, "ws-main"));
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, second->summary.checkpoint_id);
    EXPECT_TRUE(std::filesystem::exists(
        workspace::checkpoint_disk_path(root, "ws-main", first->summary.checkpoint_id)));

    // The workspace disk is in use by the running sandbox, so a restore is refused. The check
    // after it shows that the refusal came before the rollback had removed the later checkpoint.
    auto attached = loop.run(runtime()->restore_checkpoint("ws-main", first->summary.checkpoint_id));
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().text(),
              "invalid configuration: workspace ws-main is currently attached to an active sandbox");
    EXPECT_TRUE(
        std::filesystem::exists(workspace::checkpoint_dir(root, "ws-main", second->summary.checkpoint_id)));

    auto destroyed = loop.run(runtime()->destroy(id));
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(destroyed->changes, expected);

    // The workspace is free by now, so the error is about the checkpoint id itself. The successful
    // restore that follows shows the lineage was left intact.
    auto unknown = loop.run(runtime()->restore_checkpoint("ws-main", "no-such-checkpoint"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "not found: unknown checkpoint no-such-checkpoint");
    // Restoring the older of two checkpoints cuts the lineage back to it, so the newer one is lost
    // and not kept as a side branch.
    auto restored = loop.run(runtime()->restore_checkpoint("ws-main", first->summary.checkpoint_id));
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(restored->summary, first->summary);
    // Rollback: the later checkpoint is gone and the restored one is the head.
    EXPECT_FALSE(
        std::filesystem::exists(workspace::checkpoint_dir(root, "ws-main", second->summary.checkpoint_id)));
    EXPECT_EQ(*loop.run(workspace::read_lineage_head(loop.pool(), root, "ws-main")),
              first->summary.checkpoint_id);
}

TEST_F(RuntimeServiceTest, CheckpointStopsWhenTheFirstSyncIsRefused) {
    // "nack=" makes the guest refuse the named request. Sync is an early step of a checkpoint, and
    // its refusal must end the whole operation with the guest's error.
    script("nack=sync_workspace");
    auto summary = launch_ok();
    auto made = loop.run(runtime()->checkpoint(summary.sandbox_id, std::nullopt, {}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "protocol error: scripted refusal of sync_workspace");
    // Either there is no head file, or the file names no checkpoint. The && reads the lineage only
    // if the file exists.
    EXPECT_FALSE(
        std::filesystem::exists(config.state_dir / "checkpoints" / "ws-main" / "head.json") &&
        loop.run(workspace::read_lineage_head(loop.pool(), config.state_dir / "checkpoints", "ws-main"))
            ->has_value());
}

TEST_F(RuntimeServiceTest, LaunchRefusals) {
    config.isolation_mode = host::IsolationMode::Secure;
    config.cgroup_parent = temp.path() / "cgroup";
    auto request = request_for("ws-net");
    // Networking alone is accepted; the next test launches with it in the default mode. Only the
    // combination with secure isolation is refused.
    request.limits.network_enabled = true;
    auto refused = loop.run(runtime()->launch(request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "invalid configuration: networking is unsupported in secure isolation mode");
    // The refusal comes before any work: no state directory was made and the backend was not asked
    // to launch.
    EXPECT_FALSE(std::filesystem::exists(config.state_dir));
    EXPECT_TRUE(backend->specs().empty());
}

TEST_F(RuntimeServiceTest, CompatModeWithNetworkingAndASecondLaunchOfTheWorkspace) {
    auto request = request_for("ws-main");
    request.limits.network_enabled = true;
    auto first = loop.run(runtime()->launch(request));
    ASSERT_TRUE(first) << first.error().text();
    auto second = loop.run(runtime()->launch(request_for("ws-main")));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(),
              "invalid configuration: workspace ws-main already has an active sandbox");
    // The second launch was turned away before it reached the backend, so only one spec was
    // recorded. The first sandbox still answers its guest requests afterwards.
    EXPECT_EQ(backend->specs().size(), 1u);
    EXPECT_TRUE(loop.run(runtime()->runtime_stats(first->sandbox_id)));
}

TEST_F(RuntimeServiceTest, RecycledRunRootIsMovedUnderTheNewId) {
    auto first = launch_ok();
    const auto old_paths = sandbox_paths_for(config.state_dir, first.sandbox_id);
    ASSERT_TRUE(loop.run(runtime()->destroy(first.sandbox_id)));
    // One file that should survive the move and one that must not get in the way. The stale file
    // would travel along to the new bridge.sock, and binding a unix socket fails where a path
    // already exists.
    write_file(old_paths.runtime_dir / "kernel.raw.page-aligned", "kept");
    write_file(old_paths.bridge_socket_path, "stale");
    EXPECT_EQ(registry->recycled_paths(), std::vector<SandboxPaths>{old_paths});

    auto second = launch_ok();
    const auto new_paths = sandbox_paths_for(config.state_dir, second.sandbox_id);
    // The directory was moved and not copied: the old root is gone while the kept file is found
    // under the new id.
    EXPECT_FALSE(std::filesystem::exists(old_paths.run_root));
    EXPECT_FALSE(std::filesystem::exists(old_paths.bridge_socket_path));
    EXPECT_EQ(read_file(new_paths.runtime_dir / "kernel.raw.page-aligned"), "kept");
    EXPECT_TRUE(registry->recycled_paths().empty());
    // The logs belong to the new run alone.
    EXPECT_EQ(read_file(new_paths.runner_log_path).find("guest powered off"), std::string::npos);
}

TEST_F(RuntimeServiceTest, GuestThatAnswersOnlyOnTheThirdConnectionIsReady) {
    script("ready-on=3");
    const auto before = host::unix_time_ms(std::chrono::system_clock::now());
    auto summary = launch_ok();
    // Two attempts of 750 ms went by before the third connection answered.
    EXPECT_GE(summary.started_at_ms, before + 1500);
}

TEST_F(RuntimeServiceTest, BridgeBoundButNotYetListeningIsRetried) {
    // For 400 ms the socket file exists but connecting to it is refused. Launch has to treat that
    // as not ready yet, not as a failed boot.
    script("listen-late=400");
    auto summary = launch_ok();
    EXPECT_EQ(summary.state, SandboxState::Running);
}

// One row of the table below: the label for the trace, the value of TAVROK_FAKE_GUEST with its
// orders separated by commas, and the complete error text expected.
struct DiagnosisCase {
    std::string name;
    std::string script;
    std::string expected;
};

TEST_F(RuntimeServiceTest, FailedGuestConnectIsExplainedFromTheLogs) {
    // The silent guest waits all of it; the runner must have made its bridge long before, even on a
    // loaded machine (a runner still starting when it ends is a different failure).
    config.guest.boot_timeout = 10s;
    // The rows fix the order in which the logs are used. The runner's last words explain the
    // failure when the console is empty, but a console line wins when both have something. In the
    // last row the guest would answer on connection 1000; at 750 ms an attempt, ten seconds allow
    // about 13.
    const std::vector<DiagnosisCase> cases = {
        {"runner", "exit-early=zerp_start_enter failed with -22",
         "backend failure: guest connect failed: zerp_start_enter failed with -22"},
        {"console first",
         "console=Kernel panic - not syncing: VFS,exit-early=zerp_start_enter failed with -22",
         "backend failure: guest connect failed: Kernel panic - not syncing: VFS"},
        {"silent guest", "ready-on=1000,console=booting quietly",
         "backend failure: guest connect failed: booting quietly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole list is assigned, so that the script of the previous row does not stay beside
        // the new one.
        backend->extra_environment = {"TAVROK_FAKE_WORKSPACE=" + guest_workspace.string(),
                                      "TAVROK_FAKE_GUEST=" + c.script};
        ::testing::internal::CaptureStderr();
        // The distance from the start of the vector is the row's index, which gives each row a
        // workspace of its own: ws-0, ws-1 and ws-2. It works because c is a reference into cases
        // and not a copy.
        auto launched = loop.run(runtime()->launch(request_for("ws-" + std::to_string(&c - cases.data()))));
        // The capture ends before the first ASSERT, which may leave the test. GoogleTest allows
        // only one stderr capture at a time, so one left open would break the next.
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().kind(), HostError::Kind::BackendFailure);
        EXPECT_EQ(launched.error().text(), c.expected);
        EXPECT_NE(log.find("] [runtime] guest connect failed sandbox_id="), std::string::npos) << log;
        EXPECT_NE(log.find("error=" + c.expected), std::string::npos) << log;
        EXPECT_NE(log.find("libzerp-runner log excerpt path="), std::string::npos) << log;
        EXPECT_NE(log.find("libzerp-runner | fake runner started"), std::string::npos) << log;
    }
    // Failed launches are not recorded as destroyed sandboxes either.
    EXPECT_TRUE(loop.run(runtime()->list_sandboxes(true))->empty());
}

TEST_F(RuntimeServiceTest, FailedBackendLaunchIsExplainedOnlyForItsTelltalePhrases) {
    // Each row has a log line, the error the backend returns and the text the caller should see.
    // The log line is the same in all three, so the error alone decides: it replaces the message
    // about a runner that exited before reporting its startup state, but neither another backend
    // failure nor an error of another kind.
    const std::vector<std::tuple<std::string, HostError, std::string>> cases = {
        {"panicked at src/vmm.rs",
         host::backend_failure_error("libzerp runner exited before reporting startup state"),
         "backend failure: backend launch failed: panicked at src/vmm.rs"},
        {"panicked at src/vmm.rs", host::backend_failure_error("something else"),
         "backend failure: something else"},
        {"panicked at src/vmm.rs", host::invalid_configuration_error("bad"), "invalid configuration: bad"},
    };
    int n = 0;
    for (const auto& [line, error, expected] : cases) {
        // Set anew for each row, because here the launch fails in the backend itself, before there
        // is a guest to connect to.
        backend->scripted_failure = std::make_pair(line, error);
        ::testing::internal::CaptureStderr();
        auto launched = loop.run(runtime()->launch(request_for("ws-b" + std::to_string(n++))));
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().text(), expected);
        EXPECT_NE(log.find("backend launch failed sandbox_id="), std::string::npos) << log;
        // The guest's console has nothing to offer at this stage, so the explanation in the first
        // row can only come from the runner's log.
        EXPECT_NE(log.find("guest-console log is empty path="), std::string::npos) << log;
        // A failed launch leaves its workspace free.
        EXPECT_FALSE(registry->workspace_attached("ws-b" + std::to_string(n - 1)));
    }
}

// A launch that fails after the backend started its runner stops that runner before it reports
// the failure, so no VM is left behind with the workspace image open.
TEST_F(RuntimeServiceTest, FailedGuestConnectStopsTheRunnerBeforeReporting) {
    config.guest.boot_timeout = 10s;  // long enough for the runner's bridge to appear under load
    script("ready-on=1000");
    auto launched = loop.run(runtime()->launch(request_for("ws-main")));
    ASSERT_FALSE(launched);
    // The guest printed nothing to its console, so the error falls back to the runner's log, where
    // the start line is what there is to quote. Its numbers are the limits set by request_for.
    EXPECT_EQ(launched.error().text(),
              "backend failure: guest connect failed: fake runner started cpu_cores=2 memory_mb=256");
    auto instance = backend->instances().at(0);
    // Read once and not polled: the runner must already have been stopped when launch returned its
    // error.
    EXPECT_EQ(instance->state()->stop_calls, 1);
    EXPECT_TRUE(instance->state()->ended);
    EXPECT_FALSE(process_alive(instance->pid()));
    EXPECT_FALSE(registry->workspace_attached("ws-main"));
}

TEST_F(RuntimeServiceTest, FailedBaselineSnapshotStopsTheRunnerAndEntersNothing) {
    // The guest answers and counts as ready, and only then refuses the first snapshot. This is the
    // latest point at which a launch can fail here, with a live runner to be stopped.
    script("nack=snapshot_workspace");
    ::testing::internal::CaptureStderr();
    auto launched = loop.run(runtime()->launch(request_for("ws-main")));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text(), "protocol error: scripted refusal of snapshot_workspace");
    // Proves that the launch got past the guest connection, so the error does come from the
    // snapshot.
    EXPECT_NE(log.find("sandbox ready sandbox_id="), std::string::npos);
    EXPECT_TRUE(loop.run(runtime()->list_sandboxes(true))->empty());
    EXPECT_TRUE(backend->instances().at(0)->state()->ended);
    EXPECT_FALSE(registry->workspace_attached("ws-main"));
}

// A destroy whose stop failed keeps the workspace busy until the runner has really ended.
TEST_F(RuntimeServiceTest, FailedStopKeepsTheWorkspaceBusyUntilTheRunnerEnds) {
    // Two things are needed to keep the runner alive: the guest ignores the shutdown request, and
    // the backend's stop reports a failure.
    script("keep-running");
    backend->fail_stop = true;
    auto summary = launch_ok();
    auto destroyed = loop.run(runtime()->destroy(summary.sandbox_id));
    ASSERT_FALSE(destroyed);
    EXPECT_EQ(destroyed.error().text(), "backend failure: scripted stop failure");
    // The sandbox leaves both lists although its destroy failed. Its run root is not recycled,
    // since the runner may still be using the files in it.
    EXPECT_TRUE(loop.run(runtime()->list_sandboxes(true))->empty());
    EXPECT_TRUE(registry->recycled_paths().empty());

    auto instance = backend->instances().at(0);
    ASSERT_TRUE(process_alive(instance->pid()));
    EXPECT_TRUE(registry->workspace_attached("ws-main"));
    auto second = loop.run(runtime()->launch(request_for("ws-main")));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(),
              "invalid configuration: workspace ws-main already has an active sandbox");
    // The checkpoint "any" does not exist, which would give a not-found error on a free workspace.
    // Getting an invalid configuration instead shows that the attachment is checked first.
    auto restore = loop.run(runtime()->restore_checkpoint("ws-main", "any"));
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error().kind(), HostError::Kind::InvalidConfiguration);

    ::kill(instance->pid(), SIGKILL);
    // The workspace is released by whatever waits for the runner's end, some time after the kill,
    // so the test polls for it.
    EXPECT_TRUE(eventually([&] { return !registry->workspace_attached("ws-main"); }));
    backend->fail_stop = false;
    // The same workspace can be launched again once the old runner is gone.
    EXPECT_TRUE(loop.run(runtime()->launch(request_for("ws-main"))));
}

TEST_F(RuntimeServiceTest, RuntimeStatsOfASilentGuestTimesOut) {
    // Must come before launch_ok, which creates the runtime with this value.
    step_timeout = 300ms;
    script("silent=runtime_stats");
    auto summary = launch_ok();
    const auto start = std::chrono::steady_clock::now();
    auto stats = loop.run(runtime()->runtime_stats(summary.sandbox_id));
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().kind(), HostError::Kind::Timeout);
    // Far above the 300 ms limit, to allow for a loaded machine, but low enough to catch a wait
    // that does not end by that limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The launch's first snapshot has no time-out of its own, but a guest that sends nothing for the
// silence limit fails the launch: the runner is stopped and the workspace is free again.
TEST_F(RuntimeServiceTest, AGuestSilentAtTheFirstSnapshotFailsTheLaunchAndFreesTheWorkspace) {
    config.guest.silence_limit = 500ms;
    script("silent=snapshot_workspace");
    // Started without waiting for it, so that the test can put its own 30-second bound on a launch
    // that might hang.
    auto launching = loop.start(runtime()->launch(request_for("ws-main")));
    if (launching.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the launch waits for the silent guest";
        ::kill(backend->instances().at(0)->pid(), SIGKILL);  // its connection ends, and the wait
    }
    auto launched = launching.get();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().kind(), HostError::Kind::Timeout);
    // Only the beginning and the part about the silence are compared; what stands between them is
    // left open.
    EXPECT_TRUE(launched.error().text().starts_with("timeout: guest RPC snapshot_workspace request "))
        << launched.error().text();
    EXPECT_NE(launched.error().text().find("the guest sent nothing for 500 ms"), std::string::npos);
    ASSERT_EQ(backend->instances().size(), 1u);
    EXPECT_TRUE(eventually([&] { return backend->instances().at(0)->state()->ended.load(); }));
    EXPECT_TRUE(eventually([&] { return !registry->workspace_attached("ws-main"); }));
    EXPECT_TRUE(loop.run(runtime()->list_sandboxes(false))->empty());

    // Drops the silence script. launch_ok uses ws-main by default, so this launches the very
    // workspace whose first launch failed.
    backend->extra_environment = {"TAVROK_FAKE_WORKSPACE=" + guest_workspace.string()};
    launch_ok();
}

// A checkpoint's sync and snapshot wait as long as the guest works, not for a silent one: the
// checkpoint fails and the sandbox goes on as after any failed guest exchange.
TEST_F(RuntimeServiceTest, AGuestSilentAtACheckpointFailsItAndTheSandboxGoesOn) {
    config.guest.silence_limit = 500ms;
    // The launch itself still works under this script, because only the sync request goes
    // unanswered. The silence limit therefore first matters at the checkpoint.
    script("silent=sync_workspace");
    const auto summary = launch_ok();
    // As with the silent launch, a future with a bound of its own keeps a hanging checkpoint from
    // blocking the whole test run.
    auto checkpointing = loop.start(runtime()->checkpoint(summary.sandbox_id, std::string("never"), {}));
    if (checkpointing.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the checkpoint waits for the silent guest";
        ::kill(backend->instances().at(0)->pid(), SIGKILL);
    }
    auto checkpoint = checkpointing.get();
    ASSERT_FALSE(checkpoint);
    EXPECT_EQ(checkpoint.error().kind(), HostError::Kind::Timeout);
    EXPECT_TRUE(checkpoint.error().text().starts_with("timeout: guest RPC sync_workspace request "))
        << checkpoint.error().text();
    auto listed = loop.run(runtime()->list_sandboxes(false));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().state, SandboxState::Running);
    // A new exec over the same sandbox shows that one request without an answer did not cost it
    // its guest connection.
    EXPECT_EQ(run_exec(summary.sandbox_id, shell_command("echo still here")).out, "still here\n");
}

TEST_F(RuntimeServiceTest, DestroyGoesOnPastSilentOrRefusingGuestSteps) {
    // Bounds the steps that get no answer. In the first script both sync and shutdown run into it,
    // so destroy takes at least twice this long.
    step_timeout = 300ms;
    // The two ways a guest step can fail: no answer, which ends in a time-out, and a refusal,
    // which comes back at once. Destroy must treat them alike, log the step and carry on.
    const std::vector<std::string> scripts = {
        "silent=sync_workspace,silent=shutdown",
        "nack=sync_workspace,nack=shutdown",
    };
    int n = 0;
    for (const auto& text : scripts) {
        SCOPED_TRACE(text);
        backend->extra_environment = {"TAVROK_FAKE_WORKSPACE=" + guest_workspace.string(),
                                      "TAVROK_FAKE_GUEST=" + text};
        auto summary = launch_ok("ws-d" + std::to_string(n++));
        ::testing::internal::CaptureStderr();
        auto destroyed = loop.run(runtime()->destroy(summary.sandbox_id));
        const std::string log = ::testing::internal::GetCapturedStderr();
        // A failed guest step does not make the destroy itself fail. Only the stop of the runner
        // decides that, as the test with the scripted stop failure shows.
        ASSERT_TRUE(destroyed) << destroyed.error().text();
        EXPECT_TRUE(destroyed->changes.empty());
        EXPECT_EQ(destroyed->summary.state, SandboxState::Stopped);
        EXPECT_NE(log.find("destroy step sync failed sandbox_id=" + summary.sandbox_id.hyphenated()),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("destroy step shutdown failed"), std::string::npos) << log;
        EXPECT_NE(log.find("destroyed sandbox_id=" + summary.sandbox_id.hyphenated()), std::string::npos);
        // The backend keeps the instances of both rounds, and the last one belongs to this round.
        auto instance = backend->instances().back();
        EXPECT_TRUE(instance->state()->ended);
        // Since the shutdown request had no effect, the runner had to be killed, unlike in a
        // normal destroy, where the guest powers off.
        EXPECT_TRUE(instance->state()->killed);
    }
}

// With the default pool size a destroyed sandbox leaves its run root behind for the next launch. A
// size of zero must turn this off, so the next launch starts with a new directory.
TEST_F(RuntimeServiceTest, WarmPoolOfZeroKeepsNoRunRoot) {
    config.warm_pool_size = 0;
    auto summary = launch_ok();
    ASSERT_TRUE(loop.run(runtime()->destroy(summary.sandbox_id)));
    EXPECT_TRUE(registry->recycled_paths().empty());
}

}  // namespace
}  // namespace tavrok::runtime

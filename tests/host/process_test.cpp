/*
 * Runs real programs through the child-process layer and checks the exit status, the captured text
 * or the exact text of an error. A test fills in a ProcessSpec and hands it either to run_process,
 * which waits for the child and returns its output, or to spawn_process, which returns a handle to
 * wait on, signal, detach or drop. Descriptors that a test opens stay the test's own to close.
 */
#include "host/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <sstream>

#include "support/run_task.hpp"

namespace tavrok::host {
namespace {

// Leaves stdin and the other fields at their defaults. The result is meant for run_process;
// spawn_process refuses a spec that captures.
ProcessSpec captured(std::string program, std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.stdout_stream = Stdio::capture();
    spec.stderr_stream = Stdio::capture();
    return spec;
}

using tavrok::test_support::run_task;

TEST(Process, CollectsBothStreamsAndTheExitStatus) {
    struct Case {
        std::string script;
        ExitStatus status;
        std::string out;
        std::string err;
    };
    // In the last case the shell signals itself, so the status carries SIGTERM and no exit code,
    // while the text written before the signal must still arrive.
    const Case cases[] = {
        {"echo out; echo err >&2", {0, std::nullopt}, "out\n", "err\n"},
        {"printf partial; exit 3", {3, std::nullopt}, "partial", ""},
        {"echo before >&2; kill -TERM $$", {std::nullopt, SIGTERM}, "", "before\n"},
    };
    for (const auto& c : cases) {
        auto output = run_process(captured("/bin/sh", {"-c", c.script}));
        ASSERT_TRUE(output) << output.error().text();
        EXPECT_EQ(output->status, c.status) << c.script;
        EXPECT_EQ(output->status.success(), c.status.exit_code == 0) << c.script;
        EXPECT_EQ(output->stdout_text, c.out) << c.script;
        EXPECT_EQ(output->stderr_text, c.err) << c.script;
    }
}

TEST(Process, ArgumentsReachTheProgramLiterallyWithoutAShell) {
    // printf repeats its format for each argument left, giving one bracketed line per argument,
    // the empty one included. A shell would have expanded $HOME and split at the semicolon.
    auto output = run_process(captured("printf", {"[%s]\n", "two words", "$HOME", "a;b", ""}));
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->stdout_text, "[two words]\n[$HOME]\n[a;b]\n[]\n");
}

TEST(Process, AGivenEnvironmentReplacesTheInheritedOne) {
    auto spec = captured("/usr/bin/env", {});
    spec.environment = std::vector<std::string>{"ONLY=this", "EMPTY="};
    auto output = run_process(spec);
    ASSERT_TRUE(output) << output.error().text();
    // env without arguments prints its whole environment, so an exact match shows that nothing
    // inherited slipped in and that an empty value is kept.
    EXPECT_EQ(output->stdout_text, "ONLY=this\nEMPTY=\n");
}

TEST(Process, AMissingProgramFailsToSpawnWithNoSuchFile) {
    // One name has no slash and must be looked up, the other is a path whose directory is missing.
    // Both must surface as a spawn error, not as a child that exited with a failure code.
    for (const std::string program : {"tavrok-no-such-program", "/nonexistent/dir/tool"}) {
        auto output = run_process(captured(program, {}));
        ASSERT_FALSE(output) << program;
        EXPECT_EQ(output.error().kind(), HostError::Kind::Io);
        EXPECT_EQ(output.error().as_io()->source.os_error(), ENOENT);
        EXPECT_EQ(output.error().text(), "spawning " + program + ": No such file or directory (os error 2)");
    }
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
    // Both outputs exceed the 64 KiB a Linux pipe holds by default, and the shell keeps both open
    // until it exits. Reading either stream to its end before touching the other would leave the
    // child blocked on a full pipe.
    auto output = run_process(captured(
        "/bin/sh", {"-c", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; echo done >&2"}));
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->stdout_text.size(), 1'000'000u);
    EXPECT_EQ(output->stderr_text.size(), 700'005u);
}

TEST(Process, ANewSessionIsLedByTheChild) {
    for (const NewSession session : {NewSession::No, NewSession::Yes}) {
        // Field 6 of the stat line is the session id, and $$ is the shell's own pid. A session
        // leader has the two equal.
        auto spec = captured("/bin/sh", {"-c", "echo $$; cut -d' ' -f6 /proc/$$/stat"});
        spec.new_session = session;
        auto output = run_process(spec);
        ASSERT_TRUE(output) << output.error().text();
        std::istringstream lines(output->stdout_text);
        std::string pid, sid;
        lines >> pid >> sid;
        EXPECT_EQ(pid == sid, session == NewSession::Yes) << pid << " " << sid;
        if (session == NewSession::No) {
            EXPECT_EQ(sid, std::to_string(::getsid(0)));
        }
    }
}

TEST(Process, StreamsCanGoToNullOrAGivenDescriptorAndKeptDescriptorsSurvive) {
    char path[] = "/tmp/tavrok-process-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    int pipe_fds[2];
    // Close-on-exec would shut the write end at the child's exec, so the child can write "kept"
    // only because keep_fds lists that descriptor.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);

    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "cat; echo to-file; echo to-null >&2; echo kept >&" + std::to_string(pipe_fds[1])};
    spec.stdin_stream = Stdio::null();
    spec.stdout_stream = Stdio::descriptor(file);
    spec.stderr_stream = Stdio::null();
    spec.keep_fds = {pipe_fds[1]};
    auto output = run_process(spec);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_TRUE(output->status.success());
    EXPECT_EQ(output->stdout_text, "");

    char buffer[64] = {};
    EXPECT_EQ(::pread(file, buffer, sizeof buffer - 1, 0), 8);
    EXPECT_STREQ(buffer, "to-file\n");
    char kept[64] = {};
    // The test's own write end is closed by now, so a child that wrote nothing would make this
    // read return 0 instead of hanging.
    EXPECT_EQ(::read(pipe_fds[0], kept, sizeof kept - 1), 5);
    EXPECT_STREQ(kept, "kept\n");
    ::close(pipe_fds[0]);
    ::close(file);
    ::unlink(path);
}

TEST(Process, OtherInheritableDescriptorsCanBeClosedInTheChild) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // A descriptor without close-on-exec, as a caller's shell hands one down.
    const int inheritable = ::dup(pipe_fds[1]);
    ASSERT_GE(inheritable, 3);
    ::close(pipe_fds[1]);
    struct Case {
        std::string_view name;
        OtherFds other_fds;
        bool child_writes;
    };
    const Case cases[] = {
        {"inherited", OtherFds::Inherit, true},
        {"closed", OtherFds::Close, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", "echo reached >&" + std::to_string(inheritable)};
        spec.stderr_stream = Stdio::null();
        spec.other_fds = c.other_fds;
        auto output = run_process(spec);
        ASSERT_TRUE(output) << output.error().text();
        // With the descriptor closed, the shell's redirection fails and so does the command, which
        // the exit status reports.
        EXPECT_EQ(output->status.success(), c.child_writes);
    }
    ::close(inheritable);
    // Every writer is gone now, so the read ends at the end of the pipe.
    std::string received;
    char buffer[64];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    EXPECT_EQ(received, "reached\n");
    ::close(pipe_fds[0]);

    // Kept descriptors and OtherFds::Close are requested together here, and the spawn is refused
    // with EINVAL.
    ProcessSpec both;
    both.program = "/bin/true";
    both.keep_fds = {0};
    both.other_fds = OtherFds::Close;
    auto refused = spawn_process(both);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "spawning /bin/true: Invalid argument (os error 22)");
}

TEST(Process, CaptureIsOnlyForRunProcess) {
    auto spec = captured("/bin/true", {});
    auto child = spawn_process(spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text(), "spawning /bin/true: Invalid argument (os error 22)");
}

TEST(Process, RunsOnTheBlockingPool) {
    asio::thread_pool pool(2);
    auto output = run_task(run_process(pool, captured("/bin/sh", {"-c", "echo pooled; exit 4"})));
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->status.exit_code, 4);
    EXPECT_EQ(output->stdout_text, "pooled\n");
}

TEST(Process, AnAwaitedChildEndsWithoutBlockingTheLoop) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "sleep 0.2; exit 7"};
    auto child = spawn_process(spec);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_GT(child->pid(), 0);

    asio::io_context io;
    int ticks = 0;
    std::optional<Result<ExitStatus>> status;
    // The completion handler and the ticking coroutine both run on the thread that calls io.run(),
    // so status needs no lock. It is the result and also the flag that stops the ticking, after
    // which run() is out of work and returns.
    asio::co_spawn(io, child->async_wait(),
                   [&](std::exception_ptr, Result<ExitStatus> s) { status.emplace(std::move(s)); });
    // The loop keeps serving other work while the child runs.
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!status) {
                ++ticks;
                timer.expires_after(std::chrono::milliseconds(10));
                co_await timer.async_wait(asio::use_awaitable);
            }
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(status && *status) << (status ? status->error().text() : "no status");
    EXPECT_EQ((*status)->exit_code, 7);
    // A 0.2 s sleep with 10 ms ticks allows about 20, so the bound leaves room for a slow machine.
    // A wait that blocked the loop would leave one or two.
    EXPECT_GT(ticks, 5);
    // Reaped: a second wait has no child left.
    auto again = child->wait();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "waiting for /bin/sh: No child processes (os error 10)");
}

TEST(Process, AChildNeverWaitedForIsKilledAndReaped) {
    ProcessSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    pid_t pid = 0;
    {
        auto child = spawn_process(spec);
        ASSERT_TRUE(child) << child.error().text();
        pid = child->pid();
        ASSERT_TRUE(child->signal(0));
    }
    // Neither running nor a zombie: the pid is gone.
    EXPECT_EQ(::kill(pid, 0), -1);
    // Signal 0 still succeeds on a zombie, so ESRCH means the child was reaped as well as killed.
    EXPECT_EQ(errno, ESRCH);
}

TEST(Process, ADetachedChildOutlivesItsHandle) {
    ProcessSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    pid_t pid = 0;
    {
        auto child = spawn_process(spec);
        ASSERT_TRUE(child) << child.error().text();
        pid = child->pid();
        child->detach();
        EXPECT_FALSE(child->signal(0).has_value());  // the handle no longer names it
    }
    // Detaching ends the handle's hold, but the process is still a child of this one, so the test
    // must kill and reap it itself.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace tavrok::host

// The guest agent driven by the daemon's own guest RPC client over a unix socket: both ends of
// the guest protocol as they meet in a running sandbox, with the bridge connect loop in front.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guest_rpc/client/client.hpp"
#include "host/records/file_records.hpp"
#include "support/agent_process.hpp"
#include "support/bytes.hpp"
#include "support/guest_exec.hpp"
#include "support/temp_dir.hpp"

namespace tavrok::guest_rpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tavrok::test_support::bytes_of;
// The iterator-pair constructor copies each byte as it is, so zero bytes and invalid UTF-8
// survive, and an empty vector gives an empty string.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// GoogleTest builds a new fixture object for each test, so no test sees the agent, the client or
// the workspace files of another.
class AgentThroughClientTest : public test_support::GuestRpcClientTest {
protected:
    AgentThroughClientTest() : GuestRpcClientTest(60s) {}

    // The order matters: the workspace directory has to exist before the agent is started on it,
    // and the client connects last because the agent is the one that serves the socket. A failed
    // ASSERT here ends SetUp, and GoogleTest then skips the test body.
    void SetUp() override {
        root_ = temp_.path();
        workspace_ = root_ / "workspace";
        fs::create_directory(workspace_);
        socket_ = root_ / "agent.sock";

        agent_.emplace(TAVROK_GUEST_AGENT_PROGRAM, socket_, workspace_, /*drop_privileges=*/false);
        ASSERT_GT(agent_->pid(), 0);
        connect_client(socket_);
    }

    // Builds a request that runs the script through `bash -c`. The working directory is the guest
    // path; the agent maps it to workspace_, so a script sees the host directory in $PWD. Without
    // timeout_ms the request carries no time limit, and GREETING is set so that a script can show
    // that the environment arrived.
    static GuestExecRequest bash(std::string script, std::optional<std::uint64_t> timeout_ms = std::nullopt) {
        return GuestExecRequest{.program = "bash",
                                .args = {"-c", std::move(script)},
                                .env = {{"GREETING", "hello"}},
                                .cwd = "/workspace",
                                .timeout_ms = timeout_ms,
                                .kill_grace_ms = 0};
    }

    // The socket path is built below this directory and has to fit the path field of a unix socket
    // address, 108 bytes on Linux. Declared before agent_, this member is destroyed after it, so
    // the directory object outlives the agent that works in it.
    test_support::TempDir temp_{"tavrok-agent-client", test_support::kSocketParent};
    fs::path root_, workspace_, socket_;
    // Empty until SetUp has worked out the paths that the agent is started with.
    std::optional<test_support::AgentProcess> agent_;
};

TEST_F(AgentThroughClientTest, ExecOutcomesReachTheClientQueueInOrder) {
    struct Case {
        std::string name;
        GuestExecRequest request;
        std::string stdout_text;
        std::string stderr_text;
        host::ExecStatus status;
    };
    // Each case ends its command in a different way. The time-out case allows 300 ms for a 30 s
    // sleep, and the text printed before the limit must still arrive. `kill -9 $$` makes the shell
    // kill itself. A program that cannot start is reported as exit code 127, the code shells use
    // for a command they cannot find, and not as a failed call.
    const std::vector<Case> cases{
        {"exit code and both streams", bash("echo \"$GREETING\"; echo oops >&2; echo \"$PWD\"; exit 3"),
         "hello\n" + workspace_.string() + "\n", "oops\n", host::ExecStatus::exit_code(3)},
        {"success", bash("printf abc"), "abc", "", host::ExecStatus::success()},
        {"time-out", bash("echo started; sleep 30", 300), "started\n", "", host::ExecStatus::timeout()},
        {"killed by a signal", bash("kill -9 $$"), "", "", host::ExecStatus::killed()},
        {"program that cannot start",
         GuestExecRequest{.program = "/no/such/program",
                          .args = {},
                          .env = {},
                          .cwd = "/workspace",
                          .timeout_ms = std::nullopt,
                          .kill_grace_ms = 0},
         "", "", host::ExecStatus::exit_code(127)},
    };
    // The cases share one client and one agent, so something left over from one exec would disturb
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gathered = run_exec(c.request);
        EXPECT_EQ(gathered.error, "");
        EXPECT_EQ(gathered.stdout_text, c.stdout_text);
        // The error text for this case is not fixed word for word; it only has to name the program
        // that failed, so stderr_text in the table goes unused here.
        if (c.name == "program that cannot start") {
            EXPECT_NE(gathered.stderr_text.find("/no/such/program"), std::string::npos)
                << gathered.stderr_text;
        } else {
            EXPECT_EQ(gathered.stderr_text, c.stderr_text);
        }
        // An ASSERT, because the next line dereferences the optional. It leaves the whole test, so
        // later cases do not run after an exec without a status.
        ASSERT_TRUE(gathered.status.has_value());
        EXPECT_EQ(*gathered.status, c.status);
    }
    // Nothing stays registered once the execs have ended.
    EXPECT_EQ(client().waiter_counts(), GuestRpcClient::WaiterCounts{});
}

// The guest kernel takes at most 131071 bytes as one argument; a longer command reaches the shell
// through a file that it removes before it runs the command.
TEST_F(AgentThroughClientTest, ShellCommandsOfAnyLengthRunAndLeaveNoFileBehind) {
    // Looks in the host's own /tmp, since the agent under test runs as an ordinary process on this
    // host and shares its file system.
    auto command_files = [] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator("/tmp"))
            count += entry.path().filename().string().starts_with(".tavrok-command-") ? 1 : 0;
        return count;
    };
    // The count is compared with this starting value and not with zero, so files left by an
    // earlier run do not fail the test.
    const std::size_t files_before = command_files();
    // The longest command that still fits into one argument, the first that does not because the
    // kernel also counts the closing zero byte, and one of 4194304 bytes, far past the limit.
    for (const std::size_t length : {std::size_t{131071}, std::size_t{131072}, std::size_t{4} << 20}) {
        SCOPED_TRACE(length);
        // The here-document carries the filler inside the command itself, and the quoted END keeps
        // the shell from expanding it. The exit in the tail is reached only if the end of the
        // command arrived too.
        const std::string head = "cat <<'END' | wc -c\n", tail = "\nEND\nexit 7";
        // Head and tail take 20 and 11 bytes, so a command of 131071 bytes holds 131040 bytes of
        // filler.
        const std::size_t body = length - head.size() - tail.size();
        auto gathered = run_exec(bash(head + std::string(body, 'x') + tail));
        EXPECT_EQ(gathered.error, "");
        // The here-document also passes on the line feed that ends the filler line, hence the one
        // extra: 131041 for the shortest command.
        EXPECT_EQ(gathered.stdout_text, std::to_string(body + 1) + "\n");
        EXPECT_EQ(gathered.stderr_text, "");
        ASSERT_TRUE(gathered.status.has_value());
        EXPECT_EQ(*gathered.status, host::ExecStatus::exit_code(7));
    }
    EXPECT_EQ(command_files(), files_before);
}

// Standard output and standard error are separate streams, so their relative order can be observed
// only when the writes lie apart in time. The 50 ms pauses provide that gap and keep each echo in
// a chunk of its own, which the comparison of six alternating entries needs.
TEST_F(AgentThroughClientTest, InterleavedOutputKeepsItsStreamOrder) {
    auto gathered = run_exec(bash("for i in 1 2 3; do echo o$i; sleep 0.05; echo e$i >&2; sleep 0.05; done"));
    EXPECT_EQ(gathered.stdout_text, "o1\no2\no3\n");
    EXPECT_EQ(gathered.stderr_text, "e1\ne2\ne3\n");
    const std::vector<host::ExecStream> alternating{host::ExecStream::Stdout, host::ExecStream::Stderr,
                                                    host::ExecStream::Stdout, host::ExecStream::Stderr,
                                                    host::ExecStream::Stdout, host::ExecStream::Stderr};
    EXPECT_EQ(gathered.order, alternating);
}

TEST_F(AgentThroughClientTest, PythonRunsWhenTheHostHasIt) {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed on this host";
    // The time limit of 20 s ends a hanging interpreter. Exit code 4 and the computed 42 show that
    // the code really ran and that its own code came back.
    GuestExecRequest request{.program = "python3",
                             .args = {"-c", "import json,sys; print(json.dumps({'n': 6*7})); sys.exit(4)"},
                             .env = {},
                             .cwd = "/workspace",
                             .timeout_ms = 20000,
                             .kill_grace_ms = 0};
    auto gathered = run_exec(request);
    EXPECT_EQ(gathered.stdout_text, "{\"n\": 42}\n");
    ASSERT_TRUE(gathered.status.has_value());
    EXPECT_EQ(*gathered.status, host::ExecStatus::exit_code(4));
}

TEST_F(AgentThroughClientTest, ShellThroughTheDriverTakesInputAndResizeAndReportsItsCode) {
    struct ShellRun {
        std::string output;
        std::optional<std::int32_t> code;
        std::string error;
    };
    // The client is a parameter and not a capture: a coroutine keeps its parameters in its frame
    // across suspensions, while captures stay in the lambda object.
    auto body = [](GuestRpcClient client) -> host::Task<ShellRun> {
        ShellRun result;
        auto spec = default_shell_spec();
        auto opened = co_await client.open_shell(std::move(spec), std::chrono::seconds(60));
        if (!opened) {
            result.error = opened.error().text();
            co_return result;
        }
        auto session = opened->session_id;
        auto driver = opened->driver;
        // Resized before the input is sent, so that `stty size` reports the new size. The call
        // takes columns and then rows, while stty prints rows first: 101 and 33 come back as "33
        // 101".
        auto resized = co_await driver->resize(session, 101, 33);
        // A terminal echoes what is typed, so the sum is sent unevaluated: 42 cannot come from the
        // echo of `$((6*7))`, only from the shell working it out.
        auto input = bytes_of("stty size; echo $((6*7)); exit 6\n");
        auto sent = co_await driver->send_input(session, std::move(input));
        if (!resized || !sent) {
            result.error = "driver call failed";
            co_return result;
        }
        // Runs until the event channel is finished and does not stop at the exit event, so output
        // that is delivered around the exit is gathered as well.
        while (auto event = co_await opened->events.recv()) {
            if (auto* output = std::get_if<shell_event::Output>(&*event)) {
                result.output += text_of(output->data);
            } else {
                // Anything that is not output has to be the exit; std::get throws on another kind
                // of event instead of passing over it.
                result.code = std::get<shell_event::Exit>(*event).code;
            }
        }
        co_return result;
    };
    auto shell = run(body(client()));
    ASSERT_EQ(shell.error, "");
    // Searched and not compared whole, because terminal output also holds prompts and the echoed
    // input.
    EXPECT_NE(shell.output.find("33 101"), std::string::npos) << shell.output;
    EXPECT_NE(shell.output.find("42"), std::string::npos) << shell.output;
    ASSERT_TRUE(shell.code.has_value());
    EXPECT_EQ(*shell.code, 6);
}

TEST_F(AgentThroughClientTest, FileOperationsAndSnapshotsAgreeWithTheWorkspace) {
    // These files are written directly on the host before the first snapshot. Each temporary
    // stream closes at the end of its statement, so the content is in the file before the agent
    // reads it.
    std::ofstream(workspace_ / "keep.txt") << "same\n";
    // "before" and "after!" are both six bytes long, so a comparison of sizes alone would miss
    // this edit.
    std::ofstream(workspace_ / "edit.txt") << "before";
    std::ofstream(workspace_ / "gone.txt") << "bye";

    // Carries the results out of the coroutine. GoogleTest's ASSERT macros contain a plain return,
    // which a coroutine may not have, so the checks are made in the test body after the run.
    struct Observed {
        std::string failure;
        std::vector<host::WorkspaceChange> changes;
        std::string read_back;
        bool truncated = false;
        std::vector<FileNode> listed;
        std::string list_of_file_error;
        std::uint32_t processes = 0;
    };
    auto body = [](GuestRpcClient client) -> host::Task<Observed> {
        Observed seen;
        auto fail = [&](std::string step, const host::HostError& error) {
            seen.failure = step + ": " + error.text();
        };
        // The baseline has to come before the first change, since the later comparison reports
        // only what differs between the two snapshots.
        auto before = co_await client.guest_snapshot_workspace();
        if (!before) {
            fail("baseline", before.error());
            co_return seen;
        }
        auto nested = bytes_of("nested\n");
        auto edited = bytes_of("after!");
        // With create_parents set, this single write also creates `new` and `new/dir`, which is
        // why the expected changes list three additions for it.
        if (auto r = co_await client.write_file("/workspace/new/dir/file.txt", std::move(nested), true); !r) {
            fail("write nested", r.error());
            co_return seen;
        }
        if (auto r = co_await client.write_file("/workspace/edit.txt", std::move(edited), false); !r) {
            fail("write edit", r.error());
            co_return seen;
        }
        if (auto r = co_await client.make_dir("/workspace/empty", false); !r) {
            fail("mkdir", r.error());
            co_return seen;
        }
        if (auto r = co_await client.remove_path("/workspace/gone.txt", false); !r) {
            fail("remove", r.error());
            co_return seen;
        }
        if (auto r = co_await client.guest_sync_workspace(); !r) {
            fail("sync", r.error());
            co_return seen;
        }
        auto after = co_await client.guest_snapshot_workspace();
        if (!after) {
            fail("snapshot", after.error());
            co_return seen;
        }
        seen.changes = host::diff_workspace_snapshots(*before, *after);

        // The file holds seven bytes and the limit is three, so the read gives "nes" and reports
        // itself as truncated.
        auto read = co_await client.read_file("/workspace/new/dir/file.txt", 3);
        if (!read) {
            fail("read", read.error());
            co_return seen;
        }
        seen.read_back = text_of(read->data);
        seen.truncated = read->truncated;

        auto listed = co_await client.list_files("/workspace/new");
        if (!listed) {
            fail("list", listed.error());
            co_return seen;
        }
        seen.listed = std::move(*listed);
        // Listing a regular file is meant to fail, so the error is kept as a result and does not
        // end the run. If the call succeeded, the string would stay empty and the searches below
        // would fail.
        auto of_file = co_await client.list_files("/workspace/keep.txt");
        if (!of_file) seen.list_of_file_error = of_file.error().text();

        auto stats = co_await client.runtime_stats(std::chrono::seconds(60));
        if (!stats) {
            fail("stats", stats.error());
            co_return seen;
        }
        seen.processes = stats->process_count;
        co_return seen;
    };
    auto seen = run(body(client()));
    ASSERT_EQ(seen.failure, "");

    using host::ChangeKind;
    using host::FileKind;
    // The changes are expected in path order. keep.txt is missing from the list because it was not
    // touched, and a deleted entry has no kind afterwards.
    const std::vector<host::WorkspaceChange> expected{
        {.path = "edit.txt", .kind = ChangeKind::Modified, .kind_after = FileKind::File},
        {.path = "empty", .kind = ChangeKind::Added, .kind_after = FileKind::Directory},
        {.path = "gone.txt", .kind = ChangeKind::Deleted, .kind_after = std::nullopt},
        {.path = "new", .kind = ChangeKind::Added, .kind_after = FileKind::Directory},
        {.path = "new/dir", .kind = ChangeKind::Added, .kind_after = FileKind::Directory},
        {.path = "new/dir/file.txt", .kind = ChangeKind::Added, .kind_after = FileKind::File},
    };
    EXPECT_EQ(seen.changes, expected);
    EXPECT_EQ(seen.read_back, "nes");
    EXPECT_TRUE(seen.truncated);
    // The size is asserted first because the next lines index the vector. The paths are relative
    // to the workspace and not to the listed directory, which is not an entry itself.
    ASSERT_EQ(seen.listed.size(), 2u);
    EXPECT_EQ(seen.listed[0].path, "new/dir");
    EXPECT_EQ(seen.listed[1].path, "new/dir/file.txt");
    EXPECT_NE(seen.list_of_file_error.find("reading workspace directory"), std::string::npos)
        << seen.list_of_file_error;
    EXPECT_NE(seen.list_of_file_error.find("Not a directory (os error 20)"), std::string::npos)
        << seen.list_of_file_error;
    EXPECT_GT(seen.processes, 0u);

    // Reads the file on the host, past the agent, to show that the write reached the real
    // workspace.
    std::ifstream edited(workspace_ / "edit.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(edited), {}), "after!");
}

TEST_F(AgentThroughClientTest, SixteenMebibyteFileRoundTripsAndLaterRequestsStillAnswer) {
    std::vector<std::uint8_t> data(16u << 20);
    // The bytes run 0, 16, 32, 49 and so on and repeat only after 2048 of them, so most shifted or
    // lost pieces change the content, while each run uses the same data.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 131) >> 3);
    auto body = [](GuestRpcClient client, std::vector<std::uint8_t> data) -> host::Task<std::string> {
        // The copy must be made before data is moved into the write request.
        const auto expected = data;
        auto written = co_await client.write_file("/workspace/big.bin", std::move(data), false);
        if (!written) co_return "write: " + written.error().text();
        // The limit equals the file size exactly, the edge at which a complete read must not be
        // called truncated.
        auto read = co_await client.read_file("/workspace/big.bin", 16u << 20);
        if (!read) co_return "read: " + read.error().text();
        if (read->data != expected) co_return "content differs";
        if (read->truncated) co_return "reported as truncated";
        // One more request on the same client shows that the connection is still in step after two
        // very large messages.
        auto pinged = co_await client.guest_sync_workspace();
        if (!pinged) co_return "sync: " + pinged.error().text();
        co_return "ok";
    };
    EXPECT_EQ(run(body(client(), std::move(data))), "ok");
}

}  // namespace
}  // namespace tavrok::guest_rpc

// `tavrok box ...` end to end: the driver process against a real daemon whose BOXes run on fake
// runners, against a scripted BOX API peer where the daemon's answer must be chosen exactly,
// through a proxy that cuts a stop's connection, and on pseudo-terminals.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/credentials.hpp"
#include "box_api/server/harness.hpp"
#include "host/base64.hpp"
#include "tavrok/e2e_box/peers.hpp"
#include "tavrok/shell.hpp"

extern char** environ;

namespace tavrok::cli {
namespace {

namespace fs = std::filesystem;
namespace ts = box_api::server::testing_support;
namespace tc = testing_support;
namespace br = protocol::box_request;
namespace bresp = protocol::box_response;
namespace bev = protocol::box_event;
using namespace std::chrono_literals;
using host::Uuid;

// The outcome of one finished process. `status` holds the exit code, or 128 plus the signal number
// when a signal ended it, so 137 can mean either an exit with 137 or a SIGKILL.
struct ProcessRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Spawns `program` with `args` in a session of its own (no controlling terminal), `input` on a
// pipe as standard input (or /dev/null), and its outputs captured in files.
ProcessRun run_process(const fs::path& dir, const std::string& program, std::vector<std::string> args,
                       const std::vector<std::string>& environment,
                       std::optional<std::string> input = std::nullopt) {
    // Output goes to files rather than pipes, so the child cannot block on a full pipe while this
    // function is still feeding its input or waiting for it. The names are fixed and truncated on
    // each run, so two runs must not share `dir` at the same time.
    const fs::path out_path = dir / "run.out";
    const fs::path err_path = dir / "run.err";
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
        // Close-on-exec keeps both pipe ends out of the child except for the copy that dup2 puts
        // on descriptor 0. If the child inherited the write end, it would hold its own input open
        // and never see the end of it.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // posix_spawn takes arrays of mutable pointers ended by null. They point into `args` and
    // `env`, which are this function's own copies and must not be changed or resized until the
    // spawn has returned.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not through errno, hence the comparison with 0
    // below.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(spawned, 0);
    if (input) {
        ::close(fds[0]);
        // A write may take only part of the data: a pipe holds 64 KiB by default on Linux, and
        // some tests send 300,000 bytes, so the loop goes on from where the last write ended.
        // Closing the write end afterwards is what gives the child its end of input.
        std::string_view rest = *input;
        while (!rest.empty()) {
            const ssize_t n = ::write(fds[1], rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fds[1]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ProcessRun run;
    // Examples: an exit with 3 gives 3, and an end by signal 9 gives 128 + 9 = 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The files are read only after waitpid, when the child has written all it will write.
    run.out = ts::read_file(out_path);
    run.err = ts::read_file(err_path);
    return run;
}

// Builds the whole environment of a child. Only the configuration path and three variables are
// passed on, so other settings of the machine that runs the tests cannot change a result; a
// variable that is not set is left out rather than passed empty.
std::vector<std::string> base_environment(const fs::path& config) {
    std::vector<std::string> environment = {"TAVROK_CONFIG=" + config.string()};
    for (const char* keep : {"PATH", "HOME", "LANG"}) {
        if (const char* value = std::getenv(keep)) environment.push_back(fmt::format("{}={}", keep, value));
    }
    return environment;
}

// Writes the configuration a driver will read, through the same save function as the product, so a
// test does not depend on the file's format. The assertion leaves only this helper: after a
// failure the caller goes on and its driver run then fails as well.
void write_config(const fs::path& path, const Uuid& admin, const std::string& token, std::uint16_t port) {
    host::UserConfig config;
    config.version = 1;
    config.admin_uuid = admin;
    config.admin_token = token;
    config.endpoint = fmt::format("ws://127.0.0.1:{}", port);
    auto saved = auth::save_user_config(path, config);
    ASSERT_TRUE(saved) << saved.error().text();
}

// A real daemon (fake runners for VMs, one shared directory as every BOX's workspace) and a user
// configuration for its admin.
class BoxE2E : public ::testing::Test {
protected:
    // The member initialisers use `scratch_` before the body runs, which works because it is
    // declared first. The daemon receives the workspace path in its environment, and the directory
    // itself is made here, before any test starts a BOX in it.
    BoxE2E()
        : workspace_(scratch_.path() / "workspace"),
          daemon_({{"TAVROK_FAKE_WORKSPACE", (scratch_.path() / "workspace").string()}}),
          config_(scratch_.path() / "config.json") {
        fs::create_directories(workspace_);
        write_config(config_, daemon_.admin.uuid, daemon_.admin.token, daemon_.daemon->port());
    }
    // A daemon that shuts down destroys its sandboxes; a killed one would leave their runners.
    ~BoxE2E() override {
        // An exception that left a destructor would terminate the test program, so a daemon that
        // is already gone or refuses the request is passed over. Waiting for the exit keeps
        // `scratch_`, which holds the workspace, in place until the daemon has finished with it.
        try {
            auto admin = daemon_.admin_client();
            admin->request(ts::request_json("shutdown_daemon", "bye"));
            daemon_.daemon->wait_exit(60s);
        } catch (const std::exception&) {
        }
    }

    // Runs the driver once, as a new process with a new connection, and returns when it has
    // exited. `config` replaces the fixture's own configuration, which is how the stop tests lead
    // a driver through a proxy.
    ProcessRun tavrok(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                      std::optional<fs::path> config = std::nullopt) {
        return run_process(scratch_.path(), TAVROK_BOX_DRIVER_PATH, std::move(args),
                           base_environment(config.value_or(config_)), std::move(input));
    }

    // The helpers that make and read BOXes talk to the daemon over an admin client of their own. A
    // test can thus prepare and check the daemon's state without relying on the commands it is
    // testing.
    host::BoxRecord new_box() {
        auto admin = daemon_.admin_client();
        return daemon_.new_box(*admin);
    }
    host::BoxRecord started_box() {
        auto admin = daemon_.admin_client();
        auto record = daemon_.new_box(*admin);
        return daemon_.start_box(*admin, record.box_id);
    }
    // Asks the daemon for the record as it is now. A reply of another kind makes std::get throw,
    // which fails the test instead of yielding a made-up record.
    host::BoxRecord get_box(const Uuid& box_id) {
        auto admin = daemon_.admin_client();
        auto reply = admin->ok(ts::box_request_json("get_box", "g", box_id));
        return std::get<bresp::Box>(reply).record;
    }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse, so the scratch directory exists before the daemon is given a path in it and
    // outlives the daemon object.
    ts::TempDir scratch_;
    fs::path workspace_;
    ts::DaemonFixture daemon_;
    fs::path config_;
};

// Text without a newline is returned whole, since find then gives npos and substr takes
// everything.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Follows one BOX through its life, each step in a new driver process. The id is taken from the
// output of `new` and handed to the later commands, so a wrong id printed there makes the steps
// after it fail.
TEST_F(BoxE2E, LifecycleCommandsPrintTheirViewsAndExitZero) {
    auto created = tavrok({"box", "new"});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(first_line(created.out), "BOX created");
    const std::regex id_form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(created.out, found, id_form)) << created.out;
    const std::string id = found.str();

    auto listed = tavrok({"box", "list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(id), std::string::npos) << listed.out;

    auto started = tavrok({"box", "start", id});
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(first_line(started.out), "BOX started");
    // The daemon is asked directly, since the printed heading alone would not prove that the BOX
    // runs.
    EXPECT_EQ(get_box(*Uuid::parse(id)).status, host::BoxStatus::Running);

    auto stopped = tavrok({"box", "stop", id});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(first_line(stopped.out), "BOX stopped");

    auto removed = tavrok({"box", "rm", id});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "BOX removed " + id + "\n");
    EXPECT_EQ(removed.err, "");

    // The id is still well formed but its BOX is gone, so the error must come from looking it up.
    // Errors go to standard error with status 1 and leave standard output empty.
    auto again = tavrok({"box", "start", id});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.err.starts_with("tavrok error: not found: ")) << again.err;
    EXPECT_EQ(again.out, "");
}

TEST_F(BoxE2E, ExecWritesAllStdoutThenStderrAndExitsWithTheCommandsStatus) {
    const auto box = started_box();
    const std::string id = box.box_id.hyphenated();
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;
        std::string err;
    };
    // The first command mixes both streams and each must come out complete and in its own order,
    // along with exit code 3. In the third, the words after `bash` are joined with spaces into one
    // command. The last shows that options after `python` reach the interpreter: 6*7 prints 42 and
    // the exit code is 2.
    const std::vector<Case> cases = {
        {{"bash", "echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 3"},
         3,
         "out1\nout2\n",
         "err1\nerr2\n"},
        {{"bash", "true"}, 0, "", ""},
        {{"bash", "echo", "joined", "words"}, 0, "joined words\n", ""},
        {{"python", "-c", "import sys; print(6*7); sys.exit(2)"}, 2, "42\n", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"box", "exec", id};
        args.insert(args.end(), c.words.begin(), c.words.end());
        auto run = tavrok(args);
        EXPECT_EQ(run.status, c.status) << c.words.back() << " " << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }

    // This BOX was created but not started. The refusal must end with the driver's own error
    // status and without any output of the command.
    auto stopped_box = new_box();
    auto refused = tavrok({"box", "exec", stopped_box.box_id.hyphenated(), "bash", "echo never"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("tavrok error: ")) << refused.err;
    EXPECT_EQ(refused.out, "");
}

// Goes through zero, one and two BOXes in that order, so it depends on the fixture's daemon
// starting with none. Without an id the command picks a BOX only when there is exactly one to
// pick.
TEST_F(BoxE2E, SetWithoutABoxIdUsesTheOnlyBoxOrRefuses) {
    auto none = tavrok({"box", "set", "cpu", "1"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err,
              "tavrok error: not found: no BOXes found; create one first or specify BOX_ID explicitly\n");

    const auto only = new_box();
    auto changed = tavrok({"box", "set", "max_processes", "77"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(first_line(changed.out), "BOX settings updated");
    EXPECT_EQ(get_box(only.box_id).settings->max_processes.current, 77u);

    const auto second = new_box();
    auto ambiguous = tavrok({"box", "set", "max_processes", "55"});
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_EQ(ambiguous.err,
              "tavrok error: invalid configuration: multiple BOXes found; specify BOX_ID explicitly\n");
    // The refused command must have changed neither BOX. The first still has the 77 set above; the
    // second has a default that this test does not know, so it is only checked not to be 55.
    EXPECT_EQ(get_box(only.box_id).settings->max_processes.current, 77u);
    EXPECT_NE(get_box(second.box_id).settings->max_processes.current, 55u);

    auto explicit_id = tavrok({"box", "set", second.box_id.hyphenated(), "max_processes", "55"});
    ASSERT_EQ(explicit_id.status, 0) << explicit_id.err;
    EXPECT_EQ(get_box(second.box_id).settings->max_processes.current, 55u);
}

// One checkpoint goes through create, list, fork, restore and delete. The id comes from the output
// of `create`, and the lines of `restore` and `delete` are compared whole, so even an added space
// would fail.
TEST_F(BoxE2E, CheckpointCommandsPrintTheIdsAsTyped) {
    const auto box = started_box();
    const std::string id = box.box_id.hyphenated();
    ts::write_file(workspace_ / "a.txt", "one");
    auto created = tavrok({"box", "checkpoint", "create", id, "--name", "base", "--meta", "k=v"});
    ASSERT_EQ(created.status, 0) << created.err;
    std::smatch found;
    // The pattern covers the entire output, one line with one word after "created". The id is
    // taken as any run of non-space characters, so its form is free to change.
    ASSERT_TRUE(std::regex_search(created.out, found, std::regex("^checkpoint created (\\S+)\n$")))
        << created.out;
    const std::string checkpoint = found[1].str();

    auto listed = tavrok({"box", "checkpoint", "list", id});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(checkpoint), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("base"), std::string::npos) << listed.out;

    auto forked = tavrok({"box", "checkpoint", "fork", id, checkpoint, "--name", "copy"});
    ASSERT_EQ(forked.status, 0) << forked.err;
    EXPECT_EQ(first_line(forked.out), "BOX forked");

    auto stopped = tavrok({"box", "stop", id});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    auto restored = tavrok({"box", "checkpoint", "restore", id, checkpoint, "--mode", "replace"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out, "checkpoint restored " + checkpoint + "\n");

    auto deleted = tavrok({"box", "checkpoint", "delete", id, checkpoint});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "checkpoint deleted " + checkpoint + "\n");

    // A random id belongs to no BOX of this daemon, so even a plain listing must fail rather than
    // print an empty list.
    auto unknown_box = tavrok({"box", "checkpoint", "list", Uuid::new_v4().hyphenated()});
    EXPECT_EQ(unknown_box.status, 1);
    EXPECT_TRUE(unknown_box.err.starts_with("tavrok error: not found: ")) << unknown_box.err;
    EXPECT_EQ(unknown_box.out, "");
}

// The BOX's /workspace is the host directory `workspace_`, so the uploaded files can be read
// straight from disk. The tree includes a dot file, a nested folder and an empty folder, the
// entries a careless walk would leave out.
TEST_F(BoxE2E, FsUploadsTreesAndDownloadsThemBack) {
    const auto box = started_box();
    const std::string id = box.box_id.hyphenated();
    const fs::path local = scratch_.path() / "local";
    ts::write_file(local / "src/app.js", "console.log(1)\n");
    ts::write_file(local / "src/.env", "X=1\n");
    ts::write_file(local / "src/lib/util.js", "export {}\n");
    fs::create_directories(local / "src/empty");

    // The contents of `src` land directly in the target: src/app.js becomes dist/app.js, not
    // dist/src/app.js.
    auto uploaded = tavrok({"box", "fs", id, "upload", (local / "src").string(), "/workspace/dist"});
    ASSERT_EQ(uploaded.status, 0) << uploaded.err;
    EXPECT_EQ(uploaded.out, "");
    EXPECT_EQ(ts::read_file(workspace_ / "dist/app.js"), "console.log(1)\n");
    EXPECT_EQ(ts::read_file(workspace_ / "dist/.env"), "X=1\n");
    EXPECT_EQ(ts::read_file(workspace_ / "dist/lib/util.js"), "export {}\n");
    EXPECT_TRUE(fs::is_directory(workspace_ / "dist/empty"));

    // Neither `new` nor `new/deep` exists yet, so uploading a single file has to create the
    // missing parents too.
    auto single =
        tavrok({"box", "fs", id, "upload", (local / "src/app.js").string(), "/workspace/new/deep/app.js"});
    ASSERT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(ts::read_file(workspace_ / "new/deep/app.js"), "console.log(1)\n");

    auto listed = tavrok({"box", "fs", id, "ls"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("dist"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("new"), std::string::npos) << listed.out;

    // The local path is looked at on this side, so the message carries the system's own text for
    // ENOENT, which is 2.
    auto missing_local = tavrok({"box", "fs", id, "upload", (local / "absent").string(), "/workspace/x"});
    EXPECT_EQ(missing_local.status, 1);
    EXPECT_EQ(missing_local.err,
              "tavrok error: reading local upload path metadata: No such file or directory (os error 2)\n");
}

// ---------------------------------------------------------------------------------------------
// Against a scripted daemon, where the answer itself is the point.

class ScriptedE2E : public ::testing::Test {
protected:
    // The peer is made first because its port is known only then; the configuration written next
    // leads the driver to it. A second call in one test replaces the peer and rewrites the file,
    // so it must not happen while a driver is running.
    void start(tc::Responder responder) {
        peer_ = std::make_unique<tc::ScriptedDaemon>(std::move(responder));
        write_config(config_, Uuid::new_v4(), "token", peer_->port());
    }
    ProcessRun tavrok(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
        return run_process(scratch_.path(), TAVROK_BOX_DRIVER_PATH, std::move(args),
                           base_environment(config_), std::move(input));
    }

    ts::TempDir scratch_;
    fs::path config_ = scratch_.path() / "config.json";
    // Null until start() has been called, so a test that reads the requests must start a peer
    // first. The requests of all driver runs against one peer add up in a single list.
    std::unique_ptr<tc::ScriptedDaemon> peer_;
};

// Fills in just the fields these tests set; everything else keeps its default.
host::BoxRecord record_of(const Uuid& id, host::BoxStatus status) {
    host::BoxRecord record;
    record.box_id = id;
    record.status = status;
    record.workspace_path = "/tmp/ws";
    return record;
}

TEST_F(ScriptedE2E, ExecStatusesMapToExitStatuses) {
    struct Case {
        host::ExecStatus status;
        int exit;
    };
    // A timeout becomes 124 and a kill 137. A process can report only the low eight bits of its
    // status, so an exit code of 300 arrives as 300 & 0xff = 44.
    const std::vector<Case> cases = {
        {host::ExecStatus::success(), 0},
        {host::ExecStatus::exit_code(3), 3},
        {host::ExecStatus::timeout(), 124},
        {host::ExecStatus::killed(), 137},
        {host::ExecStatus::exit_code(300), 300 & 0xff},
    };
    for (const auto& c : cases) {
        // The peer sends pieces of both streams in turn and then the exit. Each stream must be put
        // together from its own pieces, giving "o1 o2" and "e1 e2", with nothing added between or
        // after them.
        start([&](const protocol::BoxRequest& request) {
            const std::string id = tc::request_id_of(request);
            auto chunk = [&](host::ExecStream stream, std::string_view text) {
                return tc::event(bev::ExecOutput{
                    id, stream,
                    host::encode_base64_payload(std::vector<std::uint8_t>(text.begin(), text.end()))});
            };
            return std::vector<protocol::ServerMessage>{
                chunk(host::ExecStream::Stderr, "e1 "), chunk(host::ExecStream::Stdout, "o1 "),
                chunk(host::ExecStream::Stderr, "e2"), chunk(host::ExecStream::Stdout, "o2"),
                tc::event(bev::ExecExit{id, c.status})};
        });
        auto run = tavrok({"box", "exec", Uuid::new_v4().hyphenated(), "bash", "anything"});
        EXPECT_EQ(run.status, c.exit);
        EXPECT_EQ(run.out, "o1 o2");
        EXPECT_EQ(run.err, "e1 e2");
        const auto requests = peer_->requests();
        // One command is one request, and it carries no time limits, because none were typed.
        ASSERT_EQ(requests.size(), 1u);
        const auto& exec = std::get<br::ExecBash>(requests[0]);
        EXPECT_EQ(exec.command, "anything");
        EXPECT_FALSE(exec.timeout_ms);
        EXPECT_FALSE(exec.kill_grace_ms);
        // The responder refers to this round's `c`, so the peer is ended before the round is over.
        // The next round's peer starts with an empty list, which the check for exactly one request
        // needs.
        peer_.reset();
    }
}

// A failure that the daemon reports as an error event, instead of an exit event, gives status 1
// whatever its text says. The text is shown unchanged after the driver's prefix.
TEST_F(ScriptedE2E, ExecFailuresExitOneNotAMappedStatus) {
    start([](const protocol::BoxRequest& request) {
        return std::vector<protocol::ServerMessage>{tc::event(bev::Error{
            tc::request_id_of(request), "conflict: parallel exec is not supported for a running BOX"})};
    });
    auto run = tavrok({"box", "exec", Uuid::new_v4().hyphenated(), "python", "-c", "print(1)"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tavrok error: conflict: parallel exec is not supported for a running BOX\n");
    EXPECT_EQ(run.out, "");
}

TEST_F(ScriptedE2E, RemoveAndRestorePrintWhatWasTyped) {
    // The peer answers with ids other than the ones asked for: `echoed` for the removal and
    // "someone-else" for the checkpoint. Only a driver that prints the words from its command line
    // can produce the expected lines.
    const Uuid echoed = Uuid::new_v4();
    start([&](const protocol::BoxRequest& request) {
        const std::string id = tc::request_id_of(request);
        if (std::holds_alternative<br::RemoveBox>(request))
            return std::vector<protocol::ServerMessage>{tc::response(id, bresp::BoxRemoved{echoed})};
        host::WorkspaceCheckpointRecord other;
        other.summary.checkpoint_id = "someone-else";
        return std::vector<protocol::ServerMessage>{tc::response(id, bresp::Checkpoint{other})};
    });
    const std::string typed = Uuid::new_v4().hyphenated();
    auto removed = tavrok({"box", "rm", typed});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "BOX removed " + typed + "\n");

    auto restored = tavrok({"box", "checkpoint", "restore", typed, "cp-as-typed"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out, "checkpoint restored cp-as-typed\n");
    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 2u);
    // No --mode was typed, so this is the default. The other restore test passes `replace`
    // explicitly.
    EXPECT_EQ(std::get<br::CheckpointRestore>(requests[1]).mode, host::RestoreMode::Rollback);
}

TEST_F(ScriptedE2E, SetSendsOnlyWhatItNeeds) {
    // The responder holds this list by reference, so changing it between two runs changes what the
    // next listing answers. Each driver has exited before the list is changed.
    std::vector<host::BoxRecord> boxes;
    start([&](const protocol::BoxRequest& request) {
        const std::string id = tc::request_id_of(request);
        if (std::holds_alternative<br::ListBoxes>(request))
            return std::vector<protocol::ServerMessage>{tc::response(id, bresp::BoxList{boxes})};
        const auto& set = std::get<br::SetBoxSetting>(request);
        return std::vector<protocol::ServerMessage>{
            tc::response(id, bresp::Box{record_of(set.box_id, host::BoxStatus::Stopped)})};
    });
    // An explicit BOX id: the set request alone, first on the connection.
    const Uuid given = Uuid::new_v4();
    auto run = tavrok({"box", "set", given.hyphenated(), "ram", "2GiB"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& set = std::get<br::SetBoxSetting>(requests[0]);
    EXPECT_EQ(set.request_id, "1");
    EXPECT_EQ(set.box_id, given);
    // 2GiB is sent in megabytes: 2 * 1024 = 2048.
    EXPECT_EQ(set.value, host::BoxSettingValue(host::box_setting_value::MemoryMb{2048}));

    // Two BOXes: the listing alone, then the refusal.
    boxes = {record_of(Uuid::new_v4(), host::BoxStatus::Stopped),
             record_of(Uuid::new_v4(), host::BoxStatus::Stopped)};
    run = tavrok({"box", "set", "ram", "2GiB"});
    EXPECT_EQ(run.status, 1);
    requests = peer_->requests();
    // One request from the first run plus the listing of this one. No set request may follow when
    // the choice is unclear.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<br::ListBoxes>(requests[1]));

    // One BOX in any state: it is the one changed.
    boxes = {record_of(Uuid::new_v4(), host::BoxStatus::Failed)};
    run = tavrok({"box", "set", "net", "on"});
    ASSERT_EQ(run.status, 0) << run.err;
    requests = peer_->requests();
    // The two earlier requests, then a listing and a set. Request ids start again at "1" on each
    // connection, so the set, being second on this one, has "2".
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(std::get<br::SetBoxSetting>(requests[3]).box_id, boxes[0].box_id);
    EXPECT_EQ(std::get<br::SetBoxSetting>(requests[3]).request_id, "2");
}

TEST_F(ScriptedE2E, PipedInteractiveExecRefusesNonUtf8AndSendsNothing) {
    // This responder never answers. A driver that did send something would wait for a reply or
    // fail with another message.
    start([](const protocol::BoxRequest&) { return std::vector<protocol::ServerMessage>{}; });
    auto run = tavrok({"box", "exec", "-i", Uuid::new_v4().hyphenated(), "bash"}, std::string("echo \xff\n"));
    EXPECT_EQ(run.status, 1);
    // "echo " takes the bytes 0 to 4, so the bad byte is at index 5. The input is checked as a
    // whole before anything is sent, which the empty request list confirms.
    EXPECT_EQ(run.err,
              "tavrok error: invalid configuration: interactive stdin is not valid UTF-8: invalid utf-8 "
              "sequence of 1 "
              "bytes from index 5\n");
    EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(ScriptedE2E, PipedInteractiveExecSendsOneHereDocumentAndMapsItsStatus) {
    // The timeout status needs no real delay; it only has to come out as 124, as it does for an
    // ordinary exec.
    start([](const protocol::BoxRequest& request) {
        const std::string id = tc::request_id_of(request);
        return std::vector<protocol::ServerMessage>{
            tc::event(bev::ExecExit{id, host::ExecStatus::timeout()})};
    });
    auto run =
        tavrok({"box", "exec", "-i", Uuid::new_v4().hyphenated(), "python"}, std::string("print(1)\n"));
    EXPECT_EQ(run.status, 124);
    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& script = std::get<br::ExecBash>(requests[0]).command;
    // Even Python input travels as a bash command that feeds python3 a here-document. The quotes
    // around the marker keep the shell from expanding anything in the body. The input's own
    // newline is followed by an added one, hence the empty line, and \1 demands that the closing
    // marker equals the opening one.
    EXPECT_TRUE(
        std::regex_match(script, std::regex("python3 <<'(TAVROK_EOF_[0-9a-f]{32})'\nprint\\(1\\)\n\n\\1\n")))
        << script;
}

// Input whose here-document would not fit one argument of the guest's shell goes into a fresh
// folder of the guest's /tmp first, with the line feed the here-document would add.
TEST_F(ScriptedE2E, LargePipedInputIsWrittenToTheGuestBeforeTheCommand) {
    start([](const protocol::BoxRequest& request) {
        const std::string id = tc::request_id_of(request);
        // The driver must get an acknowledgement for the write before it goes on to the command,
        // whose exit code 6 then proves that the final status comes from the command.
        if (std::holds_alternative<br::FsWrite>(request)) {
            return std::vector<protocol::ServerMessage>{tc::response(id, bresp::Ack{})};
        }
        return std::vector<protocol::ServerMessage>{
            tc::event(bev::ExecExit{id, host::ExecStatus::exit_code(6)})};
    });
    // 15 + 200,000 bytes, above the 128 KiB that Linux allows for a single argument.
    const std::string input = "cat >/dev/null\n" + std::string(200000, 'x');
    auto run = tavrok({"box", "exec", "-i", Uuid::new_v4().hyphenated(), "bash"}, input);
    EXPECT_EQ(run.status, 6) << run.err;
    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& write = std::get<br::FsWrite>(requests[0]);
    // The match keeps iterators into `write.path`, which belongs to `requests`; both must stay
    // unchanged until `folder` is last used below.
    std::smatch folder;
    ASSERT_TRUE(std::regex_match(write.path, folder, std::regex("(/tmp/\\.tavrok-stdin-[0-9a-f]{32})/0")))
        << write.path;
    EXPECT_TRUE(write.create_parents);
    const std::string expected = input + "\n";
    // Compared as a plain condition, so that a mismatch does not print two strings of more than
    // 260,000 characters.
    EXPECT_TRUE(write.data ==
                host::encode_base64_payload(std::vector<std::uint8_t>(expected.begin(), expected.end())));
    // The folder name is random, so it is taken from the write request. The command must name that
    // very folder, or the guest would look for the input in the wrong place.
    EXPECT_EQ(std::get<br::ExecBash>(requests[1]).command,
              piped_file_script(host::ShellTarget::Bash, folder[1].str(), 1));
}

// A workspace as the guest agent lists it: every entry below a directory, paths relative to
// /workspace; listing a file fails with the agent's wording.
TEST_F(ScriptedE2E, DownloadFollowsTheListingTheDaemonGives) {
    auto node = [](std::string path, host::FileKind kind) {
        return host::FileNode{std::move(path), kind, 0, std::nullopt, std::nullopt};
    };
    // The keys are the exact paths the driver must ask for. Listings give "dist/app.js", but the
    // read has to name "/workspace/dist/app.js"; any other path gets the data "a", and the
    // comparison of the downloaded file then fails.
    const std::map<std::string, std::string> contents = {
        {"/workspace/dist/app.js", "app"}, {"/workspace/dist/sub/x.txt", "x"}, {"notes/a.txt", "note"}};
    start([&](const protocol::BoxRequest& request) {
        const std::string id = tc::request_id_of(request);
        std::vector<protocol::ServerMessage> replies;
        if (const auto* list = std::get_if<br::FsList>(&request)) {
            // The paths begin with the listed folder's own name, which the download keeps:
            // "dist/app.js" ends up as out/dist/app.js.
            if (list->path == "/workspace/dist") {
                replies.push_back(
                    tc::response(id, bresp::Files{list->path,
                                                  {node("dist/app.js", host::FileKind::File),
                                                   node("dist/sub", host::FileKind::Directory),
                                                   node("dist/sub/x.txt", host::FileKind::File)}}));
            } else if (list->path == "/workspace/links") {
                replies.push_back(tc::response(id, bresp::Files{list->path,
                                                                {node("links/a.txt", host::FileKind::File),
                                                                 node("links/l", host::FileKind::Symlink)}}));
            } else if (list->path == "notes/a.txt") {
                // This particular failure tells the driver that the path is a file, so it goes on
                // to read it directly. The error in the last branch must end the command instead.
                replies.push_back(tc::event(bev::Error{
                    id,
                    "reading workspace directory /workspace/notes/a.txt: Not a directory (os error 20)"}));
            } else {
                replies.push_back(tc::event(bev::Error{id, "not found: unknown BOX"}));
            }
        } else if (const auto* read = std::get_if<br::FsRead>(&request)) {
            // Every read asks for at most 16 MiB: 16 * 1024 * 1024 = 16777216.
            EXPECT_EQ(read->limit, 16777216u);
            const std::string data = contents.contains(read->path) ? contents.at(read->path) : "a";
            replies.push_back(tc::response(
                id, bresp::File{host::ReadFileResult{
                        read->path, std::vector<std::uint8_t>(data.begin(), data.end()), false}}));
        }
        return replies;
    });
    const std::string box = Uuid::new_v4().hyphenated();
    const fs::path out = scratch_.path() / "out";
    fs::create_directories(out);

    auto tree = tavrok({"box", "fs", box, "download", "/workspace/dist", out.string()});
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_EQ(tree.out, "");
    EXPECT_EQ(ts::read_file(out / "dist/app.js"), "app");
    EXPECT_EQ(ts::read_file(out / "dist/sub/x.txt"), "x");

    // `out` is an existing folder, so the file keeps its own name inside it. The path is relative
    // and must reach the daemon as typed, since the responder compares it with "notes/a.txt".
    auto single = tavrok({"box", "fs", box, "download", "notes/a.txt", out.string()});
    ASSERT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(ts::read_file(out / "a.txt"), "note");

    auto links = tavrok({"box", "fs", box, "download", "/workspace/links", out.string()});
    EXPECT_EQ(links.status, 1);
    EXPECT_EQ(links.err,
              "tavrok error: invalid configuration: downloading symlinks is not supported yet: links/l\n");
    // The entries are taken in the order of the listing: the file before the symlink is already
    // saved when the symlink stops the command, and it is not removed again.
    EXPECT_TRUE(fs::exists(out / "links/a.txt"));

    // The count is taken first because the earlier downloads share this list. Exactly one more
    // request means that the failed listing was not followed by an attempt to read the path as a
    // file.
    const std::size_t before = peer_->requests().size();
    auto unknown = tavrok({"box", "fs", box, "download", "/workspace/other", out.string()});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "tavrok error: not found: unknown BOX\n");
    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(std::holds_alternative<br::FsList>(requests.back()));
}

// The default path of `ls` and the flags every upload request carries.
TEST_F(ScriptedE2E, LsAndUploadSendWhatTheCommandSays) {
    start([](const protocol::BoxRequest& request) {
        const std::string id = tc::request_id_of(request);
        if (const auto* list = std::get_if<br::FsList>(&request))
            return std::vector<protocol::ServerMessage>{tc::response(id, bresp::Files{list->path, {}})};
        return std::vector<protocol::ServerMessage>{tc::response(id, bresp::Ack{})};
    });
    const std::string box = Uuid::new_v4().hyphenated();
    auto listed = tavrok({"box", "fs", box, "ls"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // An empty file still has to produce a write request, or it would be missing in the BOX.
    ts::write_file(scratch_.path() / "up/f.txt", "");
    auto uploaded = tavrok({"box", "fs", box, "upload", (scratch_.path() / "up").string(), "/workspace/up/"});
    ASSERT_EQ(uploaded.status, 0) << uploaded.err;
    EXPECT_EQ(uploaded.out, "");

    const auto requests = peer_->requests();
    // One listing, then the upload's folder and its file. The folder request comes first and keeps
    // the slash at the end of the typed path; the file's path is joined without doubling it.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(std::get<br::FsList>(requests[0]).path, "/workspace");
    const auto& mkdir = std::get<br::FsMkdir>(requests[1]);
    EXPECT_EQ(mkdir.path, "/workspace/up/");
    EXPECT_TRUE(mkdir.recursive);
    const auto& write = std::get<br::FsWrite>(requests[2]);
    EXPECT_EQ(write.path, "/workspace/up/f.txt");
    EXPECT_EQ(write.data, "");
    EXPECT_TRUE(write.create_parents);
}

// ---------------------------------------------------------------------------------------------
// Stop recovery through a proxy that cuts the stop's connection while the daemon stays up.

TEST_F(BoxE2E, StopWhoseReplyIsLostIsConfirmedOnANewConnection) {
    const auto box = started_box();
    // The daemon handles the stop, but its reply is cut off. The BOX was started over a direct
    // connection beforehand, so the driver's stop is the only command that passes through the
    // proxy.
    tc::CuttingProxy proxy(daemon_.daemon->port(), tc::CutMode::BeforeStoppedReply);
    const fs::path via_proxy = scratch_.path() / "proxy-config.json";
    write_config(via_proxy, daemon_.admin.uuid, daemon_.admin.token, proxy.port());
    auto run = tavrok({"box", "stop", box.box_id.hyphenated()}, std::nullopt, via_proxy);
    EXPECT_TRUE(proxy.cut_done());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(first_line(run.out), "BOX stopped");
    EXPECT_EQ(run.err, "");
    // The first connection carried the stop and was cut; at least one more was needed to learn
    // that the BOX had stopped. The user sees an ordinary success, with no trace of the lost
    // reply.
    EXPECT_GE(proxy.connections(), 2);
}

TEST_F(BoxE2E, StopOfABoxStillRunningFailsWithTheLostConnection) {
    const auto box = started_box();
    // The cut comes before the request reaches the daemon, so the BOX goes on running and every
    // later look at it shows that. The command must then give up and report the first loss.
    tc::CuttingProxy proxy(daemon_.daemon->port(), tc::CutMode::BeforeFirstRequest);
    const fs::path via_proxy = scratch_.path() / "proxy-config.json";
    write_config(via_proxy, daemon_.admin.uuid, daemon_.admin.token, proxy.port());
    // The time includes starting the driver, which can only lengthen it, so the lower bound below
    // stays valid on a slow machine.
    const auto began = std::chrono::steady_clock::now();
    auto run = tavrok({"box", "stop", box.box_id.hyphenated()}, std::nullopt, via_proxy);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(proxy.cut_done());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("tavrok error: backend failure: ")) << run.err;
    // The same cut can show up as an orderly close or as a failed read, so both wordings are
    // accepted.
    EXPECT_TRUE(run.err.find("websocket connection closed") != std::string::npos ||
                run.err.find("reading websocket message failed") != std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
    // The follow-ups went on for the whole window, each on a connection of its own.
    EXPECT_GE(took, 1900ms);
    // The cut connection and at least three follow-ups.
    EXPECT_GE(proxy.connections(), 4);
    EXPECT_EQ(get_box(box.box_id).status, host::BoxStatus::Running);
}

TEST_F(BoxE2E, StopWithTheDaemonGoneFailsAtOnceWithTheStopError) {
    const auto box = started_box();
    // After the cut the proxy stops taking connections, so to the driver the daemon looks gone. In
    // the test before this one it can still be reached and the driver keeps asking.
    tc::CuttingProxy proxy(daemon_.daemon->port(), tc::CutMode::BeforeFirstRequestThenVanish);
    const fs::path via_proxy = scratch_.path() / "proxy-config.json";
    write_config(via_proxy, daemon_.admin.uuid, daemon_.admin.token, proxy.port());
    auto run = tavrok({"box", "stop", box.box_id.hyphenated()}, std::nullopt, via_proxy);
    EXPECT_TRUE(proxy.cut_done());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.find("websocket connection closed") != std::string::npos ||
                run.err.find("reading websocket message failed") != std::string::npos)
        << run.err;
    // The refused reconnect ends the command: its own error is not shown and nothing is retried.
    EXPECT_EQ(run.err.find("connecting tavrok websocket"), std::string::npos) << run.err;
    EXPECT_EQ(proxy.connections(), 1);
}

// ---------------------------------------------------------------------------------------------
// Interactive shells.

TEST_F(BoxE2E, PipedInteractiveExecRunsTheInputAsOneCommand) {
    const auto box = started_box();
    const std::string id = box.box_id.hyphenated();
    // Looks exactly like the markers the driver makes for its own here-documents. As a line of the
    // input it must be passed on as text and not end the document early.
    const std::string foreign_marker = "TAVROK_EOF_" + Uuid::new_v4().simple();
    struct Case {
        std::string target;
        std::string input;
        int status;
        std::string out;
    };
    // The exit code of the input becomes the driver's, and empty input is a success without
    // output. In the large case wc reads what follows the first line: 300,000 letters, their
    // newline and the line feed the driver adds, 300,002 bytes in all.
    const std::vector<Case> cases = {
        {"bash", "echo hi\necho $((6*7))\nexit 4\n", 4, "hi\n42\n"},
        {"bash", "cat <<'X'\n" + foreign_marker + "\nX\n", 0, foreign_marker + "\n"},
        {"bash", "", 0, ""},
        {"python", "print('py', 2 + 2)\n", 0, "py 4\n"},
        // Too large for one argument; the first line's command reads the rest of the input.
        {"bash", "wc -c; exit 4\n" + std::string(300000, 'x') + "\n", 4, "300002\n"},
    };
    for (const auto& c : cases) {
        auto run = tavrok({"box", "exec", "-i", id, c.target}, c.input);
        // The message shows only the start of the input, since one case is 300,000 characters
        // long.
        EXPECT_EQ(run.status, c.status) << c.input.substr(0, 100) << run.err;
        EXPECT_EQ(run.out, c.out) << c.input.substr(0, 100);
    }
}

// Reads what a terminal peer printed until `wanted` shows up or `limit` passes.
bool read_until(int fd, std::string& seen, std::string_view wanted, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // `seen` is searched from its beginning and is never cleared, so text that came in during an
    // earlier wait counts too and makes a later call return at once.
    while (seen.find(wanted) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // Both a timeout and an interrupted poll lead back to the top of the loop, where the
        // deadline decides whether to go on.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // End of output or a read error: nothing more will come, so what has been collected
        // decides.
        if (n <= 0) return seen.find(wanted) != std::string::npos;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// `script` gives the driver a pseudo-terminal as its controlling terminal; `shell_line` runs in
// it. The test types through script's standard input and reads the terminal's output.
struct ScriptSession {
    // Set back to -1 once finish() has waited for the process, which tells the destructor that
    // there is nothing left to kill.
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    // Everything the terminal has printed since the session began. The tests print it when a wait
    // fails and search it after the session has ended.
    std::string seen;

    ScriptSession(const std::string& shell_line, const std::vector<std::string>& environment) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Errors from `script` itself go to the same pipe, so they show up in `seen` when a test
        // fails.
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        // -q drops the start and end messages, -e hands on the exit status of the command, -f
        // flushes after each write so that waits see output promptly, and -c gives the command.
        // The transcript file is not needed, hence /dev/null.
        std::vector<std::string> args = {"script", "-qefc", shell_line, "/dev/null"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = environment;
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawnp(&pid, "script", &actions, &attributes, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends have just been closed here. While this process kept out[1] open,
        // reading `output` could never reach its end, and finish() would wait out its whole limit.
        input = in[1];
        output = out[0];
    }
    // A test that an assertion ended early leaves its session running. It is killed and waited for
    // here, so that no driver stays behind and keeps using the BOX or the peer.
    ~ScriptSession() {
        if (input >= 0) ::close(input);
        if (output >= 0) ::close(output);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void type(std::string_view text) {
        ASSERT_EQ(::write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    bool wait_for(std::string_view wanted) { return read_until(output, seen, wanted); }
    // Waits until the session's terminal is in raw mode (no line editing, no echo), so that keys
    // typed from now on reach the driver unchanged and are echoed by the shell alone.
    bool wait_for_raw_mode(std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // The child may not have been started yet, or may still be on its way to raw mode.
            // Either way the loop tries again after 10 ms, until the deadline.
            if (const auto terminal = terminal_of_child()) {
                // Terminal settings belong to the terminal and not to a descriptor, so a second
                // descriptor opened here shows what the driver has set. O_NOCTTY keeps this open
                // from making it the test's own controlling terminal.
                const int fd = ::open(terminal->c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                termios mode{};
                // Both flags must be off. With line editing still on, keys would be held back
                // until a newline; with echo on, a test could not tell the terminal's echo from
                // the shell's.
                const bool raw =
                    fd >= 0 && ::tcgetattr(fd, &mode) == 0 && (mode.c_lflag & (ICANON | ECHO)) == 0;
                if (fd >= 0) ::close(fd);
                if (raw) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The pseudo-terminal that `script` gave its child, from the child's standard input.
    std::optional<fs::path> terminal_of_child() const {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename();
            // Only folders with purely numeric names in /proc stand for processes.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // The second field is the program name in parentheses and may itself contain spaces or
            // a ")", so the fields are counted from the last one. In "42 (sh) S 7 ..." what
            // follows is the state "S" and the parent 7. A process that has ended in the meantime
            // gives empty text and is skipped.
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(text.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            if (!(fields >> state >> parent) || parent != pid) continue;
            // The direct child is the shell that runs `shell_line`. A pipe inside that line
            // changes the standard input of the driver, not of this shell, so the link still names
            // the terminal.
            const auto terminal = fs::read_symlink(entry.path() / "fd" / "0", error);
            if (!error && terminal.string().starts_with("/dev/pts/")) return terminal;
        }
        return std::nullopt;
    }
    int finish() {
        // The text is not expected to appear, so this reads until the output ends or the limit
        // passes. Draining comes before waitpid because `script` could otherwise block on a full
        // pipe and never exit.
        read_until(output, seen, "\x04never", 60s);  // to the end of its output
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The process id may be given to another process from now on, so the destructor must not
        // use it.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Builds the line that the terminal's shell runs: set the size, save the settings, run the driver,
// print its status, save the settings again. `$?` must be read right after the driver; with a
// `feed` in front it is still the driver's status, being the last command of the pipeline. The
// line ends with stty, so the session's own status says nothing about the driver.
std::string script_line(std::string_view stty_size, const std::string& id, const fs::path& dir,
                        std::string_view feed = "") {
    return fmt::format(
        "stty {} ; stty -g > {}/before ; {}{} box exec -i {} bash ; echo status=$? ; stty -g > {}/after",
        stty_size, dir.string(), feed, TAVROK_BOX_DRIVER_PATH, id, dir.string());
}

TEST_F(BoxE2E, TerminalShellSendsTheSizeOnceEchoesKeysAndRestoresTheTerminal) {
    const auto box = started_box();
    struct Case {
        std::string stty_size;
        std::optional<std::string> resized;
        std::string feed;
    };
    const std::vector<Case> cases = {
        {"cols 100 rows 30", "resized 100x30", ""},
        {"cols 0 rows 0", std::nullopt, ""},  // a window of 0 columns: no size is sent at all
        // A terminal with a size wins over a pipe on standard input, which is never read.
        {"cols 81 rows 25", "resized 81x25", "echo piped-input | "},
    };
    for (const auto& c : cases) {
        // The cases share these names. A file left from the case before could otherwise pass for
        // the result of a session that never wrote one.
        fs::remove(scratch_.path() / "before");
        fs::remove(scratch_.path() / "after");
        ScriptSession session(script_line(c.stty_size, box.box_id.hyphenated(), scratch_.path(), c.feed),
                              base_environment(config_));
        if (c.resized) {
            ASSERT_TRUE(session.wait_for(*c.resized)) << session.seen;
        }
        // Typing earlier would let the terminal echo the keys itself or hold them back as a line.
        ASSERT_TRUE(session.wait_for_raw_mode()) << session.seen;
        session.type("hello-shell\n");
        // The shell's echo, written unchanged: the terminal's own echo would end in "\r\n".
        ASSERT_TRUE(session.wait_for("hello-shell\n")) << session.seen;
        session.type("exit\n");
        ASSERT_TRUE(session.wait_for("status=0")) << session.seen;
        EXPECT_EQ(session.finish(), 0);
        // Checked after finish(), when the whole output has been read; before that, a late report
        // of a size could still be on its way.
        if (!c.resized) {
            EXPECT_EQ(session.seen.find("resized"), std::string::npos) << session.seen;
        }
        EXPECT_EQ(session.seen.find("piped-input"), std::string::npos) << session.seen;
        EXPECT_EQ(ts::read_file(scratch_.path() / "before"), ts::read_file(scratch_.path() / "after"));
        // Two empty or missing files would also be equal, so the comparison above counts only if
        // something was saved.
        EXPECT_FALSE(ts::read_file(scratch_.path() / "after").empty());
    }
}

TEST_F(BoxE2E, TerminalShellOnABoxNotRunningFailsWithTheTerminalRestored) {
    const auto box = new_box();
    ScriptSession session(script_line("cols 80 rows 24", box.box_id.hyphenated(), scratch_.path()),
                          base_environment(config_));
    // The driver's failure shows up as this printed status; the session itself still ends with 0,
    // because the commands after the driver succeed.
    ASSERT_TRUE(session.wait_for("status=1")) << session.seen;
    EXPECT_EQ(session.finish(), 0);
    EXPECT_NE(session.seen.find("tavrok error: "), std::string::npos) << session.seen;
    EXPECT_EQ(ts::read_file(scratch_.path() / "before"), ts::read_file(scratch_.path() / "after"));
}

TEST_F(ScriptedE2E, TerminalShellExitsWithTheShellsOwnCode) {
    const Uuid shell_id = Uuid::new_v4();
    // Plays the part of a shell that repeats its input and ends with code 5 when a "q" arrives.
    // The echo goes out before the exit, so the last key is still shown.
    start([&](const protocol::BoxRequest& request) {
        const std::string id = tc::request_id_of(request);
        std::vector<protocol::ServerMessage> replies;
        if (const auto* open = std::get_if<br::OpenShell>(&request)) {
            // Output that arrives before the reply is kept and shown first.
            replies.push_back(tc::event(bev::ShellOutput{
                shell_id, host::encode_base64_payload(std::vector<std::uint8_t>{'$', ' '})}));
            replies.push_back(tc::response(id, bresp::ShellOpened{shell_id, open->box_id}));
        } else if (const auto* input = std::get_if<br::ShellInput>(&request)) {
            replies.push_back(tc::event(bev::ShellOutput{shell_id, input->data}));
            auto bytes = host::decode_base64_payload(input->data);
            if (bytes && std::find(bytes->begin(), bytes->end(), 'q') != bytes->end())
                replies.push_back(tc::event(bev::ShellExit{shell_id, 5}));
        }
        return replies;
    });
    ScriptSession session(script_line("cols 90 rows 20", Uuid::new_v4().hyphenated(), scratch_.path()),
                          base_environment(config_));
    // The prompt was sent before the shell was reported open, so seeing it proves that early
    // output is not lost.
    ASSERT_TRUE(session.wait_for("$ ")) << session.seen;
    ASSERT_TRUE(session.wait_for_raw_mode()) << session.seen;
    session.type("abc");
    ASSERT_TRUE(session.wait_for("abc")) << session.seen;
    session.type("q");
    ASSERT_TRUE(session.wait_for("status=5")) << session.seen;
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(ts::read_file(scratch_.path() / "before"), ts::read_file(scratch_.path() / "after"));

    // The size went once, right after the shell opened; keystrokes went unchanged, one message each.
    const auto requests = peer_->requests();
    // The opening, the size and at least one input. How many inputs follow depends on how the
    // terminal hands over the keys, so only their joined text is compared below.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(std::get<br::OpenShell>(requests[0]).target, host::ShellTarget::Bash);
    const auto& resize = std::get<br::ResizeShell>(requests[1]);
    EXPECT_EQ(resize.cols, 90);
    EXPECT_EQ(resize.rows, 20);
    std::string typed;
    for (std::size_t i = 2; i < requests.size(); ++i) {
        const auto& input = std::get<br::ShellInput>(requests[i]);
        auto bytes = host::decode_base64_payload(input.data);
        ASSERT_TRUE(bytes);
        typed.append(bytes->begin(), bytes->end());
    }
    EXPECT_EQ(typed, "abcq");
}

// The terminal ends (its other side closes): the close goes out and the shell's own exit code,
// which follows it, is the status. The terminal is standard input only, not the controlling one,
// so the hang-up reaches the driver as the end of its input rather than as a signal.
TEST_F(BoxE2E, TerminalEndOfInputClosesTheShellAndWaitsForItsExit) {
    const auto box = started_box();
    int master = -1, slave = -1;
    char slave_name[128];
    // The rows come first in this structure, so the shell reports the size the other way round, as
    // 80x24.
    winsize size{24, 80, 0, 0};
    ASSERT_EQ(::openpty(&master, &slave, slave_name, nullptr, &size), 0);
    // Only the test may hold the terminal's other side, or closing it would end nothing.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::close(slave);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The driver opens the terminal by name, as the test has closed its own copy. It leads a new
    // session, and without O_NOCTTY this open could make the terminal its controlling one.
    posix_spawn_file_actions_addopen(&actions, 0, slave_name, O_RDWR | O_NOCTTY, 0);
    // The output goes to a pipe, not to the terminal. The terminal's own echo therefore cannot
    // reach `seen`, and "typed" appearing there must have come back from the shell.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<std::string> args = {TAVROK_BOX_DRIVER_PATH,  "box", "exec", "-i",
                                     box.box_id.hyphenated(), "bash"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto env = base_environment(config_);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, TAVROK_BOX_DRIVER_PATH, &actions, &attributes, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);

    std::string seen;
    // The size report shows that the shell is open and answering before anything is typed or the
    // terminal is closed.
    ASSERT_TRUE(read_until(out[0], seen, "resized 80x24")) << seen;
    ASSERT_EQ(::write(master, "typed\n", 6), 6);
    ASSERT_TRUE(read_until(out[0], seen, "typed")) << seen;
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    // Checked first because the exit code below has a meaning only if the driver ended by itself;
    // a hang-up signal would show here.
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 130) << seen;
}

}  // namespace
}  // namespace tavrok::cli

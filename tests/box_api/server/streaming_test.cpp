// Commands, interactive shells and checkpoints of running BOXes, with the fake runner standing in
// for the VMs.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace tavrok::box_api::server {
namespace {

using namespace testing_support;
using host::Uuid;
namespace response = protocol::box_response;
namespace be = protocol::box_event;

// Builds the frame that send_text needs; request(), ok() and error() take the bare request
// instead. The doubled braces are fmt escapes, so {"a":1} becomes
// {"type":"request","request":{"a":1}}. The request is pasted in unquoted and must already be
// valid JSON.
std::string wrapped(std::string_view request) {
    return fmt::format(R"({{"type":"request","request":{}}})", request);
}

// The answer to a request that succeeds with nothing to return. Events are compared whole, so the
// id has to match as well.
protocol::BoxEvent ack(std::string id) { return be::Response{std::move(id), response::Ack{}}; }

// Gives each test a BOX that is already running and an admin connection to it, so a test starts
// directly with the operation it is about.
class RunningBoxTest : public ::testing::Test {
protected:
    RunningBoxTest() : admin(fixture.admin_client()), box_id(fixture.new_box(*admin).box_id) {
        fixture.start_box(*admin, box_id);
    }

    // The extra fields are raw JSON without a leading comma, which is added here only when there
    // are some: "timeout_ms":1500 yields "command":"true","timeout_ms":1500. The result is a bare
    // request, so it must go through wrapped() before send_text.
    std::string exec_bash(std::string_view id, std::string_view command, std::string_view extra = "") {
        return box_request_json(
            "exec_bash", id, box_id,
            fmt::format(R"("command":{}{}{})", quoted(command), extra.empty() ? "" : ",", extra));
    }

    // The declaration order matters: members are initialised in this order, so the fixture exists
    // before the client made from it, and the client before the BOX it creates. Destruction runs
    // the other way, and the client goes before its daemon.
    DaemonFixture fixture;
    std::unique_ptr<Client> admin;
    Uuid box_id;
};

// ---------------------------------------------------------------------------------------------
// Commands

TEST_F(RunningBoxTest, ACommandStreamsWhileTheConnectionKeepsServingAndHoldsTheBoxExclusively) {
    // Sent without waiting, because a command has no response to wait for. The one-second sleep
    // keeps the BOX busy while the ping and the second command below are answered; without it the
    // output could arrive between them.
    admin->send_text(wrapped(exec_bash("slow", "sleep 1; echo done")));
    // The connection reads on while the command runs.
    EXPECT_EQ(admin->request(request_json("ping", "p")),
              (protocol::BoxEvent{be::Response{"p", response::Pong{}}}));
    // The refusal carries the id of the second request, so a client running several requests can
    // tell that its first command is unaffected.
    EXPECT_EQ(admin->request(exec_bash("second", "true")),
              (protocol::BoxEvent{be::Error{std::string("second"),
                                            "conflict: parallel exec is not supported for a running BOX"}}));
    // Output comes before the exit event, and the newline printed by echo is part of the encoded
    // data. Nothing of the refused command shows up between the two.
    EXPECT_EQ(events(*admin, 2), (std::vector<protocol::BoxEvent>{
                                     be::ExecOutput{"slow", host::ExecStream::Stdout, b64("done\n")},
                                     be::ExecExit{"slow", host::ExecStatus::success()}}));
    // Once the first forwarder has ended, the BOX takes a new command.
    admin->send_text(wrapped(exec_bash("third", "exit 4")));
    // This command prints nothing, so its exit event is the first and only thing to read, with the
    // shell's code 4 passed on.
    EXPECT_EQ(admin->event(), (protocol::BoxEvent{be::ExecExit{"third", host::ExecStatus::exit_code(4)}}));
}

TEST_F(RunningBoxTest, CommandsGetTheRequestTimeOutAndAnswerOnlyWithEvents) {
    struct Case {
        const char* name;
        std::string extra;
        std::string output;  // empty: the command prints nothing
    };
    // A null field must act like a missing one. The brackets in the command make an unset variable
    // visible: it prints "[]", while a time-out of 1500 prints "[1500]". A kill grace of 0 is a
    // valid value and is not refused.
    const Case cases[] = {
        {"no time-out fields", "", "[]\n"},
        {"null time-out", R"("timeout_ms":null,"kill_grace_ms":null)", "[]\n"},
        {"time-out and kill grace 0", R"("timeout_ms":1500,"kill_grace_ms":0)", "[1500]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        admin->send_text(wrapped(exec_bash("t", "echo \"[$FAKE_TIMEOUT_MS]\"", c.extra)));
        EXPECT_EQ(events(*admin, 2), (std::vector<protocol::BoxEvent>{
                                         be::ExecOutput{"t", host::ExecStream::Stdout, b64(c.output)},
                                         be::ExecExit{"t", host::ExecStatus::success()}}));
    }
    // A silent command: exactly one event, and never a response.
    admin->send_text(wrapped(exec_bash("quiet", "true")));
    EXPECT_EQ(admin->event(), (protocol::BoxEvent{be::ExecExit{"quiet", host::ExecStatus::success()}}));
    // A late response can only be noticed by waiting for it, so the connection is watched for 300
    // ms after the exit event.
    EXPECT_TRUE(admin->silent_for(300ms));
}

TEST_F(RunningBoxTest, CommandsOfAStoppedBoxAreRefused) {
    // ok() returns after the stop was answered, so the command below cannot still find the BOX
    // running.
    admin->ok(box_request_json("stop_box", "stop", box_id));
    EXPECT_EQ(admin->error(exec_bash("e", "true")),
              fmt::format("conflict: BOX {} is not running; start it first", box_id.hyphenated()));
}

// ---------------------------------------------------------------------------------------------
// Shells

TEST_F(RunningBoxTest, AShellBelongsToTheConnectionThatOpenedIt) {
    auto opened = expect_variant<response::ShellOpened>(
        admin->ok(box_request_json("open_shell", "open", box_id, R"("target":"bash")")));
    // A JSON fragment without braces, so that further fields can be appended to it, as in shell +
    // ,"cols":1,"rows":1.
    const auto shell = fmt::format(R"("shell_id":"{}")", opened.shell_id.hyphenated());
    const auto unknown = "invalid configuration: unknown shell session " + opened.shell_id.hyphenated();

    // The same admin on another connection does not see it; closing it there changes nothing.
    auto other = fixture.admin_client();
    // The payload is well formed here, so the refusal can only come from the session lookup, which
    // goes by connection and not by user.
    EXPECT_EQ(
        other->error(request_json("shell_input", "in", shell + fmt::format(R"(,"data":"{}")", b64("x\n")))),
        unknown);
    EXPECT_EQ(other->error(request_json("resize_shell", "rs", shell + R"(,"cols":1,"rows":1)")), unknown);
    // Closing is acknowledged even for a session this connection does not know, unlike input and
    // resize. A client may therefore close without first finding out whether the shell has already
    // ended.
    EXPECT_EQ(other->request(request_json("close_shell", "cl", shell)), ack("cl"));

    // A non-canonical payload is refused after the session check, with the decoder's words.
    EXPECT_EQ(admin->error(request_json("shell_input", "bad", shell + R"(,"data":"ZXhpdAo")")),
              "protocol error: invalid shell input payload: Invalid input length: 7");

    // Still open on its own connection; "exit" ends it.
    admin->send_text(
        wrapped(request_json("shell_input", "exit", shell + fmt::format(R"(,"data":"{}")", b64("exit\n")))));
    auto ended = events(*admin, 2);
    // The acknowledgement and the exit event may arrive in either order, so the test looks for
    // both among the two events instead of comparing a sequence.
    EXPECT_TRUE(contains(ended, ack("exit")));
    EXPECT_TRUE(contains(ended, be::ShellExit{opened.shell_id, 0}));
    // After its exit the session is unknown; closing it again is no error.
    EXPECT_EQ(
        admin->error(request_json("shell_input", "late", shell + fmt::format(R"(,"data":"{}")", b64("x")))),
        unknown);
    EXPECT_EQ(admin->request(request_json("close_shell", "again", shell)), ack("again"));
}

TEST_F(RunningBoxTest, AShellIsDrivenOnlyAsThePrincipalOfItsBox) {
    auto opened = expect_variant<response::ShellOpened>(
        admin->ok(box_request_json("open_shell", "open", box_id, R"("target":"python")")));
    const auto shell = fmt::format(R"("shell_id":"{}")", opened.shell_id.hyphenated());
    // The connection turns into another BOX: the shell is out of its reach and stays open.
    auto other_box = fixture.new_box(*admin).box_id;
    // The token is issued while this connection is still an admin; after the login below it acts
    // as the other BOX.
    const auto token = fixture.issue_token(*admin, other_box);
    // An assertion that ends the test, because without this login the requests below would still
    // run as admin and the denials would mean nothing.
    ASSERT_TRUE(
        std::holds_alternative<protocol::server_message::Authenticated>(admin->login_box(other_box, token)));
    const auto denied = fmt::format("conflict: box-authenticated connection for {} cannot access BOX {}",
                                    other_box.hyphenated(), box_id.hyphenated());
    // Unlike on a foreign connection, closing is not simply acknowledged here: this connection
    // does know the session, so the principal is checked and the close refused. The message names
    // the logged-in BOX first and the shell's BOX second.
    EXPECT_EQ(admin->error(request_json("close_shell", "cl", shell)), denied);
    EXPECT_EQ(admin->error(request_json("resize_shell", "rs", shell + R"(,"cols":2,"rows":2)")), denied);
    // The shell's own BOX may drive it.
    const auto own_token = fixture.issue_token(*fixture.admin_client(), box_id);
    // This token comes from a fresh admin connection, since the present one is logged in as a BOX.
    // The second login changes the principal again, and the shell has to survive both changes.
    ASSERT_TRUE(
        std::holds_alternative<protocol::server_message::Authenticated>(admin->login_box(box_id, own_token)));
    admin->send_text(wrapped(request_json("resize_shell", "rs2", shell + R"(,"cols":3,"rows":4)")));
    // As with "exit" above, the acknowledgement and the shell's own output have no fixed order.
    // The output "3x4" shows that columns and rows are not swapped on the way.
    auto resized = events(*admin, 2);
    EXPECT_TRUE(contains(resized, ack("rs2")));
    EXPECT_TRUE(contains(resized, be::ShellOutput{opened.shell_id, b64("resized 3x4\n")}));
}

// ---------------------------------------------------------------------------------------------
// Checkpoints

TEST_F(RunningBoxTest, CheckpointRequestsAnswerWithTheirOwnResponses) {
    // A BOX without checkpoints lists none.
    auto idle = fixture.new_box(*admin).box_id;
    // Listing works on a BOX that was never started, while creating a checkpoint, just below,
    // needs a running one.
    EXPECT_EQ(admin->ok(box_request_json("checkpoint_list", "empty", idle)),
              (protocol::BoxResponse{response::CheckpointList{}}));
    EXPECT_EQ(admin->error(box_request_json("checkpoint_create", "idle", idle, R"("metadata":{})")),
              fmt::format("conflict: BOX {} is not running; start it first", idle.hyphenated()));

    // Compares the whole event through request(), so the echoed id is checked too. Each call
    // overwrites the same file, which gives the two checkpoints different contents.
    auto write = [&](std::string_view id, std::string_view text) {
        EXPECT_EQ(
            admin->request(box_request_json(
                "fs_write", id, box_id,
                fmt::format(R"("path":"/workspace/f.txt","data":"{}","create_parents":false)", b64(text)))),
            ack(std::string(id)));
    };
    write("w1", "one");
    auto first = expect_variant<response::Checkpoint>(
                     admin->ok(box_request_json("checkpoint_create", "c1", box_id,
                                                R"("name":"one","metadata":{"note":"first"})")))
                     .checkpoint;
    EXPECT_EQ(first.summary.name, "one");
    EXPECT_EQ(first.summary.metadata, (host::json::StringMap{{"note", "first"}}));
    write("w2", "two");
    auto second =
        expect_variant<response::Checkpoint>(
            admin->ok(box_request_json("checkpoint_create", "c2", box_id, R"("name":null,"metadata":{})")))
            .checkpoint;
    // Checkpoints form a chain: a new one names as its source the one taken before it.
    EXPECT_EQ(second.source_checkpoint_id, first.summary.checkpoint_id);

    auto listed =
        expect_variant<response::CheckpointList>(admin->ok(box_request_json("checkpoint_list", "l", box_id)));
    ASSERT_EQ(listed.checkpoints.size(), 2u);
    // The list runs from the oldest checkpoint to the newest.
    EXPECT_EQ(listed.checkpoints[0].summary.checkpoint_id, first.summary.checkpoint_id);
    EXPECT_EQ(listed.checkpoints[1].summary.checkpoint_id, second.summary.checkpoint_id);

    // Both restore modes answer with the restored checkpoint.
    for (std::string_view mode : {"replace", "rollback"}) {
        SCOPED_TRACE(mode);
        // Both passes restore the same checkpoint, so a restore must not use it up. Rollback comes
        // last, because the list is checked for its effect right after the loop.
        auto restored = expect_variant<response::Checkpoint>(
                            admin->ok(box_request_json("checkpoint_restore", "r", box_id,
                                                       fmt::format(R"("checkpoint_id":"{}","mode":"{}")",
                                                                   first.summary.checkpoint_id, mode))))
                            .checkpoint;
        EXPECT_EQ(restored.summary.checkpoint_id, first.summary.checkpoint_id);
    }
    // Rollback dropped the later checkpoint.
    listed = expect_variant<response::CheckpointList>(
        admin->ok(box_request_json("checkpoint_list", "l2", box_id)));
    ASSERT_EQ(listed.checkpoints.size(), 1u);

    // A fork is a new BOX, not a checkpoint.
    auto forked = expect_variant<response::Box>(
                      admin->ok(box_request_json("checkpoint_fork", "f", box_id,
                                                 fmt::format(R"("checkpoint_id":"{}","new_box_name":"copy")",
                                                             first.summary.checkpoint_id))))
                      .record;
    // The fork gets its own id and the requested name, and it is not launched, although the BOX it
    // was copied from is running.
    EXPECT_NE(forked.box_id, box_id);
    EXPECT_EQ(forked.name, "copy");
    EXPECT_NE(forked.status, host::BoxStatus::Running);

    struct Refusal {
        std::string fields;
        std::string error;
    };
    // The cases go from form to existence: an empty id and a forbidden character are configuration
    // errors, while a well-formed id that matches no checkpoint is "not found".
    const Refusal refusals[] = {
        {R"("checkpoint_id":"","mode":"rollback")", "invalid configuration: checkpoint_id must not be empty"},
        {R"("checkpoint_id":"no/such","mode":"rollback")",
         "invalid configuration: checkpoint_id may only contain ASCII letters, digits, '-' or '_'"},
        {R"("checkpoint_id":"missing","mode":"replace")", "not found: unknown checkpoint missing"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.fields);
        EXPECT_EQ(admin->error(box_request_json("checkpoint_restore", "bad", box_id, refusal.fields)),
                  refusal.error);
    }

    // This is the last checkpoint left after the rollback. The BOX forked from it does not keep it
    // from being deleted.
    EXPECT_EQ(
        admin->request(box_request_json("checkpoint_delete", "d", box_id,
                                        fmt::format(R"("checkpoint_id":"{}")", first.summary.checkpoint_id))),
        ack("d"));
    EXPECT_EQ(admin->ok(box_request_json("checkpoint_list", "l3", box_id)),
              (protocol::BoxResponse{response::CheckpointList{}}));
}

}  // namespace
}  // namespace tavrok::box_api::server

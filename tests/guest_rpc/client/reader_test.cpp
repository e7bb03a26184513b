/*
 * Drives a client against a scripted guest and checks how incoming lines become request results,
 * exec and shell events, or the end of the connection. A test starts a request on the loop, takes
 * its id from what the guest received, lets the guest answer in raw bytes or encoded events, and
 * then waits on the futures. Output and exits go by exec or session id, replies by request id, and
 * both travel over one connection read in order. Several tests rely on that: once a later line has
 * taken effect, the earlier ones have been handled too.
 */
#include "guest_rpc/client/reader.hpp"

#include <algorithm>
#include <cctype>
#include <random>

#include "guest_rpc/client/scripted_guest.hpp"

namespace tavrok::guest_rpc {
namespace {

using namespace testing;
using host::HostError;

// Takes plain text, not base64, because a consumer receives the decoded bytes; the guest side of
// the tests encodes the same text with base64().
ExecEvent out(std::string_view text, ExecStream stream = ExecStream::Stdout) {
    return exec_event::Output{bytes(text), stream};
}
ExecEvent exit_with(ExecStatus status) { return exec_event::Exit{status}; }
ShellEvent shell_out(std::string_view text) { return shell_event::Output{bytes(text)}; }
ShellEvent shell_exit(std::int32_t code) { return shell_event::Exit{code}; }

// Tests that need limits other than the default, or a fresh connection after one has ended, call
// connect() before they start any request.
class GuestReaderTest : public ClientFixture {
protected:
    // Starts a sync and returns its pending result with the request id the guest saw.
    std::pair<std::future<Result<void>>, std::string> pending_sync() {
        // The request has to be started before expect() can find it. The id comes from the guest's
        // side, so a reply built with it matches what really went over the connection.
        auto synced = loop_.spawn(client().guest_sync_workspace());
        auto id = guest().expect<guest_request::SyncWorkspace>().request_id;
        return {std::move(synced), std::move(id)};
    }
};

TEST_F(GuestReaderTest, LineEndingsAndKeyOrderDoNotChangeALine) {
    const std::vector<std::string> forms{
        R"({"type":"ack","request_id":"ID"})"
        "\n",
        R"({"type":"ack","request_id":"ID"})"
        "\r\n",
        R"({"request_id":"ID","type":"ack"})"
        "\n",
        R"({"type":"ack","request_id":"ID"})"
        " \t \n",
        R"(  { "type" : "ack" , "request_id" : "ID", "extra": [1, {"x": null}] })"
        "\r\n",
    };
    // No connect() in the loop: the five forms share one connection, so a form that ended it would
    // also fail the ones after it.
    for (const auto& form : forms) {
        SCOPED_TRACE(form);
        auto [synced, id] = pending_sync();
        std::string line = form;
        // The search is case-sensitive, so it skips the lower-case "id" in the key "request_id"
        // and hits the placeholder value, wherever the key order puts it. Two characters are
        // replaced by an id of any length.
        line.replace(line.find("ID"), 2, id);
        ASSERT_TRUE(guest().send_raw(line));
        EXPECT_EQ(outcome(await_value(synced)), "ok");
    }
}

TEST_F(GuestReaderTest, ALastLineWithoutLineFeedCountsBeforeTheEnd) {
    auto [first, first_id] = pending_sync();
    auto [second, second_id] = pending_sync();
    // No line feed here, so the reader can't know that the line is complete until the connection
    // closes.
    ASSERT_TRUE(guest().send_raw(R"({"type":"ack","request_id":")" + first_id + R"("})"));
    guest().close();
    EXPECT_EQ(outcome(await_value(first)), "ok");
    // The second request was never answered. Its failure next to the first one's success shows
    // that the leftover text was handled before the end was reported.
    EXPECT_EQ(outcome(await_value(second)), "protocol error: guest RPC connection closed");
}

TEST_F(GuestReaderTest, LinesThatCannotBeHandledEndTheConnectionWithTheirText) {
    const std::string target = Uuid::new_v4().hyphenated();
    std::string zeros = "0";
    // A round turns length n into 2n + 1: 1, 3, 7 and so on up to 2,097,151 characters after 20
    // rounds, which hold 1,048,576 zeros. That is far below the line limit, so the failure comes
    // from the size of the decoded value and not from the length of the line.
    for (int i = 0; i < 20; ++i) zeros += "," + zeros;  // about 2 MiB
    struct Case {
        std::string name;
        std::string raw;
        std::string message;  // of the failed request; a trailing "*" matches any rest
    };
    // The two errors without a request id show the fallback: with no request and no known route to
    // give the message to, it becomes the failure of the whole connection, and so of the pending
    // request.
    const std::vector<Case> cases{
        {"empty line", "\n", "decoding guest event: *"},
        {"not JSON", "ready\n", "decoding guest event: *"},
        {"unknown tag",
         R"({"type":"Ack","request_id":"1"})"
         "\n",
         "decoding guest event: *"},
        {"not UTF-8", "{\"type\":\"ack\",\"request_id\":\"\xff\"}\n",
         "guest RPC read error: stream did not contain valid UTF-8"},
        {"not UTF-8 in a last line without line feed", "{\"type\":\"ack\",\"request_id\":\"\xc3\"}",
         "guest RPC read error: stream did not contain valid UTF-8"},
        {"error for nobody",
         R"({"type":"error","message":"agent crashed"})"
         "\n",
         "protocol error: agent crashed"},
        {"error for a target without a route",
         R"({"type":"error","request_id":null,"target":")" + target +
             R"(","message":"gone"})"
             "\n",
         "protocol error: gone"},
        // Its tree would take many times its length: it fails before the tree grows so far.
        {"a long array of zeros under an unknown key",
         R"({"type":"pong","request_id":"x","pad":[)" + zeros + "]}\n",
         "decoding guest event: JSON value takes more than *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case ended its connection, so the next one needs a new one.
        connect();
        // This request gets no answer in any case. It is the witness: the error that ends the
        // connection is what its future returns.
        auto [synced, id] = pending_sync();
        ASSERT_TRUE(guest().send_raw(c.raw));
        // Without a line feed the text counts as a line only at the end of the stream, so the
        // guest must close to have it looked at.
        if (c.raw.back() != '\n') guest().close();
        const auto result = await_value(synced);
        ASSERT_FALSE(result);
        // Failures to read and failures to decode are reported under the same kind; only the
        // message tells them apart.
        EXPECT_EQ(result.error().kind(), HostError::Kind::Protocol);
        if (c.message.back() == '*') {
            EXPECT_TRUE(result.error().message().starts_with(c.message.substr(0, c.message.size() - 1)))
                << result.error().message();
        } else {
            EXPECT_EQ(result.error().message(), c.message);
        }
        // Nothing reads the connection any more, and the guest is told so.
        if (c.raw.back() == '\n') {
            // Left out where the guest itself closed above, since there the end wouldn't come from
            // the client.
            EXPECT_TRUE(guest().sees_end());
        }
    }
}

TEST_F(GuestReaderTest, AnswersAndOutputForNobodyAreDroppedAndReadingGoesOn) {
    auto [synced, id] = pending_sync();
    const std::string stranger = Uuid::new_v4().hyphenated();
    const std::vector<std::string> ignored{
        R"({"type":"ack","request_id":"999"})",
        R"({"type":"pong","request_id":"998"})",
        // Not even decoded without a route: invalid base64 does not matter.
        R"({"type":"exec_output","exec_id":")" + stranger + R"(","stream":"stdout","data":"!!!"})",
        R"({"type":"exec_exit","exec_id":")" + stranger + R"(","status":"success"})",
        R"({"type":"shell_output","session_id":")" + stranger + R"(","data":"!"})",
        R"({"type":"shell_exit","session_id":")" + stranger + R"(","code":0})",
        // An error with a request id counts as delivered, whether or not anybody waits.
        R"({"type":"error","request_id":"777","target":null,"message":"late failure"})",
        R"({"type":"error","request_id":"778","target":")" + stranger + R"(","message":"late failure"})",
    };
    for (const auto& line : ignored) ASSERT_TRUE(guest().send_raw(line + "\n"));
    // The real answer goes last on the same connection. Its arrival proves that the eight lines
    // before it were passed over without ending anything.
    guest().send(guest_event::Ack{id});
    EXPECT_EQ(outcome(await_value(synced)), "ok");
}

TEST_F(GuestReaderTest, ExecOutputAndExitReachTheExecInArrivalOrder) {
    const GuestExecRequest request{"/bin/bash",
                                   {"--noprofile", "--norc", "-lc", "echo hi"},
                                   {{"PS1", "$ "}, {"TERM", "dumb"}},
                                   "/workspace",
                                   5000,
                                   250};
    auto exec = start_exec(request);
    auto shell = open_shell();
    // Only the event queue is moved out, so exec.exec_id stays usable for the lines the guest
    // sends below. The same holds for the shell.
    auto exec_events = loop_.spawn(drain(std::move(exec.events)));
    auto shell_events = loop_.spawn(drain(std::move(shell.events)));
    auto listed = loop_.spawn(client().list_files("/"));
    const auto list_id = guest().expect<guest_request::ListFiles>().request_id;

    std::string upper = exec.exec_id.simple();
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });

    guest().send(guest_event::ExecOutput{exec.exec_id, ExecStream::Stdout, base64("hi\n")});
    guest().send(guest_event::ShellOutput{shell.session_id, base64("$ ")});
    // The same exec, written as 32 upper-case hex digits.
    ASSERT_TRUE(guest().send_raw(R"({"type":"exec_output","exec_id":")" + upper +
                                 R"(","stream":"stderr","data":")" + base64("warn") + "\"}\n"));
    guest().send(guest_event::FilesListed{list_id, {}});
    // An empty payload still makes an event: out("") is expected below between "warn" and the
    // exit.
    guest().send(guest_event::ExecOutput{exec.exec_id, ExecStream::Stdout, ""});
    guest().send(guest_event::ExecExit{exec.exec_id, ExecStatus::exit_code(3)});
    // After the exit the route is gone: this is dropped.
    guest().send(guest_event::ExecOutput{exec.exec_id, ExecStream::Stdout, base64("late")});
    // This comes after the late output on the connection, so once the shell's exit has arrived,
    // the late line has already been handled, and its absence from the exec's events means
    // something.
    guest().send(guest_event::ShellExit{shell.session_id, 0});

    EXPECT_EQ(await_value(exec_events),
              (std::vector<ExecEvent>{out("hi\n"), out("warn", ExecStream::Stderr), out(""),
                                      exit_with(ExecStatus::exit_code(3))}));
    EXPECT_EQ(await_value(shell_events), (std::vector<ShellEvent>{shell_out("$ "), shell_exit(0)}));
    EXPECT_EQ(outcome(await_value(listed)), "ok");
    // The exits and the reply removed their own entries; a route or request left behind would show
    // up as a count above zero.
    EXPECT_EQ(client().waiter_counts(), (GuestRpcClient::WaiterCounts{0, 0, 0}));
}

TEST_F(GuestReaderTest, InvalidBase64InRoutedOutputEndsTheConnection) {
    auto exec = start_exec();
    auto events = loop_.spawn(drain(std::move(exec.events)));
    auto [synced, id] = pending_sync();
    // Three characters are no valid base64, which comes in groups of four with padding. As this
    // exec has a route, the payload is decoded, unlike that of an unknown exec, and the failure
    // ends the connection for the pending sync as well.
    guest().send(guest_event::ExecOutput{exec.exec_id, ExecStream::Stdout, "abc"});
    const auto result = await_value(synced);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("protocol error: invalid base64 payload: "))
        << result.error().message();
    // Rendered, the kind's prefix occurs twice.
    EXPECT_TRUE(
        result.error().text().starts_with("protocol error: protocol error: invalid base64 payload: "));
    const auto received = await_value(events);
    // The exec's consumer isn't left waiting: it gets the error as stderr text and then a killed
    // exit, so its stream has a definite end.
    EXPECT_EQ(received, (std::vector<ExecEvent>{out(result.error().message(), ExecStream::Stderr),
                                                exit_with(ExecStatus::killed())}));
}

TEST_F(GuestReaderTest, AGuestErrorNamingAnExecOrShellEndsIt) {
    auto exec = start_exec();
    auto shell = open_shell();
    auto other_shell = open_shell();
    auto exec_events = loop_.spawn(drain(std::move(exec.events)));
    auto shell_events = loop_.spawn(drain(std::move(shell.events)));
    auto other_events = loop_.spawn(drain(std::move(other_shell.events)));

    guest().send(guest_event::ExecOutput{exec.exec_id, ExecStream::Stdout, base64("partial")});
    // No request id here, only a target. As the target has a route, the error ends that exec alone
    // and the connection stays up, which the later lines depend on.
    guest().send(guest_event::Error{std::nullopt, exec.exec_id, "exec failed: no such program"});
    // An error naming both a request and a shell reaches both.
    auto [synced, id] = pending_sync();
    guest().send(guest_event::Error{id, shell.session_id, "pty lost"});
    // Sent after both errors to a shell that neither of them names; its exit code 130 must come
    // through unchanged.
    guest().send(guest_event::ShellExit{other_shell.session_id, 130});

    EXPECT_EQ(await_value(exec_events),
              (std::vector<ExecEvent>{out("partial"), out("exec failed: no such program", ExecStream::Stderr),
                                      exit_with(ExecStatus::killed())}));
    // Shell events have no stderr stream and no killed status, so the message arrives as ordinary
    // output and the forced end as code -1.
    EXPECT_EQ(await_value(shell_events), (std::vector<ShellEvent>{shell_out("pty lost"), shell_exit(-1)}));
    EXPECT_EQ(await_value(other_events), (std::vector<ShellEvent>{shell_exit(130)}));
    EXPECT_EQ(outcome(await_value(synced)), "protocol error: pty lost");
    EXPECT_EQ(client().waiter_counts(), (GuestRpcClient::WaiterCounts{0, 0, 0}));
}

TEST_F(GuestReaderTest, TheGuestLeavingEndsRunningExecsAndOpenShells) {
    auto exec = start_exec();
    auto shell = open_shell();
    auto exec_events = loop_.spawn(drain(std::move(exec.events)));
    auto shell_events = loop_.spawn(drain(std::move(shell.events)));
    guest().send(guest_event::ExecOutput{exec.exec_id, ExecStream::Stdout, base64("working")});
    guest().close();
    // Output sent before the guest left is kept and comes ahead of the closing notice. The notice
    // is the bare message, without the "protocol error: " prefix that a failed request shows.
    EXPECT_EQ(await_value(exec_events),
              (std::vector<ExecEvent>{out("working"), out("guest RPC connection closed", ExecStream::Stderr),
                                      exit_with(ExecStatus::killed())}));
    EXPECT_EQ(await_value(shell_events),
              (std::vector<ShellEvent>{shell_out("guest RPC connection closed"), shell_exit(-1)}));
    EXPECT_EQ(client().waiter_counts(), (GuestRpcClient::WaiterCounts{0, 0, 0}));
}

TEST_F(GuestReaderTest, AFileReadWithInvalidBase64FailsOnlyItsOwnRequest) {
    auto read = loop_.spawn(client().read_file("/f", 100));
    const auto read_id = guest().expect<guest_request::ReadFile>().request_id;
    auto listed = loop_.spawn(client().list_files("/"));
    const auto list_id = guest().expect<guest_request::ListFiles>().request_id;
    // The length is a multiple of four, but one symbol with three padding signs carries 6 bits,
    // less than a byte, so it can't be decoded.
    guest().send(guest_event::FileRead{read_id, {"/f", "a===", false}});
    guest().send(guest_event::FilesListed{list_id, {}});
    const auto result = await_value(read);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HostError::Kind::Protocol);
    // The prefix occurs once here, while bad exec output renders it twice: this error goes
    // straight to the read request and doesn't pass through the end of the connection.
    EXPECT_TRUE(result.error().text().starts_with("protocol error: invalid base64 payload: "))
        << result.error().text();
    // Answered after the bad reply on the same connection, so that reply can't have ended it.
    EXPECT_EQ(outcome(await_value(listed)), "ok");
}

TEST_F(GuestReaderTest, ASixteenMiBFileReadArrivesWhole) {
    // 16,777,216 bytes become 22,369,624 base64 characters in a single line, still well within the
    // limit of 67,108,864.
    std::vector<std::uint8_t> content(16u << 20);
    // The fixed seed makes the content the same on each run, and the cast keeps the low 8 bits of
    // each number.
    std::mt19937 random(7);
    for (auto& byte : content) byte = static_cast<std::uint8_t>(random());
    auto read = loop_.spawn(client().read_file("/big.bin", content.size()));
    const auto request = guest().expect<guest_request::ReadFile>();
    EXPECT_EQ(request.limit, content.size());
    guest().send(
        guest_event::FileRead{request.request_id, {"/big.bin", host::encode_base64_payload(content), true}});
    const auto result = await_value(read);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->path, "/big.bin");
    // The guest's flag is passed on as sent, even though the data has the full length asked for.
    EXPECT_TRUE(result->truncated);
    EXPECT_TRUE(result->data == content);
}

TEST_F(GuestReaderTest, ALineOfSixtyFourMiBIsTakenAndALongerOneEndsTheConnection) {
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(extra);
        connect();
        auto [synced, id] = pending_sync();
        // An ack padded with blanks, which may follow the object, to the length under test.
        std::string line = R"({"type":"ack","request_id":")" + id + "\"}";
        // The limit doesn't count the line feed: with extra 0 the text is exactly 67,108,864 bytes
        // and the "\n" added next makes one more, yet the line is taken. With extra 1 the text
        // itself is one byte too long.
        line.resize(kMaxGuestLineBytes + extra, ' ');
        line += '\n';
        // Writing goes on beside the wait for the result. What send_raw returns is ignored,
        // because the client may end the connection before the longer line is fully written. The
        // thread uses line by reference, so it must be joined before line goes out of scope.
        std::thread writer([&] { guest().send_raw(line); });
        const auto result = await_value(synced);
        writer.join();
        if (extra == 0) {
            EXPECT_EQ(outcome(result), "ok");
        } else {
            EXPECT_EQ(outcome(result),
                      "protocol error: guest RPC read error: guest event line longer than 67108864 bytes");
        }
    }
}

TEST_F(GuestReaderTest, AConsumerThatStopsReadingHoldsUpOnlyItsOwnRoute) {
    auto stalled = start_exec();
    auto shell = open_shell();
    // Far more output than the stalled exec's queue holds; nobody reads it yet.
    constexpr int kChunks = 500;
    std::vector<GuestEvent> burst;
    for (int i = 0; i < kChunks; ++i) {
        // The payload is the chunk's number, so a lost, repeated or swapped chunk shows up in the
        // comparison at the end.
        burst.push_back(
            guest_event::ExecOutput{stalled.exec_id, ExecStream::Stdout, base64(std::to_string(i))});
    }
    guest().send_all(burst);
    // Everything else of the sandbox goes on: replies, other routes, new registrations.
    auto listed = loop_.spawn(client().list_files("/"));
    guest().send(guest_event::FilesListed{guest().expect<guest_request::ListFiles>().request_id, {}});
    EXPECT_EQ(outcome(await_value(listed)), "ok");
    guest().send(guest_event::ShellOutput{shell.session_id, base64("prompt")});
    // A single recv() and not drain(), because this shell is never ended in the test and only its
    // first event matters.
    auto first_shell_event = loop_.spawn(shell.events.recv());
    EXPECT_EQ(await_value(first_shell_event), std::optional<ShellEvent>(shell_out("prompt")));
    auto second = start_exec();
    guest().send(guest_event::ExecExit{second.exec_id, ExecStatus::success()});
    auto second_events = loop_.spawn(drain(std::move(second.events)));
    EXPECT_EQ(await_value(second_events), (std::vector<ExecEvent>{exit_with(ExecStatus::success())}));

    // The stalled consumer, once it reads, gets everything in order.
    guest().send(guest_event::ExecExit{stalled.exec_id, ExecStatus::success()});
    auto stalled_events = loop_.spawn(drain(std::move(stalled.events)));
    const auto received = await_value(stalled_events);
    // 500 chunks and the exit, which was sent long after the burst and still has to come last.
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kChunks + 1));
    for (int i = 0; i < kChunks; ++i)
        EXPECT_EQ(received[static_cast<std::size_t>(i)], out(std::to_string(i)));
    EXPECT_EQ(received.back(), exit_with(ExecStatus::success()));
}

// A small backlog, so that consumers fall behind it quickly.
constexpr std::size_t kSmallBacklog = 4096;

TEST_F(GuestReaderTest, AConsumerBehindAFullBacklogSlowsTheReaderButLosesNothing) {
    // The last limit is kSafetyNet here and 50 ms in the next test. That difference decides
    // whether a consumer that is behind is waited for or loses its route.
    connect(GuestRpcLimits{kMaxGuestLineBytes, kSmallBacklog, kSafetyNet});
    auto slow = start_exec();
    constexpr int kChunks = 400;
    std::vector<GuestEvent> burst;
    for (int i = 0; i < kChunks; ++i) {
        burst.push_back(guest_event::ExecOutput{slow.exec_id, ExecStream::Stdout, base64(std::to_string(i))});
    }
    burst.push_back(guest_event::ExecExit{slow.exec_id, ExecStatus::exit_code(1)});
    guest().send_all(burst);
    // A reply behind the held-up output arrives once the consumer catches up.
    auto synced = loop_.spawn(client().guest_sync_workspace());
    // The guest reads the request while the argument is built, so the ack can't be sent before its
    // id is known.
    guest().send(guest_event::Ack{guest().expect<guest_request::SyncWorkspace>().request_id});

    auto events = loop_.spawn(drain(std::move(slow.events)));
    const auto received = await_value(events);
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kChunks + 1));
    for (int i = 0; i < kChunks; ++i)
        EXPECT_EQ(received[static_cast<std::size_t>(i)], out(std::to_string(i)));
    EXPECT_EQ(received.back(), exit_with(ExecStatus::exit_code(1)));
    EXPECT_EQ(outcome(await_value(synced)), "ok");
}

TEST_F(GuestReaderTest, AConsumerThatTakesNothingLosesItsRouteWithAnExplicitEnd) {
    // With 50 ms of patience, the reader gives up on the stalled route during the test and goes on
    // to the lines behind it.
    connect(GuestRpcLimits{kMaxGuestLineBytes, kSmallBacklog, std::chrono::milliseconds(50)});
    auto stalled = start_exec();
    auto shell = open_shell();
    constexpr int kChunks = 400;
    // 400 chunks of 100 bytes are 40,000 bytes, nearly ten times the backlog of 4096, so the route
    // must overflow while nobody reads it.
    const std::string chunk(100, 'x');
    std::vector<GuestEvent> burst;
    for (int i = 0; i < kChunks; ++i) {
        burst.push_back(guest_event::ExecOutput{stalled.exec_id, ExecStream::Stdout, base64(chunk)});
    }
    burst.push_back(guest_event::ExecExit{stalled.exec_id, ExecStatus::success()});
    guest().send_all(burst);
    // The other route is untouched.
    guest().send(guest_event::ShellOutput{shell.session_id, base64(chunk)});
    guest().send(guest_event::ShellExit{shell.session_id, 0});
    auto shell_events = loop_.spawn(drain(std::move(shell.events)));
    EXPECT_EQ(await_value(shell_events), (std::vector<ShellEvent>{shell_out(chunk), shell_exit(0)}));
    // Checked before anybody reads the stalled exec's events: its route is already gone, so
    // removal doesn't depend on the consumer coming back.
    EXPECT_EQ(client().waiter_counts(), (GuestRpcClient::WaiterCounts{0, 0, 0}));

    auto stalled_events = loop_.spawn(drain(std::move(stalled.events)));
    const auto received = await_value(stalled_events);
    // At least one chunk, the notice and the exit. The upper bound below shows that part of the
    // output was really dropped.
    ASSERT_GE(received.size(), 3u);
    ASSERT_LT(received.size(), static_cast<std::size_t>(kChunks));
    // Writing i + 2 < size leaves out the notice and the exit without subtracting from an unsigned
    // size. What was queued before the cut must be whole chunks.
    for (std::size_t i = 0; i + 2 < received.size(); ++i) EXPECT_EQ(received[i], out(chunk)) << i;
    EXPECT_EQ(received[received.size() - 2],
              out("guest output dropped: consumer stalled more than 4096 bytes behind", ExecStream::Stderr));
    // The guest reported success, but that exit came after the route was removed. The consumer
    // sees killed and can't take shortened output for a complete run.
    EXPECT_EQ(received.back(), exit_with(ExecStatus::killed()));
}

}  // namespace
}  // namespace tavrok::guest_rpc

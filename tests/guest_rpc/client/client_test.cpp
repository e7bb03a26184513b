/*
 * Runs the RPC client over a socket against a scripted guest that each test plays by hand. The
 * usual path is to spawn a client operation on loop_, read its request on the guest side, send an
 * event carrying the same request id, and then wait for the operation's future. The request has to
 * be read before it is answered, because that is where the id comes from. Many tests finish by
 * checking that the waiter counts are back at zero, since a request that ends in any way must
 * leave no entry behind.
 */
#include "guest_rpc/client/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "guest_rpc/client/scripted_guest.hpp"

namespace tavrok::guest_rpc {
namespace {

using namespace testing;
using host::FileKind;
using host::HostError;

// Adds no state of its own; loop_ and host_fd_ are inherited from ClientFixture, and the name
// groups these tests in one suite.
class GuestRpcClientTest : public ClientFixture {};

// Digest and link target default to absent, so the expected entries below spell out only what
// matters to them.
FileNode file_node(std::string path, FileKind kind, std::uint64_t size,
                   std::optional<std::string> digest = {}, std::optional<std::string> target = {}) {
    return FileNode{std::move(path), kind, size, std::move(digest), std::move(target)};
}

// One counter serves every operation and also the direct calls for an id. The listing takes 1, the
// two direct calls take 2 and 3, and so the next operation is sent with 4.
TEST_F(GuestRpcClientTest, RequestIdsCountUpFromOne) {
    auto listed = loop_.spawn(client().list_files("/workspace"));
    const auto first = guest().expect<guest_request::ListFiles>();
    EXPECT_EQ(first.request_id, "1");
    guest().send(guest_event::FilesListed{"1", {}});
    // An empty listing is a listing, not an error.
    const auto entries = await_value(listed);
    ASSERT_TRUE(entries) << entries.error().text();
    EXPECT_TRUE(entries->empty());

    // These calls use up an id each without sending anything, which leaves a gap in what the guest
    // sees.
    EXPECT_EQ(client().next_guest_request_id(), "2");
    EXPECT_EQ(client().next_guest_request_id(), "3");
    auto stats = loop_.spawn(client().runtime_stats());
    EXPECT_EQ(guest().expect<guest_request::RuntimeStats>().request_id, "4");
    guest().send(guest_event::RuntimeStats{"4", {250, 64, 12, 7}});
    const auto usage = await_value(stats);
    ASSERT_TRUE(usage) << usage.error().text();
    EXPECT_EQ(*usage, (GuestRuntimeStats{250, 64, 12, 7}));
}

TEST_F(GuestRpcClientTest, ConcurrentRequestsWriteWholeLinesAndGetTheirOwnReplies) {
    // Large payloads make interleaved writes likely if the writer lock did not hold.
    constexpr int kWriters = 8;
    // The futures are collected and awaited only at the end, so that all requests are under way
    // together.
    std::vector<std::future<Result<void>>> writes;
    for (int i = 0; i < kWriters; ++i) {
        // Each writer fills its payload with a letter of its own, so bytes from another writer's
        // line would show up when the payload is decoded and compared.
        std::vector<std::uint8_t> data(256 * 1024, static_cast<std::uint8_t>('a' + i));
        writes.push_back(
            loop_.spawn(client().write_file("/w/" + std::to_string(i), std::move(data), i % 2 == 0)));
    }
    auto first_list = loop_.spawn(client().list_files("/first"));
    auto second_list = loop_.spawn(client().list_files("/second"));

    std::vector<std::string> ack_ids;
    std::map<std::string, std::string> list_ids;  // path -> request id
    // Eight writes and two listings make ten requests. They may arrive in any order, so they are
    // sorted by kind here instead of being expected one after the other.
    for (int i = 0; i < kWriters + 2; ++i) {
        GuestRequest request = guest().read_request();
        if (auto* write = std::get_if<guest_request::WriteFile>(&request)) {
            // The path carries the writer's number: "/w/3" without its first three characters is
            // "3", which tells which letter and which create_parents value to expect.
            const int index = std::stoi(write->path.substr(3));
            auto data = host::decode_base64_payload(write->data);
            ASSERT_TRUE(data);
            EXPECT_EQ(*data, std::vector<std::uint8_t>(256 * 1024, static_cast<std::uint8_t>('a' + index)));
            EXPECT_EQ(write->create_parents, index % 2 == 0);
            ack_ids.push_back(write->request_id);
        } else if (auto* list = std::get_if<guest_request::ListFiles>(&request)) {
            // Stored by path because both listings have the same kind and only the path tells them
            // apart.
            list_ids[list->path] = list->request_id;
        } else {
            ADD_FAILURE() << "unexpected request kind " << request.index();
        }
    }
    // Both sizes are settled before the ids are used. Without that, operator[] below would quietly
    // insert an empty id for a listing that never arrived.
    ASSERT_EQ(ack_ids.size(), static_cast<std::size_t>(kWriters));
    ASSERT_EQ(list_ids.size(), 2u);
    // Every id is distinct.
    std::vector<std::string> all_ids = ack_ids;
    all_ids.push_back(list_ids["/first"]);
    all_ids.push_back(list_ids["/second"]);
    // Sorting brings equal ids next to each other, so finding no equal neighbours proves that all
    // ten differ. The order is that of text, not of numbers, which does not matter for this.
    std::sort(all_ids.begin(), all_ids.end());
    EXPECT_EQ(std::adjacent_find(all_ids.begin(), all_ids.end()), all_ids.end());

    // Replies in the opposite order reach the right requests.
    guest().send(guest_event::FilesListed{list_ids["/second"], {file_node("/second/b", FileKind::File, 2)}});
    // The two answers differ in path, kind and size, so a swapped delivery would fail the
    // comparisons below.
    guest().send(
        guest_event::FilesListed{list_ids["/first"], {file_node("/first/a", FileKind::Directory, 0)}});
    std::reverse(ack_ids.begin(), ack_ids.end());
    for (const auto& id : ack_ids) guest().send(guest_event::Ack{id});

    const auto first = await_value(first_list);
    const auto second = await_value(second_list);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (std::vector<FileNode>{file_node("/first/a", FileKind::Directory, 0)}));
    EXPECT_EQ(*second, (std::vector<FileNode>{file_node("/second/b", FileKind::File, 2)}));
    // outcome turns a result into text, "ok" or the error's text, so a failing write shows its
    // reason in the test output.
    for (auto& write : writes) EXPECT_EQ(outcome(await_value(write)), "ok");
    EXPECT_EQ(client().waiter_counts(), (GuestRpcClient::WaiterCounts{0, 0, 0}));
}

// Each block is a full round trip on the same connection: start, read the request, answer, wait.
// Finishing one before starting the next is what lets expect name the kind of the next request.
TEST_F(GuestRpcClientTest, FileAndStatusOperationsSendTheirRequestsAndReturnTheAnswers) {
    {
        auto listed = loop_.spawn(client().list_files("/workspace/src"));
        const auto request = guest().expect<guest_request::ListFiles>();
        EXPECT_EQ(request.path, "/workspace/src");
        // The guest's order is kept; links and digests pass through.
        const std::vector<FileNode> entries{file_node("/workspace/src/z", FileKind::File, 3, "d1"),
                                            file_node("/workspace/src/a", FileKind::Symlink, 1, {}, "z")};
        guest().send(guest_event::FilesListed{request.request_id, entries});
        const auto result = await_value(listed);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, entries);
    }
    for (const bool truncated : {false, true}) {
        auto read = loop_.spawn(client().read_file("/workspace/a.txt", 5));
        const auto request = guest().expect<guest_request::ReadFile>();
        EXPECT_EQ(request.path, "/workspace/a.txt");
        // The limit is passed on for the guest to apply and is not used to cut the answer: twelve
        // bytes come back for a limit of five and are returned whole.
        EXPECT_EQ(request.limit, 5u);
        // The flag comes back exactly as the guest set it; the data length is not compared.
        guest().send(guest_event::FileRead{request.request_id,
                                           {"/workspace/a.txt", base64("hello, world"), truncated}});
        const auto result = await_value(read);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, (host::ReadFileResult{"/workspace/a.txt", bytes("hello, world"), truncated}));
    }
    {
        auto write = loop_.spawn(client().write_file("/workspace/new/b.bin", {0, 1, 2, 255}, true));
        const auto request = guest().expect<guest_request::WriteFile>();
        EXPECT_EQ(request.path, "/workspace/new/b.bin");
        // Bytes 0, 1 and 2 encode to AAEC, and the single 255 left over encodes to /w with two
        // padding characters.
        EXPECT_EQ(request.data, "AAEC/w==");
        EXPECT_TRUE(request.create_parents);
        guest().send(guest_event::Ack{request.request_id});
        EXPECT_EQ(outcome(await_value(write)), "ok");
    }
    {
        // Empty content is an empty base64 text, still acknowledged.
        auto write = loop_.spawn(client().write_file("/workspace/empty", {}, false));
        const auto request = guest().expect<guest_request::WriteFile>();
        EXPECT_EQ(request.data, "");
        EXPECT_FALSE(request.create_parents);
        guest().send(guest_event::Ack{request.request_id});
        EXPECT_EQ(outcome(await_value(write)), "ok");
    }
    // Both values are sent through both operations, so a flag that is fixed or dropped on the way
    // would fail one of the two rounds.
    for (const bool recursive : {false, true}) {
        auto made = loop_.spawn(client().make_dir("/workspace/d", recursive));
        const auto make = guest().expect<guest_request::MakeDir>();
        EXPECT_EQ(make.path, "/workspace/d");
        EXPECT_EQ(make.recursive, recursive);
        guest().send(guest_event::Ack{make.request_id});
        EXPECT_EQ(outcome(await_value(made)), "ok");

        auto removed = loop_.spawn(client().remove_path("/workspace/d", recursive));
        const auto remove = guest().expect<guest_request::RemovePath>();
        EXPECT_EQ(remove.path, "/workspace/d");
        EXPECT_EQ(remove.recursive, recursive);
        guest().send(guest_event::Ack{remove.request_id});
        EXPECT_EQ(outcome(await_value(removed)), "ok");
    }
    {
        auto synced = loop_.spawn(client().guest_sync_workspace());
        // The inner call reads the request first and its id goes straight into the
        // acknowledgement.
        guest().send(guest_event::Ack{guest().expect<guest_request::SyncWorkspace>().request_id});
        EXPECT_EQ(outcome(await_value(synced)), "ok");
    }
    {
        auto snapshot = loop_.spawn(client().guest_snapshot_workspace());
        const auto request = guest().expect<guest_request::SnapshotWorkspace>();
        // Gathered by path in byte order; a path listed twice keeps its last entry.
        guest().send(guest_event::WorkspaceSnapshot{
            request.request_id,
            {file_node("b", FileKind::File, 1, "old"), file_node("a0", FileKind::File, 2),
             file_node("B", FileKind::Directory, 0), file_node("b", FileKind::File, 9, "new")}});
        const auto result = await_value(snapshot);
        ASSERT_TRUE(result);
        // The result is walked in key order. Upper case sorts before lower case in bytes, and "a0"
        // before "b", so the expected order is B, a0, b. The four entries sent become three
        // because "b" was listed twice.
        std::vector<std::string> paths;
        for (const auto& [path, node] : *result) paths.push_back(path);
        EXPECT_EQ(paths, (std::vector<std::string>{"B", "a0", "b"}));
        // The kept entry is replaced as a whole: size 9 and digest "new", with nothing left from
        // the first one.
        EXPECT_EQ(result->at("b"), file_node("b", FileKind::File, 9, "new"));
    }
    {
        auto shutdown = loop_.spawn(client().shutdown_guest());
        guest().send(guest_event::Ack{guest().expect<guest_request::Shutdown>().request_id});
        EXPECT_EQ(outcome(await_value(shutdown)), "ok");
    }
    EXPECT_EQ(client().waiter_counts(), (GuestRpcClient::WaiterCounts{0, 0, 0}));
}

// An answer with the right id but the wrong kind is not ignored; it ends the request with a fixed
// text for that operation. The table pairs each operation with such an answer and adds the
// exceptions in which a different kind is accepted.
TEST_F(GuestRpcClientTest, AnswersOfTheWrongKindFailWithTheOperationsText) {
    using Operation = std::function<std::future<std::string>(GuestRpcClient&)>;
    // The operations return results of different types. Awaiting them inside a wrapper and
    // reducing the result to text gives them all the same future type, so that they fit in one
    // table.
    auto run = [this](auto task) {
        // The inner lambda captures nothing and takes the task as a parameter. Parameters are
        // moved into the coroutine's frame and live as long as it does, whereas captures would
        // stay in this temporary lambda, which is gone once the statement ends.
        return loop_.spawn([](auto inner) -> host::Task<std::string> {
            auto result = co_await std::move(inner);
            co_return outcome(result);
        }(std::move(task)));
    };
    // operation starts the call, answer builds the guest's reply from the id it is handed, and
    // text is the expected outcome in the form given by outcome.
    struct Case {
        std::string name;
        Operation operation;
        std::function<GuestEvent(std::string)> answer;
        std::string text;
    };
    // The stated return type turns each event into the common GuestEvent, so the three helpers are
    // interchangeable in the table.
    auto ack = [](std::string id) -> GuestEvent { return guest_event::Ack{std::move(id)}; };
    auto pong = [](std::string id) -> GuestEvent { return guest_event::Pong{std::move(id)}; };
    auto listed = [](std::string id) -> GuestEvent { return guest_event::FilesListed{std::move(id), {}}; };
    const std::vector<Case> cases{
        {"list_files", [&](GuestRpcClient& c) { return run(c.list_files("/")); }, ack,
         "protocol error: unexpected file list response"},
        {"read_file", [&](GuestRpcClient& c) { return run(c.read_file("/f", 1)); }, ack,
         "protocol error: unexpected file read response"},
        {"runtime_stats", [&](GuestRpcClient& c) { return run(c.runtime_stats()); }, listed,
         "protocol error: unexpected runtime stats response"},
        {"snapshot", [&](GuestRpcClient& c) { return run(c.guest_snapshot_workspace()); }, ack,
         "protocol error: unexpected workspace snapshot response"},
        {"write_file", [&](GuestRpcClient& c) { return run(c.write_file("/f", {1}, false)); }, listed,
         "protocol error: unexpected guest acknowledgement"},
        {"make_dir", [&](GuestRpcClient& c) { return run(c.make_dir("/d", false)); }, listed,
         "protocol error: unexpected guest acknowledgement"},
        {"remove_path", [&](GuestRpcClient& c) { return run(c.remove_path("/d", true)); }, listed,
         "protocol error: unexpected guest acknowledgement"},
        {"sync", [&](GuestRpcClient& c) { return run(c.guest_sync_workspace()); }, listed,
         "protocol error: unexpected guest acknowledgement"},
        {"shutdown", [&](GuestRpcClient& c) { return run(c.shutdown_guest()); }, listed,
         "protocol error: unexpected guest acknowledgement"},
        // Wherever an acknowledgement is expected, a pong carrying the id is one.
        {"write_file answered by pong",
         [&](GuestRpcClient& c) { return run(c.write_file("/f", {1}, false)); }, pong, "ok"},
        {"expect_guest_ack answered by pong",
         [&](GuestRpcClient& c) { return run(c.expect_guest_ack(guest_request::Ping{"p-1"})); }, pong, "ok"},
        {"expect_guest_ack answered by files_listed",
         [&](GuestRpcClient& c) { return run(c.expect_guest_ack(guest_request::Ping{"p-2"})); }, listed,
         "protocol error: unexpected guest acknowledgement"},
        {"open_shell answered by ack",
         [&](GuestRpcClient& c) { return run(c.open_shell(default_shell_spec())); }, ack,
         "protocol error: guest returned an unexpected shell response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.operation(client());
        // The kind differs from row to row, so any request is accepted here, and guest_request_id
        // finds the id whichever kind it is. In the ping rows that is the id the caller chose,
        // such as "p-1".
        const GuestRequest request = guest().read_request();
        guest().send(c.answer(guest_request_id(request)));
        EXPECT_EQ(await_value(result), c.text);
    }
    // A wrong answer uses up its request just as a right one does.
    EXPECT_EQ(client().waiter_counts(), (GuestRpcClient::WaiterCounts{0, 0, 0}));
}

// The error carries the request's id and so fails that request alone. message() is the guest's
// wording untouched, and text() puts the prefix for the error's kind in front of it.
TEST_F(GuestRpcClientTest, AGuestErrorForTheRequestFailsItWithExactlyTheGuestsMessage) {
    auto read = loop_.spawn(client().read_file("/missing", 10));
    const auto request = guest().expect<guest_request::ReadFile>();
    guest().send(guest_event::Error{request.request_id, std::nullopt, "no such file: /missing"});
    const auto result = await_value(read);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HostError::Kind::Protocol);
    EXPECT_EQ(result.error().message(), "no such file: /missing");
    EXPECT_EQ(result.error().text(), "protocol error: no such file: /missing");
}

TEST_F(GuestRpcClientTest, TheConnectionEndingFailsWaitingRequestsAndLaterOnes) {
    auto listed = loop_.spawn(client().list_files("/"));
    auto synced = loop_.spawn(client().guest_sync_workspace());
    // Reading both requests proves that they were written and are waiting for answers. Closing
    // earlier could make the write itself fail, which gives a different error.
    guest().read_request();
    guest().read_request();
    guest().close();
    // Kind and message are looked at separately here. The synced future has another result type,
    // so it is checked through outcome instead.
    for (auto* result : {&listed}) {
        const auto value = await_value(*result);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().kind(), HostError::Kind::Protocol);
        EXPECT_EQ(value.error().message(), "guest RPC connection closed");
    }
    EXPECT_EQ(outcome(await_value(synced)), "protocol error: guest RPC connection closed");
    EXPECT_EQ(client().waiter_counts(), (GuestRpcClient::WaiterCounts{0, 0, 0}));

    // Nobody would ever answer a request made now: it fails at once with the reader's final text.
    auto late = loop_.spawn(client().runtime_stats());
    EXPECT_EQ(outcome(await_value(late)), "protocol error: guest RPC connection closed");
    // Starting a program and opening a shell take the same early exit as plain requests, and the
    // counts below show that they leave nothing registered either.
    auto late_exec = loop_.spawn(client().start_exec(GuestExecRequest{"/bin/true", {}, {}, "/", {}, 0}));
    EXPECT_EQ(outcome(await_value(late_exec)), "protocol error: guest RPC connection closed");
    auto late_shell = loop_.spawn(client().open_shell(default_shell_spec()));
    EXPECT_EQ(outcome(await_value(late_shell)), "protocol error: guest RPC connection closed");
    EXPECT_EQ(client().waiter_counts(), (GuestRpcClient::WaiterCounts{0, 0, 0}));
}

TEST_F(GuestRpcClientTest, AFailedWriteLeavesNothingRegistered) {
    // The host's sending direction is shut while its reader goes on.
    ASSERT_EQ(::shutdown(host_fd_, SHUT_WR), 0);
    // The guest reads nothing in this part, since no request can reach it. The error comes from
    // the failed write and is therefore of kind Io, not Protocol.
    auto listed = loop_.spawn(client().list_files("/"));
    const auto result = await_value(listed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HostError::Kind::Io);
    // Error 32 is EPIPE on Linux. It can only be reported if SIGPIPE is ignored or suppressed for
    // the write, because the signal's default action would end the process.
    EXPECT_EQ(result.error().text(), "writing guest request: Broken pipe (os error 32)");

    // These two calls await more than a single answer, so the failed write has to undo whatever
    // they registered as well.
    auto exec = loop_.spawn(client().start_exec(GuestExecRequest{"/bin/true", {}, {}, "/", {}, 0}));
    EXPECT_EQ(outcome(await_value(exec)), "writing guest request: Broken pipe (os error 32)");
    auto shell = loop_.spawn(client().open_shell(default_shell_spec()));
    EXPECT_EQ(outcome(await_value(shell)), "writing guest request: Broken pipe (os error 32)");
    EXPECT_EQ(client().waiter_counts(), (GuestRpcClient::WaiterCounts{0, 0, 0}));

    // The reading direction still works: a ready event still arrives.
    guest().send(guest_event::Ready{{1, {}}});
    // It does not matter whether the ready line is handled before or after this wait begins: the
    // payload is stored, and a wait already running is woken.
    auto ready = loop_.spawn(client().wait_guest_ready(kSafetyNet));
    EXPECT_EQ(outcome(await_value(ready)), "ok");
}

TEST_F(GuestRpcClientTest, ARequestWithATimeLimitGivesUpAndIsForgotten) {
    auto stats = loop_.spawn(client().runtime_stats(std::chrono::milliseconds(50)));
    // Taking the request off the connection shows that it was sent, so the timeout is due to the
    // missing answer. It also clears the way for the expect of the next request further down.
    const auto request = guest().expect<guest_request::RuntimeStats>();
    const auto result = await_value(stats);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HostError::Kind::Timeout);
    // The text names the operation, the id and the limit. The id is 1 because this is the first
    // request on the connection.
    EXPECT_EQ(result.error().text(), "timeout: guest RPC runtime_stats request 1 got no answer within 50 ms");
    EXPECT_EQ(client().waiter_counts().requests, 0u);

    // The late answer is dropped and the connection carries on.
    guest().send(guest_event::RuntimeStats{request.request_id, {}});
    // The late answer is ahead of this listing's answer on the same stream, so the listing can
    // only succeed if the client has got past it. The limit of a minute is just far longer than
    // the exchange needs.
    auto listed = loop_.spawn(client().list_files("/", std::chrono::seconds(60)));
    guest().send(guest_event::FilesListed{guest().expect<guest_request::ListFiles>().request_id, {}});
    EXPECT_EQ(outcome(await_value(listed)), "ok");
}

// Without a time limit of its own a request waits as long as the guest works: anything the guest
// sends, a line for somebody else or part of the answer itself, starts the wait for silence again.
// A guest that sends nothing at all for the silence limit fails the request, which is forgotten.
TEST_F(GuestRpcClientTest, ARequestWithoutATimeLimitOutlastsAWorkingGuestButNotASilentOne) {
    using std::chrono::milliseconds;
    // Connects again with a short silence limit, so that the silent case further down ends after a
    // second.
    connect(GuestRpcLimits{.silence_limit = milliseconds(1000)});
    auto synced = loop_.spawn(client().guest_sync_workspace());
    const auto sync = guest().expect<guest_request::SyncWorkspace>();
    // Two and a half limits of work, a line every tenth of one.
    for (int i = 0; i < 25; ++i) {
        // The 25 pauses add up to 2500 ms, well past the limit, while each gap is only 100 ms.
        // That leaves a wide margin on a slow machine before a gap itself could count as silence.
        std::this_thread::sleep_for(milliseconds(100));
        // The id matches no request, so the line completes nothing; its only effect on the waiting
        // sync is to show that the guest is alive.
        ASSERT_TRUE(guest().send_raw(R"({"type":"pong","request_id":"for nobody"})"
                                     "\n"));
    }
    // The answer itself, slowly.
    const std::string answer = R"({"type":"ack","request_id":")" + sync.request_id + "\"}\n";
    // The answer has at least 32 characters with its newline, so sending it takes more than three
    // seconds. If only finished lines counted as a sign of life, the request would time out
    // halfway through its own answer.
    for (const char c : answer) {
        std::this_thread::sleep_for(milliseconds(100));
        ASSERT_TRUE(guest().send_raw(std::string(1, c)));
    }
    EXPECT_EQ(outcome(await_value(synced)), "ok");

    auto snapshot = loop_.spawn(client().guest_snapshot_workspace());
    const auto request = guest().expect<guest_request::SnapshotWorkspace>();
    // From here the guest sends nothing at all, so the wait runs for the full 1000 ms and ends
    // with the silence text, which differs from that of a request with its own limit.
    const auto result = await_value(snapshot);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HostError::Kind::Timeout);
    EXPECT_EQ(result.error().text(), "timeout: guest RPC snapshot_workspace request " + request.request_id +
                                         " got no answer, and the guest sent nothing for 1000 ms");
    EXPECT_EQ(client().waiter_counts().requests, 0u);
    // The late answer is dropped and the connection carries on.
    guest().send(guest_event::WorkspaceSnapshot{request.request_id, {}});
    auto listed = loop_.spawn(client().list_files("/"));
    guest().send(guest_event::FilesListed{guest().expect<guest_request::ListFiles>().request_id, {}});
    EXPECT_EQ(outcome(await_value(listed)), "ok");
}

TEST_F(GuestRpcClientTest, ReadinessIsTheLatestReadyPayload) {
    // A wait that starts first is woken by the event.
    auto early = loop_.spawn(client().wait_guest_ready(kSafetyNet));
    guest().send(guest_event::Ready{{1, {"exec", "shell"}}});
    const auto first = await_value(early);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (GuestRpcReady{1, {"exec", "shell"}}));

    // A second ready replaces the payload; once it has been read, a wait with no time at all
    // returns it.
    guest().send(guest_event::Ready{{2, {}}});
    // The acknowledgement travels behind the second ready event, so once the sync is done version
    // 2 has been stored. Without this round trip the wait below could still find version 1.
    auto synced = loop_.spawn(client().guest_sync_workspace());
    guest().send(guest_event::Ack{guest().expect<guest_request::SyncWorkspace>().request_id});
    ASSERT_EQ(outcome(await_value(synced)), "ok");
    // With no time to wait, this can succeed only from what is already stored.
    auto later = loop_.spawn(client().wait_guest_ready(std::chrono::seconds(0)));
    const auto second = await_value(later);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (GuestRpcReady{2, {}}));
}

TEST_F(GuestRpcClientTest, AReadyEventThatNobodyAwaitedIsKept) {
    guest().send(guest_event::Ready{{7, {}}});
    // The answer to a later request proves that the ready line before it has been handled.
    auto synced = loop_.spawn(client().guest_sync_workspace());
    guest().send(guest_event::Ack{guest().expect<guest_request::SyncWorkspace>().request_id});
    ASSERT_EQ(outcome(await_value(synced)), "ok");
    // Zero time leaves no chance for an event still on its way, so success means that the payload
    // was kept while nobody waited.
    auto ready = loop_.spawn(client().wait_guest_ready(std::chrono::seconds(0)));
    const auto payload = await_value(ready);
    ASSERT_TRUE(payload);
    // The number is handed over as the guest sent it; the wait itself does not refuse version 7.
    EXPECT_EQ(payload->protocol_version, 7u);
}

TEST_F(GuestRpcClientTest, AWaitWithoutReadyTimesOutAndALaterReadyIsStillKept) {
    // The guest is connected but silent, so the 30 ms run out. This gives a Timeout error, unlike
    // the Protocol error of a connection that ends before ready.
    auto waited = loop_.spawn(client().wait_guest_ready(std::chrono::milliseconds(30)));
    const auto result = await_value(waited);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HostError::Kind::Timeout);
    EXPECT_EQ(result.error().text(), "timeout: guest RPC did not become ready");

    guest().send(guest_event::Ready{{3, {}}});
    auto again = loop_.spawn(client().wait_guest_ready(kSafetyNet));
    EXPECT_EQ(outcome(await_value(again)), "ok");
    // The wait before this one did not use up the payload: a second wait finds it again without
    // waiting.
    auto at_once = loop_.spawn(client().wait_guest_ready(std::chrono::seconds(0)));
    EXPECT_EQ(outcome(await_value(at_once)), "ok");
}

TEST_F(GuestRpcClientTest, AConnectionThatEndsBeforeReadyFailsTheWaitAtOnce) {
    // The hour makes the cause plain: the test can only finish soon if the closing ends the wait,
    // not the time limit.
    auto waited = loop_.spawn(client().wait_guest_ready(std::chrono::hours(1)));
    guest().close();
    const auto result = await_value(waited);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HostError::Kind::Protocol);
    EXPECT_EQ(result.error().message(), "guest RPC closed before ready");
}

TEST_F(GuestRpcClientTest, AStoredReadyOutlivesTheConnection) {
    guest().send(guest_event::Ready{{1, {}}});
    auto listed = loop_.spawn(client().list_files("/"));
    // The request is read before closing so that it fails as an unanswered one. Otherwise its
    // write could fail first, and the error would not show how far the reader had come.
    guest().read_request();
    guest().close();
    // The request failing shows that the reader has seen the end, after the ready line.
    EXPECT_EQ(outcome(await_value(listed)), "protocol error: guest RPC connection closed");
    // A stored payload takes precedence over the ended connection. Had no ready event arrived, the
    // same wait would fail with "guest RPC closed before ready".
    auto ready = loop_.spawn(client().wait_guest_ready(std::chrono::seconds(0)));
    EXPECT_EQ(outcome(await_value(ready)), "ok");
}

TEST_F(GuestRpcClientTest, DisconnectEndsTheConnectionForBothSides) {
    auto listed = loop_.spawn(client().list_files("/"));
    guest().read_request();
    // Ending the connection from the host side fails the waiting request with the same text as
    // when the guest closes it, so callers need not tell the two apart.
    client().disconnect();
    EXPECT_EQ(outcome(await_value(listed)), "protocol error: guest RPC connection closed");
    // The one request was already read above, so what the guest meets next on the connection is
    // its end.
    EXPECT_TRUE(guest().sees_end());
}

}  // namespace
}  // namespace tavrok::guest_rpc

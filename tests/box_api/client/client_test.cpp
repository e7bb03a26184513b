/*
 * Drives the client against a scripted peer and checks both what it puts on the wire and what it
 * makes of the answers. The connected tests spawn two coroutines on one harness: one plays the
 * daemon (accept, read the authentication, read requests, send frames, close), the other calls the
 * client and stores results in locals of the test. run_or_fail drives both to their end, and the
 * stored results are compared after it. Frames are built with the protocol encoder, except where
 * broken or unknown JSON is the point. Table tests with a peer start a fresh harness for each
 * case, so request ids begin at 1 again.
 */
#include "box_api/client/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "box_api/client/connection.hpp"
#include "host/base64.hpp"
#include "scripted_server.hpp"

namespace tavrok::box_api::client {
namespace {

using testing::Harness;
using testing::Peer;
namespace request_kind = protocol::box_request;
namespace response_kind = protocol::box_response;
namespace event_kind = protocol::box_event;
using host::BoxRecord;
using host::ExecStatus;
using Kind = HostError::Kind;

// The identities all differ, so a result that carries the wrong one shows up in a comparison. The
// parse result is dereferenced without a check, so an edited literal has to stay a well-formed
// UUID.
const Uuid kAdmin = *Uuid::parse("5d2c8b1a-7e4f-4c3d-9a6b-0f1e2d3c4b5a");
const Uuid kOtherAdmin = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const Uuid kBoxA = *Uuid::parse("3f0c2a9e-5b1d-4c7e-9a2b-6d8e1f4a0b3c");
const Uuid kBoxB = *Uuid::parse("7c1e9d2a-3b4f-4e5a-8d6c-1f2e3d4c5b6a");
// Differs from the BOX ids so that a shell id and a BOX id cannot be swapped unnoticed when a
// shell is opened.
const Uuid kShell = *Uuid::parse("9b7d3e21-0c4f-4a8e-b6d5-2f1a7c9e4d60");

// Both sides use this value: connect_admin_client sends it and accept_admin compares what arrives
// with it. A change to the identity also has to agree with the principal that accept_admin answers
// with.
ClientMessage admin_authentication() {
    return protocol::client_message::AuthenticateAdmin{kAdmin, "admin-token"};
}

// The record depends on the id alone and leaves its other fields at their defaults, so a record
// built in a peer's script equals one built later in an expectation.
BoxRecord box_record(Uuid id) {
    BoxRecord record;
    record.box_id = id;
    record.workspace_path = "/state/workspaces/" + id.hyphenated() + "/workspace.raw";
    return record;
}

// A failed encoding is thrown because the ASSERT macros contain a plain return and cannot be used
// in a function that gives back a string.
std::string server_frame(const protocol::ServerMessage& message) {
    auto text = protocol::encode_server_message(message);
    if (!text) throw std::runtime_error("cannot encode a server message");
    return *text;
}

std::string authenticated_frame(Principal principal) {
    return server_frame(protocol::server_message::Authenticated{std::move(principal)});
}

std::string event_frame(BoxEvent event) {
    return server_frame(protocol::server_message::Event{std::move(event)});
}

std::string response_frame(std::string request_id, BoxResponse response) {
    return event_frame(event_kind::Response{std::move(request_id), std::move(response)});
}

// An error without a request id concerns the whole connection, one with an id only that request.
// The kind has no field of its own: it travels as the start of the message, such as "conflict: ",
// and error_from_message reads it back.
std::string error_frame(std::optional<std::string> request_id, std::string message) {
    return event_frame(event_kind::Error{std::move(request_id), std::move(message)});
}

// Exec output is matched to its exec by request id. The text is turned into base64 here, so a case
// that needs a broken payload has to build its ExecOutput event directly.
std::string exec_output_frame(std::string request_id, host::ExecStream stream, std::string_view text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return event_frame(
        event_kind::ExecOutput{std::move(request_id), stream, host::encode_base64_payload(bytes)});
}

// Shell output is addressed by shell id, not by request id, which is why it can arrive before the
// client has learned which shell its request opened.
std::string shell_output_frame(Uuid shell_id, std::string_view text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return event_frame(event_kind::ShellOutput{shell_id, host::encode_base64_payload(bytes)});
}

// Building from iterators keeps zero bytes, and comparing strings instead of byte vectors gives
// readable failure messages.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// "error[kind]: text" or the value the test describes.
std::string describe(const HostError& error) {
    // The number of the kind stands beside the rendered text, so a single string comparison covers
    // the kind as well as the wording.
    return "error[" + std::to_string(static_cast<int>(error.kind())) + "]: " + error.text();
}
// Has to produce the same layout as describe. The text is the full rendered form including its
// prefix, for example "conflict: BOX is already running", not the bare message.
std::string error_description(Kind kind, std::string_view text) {
    return "error[" + std::to_string(static_cast<int>(kind)) + "]: " + std::string(text);
}

// Accepts the next connection and answers its authentication as the configured admin.
Task<Peer> accept_admin(Harness& harness) {
    auto peer = co_await harness.accept();
    auto message = co_await peer.read_message();
    auto expected = admin_authentication();
    // Thrown instead of asserted: the return inside ASSERT is not allowed in a coroutine. It
    // happens before the reply, so a client with a wrong first message is never told that it is
    // authenticated.
    if (message != expected) throw std::runtime_error("unexpected authentication message");
    // The principal must be the one the client asked for. With any other, connect gives an error
    // and the test never gets to its own subject.
    auto reply = authenticated_frame(protocol::principal::Admin{kAdmin});
    co_await peer.send_text(std::move(reply));
    co_return peer;
}

// The coroutine keeps a reference to the harness, so the harness must outlive it. The tests ensure
// this by declaring the harness first and running it to the end before they return.
Task<Result<BoxApiClient>> connect_admin_client(Harness& harness) {
    auto endpoint = harness.endpoint();
    auto authentication = admin_authentication();
    co_return co_await BoxApiClient::connect(std::move(endpoint), std::move(authentication));
}

// A failed ASSERT returns from this function only, and the calling test goes on. That is why the
// tests check that their optional results are filled before they dereference them.
void run_or_fail(Harness& harness) {
    ASSERT_TRUE(harness.run()) << "the scripted exchange did not finish";
    // Compared with an empty vector instead of testing for emptiness, so that a mismatch prints
    // the recorded failures.
    EXPECT_EQ(harness.failures(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Pure helpers.

TEST(ErrorFromMessage, RecoversTheKindFromThePrefix) {
    // An error event carries its kind only as text, so this mapping is how the client regains it.
    // A prefix counts only in its exact case and with both the colon and the blank: "conflict:no
    // blank" and "Not found: x" stay whole and become backend failures, while "timeout: " is a
    // Timeout with an empty message.
    struct Case {
        std::string_view text;
        Kind kind;
        std::string_view message;
    };
    const Case cases[] = {
        {"invalid configuration: bad value", Kind::InvalidConfiguration, "bad value"},
        {"not found: BOX 3f0c", Kind::NotFound, "BOX 3f0c"},
        {"conflict: BOX is already running", Kind::Conflict, "BOX is already running"},
        {"backend failure: runner died", Kind::BackendFailure, "runner died"},
        {"unsupported host: no KVM", Kind::UnsupportedHost, "no KVM"},
        {"protocol error: bad frame", Kind::Protocol, "bad frame"},
        {"timeout: ", Kind::Timeout, ""},
        {"conflict:no blank", Kind::BackendFailure, "conflict:no blank"},
        {"Not found: x", Kind::BackendFailure, "Not found: x"},
        {"authentication failed", Kind::BackendFailure, "authentication failed"},
        {"reading BOX registry: No such file or directory (os error 2)", Kind::BackendFailure,
         "reading BOX registry: No such file or directory (os error 2)"},
        {"", Kind::BackendFailure, ""},
    };
    for (const auto& c : cases) {
        auto error = error_from_message(c.text);
        // The kind and the message are checked apart because the message leaves the prefix out:
        // "not found: BOX 3f0c" must give NotFound and "BOX 3f0c".
        EXPECT_EQ(error.kind(), c.kind) << c.text;
        EXPECT_EQ(error.message(), c.message) << c.text;
    }
    // Texts without a known prefix come back as backend failures, shown with that prefix.
    EXPECT_EQ(error_from_message("authentication failed").text(), "backend failure: authentication failed");
}

// A failure on the websocket is not enough to count as a lost connection. A send that failed with
// "Connection reset without closing handshake" counts, one that failed with "Broken pipe" does
// not, and neither does a conflict whose text merely mentions the websocket connection.
TEST(IsConnectionClosedError, MatchesTheTextsOfALostConnection) {
    struct Case {
        HostError error;
        bool closed;
    };
    const Case cases[] = {
        {host::backend_failure_error("websocket connection closed"), true},
        {host::backend_failure_error("reading websocket message failed: Connection reset by peer"), true},
        {host::backend_failure_error("reading websocket message failed: WebSocket protocol error: Connection "
                                     "reset without closing handshake"),
         true},
        {host::backend_failure_error("sending websocket request: Connection reset without closing handshake"),
         true},
        {host::backend_failure_error("sending websocket request: Broken pipe"), false},
        {host::not_found_error("BOX"), false},
        {host::conflict_error("websocket connection"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_connection_closed_error(c.error), c.closed) << c.error.text();
}

// Both the kind and the identity have to agree. Two rows carry the right UUID under the wrong
// kind, so comparing the identity alone would let them pass.
TEST(CheckPrincipal, AcceptsOnlyTheKindAndIdentityAskedFor) {
    // The token can be any text here: a principal holds no token, so only the kind and the id can
    // be compared.
    const ClientMessage as_admin = protocol::client_message::AuthenticateAdmin{kAdmin, "t"};
    const ClientMessage as_box = protocol::client_message::AuthenticateBox{kBoxA, "t"};
    struct Case {
        Principal principal;
        // Points at one of the two messages above, which must therefore stay alive as long as the
        // table.
        const ClientMessage* authentication;
        bool accepted;
    };
    const Case cases[] = {
        {protocol::principal::Admin{kAdmin}, &as_admin, true},
        {protocol::principal::Admin{kOtherAdmin}, &as_admin, false},
        {protocol::principal::Box{kAdmin}, &as_admin, false},
        {protocol::principal::Box{kBoxA}, &as_box, true},
        {protocol::principal::Box{kBoxB}, &as_box, false},
        {protocol::principal::Admin{kBoxA}, &as_box, false},
    };
    for (const auto& c : cases) {
        auto result = check_principal(c.principal, *c.authentication);
        EXPECT_EQ(result.has_value(), c.accepted);
        // The error is read only on a refusal, since an accepted principal leaves none. The same
        // message serves for a wrong kind and a wrong identity.
        if (!result) {
            EXPECT_EQ(result.error().kind(), Kind::BackendFailure);
            EXPECT_EQ(result.error().message(), "websocket authenticated as an unexpected principal");
        }
    }
}

TEST(DecodeEventPayload, DecodesStandardBase64AndNamesTheContextOnFailure) {
    // Four characters of six bits give three bytes: "/wBh" is 63, 48, 1, 33, which regroups to
    // 0xff, 0x00 and 0x61, the letter a. The slash belongs to the standard alphabet; the URL
    // variant would have an underscore in its place.
    auto bytes = decode_event_payload("exec payload", "/wBh");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0xff, 0x00, 'a'}));
    // An empty payload is valid and gives zero bytes. It must not be taken for a failed decoding,
    // since output events may carry no data.
    auto empty = decode_event_payload("exec payload", "");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // The rows are characters outside the alphabet, missing padding ("YQ" would have to be
    // "YQ=="), and more data after the padding. Each is refused as a whole, with the caller's
    // context at the start of the message.
    for (std::string_view bad : {"@@@@", "YQ", "YQ==YQ=="}) {
        auto failed = decode_event_payload("shell payload", bad);
        ASSERT_FALSE(failed) << bad;
        EXPECT_EQ(failed.error().kind(), Kind::Protocol);
        EXPECT_TRUE(failed.error().message().starts_with("shell payload: ")) << failed.error().message();
    }
}

// ---------------------------------------------------------------------------------------------
// Connecting and authenticating.

TEST(Connect, FailsWithTheConnectContextWhenTheEndpointCannotBeReached) {
    // Port 0 lets the system pick a free port. The acceptor is destroyed at the end of the inner
    // block, so the address is well formed but nobody listens there any more when the client tries
    // it.
    std::string refused_endpoint;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
        refused_endpoint = "ws://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    }
    // Only the first endpoint has an acceptable form. The others have another scheme, no host, a
    // port above 65535 or no scheme at all. They must fail with the same context as a refused
    // connection, so callers see one kind of connect error.
    const std::string endpoints[] = {refused_endpoint, "http://127.0.0.1:7000", "wss://127.0.0.1:7000",
                                     "ws://:7000",     "ws://127.0.0.1:99999",  "127.0.0.1:7000"};
    for (const auto& endpoint : endpoints) {
        Harness harness;
        std::optional<Result<BoxApiClient>> outcome;
        // No accepting coroutine is spawned, because none of these endpoints leads to the harness
        // and an accept would wait for a connection that does not come.
        harness.spawn([&]() -> Task<void> {
            auto text = endpoint;
            auto authentication = admin_authentication();
            outcome = co_await BoxApiClient::connect(std::move(text), std::move(authentication));
        });
        run_or_fail(harness);
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->has_value()) << endpoint;
        EXPECT_EQ(outcome->error().kind(), Kind::BackendFailure);
        EXPECT_TRUE(outcome->error().message().starts_with("connecting tavrok websocket: "))
            << outcome->error().message();
    }
}

// Each case has the peer read the authentication first and then react in its own way, so the cases
// differ only in the answer. Success needs a text frame naming the very principal that was asked
// for; anything else that ends the wait must come out as an error.
TEST(Connect, ChecksTheDaemonsAnswerToTheAuthentication) {
    struct Case {
        std::string name;
        ClientMessage authentication;
        // What the daemon does after reading the authentication message.
        std::function<Task<void>(Peer&)> answer;
        std::optional<std::string> error;  // the rendered error; none for success
        // Set where the rendered error goes on with details of the decoding that the test does not
        // fix.
        bool error_is_prefix = false;
    };
    // Makes an answer that sends one fixed frame. A coroutine lambda reads its captures through
    // the closure object, so the case that stores the closure has to live until the coroutine has
    // ended. The capture is const inside the lambda, which is why a copy is made to be moved from.
    auto send = [](std::string frame) {
        return [frame](Peer& peer) -> Task<void> {
            auto copy = frame;
            co_await peer.send_text(std::move(copy));
        };
    };
    const ClientMessage as_box = protocol::client_message::AuthenticateBox{kBoxA, "box-token"};
    std::vector<Case> cases;
    cases.push_back({"admin", admin_authentication(),
                     send(authenticated_frame(protocol::principal::Admin{kAdmin})), std::nullopt});
    cases.push_back(
        {"box", as_box, send(authenticated_frame(protocol::principal::Box{kBoxA})), std::nullopt});
    cases.push_back({"another admin", admin_authentication(),
                     send(authenticated_frame(protocol::principal::Admin{kOtherAdmin})),
                     "backend failure: websocket authenticated as an unexpected principal"});
    // The BOX carries the admin's own UUID, so the kind is the only thing that differs.
    cases.push_back({"a BOX for an admin", admin_authentication(),
                     send(authenticated_frame(protocol::principal::Box{kAdmin})),
                     "backend failure: websocket authenticated as an unexpected principal"});
    // No request is pending yet, so the error has no id and must still reach the waiting connect.
    // Its text has no known prefix, so it is shown with "backend failure: " in front.
    cases.push_back({"rejected", admin_authentication(),
                     send(error_frame(std::nullopt, "authentication failed")),
                     "backend failure: authentication failed"});
    // Here the error does carry a request id field, unlike in the case before, and must end the
    // authentication all the same. The "not found: " prefix sets the kind, so nothing is put in
    // front of the text.
    cases.push_back({"rejected with a kind", admin_authentication(),
                     send(error_frame(std::string(), "not found: admin is not active")),
                     "not found: admin is not active"});
    cases.push_back({"closed", admin_authentication(),
                     [](Peer& peer) -> Task<void> { co_await peer.close(); },
                     "backend failure: websocket connection closed"});
    // Must look the same to the caller as an orderly close: the two cases expect the same text.
    cases.push_back({"dropped", admin_authentication(),
                     [](Peer& peer) -> Task<void> {
                         peer.drop();
                         // Nothing is awaited in this lambda, so the co_return is what makes it a
                         // coroutine with a task to give back.
                         co_return;
                     },
                     "backend failure: websocket connection closed"});
    // The closing brace is missing, so the frame fails as JSON before its type matters.
    cases.push_back({"undecodable", admin_authentication(), send("{\"type\":\"authenticated\""),
                     "backend failure: decoding websocket server message: ", true});
    // The client must skip the binary frame and go on waiting. The real answer follows as text,
    // and only that one counts.
    cases.push_back({"binary frame ignored", admin_authentication(),
                     [](Peer& peer) -> Task<void> {
                         std::string bytes = "\x01\x02";
                         co_await peer.send_binary(std::move(bytes));
                         auto reply = authenticated_frame(protocol::principal::Admin{kAdmin});
                         co_await peer.send_text(std::move(reply));
                     },
                     std::nullopt});

    for (auto& c : cases) {
        Harness harness;
        std::optional<Result<BoxApiClient>> outcome;
        std::optional<ClientMessage> received;
        harness.spawn([&]() -> Task<void> {
            auto peer = co_await harness.accept();
            received = co_await peer.read_message();
            co_await c.answer(peer);
            // Ends the connection so that the client's reader ends too.
            co_await peer.close();
        });
        harness.spawn([&]() -> Task<void> {
            auto endpoint = harness.endpoint();
            auto authentication = c.authentication;
            outcome = co_await BoxApiClient::connect(std::move(endpoint), std::move(authentication));
        });
        run_or_fail(harness);
        ASSERT_TRUE(outcome.has_value()) << c.name;
        // Compares the decoded message with the one given to connect, so the kind, the id and the
        // token have all crossed the wire unchanged. This holds for the failing cases too, since
        // the peer reads before it answers.
        EXPECT_EQ(received, c.authentication) << c.name;
        if (!c.error) {
            // The streamed part is evaluated only when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(outcome->has_value()) << c.name << ": " << outcome->error().text();
            continue;
        }
        ASSERT_FALSE(outcome->has_value()) << c.name;
        if (c.error_is_prefix) {
            EXPECT_TRUE(outcome->error().text().starts_with(*c.error))
                << c.name << ": " << outcome->error().text();
            EXPECT_EQ(outcome->error().kind(), Kind::BackendFailure);
        } else {
            EXPECT_EQ(outcome->error().text(), *c.error) << c.name;
        }
    }
}

TEST(Connect, ConnectAdminUsesTheConfiguration) {
    Harness harness;
    std::optional<Result<BoxApiClient>> outcome;
    harness.spawn([&]() -> Task<void> {
        auto peer = co_await accept_admin(harness);
        co_await peer.close();
    });
    harness.spawn([&]() -> Task<void> {
        // The endpoint and the credentials come from this one object. accept_admin throws on any
        // other authentication message, so the test cannot pass unless the id and token of the
        // configuration are what is sent.
        host::UserConfig config{1, kAdmin, "admin-token", harness.endpoint()};
        outcome = co_await BoxApiClient::connect_admin(std::move(config));
    });
    run_or_fail(harness);
    ASSERT_TRUE(outcome && outcome->has_value());
    // The client has to hold on to both values: reconnect() takes no arguments and must still
    // reach the same endpoint as the same admin.
    EXPECT_EQ((*outcome)->endpoint(), harness.endpoint());
    EXPECT_EQ((*outcome)->authentication(), admin_authentication());
}

// ---------------------------------------------------------------------------------------------
// Correlation.

TEST(Correlation, RequestIdsCountFromOneAndStartAgainAfterAReconnect) {
    // The peer serves two connections in turn and notes the id of each request. This shows that
    // the count belongs to a connection: it goes up within one and starts again on the next.
    Harness harness;
    std::vector<std::string> seen_ids;
    std::optional<Result<std::vector<BoxRecord>>> first;
    std::optional<Result<BoxRecord>> second;
    std::optional<Result<std::vector<BoxRecord>>> after_reconnect;
    harness.spawn([&]() -> Task<void> {
        for (int connection = 0; connection < 2; ++connection) {
            auto peer = co_await accept_admin(harness);
            // Two requests on the first connection and one on the second, matching the client's
            // calls below. With a higher number the peer would wait for a request that is never
            // made; with a lower one it would close while the client still waits.
            for (int request = 0; request < (connection == 0 ? 2 : 1); ++request) {
                auto message = co_await peer.read_request();
                auto id = request_id_of(message);
                seen_ids.push_back(id);
                // The reply has to fit the type of the request, because the client refuses a
                // response of another type even if the id is right.
                auto reply = std::holds_alternative<request_kind::GetBox>(message)
                                 ? response_frame(id, response_kind::Box{box_record(kBoxA)})
                                 : response_frame(id, response_kind::BoxList{{box_record(kBoxB)}});
                co_await peer.send_text(std::move(reply));
            }
            co_await peer.close();
        }
    });
    harness.spawn([&]() -> Task<void> {
        auto client = co_await connect_admin_client(harness);
        if (!client) throw std::runtime_error(client.error().text());
        first = co_await client->list_boxes();
        second = co_await client->get_box(kBoxA);
        // reconnect gives a new client instead of changing the old one, so the later request must
        // go through the new one. The peer has closed the first connection by then or is about to,
        // and accepts the second in its next round.
        auto again = co_await client->reconnect();
        if (!again) throw std::runtime_error(again.error().text());
        after_reconnect = co_await again->list_boxes();
    });
    run_or_fail(harness);
    // The ids are compared as strings, the form they have on the wire.
    EXPECT_EQ(seen_ids, (std::vector<std::string>{"1", "2", "1"}));
    ASSERT_TRUE(first && *first && second && *second && after_reconnect && *after_reconnect);
    EXPECT_EQ(**first, std::vector<BoxRecord>{box_record(kBoxB)});
    EXPECT_EQ(**second, box_record(kBoxA));
}

// Keeps two requests open at once and answers them in reverse. If the client handed replies out in
// order of arrival, each caller would get the other's response type and fail.
TEST(Correlation, RepliesInReverseOrderReachTheirOwnWaiters) {
    Harness harness;
    std::optional<Result<BoxRecord>> got_box;
    std::optional<Result<std::vector<BoxRecord>>> got_list;
    harness.spawn([&]() -> Task<void> {
        auto peer = co_await accept_admin(harness);
        // Both requests are read before any reply goes out, which ensures that both callers are
        // waiting when the replies come.
        auto one = co_await peer.read_request();
        auto two = co_await peer.read_request();
        // A reply nobody waits for and a repeated authentication are both passed over.
        auto stray = response_frame("99", response_kind::Ack{});
        co_await peer.send_text(std::move(stray));
        // Names another admin on purpose. The client must neither take this for an answer to a
        // request nor end the connection over it, as both requests still have to succeed.
        auto again = authenticated_frame(protocol::principal::Admin{kOtherAdmin});
        co_await peer.send_text(std::move(again));
        // The later request is answered first. Which of the two calls arrives first is not
        // assumed: each reply takes its id and its type from the message it answers.
        for (const auto* message : {&two, &one}) {
            auto id = request_id_of(*message);
            auto reply =
                std::holds_alternative<request_kind::GetBox>(*message)
                    ? response_frame(id, response_kind::Box{box_record(kBoxA)})
                    : response_frame(id, response_kind::BoxList{{box_record(kBoxA), box_record(kBoxB)}});
            co_await peer.send_text(std::move(reply));
        }
        co_await peer.close();
    });
    harness.spawn([&]() -> Task<void> {
        auto client = co_await connect_admin_client(harness);
        if (!client) throw std::runtime_error(client.error().text());
        auto executor = co_await asio::this_coro::executor;
        // The two lambdas refer to the client in this coroutine's frame. That is sound because the
        // coroutine does not move on until both operations have ended.
        auto get = [&]() -> Task<Result<BoxRecord>> { co_return co_await client->get_box(kBoxA); };
        auto list = [&]() -> Task<Result<std::vector<BoxRecord>>> {
            co_return co_await client->list_boxes();
        };
        // Starts both operations together and waits for both. The result holds the order of
        // completion first, then an exception pointer and a value for each operation, in the order
        // in which they were passed in.
        auto [order, get_failure, get_result, list_failure, list_result] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, get, asio::deferred),
                                                             asio::co_spawn(executor, list, asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        // The exceptions are looked at before the values, because an operation that threw has no
        // meaningful result to store.
        if (get_failure || list_failure) throw std::runtime_error("an operation threw");
        got_box = std::move(get_result);
        got_list = std::move(list_result);
    });
    run_or_fail(harness);
    ASSERT_TRUE(got_box && *got_box) << (got_box ? got_box->error().text() : "no result");
    ASSERT_TRUE(got_list && *got_list);
    EXPECT_EQ(**got_box, box_record(kBoxA));
    EXPECT_EQ(**got_list, (std::vector<BoxRecord>{box_record(kBoxA), box_record(kBoxB)}));
}

// Covers both halves of the rule: an error without an id ends each request that is waiting, but
// not the reader, so a request made afterwards on the same connection is still answered.
TEST(Correlation, AnErrorWithoutRequestIdFailsEveryPendingRequestAndTheConnectionGoesOn) {
    Harness harness;
    std::optional<Result<BoxRecord>> first;
    std::optional<Result<BoxRecord>> second;
    std::optional<Result<BoxRecord>> later;
    harness.spawn([&]() -> Task<void> {
        auto peer = co_await accept_admin(harness);
        // Both requests have to be read before the error is sent. An error that arrived earlier
        // would find only one of them waiting, and the other would never get an answer.
        co_await peer.read_request();
        co_await peer.read_request();
        auto failure = error_frame(std::nullopt, "conflict: the daemon is shutting down");
        co_await peer.send_text(std::move(failure));
        // The third request arrives on the same connection, without a new accept. It is the one
        // that shows the client went on reading after the error.
        auto message = co_await peer.read_request();
        auto reply = response_frame(request_id_of(message), response_kind::Box{box_record(kBoxB)});
        co_await peer.send_text(std::move(reply));
        co_await peer.close();
    });
    harness.spawn([&]() -> Task<void> {
        auto client = co_await connect_admin_client(harness);
        if (!client) throw std::runtime_error(client.error().text());
        auto executor = co_await asio::this_coro::executor;
        auto start = [&]() -> Task<Result<BoxRecord>> { co_return co_await client->start_box(kBoxA); };
        auto stop = [&]() -> Task<Result<BoxRecord>> { co_return co_await client->stop_box(kBoxB); };
        auto [order, start_failure, start_result, stop_failure, stop_result] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, start, asio::deferred),
                                                             asio::co_spawn(executor, stop, asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        (void)start_failure;
        (void)stop_failure;
        first = std::move(start_result);
        second = std::move(stop_result);
        // Sent only after both failures are in, so it cannot be caught by the same error event.
        later = co_await client->get_box(kBoxB);
    });
    run_or_fail(harness);
    for (const auto* outcome : {&first, &second}) {
        ASSERT_TRUE(outcome->has_value());
        ASSERT_FALSE((*outcome)->has_value());
        // Each waiter gets the full error with its kind, not merely a notice that the connection
        // had trouble.
        EXPECT_EQ((*outcome)->error().kind(), Kind::Conflict);
        EXPECT_EQ((*outcome)->error().message(), "the daemon is shutting down");
    }
    ASSERT_TRUE(later && *later);
    EXPECT_EQ(**later, box_record(kBoxB));
}

// Checks two moments: a request that is waiting when the connection ends gets the reason for the
// end, and requests made later fail at once with the context of sending.
TEST(Correlation, TheEndOfTheConnectionFailsTheWaitingRequest) {
    struct Case {
        std::string name;
        std::function<Task<void>(Peer&)> end;
        std::string error_text;  // rendered; compared as a prefix when `prefix`
        bool prefix = false;
        // A frame that cannot be decoded also makes the connection unusable, but it does not count
        // as a lost connection, so those cases set this to false.
        bool closed = true;  // is_connection_closed_error
    };
    std::vector<Case> cases;
    cases.push_back({"closing handshake", [](Peer& peer) -> Task<void> { co_await peer.close(); },
                     "backend failure: websocket connection closed"});
    cases.push_back({"dropped",
                     [](Peer& peer) -> Task<void> {
                         peer.drop();
                         co_return;
                     },
                     "backend failure: websocket connection closed"});
    // A frame that is not a server message ends the reader: the valid reply after it is never read.
    cases.push_back({"undecodable frame",
                     [](Peer& peer) -> Task<void> {
                         std::string garbage = "not json";
                         co_await peer.send_text(std::move(garbage));
                         // This reply has the right id and type, so the request would succeed if
                         // the client skipped the bad frame and read on.
                         auto reply = response_frame("1", response_kind::Box{box_record(kBoxA)});
                         co_await peer.send_text(std::move(reply));
                         co_await peer.close();
                     },
                     "backend failure: decoding websocket server message: ", true, false});
    // This is valid JSON, but "hello" names no server message. It must fail in the same way as
    // text that is not JSON at all.
    cases.push_back({"unknown message type",
                     [](Peer& peer) -> Task<void> {
                         std::string unknown = "{\"type\":\"hello\"}";
                         co_await peer.send_text(std::move(unknown));
                         co_await peer.close();
                     },
                     "backend failure: decoding websocket server message: ", true, false});

    for (auto& c : cases) {
        Harness harness;
        std::optional<Result<BoxRecord>> outcome;
        // Requests made after the end fail when they are sent, rather than waiting for ever.
        std::vector<std::string> later;
        harness.spawn([&]() -> Task<void> {
            auto peer = co_await accept_admin(harness);
            co_await peer.read_request();
            co_await c.end(peer);
        });
        harness.spawn([&]() -> Task<void> {
            auto client = co_await connect_admin_client(harness);
            if (!client) throw std::runtime_error(client.error().text());
            outcome = co_await client->get_box(kBoxA);
            // These calls come after the first has failed, so the client already knows that the
            // connection is over. Their errors name the failed send, not the original reason.
            auto list = co_await client->list_boxes();
            later.push_back(list ? "listed" : list.error().text());
            std::string command = "true";
            // An exec waits for a stream of events instead of one reply, so it is tried
            // separately: it too must fail at the send and not wait for an exit event.
            auto exec = co_await client->exec_bash(kBoxA, std::move(command));
            later.push_back(exec ? "executed" : exec.error().text());
        });
        run_or_fail(harness);
        // Both later requests must have returned. Without this check an empty list would pass the
        // loop below with nothing tested.
        ASSERT_EQ(later.size(), 2u) << c.name;
        for (const auto& text : later)
            EXPECT_TRUE(text.starts_with("backend failure: sending websocket request: "))
                << c.name << ": " << text;
        ASSERT_TRUE(outcome.has_value()) << c.name;
        ASSERT_FALSE(outcome->has_value()) << c.name;
        const auto& error = outcome->error();
        EXPECT_EQ(error.kind(), Kind::BackendFailure) << c.name;
        if (c.prefix) {
            EXPECT_TRUE(error.text().starts_with(c.error_text)) << c.name << ": " << error.text();
        } else {
            EXPECT_EQ(error.text(), c.error_text) << c.name;
        }
        EXPECT_EQ(is_connection_closed_error(error), c.closed) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Typed requests.

TEST(TypedRequests, EachOperationSendsItsRequestAndGivesItsReply) {
    using Operation = std::function<Task<std::string>(BoxApiClient&)>;
    // The operations return different types, so each one renders its result as a string. That lets
    // a single table and a single loop cover them all, with errors rendered by describe.
    struct Case {
        std::string name;
        Operation operation;
        BoxRequest expected_request;
        // The daemon's answer: a response, or an error event with this request's id.
        std::variant<BoxResponse, std::string> answer;
        std::string expected_result;
        // Fragments of the JSON exactly as it was sent, for details such as a field sent as null
        // that a comparison of the decoded request need not reveal.
        std::vector<std::string> raw_contains = {};
    };
    // Several operations capture this lambda and the next by reference, so both have to stay in
    // scope until the loop over the cases is done.
    auto box_text = [](const Result<BoxRecord>& r) {
        return r ? "box " + r->box_id.hyphenated() : describe(r.error());
    };
    auto ack_text = [](const Result<void>& r) { return r ? std::string("ack") : describe(r.error()); };
    const std::string a = kBoxA.hyphenated();
    const std::string b = kBoxB.hyphenated();
    host::FileNode node{"src/main.rs", host::FileKind::File, 42, std::nullopt, std::nullopt};
    // One record serves as the answer to create, list and restore, so the id cp-1 in those results
    // comes from the reply.
    host::WorkspaceCheckpointRecord checkpoint{{"cp-1", a, "baseline", {{"k", "v"}}, 7}, std::nullopt, {}};
    host::AdminCredentialBundle bundle{kOtherAdmin, "new-token", "ws://127.0.0.1:7000"};

    // In each row the operation is followed by the request the peer must receive, the peer's
    // answer and the rendered result. Some answers differ from what was asked on purpose, to show
    // which values the client takes from the reply.
    std::vector<Case> cases;
    cases.push_back({"list_boxes",
                     [](BoxApiClient& c) -> Task<std::string> {
                         auto r = co_await c.list_boxes();
                         if (!r) co_return describe(r.error());
                         std::string text = "boxes";
                         for (const auto& record : *r) text += " " + record.box_id.hyphenated();
                         co_return text;
                     },
                     request_kind::ListBoxes{"1"},
                     response_kind::BoxList{{box_record(kBoxA), box_record(kBoxB)}}, "boxes " + a + " " + b});
    cases.push_back(
        {"get_box",
         [&](BoxApiClient& c) -> Task<std::string> { co_return box_text(co_await c.get_box(kBoxA)); },
         request_kind::GetBox{"1", kBoxA}, response_kind::Box{box_record(kBoxA)}, "box " + a});
    cases.push_back({"new_box",
                     [&](BoxApiClient& c) -> Task<std::string> { co_return box_text(co_await c.new_box()); },
                     request_kind::NewBox{"1"}, response_kind::Box{box_record(kBoxB)}, "box " + b});
    cases.push_back(
        {"start_box",
         [&](BoxApiClient& c) -> Task<std::string> { co_return box_text(co_await c.start_box(kBoxA)); },
         request_kind::StartBox{"1", kBoxA}, response_kind::Box{box_record(kBoxA)}, "box " + a});
    // The id matches but the type does not. The caller gets a protocol error that names the
    // request and is not given an empty record.
    cases.push_back(
        {"start_box answered by ack",
         [&](BoxApiClient& c) -> Task<std::string> { co_return box_text(co_await c.start_box(kBoxA)); },
         request_kind::StartBox{"1", kBoxA}, response_kind::Ack{},
         error_description(Kind::Protocol, "protocol error: unexpected response type for request 1")});
    // A plain string as the answer is sent as an error event with this request's id. Its prefix
    // becomes the kind.
    cases.push_back(
        {"start_box refused",
         [&](BoxApiClient& c) -> Task<std::string> { co_return box_text(co_await c.start_box(kBoxA)); },
         request_kind::StartBox{"1", kBoxA}, std::string("conflict: BOX is already running"),
         error_description(Kind::Conflict, "conflict: BOX is already running")});
    cases.push_back(
        {"stop_box",
         [&](BoxApiClient& c) -> Task<std::string> { co_return box_text(co_await c.stop_box(kBoxA)); },
         request_kind::StopBox{"1", kBoxA}, response_kind::Box{box_record(kBoxA)}, "box " + a});
    // BOX A is asked for and BOX B is echoed. The result is B, so the client hands on the id from
    // the reply without comparing it with its argument.
    cases.push_back({"remove_box gives the echoed id",
                     [](BoxApiClient& c) -> Task<std::string> {
                         auto r = co_await c.remove_box(kBoxA);
                         co_return r ? "removed " + r->hyphenated() : describe(r.error());
                     },
                     request_kind::RemoveBox{"1", kBoxA}, response_kind::BoxRemoved{kBoxB}, "removed " + b});
    cases.push_back({"set_box_setting",
                     [&](BoxApiClient& c) -> Task<std::string> {
                         host::BoxSettingValue value = host::box_setting_value::CpuCores{4};
                         co_return box_text(co_await c.set_box_setting(kBoxA, std::move(value)));
                     },
                     request_kind::SetBoxSetting{"1", kBoxA, host::box_setting_value::CpuCores{4}},
                     response_kind::Box{box_record(kBoxA)}, "box " + a});
    // The reply names another directory than the request. Only the entries are returned, each with
    // its own path, so the result is "src/main.rs:42" with no trace of "/elsewhere".
    cases.push_back({"fs_list drops the echoed path",
                     [](BoxApiClient& c) -> Task<std::string> {
                         std::string path = "/workspace/src";
                         auto r = co_await c.fs_list(kBoxA, std::move(path));
                         if (!r) co_return describe(r.error());
                         std::string text = "files";
                         for (const auto& entry : *r)
                             text += " " + entry.path + ":" + std::to_string(entry.size);
                         co_return text;
                     },
                     request_kind::FsList{"1", kBoxA, "/workspace/src"},
                     response_kind::Files{"/elsewhere", {node}}, "files src/main.rs:42"});
    // The limit of 3 goes out with the request, and the truncated flag comes from the reply. With
    // exactly three bytes received, the flag is the only sign that the file goes on.
    cases.push_back({"fs_read",
                     [](BoxApiClient& c) -> Task<std::string> {
                         std::string path = "/workspace/a";
                         auto r = co_await c.fs_read(kBoxA, std::move(path), 3);
                         if (!r) co_return describe(r.error());
                         co_return "file " + bytes_text(r->data) + (r->truncated ? " truncated" : "");
                     },
                     request_kind::FsRead{"1", kBoxA, "/workspace/a", 3},
                     response_kind::File{{"/workspace/a", {'a', 'b', 'c'}, true}}, "file abc truncated"});
    // Writing nothing is a valid request. The data field has to be present with an empty string,
    // and the raw fragment checks that it is not left out or sent as null.
    cases.push_back({"fs_write of zero bytes",
                     [&](BoxApiClient& c) -> Task<std::string> {
                         std::string path = "/workspace/empty";
                         std::vector<std::uint8_t> none;
                         co_return ack_text(
                             co_await c.fs_write(kBoxA, std::move(path), std::move(none), true));
                     },
                     request_kind::FsWrite{"1", kBoxA, "/workspace/empty", "", true},
                     response_kind::Ack{},
                     "ack",
                     {"\"data\":\"\""}});
    // These are the bytes of the decoding test in the other direction: 0xff, 0x00 and the letter a
    // must be sent as "/wBh". The zero byte must not cut the data short.
    cases.push_back(
        {"fs_write of bytes that are not text",
         [&](BoxApiClient& c) -> Task<std::string> {
             std::vector<std::uint8_t> bytes{0xff, 0x00, 'a'};
             std::string path = "/workspace/bin";
             co_return ack_text(co_await c.fs_write(kBoxA, std::move(path), std::move(bytes), false));
         },
         request_kind::FsWrite{"1", kBoxA, "/workspace/bin", "/wBh", false}, response_kind::Ack{}, "ack"});
    cases.push_back({"fs_mkdir",
                     [&](BoxApiClient& c) -> Task<std::string> {
                         std::string path = "/workspace/d/e";
                         co_return ack_text(co_await c.fs_mkdir(kBoxA, std::move(path), true));
                     },
                     request_kind::FsMkdir{"1", kBoxA, "/workspace/d/e", true}, response_kind::Ack{}, "ack"});
    // The missing name is sent as null and the missing metadata as an empty object. The name in
    // the reply has no influence on what was sent.
    cases.push_back({"checkpoint_create without name or metadata",
                     [](BoxApiClient& c) -> Task<std::string> {
                         std::optional<std::string> no_name;
                         host::json::StringMap no_metadata;
                         auto r =
                             co_await c.checkpoint_create(kBoxA, std::move(no_name), std::move(no_metadata));
                         co_return r ? "checkpoint " + r->summary.checkpoint_id : describe(r.error());
                     },
                     request_kind::CheckpointCreate{"1", kBoxA, std::nullopt, {}},
                     response_kind::Checkpoint{checkpoint},
                     "checkpoint cp-1",
                     {"\"name\":null", "\"metadata\":{}"}});
    cases.push_back({"checkpoint_create with name and metadata",
                     [](BoxApiClient& c) -> Task<std::string> {
                         host::json::StringMap metadata{{"k", "v"}};
                         std::optional<std::string> name = "baseline";
                         auto r = co_await c.checkpoint_create(kBoxA, std::move(name), std::move(metadata));
                         co_return r ? "checkpoint " + r->summary.checkpoint_id : describe(r.error());
                     },
                     request_kind::CheckpointCreate{"1", kBoxA, "baseline", {{"k", "v"}}},
                     response_kind::Checkpoint{checkpoint}, "checkpoint cp-1"});
    // The same record is listed twice and must be counted twice, so the client passes the list on
    // without dropping duplicates.
    cases.push_back({"checkpoint_list",
                     [](BoxApiClient& c) -> Task<std::string> {
                         auto r = co_await c.checkpoint_list(kBoxA);
                         co_return r ? "checkpoints " + std::to_string(r->size()) : describe(r.error());
                     },
                     request_kind::CheckpointList{"1", kBoxA},
                     response_kind::CheckpointList{{checkpoint, checkpoint}}, "checkpoints 2"});
    cases.push_back({"checkpoint_restore",
                     [](BoxApiClient& c) -> Task<std::string> {
                         std::string id = "cp-1";
                         auto r =
                             co_await c.checkpoint_restore(kBoxA, std::move(id), host::RestoreMode::Replace);
                         co_return r ? "restored " + r->summary.checkpoint_id : describe(r.error());
                     },
                     request_kind::CheckpointRestore{"1", kBoxA, "cp-1", host::RestoreMode::Replace},
                     response_kind::Checkpoint{checkpoint}, "restored cp-1"});
    // The fork is made from BOX A, but the result is the new BOX from the reply, here B. The
    // missing name goes out as null.
    cases.push_back({"checkpoint_fork without a name",
                     [&](BoxApiClient& c) -> Task<std::string> {
                         std::string id = "cp-1";
                         std::optional<std::string> no_name;
                         co_return box_text(
                             co_await c.checkpoint_fork(kBoxA, std::move(id), std::move(no_name)));
                     },
                     request_kind::CheckpointFork{"1", kBoxA, "cp-1", std::nullopt},
                     response_kind::Box{box_record(kBoxB)},
                     "box " + b,
                     {"\"new_box_name\":null"}});
    cases.push_back({"checkpoint_delete",
                     [&](BoxApiClient& c) -> Task<std::string> {
                         std::string id = "cp-1";
                         co_return ack_text(co_await c.checkpoint_delete(kBoxA, std::move(id)));
                     },
                     request_kind::CheckpointDelete{"1", kBoxA, "cp-1"}, response_kind::Ack{}, "ack"});
    cases.push_back({"checkpoint_delete unknown",
                     [&](BoxApiClient& c) -> Task<std::string> {
                         std::string id = "cp-9";
                         co_return ack_text(co_await c.checkpoint_delete(kBoxA, std::move(id)));
                     },
                     request_kind::CheckpointDelete{"1", kBoxA, "cp-9"},
                     std::string("not found: checkpoint cp-9"),
                     error_description(Kind::NotFound, "not found: checkpoint cp-9")});
    // The bundle belongs to another admin than the one connected, so the result shows that the id
    // and the token come from the reply and not from the client's own credentials.
    cases.push_back({"admin_add",
                     [](BoxApiClient& c) -> Task<std::string> {
                         auto r = co_await c.admin_add();
                         co_return r ? "admin " + r->admin_uuid.hyphenated() + " " + r->admin_token + " " +
                                           r->endpoint
                                     : describe(r.error());
                     },
                     request_kind::AdminAdd{"1"}, response_kind::AdminAdded{bundle},
                     "admin " + kOtherAdmin.hyphenated() + " new-token ws://127.0.0.1:7000"});
    // Repeats the check for a wrong response type on an operation that expects something other
    // than a BOX.
    cases.push_back(
        {"admin_add answered by pong",
         [](BoxApiClient& c) -> Task<std::string> {
             auto r = co_await c.admin_add();
             co_return r ? std::string("admin") : describe(r.error());
         },
         request_kind::AdminAdd{"1"}, response_kind::Pong{},
         error_description(Kind::Protocol, "protocol error: unexpected response type for request 1")});
    cases.push_back(
        {"admin_remove_me",
         [&](BoxApiClient& c) -> Task<std::string> { co_return ack_text(co_await c.admin_remove_me()); },
         request_kind::AdminRemoveMe{"1"}, response_kind::Ack{}, "ack"});
    cases.push_back(
        {"shutdown_daemon",
         [&](BoxApiClient& c) -> Task<std::string> { co_return ack_text(co_await c.shutdown_daemon()); },
         request_kind::ShutdownDaemon{"1"}, response_kind::Ack{}, "ack"});
    // The text contains colons, but "writing daemon.pid" is no known kind. The whole text is
    // therefore kept as the message, and "backend failure: " is put in front of it.
    cases.push_back(
        {"an error text without a kind",
         [&](BoxApiClient& c) -> Task<std::string> { co_return ack_text(co_await c.shutdown_daemon()); },
         request_kind::ShutdownDaemon{"1"},
         std::string("writing daemon.pid: Permission denied (os error 13)"),
         error_description(Kind::BackendFailure,
                           "backend failure: writing daemon.pid: Permission denied (os error 13)")});

    for (auto& c : cases) {
        Harness harness;
        std::optional<BoxRequest> received;
        std::string raw;
        std::string result;
        harness.spawn([&]() -> Task<void> {
            auto peer = co_await accept_admin(harness);
            // One read gives both the decoded request and the raw JSON, so the two checks below
            // look at the same message.
            received = co_await peer.read_request(&raw);
            // Both forms use the id "1": the authentication takes no number, and this is the first
            // request on the connection.
            auto answer = std::holds_alternative<BoxResponse>(c.answer)
                              ? response_frame("1", std::get<BoxResponse>(c.answer))
                              : error_frame("1", std::get<std::string>(c.answer));
            co_await peer.send_text(std::move(answer));
            co_await peer.close();
        });
        harness.spawn([&]() -> Task<void> {
            auto client = co_await connect_admin_client(harness);
            if (!client) throw std::runtime_error(client.error().text());
            result = co_await c.operation(*client);
        });
        run_or_fail(harness);
        // The request is checked apart from the result, since the peer answers as scripted even if
        // it was sent something wrong. The raw text is added to explain a mismatch.
        EXPECT_EQ(received, c.expected_request) << c.name << ": " << raw;
        EXPECT_EQ(result, c.expected_result) << c.name;
        for (const auto& fragment : c.raw_contains)
            EXPECT_NE(raw.find(fragment), std::string::npos) << c.name << ": " << raw;
    }
}

// The client has to accept frames beyond a limit that is common elsewhere. With too low a limit,
// the read would fail although the daemon answered correctly.
TEST(TypedRequests, AReplyLargerThanSixteenMebibytesArrives) {
    // 4.5 MiB of 0xff bytes travel as "255," per byte: a frame of about 19 MB, over the usual
    // 16 MiB limit of WebSocket libraries.
    const std::vector<std::uint8_t> data(std::size_t{9} * 512 * 1024, 0xff);
    Harness harness;
    std::optional<Result<host::ReadFileResult>> outcome;
    harness.spawn([&]() -> Task<void> {
        auto peer = co_await accept_admin(harness);
        auto message = co_await peer.read_request();
        auto reply =
            response_frame(request_id_of(message), response_kind::File{{"/workspace/big", data, false}});
        // Guards the purpose of the test. Under a more compact encoding the frame could drop below
        // the limit, and the test would then pass without showing anything; base64, for instance,
        // would need only about 6.3 million characters.
        if (reply.size() <= std::size_t{16} * 1024 * 1024) throw std::runtime_error("the frame is too small");
        co_await peer.send_text(std::move(reply));
        co_await peer.close();
    });
    harness.spawn([&]() -> Task<void> {
        auto client = co_await connect_admin_client(harness);
        if (!client) throw std::runtime_error(client.error().text());
        std::string path = "/workspace/big";
        // The limit equals the size of the data, so the request asks for no less than the reply
        // contains.
        outcome = co_await client->fs_read(kBoxA, std::move(path), data.size());
    });
    run_or_fail(harness);
    ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().text() : "no result");
    // The sizes are compared first, so that a shortened transfer shows up as two numbers.
    EXPECT_EQ((*outcome)->data.size(), data.size());
    EXPECT_EQ((*outcome)->data, data);
}

// ---------------------------------------------------------------------------------------------
// Streamed exec.

TEST(ExecStream, CollectsOutputUntilTheExitEvent) {
    using host::ExecStream;
    // Each case is a list of frames sent after the exec request and either the outcome or the
    // error that must follow. The exec gathers output until its exit event, an error or the end of
    // the connection.
    struct Case {
        std::string name;
        // Chooses between exec_python and exec_bash. The frames that follow have the same form for
        // both, so the cases are spread over the two.
        bool python;
        // Frames the daemon sends after reading the exec request (whose id is "1").
        std::vector<std::string> frames;
        // When true, the peer closes right after the frames. When false, it waits for one more
        // request, which shows that the connection is still usable after the exec.
        bool close_after = false;
        // Expected outcome, or the rendered error.
        std::optional<ExecOutcome> outcome;
        std::string error_text = {};
        bool error_is_prefix = false;
        Kind error_kind = Kind::BackendFailure;
    };
    auto outcome = [](std::string_view out, std::string_view err, ExecStatus status) {
        return ExecOutcome{std::vector<std::uint8_t>(out.begin(), out.end()),
                           std::vector<std::uint8_t>(err.begin(), err.end()), status};
    };
    auto exit_frame = [](std::string id, ExecStatus status) {
        return event_frame(event_kind::ExecExit{std::move(id), status});
    };
    std::vector<Case> cases;
    cases.push_back({"no output",
                     false,
                     {exit_frame("1", ExecStatus::success())},
                     false,
                     outcome("", "", ExecStatus::success())});
    // The two streams are collected apart, so a, 1, b, 2, c becomes "abc" and "12". The order
    // within each stream is kept, while the order between them is not part of the outcome.
    cases.push_back(
        {"interleaved streams keep their own order",
         false,
         {exec_output_frame("1", ExecStream::Stdout, "a"), exec_output_frame("1", ExecStream::Stderr, "1"),
          exec_output_frame("1", ExecStream::Stdout, "b"), exec_output_frame("1", ExecStream::Stderr, "2"),
          exec_output_frame("1", ExecStream::Stdout, "c"), exit_frame("1", ExecStatus::success())},
         false,
         outcome("abc", "12", ExecStatus::success())});
    // An event without data is neither an error nor the end of the stream. The exec goes on until
    // the exit event.
    cases.push_back(
        {"empty data appends nothing",
         true,
         {exec_output_frame("1", ExecStream::Stdout, ""), exec_output_frame("1", ExecStream::Stdout, "x"),
          exec_output_frame("1", ExecStream::Stderr, ""), exit_frame("1", ExecStatus::success())},
         false,
         outcome("x", "", ExecStatus::success())});
    // A command that fails is still an exec that worked: the caller gets an outcome with the exit
    // code and the output, not an error.
    cases.push_back(
        {"exit code 3",
         false,
         {exec_output_frame("1", ExecStream::Stderr, "oops\n"), exit_frame("1", ExecStatus::exit_code(3))},
         false,
         outcome("", "oops\n", ExecStatus::exit_code(3))});
    // Running out of time is a status in the outcome, so the output so far is kept. This differs
    // from the last case, where an error of kind Timeout replaces the outcome.
    cases.push_back(
        {"timeout keeps the output",
         false,
         {exec_output_frame("1", ExecStream::Stdout, "partial"), exit_frame("1", ExecStatus::timeout())},
         false,
         outcome("partial", "", ExecStatus::timeout())});
    cases.push_back(
        {"killed keeps the output",
         true,
         {exec_output_frame("1", ExecStream::Stdout, "so far"), exit_frame("1", ExecStatus::killed())},
         false,
         outcome("so far", "", ExecStatus::killed())});
    // Both the output and the exit event of request 7 must be passed over. Taking its exit for the
    // client's own would end the exec with code 9 and without "mine".
    cases.push_back(
        {"events of other requests are not mixed in",
         false,
         {exec_output_frame("7", ExecStream::Stdout, "other"), exit_frame("7", ExecStatus::exit_code(9)),
          exec_output_frame("1", ExecStream::Stdout, "mine"), exit_frame("1", ExecStatus::success())},
         false,
         outcome("mine", "", ExecStatus::success())});
    cases.push_back({"refused by the daemon",
                     false,
                     {error_frame("1", "conflict: parallel exec is not supported for a running BOX")},
                     false,
                     std::nullopt,
                     "conflict: parallel exec is not supported for a running BOX",
                     false,
                     Kind::Conflict});
    // The broken payload decides the result, even though a successful exit follows. That exit then
    // belongs to an exec that is already over, and it must not disturb the next request.
    cases.push_back({"payload that is not base64",
                     false,
                     {event_frame(event_kind::ExecOutput{"1", ExecStream::Stdout, "@@@@"}),
                      exit_frame("1", ExecStatus::success())},
                     false,
                     std::nullopt,
                     "protocol error: exec payload: ",
                     true,
                     Kind::Protocol});
    // The output received before the close is dropped: without an exit event the caller gets only
    // the error, not a partial outcome.
    cases.push_back({"connection closed during the exec",
                     false,
                     {exec_output_frame("1", ExecStream::Stdout, "half")},
                     true,
                     std::nullopt,
                     "backend failure: websocket connection closed"});
    // An error without an id also reaches a running exec, and its prefix gives the kind. The
    // connection stays open, so this case still makes the request that follows the exec.
    cases.push_back(
        {"error for the whole connection",
         false,
         {exec_output_frame("1", ExecStream::Stdout, "half"), error_frame(std::nullopt, "timeout: daemon")},
         false,
         std::nullopt,
         "timeout: daemon",
         false,
         Kind::Timeout});

    for (auto& c : cases) {
        Harness harness;
        std::optional<BoxRequest> received;
        std::string raw;
        std::optional<Result<ExecOutcome>> result;
        harness.spawn([&]() -> Task<void> {
            auto peer = co_await accept_admin(harness);
            received = co_await peer.read_request(&raw);
            for (const auto& frame : c.frames) {
                auto copy = frame;
                co_await peer.send_text(std::move(copy));
            }
            if (c.close_after) {
                co_await peer.close();
            } else {
                // The client has finished with the exec when it sends its next request.
                co_await peer.read_request();
                // The exec used id "1" however many events it received, so the next request must
                // carry "2".
                auto reply = response_frame("2", response_kind::Ack{});
                co_await peer.send_text(std::move(reply));
                co_await peer.close();
            }
        });
        harness.spawn([&]() -> Task<void> {
            auto client = co_await connect_admin_client(harness);
            if (!client) throw std::runtime_error(client.error().text());
            if (c.python) {
                std::vector<std::string> args{"-c", "print(1)"};
                result = co_await client->exec_python(kBoxA, std::move(args));
            } else {
                std::string command = "echo hello";
                result = co_await client->exec_bash(kBoxA, std::move(command));
            }
            // After a close this request could only fail. In the other cases it shows that a
            // finished or failed exec leaves nothing behind that blocks the connection.
            if (!c.close_after) {
                auto after = co_await client->shutdown_daemon();
                if (!after)
                    throw std::runtime_error("request after the exec failed: " + after.error().text());
            }
        });
        run_or_fail(harness);
        // The arguments repeat the literals passed to the client above, and the two have to be
        // changed together.
        BoxRequest expected_request =
            c.python
                ? BoxRequest{request_kind::ExecPython{
                      "1", kBoxA, {"-c", "print(1)"}, std::nullopt, std::nullopt}}
                : BoxRequest{request_kind::ExecBash{"1", kBoxA, "echo hello", std::nullopt, std::nullopt}};
        EXPECT_EQ(received, expected_request) << c.name;
        // The calls set no limits, and both fields must then be sent as null instead of being left
        // out.
        EXPECT_NE(raw.find("\"timeout_ms\":null"), std::string::npos) << raw;
        EXPECT_NE(raw.find("\"kill_grace_ms\":null"), std::string::npos) << raw;
        ASSERT_TRUE(result.has_value()) << c.name;
        if (c.outcome) {
            ASSERT_TRUE(result->has_value()) << c.name << ": " << result->error().text();
            EXPECT_EQ(bytes_text((*result)->stdout_bytes), bytes_text(c.outcome->stdout_bytes)) << c.name;
            EXPECT_EQ(bytes_text((*result)->stderr_bytes), bytes_text(c.outcome->stderr_bytes)) << c.name;
            EXPECT_EQ((*result)->status, c.outcome->status) << c.name;
            continue;
        }
        ASSERT_FALSE(result->has_value()) << c.name;
        EXPECT_EQ(result->error().kind(), c.error_kind) << c.name;
        if (c.error_is_prefix) {
            EXPECT_TRUE(result->error().text().starts_with(c.error_text))
                << c.name << ": " << result->error().text();
        } else {
            EXPECT_EQ(result->error().text(), c.error_text) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Shells.

std::string shell_event_text(const std::optional<BoxEvent>& event) {
    // Renders an event as one short line so that a whole sequence can be compared at once. A
    // missing event means that the stream has ended and becomes "end".
    if (!event) return "end";
    if (auto* output = std::get_if<event_kind::ShellOutput>(&*event)) {
        // A payload that cannot be decoded shows its error text in place of the output, which
        // makes the comparison fail with the reason visible.
        auto bytes = decode_event_payload("shell payload", output->data);
        return "output " + (bytes ? bytes_text(*bytes) : bytes.error().text());
    }
    if (auto* exit = std::get_if<event_kind::ShellExit>(&*event)) return "exit " + std::to_string(exit->code);
    if (auto* error = std::get_if<event_kind::Error>(&*event))
        return "error " + error->request_id.value_or("-") + " " + error->message;
    // An event of an unexpected type still leaves an entry in the list, so it cannot go unnoticed.
    return "other";
}

// Follows one shell from opening to exit. Output that arrives before the client knows the shell id
// must be held and delivered first, shell messages take the next ids of the connection, and the
// exit event ends the stream.
TEST(Shell, EarlyOutputComesFirstAndMessagesContinueTheIdSequence) {
    Harness harness;
    std::vector<std::string> raw_messages;
    std::vector<BoxRequest> received;
    std::vector<std::string> events;
    std::optional<std::pair<Uuid, Uuid>> ids;
    harness.spawn([&]() -> Task<void> {
        auto peer = co_await accept_admin(harness);
        std::string raw;
        received.push_back(co_await peer.read_request(&raw));
        // The daemon forwards output as soon as the shell opens, before its reply.
        auto one = shell_output_frame(kShell, "one");
        co_await peer.send_text(std::move(one));
        auto two = shell_output_frame(kShell, "two");
        co_await peer.send_text(std::move(two));
        // Sent after the two outputs, so the client learns the shell id only now and must match
        // the output it has held by that id.
        auto opened = response_frame("1", response_kind::ShellOpened{kShell, kBoxA});
        co_await peer.send_text(std::move(opened));
        // Three rounds for input, resize and close. All three are read before more output is sent,
        // so the client's messages cannot depend on events it has yet to receive.
        for (int i = 0; i < 3; ++i) {
            received.push_back(co_await peer.read_request(&raw));
            // Holds the shell messages only, not the opening request. Index 1 is therefore the
            // resize here, while in the list of received requests the resize is at index 2.
            raw_messages.push_back(raw);
            // Replies to shell messages are not waited for and pass unnoticed, as do errors.
            auto reply = i == 0 ? response_frame(request_id_of(received.back()), response_kind::Ack{})
                                : error_frame(request_id_of(received.back()), "not found: shell");
            co_await peer.send_text(std::move(reply));
        }
        auto three = shell_output_frame(kShell, "three");
        co_await peer.send_text(std::move(three));
        auto exit = event_frame(event_kind::ShellExit{kShell, 7});
        co_await peer.send_text(std::move(exit));
        // Sent on a connection that is still open, so its absence from the events must come from
        // the exit and not from a lost connection.
        auto late = shell_output_frame(kShell, "after exit");
        co_await peer.send_text(std::move(late));
        co_await peer.close();
    });
    harness.spawn([&]() -> Task<void> {
        auto client = co_await connect_admin_client(harness);
        if (!client) throw std::runtime_error(client.error().text());
        auto shell = co_await client->open_shell(kBoxA, host::ShellTarget::Python);
        if (!shell) throw std::runtime_error(shell.error().text());
        ids.emplace(shell->shell_id(), shell->box_id());
        // Neither 0xff nor 0xfe can occur in UTF-8, and a zero byte follows them, so the input
        // must be handled as bytes. In base64 the three bytes 0xff, 0xfe, 0x00 give "//4A" and the
        // x gives "eA==".
        std::vector<std::uint8_t> input{0xff, 0xfe, 0x00, 'x'};
        auto sent = co_await shell->send_input(std::move(input));
        // The largest 16-bit value and zero both have to be sent as given: the client neither
        // refuses nor adjusts a size.
        auto resized = co_await shell->resize(65535, 0);
        // Closing only sends a message. The events of the shell can still be read afterwards, up
        // to its exit.
        auto closed = co_await shell->close();
        // These results tell only whether the message was sent. The peer answers two of the three
        // with an error, and all three calls must succeed nevertheless.
        if (!sent || !resized || !closed) throw std::runtime_error("a shell message was not sent");
        // Five calls for three outputs, the exit and the end. The fifth must return without an
        // event instead of waiting for more.
        for (int i = 0; i < 5; ++i) events.push_back(shell_event_text(co_await shell->next_event()));
    });
    run_or_fail(harness);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->first, kShell);
    EXPECT_EQ(ids->second, kBoxA);
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0], (BoxRequest{request_kind::OpenShell{"1", kBoxA, host::ShellTarget::Python}}));
    EXPECT_EQ(received[1], (BoxRequest{request_kind::ShellInput{"2", kShell, "//4AeA=="}}));
    EXPECT_EQ(received[2], (BoxRequest{request_kind::ResizeShell{"3", kShell, 65535, 0}}));
    EXPECT_EQ(received[3], (BoxRequest{request_kind::CloseShell{"4", kShell}}));
    EXPECT_NE(raw_messages[1].find("\"cols\":65535,\"rows\":0"), std::string::npos) << raw_messages[1];
    // The exit event ends the stream: what comes after it is not delivered.
    EXPECT_EQ(events,
              (std::vector<std::string>{"output one", "output two", "output three", "exit 7", "end"}));
}

// A shell has no pending request that could fail when the connection is lost. The loss is
// therefore delivered as a last event, behind the output that had already arrived.
TEST(Shell, ALostConnectionReachesTheShellAsAnErrorEvent) {
    Harness harness;
    std::vector<std::string> events;
    harness.spawn([&]() -> Task<void> {
        auto peer = co_await accept_admin(harness);
        co_await peer.read_request();
        auto opened = response_frame("1", response_kind::ShellOpened{kShell, kBoxA});
        co_await peer.send_text(std::move(opened));
        auto output = shell_output_frame(kShell, "$ ");
        co_await peer.send_text(std::move(output));
        // Output for another shell nobody opened is held, never shown here.
        auto other = shell_output_frame(kOtherAdmin, "elsewhere");
        co_await peer.send_text(std::move(other));
        co_await peer.close();
    });
    harness.spawn([&]() -> Task<void> {
        auto client = co_await connect_admin_client(harness);
        if (!client) throw std::runtime_error(client.error().text());
        auto shell = co_await client->open_shell(kBoxA, host::ShellTarget::Bash);
        if (!shell) throw std::runtime_error(shell.error().text());
        // The third call is made after the error event and must report the end, so a caller that
        // reads in a loop comes to a stop.
        for (int i = 0; i < 3; ++i) events.push_back(shell_event_text(co_await shell->next_event()));
    });
    run_or_fail(harness);
    // The dash stands for an error without a request id. The event carries the bare message,
    // without the "backend failure: " that the rendered error of a failed request would show.
    EXPECT_EQ(events, (std::vector<std::string>{"output $ ", "error - websocket connection closed", "end"}));
}

// Opening a shell follows the same rule as the typed requests: a reply with the right id but
// another type is a protocol error, and no shell is returned.
TEST(Shell, OpenShellAnsweredByAnotherReplyFails) {
    Harness harness;
    std::optional<std::string> error;
    harness.spawn([&]() -> Task<void> {
        auto peer = co_await accept_admin(harness);
        co_await peer.read_request();
        auto reply = response_frame("1", response_kind::Ack{});
        co_await peer.send_text(std::move(reply));
        co_await peer.close();
    });
    harness.spawn([&]() -> Task<void> {
        auto client = co_await connect_admin_client(harness);
        if (!client) throw std::runtime_error(client.error().text());
        auto shell = co_await client->open_shell(kBoxA, host::ShellTarget::Bash);
        // An unexpected success is stored as "opened", so it fails the comparison below with a
        // clear text.
        error = shell ? "opened" : shell.error().text();
    });
    run_or_fail(harness);
    EXPECT_EQ(error, "protocol error: unexpected response type for request 1");
}

}  // namespace
}  // namespace tavrok::box_api::client

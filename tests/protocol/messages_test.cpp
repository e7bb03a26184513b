/*
 * Exercises the message codec from both ends: values are encoded and decoded back, and
 * hand-written JSON is decoded and compared with an expected value or an exact error text. The
 * fixture builders near the top supply records, responses and events, while event() and response()
 * wrap values and event_frame() and response_frame() wrap raw JSON in the matching envelope, so
 * both sides of a comparison share one shape. Most tests walk a local table of cases and print the
 * input on failure. Error texts, including line and column, are compared as whole strings, so a
 * reworded message or a shifted position fails here. Several fixtures are tied together by value,
 * such as full_box() and its array spelling in the record tests, and have to be changed together.
 */
#include "protocol/messages.hpp"

#include <gtest/gtest.h>

#include "ids.hpp"

namespace tavrok::protocol {
namespace {

using host::BoxRuntimeUsage;
using host::BoxSettings;
using host::BoxStatus;
using host::ChangeKind;
using host::FileKind;
using host::WorkspaceChange;
using host::WorkspaceCheckpointSummary;

using testing::box_id;
using testing::kBoxId;
using testing::kShellId;
using testing::shell_id;
// A third identifier, different from the BOX and shell ones, so a codec that put one id in
// another's field would fail the equality checks. The text is lower case with hyphens, which is
// also the form the encoder writes, so the constant can be spliced straight into expected bytes.
constexpr std::string_view kAdminId = "5d2c8b1a-7e4f-4c3d-9a6b-0f1e2d3c4b5a";

// The parse result is dereferenced without a check, so kAdminId has to stay a well-formed UUID.
Uuid admin_id() { return *Uuid::parse(kAdminId); }

// A record with its optional fields filled in, the counterpart of bare_box().
// PayloadRecords.BoxRecordAcceptedShapes spells the same values out as a JSON array and compares
// the decoded result with this function, so a value changed here has to be changed in full_array
// too.
BoxRecord full_box() {
    BoxRecord record;
    record.box_id = box_id();
    // The inner quotes force the writer to escape and the reader to unescape; a plain name would
    // pass even if neither did.
    record.name = "dev \"box\"";
    record.status = BoxStatus::Running;
    // The pairs are current and max, in the order cpu_cores, memory_mb, fs_size_mib,
    // max_processes, network_enabled. The disk values need 64 bits: 8589934592 is 2^33, and
    // 18446744073709551615 is 2^64 - 1, the largest u64. A codec that went through a 32-bit
    // integer or a double would not return the same numbers.
    record.settings =
        BoxSettings{{2, 8}, {512, 16384}, {8589934592, 18446744073709551615u}, {256, 4096}, {true, true}};
    // Four different numbers, so two counters read or written in each other's place would break
    // the comparison.
    record.runtime_usage = BoxRuntimeUsage{1500, 300, 12, 42};
    record.workspace_path = "/state/workspaces/3f0c/workspace.raw";
    record.active_sandbox_id = shell_id();
    // The three times differ from one another (creation, then the stop 500 ms later, then the
    // start at 1000 ms), so a mix-up between the fields cannot go unnoticed.
    record.created_at_ms = 1700000000000;
    record.last_start_at_ms = 1700000001000;
    record.last_stop_at_ms = 1700000000500;
    record.last_error = "backend failure: x";
    return record;
}

// A record whose optional fields stay unset and whose created_at_ms keeps its default. The
// exact-bytes test expects these as null and 0, which pins that the encoder writes absent fields
// out as null instead of dropping the keys. The admin id serves as box id here, so the record also
// differs from full_box() in its identifier.
BoxRecord bare_box() {
    BoxRecord record;
    record.box_id = admin_id();
    record.status = BoxStatus::Removing;
    record.workspace_path = "/w";
    return record;
}

// Builds a checkpoint that differs between calls only in its id, so a list of two shows whether
// order is kept. The metadata is given with "k" before "a", although the encoder writes the keys
// sorted. The three changes cover a kind_after that is present and one that is absent.
WorkspaceCheckpointRecord checkpoint(std::string id) {
    return WorkspaceCheckpointRecord{
        WorkspaceCheckpointSummary{
            std::move(id), std::string(kBoxId), "baseline", {{"k", "v"}, {"a", "b"}}, 7},
        "cp-0",
        {WorkspaceChange{"/a", ChangeKind::Added, FileKind::File},
         WorkspaceChange{"/b", ChangeKind::Deleted, std::nullopt},
         WorkspaceChange{"/c", ChangeKind::TypeChanged, FileKind::Symlink}},
    };
}

// One response of every variant, in declaration order.
std::vector<BoxResponse> every_response() {
    using namespace box_response;
    // The position in this list is meaningful: EveryVariantRoundTrips asserts that element i holds
    // variant alternative i and that the sizes agree. A new response type therefore needs an entry
    // at the same place as in the variant, or that test stops before it encodes anything.
    return {
        Pong{},
        BoxList{{full_box(), bare_box()}},
        Box{full_box()},
        BoxRemoved{box_id()},
        Files{"/workspace",
              {FileNode{"/workspace/a", FileKind::File, 3, "sha256:ab", std::nullopt},
               FileNode{"/workspace/l", FileKind::Symlink, 0, std::nullopt, "a"},
               FileNode{"/workspace/d", FileKind::Directory, 4096, std::nullopt, std::nullopt}}},
        File{ReadFileResult{"/workspace/a", {0, 104, 105, 255}, true}},
        Checkpoint{checkpoint("cp-1")},
        CheckpointList{{checkpoint("cp-1"), checkpoint("cp-2")}},
        ShellOpened{shell_id(), box_id()},
        AdminAdded{AdminCredentialBundle{admin_id(), "token-a", "ws://127.0.0.1:7000"}},
        BoxCredentials{BoxCredentialBundle{box_id(), "token-b", "ws://127.0.0.1:7001"}},
        Ack{},
    };
}

// One event of every variant, in declaration order, and the cases of ExecStatus and of Error.
std::vector<BoxEvent> every_event() {
    using namespace box_event;
    // The first six entries follow the order of the variant, and EveryVariantRoundTrips checks
    // their indexes; the five after them repeat ExecExit and Error with other contents, so further
    // cases belong at the end. The shell code -2147483647 - 1 is the smallest 32-bit int, written
    // as a subtraction because the literal 2147483648 does not fit an int before the minus is
    // applied. With exit_code(2147483647) both ends of the range are covered.
    return {
        Response{"1", box_response::Pong{}},          ExecOutput{"2", ExecStream::Stderr, "aGVsbG8K"},
        ExecExit{"3", ExecStatus::exit_code(-1)},     ShellOutput{shell_id(), "JCA="},
        ShellExit{shell_id(), -2147483647 - 1},       Error{"6", "conflict: BOX x is not running"},
        ExecExit{"3", ExecStatus::success()},         ExecExit{"3", ExecStatus::timeout()},
        ExecExit{"3", ExecStatus::killed()},          ExecExit{"3", ExecStatus::exit_code(2147483647)},
        Error{std::nullopt, "authentication failed"},
    };
}

// Puts an event into the outer server message. Its JSON counterpart is event_frame(), so a case
// can pair the two and spell out just the inner part.
ServerMessage event(BoxEvent e) { return server_message::Event{std::move(e)}; }
// Nests a response in a Response event and then in the server message. The default request id "1"
// is the same one response_frame() writes, and the two have to stay equal for the tables that pair
// them.
ServerMessage response(BoxResponse r, std::string request_id = "1") {
    return event(box_event::Response{std::move(request_id), std::move(r)});
}

// Reduces a decode to one string: "<ok>" on success, otherwise the error text. The refusal tables
// can then compare strings, and a frame that is wrongly accepted shows up as "<ok>" in the failure
// output instead of leading to an access to an error that is not there.
std::string client_outcome(std::string_view text) {
    auto result = decode_client_message(text);
    return result ? "<ok>" : result.error().text();
}

// The same reduction for frames that travel from server to client; it goes through the plain
// decoder, so the texts come without the context prefix that the _frame functions add.
std::string server_outcome(std::string_view text) {
    auto result = decode_server_message(text);
    return result ? "<ok>" : result.error().text();
}

// Splices the text in as it is, without parsing or escaping it, which lets the refusal tables
// place malformed or wrongly typed events inside a correct envelope.
std::string event_frame(std::string_view event) {
    return R"({"type":"event","event":)" + std::string(event) + "}";
}
// Adds two levels around the text: the response event with request id "1", then the event
// envelope. The id is fixed because response() uses the same one by default.
std::string response_frame(std::string_view response) {
    return event_frame(R"({"type":"response","request_id":"1","response":)" + std::string(response) + "}");
}

// ---------------------------------------------------------------------------------------------
// Round trips.

TEST(ClientMessage, AuthenticationsRoundTrip) {
    // The first token holds a non-ASCII letter, a quote, a backslash and the control character
    // 0x01, which take different paths through string escaping. The two AuthenticateBox values
    // differ in whether a token exists, and the ping has an empty request id, which must come back
    // as an empty string and not as a missing field.
    const ClientMessage messages[] = {
        client_message::AuthenticateAdmin{admin_id(), "t\u00e9\"\\\x01"},
        client_message::AuthenticateBox{box_id(), "secret"},
        client_message::AuthenticateBox{box_id(), std::nullopt},
        client_message::Request{box_request::Ping{""}},
    };
    for (const auto& message : messages) {
        auto text = encode_client_message(message);
        // Stops the test before the result is dereferenced on the next line. The same pattern
        // guards the other loops, and text streamed into an assertion is evaluated only when it
        // fails, so error() is not called on a result that holds a value.
        ASSERT_TRUE(text);
        auto back = decode_client_message(*text);
        ASSERT_TRUE(back) << *text << ": " << back.error().text();
        EXPECT_EQ(*back, message) << *text;
    }
    // A round trip alone would pass if writer and reader agreed on a wrong key or order. This
    // fixes the bytes: the tag comes first, then admin_uuid, then admin_token, with no white
    // space.
    EXPECT_EQ(*encode_client_message(client_message::AuthenticateAdmin{admin_id(), "tok"}),
              R"({"type":"authenticate_admin","admin_uuid":")" + std::string(kAdminId) +
                  R"(","admin_token":"tok"})");
}

TEST(ServerMessage, EveryVariantRoundTrips) {
    // The two principals are listed by hand, since they are alternatives of Principal and appear
    // in neither every_response() nor every_event().
    std::vector<ServerMessage> messages = {
        server_message::Authenticated{principal::Admin{admin_id()}},
        server_message::Authenticated{principal::Box{box_id()}},
    };
    const auto responses = every_response();
    // Ties the fixture to the variant: when a response type is added without a sample, the sizes
    // differ and the test ends here instead of silently leaving the new type out.
    ASSERT_EQ(responses.size(), std::variant_size_v<BoxResponse>);
    for (std::size_t i = 0; i < responses.size(); ++i) {
        // Equal sizes would still allow one type twice and another not at all; comparing the index
        // with the position excludes that.
        ASSERT_EQ(responses[i].index(), i);
        // The ids run from "r0" to "r11", so a response that came back with a neighbour's request
        // id would not compare equal.
        messages.push_back(response(responses[i], "r" + std::to_string(i)));
    }
    const auto events = every_event();
    // Runs to the size of the variant and not of the list, because the entries past the first six
    // are repeats whose index no longer equals their position.
    for (std::size_t i = 0; i < std::variant_size_v<BoxEvent>; ++i) ASSERT_EQ(events[i].index(), i);
    for (const auto& e : events) messages.push_back(event(e));

    // Both encode and decode have to succeed, and then the value is compared, not the text; the
    // wire spelling is pinned separately in EncodesEachMessageAsExactBytes.
    for (const auto& message : messages) {
        auto text = encode_server_message(message);
        ASSERT_TRUE(text) << text.error().text();
        auto back = decode_server_message(*text);
        ASSERT_TRUE(back) << *text << ": " << back.error().text();
        EXPECT_EQ(*back, message) << *text;
    }
}

// ---------------------------------------------------------------------------------------------
// Exact bytes.

TEST(ServerMessage, EncodesEachMessageAsExactBytes) {
    const std::string box(kBoxId);
    // Pairs a value with its wire text. The loop below uses the pair in both directions, so one
    // entry pins the writer and the reader together.
    struct Case {
        ServerMessage message;
        std::string text;
    };
    // The entries fix details a round trip cannot show. Absent optionals are written as null, and
    // empty lists as []. A status without a value is a plain string, while an exit code is an
    // object such as {"exit_code":3}. File data is an array of numbers, so the bytes 104 and 105
    // become [104,105]. Metadata comes out sorted by key: given as b then a, it is written
    // {"a":"1","b":"2"}.
    const Case cases[] = {
        {server_message::Authenticated{principal::Admin{admin_id()}},
         R"({"type":"authenticated","principal":{"type":"admin","admin_uuid":"5d2c8b1a-7e4f-4c3d-9a6b-0f1e2d3c4b5a"}})"},
        {server_message::Authenticated{principal::Box{box_id()}},
         R"({"type":"authenticated","principal":{"type":"box","box_id":")" + box + R"("}})"},
        {event(box_event::ExecOutput{"7", ExecStream::Stdout, "aGVsbG8K"}),
         R"({"type":"event","event":{"type":"exec_output","request_id":"7","stream":"stdout","data":"aGVsbG8K"}})"},
        {event(box_event::ExecExit{"7", ExecStatus::success()}),
         R"({"type":"event","event":{"type":"exec_exit","request_id":"7","status":"success"}})"},
        {event(box_event::ExecExit{"7", ExecStatus::exit_code(3)}),
         R"({"type":"event","event":{"type":"exec_exit","request_id":"7","status":{"exit_code":3}}})"},
        {event(box_event::ExecExit{"7", ExecStatus::exit_code(-1)}),
         R"({"type":"event","event":{"type":"exec_exit","request_id":"7","status":{"exit_code":-1}}})"},
        {event(box_event::ExecExit{"7", ExecStatus::timeout()}),
         R"({"type":"event","event":{"type":"exec_exit","request_id":"7","status":"timeout"}})"},
        {event(box_event::ExecExit{"7", ExecStatus::killed()}),
         R"({"type":"event","event":{"type":"exec_exit","request_id":"7","status":"killed"}})"},
        {response(box_response::ShellOpened{shell_id(), box_id()}, "8"),
         R"({"type":"event","event":{"type":"response","request_id":"8","response":{"type":"shell_opened","shell_id":"9b7d3e21-0c4f-4a8e-b6d5-2f1a7c9e4d60","box_id":")" +
             box + R"("}}})"},
        // The reply to a ping: three nested objects, "type" first in each, no white space.
        {response(box_response::Pong{}, "1"),
         R"({"type":"event","event":{"type":"response","request_id":"1","response":{"type":"pong"}}})"},
        {response(box_response::Ack{}, "2"),
         R"({"type":"event","event":{"type":"response","request_id":"2","response":{"type":"ack"}}})"},
        {event(box_event::Error{std::nullopt, "m"}),
         R"({"type":"event","event":{"type":"error","request_id":null,"message":"m"}})"},
        {event(box_event::Error{"4", "not found: unknown BOX x"}),
         R"({"type":"event","event":{"type":"error","request_id":"4","message":"not found: unknown BOX x"}})"},
        {event(box_event::ShellExit{shell_id(), -1}),
         R"({"type":"event","event":{"type":"shell_exit","shell_id":"9b7d3e21-0c4f-4a8e-b6d5-2f1a7c9e4d60","code":-1}})"},
        {event(box_event::ShellExit{shell_id(), 255}),
         R"({"type":"event","event":{"type":"shell_exit","shell_id":"9b7d3e21-0c4f-4a8e-b6d5-2f1a7c9e4d60","code":255}})"},
        {event(box_event::ShellOutput{shell_id(), "JCA="}),
         R"({"type":"event","event":{"type":"shell_output","shell_id":"9b7d3e21-0c4f-4a8e-b6d5-2f1a7c9e4d60","data":"JCA="}})"},
        {response(box_response::BoxList{}), response_frame(R"({"type":"box_list","boxes":[]})")},
        {response(box_response::Files{"/workspace", {}}),
         response_frame(R"({"type":"files","path":"/workspace","entries":[]})")},
        {response(box_response::CheckpointList{}),
         response_frame(R"({"type":"checkpoint_list","checkpoints":[]})")},
        {response(box_response::BoxRemoved{box_id()}),
         response_frame(R"({"type":"box_removed","box_id":")" + box + R"("})")},
        {response(box_response::File{ReadFileResult{"/a", {104, 105}, false}}),
         response_frame(R"({"type":"file","file":{"path":"/a","data":[104,105],"truncated":false}})")},
        {response(box_response::Box{bare_box()}),
         response_frame(
             R"({"type":"box","record":{"box_id":"5d2c8b1a-7e4f-4c3d-9a6b-0f1e2d3c4b5a","name":null,"status":"removing","settings":null,"runtime_usage":null,"workspace_path":"/w","active_sandbox_id":null,"created_at_ms":0,"last_start_at_ms":null,"last_stop_at_ms":null,"last_error":null}})")},
        {response(box_response::Checkpoint{WorkspaceCheckpointRecord{
             WorkspaceCheckpointSummary{"c", "w", std::nullopt, {{"b", "2"}, {"a", "1"}}, 9},
             std::nullopt,
             {WorkspaceChange{"/x", ChangeKind::Modified, FileKind::File}}}}),
         response_frame(
             R"({"type":"checkpoint","checkpoint":{"summary":{"checkpoint_id":"c","workspace_id":"w","name":null,"metadata":{"a":"1","b":"2"},"created_at_ms":9},"source_checkpoint_id":null,"changes":[{"path":"/x","kind":"modified","kind_after":"file"}]}})")},
        {response(box_response::AdminAdded{AdminCredentialBundle{admin_id(), "t", "ws://127.0.0.1:7000"}}),
         response_frame(R"({"type":"admin_added","bundle":{"admin_uuid":")" + std::string(kAdminId) +
                        R"(","admin_token":"t","endpoint":"ws://127.0.0.1:7000"}})")},
        {response(box_response::BoxCredentials{BoxCredentialBundle{box_id(), "t", "ws://127.0.0.1:7000"}}),
         response_frame(R"({"type":"box_credentials","bundle":{"box_id":")" + box +
                        R"(","box_token":"t","endpoint":"ws://127.0.0.1:7000"}})")},
    };
    for (const auto& c : cases) {
        auto text = encode_server_message(c.message);
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, c.text);
        // Decodes the expected text and not the encoder's output, so the reader is measured
        // against the pinned bytes even when the writer is what has changed.
        auto back = decode_server_message(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().text();
        EXPECT_EQ(*back, c.message) << c.text;
    }
}

// Encodes one record by itself, as the only payload of a Box response and twice in a BoxList, and
// requires the same text in the three places. A field added to or reordered in one writer but not
// the other would show here.
TEST(ServerMessage, RecordsHaveTheSameBytesEverywhere) {
    const BoxRecord record = full_box();
    // The compact layout is needed because messages carry no white space; an indented record could
    // not be found unchanged inside them.
    auto alone = host::encode_box_record(record, host::json::Layout::Compact);
    ASSERT_TRUE(alone);
    auto in_box = encode_server_message(response(box_response::Box{record}));
    auto in_list = encode_server_message(response(box_response::BoxList{{record, record}}));
    ASSERT_TRUE(in_box && in_list);
    EXPECT_EQ(*in_box, response_frame(R"({"type":"box","record":)" + *alone + "}"));
    // Using the record twice also pins the separator, a single comma without a space, and shows
    // that the second element is written like the first.
    EXPECT_EQ(*in_list, response_frame(R"({"type":"box_list","boxes":[)" + *alone + "," + *alone + "]}"));
}

// The writer adds to the end of the caller's string and leaves the existing content in place,
// while the encoder returns a fresh string. Starting from "prefix" tells apart a writer that
// appends from one that clears or overwrites its buffer.
TEST(ServerMessage, WriterAppendsAndEncoderGivesTheSameBytes) {
    for (const auto& e : every_event()) {
        std::string buffer = "prefix";
        ASSERT_TRUE(write_server_message(event(e), buffer));
        auto text = encode_server_message(event(e));
        ASSERT_TRUE(text);
        EXPECT_EQ(buffer, "prefix" + *text);
    }
}

TEST(ServerMessage, PathThatIsNotUtf8IsRefusedAndNothingIsWritten) {
    BoxRecord record = full_box();
    // The bytes 0xff and 0xfe cannot occur in UTF-8, yet a file path may contain them. The slash
    // after them also ends the hex escape; a letter from a to f there would be read as part of it.
    record.workspace_path = "/state/\xff\xfe/workspace.raw";
    // The second message puts a good record before the bad one, so the fault appears only after
    // part of the message could have been produced. A writer that appended straight to the buffer
    // without undoing it would leave that part behind and fail the comparison with "kept".
    for (const ServerMessage& message :
         {response(box_response::Box{record}), response(box_response::BoxList{{bare_box(), record}})}) {
        std::string buffer = "kept";
        auto written = write_server_message(message, buffer);
        ASSERT_FALSE(written);
        // The text names a path, unlike the "string contains" messages further down, because
        // workspace_path is converted by a different rule than ordinary text.
        EXPECT_EQ(written.error().text(), "path contains invalid UTF-8 characters");
        EXPECT_EQ(buffer, "kept");
        // The frame function wraps the same failure: its kind becomes Json and the text gains the
        // prefix "encoding box api server message: ", with the original cause kept after the
        // colon.
        auto frame = encode_server_message_frame(message);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().kind(), host::HostError::Kind::Json);
        EXPECT_EQ(frame.error().text(),
                  "encoding box api server message: path contains invalid UTF-8 characters");
    }
    // Text that is not UTF-8 cannot be carried either, in either direction.
    auto client = encode_client_message(client_message::Request{box_request::FsList{"1", box_id(), "/\xc3"}});
    // The byte 0xc3 starts a two-byte sequence that ends there. Although the field is a path
    // inside the BOX, the request carries it as ordinary text, hence the string message and not
    // the path one.
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), "string contains invalid UTF-8 characters");
    // The byte 0x80 may only continue a sequence, and here it follows a space, so this is the
    // opposite fault to the cut-off sequence above.
    auto server = encode_server_message(event(box_event::Error{std::nullopt, "bad \x80"}));
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().text(), "string contains invalid UTF-8 characters");
}

// ---------------------------------------------------------------------------------------------
// Decoding client frames.

TEST(ClientMessage, AcceptedShapes) {
    const std::string box(kBoxId);
    // Many spellings below lead to this one value. Keeping it in a constant makes plain that tag
    // position, array or object form, white space and unknown keys do not influence the result.
    const ClientMessage ping = client_message::Request{box_request::Ping{"1"}};
    const ClientMessage box_auth = client_message::AuthenticateBox{box_id(), std::nullopt};
    struct Case {
        std::string text;
        ClientMessage expected;
    };
    // A tagged value may be an object with "type" anywhere, or an array with the tag first and the
    // fields after it in order, as in ["request",["ping","1"]]. Nested tags may also be numbers,
    // so type 0 is ping; the outermost tag may not, as the refusal table shows. Unknown keys are
    // skipped whatever they hold, even when repeated, as "extra" is in the last entry. A missing
    // box_token and a null one both mean no token.
    const Case cases[] = {
        {R"({"type":"request","request":{"type":"ping","request_id":"1"}})", ping},
        // The tag may stand last at every level.
        {R"({"request":{"request_id":"1","type":"ping"},"type":"request"})", ping},
        {R"({"type":"request","request":["ping","1"]})", ping},
        {R"(["request",["ping","1"]])", ping},
        {R"(["request",{"type":"ping","request_id":"1"}])", ping},
        {R"({"type":"request","request":{"type":0,"request_id":"1"}})", ping},
        {R"({"type":"request","request":{"type":"ping","request_id":"1","extra":[1,"a",null,{"b":[]}]}})",
         ping},
        // Pretty-printed, with white space around the document.
        {"\r\n {\n  \"type\": \"request\",\n  \"request\": {\n    \"type\": \"ping\",\n    \"request_id\": "
         "\"1\"\n  }\n}\t \n",
         ping},
        {R"({"type":"request","request":{"type":"ping","request_id":"1"}}   )", ping},
        {R"({"type":"authenticate_box","box_id":")" + box + R"("})", box_auth},
        {R"({"type":"authenticate_box","box_id":")" + box + R"(","box_token":null})", box_auth},
        {R"({"type":"authenticate_box","box_id":")" + box + R"(","box_token":null,"extra":1})", box_auth},
        {R"({"type":"authenticate_box","box_id":")" + box + R"(","box_token":"s"})",
         client_message::AuthenticateBox{box_id(), "s"}},
        // Every UUID form names the same BOX.
        {R"({"type":"authenticate_box","box_id":"3F0C2A9E-5B1D-4C7E-9A2B-6D8E1F4A0B3C"})", box_auth},
        {R"({"type":"authenticate_box","box_id":"3f0c2a9e5b1d4c7e9a2b6d8e1f4a0b3c"})", box_auth},
        {R"({"type":"authenticate_box","box_id":"3F0C2A9E5B1D4C7E9A2B6D8E1F4A0B3C"})", box_auth},
        {R"({"type":"authenticate_box","box_id":"{3f0c2a9e-5b1d-4c7e-9a2b-6d8e1f4a0b3c}"})", box_auth},
        {R"({"type":"authenticate_box","box_id":"urn:uuid:3f0c2a9e-5b1d-4c7e-9a2b-6d8e1f4a0b3c"})", box_auth},
        {R"({"type":"authenticate_admin","admin_token":"t","admin_uuid":")" + std::string(kAdminId) + R"("})",
         client_message::AuthenticateAdmin{admin_id(), "t"}},
        {R"({"extra":[{}],"type":"authenticate_admin","admin_uuid":")" + std::string(kAdminId) +
             R"(","extra":null,"admin_token":"t"})",
         client_message::AuthenticateAdmin{admin_id(), "t"}},
    };
    // On failure the input is printed, which is what identifies the entry, since the table has no
    // names.
    for (const auto& c : cases) {
        auto message = decode_client_message(c.text);
        ASSERT_TRUE(message) << c.text << ": " << message.error().text();
        EXPECT_EQ(*message, c.expected) << c.text;
    }
    // An absent token is written back as null.
    EXPECT_EQ(*encode_client_message(box_auth),
              R"({"type":"authenticate_box","box_id":")" + box + R"(","box_token":null})");
}

TEST(ClientMessage, RefusalsAndTheirPositions) {
    const std::string box(kBoxId);
    // A correct frame of 61 characters, used as the base for the trailing-text cases: with " x"
    // added, the x stands in column 63, and with a second copy added, that copy begins in column
    // 62.
    const std::string ping = R"({"type":"request","request":{"type":"ping","request_id":"1"}})";
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count from 1 and point at the last character read. In {"type":"hello"} the key and
    // colon take 8 characters and the quoted tag 7, giving column 15. Faults in the outer tag
    // carry a position, while faults in the body do not. Array lengths leave out the tag, so
    // ["ping","7","8"] has length 2. The pairs of faults in one input fix the order of reporting:
    // an outer tag fault wins over broken text after it, broken text over a body fault, and a body
    // fault over trailing characters.
    const Case cases[] = {
        // Text and top-level tag: positioned.
        {"{}", "missing field `type` at line 1 column 2"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"({"request":{"type":"ping","request_id":"1"}})", "missing field `type` at line 1 column 44"},
        {R"({"type":"hello"})",
         "unknown variant `hello`, expected one of `authenticate_admin`, `authenticate_box`, `request` at "
         "line 1 "
         "column 15"},
        {R"({"type":"Request","request":{"type":"ping","request_id":"1"}})",
         "unknown variant `Request`, expected one of `authenticate_admin`, `authenticate_box`, `request` at "
         "line 1 "
         "column 17"},
        {"5", "invalid type: integer `5`, expected internally tagged enum ClientMessage at line 1 column 1"},
        {"null", "invalid type: null, expected internally tagged enum ClientMessage at line 1 column 4"},
        {R"("request")",
         "invalid type: string \"request\", expected internally tagged enum ClientMessage at line 1 column "
         "9"},
        {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"type":2})", "invalid type: integer `2`, expected variant identifier at line 1 column 9"},
        {R"([2,{}])", "invalid type: integer `2`, expected variant identifier at line 1 column 2"},
        {R"({"type":"request","type":"request","request":{"type":"ping","request_id":"1"}})",
         "duplicate field `type` at line 1 column 24"},
        {"{\n  \"type\": \"request\",\n  \"type\": \"request\"\n}",
         "duplicate field `type` at line 3 column 8"},
        // Broken text: the reader's message, positioned; before any fault of the body.
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"type":"request","request":{"type":"ping"})", "EOF while parsing an object at line 1 column 43"},
        {R"({"type":"request","request":{"type":"ping"}, x)", "key must be a string at line 1 column 46"},
        // A tag fault is reported before broken text that follows it.
        {R"({"type":"hello", x)",
         "unknown variant `hello`, expected one of `authenticate_admin`, `authenticate_box`, `request` at "
         "line 1 "
         "column 15"},
        // Body and nested faults: no position.
        {R"({"type":"request","request":{"type":"ping"}})", "missing field `request_id`"},
        {R"({"type":"request"})", "missing field `request`"},
        {R"({"type":"request","request":null})",
         "invalid type: null, expected internally tagged enum BoxRequest"},
        {R"({"type":"request","request":{"type":28,"request_id":"1"}})",
         "invalid value: integer `28`, expected variant index 0 <= i < 28"},
        {R"({"type":"request","request":{"type":"ping","type":"ping","request_id":"1"}})",
         "duplicate field `type`"},
        {R"(["request",["ping","7","8"]])", "invalid length 2, expected 1 element in sequence"},
        {R"(["request",["start_box","1"]])",
         "invalid length 1, expected struct variant BoxRequest::StartBox with 2 elements"},
        {R"(["request"])", "invalid length 0, expected struct variant ClientMessage::Request with 1 element"},
        {R"(["authenticate_box",")" + box + R"("])",
         "invalid length 1, expected struct variant ClientMessage::AuthenticateBox with 2 elements"},
        {R"(["authenticate_admin",")" + box + R"(","t",1])",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"type":"authenticate_admin","admin_uuid":")" + box + R"("})", "missing field `admin_token`"},
        {R"({"type":"authenticate_box","box_token":"t"})", "missing field `box_id`"},
        {R"({"type":"authenticate_box","box_id":5})",
         "invalid type: integer `5`, expected a formatted UUID string"},
        {R"({"type":"authenticate_box","box_id":")" + box + R"(","box_token":7})",
         "invalid type: integer `7`, expected a string"},
        {R"({"type":"authenticate_box","box_id":")" + box + R"(","box_token":null,"box_token":"t"})",
         "duplicate field `box_token`"},
        // What follows the document is looked at last.
        {ping + " x", "trailing characters at line 1 column 63"},
        {ping + "\n\nx", "trailing characters at line 3 column 1"},
        {ping + ping, "trailing characters at line 1 column 62"},
        {R"({"type":"request","request":{"type":"ping"}} x)", "missing field `request_id`"},
        {R"({"type":"request","request":{"type":"pong","request_id":"1"}} x)",
         "unknown variant `pong`, expected one of `ping`, `list_boxes`, `get_box`, `new_box`, `start_box`, "
         "`stop_box`, `remove_box`, `set_box_setting`, `exec_bash`, `exec_python`, `open_shell`, "
         "`shell_input`, "
         "`resize_shell`, `close_shell`, `fs_list`, `fs_read`, `fs_write`, `fs_mkdir`, `fs_remove`, "
         "`checkpoint_create`, `checkpoint_list`, `checkpoint_restore`, `checkpoint_fork`, "
         "`checkpoint_delete`, "
         "`shutdown_daemon`, `admin_add`, `box_issue_credentials`, `admin_remove_me`"},
    };
    // Compares whole strings, so a frame that should be refused but is accepted fails as "<ok>"
    // against the expected message.
    for (const auto& c : cases) EXPECT_EQ(client_outcome(c.text), c.error) << c.text;
}

// Runs the limit from both sides, one level below and one above. The nested arrays sit under the
// unknown key "x", so the limit also holds for content that is skipped and not kept.
TEST(ClientMessage, NestingDeeperThanTheLimitIsRefused) {
    // Two objects and 125 arrays make the 127 levels allowed; one more array is the 128th.
    auto nested = [](std::size_t arrays) {
        // The text before the first bracket is 64 characters long. The opening and closing
        // brackets are equal in number, so the document is well formed and depth is the sole
        // reason for a refusal.
        return R"({"type":"request","request":{"type":"ping","request_id":"1","x":)" +
               std::string(arrays, '[') + std::string(arrays, ']') + "}}";
    };
    EXPECT_EQ(client_outcome(nested(125)), "<ok>");
    // With 126 arrays the last opening bracket is the 128th level and stands in column 64 + 126 =
    // 190, so the reader stops at that bracket and not at the end of the text.
    EXPECT_EQ(client_outcome(nested(126)), "recursion limit exceeded at line 1 column 190");
}

// The _frame decoder gives the same value as the plain one on success. On failure it returns a
// HostError of kind Json and puts "decoding box api request: " before the unchanged text, position
// included.
TEST(ClientMessage, DaemonReportsRefusalsUnderItsContext) {
    auto ok = decode_client_message_frame(R"({"type":"request","request":{"type":"ping","request_id":"1"}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, ClientMessage(client_message::Request{box_request::Ping{"1"}}));
    auto refused = decode_client_message_frame("{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), host::HostError::Kind::Json);
    EXPECT_EQ(refused.error().text(), "decoding box api request: missing field `type` at line 1 column 2");
}

// ---------------------------------------------------------------------------------------------
// Decoding server frames.

TEST(ServerMessage, AcceptedShapes) {
    const std::string shell(kShellId);
    struct Case {
        std::string text;
        ServerMessage expected;
    };
    // Numeric tags below the outer level are indexes into the variant: principal 0 is admin, event
    // 5 is error and response 11 is ack. They depend on declaration order, so inserting an
    // alternative in the middle would change what these frames mean. The shell id without hyphens
    // and in upper case shows that UUID forms are as free here as in client frames.
    const Case cases[] = {
        {R"({"type":"authenticated","principal":{"type":"box","box_id":")" + std::string(kBoxId) + R"("}})",
         server_message::Authenticated{principal::Box{box_id()}}},
        {R"({"principal":{"admin_uuid":")" + std::string(kAdminId) + R"(","type":0},"type":"authenticated"})",
         server_message::Authenticated{principal::Admin{admin_id()}}},
        {R"(["authenticated",["box",")" + std::string(kBoxId) + R"("]])",
         server_message::Authenticated{principal::Box{box_id()}}},
        // Error events: request_id absent or null is none.
        {event_frame(R"({"type":"error","message":"m"})"), event(box_event::Error{std::nullopt, "m"})},
        {event_frame(R"({"type":"error","request_id":null,"message":"m"})"),
         event(box_event::Error{std::nullopt, "m"})},
        {event_frame(R"({"type":"error","request_id":"4","message":"m"})"),
         event(box_event::Error{"4", "m"})},
        {event_frame(R"({"type":5,"message":"x"})"), event(box_event::Error{std::nullopt, "x"})},
        {event_frame(R"({"type":"exec_exit","request_id":"9","status":{"exit_code":3}})"),
         event(box_event::ExecExit{"9", ExecStatus::exit_code(3)})},
        {event_frame(R"({"type":"shell_exit","shell_id":")" + shell + R"(","code":-1})"),
         event(box_event::ShellExit{shell_id(), -1})},
        {event_frame(R"({"type":"shell_exit","shell_id":")" + shell + R"(","code":2147483647})"),
         event(box_event::ShellExit{shell_id(), 2147483647})},
        {event_frame(R"({"type":"shell_output","shell_id":"9B7D3E210C4F4A8EB6D52F1A7C9E4D60","data":""})"),
         event(box_event::ShellOutput{shell_id(), ""})},
        // Field-less responses skip whatever they are given.
        {response_frame(R"({"type":"pong","note":"x"})"), response(box_response::Pong{})},
        {response_frame(R"({"note":{"a":[1]},"type":"ack","note":1})"), response(box_response::Ack{})},
        {response_frame(R"(["pong"])"), response(box_response::Pong{})},
        {response_frame(R"({"type":11})"), response(box_response::Ack{})},
        {response_frame(R"({"type":"box_list","boxes":[]})"), response(box_response::BoxList{})},
        {response_frame(R"({"type":"files","path":"/workspace","entries":[]})"),
         response(box_response::Files{"/workspace", {}})},
        // Unknown keys at any level.
        {R"({"type":"event","extra":true,"event":{"type":"response","extra":true,"request_id":"1","response":{"type":"box_removed","extra":true,"box_id":")" +
             std::string(kBoxId) + R"("}}})",
         response(box_response::BoxRemoved{box_id()})},
    };
    // Success is asserted before the value is read, so a refused entry reports its error text and
    // ends the test at that entry.
    for (const auto& c : cases) {
        auto message = decode_server_message(c.text);
        ASSERT_TRUE(message) << c.text << ": " << message.error().text();
        EXPECT_EQ(*message, c.expected) << c.text;
    }
}

// The server-side counterpart of the client refusal table. The same rules apply to Principal,
// BoxEvent and BoxResponse: outer tag and trailing text faults have a position, and nested ones
// name the enum or field without one.
TEST(ServerMessage, Refusals) {
    const std::string shell(kShellId);
    struct Case {
        std::string text;
        std::string error;
    };
    // Several entries sit just past a limit. Codes 2147483648 and -2147483649 are one beyond the
    // 32-bit range; indexes 2, 6 and 12 are one beyond the last principal, event and response. The
    // wording of the choices depends on their number: two are joined as "`admin` or `box`", more
    // are listed after "one of". In the last entry the document is 88 characters long, so the x
    // after it is in column 89.
    const Case cases[] = {
        {"{}", "missing field `type` at line 1 column 2"},
        {R"({"type":"events"})",
         "unknown variant `events`, expected `authenticated` or `event` at line 1 column 16"},
        {"true",
         "invalid type: boolean `true`, expected internally tagged enum ServerMessage at line 1 column 4"},
        {R"({"type":1,"event":{}})",
         "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"type":"authenticated","principal":{"type":"admin"}})", "missing field `admin_uuid`"},
        {R"({"type":"authenticated","principal":{"type":"root"}})",
         "unknown variant `root`, expected `admin` or `box`"},
        {R"({"type":"authenticated","principal":{"type":2}})",
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"({"type":"authenticated","principal":"admin"})",
         "invalid type: string \"admin\", expected internally tagged enum Principal"},
        {R"({"type":"authenticated","principal":["admin"]})",
         "invalid length 0, expected struct variant Principal::Admin with 1 element"},
        {R"({"type":"authenticated"})", "missing field `principal`"},
        {R"({"type":"event"})", "missing field `event`"},
        {event_frame(R"({"type":"exit"})"),
         "unknown variant `exit`, expected one of `response`, `exec_output`, `exec_exit`, `shell_output`, "
         "`shell_exit`, `error`"},
        {event_frame(R"({"type":6})"), "invalid value: integer `6`, expected variant index 0 <= i < 6"},
        {event_frame("[]"), "missing field `type`"},
        {event_frame("7"), "invalid type: integer `7`, expected internally tagged enum BoxEvent"},
        {event_frame(R"({"type":"error"})"), "missing field `message`"},
        {event_frame(R"({"type":"error","request_id":4,"message":"m"})"),
         "invalid type: integer `4`, expected a string"},
        {event_frame(R"({"type":"exec_output","request_id":"1","stream":"stdout"})"), "missing field `data`"},
        {event_frame(R"({"type":"exec_output","request_id":"1","stream":"STDERR","data":""})"),
         "unknown variant `STDERR`, expected `stdout` or `stderr`"},
        {event_frame(R"({"type":"exec_output","request_id":"1","stream":null,"data":""})"),
         "invalid type: null, expected string or map"},
        {event_frame(R"({"type":"exec_exit","request_id":"1","status":"exited"})"),
         "unknown variant `exited`, expected one of `success`, `exit_code`, `timeout`, `killed`"},
        {event_frame(R"({"type":"exec_exit","request_id":"1"})"), "missing field `status`"},
        {event_frame(R"({"type":"shell_exit","shell_id":")" + shell + R"(","code":2147483648})"),
         "invalid value: integer `2147483648`, expected i32"},
        {event_frame(R"({"type":"shell_exit","shell_id":")" + shell + R"(","code":-2147483649})"),
         "invalid value: integer `-2147483649`, expected i32"},
        {event_frame(R"({"type":"shell_exit","shell_id":")" + shell + R"(","code":"1"})"),
         "invalid type: string \"1\", expected i32"},
        {event_frame(R"({"type":"shell_exit","shell_id":")" + shell + R"(","code":null})"),
         "invalid type: null, expected i32"},
        {event_frame(R"({"type":"shell_output","shell_id":"abc","data":""})"),
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
        {event_frame(R"({"type":"shell_output","shell_id":")" + shell + R"("})"), "missing field `data`"},
        {event_frame(R"({"type":"response","request_id":"1"})"), "missing field `response`"},
        {event_frame(R"({"type":"response","request_id":"1","response":null})"),
         "invalid type: null, expected internally tagged enum BoxResponse"},
        {event_frame(R"(["exec_output","1","stdout"])"),
         "invalid length 2, expected struct variant BoxEvent::ExecOutput with 3 elements"},
        {response_frame(R"({"type":"pongs"})"),
         "unknown variant `pongs`, expected one of `pong`, `box_list`, `box`, `box_removed`, `files`, "
         "`file`, "
         "`checkpoint`, `checkpoint_list`, `shell_opened`, `admin_added`, `box_credentials`, `ack`"},
        {response_frame(R"({"type":12})"), "invalid value: integer `12`, expected variant index 0 <= i < 12"},
        {response_frame(R"(["ack",1])"), "invalid length 1, expected 0 elements in sequence"},
        {response_frame(R"(["pong",null,null])"), "invalid length 2, expected 0 elements in sequence"},
        {response_frame(R"({"type":"box_list","boxes":{}})"), "invalid type: map, expected a sequence"},
        {response_frame(R"({"type":"box_list","boxes":null})"), "invalid type: null, expected a sequence"},
        {response_frame(R"({"type":"files","entries":[]})"), "missing field `path`"},
        {response_frame(R"({"type":"shell_opened","shell_id":")" + shell + R"("})"),
         "missing field `box_id`"},
        {response_frame(R"({"type":"box_removed","box_id":null})"),
         "invalid type: null, expected a formatted UUID string"},
        {response_frame(R"(["shell_opened",")" + shell + R"("])"),
         "invalid length 1, expected struct variant BoxResponse::ShellOpened with 2 elements"},
        {R"({"type":"event","event":{"type":"response","request_id":"1","response":{"type":"pong"}}}x)",
         "trailing characters at line 1 column 89"},
    };
    // The plain decoder is used through server_outcome(), so the expected texts stand without the
    // "decoding websocket server message: " prefix.
    for (const auto& c : cases) EXPECT_EQ(server_outcome(c.text), c.error) << c.text;
}

// Sends arrays that hold just the tag, so the field count after it is 0, and checks the type name
// and required length in the message. Pong and Ack are not listed because they have no fields, and
// ["pong"] is a complete message. The admin principal has its entry in the Refusals table.
TEST(ServerMessage, ArrayFormNamesEveryVariantsLength) {
    struct Case {
        std::string text;
        // Holds just the end of the message; the loop puts the shared beginning, "invalid length
        // 0, expected struct variant ", in front of it.
        std::string length;
    };
    const Case cases[] = {
        {R"(["authenticated"])", "ServerMessage::Authenticated with 1 element"},
        {R"(["event"])", "ServerMessage::Event with 1 element"},
        {R"({"type":"authenticated","principal":["box"]})", "Principal::Box with 1 element"},
        {event_frame(R"(["response"])"), "BoxEvent::Response with 2 elements"},
        {event_frame(R"(["exec_output"])"), "BoxEvent::ExecOutput with 3 elements"},
        {event_frame(R"(["exec_exit"])"), "BoxEvent::ExecExit with 2 elements"},
        {event_frame(R"(["shell_output"])"), "BoxEvent::ShellOutput with 2 elements"},
        {event_frame(R"(["shell_exit"])"), "BoxEvent::ShellExit with 2 elements"},
        {event_frame(R"(["error"])"), "BoxEvent::Error with 2 elements"},
        {response_frame(R"(["box_list"])"), "BoxResponse::BoxList with 1 element"},
        {response_frame(R"(["box"])"), "BoxResponse::Box with 1 element"},
        {response_frame(R"(["box_removed"])"), "BoxResponse::BoxRemoved with 1 element"},
        {response_frame(R"(["files"])"), "BoxResponse::Files with 2 elements"},
        {response_frame(R"(["file"])"), "BoxResponse::File with 1 element"},
        {response_frame(R"(["checkpoint"])"), "BoxResponse::Checkpoint with 1 element"},
        {response_frame(R"(["checkpoint_list"])"), "BoxResponse::CheckpointList with 1 element"},
        {response_frame(R"(["shell_opened"])"), "BoxResponse::ShellOpened with 2 elements"},
        {response_frame(R"(["admin_added"])"), "BoxResponse::AdminAdded with 1 element"},
        {response_frame(R"(["box_credentials"])"), "BoxResponse::BoxCredentials with 1 element"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server_outcome(c.text), "invalid length 0, expected struct variant " + c.length) << c.text;
    }
    // An error event in array form still needs its request id position, as null.
    EXPECT_EQ(server_outcome(event_frame(R"(["error","m"])")),
              "invalid length 1, expected struct variant BoxEvent::Error with 2 elements");
    // In object form request_id may be left out, but an array identifies fields by position.
    // Without the null, "m" would stand in the place of the id, so the slot has to be filled for
    // the message to be found.
    EXPECT_EQ(server_outcome(event_frame(R"(["error",null,"m"])")), "<ok>");
}

// On the client's side the context is "decoding websocket server message: ", different from the
// daemon's prefix for requests, so a logged text tells which end refused the frame. The second
// half shows that encoding through the _frame function adds nothing to the bytes of a good
// message.
TEST(ServerMessage, ClientReportsRefusalsUnderItsContext) {
    auto refused = decode_server_message_frame(event_frame(R"({"type":"error"})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), host::HostError::Kind::Json);
    EXPECT_EQ(refused.error().text(), "decoding websocket server message: missing field `message`");
    auto ok = encode_server_message_frame(response(box_response::Pong{}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok,
              R"({"type":"event","event":{"type":"response","request_id":"1","response":{"type":"pong"}}})");
}

// ---------------------------------------------------------------------------------------------
// Value enums inside messages: each read by the same rules wherever it stands.

TEST(ValueEnums, AcceptedForms) {
    struct Case {
        std::string status;
        ExecStatus expected;
    };
    // A status without a value may be a string or an object with one key whose value is null or
    // {}. The exit code needs the object form, because the number has to go somewhere. The last
    // two entries are the ends of the 32-bit range; the lower one is built as -2147483647 - 1 to
    // stay within int.
    const Case statuses[] = {
        {R"("success")", ExecStatus::success()},
        {R"("timeout")", ExecStatus::timeout()},
        {R"("killed")", ExecStatus::killed()},
        {R"({"killed":{}})", ExecStatus::killed()},
        {R"({"success":null})", ExecStatus::success()},
        {R"({"exit_code":0})", ExecStatus::exit_code(0)},
        {R"({"exit_code":-1})", ExecStatus::exit_code(-1)},
        {R"({"exit_code":2147483647})", ExecStatus::exit_code(2147483647)},
        {R"({"exit_code":-2147483648})", ExecStatus::exit_code(-2147483647 - 1)},
    };
    // The status is spliced into a complete exec_exit event, so what is tested is the value as
    // read within a message, not its codec alone.
    for (const auto& c : statuses) {
        const std::string text =
            event_frame(R"({"type":"exec_exit","request_id":"1","status":)" + c.status + "}");
        auto message = decode_server_message(text);
        ASSERT_TRUE(message) << text << ": " << message.error().text();
        EXPECT_EQ(*message, event(box_event::ExecExit{"1", c.expected})) << text;
    }
    // ExecStream follows the same rule as the statuses without a value: string, key with null, or
    // key with an empty object give the same result.
    for (const std::string stream : {R"("stderr")", R"({"stderr":null})", R"({"stderr":{}})"}) {
        const std::string text =
            event_frame(R"({"type":"exec_output","request_id":"1","stream":)" + stream + R"(,"data":""})");
        auto message = decode_server_message(text);
        ASSERT_TRUE(message) << text << ": " << message.error().text();
        EXPECT_EQ(*message, event(box_event::ExecOutput{"1", ExecStream::Stderr, ""})) << text;
    }
    // The loop above uses stderr throughout; this covers the other stream and excludes a reader
    // that returns stderr whatever the text says.
    auto stdout_message = decode_server_message(
        event_frame(R"({"type":"exec_output","request_id":"1","stream":"stdout","data":""})"));
    ASSERT_TRUE(stdout_message);
    EXPECT_EQ(*stdout_message, event(box_event::ExecOutput{"1", ExecStream::Stdout, ""}));
}

// The value enums' refusals are tabled with their codec; here only that a message hands them on as they are.
TEST(ValueEnums, RefusalsInsideAMessageAreTheValuesOwn) {
    // Returns the outcome text for one status value inside an otherwise correct event, so a
    // refusal can only come from that value.
    auto status = [](std::string_view value) {
        return server_outcome(
            event_frame(R"({"type":"exec_exit","request_id":"1","status":)" + std::string(value) + "}"));
    };
    // The same for the stream field. The data field after it is present and empty, which keeps a
    // missing-field error from hiding the value's own.
    auto stream = [](std::string_view value) {
        return server_outcome(event_frame(R"({"type":"exec_output","request_id":"1","stream":)" +
                                          std::string(value) + R"(,"data":""})"));
    };
    // Names are matched with their case, so STDOUT is not stdout.
    EXPECT_EQ(stream(R"("STDOUT")"), "unknown variant `STDOUT`, expected `stdout` or `stderr`");
    // An empty object is accepted as the content of a name without a value, but one with a key in
    // it is not.
    EXPECT_EQ(stream(R"({"stdout":{"a":1}})"), "invalid type: map, expected unit");
    EXPECT_EQ(status(R"({"exit_code":2147483648})"), "invalid value: integer `2147483648`, expected i32");
    // These enums ask for a "string or map" when given null, unlike the tagged messages, whose
    // text says "internally tagged enum". The difference shows which kind of reader produced the
    // error.
    EXPECT_EQ(status("null"), "invalid type: null, expected string or map");
}

// ---------------------------------------------------------------------------------------------
// Payload records inside responses.

std::string box_response_with(std::string_view record) {
    // Takes the record as raw JSON, so the callers can pass objects, arrays or values of a wrong
    // type such as 7.
    return response_frame(R"({"type":"box","record":)" + std::string(record) + "}");
}

// Decodes a record by way of a complete response and returns it by value, since the message it is
// taken from ends with the function. The nested std::get calls throw if the frame turns out to be
// another kind of message, which fails the test that called it.
BoxRecord decoded_box(std::string_view record) {
    const std::string text = box_response_with(record);
    auto message = decode_server_message(text);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns a record. The next line therefore returns an empty record by
    // hand, and the caller's comparison adds a second failure.
    EXPECT_TRUE(message) << text << ": " << message.error().text();
    if (!message) return {};
    const auto& e = std::get<server_message::Event>(*message).event;
    return std::get<box_response::Box>(std::get<box_event::Response>(e).response).record;
}

// A record object with the required keys only, then `extra` members.
std::string minimal_box(std::string_view extra = "") {
    // The four keys written here are the required ones: box_id, status, workspace_path and
    // created_at_ms. The extra text goes in just before the closing brace, so it has to begin with
    // a comma, as in ,"name":null.
    return R"({"box_id":")" + std::string(kBoxId) +
           R"(","status":"running","workspace_path":"/w","created_at_ms":5)" + std::string(extra) + "}";
}

TEST(PayloadRecords, BoxRecordAcceptedShapes) {
    BoxRecord minimal;
    minimal.box_id = box_id();
    minimal.status = BoxStatus::Running;
    minimal.workspace_path = "/w";
    minimal.created_at_ms = 5;
    // Has 4294967296, which is 2^32, as its largest disk size. The field is 64 bits wide, so the
    // value is kept; the same number as a cpu_cores limit is refused in RecordRefusals, since that
    // field is a u32.
    BoxRecord huge_disk = minimal;
    huge_disk.settings = BoxSettings{{1, 2}, {3, 4}, {5, 4294967296}, {6, 7}, {false, true}};

    // The eleven fields of full_box() as an array: box_id, name, status, settings, runtime_usage,
    // workspace_path, active_sandbox_id, created_at_ms, last_start_at_ms, last_stop_at_ms,
    // last_error. Position alone tells the fields apart, so their order in the codec is part of
    // the format, and exchanging two of the times would change the decoded record without an
    // error.
    const std::string full_array =
        R"([")" + std::string(kBoxId) +
        R"(","dev \"box\"","running",[[2,8],[512,16384],[8589934592,18446744073709551615],[256,4096],[true,true]],)"
        R"([1500,300,12,42],"/state/workspaces/3f0c/workspace.raw","9b7d3e21-0c4f-4a8e-b6d5-2f1a7c9e4d60",)"
        R"(1700000000000,1700000001000,1700000000500,"backend failure: x"])";
    struct Case {
        std::string record;
        BoxRecord expected;
    };
    // Object and array forms may be mixed within one record: memory_mb is [3,4] beside cpu_cores
    // as an object, and fs_size_mib has its keys in reverse. Keys are matched with their case, so
    // "Box_id":5 is skipped as unknown instead of failing as a bad UUID or a duplicate. Optional
    // fields given as null equal those left out, which is why the first two entries share one
    // expected record.
    const Case cases[] = {
        {minimal_box(), minimal},
        {minimal_box(R"(,"settings":null,"name":null,"runtime_usage":null,"last_error":null)"), minimal},
        {minimal_box(R"(,"Box_id":5,"extra":[{}])"), minimal},
        {minimal_box(R"(,"settings":{"cpu_cores":{"current":1,"max":2},"memory_mb":[3,4],)"
                     R"("fs_size_mib":{"max":4294967296,"current":5},"max_processes":{"current":6,"max":7},)"
                     R"("network_enabled":{"current":false,"max":true}})"),
         huge_disk},
        {R"({"box_id":"3F0C2A9E5B1D4C7E9A2B6D8E1F4A0B3C","status":{"running":null},"workspace_path":"/w","created_at_ms":5})",
         minimal},
        {R"({"box_id":"{3f0c2a9e-5b1d-4c7e-9a2b-6d8e1f4a0b3c}","status":{"running":{}},"workspace_path":"/w","created_at_ms":5})",
         minimal},
        {R"({"box_id":"urn:uuid:3f0c2a9e-5b1d-4c7e-9a2b-6d8e1f4a0b3c","status":"running","workspace_path":"/w","created_at_ms":5})",
         minimal},
        {full_array, full_box()},
        // Positions 1, 3 and 4 may be cut off at the end of an array.
        {R"([")" + std::string(kBoxId) + R"(",null,"running",null,null,"/w",null,5,null,null,null])",
         minimal},
    };
    // decoded_box() records a decode failure by itself and then returns a default record, so the
    // loop goes on to the remaining entries.
    for (const auto& c : cases) EXPECT_EQ(decoded_box(c.record), c.expected) << c.record;
}

TEST(PayloadRecords, RecordRefusals) {
    const std::string id(kBoxId);
    // Wraps a raw file object, as box_response_with() does for a record, so the table can vary the
    // payload alone.
    auto file_response = [](std::string_view file) {
        return response_frame(R"({"type":"file","file":)" + std::string(file) + "}");
    };
    // The parameter hides the checkpoint() fixture within the lambda; what is spliced in is the
    // raw text passed by the caller.
    auto checkpoint_response = [](std::string_view checkpoint) {
        return response_frame(R"({"type":"checkpoint","checkpoint":)" + std::string(checkpoint) + "}");
    };
    // A valid change, placed twice before a faulty one below. It shows that the reader gets past
    // good elements and that the error does not say which element was at fault.
    const std::string change = R"({"path":"/a","kind":"added","kind_after":"file"})";
    struct Case {
        std::string text;
        std::string error;
    };
    // For arrays that are too short, the length in the message is the index of the first position
    // that cannot be left out, not the number of elements. A record of just [id] reports 2,
    // because the name at position 1 may be missing but the status at position 2 may not; after
    // id, null and "running" it reports 5, the place of workspace_path. Arrays that are too long
    // report their real count, such as 12. Likewise a summary of three elements reports 4, since
    // metadata may be missing and created_at_ms may not.
    const Case cases[] = {
        {box_response_with(minimal_box(R"(,"settings":{})")), "missing field `cpu_cores`"},
        {box_response_with(R"({"box_id":")" + id +
                           R"(","status":"running","workspace_path":null,"created_at_ms":5})"),
         "invalid type: null, expected path string"},
        {box_response_with(R"({"box_id":")" + id +
                           R"(","status":"running","workspace_path":"/w","created_at_ms":null})"),
         "invalid type: null, expected u64"},
        {box_response_with(minimal_box(R"(,"name":null,"name":"x")")), "duplicate field `name`"},
        {box_response_with(R"({"Box_id":")" + id +
                           R"(","status":"running","workspace_path":"/w","created_at_ms":5})"),
         "missing field `box_id`"},
        {box_response_with(R"({"box_id":")" + id +
                           R"(","status":"Running","workspace_path":"/w","created_at_ms":5})"),
         "unknown variant `Running`, expected one of `created`, `running`, `stopped`, `failed`, `removing`"},
        {box_response_with(R"({"box_id":")" + id +
                           R"(","status":"paused","workspace_path":"/w","created_at_ms":5})"),
         "unknown variant `paused`, expected one of `created`, `running`, `stopped`, `failed`, `removing`"},
        {box_response_with(R"({"box_id":")" + id +
                           R"(","status":null,"workspace_path":"/w","created_at_ms":5})"),
         "invalid type: null, expected string or map"},
        {box_response_with("[]"), "invalid length 0, expected struct BoxRecord with 11 elements"},
        {box_response_with(R"([")" + id + R"("])"),
         "invalid length 2, expected struct BoxRecord with 11 elements"},
        {box_response_with(R"([")" + id + R"(",null])"),
         "invalid length 2, expected struct BoxRecord with 11 elements"},
        {box_response_with(R"([")" + id + R"(",null,"running"])"),
         "invalid length 5, expected struct BoxRecord with 11 elements"},
        {box_response_with(R"([")" + id + R"(",null,"running",null,null])"),
         "invalid length 5, expected struct BoxRecord with 11 elements"},
        {box_response_with(R"([")" + id + R"(",null,"running",null,null,"/w"])"),
         "invalid length 6, expected struct BoxRecord with 11 elements"},
        {box_response_with(R"([")" + id + R"(",null,"running",null,null,"/w",null,5,null,null])"),
         "invalid length 10, expected struct BoxRecord with 11 elements"},
        {box_response_with(R"([")" + id + R"(",null,"running",null,null,"/w",null,5,null,null,null,1])"),
         "invalid length 12, expected 11 elements in sequence"},
        {box_response_with("7"), "invalid type: integer `7`, expected struct BoxRecord"},
        {box_response_with(minimal_box(R"(,"settings":{"cpu_cores":{"current":1,"max":4294967296}})")),
         "invalid value: integer `4294967296`, expected u32"},
        {box_response_with(minimal_box(R"(,"settings":{"cpu_cores":{"current":2.0,"max":1}})")),
         "invalid type: floating point `2.0`, expected u32"},
        {box_response_with(minimal_box(R"(,"settings":{"cpu_cores":[1]})")),
         "invalid length 1, expected struct BoxNumericSetting with 2 elements"},
        {box_response_with(minimal_box(R"(,"runtime_usage":[1,2,3,4,5])")),
         "invalid length 5, expected 4 elements in sequence"},
        {box_response_with(minimal_box(R"(,"runtime_usage":"busy")")),
         "invalid type: string \"busy\", expected struct BoxRuntimeUsage"},
        {response_frame(R"({"type":"box_list","boxes":[)" + minimal_box() + R"(,{}]})"),
         "missing field `box_id`"},
        {file_response(R"({"path":"/a","data":[256],"truncated":false})"),
         "invalid value: integer `256`, expected u8"},
        {file_response(R"({"path":"/a","data":[-1],"truncated":false})"),
         "invalid value: integer `-1`, expected u8"},
        {file_response(R"({"path":"/a","data":["h"],"truncated":false})"),
         "invalid type: string \"h\", expected u8"},
        {file_response(R"({"path":"/a","data":"aGk=","truncated":false})"),
         "invalid type: string \"aGk=\", expected a sequence"},
        {file_response(R"({"path":"/a","data":[]})"), "missing field `truncated`"},
        {checkpoint_response(
             R"({"summary":{"checkpoint_id":"c","workspace_id":"w","metadata":null,"created_at_ms":1},"changes":[]})"),
         "invalid type: null, expected a map"},
        {checkpoint_response(R"({"summary":["c","w",null],"changes":[]})"),
         "invalid length 4, expected struct WorkspaceCheckpointSummary with 5 elements"},
        {checkpoint_response(R"({"summary":["c","w",null,{}],"changes":[]})"),
         "invalid length 4, expected struct WorkspaceCheckpointSummary with 5 elements"},
        {checkpoint_response(R"({"summary":["c","w",null,{},1],"changes":[)" + change + "," + change +
                             R"(,{"path":"/c","kind_after":null}]})"),
         "missing field `kind`"},
        {checkpoint_response(
             R"({"summary":["c","w",null,{},1],"changes":[{"path":"/c","kind":"added","kind_after":"socket"}]})"),
         "unknown variant `socket`, expected one of `file`, `directory`, `symlink`"},
        {checkpoint_response(R"({"summary":["c","w",null,{},1],"changes":[{"path":"/c","kind":"renamed"}]})"),
         "unknown variant `renamed`, expected one of `added`, `modified`, `deleted`, `type_changed`"},
        {checkpoint_response(R"({"summary":["c","w",null,{},1]})"), "missing field `changes`"},
        {response_frame(R"({"type":"files","path":"/","entries":[{"path":"/a","kind":"dir","size":1}]})"),
         "unknown variant `dir`, expected one of `file`, `directory`, `symlink`"},
        {response_frame(R"({"type":"files","path":"/","entries":[{"path":"/a","kind":"file"}]})"),
         "missing field `size`"},
        {response_frame(
             R"({"type":"admin_added","bundle":{"admin_uuid":5,"admin_token":"t","endpoint":"e"}})"),
         "invalid type: integer `5`, expected a formatted UUID string"},
        {response_frame(R"({"type":"box_credentials","bundle":{"box_id":")" + id + R"(","box_token":"t"}})"),
         "missing field `endpoint`"},
        {response_frame(R"({"type":"box_credentials","bundle":[")" + id + R"(","t"]})"),
         "invalid length 2, expected struct BoxCredentialBundle with 3 elements"},
    };
    // Each refusal comes from the first fault met while reading, so an entry should contain one
    // fault if its text is to stay meaningful.
    for (const auto& c : cases) EXPECT_EQ(server_outcome(c.text), c.error) << c.text;
}

TEST(PayloadRecords, FileDataAndCheckpointDefaults) {
    struct FileCase {
        std::string data;
        std::vector<std::uint8_t> bytes;
    };
    // File data is a JSON array of numbers from 0 to 255, unlike the data of exec_output, which is
    // a string. The cases cover no bytes, white space between elements and both ends of the byte
    // range. The neighbouring values -1 and 256 are refused in RecordRefusals.
    for (const auto& c :
         {FileCase{"[]", {}}, FileCase{"[104, 105]", {'h', 'i'}}, FileCase{"[0,255]", {0, 255}}}) {
        const std::string text = response_frame(R"({"type":"file","file":{"path":"/a","data":)" + c.data +
                                                R"(,"truncated":true}})");
        auto message = decode_server_message(text);
        ASSERT_TRUE(message) << text << ": " << message.error().text();
        EXPECT_EQ(*message, response(box_response::File{ReadFileResult{"/a", c.bytes, true}}));
    }

    struct CheckpointCase {
        std::string checkpoint;
        WorkspaceCheckpointRecord expected;
    };
    // The shared expected summary: checkpoint_id, workspace_id, no name, empty metadata and
    // created_at_ms 1. Both the entry that leaves metadata out and the one that gives {} must
    // arrive at it.
    const WorkspaceCheckpointSummary summary{"c", "w", std::nullopt, {}, 1};
    // Metadata is a map and not a record, so a repeated key is no error there: with "k":"1"
    // followed by "k":"2" the later value stays. A repeated record field, by contrast, is refused
    // as a duplicate. In the changes, a kind_after that is absent or null gives no value, and both
    // kind and kind_after accept the object form, as in {"directory":null}.
    const CheckpointCase cases[] = {
        // metadata left out is an empty map.
        {R"({"summary":{"checkpoint_id":"c","workspace_id":"w","created_at_ms":1},"changes":[]})",
         {summary, std::nullopt, {}}},
        {R"({"summary":{"checkpoint_id":"c","workspace_id":"w","name":null,"metadata":{"k":"1","k":"2"},"created_at_ms":1},"changes":[]})",
         {{"c", "w", std::nullopt, {{"k", "2"}}, 1}, std::nullopt, {}}},
        {R"({"summary":["c","w",null,{},1],"source_checkpoint_id":"p","changes":[{"path":"/a","kind":"deleted"},{"path":"/b","kind":"modified","kind_after":null},{"path":"/c","kind":{"type_changed":{}},"kind_after":{"directory":null}}]})",
         {summary,
          "p",
          {WorkspaceChange{"/a", ChangeKind::Deleted, std::nullopt},
           WorkspaceChange{"/b", ChangeKind::Modified, std::nullopt},
           WorkspaceChange{"/c", ChangeKind::TypeChanged, FileKind::Directory}}}},
    };
    // The checkpoint text is wrapped in a response and the whole message compared, so the request
    // id and the envelope are checked along with the record.
    for (const auto& c : cases) {
        const std::string text = response_frame(R"({"type":"checkpoint","checkpoint":)" + c.checkpoint + "}");
        auto message = decode_server_message(text);
        ASSERT_TRUE(message) << text << ": " << message.error().text();
        EXPECT_EQ(*message, response(box_response::Checkpoint{c.expected})) << text;
    }
}

}  // namespace
}  // namespace tavrok::protocol

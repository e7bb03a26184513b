/*
 * Pins the wire format of the guest protocol: one JSON object per line, with requests going to the
 * guest and events coming back. Tables pair a C++ value with its exact text and run it through
 * both the encoder and the decoder, then further tables list the looser forms the decoder accepts
 * and the full error text of the lines it refuses. Case texts pass through line(), which puts real
 * UUIDs in place of short markers. The last tests follow payloads one step further, from base64
 * text to bytes and from listed entries to a map by path.
 */
#include "guest_rpc/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "host/base64.hpp"

namespace tavrok::guest_rpc {
namespace {

using host::FileKind;
using host::HostError;

// Lower case with hyphens is the form the encoder writes, and the round-trip tests compare whole
// lines, so these two texts must stay in that form.
constexpr std::string_view kExecId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kSessionId = "936da01f-9abd-4d9d-80c7-02af85c822a8";

// Parsed from the same texts that line() inserts, so the id in a case's value and the id in its
// text cannot drift apart. The result is dereferenced unchecked, which requires both constants to
// be valid UUIDs.
const Uuid exec_id = *Uuid::parse(kExecId);
const Uuid session_id = *Uuid::parse(kSessionId);

// Substitutes the ids into a line: EXEC and SESSION stand for the two UUIDs.
std::string line(std::string text) {
    // The match is case-sensitive: the tag "exec" and the key "exec_id" stay as they are, while a
    // capital EXEC or SESSION is replaced wherever it stands, so a case must not use those words
    // for anything else.
    const std::pair<std::string_view, std::string_view> ids[] = {{"EXEC", kExecId}, {"SESSION", kSessionId}};
    for (auto [name, id] : ids) {
        // The search resumes behind the inserted id, so replaced text is not scanned again. In
        // {"type":"exec_exit","exec_id":"EXEC"... the marker is at index 31; its 4 characters
        // become 36 and the search goes on from 67.
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + id.size())) {
            text.replace(at, name.size(), id);
        }
    }
    return text;
}

// Turns a decoding into one comparable string: the full error text, or "<ok>" if the line was
// accepted, so an unexpected success shows up as a plain mismatch in the caller.
std::string event_error(std::string_view text) {
    auto event = decode_guest_event(text);
    if (event) return "<ok>";
    // Faults of the JSON text, of a field's type and of a UUID's form must all come out as the
    // Json kind. The line is printed because the failure is reported from this helper and not from
    // the case.
    EXPECT_EQ(event.error().kind(), HostError::Kind::Json) << text;
    return event.error().text();
}

// The counterpart of event_error() for the guest's side. Here "<ok>" is also an expected result,
// since its table mixes accepted lines with refused ones.
std::string request_error(std::string_view text) {
    auto request = decode_guest_request(text);
    if (request) return "<ok>";
    EXPECT_EQ(request.error().kind(), HostError::Kind::Json) << text;
    return request.error().text();
}

namespace rq = guest_request;
namespace ev = guest_event;

// Checks each request in both directions against one literal text. The text is the reference, so a
// change in key order, spacing or null handling fails even if the encoder and decoder still agree
// with each other.
TEST(GuestRequest, EveryVariantHasItsExactBytesAndRoundTrips) {
    struct Case {
        GuestRequest request;
        std::string text;
    };
    const Case cases[] = {
        {rq::Ping{"1"}, R"({"type":"ping","request_id":"1"})"},
        // No time limit is null, never omitted; the environment comes out in byte order.
        {rq::Exec{"2", exec_id,
                  GuestExecRequest{"/bin/bash",
                                   {"--noprofile", "--norc", "-lc", "echo \"hi\"\n"},
                                   {{"TERM", "dumb"}, {"PS1", "$ "}, {"INPUTRC", "/dev/null"}},
                                   "/workspace",
                                   std::nullopt,
                                   250}},
         R"({"type":"exec","request_id":"2","exec_id":"EXEC","request":{"program":"/bin/bash",)"
         R"("args":["--noprofile","--norc","-lc","echo \"hi\"\n"],)"
         R"("env":{"INPUTRC":"/dev/null","PS1":"$ ","TERM":"dumb"},"cwd":"/workspace",)"
         R"("timeout_ms":null,"kill_grace_ms":250}})"},
        // A limit of 0 is a number; empty arguments and environment are empty containers.
        {rq::Exec{"3", exec_id, GuestExecRequest{"python3", {}, {}, "/", 0, 0}},
         R"({"type":"exec","request_id":"3","exec_id":"EXEC","request":{"program":"python3","args":[],)"
         R"("env":{},"cwd":"/","timeout_ms":0,"kill_grace_ms":0}})"},
        {rq::Exec{"4", exec_id,
                  GuestExecRequest{"/bin/sh",
                                   {"-c", "tab\there\x01"},
                                   {{"PS1", "> "}, {"TERM", "xterm"}},
                                   "/tmp",
                                   18446744073709551615u,
                                   18446744073709551615u}},
         R"({"type":"exec","request_id":"4","exec_id":"EXEC","request":{"program":"/bin/sh",)"
         R"("args":["-c","tab\there\u0001"],"env":{"PS1":"> ","TERM":"xterm"},"cwd":"/tmp",)"
         R"("timeout_ms":18446744073709551615,"kill_grace_ms":18446744073709551615}})"},
        {rq::OpenShell{"5", session_id, default_shell_spec()},
         R"({"type":"open_shell","request_id":"5","session_id":"SESSION","request":{"program":"/bin/bash",)"
         R"("args":["--noprofile","--norc","--noediting","-i"],)"
         R"("env":{"INPUTRC":"/dev/null","PS1":"$ ","TERM":"dumb"},"cwd":"/workspace"}})"},
        {rq::OpenShell{"6", session_id, GuestShellRequest{"python3", {}, {}, "/workspace"}},
         R"({"type":"open_shell","request_id":"6","session_id":"SESSION","request":{"program":"python3",)"
         R"("args":[],"env":{},"cwd":"/workspace"}})"},
        {rq::ShellInput{"7", session_id, "bHMK"},
         R"({"type":"shell_input","request_id":"7","session_id":"SESSION","data":"bHMK"})"},
        {rq::ShellInput{"8", session_id, ""},
         R"({"type":"shell_input","request_id":"8","session_id":"SESSION","data":""})"},
        {rq::ResizeShell{"9", session_id, 65535, 0},
         R"({"type":"resize_shell","request_id":"9","session_id":"SESSION","cols":65535,"rows":0})"},
        {rq::ResizeShell{"10", session_id, 80, 65535},
         R"({"type":"resize_shell","request_id":"10","session_id":"SESSION","cols":80,"rows":65535})"},
        {rq::CloseShell{"11", session_id},
         R"({"type":"close_shell","request_id":"11","session_id":"SESSION"})"},
        {rq::SnapshotWorkspace{"12"}, R"({"type":"snapshot_workspace","request_id":"12"})"},
        {rq::SyncWorkspace{"13"}, R"({"type":"sync_workspace","request_id":"13"})"},
        {rq::RuntimeStats{"14"}, R"({"type":"runtime_stats","request_id":"14"})"},
        {rq::ListFiles{"15", "/workspace/src"},
         R"({"type":"list_files","request_id":"15","path":"/workspace/src"})"},
        {rq::ReadFile{"16", "/workspace/a.txt", 18446744073709551615u},
         R"({"type":"read_file","request_id":"16","path":"/workspace/a.txt","limit":18446744073709551615})"},
        {rq::ReadFile{"17", "/workspace/a.txt", 0},
         R"({"type":"read_file","request_id":"17","path":"/workspace/a.txt","limit":0})"},
        {rq::WriteFile{"18", "/workspace/new dir/\xc3\xbc.txt", "aGk=", true},
         "{\"type\":\"write_file\",\"request_id\":\"18\",\"path\":\"/workspace/new dir/\xc3\xbc.txt\","
         "\"data\":\"aGk=\",\"create_parents\":true}"},
        {rq::WriteFile{"19", "/workspace/empty", "", false},
         R"({"type":"write_file","request_id":"19","path":"/workspace/empty","data":"","create_parents":false})"},
        {rq::MakeDir{"20", "/workspace/x/y", true},
         R"({"type":"make_dir","request_id":"20","path":"/workspace/x/y","recursive":true})"},
        {rq::MakeDir{"21", "/workspace/x", false},
         R"({"type":"make_dir","request_id":"21","path":"/workspace/x","recursive":false})"},
        {rq::RemovePath{"22", "/workspace/x", true},
         R"({"type":"remove_path","request_id":"22","path":"/workspace/x","recursive":true})"},
        {rq::RemovePath{"23", "/workspace/\"q\"\\", false},
         R"({"type":"remove_path","request_id":"23","path":"/workspace/\"q\"\\","recursive":false})"},
        {rq::Shutdown{"24"}, R"({"type":"shutdown","request_id":"24"})"},
    };
    // One flag per alternative of the variant, indexed by index(). A request type added to the
    // variant without a case here leaves its flag false and fails the check after the loop.
    std::array<bool, std::variant_size_v<GuestRequest>> covered{};
    for (const auto& c : cases) {
        // Only the expected text needs the ids put in; the request already holds them as Uuid
        // values.
        const std::string text = line(c.text);
        auto encoded = encode_guest_request(c.request);
        // An ASSERT, because the next line dereferences the result; it ends the whole test, so
        // later cases are not run after such a failure.
        ASSERT_TRUE(encoded) << text;
        // The encoded text has no line feed of its own; whoever writes it to the stream must add
        // one.
        EXPECT_EQ(*encoded, text);
        // The agent's side reads back the same value.
        auto decoded = decode_guest_request(text);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error().text();
        // Compares against the original value and not just against a second encoding, so a field
        // that both directions dropped would still be noticed.
        EXPECT_EQ(*decoded, c.request) << text;
        // The id is put between the quotes unescaped, which works because the ids in the table are
        // plain digits. This ties guest_request_id() to what is really on the wire.
        const std::string id_key = "\"request_id\":\"" + guest_request_id(c.request) + "\"";
        EXPECT_NE(text.find(id_key), std::string::npos) << text;
        // The tag must be the first key. The comma in the prefix closes the tag, so a longer tag
        // that merely begins with the same letters does not pass; for Ping the prefix is
        // {"type":"ping", with that comma.
        EXPECT_TRUE(text.starts_with("{\"type\":\"" + std::string(guest_request_type(c.request)) + "\","))
            << text;
        covered[c.request.index()] = true;
    }
    // Evaluated once after the loop, since a single case covers just its own alternative.
    EXPECT_TRUE(std::ranges::all_of(covered, [](bool b) { return b; }));
}

// Pins the default as a value, field by field. The open_shell case above pins the same values as
// text, so a change of the default must be made in both places.
TEST(GuestRequest, DefaultShellIsAnInteractiveBashWithThreeVariables) {
    const GuestShellRequest shell = default_shell_spec();
    EXPECT_EQ(shell.program, "/bin/bash");
    // A vector comparison, so the order of the arguments counts as well as their presence.
    EXPECT_EQ(shell.args, (std::vector<std::string>{"--noprofile", "--norc", "--noediting", "-i"}));
    EXPECT_EQ(shell.env, (StringMap{{"INPUTRC", "/dev/null"}, {"PS1", "$ "}, {"TERM", "dumb"}}));
    EXPECT_EQ(shell.cwd, "/workspace");
}

// JSON text is UTF-8, so a path or argument with other bytes has no faithful form. The encoder
// must report an error instead of replacing or dropping the bytes, which would name a different
// file or argument to the guest.
TEST(GuestRequest, TextThatIsNotUtf8FailsToEncode) {
    // Two ways to be invalid, at different depths: 0xff cannot occur in UTF-8 at all, and 0xc3
    // opens a two-byte sequence that ends too early. The second sits in an argument list inside a
    // nested record, so the check must reach there too.
    const GuestRequest requests[] = {
        rq::WriteFile{"1", "/workspace/\xff", "", false},
        rq::Exec{"2", exec_id, GuestExecRequest{"/bin/sh", {"\xc3"}, {}, "/", std::nullopt, 0}},
    };
    for (const auto& request : requests) {
        auto encoded = encode_guest_request(request);
        ASSERT_FALSE(encoded) << guest_request_id(request);
        // The whole text is compared: an encoding error carries no prefix, unlike the decoding
        // errors below.
        EXPECT_EQ(encoded.error().text(), "string contains invalid UTF-8 characters");
    }
    // Events follow the same rule. 0xe2 0x82 are the first two bytes of a three-byte sequence, as
    // in the euro sign (e2 82 ac), cut off by the end of the string.
    auto event = encode_guest_event(ev::Error{std::nullopt, std::nullopt, "bad \xe2\x82"});
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().text(), "string contains invalid UTF-8 characters");
}

// A snapshot or listing with one entry of each kind.
std::vector<FileNode> sample_entries() {
    // Must match kSampleEntries entry by entry and in the same order, because the lists are
    // compared as sequences. The digest is set on the file alone and the target on the link alone,
    // so a decoder that swapped the two would fail.
    return {
        FileNode{"a", FileKind::Directory, 0, std::nullopt, std::nullopt},
        FileNode{"a/f", FileKind::File, 3, "sha256:ab", std::nullopt},
        FileNode{"l", FileKind::Symlink, 1, std::nullopt, "a"},
    };
}
// Digest and target are written as null where they are empty. The decoder also takes them as
// absent, but the encoder has to produce exactly this form.
constexpr std::string_view kSampleEntries =
    R"([{"path":"a","kind":"directory","size":0,"digest":null,"target":null},)"
    R"({"path":"a/f","kind":"file","size":3,"digest":"sha256:ab","target":null},)"
    R"({"path":"l","kind":"symlink","size":1,"digest":null,"target":"a"}])";

// The mirror image of the request test: here the host is the reader, so the text is decoded first
// and the event is then encoded back to the same bytes.
TEST(GuestEvent, EveryVariantHasItsExactBytesAndRoundTrips) {
    struct Case {
        std::string text;
        GuestEvent event;
    };
    // A std::string, so that it can be joined with + to the literals around it.
    const std::string entries(kSampleEntries);
    // Numbers sit at the ends of their types: 4294967295 is 2^32 - 1, and the shell codes reach
    // both ends of a signed 32-bit integer. The lower end is written as -2147483647 - 1 because
    // 2147483648 by itself does not fit in an int. Status "success" and {"exit_code":0} are two
    // different values: each must come back in its own form, so neither may be folded into the
    // other. In an error, null for the request id or target stands for an empty optional.
    const Case cases[] = {
        {R"({"type":"ready","ready":{"protocol_version":1,"capabilities":["exec","shell"]}})",
         ev::Ready{GuestRpcReady{1, {"exec", "shell"}}}},
        {R"({"type":"ready","ready":{"protocol_version":4294967295,"capabilities":[]}})",
         ev::Ready{GuestRpcReady{4294967295u, {}}}},
        {R"({"type":"pong","request_id":"1"})", ev::Pong{"1"}},
        {R"({"type":"ack","request_id":"2"})", ev::Ack{"2"}},
        {R"({"type":"shell_opened","request_id":"3","session_id":"SESSION"})",
         ev::ShellOpened{"3", session_id}},
        {R"({"type":"exec_output","exec_id":"EXEC","stream":"stdout","data":"aGVsbG8K"})",
         ev::ExecOutput{exec_id, ExecStream::Stdout, "aGVsbG8K"}},
        {R"({"type":"exec_output","exec_id":"EXEC","stream":"stderr","data":""})",
         ev::ExecOutput{exec_id, ExecStream::Stderr, ""}},
        {R"({"type":"exec_exit","exec_id":"EXEC","status":"success"})",
         ev::ExecExit{exec_id, ExecStatus::success()}},
        {R"({"type":"exec_exit","exec_id":"EXEC","status":{"exit_code":-1}})",
         ev::ExecExit{exec_id, ExecStatus::exit_code(-1)}},
        {R"({"type":"exec_exit","exec_id":"EXEC","status":{"exit_code":0}})",
         ev::ExecExit{exec_id, ExecStatus::exit_code(0)}},
        {R"({"type":"exec_exit","exec_id":"EXEC","status":"timeout"})",
         ev::ExecExit{exec_id, ExecStatus::timeout()}},
        {R"({"type":"exec_exit","exec_id":"EXEC","status":"killed"})",
         ev::ExecExit{exec_id, ExecStatus::killed()}},
        {R"({"type":"shell_output","session_id":"SESSION","data":"JCA="})",
         ev::ShellOutput{session_id, "JCA="}},
        {R"({"type":"shell_exit","session_id":"SESSION","code":-1})", ev::ShellExit{session_id, -1}},
        {R"({"type":"shell_exit","session_id":"SESSION","code":2147483647})",
         ev::ShellExit{session_id, 2147483647}},
        {R"({"type":"shell_exit","session_id":"SESSION","code":-2147483648})",
         ev::ShellExit{session_id, -2147483647 - 1}},
        {R"({"type":"workspace_snapshot","request_id":"4","entries":)" + entries + "}",
         ev::WorkspaceSnapshot{"4", sample_entries()}},
        {R"({"type":"workspace_snapshot","request_id":"5","entries":[]})", ev::WorkspaceSnapshot{"5", {}}},
        {R"({"type":"runtime_stats","request_id":"6","stats":{"cpu_millicores":4294967295,)"
         R"("memory_used_mib":18446744073709551615,"fs_used_mib":0,"process_count":7}})",
         ev::RuntimeStats{"6", GuestRuntimeStats{4294967295u, 18446744073709551615u, 0, 7}}},
        {R"({"type":"files_listed","request_id":"7","entries":)" + entries + "}",
         ev::FilesListed{"7", sample_entries()}},
        {R"({"type":"files_listed","request_id":"8","entries":[]})", ev::FilesListed{"8", {}}},
        {R"({"type":"file_read","request_id":"9","file":{"path":"/workspace/a.txt","data":"aGk=","truncated":true}})",
         ev::FileRead{"9", ReadFilePayload{"/workspace/a.txt", "aGk=", true}}},
        {R"({"type":"error","request_id":"10","target":"EXEC","message":"no such file: \"a\""})",
         ev::Error{"10", exec_id, "no such file: \"a\""}},
        {R"({"type":"error","request_id":null,"target":"SESSION","message":"shell died"})",
         ev::Error{std::nullopt, session_id, "shell died"}},
        {R"({"type":"error","request_id":null,"target":null,"message":""})",
         ev::Error{std::nullopt, std::nullopt, ""}},
    };
    // Works like the table of flags for requests: an event type without a case keeps its flag
    // false and fails the final check.
    std::array<bool, std::variant_size_v<GuestEvent>> covered{};
    for (const auto& c : cases) {
        const std::string text = line(c.text);
        auto decoded = decode_guest_event(text);
        // The decoder's own message is printed with the line, since the failing position alone
        // does not say which rule refused it.
        ASSERT_TRUE(decoded) << text << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, c.event) << text;
        // The agent's side writes exactly these bytes.
        auto encoded = encode_guest_event(c.event);
        ASSERT_TRUE(encoded) << text;
        // This direction also shows that empty optionals are written as null and not left out,
        // which the comparison of values above cannot tell.
        EXPECT_EQ(*encoded, text);
        covered[c.event.index()] = true;
    }
    EXPECT_TRUE(std::ranges::all_of(covered, [](bool b) { return b; }));
}

// Several texts read as one event here, so the cases are decoded only; encoding them again would
// give the canonical text and not the one in the table.
TEST(GuestEvent, AcceptedLineFormsReadAsTheirCanonicalEvent) {
    struct Case {
        std::string text;
        GuestEvent event;
    };
    const Case cases[] = {
        // "type" anywhere among the keys.
        {R"({"request_id":"2","type":"ack"})", ev::Ack{"2"}},
        {R"({"exec_id":"EXEC","stream":"stdout","type":"exec_output","data":"YQ=="})",
         ev::ExecOutput{exec_id, ExecStream::Stdout, "YQ=="}},
        // White space inside the line and after it; a line feed with or without a carriage return.
        {"{\"type\":\"ack\",\"request_id\":\"2\"}\r\n", ev::Ack{"2"}},
        {"{\"type\":\"ack\",\"request_id\":\"2\"}\n", ev::Ack{"2"}},
        {"{\"type\":\"ack\",\"request_id\":\"2\"} \t ", ev::Ack{"2"}},
        {" { \"type\" : \"ack\" ,\n \"request_id\" : \"2\" } ", ev::Ack{"2"}},
        {R"({"type":"ack","request\u005fid":"2"})", ev::Ack{"2"}},
        // An error may carry neither optional field, absent or null.
        {R"({"type":"error","message":"boom"})", ev::Error{std::nullopt, std::nullopt, "boom"}},
        {R"({"type":"error","request_id":null,"target":null,"message":"boom"})",
         ev::Error{std::nullopt, std::nullopt, "boom"}},
        {R"({"message":"boom","target":"SESSION","type":"error"})",
         ev::Error{std::nullopt, session_id, "boom"}},
        // Every UUID form names the same exec.
        {R"({"type":"exec_exit","exec_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","status":"killed"})",
         ev::ExecExit{exec_id, ExecStatus::killed()}},
        {R"({"type":"exec_exit","exec_id":"67e5504410b1426f9247bb680e5fe0c8","status":"killed"})",
         ev::ExecExit{exec_id, ExecStatus::killed()}},
        {R"({"type":"exec_exit","exec_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","status":"killed"})",
         ev::ExecExit{exec_id, ExecStatus::killed()}},
        {R"({"type":"exec_exit","exec_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","status":"killed"})",
         ev::ExecExit{exec_id, ExecStatus::killed()}},
        // Value enums in their one-key object form.
        {R"({"type":"exec_output","exec_id":"EXEC","stream":{"stderr":null},"data":""})",
         ev::ExecOutput{exec_id, ExecStream::Stderr, ""}},
        {R"({"type":"exec_exit","exec_id":"EXEC","status":{"timeout":null}})",
         ev::ExecExit{exec_id, ExecStatus::timeout()}},
        // Unknown keys, whatever their value, in the event and in every record it carries.
        {R"({"type":"ready","extra":{"a":[1,2]},"ready":{"protocol_version":1,"capabilities":[],"x":null}})",
         ev::Ready{GuestRpcReady{1, {}}}},
        {R"({"type":"runtime_stats","request_id":"6","stats":{"cpu_millicores":1,"memory_used_mib":2,)"
         R"("fs_used_mib":3,"process_count":4,"load":1.5}})",
         ev::RuntimeStats{"6", GuestRuntimeStats{1, 2, 3, 4}}},
        {R"({"type":"file_read","request_id":"9","file":{"mode":420,"path":"p","data":"","truncated":false},"x":[]})",
         ev::FileRead{"9", ReadFilePayload{"p", "", false}}},
        // A FileNode without digest and target holds neither.
        {R"({"type":"files_listed","request_id":"7","entries":[{"path":"a","kind":"file","size":5,"mtime":1}]})",
         ev::FilesListed{"7", {FileNode{"a", FileKind::File, 5, std::nullopt, std::nullopt}}}},
    };
    // The event in each case was built from the parsed ids, so equality also covers the id,
    // whatever form the text gave it.
    for (const auto& c : cases) {
        const std::string text = line(c.text);
        auto decoded = decode_guest_event(text);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, c.event) << text;
    }
}

// Compares complete messages. Wording, quoting and position are part of the expectation, so a
// change in the decoder's error text has to be carried over to this table.
TEST(GuestEvent, RefusalsNameTheFault) {
    // The names stand in a fixed order that the message repeats in full; a new event type has to
    // be added here at the same place. Faults of the tag use this list, then add their position.
    const std::string tags =
        "one of `ready`, `pong`, `ack`, `shell_opened`, `exec_output`, `exec_exit`, `shell_output`, "
        "`shell_exit`, `workspace_snapshot`, `runtime_stats`, `files_listed`, `file_read`, `error`";
    struct Case {
        std::string text;
        std::string error;  // after "decoding guest event: "
    };
    const Case cases[] = {
        // Faults of the text and of the tag carry their position.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\r\n", "EOF while parsing a value at line 2 column 0"},
        {R"({"type":"ack","request_id":"2")", "EOF while parsing an object at line 1 column 30"},
        {R"({"type":"ack","request_id":"2"} x)", "trailing characters at line 1 column 33"},
        {R"({"type":"ack","request_id":"2"}{})", "trailing characters at line 1 column 32"},
        {R"(["ack","2"])",
         "invalid type: sequence, expected internally tagged enum GuestEvent at line 1 column 11"},
        {R"("ack")",
         "invalid type: string \"ack\", expected internally tagged enum GuestEvent at line 1 column 5"},
        {"null", "invalid type: null, expected internally tagged enum GuestEvent at line 1 column 4"},
        {R"({"request_id":"2"})", "missing field `type` at line 1 column 18"},
        {"{}", "missing field `type` at line 1 column 2"},
        {R"({"type":"ack","type":"ack","request_id":"2"})", "duplicate field `type` at line 1 column 20"},
        {R"({"type":"ack","request_id":"2","type":"pong"})", "duplicate field `type` at line 1 column 37"},
        {R"({"type":"Ready","ready":{"protocol_version":1,"capabilities":[]}})",
         "unknown variant `Ready`, expected " + tags + " at line 1 column 15"},
        {R"({"type":"ACK","request_id":"2"})",
         "unknown variant `ACK`, expected " + tags + " at line 1 column 13"},
        {R"({"type":"shutdown","request_id":"2"})",
         "unknown variant `shutdown`, expected " + tags + " at line 1 column 18"},
        {R"({"type":1,"request_id":"2"})",
         "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        // Faults of the fields carry none.
        {R"({"type":"ack"})", "missing field `request_id`"},
        {R"({"type":"ack","request_id":7})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"pong","request_id":null})", "invalid type: null, expected a string"},
        {R"({"type":"ack","request_id":"1","request_id":"1"})", "duplicate field `request_id`"},
        {R"({"type":"ready"})", "missing field `ready`"},
        {R"({"type":"ready","ready":{"protocol_version":1}})", "missing field `capabilities`"},
        {R"({"type":"ready","ready":{"protocol_version":"1","capabilities":[]}})",
         "invalid type: string \"1\", expected u32"},
        {R"({"type":"ready","ready":{"protocol_version":1,"capabilities":[],"capabilities":[]}})",
         "duplicate field `capabilities`"},
        {R"({"type":"ready","ready":{"protocol_version":1,"capabilities":[1]}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"type":"ready","ready":[1,[]]})", "invalid type: sequence, expected struct GuestRpcReady"},
        {R"({"type":"runtime_stats","request_id":"6","stats":{"cpu_millicores":1,"memory_used_mib":-1,)"
         R"("fs_used_mib":3,"process_count":4}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"runtime_stats","request_id":"6","stats":{"cpu_millicores":4294967296,"memory_used_mib":2,)"
         R"("fs_used_mib":3,"process_count":4}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"runtime_stats","request_id":"6","stats":{"cpu_millicores":1.5,"memory_used_mib":2,)"
         R"("fs_used_mib":3,"process_count":4}})",
         "invalid type: floating point `1.5`, expected u32"},
        {R"({"type":"runtime_stats","request_id":"6","stats":{"cpu_millicores":1,"memory_used_mib":2e3,)"
         R"("fs_used_mib":3,"process_count":4}})",
         "invalid type: floating point `2000.0`, expected u64"},
        {R"({"type":"runtime_stats","request_id":"6","stats":{"cpu_millicores":1,"memory_used_mib":2,)"
         R"("fs_used_mib":3,"process_count":4,"fs_used_mib":3}})",
         "duplicate field `fs_used_mib`"},
        {R"({"type":"runtime_stats","request_id":"6","stats":[1,2,3,4]})",
         "invalid type: sequence, expected struct GuestRuntimeStats"},
        {R"({"type":"shell_exit","session_id":"SESSION","code":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"type":"shell_exit","session_id":"SESSION","code":-2147483649})",
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"type":"shell_exit","session_id":"SESSION"})", "missing field `code`"},
        {R"({"type":"files_listed","request_id":"7","entries":[{"path":"a","kind":"file"}]})",
         "missing field `size`"},
        {R"({"type":"files_listed","request_id":"7","entries":[{"path":"a","path":"b","kind":"file","size":1}]})",
         "duplicate field `path`"},
        {R"({"type":"files_listed","request_id":"7","entries":[["a","file",1,null,null]]})",
         "invalid type: sequence, expected struct FileNode"},
        {R"({"type":"files_listed","request_id":"7","entries":{}})",
         "invalid type: map, expected a sequence"},
        {R"({"type":"workspace_snapshot","request_id":"7","entries":[{"path":"a","kind":"File","size":1}]})",
         "unknown variant `File`, expected one of `file`, `directory`, `symlink`"},
        {R"({"type":"file_read","request_id":"9","file":{"path":"p","data":""}})",
         "missing field `truncated`"},
        {R"({"type":"file_read","request_id":"9","file":{"path":"p","data":"","truncated":false,"data":""}})",
         "duplicate field `data`"},
        {R"({"type":"file_read","request_id":"9","file":["p","",false]})",
         "invalid type: sequence, expected struct ReadFilePayload"},
        {R"({"type":"exec_output","exec_id":"EXEC","stream":"Stdout","data":""})",
         "unknown variant `Stdout`, expected `stdout` or `stderr`"},
        {R"({"type":"exec_output","exec_id":"EXEC","stream":"stdout","data":null})",
         "invalid type: null, expected a string"},
        {R"({"type":"exec_output","exec_id":"67e55044","stream":"stdout","data":""})",
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 8"},
        {R"({"type":"exec_output","exec_id":42,"stream":"stdout","data":""})",
         "invalid type: integer `42`, expected a formatted UUID string"},
        {R"({"type":"exec_exit","exec_id":"EXEC","status":"exited"})",
         "unknown variant `exited`, expected one of `success`, `exit_code`, `timeout`, `killed`"},
        {R"({"type":"exec_exit","exec_id":"EXEC","status":{"exit_code":2147483648}})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"type":"shell_opened","request_id":"3"})", "missing field `session_id`"},
        {R"({"type":"error","request_id":"1"})", "missing field `message`"},
        {R"({"type":"error","message":null})", "invalid type: null, expected a string"},
        {R"({"type":"error","request_id":5,"message":"m"})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"error","target":"exec-1","message":"m"})",
         "UUID parsing failed: invalid character: found `x` at 2"},
        {R"({"type":"error","target":null,"target":null,"message":"m"})", "duplicate field `target`"},
    };
    // Among the field faults, "invalid type" means the wrong sort of JSON value and "invalid
    // value" a number outside the range: 1.5 and 2e3 are floating point and refused even though
    // 2e3 is whole, while -1 for a u64 and 4294967296 for a u32 are integers that do not fit. A
    // repeated key is refused even when both values are null. The UUID position counts from 1: in
    // "exec-1" the e is a hex digit and the x at 2 is not.
    for (const auto& c : cases) {
        // The markers are replaced in the input alone; the expected message is used as written.
        const std::string text = line(c.text);
        // event_error() also checks the kind of the error. An accepted line returns "<ok>", which
        // cannot equal a text with this prefix.
        EXPECT_EQ(event_error(text), "decoding guest event: " + c.error) << text;
    }
}

// The guest reads requests with the same strictness, so a host that writes a wrong field gets an
// error naming it. Accepted lines are mixed in to mark where the limit runs: an absent timeout_ms
// passes, an absent kill_grace_ms does not.
TEST(GuestRequest, AgentSideRefusalsFollowTheSameRules) {
    // The request tags in the order the message lists them. An event's tag such as pong is unknown
    // in this direction, although ping is known.
    const std::string tags =
        "one of `ping`, `exec`, `open_shell`, `shell_input`, `resize_shell`, `close_shell`, "
        "`snapshot_workspace`, `sync_workspace`, `runtime_stats`, `list_files`, `read_file`, `write_file`, "
        "`make_dir`, `remove_path`, `shutdown`";
    struct Case {
        std::string text;
        std::string error;  // after "decoding guest request: ", or "<ok>"
    };
    // Positions follow the same count as for events: {"type":"pong" is 14 characters, and in the
    // line with trailing text the object takes 32, the space is 33 and the next word starts at 34.
    // 65536 is one more than a 16-bit column count can hold, so it is refused and not wrapped to
    // 0. Records must be objects: the same values listed in an array are refused, as is an array
    // in place of the environment map.
    const Case cases[] = {
        {R"({"request_id":"1","type":"ping"})", "<ok>"},
        {R"({"type":"ping","request_id":"1","extra":{"a":[1]}})", "<ok>"},
        // An absent time limit reads as none.
        {R"({"type":"exec","request_id":"1","exec_id":"EXEC","request":{"program":"ls","args":[],"env":{},)"
         R"("cwd":"/","kill_grace_ms":0}})",
         "<ok>"},
        {R"(["ping","1"])",
         "invalid type: sequence, expected internally tagged enum GuestRequest at line 1 column 12"},
        {R"({"type":"pong","request_id":"1"})",
         "unknown variant `pong`, expected " + tags + " at line 1 column 14"},
        {R"({"type":"ping","type":"ping","request_id":"1"})", "duplicate field `type` at line 1 column 21"},
        {R"({"request_id":"1"})", "missing field `type` at line 1 column 18"},
        {R"({"type":"ping","request_id":"1"} ping)", "trailing characters at line 1 column 34"},
        {R"({"type":"exec","request_id":"1","exec_id":"EXEC","request":{"program":"ls","args":[],"env":{},)"
         R"("cwd":"/","timeout_ms":null}})",
         "missing field `kill_grace_ms`"},
        {R"({"type":"exec","request_id":"1","exec_id":"EXEC","request":["ls",[],{},"/",null,0]})",
         "invalid type: sequence, expected struct GuestExecRequest"},
        {R"({"type":"exec","request_id":"1","exec_id":"EXEC","request":{"program":"ls","args":[],"env":[],)"
         R"("cwd":"/","timeout_ms":null,"kill_grace_ms":0}})",
         "invalid type: sequence, expected a map"},
        {R"({"type":"exec","request_id":"1","exec_id":"EXEC","request":{"program":"ls","args":[],)"
         R"("env":{"A":1},"cwd":"/","timeout_ms":null,"kill_grace_ms":0}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"type":"open_shell","request_id":"1","session_id":"SESSION","request":{"program":"sh","args":[],)"
         R"("env":{}}})",
         "missing field `cwd`"},
        {R"({"type":"resize_shell","request_id":"1","session_id":"SESSION","cols":65536,"rows":24})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"type":"resize_shell","request_id":"1","session_id":"SESSION","cols":80,"rows":-1})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"type":"read_file","request_id":"1","path":"/a","limit":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"write_file","request_id":"1","path":"/a","data":"","create_parents":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"type":"make_dir","request_id":"1","path":"/a"})", "missing field `recursive`"},
        {R"({"type":"close_shell","request_id":"1"})", "missing field `session_id`"},
    };
    for (const auto& c : cases) {
        const std::string text = line(c.text);
        const std::string error = request_error(text);
        // "<ok>" is compared as it stands; the prefix is added to real errors only, so the table
        // can leave it out.
        EXPECT_EQ(error, c.error == "<ok>" ? c.error : "decoding guest request: " + c.error) << text;
    }
}

// Decoding the line leaves file data as base64 text. This later step turns it into bytes, and so
// bad base64 comes to light here and not in decode_guest_event().
TEST(GuestEvent, FileReadPayloadBecomesDecodedBytes) {
    // Four characters of six bits make three bytes: aGkK holds 26, 6, 36, 10, which regroup to
    // 0x68 0x69 0x0a, that is "hi" and a line feed. The path and the truncated flag pass through
    // unchanged.
    auto result = read_file_result_from_payload(ReadFilePayload{"/workspace/a.txt", "aGkK", true});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, (host::ReadFileResult{"/workspace/a.txt", {'h', 'i', '\n'}, true}));

    // An empty file is an ordinary result with no bytes, not an error.
    auto empty = read_file_result_from_payload(ReadFilePayload{"/workspace/empty", "", false});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (host::ReadFileResult{"/workspace/empty", {}, false}));

    // The length is checked first: 3 is no multiple of 4, and a line feed at the end counts as a
    // fifth character. "aG k" has a fitting length but holds a space, code 32, at offset 2. In
    // "aGl=" the third character carries two bits beyond the second byte, and these must be zero:
    // k is 36 (100100) and passes, l is 37 (100101) and does not; 108 is the code of l. The first
    // pair names its type so that the others can be plain braces.
    for (const auto& [data, reason] : {std::pair<std::string, std::string>{"aGk", "Invalid input length: 3"},
                                       {"aGk=\n", "Invalid input length: 5"},
                                       {"aG k", "Invalid symbol 32, offset 2."},
                                       {"aGl=", "Invalid last symbol 108, offset 2."}}) {
        auto failed = read_file_result_from_payload(ReadFilePayload{"/workspace/a.txt", data, false});
        ASSERT_FALSE(failed) << data;
        // Protocol and not Json: the line itself was well formed, and what it carried was not.
        EXPECT_EQ(failed.error().kind(), HostError::Kind::Protocol);
        EXPECT_EQ(failed.error().text(), "protocol error: invalid base64 payload: " + reason);
    }
}

// Decoding accepts a path that appears twice and keeps the entries as a list; the duplicates are
// settled when the list is gathered into a map. The order of the entries on the wire therefore
// decides which one remains.
TEST(GuestEvent, SnapshotEntriesGatherByPathKeepingTheLast) {
    // The path b comes before a, and a comes twice with different kinds and sizes, so the result
    // shows both the sorting and which duplicate was kept.
    auto event =
        decode_guest_event(R"({"type":"workspace_snapshot","request_id":"1","entries":[)"
                           R"({"path":"b","kind":"file","size":1},{"path":"a","kind":"file","size":2},)"
                           R"({"path":"a","kind":"directory","size":0}]})");
    ASSERT_TRUE(event) << event.error().text();
    auto map = host::collect_file_map(std::get<ev::WorkspaceSnapshot>(*event).entries);
    // Three entries, two paths. The ASSERT also guards the iterator below, which is dereferenced
    // twice without a check against end().
    ASSERT_EQ(map.size(), 2u);
    auto it = map.begin();
    EXPECT_EQ(it->first, "a");
    // The later entry replaces the earlier one as a whole: the size is 0 from the directory, not 2
    // from the file before it.
    EXPECT_EQ(it->second, (FileNode{"a", FileKind::Directory, 0, std::nullopt, std::nullopt}));
    ++it;
    EXPECT_EQ(it->first, "b");
    EXPECT_EQ(it->second.kind, FileKind::File);
}

// Sends content through encoding, a line and back in both directions at the sizes of a large file,
// comparing the bytes at the far end with the ones put in.
TEST(GuestRpc, LargePayloadsCrossBothDirections) {
    // 16 MiB is 16777216 bytes, one more than a multiple of three, so its base64 text is 22369624
    // characters and ends in two padding signs.
    std::vector<std::uint8_t> content(16u << 20);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(11);
    for (auto& byte : content) byte = static_cast<std::uint8_t>(random());

    // Host to agent: a whole file to write.
    const GuestRequest write =
        rq::WriteFile{"1", "/workspace/big.bin", host::encode_base64_payload(content), true};
    auto request_line = encode_guest_request(write);
    ASSERT_TRUE(request_line);
    auto request = decode_guest_request(*request_line);
    // The optional-like results are asserted one after the other, because each later step takes
    // its input from the one before.
    ASSERT_TRUE(request) << request.error().text();
    // The decoded request still holds base64 text; comparing bytes needs this second decoding.
    auto written = host::decode_base64_payload(std::get<rq::WriteFile>(*request).data);
    ASSERT_TRUE(written);
    // content must stay unchanged up to the end of the test, as it is the reference for the later
    // comparisons as well.
    EXPECT_TRUE(*written == content);

    // Agent to host: a 64 KiB chunk of output and the file read back.
    const std::span<const std::uint8_t> chunk(content.data(), 64u << 10);
    auto output_line =
        encode_guest_event(ev::ExecOutput{exec_id, ExecStream::Stdout, host::encode_base64_payload(chunk)});
    ASSERT_TRUE(output_line);
    // The line feed is added by hand because the encoder leaves it out; the decoder has to take
    // the line with it, as it does without it in the steps around this one.
    auto output = decode_guest_event(*output_line + "\n");
    ASSERT_TRUE(output) << output.error().text();
    auto chunk_back = host::decode_base64_payload(std::get<ev::ExecOutput>(*output).data);
    ASSERT_TRUE(chunk_back);
    // A span has no equality operator, so the elements are compared through the algorithm, which
    // also fails on different lengths.
    EXPECT_TRUE(std::ranges::equal(*chunk_back, chunk));

    auto read_line = encode_guest_event(ev::FileRead{
        "2", ReadFilePayload{"/workspace/big.bin", host::encode_base64_payload(content), false}});
    ASSERT_TRUE(read_line);
    auto read = decode_guest_event(*read_line);
    ASSERT_TRUE(read) << read.error().text();
    // The payload is moved out to spare a copy of some 22 million characters; the event in read
    // must not be used for its file after this.
    auto file = read_file_result_from_payload(std::move(std::get<ev::FileRead>(*read).file));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, "/workspace/big.bin");
    // Compares with the original bytes and not with the written copy, so the two directions are
    // checked independently of each other.
    EXPECT_TRUE(file->data == content);
}

}  // namespace
}  // namespace tavrok::guest_rpc

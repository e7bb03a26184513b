/*
 * Pins the JSON form of client requests by passing them through the message encoder and decoder
 * and comparing whole values, exact bytes or refusal texts. One table with a request for each
 * variant drives the round-trip and unknown-key tests, while hand-written frames cover the
 * accepted and refused shapes. Small helpers put a request into its envelope, take one out again,
 * or reduce a decode to a string. The table, the schema's tags and the list of length texts are
 * matched by variant index, so their orders must agree.
 */
#include "protocol/box_request.hpp"

#include <gtest/gtest.h>

#include <set>

#include "ids.hpp"
#include "protocol/messages.hpp"
#include "protocol/schemas.hpp"

namespace tavrok::protocol {
namespace {

namespace setting = host::box_setting_value;

using testing::box_id;
using testing::kBoxId;
using testing::kShellId;
using testing::shell_id;

// One request of every variant, in declaration order, with every field set to a value that is not
// its default, so that a field lost in either direction shows.
std::vector<BoxRequest> every_request() {
    using namespace box_request;
    // A new variant needs a row here at its own index. The request ids start with r, which the
    // prefix check of the round-trip test relies on. Several numbers sit at or past a type's edge:
    // 18446744073709551615 is the largest u64 and would lose digits in a double, 8589934592 does
    // not fit in 32 bits, and 65535 is the largest u16. The bash command holds a quote, a
    // backslash, a newline and a tab to exercise escaping, the empty last Python argument must not
    // be dropped, and a grace time of 0 must stay distinct from none.
    return {
        Ping{"r0"},
        ListBoxes{"r1"},
        GetBox{"r2", box_id()},
        NewBox{"r3"},
        StartBox{"r4", box_id()},
        StopBox{"r5", box_id()},
        RemoveBox{"r6", box_id()},
        SetBoxSetting{"r7", box_id(), setting::FsSizeMib{8589934592}},
        ExecBash{"r8", box_id(), "echo \"hi\" \\ \n\tdone", 1500, 250},
        ExecPython{"r9", box_id(), {"-c", "print('\xc3\xa9')", ""}, 18446744073709551615u, 0},
        OpenShell{"r10", box_id(), ShellTarget::Python},
        ShellInput{"r11", shell_id(), "bHMK"},
        ResizeShell{"r12", shell_id(), 65535, 24},
        CloseShell{"r13", shell_id()},
        FsList{"r14", box_id(), "/workspace"},
        FsRead{"r15", box_id(), "/workspace/a.txt", 18446744073709551615u},
        FsWrite{"r16", box_id(), "/workspace/new/b.bin", "AAEC", true},
        FsMkdir{"r17", box_id(), "/workspace/x/y", true},
        FsRemove{"r18", box_id(), "/workspace/x", true},
        CheckpointCreate{"r19", box_id(), "baseline", {{"note", "before upgrade"}, {"a", ""}}},
        CheckpointList{"r20", box_id()},
        CheckpointRestore{"r21", box_id(), "cp-1", RestoreMode::Replace},
        CheckpointFork{"r22", box_id(), "cp-1", "forked"},
        CheckpointDelete{"r23", box_id(), "cp-2"},
        ShutdownDaemon{"r24"},
        AdminAdd{"r25"},
        BoxIssueCredentials{"r26", box_id()},
        AdminRemoveMe{"r27"},
    };
}

// Encoding and decoding work on whole client messages, so a bare request has to be put into the
// request envelope before it can be encoded or compared with a decoded message.
ClientMessage wrap(BoxRequest request) { return client_message::Request{std::move(request)}; }

// A request object as the text of a whole frame.
std::string frame(std::string_view request) {
    // The text is spliced in as it stands, without quoting or checking, so callers can pass an
    // array, null or a bare string where a request object belongs.
    return R"({"type":"request","request":)" + std::string(request) + "}";
}

// Turns a decode into one comparable string. Acceptance gives a marker that matches no expected
// error, so a frame that should have been refused fails with a readable difference.
std::string outcome(std::string_view text) {
    auto result = decode_client_message(text);
    return result ? "<ok>" : result.error().text();
}

// Reports a failed decode with EXPECT, because ASSERT needs a function returning void. It then
// returns a default request, which is the first variant, a ping with an empty id, so the caller's
// comparison goes on and normally fails as well.
BoxRequest decoded_request(std::string_view text) {
    auto message = decode_client_message(text);
    EXPECT_TRUE(message) << text << ": " << message.error().text();
    // Without this return the next line would read a value out of a result that holds an error.
    if (!message) return {};
    return std::get<client_message::Request>(*message).request;
}

TEST(BoxRequest, EveryVariantRoundTrips) {
    const auto requests = every_request();
    // Ties the table to the variant type: a variant added without a row fails here, before the
    // loop can pair rows with the wrong tags.
    ASSERT_EQ(requests.size(), std::variant_size_v<BoxRequest>);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The tag lookup below uses the same index, so a row out of order has to stop the test
        // here and not show up as a puzzling prefix mismatch.
        ASSERT_EQ(requests[i].index(), i);
        auto text = encode_client_message(wrap(requests[i]));
        ASSERT_TRUE(text) << text.error().text();
        const std::string tag = std::string(host::json::MessageSchema<BoxRequest>::tags[i]);
        // Fixes the start of the text: envelope tag, then the request's own tag, then request_id.
        // For row 0 the text has to begin with the request envelope, the ping tag and an id
        // starting with r.
        EXPECT_TRUE(
            text->starts_with(R"({"type":"request","request":{"type":")" + tag + R"(","request_id":"r)"))
            << *text;
        auto back = decode_client_message(*text);
        ASSERT_TRUE(back) << *text << ": " << back.error().text();
        // Compares the whole message and not only the variant index, so a field that was lost or
        // swapped with another of the same type is noticed.
        EXPECT_EQ(*back, wrap(requests[i])) << *text;
    }
}

TEST(BoxRequest, EveryBoxSettingRoundTrips) {
    // Covers each setting, with values at the edges: 4294967295 and 18446744073709551615 are the
    // largest u32 and u64, and zero and false would come back missing if the encoder left out
    // values equal to a default.
    const BoxSettingValue values[] = {setting::CpuCores{4294967295u},
                                      setting::MemoryMb{512},
                                      setting::FsSizeMib{18446744073709551615u},
                                      setting::MaxProcesses{0},
                                      setting::NetworkEnabled{true},
                                      setting::NetworkEnabled{false}};
    for (const auto& value : values) {
        const ClientMessage message = wrap(box_request::SetBoxSetting{"1", box_id(), value});
        // The setting is a tagged value nested inside a tagged request inside a tagged envelope,
        // so one round trip passes through three levels of tags.
        auto text = encode_client_message(message);
        ASSERT_TRUE(text);
        auto back = decode_client_message(*text);
        ASSERT_TRUE(back) << *text << ": " << back.error().text();
        EXPECT_EQ(*back, message) << *text;
    }
}

TEST(BoxRequest, EncodesEachRequestAsExactBytes) {
    const std::string id(kBoxId);
    struct Case {
        BoxRequest request;
        std::string text;
    };
    // Keys come in a fixed order, tag first, with no white space between tokens. Unset optional
    // fields are written as null and not left out, as the missing times of exec_bash show, and an
    // empty argument list is written as an empty array. A changed field order or an omitted null
    // would still decode, so only a comparison of bytes can catch it.
    const Case cases[] = {
        {box_request::SetBoxSetting{"12", box_id(), setting::MemoryMb{512}},
         R"({"type":"request","request":{"type":"set_box_setting","request_id":"12","box_id":")" + id +
             R"(","value":{"setting":"memory_mb","value":512}}})"},
        {box_request::CheckpointCreate{"13", box_id(), "baseline", {{"note", "before upgrade"}}},
         R"({"type":"request","request":{"type":"checkpoint_create","request_id":"13","box_id":")" + id +
             R"(","name":"baseline","metadata":{"note":"before upgrade"}}})"},
        {box_request::ExecBash{"7", box_id(), "echo hello", std::nullopt, std::nullopt},
         R"({"type":"request","request":{"type":"exec_bash","request_id":"7","box_id":")" + id +
             R"(","command":"echo hello","timeout_ms":null,"kill_grace_ms":null}})"},
        {box_request::Ping{"1"}, R"({"type":"request","request":{"type":"ping","request_id":"1"}})"},
        {box_request::ExecPython{"2", box_id(), {}, 5, std::nullopt},
         R"({"type":"request","request":{"type":"exec_python","request_id":"2","box_id":")" + id +
             R"(","args":[],"timeout_ms":5,"kill_grace_ms":null}})"},
        {box_request::CheckpointFork{"3", box_id(), "cp", std::nullopt},
         R"({"type":"request","request":{"type":"checkpoint_fork","request_id":"3","box_id":")" + id +
             R"(","checkpoint_id":"cp","new_box_name":null}})"},
        {box_request::CheckpointRestore{"4", box_id(), "cp", RestoreMode::Rollback},
         R"({"type":"request","request":{"type":"checkpoint_restore","request_id":"4","box_id":")" + id +
             R"(","checkpoint_id":"cp","mode":"rollback"}})"},
        {box_request::ResizeShell{"5", shell_id(), 80, 24},
         R"({"type":"request","request":{"type":"resize_shell","request_id":"5","shell_id":")" +
             std::string(kShellId) + R"(","cols":80,"rows":24}})"},
    };
    for (const auto& c : cases) {
        auto text = encode_client_message(wrap(c.request));
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.text);
        // Reads the same literal back, so each row checks both directions against text that the
        // encoder under test did not supply.
        EXPECT_EQ(decoded_request(c.text), c.request) << c.text;
    }
}

TEST(BoxRequest, UnknownKeysAreIgnoredInEveryVariant) {
    for (const auto& request : every_request()) {
        // A copy of the encoded text is edited in place, which lets the test reuse the shared
        // table and needs no hand-written frame for each variant.
        auto text = *encode_client_message(wrap(request));
        // Just after the request's tag, and again at the top level; the key repeats in both places.
        const std::string extra = R"("extra":[{"a":[1,"x",null]},true],"extra":{"type":"ping"},)";
        // The first request_id in the text is the request's own key, since the envelope holds only
        // a type and the request. The addition therefore lands between the request's tag and its
        // first field. It ends in a comma, which keeps the text valid JSON.
        text.insert(text.find(R"("request_id")"), extra);
        // Position 1 is just after the opening brace, so the envelope's tag is no longer the first
        // key. The added object has a type key of its own, which must be skipped with its parent
        // and not be taken for the tag.
        text.insert(1, extra);
        auto back = decode_client_message(text);
        ASSERT_TRUE(back) << text << ": " << back.error().text();
        // The result has to equal the request without the additions. The repeated extra key also
        // shows that the refusal of duplicates applies to known fields only.
        EXPECT_EQ(*back, wrap(request)) << text;
    }
}

TEST(BoxRequest, ArrayFormNeedsEveryFieldOfEveryVariant) {
    // The tag alone: every variant names its own length text.
    const std::string_view lengths[] = {
        "BoxRequest::Ping with 1 element",
        "BoxRequest::ListBoxes with 1 element",
        "BoxRequest::GetBox with 2 elements",
        "BoxRequest::NewBox with 1 element",
        "BoxRequest::StartBox with 2 elements",
        "BoxRequest::StopBox with 2 elements",
        "BoxRequest::RemoveBox with 2 elements",
        "BoxRequest::SetBoxSetting with 3 elements",
        "BoxRequest::ExecBash with 5 elements",
        "BoxRequest::ExecPython with 5 elements",
        "BoxRequest::OpenShell with 3 elements",
        "BoxRequest::ShellInput with 3 elements",
        "BoxRequest::ResizeShell with 4 elements",
        "BoxRequest::CloseShell with 2 elements",
        "BoxRequest::FsList with 3 elements",
        "BoxRequest::FsRead with 4 elements",
        "BoxRequest::FsWrite with 5 elements",
        "BoxRequest::FsMkdir with 4 elements",
        "BoxRequest::FsRemove with 4 elements",
        "BoxRequest::CheckpointCreate with 4 elements",
        "BoxRequest::CheckpointList with 2 elements",
        "BoxRequest::CheckpointRestore with 4 elements",
        "BoxRequest::CheckpointFork with 4 elements",
        "BoxRequest::CheckpointDelete with 3 elements",
        "BoxRequest::ShutdownDaemon with 1 element",
        "BoxRequest::AdminAdd with 1 element",
        "BoxRequest::BoxIssueCredentials with 2 elements",
        "BoxRequest::AdminRemoveMe with 1 element",
    };
    const auto& tags = host::json::MessageSchema<BoxRequest>::tags;
    // Guards the indexing in the loop, which uses one index for both lists.
    ASSERT_EQ(std::size(lengths), tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // The outer array is the envelope's own array form, its tag followed by the request. The
        // tag does not count towards the length: an array holding only get_box has length 0, and
        // the two elements expected are the request id and the box id.
        EXPECT_EQ(outcome(R"(["request",[")" + std::string(tags[i]) + R"("]])"),
                  "invalid length 0, expected struct variant " + std::string(lengths[i]));
    }
    // A full array, optional positions given as null, reads like the object form.
    const std::string id(kBoxId);
    // Array elements are matched by position, so the two times must be present even when unset.
    // Leaving them out is allowed in the object form but is a length error here.
    EXPECT_EQ(decoded_request(R"(["request",["exec_bash","1",")" + id + R"(","ls",null,null]])"),
              BoxRequest(box_request::ExecBash{"1", box_id(), "ls", std::nullopt, std::nullopt}));
    // The nested setting may take the array form too, with its tag first and its value second.
    EXPECT_EQ(
        decoded_request(R"(["request",["set_box_setting","1",")" + id + R"(",["network_enabled",true]]])"),
        BoxRequest(box_request::SetBoxSetting{"1", box_id(), setting::NetworkEnabled{true}}));
}

TEST(BoxRequest, AcceptedShapes) {
    const std::string id(kBoxId);
    struct Case {
        // Only the request itself; the loop at the end puts it into the envelope.
        std::string request;
        BoxRequest expected;
    };
    // Numeric tags count from 0 in declaration order: setting 1 is memory_mb, type 4 is start_box,
    // and 27 is the last of the 28 requests. Ignored keys are not checked for kind either, so
    // admin_add, which has no box_id field, accepts one holding 5. An enum value without data may
    // be an object with one key whose value is null or an empty object. For the repeated metadata
    // key, a is first 2 and then 3, and 3 is kept, whereas a repeated field of the request itself
    // is refused.
    const Case cases[] = {
        // The tag key of a setting may come last.
        {R"({"type":"set_box_setting","request_id":"12","box_id":")" + id +
             R"(","value":{"value":512,"setting":"memory_mb"}})",
         box_request::SetBoxSetting{"12", box_id(), setting::MemoryMb{512}}},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id +
             R"(","value":{"setting":"network_enabled","value":true}})",
         box_request::SetBoxSetting{"1", box_id(), setting::NetworkEnabled{true}}},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id +
             R"(","value":{"setting":"fs_size_mib","value":8589934592}})",
         box_request::SetBoxSetting{"1", box_id(), setting::FsSizeMib{8589934592}}},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id +
             R"(","value":{"setting":1,"value":64,"note":"x"}})",
         box_request::SetBoxSetting{"1", box_id(), setting::MemoryMb{64}}},
        // Absent and null optional times are both none.
        {R"({"type":"exec_bash","request_id":"1","box_id":")" + id + R"(","command":"ls"})",
         box_request::ExecBash{"1", box_id(), "ls", std::nullopt, std::nullopt}},
        {R"({"type":"exec_bash","request_id":"1","box_id":")" + id +
             R"(","command":"ls","timeout_ms":null,"kill_grace_ms":null})",
         box_request::ExecBash{"1", box_id(), "ls", std::nullopt, std::nullopt}},
        {R"({"type":"exec_python","request_id":"1","box_id":")" + id +
             R"(","args":["-V"],"kill_grace_ms":null})",
         box_request::ExecPython{"1", box_id(), {"-V"}, std::nullopt, std::nullopt}},
        {R"({"type":"exec_python","request_id":"1","box_id":")" + id +
             R"(","args":[],"timeout_ms":18446744073709551615,"kill_grace_ms":0})",
         box_request::ExecPython{"1", box_id(), {}, 18446744073709551615u, 0}},
        // Metadata: {} is an empty map; a repeated key keeps its later value; order is by key bytes.
        {R"({"type":"checkpoint_create","request_id":"1","box_id":")" + id + R"(","metadata":{}})",
         box_request::CheckpointCreate{"1", box_id(), std::nullopt, {}}},
        {R"({"type":"checkpoint_create","request_id":"1","box_id":")" + id +
             R"(","name":null,"metadata":{"b":"1","a":"2","a":"3"}})",
         box_request::CheckpointCreate{"1", box_id(), std::nullopt, {{"a", "3"}, {"b", "1"}}}},
        {R"({"type":"resize_shell","request_id":"1","shell_id":")" + std::string(kShellId) +
             R"(","cols":65535,"rows":0})",
         box_request::ResizeShell{"1", shell_id(), 65535, 0}},
        {R"({"type":"admin_add","request_id":"1","box_id":5,"extra":[1,{"a":null}]})",
         box_request::AdminAdd{"1"}},
        // Base64 is the daemon's business, after decoding.
        {R"({"type":"shell_input","request_id":"1","shell_id":")" + std::string(kShellId) +
             R"(","data":"not base64!"})",
         box_request::ShellInput{"1", shell_id(), "not base64!"}},
        {R"({"type":"fs_write","request_id":"1","box_id":")" + id +
             R"(","path":"/w","data":"%%%","create_parents":false})",
         box_request::FsWrite{"1", box_id(), "/w", "%%%", false}},
        {R"({"type":"open_shell","request_id":"1","box_id":")" + id + R"(","target":{"python":null}})",
         box_request::OpenShell{"1", box_id(), ShellTarget::Python}},
        {R"({"type":"open_shell","request_id":"1","box_id":")" + id + R"(","target":{"bash":{}}})",
         box_request::OpenShell{"1", box_id(), ShellTarget::Bash}},
        {R"({"type":"checkpoint_restore","request_id":"1","box_id":")" + id +
             R"(","checkpoint_id":"c","mode":"replace"})",
         box_request::CheckpointRestore{"1", box_id(), "c", RestoreMode::Replace}},
        // A nested tag may be the variant index.
        {R"({"type":4,"request_id":"1","box_id":")" + id + R"("})", box_request::StartBox{"1", box_id()}},
        {R"({"type":27,"request_id":"1"})", box_request::AdminRemoveMe{"1"}},
        // A key written with an escape is the same key.
        {R"({"type":"get_box","request\u005fid":"1","box\u005Fid":")" + id + R"("})",
         box_request::GetBox{"1", box_id()}},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed request text tells
    // which row it was.
    for (const auto& c : cases) EXPECT_EQ(decoded_request(frame(c.request)), c.expected) << c.request;
}

TEST(BoxRequest, MetadataIsWrittenInKeyOrderWhateverTheOrderReceived) {
    // The keys arrive in an order that is neither alphabetical nor sorted by bytes, and the
    // accented one arrives as an escape, so the output cannot match by merely repeating the input.
    const auto request = decoded_request(
        frame(R"({"type":"checkpoint_create","request_id":"1","box_id":")" + std::string(kBoxId) +
              R"(","name":"n","metadata":{"zeta":"1","Alpha":"2","alpha":"3","\u00e9":"4"}})"));
    auto text = encode_client_message(wrap(request));
    ASSERT_TRUE(text);
    // Order is by byte value: A is 41, a is 61, z is 7a, and the accented letter starts with c3 in
    // UTF-8, so it comes last. It is also written as plain UTF-8, not as the escape it came in.
    EXPECT_NE(text->find(R"("metadata":{"Alpha":"2","alpha":"3","zeta":"1","é":"4"})"), std::string::npos)
        << *text;
}

// Most faults here lie inside the request, and the expected text is that of the deepest one, with
// nothing about the request or envelope around it. Where a row has two faults, it also fixes which
// is reported.
TEST(BoxRequest, RefusalsNameTheInnermostFaultWithoutPosition) {
    // The two ids are well-formed, so a row using them fails for the fault it is meant to show and
    // not for its id.
    const std::string id(kBoxId);
    const std::string sid(kShellId);
    struct Case {
        std::string request;
        // The complete message. A line and column added at the end would break the comparison,
        // which is how the absence of a position is checked.
        std::string error;
    };
    // Faults are reported as the text is read. A wrong value is found before a missing key, so
    // fs_read with box_id 5 reports the 5 although three fields are absent. A repeated key is
    // refused before its second value is judged, and a null first value counts as seen. Numbers
    // with a fraction or exponent are floating point even when whole, as 1e3 is, and
    // 18446744073709551616, one past the largest u64, becomes floating point too. Arrays report
    // too few and too many elements in different words, and a bad element before either.
    const Case cases[] = {
        // BoxSettingValue tag and body.
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id +
             R"(","value":{"setting":"memory","value":512}})",
         "unknown variant `memory`, expected one of `cpu_cores`, `memory_mb`, `fs_size_mib`, "
         "`max_processes`, "
         "`network_enabled`"},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id + R"(","value":{"value":512}})",
         "missing field `setting`"},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id +
             R"(","value":{"setting":"memory_mb"}})",
         "missing field `value`"},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id +
             R"(","value":{"setting":"memory_mb","setting":"cpu_cores","value":1}})",
         "duplicate field `setting`"},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id +
             R"(","value":{"setting":"memory_mb","value":1,"value":2}})",
         "duplicate field `value`"},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id +
             R"(","value":{"setting":"network_enabled","value":1}})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id +
             R"(","value":{"setting":"cpu_cores","value":8589934592}})",
         "invalid value: integer `8589934592`, expected u32"},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id +
             R"(","value":{"setting":"cpu_cores","value":4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id +
             R"(","value":{"setting":5,"value":1}})",
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id + R"(","value":"memory_mb"})",
         "invalid type: string \"memory_mb\", expected internally tagged enum BoxSettingValue"},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id + R"(","value":["cpu_cores"]})",
         "invalid length 0, expected struct variant BoxSettingValue::CpuCores with 1 element"},
        {R"({"type":"set_box_setting","request_id":"1","box_id":")" + id + R"("})", "missing field `value`"},
        // Required keys, in declaration order after the values.
        {R"({"type":"ping"})", "missing field `request_id`"},
        {R"({"type":"checkpoint_create","request_id":"1","box_id":")" + id + R"(","name":"n"})",
         "missing field `metadata`"},
        {R"({"type":"checkpoint_create","request_id":"1","box_id":")" + id + R"(","metadata":{"k":1}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"type":"checkpoint_create","request_id":"1","box_id":")" + id + R"(","metadata":null})",
         "invalid type: null, expected a map"},
        {R"({"type":"fs_read","request_id":"1","box_id":")" + id + R"(","path":"/a"})",
         "missing field `limit`"},
        {R"({"type":"open_shell","request_id":"1","box_id":")" + id + R"("})", "missing field `target`"},
        {R"({"type":"fs_mkdir","request_id":"1","box_id":")" + id + R"(","path":"/a"})",
         "missing field `recursive`"},
        {R"({"type":"fs_remove","request_id":"1","path":"/a","recursive":true})", "missing field `box_id`"},
        {R"({"type":"fs_write","request_id":"1","box_id":")" + id + R"(","path":"/a","data":""})",
         "missing field `create_parents`"},
        {R"({"type":"get_box","request_id":"1","Box_id":")" + id + R"("})", "missing field `box_id`"},
        {R"({"type":"get_box","request_id":"1","BOX_ID":")" + id + R"("})", "missing field `box_id`"},
        // A value fault is found before a missing key.
        {R"({"type":"fs_read","box_id":5})", "invalid type: integer `5`, expected a formatted UUID string"},
        // Repeated keys, whatever the first value was.
        {R"({"type":"get_box","request_id":"1","box_id":")" + id + R"(","box_id":")" + id + R"("})",
         "duplicate field `box_id`"},
        {R"({"type":"get_box","request_id":"1","box_id":")" + id + R"(","box_id":5})",
         "duplicate field `box_id`"},
        {R"({"type":"ping","request_id":"1","request_id":"1"})", "duplicate field `request_id`"},
        {R"({"type":"exec_bash","request_id":"1","box_id":")" + id +
             R"(","command":"ls","timeout_ms":null,"timeout_ms":5})",
         "duplicate field `timeout_ms`"},
        {R"({"type":"ping","type":"ping","request_id":"1"})", "duplicate field `type`"},
        // Value kinds.
        {R"({"type":"ping","request_id":1})", "invalid type: integer `1`, expected a string"},
        {R"({"type":"exec_bash","request_id":"1","box_id":")" + id +
             R"(","command":"ls","timeout_ms":"100"})",
         "invalid type: string \"100\", expected u64"},
        {R"({"type":"exec_bash","request_id":"1","box_id":")" + id +
             R"(","command":"ls","timeout_ms":100.0})",
         "invalid type: floating point `100.0`, expected u64"},
        {R"({"type":"exec_bash","request_id":"1","box_id":")" + id + R"(","command":"ls","timeout_ms":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"exec_bash","request_id":"1","box_id":")" + id +
             R"(","command":"ls","kill_grace_ms":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"type":"exec_bash","request_id":"1","box_id":")" + id +
             R"(","command":"ls","kill_grace_ms":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"exec_python","request_id":"1","box_id":")" + id + R"(","args":[],"timeout_ms":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"exec_python","request_id":"1","box_id":")" + id + R"(","args":[],"timeout_ms":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"type":"exec_python","request_id":"1","box_id":")" + id + R"(","args":[],"kill_grace_ms":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"exec_python","request_id":"1","box_id":")" + id + R"(","args":[],"kill_grace_ms":1e3})",
         "invalid type: floating point `1000.0`, expected u64"},
        {R"({"type":"exec_python","request_id":"1","box_id":")" + id + R"(","args":"-V"})",
         "invalid type: string \"-V\", expected a sequence"},
        {R"({"type":"exec_python","request_id":"1","box_id":")" + id + R"(","args":["-V",2]})",
         "invalid type: integer `2`, expected a string"},
        {R"({"type":"fs_read","request_id":"1","box_id":")" + id + R"(","path":"/a","limit":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"fs_read","request_id":"1","box_id":")" + id + R"(","path":"/a","limit":"1"})",
         "invalid type: string \"1\", expected u64"},
        {R"({"type":"fs_read","request_id":"1","box_id":")" + id +
             R"(","path":"/a","limit":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"type":"resize_shell","request_id":"1","shell_id":")" + sid + R"(","cols":65536,"rows":1})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"type":"resize_shell","request_id":"1","shell_id":")" + sid + R"(","cols":1,"rows":-1})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"type":"fs_mkdir","request_id":"1","box_id":")" + id + R"(","path":"/a","recursive":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"type":"fs_write","request_id":"1","box_id":")" + id +
             R"(","path":"/a","data":"","create_parents":0})",
         "invalid type: integer `0`, expected a boolean"},
        // UUIDs.
        {R"({"type":"get_box","request_id":"1","box_id":5})",
         "invalid type: integer `5`, expected a formatted UUID string"},
        {R"({"type":"get_box","request_id":"1","box_id":"abc"})",
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
        {R"({"type":"close_shell","request_id":"1","shell_id":"3f0c2a9e-5b1d-4c7e-9a2b"})",
         "UUID parsing failed: invalid group count: expected 5, found 4"},
        // Value enums.
        {R"({"type":"open_shell","request_id":"1","box_id":")" + id + R"(","target":"zsh"})",
         "unknown variant `zsh`, expected `bash` or `python`"},
        {R"({"type":"open_shell","request_id":"1","box_id":")" + id + R"(","target":"Bash"})",
         "unknown variant `Bash`, expected `bash` or `python`"},
        {R"({"type":"open_shell","request_id":"1","box_id":")" + id + R"(","target":0})",
         "invalid type: integer `0`, expected string or map"},
        {R"({"type":"open_shell","request_id":"1","box_id":")" + id + R"(","target":{"bash":1}})",
         "invalid type: integer `1`, expected unit"},
        {R"({"type":"checkpoint_restore","request_id":"1","box_id":")" + id +
             R"(","checkpoint_id":"c","mode":{}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type":"checkpoint_restore","request_id":"1","box_id":")" + id +
             R"(","checkpoint_id":"c","mode":"undo"})",
         "unknown variant `undo`, expected `rollback` or `replace`"},
        {R"({"type":"checkpoint_restore","request_id":"1","box_id":")" + id + R"(","checkpoint_id":"c"})",
         "missing field `mode`"},
        // Nested tag.
        {R"({"type":28,"request_id":"1"})",
         "invalid value: integer `28`, expected variant index 0 <= i < 28"},
        {R"({"type":-1,"request_id":"1"})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"type":1.0,"request_id":"1"})",
         "invalid type: floating point `1.0`, expected variant identifier"},
        {R"({"type":null,"request_id":"1"})", "invalid type: null, expected variant identifier"},
        {R"({"type":"Ping","request_id":"1"})",
         "unknown variant `Ping`, expected one of `ping`, `list_boxes`, `get_box`, `new_box`, `start_box`, "
         "`stop_box`, `remove_box`, `set_box_setting`, `exec_bash`, `exec_python`, `open_shell`, "
         "`shell_input`, "
         "`resize_shell`, `close_shell`, `fs_list`, `fs_read`, `fs_write`, `fs_mkdir`, `fs_remove`, "
         "`checkpoint_create`, `checkpoint_list`, `checkpoint_restore`, `checkpoint_fork`, "
         "`checkpoint_delete`, "
         "`shutdown_daemon`, `admin_add`, `box_issue_credentials`, `admin_remove_me`"},
        {R"({"request_id":"1"})", "missing field `type`"},
        {"[]", "missing field `type`"},
        {"null", "invalid type: null, expected internally tagged enum BoxRequest"},
        {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum BoxRequest"},
        // Array form.
        {R"(["ping","7","8"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["start_box","1"])",
         "invalid length 1, expected struct variant BoxRequest::StartBox with 2 elements"},
        {R"(["exec_bash","1",")" + id + R"(","ls"])",
         "invalid length 3, expected struct variant BoxRequest::ExecBash with 5 elements"},
        {R"(["exec_bash","1",")" + id + R"(","ls",null,null,null,null])",
         "invalid length 7, expected 5 elements in sequence"},
        // An element's fault comes before the array's length.
        {R"(["start_box",1])", "invalid type: integer `1`, expected a string"},
    };
    // These frames are in object form at the envelope level even where the request is an array, so
    // the array rows test the nested level alone.
    for (const auto& c : cases) EXPECT_EQ(outcome(frame(c.request)), c.error) << c.request;
}

// A request sent without its envelope is judged by the envelope's tag list, so a valid request tag
// is unknown there. Unlike the faults inside a request, this one carries a line and column.
TEST(BoxRequest, BareRequestFailsAtTheEnvelope) {
    // The column is that of the tag's closing quote: the brace is 1, the key and its colon fill 2
    // to 8, and the quoted ping fills 9 to 14.
    EXPECT_EQ(outcome(R"({"type":"ping","request_id":"1"})"),
              "unknown variant `ping`, expected one of `authenticate_admin`, `authenticate_box`, `request` "
              "at line 1 "
              "column 14");
    // The tag is found although it is not the first key, and the position moves with it: the
    // quoted get_box fills columns 26 to 34. The malformed box_id after it is not what gets
    // reported.
    EXPECT_EQ(
        outcome(R"({"request_id":"1","type":"get_box","box_id":"x"})"),
        "unknown variant `get_box`, expected one of `authenticate_admin`, `authenticate_box`, `request` at "
        "line 1 column 34");
}

}  // namespace
}  // namespace tavrok::protocol

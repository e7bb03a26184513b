/*
 * Checks the generic JSON codec by running small records and tagged messages through it in both
 * directions. The fixture structs are plain data; the RecordSchema and MessageSchema
 * specializations supply their keys, error names and rules, and have to be declared before the
 * tests that make the codec use them. Stored text goes through decode_stored and message text
 * through decode_message, while read_record takes an already parsed tree and a Dialect. The
 * refusal tables compare whole error texts, so wording, order of checks and reported column are
 * all fixed here.
 */
#include "host/json/codec.hpp"

#include <gtest/gtest.h>

#include "host/enums.hpp"
#include "host/schemas.hpp"

// Small records and messages that exercise every rule of the generic reader and writer; the
// system's own records are tested with their definitions.
namespace fixture {

using tavrok::host::FileKind;
using tavrok::host::Uuid;
using tavrok::host::json::StringMap;

// A nested record with two required 32-bit fields. 4294967296, one above the largest u32, is
// refused, and so is 2.0: a number written as a float is not taken for an integer even when it is
// whole.
struct Limit {
    std::uint32_t current = 0;
    std::uint32_t max = 0;
    bool operator==(const Limit&) const = default;
};

// Mixes required scalars, an enum, a nested record, a path, bytes, a map and three optionals. The
// defaulted operator== compares all members, so a round trip that loses one of them fails.
struct Entry {
    Uuid id;
    std::optional<std::string> name;
    FileKind kind = FileKind::File;
    std::optional<Limit> limit;
    std::filesystem::path path;
    std::uint64_t created_at_ms = 0;
    // Written as a JSON array of numbers from 0 to 255; a string in its place is refused as the
    // wrong type.
    std::vector<std::uint8_t> data;
    StringMap metadata;
    // Optional, but declared without an array default: an object may leave the key out, while an
    // array still has to hold its position.
    std::optional<std::uint64_t> stopped_at_ms;
    bool operator==(const Entry&) const = default;
};

struct Ping {
    std::string request_id;
    bool operator==(const Ping&) const = default;
};
struct Get {
    std::string request_id;
    Uuid box_id;
    bool operator==(const Get&) const = default;
};
// Ends in an optional without an array default, so the array ["exec", "1", id, "ls"] fails with
// length 3 where 4 elements are expected.
struct Exec {
    std::string request_id;
    Uuid box_id;
    std::string command;
    std::optional<std::uint64_t> timeout_ms;
    bool operator==(const Exec&) const = default;
};
// Carries no data, so its written form is an object with nothing but the tag.
struct Ack {
    bool operator==(const Ack&) const = default;
};
using Request = std::variant<Ping, Get, Exec, Ack>;

struct Auth {
    Uuid admin_uuid;
    std::string admin_token;
    bool operator==(const Auth&) const = default;
};
// Holds one message inside another. Both levels use the key "type", and they do not clash because
// the inner tag sits in the object stored under "request".
struct Wrapped {
    Request request;
    bool operator==(const Wrapped&) const = default;
};
using Frame = std::variant<Auth, Wrapped>;

}  // namespace fixture

namespace tavrok::host::json {

using namespace fixture;

template <>
struct RecordSchema<Limit> {
    // Error texts print this name and not that of the C++ struct, as in "expected struct
    // BoxNumericSetting with 2 elements".
    static constexpr std::string_view name = "BoxNumericSetting";
    static constexpr auto fields =
        std::make_tuple(field<&Limit::current>("current"), field<&Limit::max>("max"));
};

template <>
struct RecordSchema<Entry> {
    static constexpr std::string_view name = "Entry";
    // The order of this tuple is both the order of written keys and the meaning of the positions
    // in array form, so moving an entry changes what an array decodes to. kArrayDefault lets a
    // message's array end before that position. kDefaultWhenMissing lets an object omit the key
    // but not set it to null: "metadata":null is refused because it is not a map.
    static constexpr auto fields =
        std::make_tuple(field<&Entry::id>("id"), field<&Entry::name>("name", kArrayDefault),
                        field<&Entry::kind>("kind"), field<&Entry::limit>("limit", kArrayDefault),
                        field<&Entry::path>("path"), field<&Entry::created_at_ms>("created_at_ms"),
                        field<&Entry::data>("data"), field<&Entry::metadata>("metadata", kDefaultWhenMissing),
                        field<&Entry::stopped_at_ms>("stopped_at_ms"));
};

template <>
struct RecordSchema<Ping> {
    static constexpr std::string_view name = "Request::Ping";
    // Errors for the records that set this read "struct variant Request::Get with 2 elements",
    // whereas Entry, which does not set it, reads "struct Entry with 9 elements".
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&Ping::request_id>("request_id"));
};
template <>
struct RecordSchema<Get> {
    static constexpr std::string_view name = "Request::Get";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&Get::request_id>("request_id"), field<&Get::box_id>("box_id"));
};
template <>
struct RecordSchema<Exec> {
    static constexpr std::string_view name = "Request::Exec";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&Exec::request_id>("request_id"), field<&Exec::box_id>("box_id"),
                        field<&Exec::command>("command"), field<&Exec::timeout_ms>("timeout_ms"));
};
template <>
struct RecordSchema<Ack> {
    static constexpr std::string_view name = "Request::Ack";
    static constexpr bool is_variant = true;
    // With no fields, ["ack",1] is refused for its one extra element, while
    // {"type":"ack","note":1} decodes, since an unknown key is skipped.
    static constexpr auto fields = std::make_tuple();
};
template <>
struct MessageSchema<Request> {
    static constexpr std::string_view name = "Request";
    static constexpr std::string_view tag_key = "type";
    // Tags stand in the order of the variant's alternatives, and a nested tag may also be given as
    // that index: 0 selects Ping, and 4 falls outside 0 <= i < 4. An alternative inserted without
    // its tag at the same place would pair the later names with the wrong structs.
    static constexpr std::array<std::string_view, 4> tags{"ping", "get", "exec", "ack"};
};
template <>
struct RecordSchema<Auth> {
    static constexpr std::string_view name = "Frame::Auth";
    static constexpr bool is_variant = true;
    static constexpr auto fields =
        std::make_tuple(field<&Auth::admin_uuid>("admin_uuid"), field<&Auth::admin_token>("admin_token"));
};
template <>
struct RecordSchema<Wrapped> {
    static constexpr std::string_view name = "Frame::Request";
    static constexpr bool is_variant = true;
    static constexpr auto fields = std::make_tuple(field<&Wrapped::request>("request"));
};
template <>
struct MessageSchema<Frame> {
    static constexpr std::string_view name = "Frame";
    static constexpr std::string_view tag_key = "type";
    // An unknown tag here is answered with "expected `auth` or `request`"; the longer lists of
    // Request and FileKind are introduced by "expected one of" instead.
    static constexpr std::array<std::string_view, 2> tags{"auth", "request"};
};

namespace {

// The columns in the refusal tables include its 36 characters, so a constant of another length
// would shift them.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Leaves name and stopped_at_ms unset, so the output has to show them as null. The other values
// sit near limits: bytes 0 and 255, a time that needs more than 32 bits, a path with a space.
Entry sample_entry() {
    Entry e;
    e.id = *Uuid::parse(kId);
    e.kind = FileKind::Symlink;
    e.limit = Limit{2, 8};
    e.path = "/state/workspaces/a b/workspace.raw";
    e.created_at_ms = 1700000000000;
    e.data = {0, 104, 255};
    // Inserted as b, a but expected in the output as a, b, because the map orders its keys.
    e.metadata = {{"b", "2"}, {"a", "1"}};
    return e;
}

// The minimal stored form: required keys only.
std::string minimal_entry(std::string_view extra = "") {
    // The text before extra fills 98 bytes, so an appended fragment begins at column 99 and has to
    // start with a comma. It may repeat a key already written, which is how the duplicate cases
    // are built.
    return std::string(R"({"id":")") + std::string(kId) +
           R"(","kind":"file","path":"/p","created_at_ms":1,"data":[])" + std::string(extra) + "}";
}

// Success becomes "<ok>", so one table can hold accepted and refused inputs and compare a single
// string for both.
std::string stored_error(std::string_view text) {
    auto result = decode_stored<Entry>(text);
    return result ? "<ok>" : result.error().text();
}

// Works on a parsed tree, so its errors carry no line or column, unlike those of stored_error.
// Syntax faults cannot show up here, as the caller has parsed the text already.
std::string message_error(const JsonValue& value, Dialect dialect = Dialect::Message) {
    auto result = read_record<Entry>(value, DecodeContext(dialect));
    return result ? "<ok>" : result.error().text();
}

TEST(JsonRecord, RoundTripsInBothLayouts) {
    const Entry entry = sample_entry();
    // Both layouts have to decode to an equal entry, so the added line breaks and indentation
    // carry no meaning for the stored reader.
    for (const Layout layout : {Layout::Compact, Layout::Pretty}) {
        auto text = encode(entry, layout);
        ASSERT_TRUE(text);
        auto back = decode_stored<Entry>(*text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, entry);
    }
    // The exact text fixes what a round trip cannot show: keys in schema order, unset optionals
    // written as null, and map keys sorted.
    EXPECT_EQ(
        *encode_compact(entry),
        R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":null,"kind":"symlink","limit":{"current":2,"max":8},)"
        R"("path":"/state/workspaces/a b/workspace.raw","created_at_ms":1700000000000,"data":[0,104,255],)"
        R"("metadata":{"a":"1","b":"2"},"stopped_at_ms":null})");
}

// Empty arrays and maps are written as [] and {} without a line break inside. Members are indented
// by two spaces, and the text ends at the closing brace with no newline after it.
TEST(JsonRecord, PrettyFormKeepsEmptyCollectionsOnTheKeyLine) {
    Entry entry = sample_entry();
    entry.data.clear();
    entry.metadata.clear();
    entry.limit.reset();
    EXPECT_EQ(*encode_pretty(entry),
              "{\n"
              "  \"id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
              "  \"name\": null,\n"
              "  \"kind\": \"symlink\",\n"
              "  \"limit\": null,\n"
              "  \"path\": \"/state/workspaces/a b/workspace.raw\",\n"
              "  \"created_at_ms\": 1700000000000,\n"
              "  \"data\": [],\n"
              "  \"metadata\": {},\n"
              "  \"stopped_at_ms\": null\n"
              "}");
}

TEST(JsonRecord, AbsentOptionalsReadAsNullOnes) {
    // The missing metadata key gives an empty map through kDefaultWhenMissing. The optionals need
    // no flag for this in object form: stopped_at_ms is declared with none and may still be
    // absent.
    auto minimal = decode_stored<Entry>(minimal_entry());
    ASSERT_TRUE(minimal) << minimal.error().text();
    auto with_nulls =
        decode_stored<Entry>(minimal_entry(R"(,"name":null,"limit":null,"stopped_at_ms":null)"));
    ASSERT_TRUE(with_nulls);
    EXPECT_EQ(*minimal, *with_nulls);
    EXPECT_FALSE(minimal->name);
    EXPECT_TRUE(minimal->metadata.empty());
}

TEST(JsonRecord, UnknownKeysAreSkippedWhateverTheyHold) {
    auto plain = decode_stored<Entry>(minimal_entry());
    // Repeating "extra" is no error, since the duplicate check concerns known keys only. "Id"
    // counts as unknown because keys are compared with their case.
    auto extra = decode_stored<Entry>(minimal_entry(R"(,"extra":{"a":[1,2]},"extra":[{"x":null}],"Id":5)"));
    ASSERT_TRUE(extra) << extra.error().text();
    EXPECT_EQ(*plain, *extra);
}

TEST(JsonRecord, StoredFileRefusalsCarryTheirPosition) {
    const std::string id = std::string(kId);
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count bytes from 1 and name the last byte read when the fault was found. For the
    // repeated id, the comma is byte 99 and the key takes 100 to 103, hence column 103: a
    // duplicate is refused at its key, before its value is read. That is why "data":[256] reports
    // a duplicate and not a bad u8. The digits of 4294967296 take 119 to 128, so that error names
    // 128.
    const Case cases[] = {
        {minimal_entry(R"(,"id":")" + id + "\""), "duplicate field `id` at line 1 column 103"},
        {R"({"id":")" + id + R"(","kind":"file","path":"/p","data":[]})",
         "missing field `created_at_ms` at line 1 column 81"},
        {minimal_entry(R"(,"limit":{"current":4294967296,"max":1})"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 128"},
        {minimal_entry(R"(,"limit":{"current":2.0,"max":1})"),
         "invalid type: floating point `2.0`, expected u32 at line 1 column 121"},
        {minimal_entry(R"(,"limit":{"current":"2","max":1})"),
         "invalid type: string \"2\", expected u32 at line 1 column 121"},
        {minimal_entry(R"(,"limit":{"current":1})"), "missing field `max` at line 1 column 120"},
        {minimal_entry(R"(,"limit":[1])"),
         "invalid length 1, expected struct BoxNumericSetting with 2 elements at line 1 column 110"},
        {minimal_entry(R"(,"limit":[1,2,3])"), "trailing characters at line 1 column 113"},
        {minimal_entry(R"(,"limit":7)"),
         "invalid type: integer `7`, expected struct BoxNumericSetting at line 1 column 108"},
        {minimal_entry(R"(,"metadata":null)"), "invalid type: null, expected a map at line 1 column 114"},
        {minimal_entry(R"(,"metadata":{"k":1})"),
         "invalid type: integer `1`, expected a string at line 1 column 116"},
        {minimal_entry(R"(,"data":[256])"), "duplicate field `data` at line 1 column 105"},
        {R"({"id":")" + id + R"(","kind":"file","path":"/p","created_at_ms":1,"data":[1,256]})",
         "invalid value: integer `256`, expected u8 at line 1 column 102"},
        {R"({"id":")" + id + R"(","kind":"file","path":"/p","created_at_ms":1,"data":"aGk="})",
         "invalid type: string \"aGk=\", expected a sequence at line 1 column 102"},
        {R"({"id":")" + id + R"(","kind":"File","path":"/p","created_at_ms":1,"data":[]})",
         "unknown variant `File`, expected one of `file`, `directory`, `symlink` at line 1 column 58"},
        {R"({"id":")" + id + R"(","kind":{"file":{}},"path":"/p","created_at_ms":1,"data":[]})",
         "expected value at line 1 column 61"},
        {R"({"id":")" + id + R"(","kind":2,"path":"/p","created_at_ms":1,"data":[]})",
         "expected value at line 1 column 53"},
        {R"({"id":5,"kind":"file","path":"/p","created_at_ms":1,"data":[]})",
         "invalid type: integer `5`, expected a formatted UUID string at line 1 column 7"},
        {R"({"id":"abc","kind":"file","path":"/p","created_at_ms":1,"data":[]})",
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 "
         "column 11"},
        {R"({"id":")" + id + R"(","kind":"file","path":null,"created_at_ms":1,"data":[]})",
         "invalid type: null, expected path string at line 1 column 70"},
        {"\"entry\"", "invalid type: string \"entry\", expected struct Entry at line 1 column 7"},
        {"[\"" + id + "\"]", "invalid length 1, expected struct Entry with 9 elements at line 1 column 40"},
        {minimal_entry() + "\n  ", "<ok>"},
        {minimal_entry() + "\n x", "trailing characters at line 2 column 2"},
        {"{\n  \"id\": \"" + id + "\",\n  \"id\": 1\n}", "duplicate field `id` at line 3 column 6"},
    };
    // A stored enum value has to be a bare string. An object around the name is read as far as the
    // inner brace at column 61 before it is refused, while a number fails at its first byte,
    // column 53. Whitespace after the value is accepted, other text is not, and a line break
    // starts the column count again.
    for (const auto& c : cases) EXPECT_EQ(stored_error(c.text), c.error) << c.text;
}

TEST(JsonRecord, ArrayFormReadsValuesInDeclarationOrder) {
    const std::string id = std::string(kId);
    // Nine values for the nine schema fields: null stands for name, and [1,2] for limit, so a
    // nested record may use array form as well.
    auto full = decode_stored<Entry>("[\"" + id + R"(",null,"file",[1,2],"/p",5,[1],{},null])");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->limit, (Limit{1, 2}));
    EXPECT_EQ(full->created_at_ms, 5u);
    // Stored files demand every position and nothing beyond.
    EXPECT_EQ(stored_error("[\"" + id + R"(",null,"file",null,"/p",5,[],{},null,1])"),
              "trailing characters at line 1 column 76");
}

// Under Dialect::Message a tree is read more loosely than a stored file in two ways: an array may
// stop short where the following positions have an array default, and an enum value may be an
// object with an empty payload.
TEST(JsonRecord, MessageRulesForArraysAndEnums) {
    const std::string id = std::string(kId);
    // Dereferences the parse result unchecked, so each text given to it has to be valid JSON.
    auto tree = [](std::string text) { return *parse(text); };
    struct Case {
        std::string text;
        std::string error;
    };
    // For a short array the reported length is the first position that has neither a value nor a
    // default. With one element, name at position 1 is defaulted and kind at 2 is not, hence 2;
    // with three, limit at 3 is defaulted and path fails at 4. An array that is too long reports
    // its full count, here 10.
    const Case cases[] = {
        // Positions with an array default may be cut off; the first other one fails.
        {"[\"" + id + "\"]", "invalid length 2, expected struct Entry with 9 elements"},
        {"[\"" + id + "\",null,\"file\"]", "invalid length 4, expected struct Entry with 9 elements"},
        {"[\"" + id + R"(",null,"file",null,"/p",5,[],{},null,1])",
         "invalid length 10, expected 9 elements in sequence"},
        {"[]", "invalid length 0, expected struct Entry with 9 elements"},
        // An element's fault comes before the length.
        {"[5]", "invalid type: integer `5`, expected a formatted UUID string"},
        {minimal_entry(R"(,"kind":{"directory":{}})"), "duplicate field `kind`"},
        {"7", "invalid type: integer `7`, expected struct Entry"},
        {minimal_entry(R"(,"name":null,"name":"x")"), "duplicate field `name`"},
        {minimal_entry(R"(,"limit":{})"), "missing field `current`"},
        {minimal_entry(R"(,"limit":{"current":1,"max":-1})"), "invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_error(tree(c.text)), c.error) << c.text;

    // A message accepts an empty object as the payload of a value without data.
    auto kinds = read_record<Entry>(
        tree(R"({"id":")" + id + R"(","kind":{"directory":{}},"path":"/p","created_at_ms":1,"data":[]})"),
        DecodeContext(Dialect::Message));
    ASSERT_TRUE(kinds) << kinds.error().text();
    EXPECT_EQ(kinds->kind, FileKind::Directory);
}

TEST(JsonRecord, GuestLinesTakeObjectsOnly) {
    const std::string id = std::string(kId);
    // The array holds all nine values, so it is its shape that the GuestLine dialect refuses and
    // not a missing position.
    auto value = *parse("[\"" + id + R"(",null,"file",null,"/p",5,[],{},null])");
    EXPECT_EQ(message_error(value, Dialect::GuestLine), "invalid type: sequence, expected struct Entry");
    EXPECT_EQ(message_error(*parse(minimal_entry()), Dialect::GuestLine), "<ok>");
}

TEST(JsonRecord, StringMapKeepsByteOrderAndLastValue) {
    // Five pairs give four entries: in a map the second "a" replaces "x" with "y", whereas a
    // repeated record field is an error. Iteration follows unsigned byte values: B is 0x42, a is
    // 0x61, b is 0x62, and the escaped character starts with 0xC3, so it comes last. Comparing
    // signed bytes would put it first.
    auto entry =
        decode_stored<Entry>(minimal_entry(R"(,"metadata":{"b":"1","a":"x","a":"y","\u00e9":"e","B":"z"})"));
    ASSERT_TRUE(entry) << entry.error().text();
    ASSERT_EQ(entry->metadata.size(), 4u);
    auto it = entry->metadata.begin();
    EXPECT_EQ(it++->first, "B");
    EXPECT_EQ(it->first, "a");
    EXPECT_EQ(it++->second, "y");
    EXPECT_EQ(it++->first, "b");
    EXPECT_EQ(it->first, "\xc3\xa9");
}

TEST(JsonRecord, UuidFormsReadAsOneAndWriteHyphenated) {
    // Upper case, bare hex digits, braces and the urn:uuid: prefix are four spellings of the value
    // in kId.
    for (const std::string form :
         {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
          "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto text = minimal_entry();
        // Only the UUID inside the minimal text is swapped. The forms differ in length, which does
        // no harm here because no column is compared.
        text.replace(text.find(kId), kId.size(), form);
        auto entry = decode_stored<Entry>(text);
        ASSERT_TRUE(entry) << form << ": " << entry.error().text();
        EXPECT_EQ(entry->id.hyphenated(), kId);
        // The spelling of the input is not kept: the writer produces the lower-case hyphenated
        // form whichever one was read.
        EXPECT_NE(encode_compact(*entry)->find(kId), std::string::npos);
    }
}

TEST(JsonRecord, PathThatIsNotUtf8FailsToEncode) {
    Entry entry = sample_entry();
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 sequence, though a path can hold them.
    // Encoding returns an error in place of text; substituting other characters would make the
    // stored path name a different file.
    entry.path = "/tmp/\xff\xfe";
    auto text = encode_pretty(entry);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "path contains invalid UTF-8 characters");
}

// Goes from text to message in one call, so a fault can come from the text, the top-level tag or
// the body. Body faults are the ones without a position.
std::string frame_error(std::string_view text, Dialect dialect = Dialect::Message) {
    auto result = decode_message<Frame>(text, dialect);
    return result ? "<ok>" : result.error().text();
}

TEST(JsonMessage, TagMayStandAnywhereAndInArrayForm) {
    const Frame expected = Wrapped{Ping{"7"}};
    // The eight texts vary what must not change the result: a tag that comes last, array form at
    // either level, a nested tag given by index, unknown and repeated extra keys, an escaped key,
    // and whitespace around the value. With the tag last, the members before it have to be kept
    // until the alternative is known.
    for (const std::string_view text : {
             R"({"type":"request","request":{"type":"ping","request_id":"7"}})",
             R"({"request":{"request_id":"7","type":"ping"},"type":"request"})",
             R"({"type":"request","request":["ping","7"]})",
             R"(["request",["ping","7"]])",
             R"(["request",[0,"7"]])",
             R"({"type":"request","request":{"type":0,"request_id":"7","extra":[{"a":1}],"extra":null}})",
             R"({"type":"request","request":{"type":"ping","request\u005fid":"7"}})",
             " {\"type\":\"request\",\"request\":{\"type\":\"ping\",\"request_id\":\"7\"}} \n ",
         }) {
        auto frame = decode_message<Frame>(text, Dialect::Message);
        ASSERT_TRUE(frame) << text << ": " << frame.error().text();
        EXPECT_EQ(*frame, expected) << text;
    }
}

TEST(JsonMessage, RefusalsNamePositionsOnlyForTheTextAndTopLevelTag) {
    const std::string id = std::string(kId);
    // A top-level tag has to be a name, so 2 is refused by its type. One level down an index is
    // allowed: 4 fails for its range, while -1 is not an index at all and fails for its type.
    struct Case {
        std::string text;
        std::string error;
    };
    // The first fault in this order wins: the top-level tag as soon as it is read, then the syntax
    // of the rest of the value, then the body, then text after the value. The two cases ending in
    // " x" show the last step: with request_id present the stray byte is reported at column 63,
    // and without it the missing field comes first.
    const Case cases[] = {
        {"{}", "missing field `type` at line 1 column 2"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"({"type":"hello"})", "unknown variant `hello`, expected `auth` or `request` at line 1 column 15"},
        {"5", "invalid type: integer `5`, expected internally tagged enum Frame at line 1 column 1"},
        {"null", "invalid type: null, expected internally tagged enum Frame at line 1 column 4"},
        {R"({"type":2})", "invalid type: integer `2`, expected variant identifier at line 1 column 9"},
        {R"({"type":"request","type":"request"})", "duplicate field `type` at line 1 column 24"},
        // The tag is seen before later broken text, but after earlier broken text.
        {R"({"type":"hello", x)",
         "unknown variant `hello`, expected `auth` or `request` at line 1 column 15"},
        {R"({"a":x,"type":"hello"})", "expected value at line 1 column 6"},
        // A syntax fault anywhere comes before faults of the body.
        {R"({"type":"request","request":{"type":"ping"}, x)", "key must be a string at line 1 column 46"},
        {R"({"type":"request","request":{"type":"ping"}})", "missing field `request_id`"},
        {R"({"type":"request","request":{"type":4,"request_id":"1"}})",
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {R"({"type":"request","request":{"type":-1,"request_id":"1"}})",
         "invalid type: integer `-1`, expected variant identifier"},
        {R"({"type":"request","request":{"type":"ping","type":"ping","request_id":"1"}})",
         "duplicate field `type`"},
        {R"({"type":"request","request":{"type":"pong"}})",
         "unknown variant `pong`, expected one of `ping`, `get`, `exec`, `ack`"},
        {R"({"type":"request","request":null})",
         "invalid type: null, expected internally tagged enum Request"},
        {R"({"type":"request","request":[]})", "missing field `type`"},
        {R"(["request",["ping","7","8"]])", "invalid length 2, expected 1 element in sequence"},
        {R"(["request",["get","1"]])",
         "invalid length 1, expected struct variant Request::Get with 2 elements"},
        {R"(["request",["exec","1",")" + id + R"(","ls"]])",
         "invalid length 3, expected struct variant Request::Exec with 4 elements"},
        {R"(["request",["ack",1]])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"type":"request","request":{"type":"ack","note":1}})", "<ok>"},
        {R"({"type":"request","request":{"type":"get","request_id":"1","Box_id":")" + id + R"("}})",
         "missing field `box_id`"},
        {R"({"type":"request","request":{"type":"get","request_id":"1","box_id":5}})",
         "invalid type: integer `5`, expected a formatted UUID string"},
        {R"({"type":"request","request":{"type":"exec","request_id":"1","box_id":")" + id +
             R"(","command":"ls","timeout_ms":-1}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"request","request":{"type":"exec","request_id":"1","box_id":")" + id +
             R"(","command":"ls","timeout_ms":1.5}})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"type":"request","request":{"type":"exec","request_id":"1","box_id":")" + id +
             R"(","command":"ls","timeout_ms":null,"timeout_ms":5}})",
         "duplicate field `timeout_ms`"},
        {R"({"type":"request","request":{"type":"ping","request_id":"1"}} x)",
         "trailing characters at line 1 column 63"},
        {R"({"type":"request","request":{"type":"ping"}} x)", "missing field `request_id`"},
        {R"({"type":"auth","admin_uuid":")" + id + R"(","admin_token":"t"})", "<ok>"},
    };
    // Lengths in array form leave out the tag, so ["ping","7","8"] counts as 2 where 1 is
    // expected. A repeated timeout_ms is a duplicate even though its first value was null: what
    // counts is that the key was seen, not whether the optional holds a value.
    for (const auto& c : cases) EXPECT_EQ(frame_error(c.text), c.error) << c.text;
}

TEST(JsonMessage, GuestLinesMustBeObjects) {
    // Column 24 is the last byte of the text, so the array is read to its end before it is
    // refused.
    EXPECT_EQ(frame_error(R"(["request",["ping","7"]])", Dialect::GuestLine),
              "invalid type: sequence, expected internally tagged enum Frame at line 1 column 24");
    // The rule holds for the nested message too. There it is a fault of the body, so the text has
    // no position.
    EXPECT_EQ(frame_error(R"({"type":"request","request":["ping","7"]})", Dialect::GuestLine),
              "invalid type: sequence, expected internally tagged enum Request");
}

TEST(JsonMessage, WriterPutsTheTagFirstAndEveryOptional) {
    // The unset timeout_ms must still appear, as null, after the tag and the other keys in schema
    // order.
    const Frame frame = Wrapped{Exec{"1", *Uuid::parse(kId), "ls", std::nullopt}};
    auto text = encode_compact(frame);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"type":"request","request":{"type":"exec","request_id":"1","box_id":")" +
                         std::string(kId) + R"(","command":"ls","timeout_ms":null}})");
    // Reading the text back turns that null into an empty optional again, so the two frames
    // compare equal.
    auto back = decode_message<Frame>(*text, Dialect::Message);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, frame);
    EXPECT_EQ(*encode_compact(Frame{Wrapped{Ack{}}}), R"({"type":"request","request":{"type":"ack"}})");
}

}  // namespace
}  // namespace tavrok::host::json

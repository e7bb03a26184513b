/*
 * Checks how two workspace snapshots are turned into a list of changes, and how file nodes, read
 * results and changes are written to and read from JSON. Small builders make the nodes,
 * collect_file_map keys them by path, and diff_workspace_snapshots compares the resulting maps.
 * The JSON tests pin exact output text, then read values back by two routes: through a buffered
 * tree, whose errors carry no position, and directly from stored text, whose errors end in a line
 * and column. Refusals are compared as whole messages, so a change in wording or in the order of
 * checks shows up here.
 */
#include "host/records/file_records.hpp"

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace tavrok::host {
namespace {

using testing::message_outcome;
using testing::read_in_message;
using testing::stored_outcome;

using json::Dialect;

// The defaults make two calls with the same path compare equal, so a table row spells out just the
// field it wants to differ. Passing std::nullopt gives a file without a digest, which is distinct
// from one whose digest is the empty text.
FileNode file(std::string path, std::uint64_t size = 1, std::optional<std::string> digest = "d1") {
    return FileNode{std::move(path), FileKind::File, size, std::move(digest), std::nullopt};
}
// Size, digest and target are fixed here, so two directories built this way differ by path alone.
FileNode directory(std::string path) {
    return FileNode{std::move(path), FileKind::Directory, 0, std::nullopt, std::nullopt};
}
// The target is a plain string, so a link with no target at all has to be built as a FileNode by
// hand, as the "link target appears" row does.
FileNode symlink(std::string path, std::string target) {
    return FileNode{std::move(path), FileKind::Symlink, 0, std::nullopt, std::move(target)};
}

// Keeps the map's own iteration order, so comparing the result with a vector checks the ordering
// as well as the set of keys.
std::vector<std::string> keys(const SnapshotMap& map) {
    std::vector<std::string> out;
    for (const auto& [key, node] : map) out.push_back(key);
    return out;
}

// The keys are picked so that other orderings fail. '/' is 0x2f and '0' is 0x30, so "a/b" comes
// before "a0"; 'B' is 0x42 and sorts ahead of 'a' at 0x61. The last key starts with byte 0xc3,
// which as a signed char would be negative and come first.
TEST(CollectFileMap, OrdersByUnsignedPathBytesAndKeepsTheLastDuplicate) {
    EXPECT_TRUE(collect_file_map({}).empty());
    auto map =
        collect_file_map({file("a0"), file("a/b"), file("\xc3\xa9"), file("a", 1), file("B"), file("a", 2)});
    EXPECT_EQ(keys(map), (std::vector<std::string>{"B", "a", "a/b", "a0", "\xc3\xa9"}));
    // "a" was given with size 1 and later with size 2; the later node replaces the earlier one.
    EXPECT_EQ(map.at("a").size, 2u);
}

// A kind that differs yields a single TypeChanged, even when size and digest differ too: "p" goes
// from a file of size 1 with a digest to a directory of size 0 without one, and still gives one
// change. With equal kinds, a difference in size, digest or target gives Modified. Entries that
// are equal on both sides give nothing.
TEST(DiffWorkspaceSnapshots, ChangesPerPath) {
    struct Case {
        std::string_view name;
        std::vector<FileNode> before;
        std::vector<FileNode> after;
        std::vector<WorkspaceChange> expected;
    };
    // Expected changes are listed in key order, which is part of the contract since whole vectors
    // are compared. In the mixed row "B" is gone, "a" is new, "a/b" grows from size 1 to 9, "keep"
    // is equal and so absent, and the last path changes kind.
    const Case cases[] = {
        {"both empty", {}, {}, {}},
        {"all added, in key order, with their kinds",
         {},
         {symlink("l", "t"), file("a0"), directory("a"), file("a/b"), file("B")},
         {{"B", ChangeKind::Added, FileKind::File},
          {"a", ChangeKind::Added, FileKind::Directory},
          {"a/b", ChangeKind::Added, FileKind::File},
          {"a0", ChangeKind::Added, FileKind::File},
          {"l", ChangeKind::Added, FileKind::Symlink}}},
        {"all deleted, without a kind after",
         {file("x"), directory("d")},
         {},
         {{"d", ChangeKind::Deleted, std::nullopt}, {"x", ChangeKind::Deleted, std::nullopt}}},
        {"file becomes directory: one change, entries below it on their own",
         {file("p"), file("q")},
         {directory("p"), file("p/inner"), file("q")},
         {{"p", ChangeKind::TypeChanged, FileKind::Directory},
          {"p/inner", ChangeKind::Added, FileKind::File}}},
        {"digest from none to a text",
         {file("f", 1, std::nullopt)},
         {file("f", 1, "d")},
         {{"f", ChangeKind::Modified, FileKind::File}}},
        {"digest from a text to the empty text",
         {file("f", 1, "d")},
         {file("f", 1, "")},
         {{"f", ChangeKind::Modified, FileKind::File}}},
        {"size changes, digest equal",
         {file("f", 1)},
         {file("f", 2)},
         {{"f", ChangeKind::Modified, FileKind::File}}},
        {"link target changes",
         {symlink("l", "a")},
         {symlink("l", "b")},
         {{"l", ChangeKind::Modified, FileKind::Symlink}}},
        {"link target appears",
         {FileNode{"l", FileKind::Symlink, 0, std::nullopt, std::nullopt}},
         {symlink("l", "")},
         {{"l", ChangeKind::Modified, FileKind::Symlink}}},
        {"equal entries, options all none",
         {FileNode{"e", FileKind::File, 3, std::nullopt, std::nullopt}, directory("d")},
         {FileNode{"e", FileKind::File, 3, std::nullopt, std::nullopt}, directory("d")},
         {}},
        {"mixed, in byte order",
         {file("B"), file("a/b"), file("keep"), file("\xc3\xa9")},
         {file("a"), file("a/b", 9), file("keep"), directory("\xc3\xa9")},
         {{"B", ChangeKind::Deleted, std::nullopt},
          {"a", ChangeKind::Added, FileKind::File},
          {"a/b", ChangeKind::Modified, FileKind::File},
          {"\xc3\xa9", ChangeKind::TypeChanged, FileKind::Directory}}},
    };
    for (const auto& c : cases) {
        // Both sides pass through collect_file_map, so the order in which a row lists its nodes
        // has no effect on the result.
        const SnapshotMap before = collect_file_map(c.before);
        const SnapshotMap after = collect_file_map(c.after);
        EXPECT_EQ(diff_workspace_snapshots(before, after), c.expected) << c.name;
        // The inputs are left as they were.
        EXPECT_EQ(before, collect_file_map(c.before)) << c.name;
        EXPECT_EQ(after, collect_file_map(c.after)) << c.name;
    }
}

// The maps are built directly because collect_file_map would file the second node under "other".
// The change is reported under the map key "k", not under the path stored in the node.
TEST(DiffWorkspaceSnapshots, EntryWhosePathFieldDiffersFromItsKeyIsModified) {
    SnapshotMap before{{"k", file("k")}};
    SnapshotMap after{{"k", file("other")}};
    EXPECT_EQ(diff_workspace_snapshots(before, after),
              (std::vector<WorkspaceChange>{{"k", ChangeKind::Modified, FileKind::File}}));
}

TEST(FileRecordsJson, WritesCompactFormsExactly) {
    // File content is written as an array of byte values, so no content becomes an empty array
    // rather than null.
    EXPECT_EQ(*json::encode_compact(ReadFileResult{"/w/a", {}, false}),
              R"({"path":"/w/a","data":[],"truncated":false})");
    EXPECT_EQ(*json::encode_compact(ReadFileResult{"/w/hi", {'h', 'i'}, true}),
              R"({"path":"/w/hi","data":[104,105],"truncated":true})");
    EXPECT_EQ(*json::encode_compact(FileNode{"a\tb\x01/\xc3\xa9", FileKind::Symlink, 7, std::nullopt, "t"}),
              "{\"path\":\"a\\tb\\u0001/"
              "\xc3\xa9\",\"kind\":\"symlink\",\"size\":7,\"digest\":null,\"target\":\"t\"}");
    // An absent kind is written as an explicit null; the key itself stays in the output.
    EXPECT_EQ(*json::encode_compact(WorkspaceChange{"gone", ChangeKind::Deleted, std::nullopt}),
              R"({"path":"gone","kind":"deleted","kind_after":null})");
    EXPECT_EQ(*json::encode_compact(WorkspaceChange{"t", ChangeKind::TypeChanged, FileKind::Directory}),
              R"({"path":"t","kind":"type_changed","kind_after":"directory"})");
}

// Pins the two-space indent, the space after each colon and the absence of a newline after the
// closing brace.
TEST(FileRecordsJson, PrettyChangeHasOneKeyPerLine) {
    EXPECT_EQ(*json::encode_pretty(WorkspaceChange{"src/main.rs", ChangeKind::Modified, FileKind::File}),
              "{\n  \"path\": \"src/main.rs\",\n  \"kind\": \"modified\",\n  \"kind_after\": \"file\"\n}");
}

TEST(FileRecordsJson, RoundTripsInEveryLayoutAndDialect) {
    // Between them the nodes cover a digest without a target, a target without a digest, and
    // neither.
    const FileNode nodes[] = {file("a", 5, "sha:1"), symlink("l", "../t"),
                              FileNode{"d", FileKind::Directory, 0, std::nullopt, std::nullopt}};
    // 0 and 255 are the two ends of the byte range, next to the empty array.
    const ReadFileResult reads[] = {{"/r", {}, false}, {"/r", {0, 104, 255}, true}};
    const WorkspaceChange changes[] = {{"x", ChangeKind::Deleted, std::nullopt},
                                       {"y", ChangeKind::Added, FileKind::Symlink}};
    for (const auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
        // The dialect matters just to the message reader; decode_stored takes none, so its checks
        // run again with the same text for the second dialect.
        for (const auto dialect : {Dialect::Message, Dialect::GuestLine}) {
            for (const auto& node : nodes) {
                EXPECT_EQ(read_in_message<FileNode>(*json::encode(node, layout), dialect), node);
                EXPECT_EQ(json::decode_stored<FileNode>(*json::encode(node, layout)), node);
            }
            for (const auto& read : reads) {
                EXPECT_EQ(read_in_message<ReadFileResult>(*json::encode(read, layout), dialect), read);
            }
            for (const auto& change : changes) {
                EXPECT_EQ(read_in_message<WorkspaceChange>(*json::encode(change, layout), dialect), change);
                EXPECT_EQ(json::decode_stored<WorkspaceChange>(*json::encode(change, layout)), change);
            }
        }
    }
}

TEST(FileRecordsJson, OptionalKeysMayBeLeftOut) {
    // A missing kind_after reads as none, the same as null. Encoding the value again adds the
    // null, so text that left the key out does not come back byte for byte.
    auto change = json::decode_stored<WorkspaceChange>(R"({"path":"gone","kind":"deleted"})");
    ASSERT_TRUE(change) << change.error().text();
    EXPECT_EQ(*change, (WorkspaceChange{"gone", ChangeKind::Deleted, std::nullopt}));
    EXPECT_EQ(*json::encode_compact(*change), R"({"path":"gone","kind":"deleted","kind_after":null})");

    // Keys may come in any order, and a kind may also be written as an object with one key whose
    // value is null.
    auto node = read_in_message<FileNode>(R"({"size":3,"kind":{"file":null},"path":"p"})");
    ASSERT_TRUE(node) << node.error().text();
    EXPECT_EQ(*node, (FileNode{"p", FileKind::File, 3, std::nullopt, std::nullopt}));

    // The unknown key "x" is skipped instead of refused. 104 and 105 are the character codes of
    // 'h' and 'i'.
    auto read =
        read_in_message<ReadFileResult>(R"({"path":"p","data":[104, 105],"truncated":false,"x":"y"})");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->data, (std::vector<std::uint8_t>{'h', 'i'}));
}

TEST(FileRecordsJson, MessageRefusals) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // When several keys are missing the first declared one is named: {"size":1} lacks both path
    // and kind, and the message names path. The array form needs all five elements, so four are
    // refused although the absent fifth, the target, could be left out of an object.
    const Case file_nodes[] = {
        {R"({"path":"p","kind":"file"})", "missing field `size`"},
        {R"({"size":1})", "missing field `path`"},
        {R"({"path":"p","size":1})", "missing field `kind`"},
        {R"({"path":"p","kind":"socket","size":1})",
         "unknown variant `socket`, expected one of `file`, `directory`, `symlink`"},
        {R"({"path":"p","path":"p","kind":"file","size":1})", "duplicate field `path`"},
        {R"(["p","file",1,null])", "invalid length 4, expected struct FileNode with 5 elements"},
        {R"("p")", "invalid type: string \"p\", expected struct FileNode"},
    };
    for (const auto& c : file_nodes) EXPECT_EQ(message_outcome<FileNode>(c.text), c.error) << c.text;

    // 256 and -1 lie just outside the u8 range on either side. Data must be an array of integers,
    // so text is refused both as an element and in place of the whole array.
    const Case reads[] = {
        {R"({"path":"p","data":[256],"truncated":false})", "invalid value: integer `256`, expected u8"},
        {R"({"path":"p","data":[-1],"truncated":false})", "invalid value: integer `-1`, expected u8"},
        {R"({"path":"p","data":["a"],"truncated":false})", "invalid type: string \"a\", expected u8"},
        {R"({"path":"p","data":"hi","truncated":false})", "invalid type: string \"hi\", expected a sequence"},
        {R"({"path":"p","truncated":false})", "missing field `data`"},
        {R"({"path":"p","data":[]})", "missing field `truncated`"},
        {R"(["p",[]])", "invalid length 2, expected struct ReadFileResult with 3 elements"},
    };
    for (const auto& c : reads) EXPECT_EQ(message_outcome<ReadFileResult>(c.text), c.error) << c.text;

    // kind_after may be absent or null, but an unknown name in it is an error and does not fall
    // back to none.
    const Case changes[] = {
        {R"({"path":"p","kind":"added","kind_after":"socket"})",
         "unknown variant `socket`, expected one of `file`, `directory`, `symlink`"},
        {R"({"path":"p","kind":"renamed"})",
         "unknown variant `renamed`, expected one of `added`, `modified`, `deleted`, `type_changed`"},
        {R"({"kind":"added"})", "missing field `path`"},
        {R"({"path":"p","kind_after":null})", "missing field `kind`"},
        {R"(["p","deleted"])", "invalid length 2, expected struct WorkspaceChange with 3 elements"},
    };
    for (const auto& c : changes) EXPECT_EQ(message_outcome<WorkspaceChange>(c.text), c.error) << c.text;
}

TEST(FileRecordsJson, StoredChangeRefusalsArePositioned) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Columns count from 1 and point at where reading stopped. The missing kind is noticed at the
    // closing brace, column 12, and the unknown kind at the closing quote of "socket", column 48.
    // With a fourth array element the error falls on that element at column 19, just after the
    // comma at 18.
    const Case cases[] = {
        {R"({"path":"p"})", "missing field `kind` at line 1 column 12"},
        {R"({"path":"p","kind":"added","kind_after":"socket"})",
         "unknown variant `socket`, expected one of `file`, `directory`, `symlink` at line 1 column 48"},
        {R"(["p","added"])",
         "invalid length 2, expected struct WorkspaceChange with 3 elements at line 1 column 13"},
        {R"(["p","added",null,null])", "trailing characters at line 1 column 19"},
    };
    for (const auto& c : cases) EXPECT_EQ(stored_outcome<WorkspaceChange>(c.text), c.error) << c.text;
}

// The array has all five elements, so its length cannot be the cause of the refusal: this dialect
// turns down the array form itself.
TEST(FileRecordsJson, GuestLinesTakeObjectsOnly) {
    EXPECT_EQ(read_in_message<FileNode>(R"(["p","file",1,null,null])", Dialect::GuestLine).error().text(),
              "invalid type: sequence, expected struct FileNode");
}

}  // namespace
}  // namespace tavrok::host

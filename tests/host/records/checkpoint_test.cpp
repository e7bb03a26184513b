/*
 * Pins the JSON text and error wording of checkpoint records, summaries, lineage heads and restore
 * modes. Two fixed records feed both the exact-text checks and the round trips, while tables pair
 * input text with an expected value or message. Input is read either as a stored file or as a
 * message; the two agree on objects with absent or extra keys but differ on error positions and on
 * arrays of the wrong length. The tests share no mutable state, so their order does not matter.
 */
#include "host/records/checkpoint.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "record_test_support.hpp"

namespace tavrok::host {
namespace {

using testing::message_outcome;
using testing::read_in_message;
using testing::stored_outcome;

using json::Dialect;

// Metadata is given as b then a, while the expected texts hold a before b, so the written order
// must not follow this list. The two changes cover a kind_after that is set and one that is null.
WorkspaceCheckpointRecord sample_record() {
    WorkspaceCheckpointRecord record;
    record.summary = {"4a1f0c8e-2b3d-4e5f-8a9b-0c1d2e3f4a5b",
                      "67e55044-10b1-426f-9247-bb680e5fe0c8",
                      "baseline",
                      {{"b", "2"}, {"a", "1"}},
                      1700000000000};
    record.source_checkpoint_id = std::nullopt;
    record.changes = {{"a", ChangeKind::Added, FileKind::File}, {"b", ChangeKind::Deleted, std::nullopt}};
    return record;
}

// The counterpart of sample_record: between them, the two give name and source_checkpoint_id both
// a value and a null, and show metadata and changes both filled and empty.
WorkspaceCheckpointRecord bare_record() {
    WorkspaceCheckpointRecord record;
    record.summary = {"c", "w", std::nullopt, {}, 0};
    record.source_checkpoint_id = "p";
    return record;
}

// Two spaces per level, one space after each colon and no newline after the last brace. The whole
// string is compared, so a change in any of these fails the test.
constexpr std::string_view kSamplePretty = R"({
  "summary": {
    "checkpoint_id": "4a1f0c8e-2b3d-4e5f-8a9b-0c1d2e3f4a5b",
    "workspace_id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
    "name": "baseline",
    "metadata": {
      "a": "1",
      "b": "2"
    },
    "created_at_ms": 1700000000000
  },
  "source_checkpoint_id": null,
  "changes": [
    {
      "path": "a",
      "kind": "added",
      "kind_after": "file"
    },
    {
      "path": "b",
      "kind": "deleted",
      "kind_after": null
    }
  ]
})";

TEST(CheckpointJson, WritesRecordFilesExactly) {
    EXPECT_EQ(*json::encode_pretty(sample_record()), kSamplePretty);
    // Empty containers stay on the line of their key as {} and [], and an absent name is written
    // as null rather than left out.
    EXPECT_EQ(*json::encode_pretty(bare_record()),
              "{\n  \"summary\": {\n    \"checkpoint_id\": \"c\",\n    \"workspace_id\": \"w\",\n    "
              "\"name\": null,\n"
              "    \"metadata\": {},\n    \"created_at_ms\": 0\n  },\n  \"source_checkpoint_id\": \"p\",\n"
              "  \"changes\": []\n}");
    EXPECT_EQ(
        *json::encode_compact(sample_record()),
        R"({"summary":{"checkpoint_id":"4a1f0c8e-2b3d-4e5f-8a9b-0c1d2e3f4a5b",)"
        R"("workspace_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"baseline","metadata":{"a":"1","b":"2"},)"
        R"("created_at_ms":1700000000000},"source_checkpoint_id":null,)"
        R"("changes":[{"path":"a","kind":"added","kind_after":"file"},{"path":"b","kind":"deleted","kind_after":null}]})");
}

TEST(CheckpointJson, NoneHeadIsThirtyTwoBytes) {
    const auto text = json::encode_pretty(WorkspaceLineageHead{});
    EXPECT_EQ(*text, "{\n  \"head_checkpoint_id\": null\n}");
    EXPECT_EQ(text->size(), 32u);
    EXPECT_EQ(*json::encode_pretty(WorkspaceLineageHead{"c1"}), "{\n  \"head_checkpoint_id\": \"c1\"\n}");
}

TEST(CheckpointJson, RoundTripsInEveryLayoutAndDialect) {
    for (const auto& record : {sample_record(), bare_record()}) {
        for (const auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
            const auto text = *json::encode(record, layout);
            auto stored = decode_checkpoint_record(text);
            ASSERT_TRUE(stored) << stored.error().text();
            EXPECT_EQ(*stored, record);
            // Comparing values shows that reading loses nothing; encoding the result again shows
            // that the text itself is stable in the layout it came from.
            EXPECT_EQ(*json::encode(*stored, layout), text);
            EXPECT_EQ(read_in_message<WorkspaceCheckpointRecord>(text), record);
        }
    }
    for (const auto& head : {WorkspaceLineageHead{}, WorkspaceLineageHead{"c1"}}) {
        EXPECT_EQ(decode_lineage_head(*json::encode_pretty(head)), head);
        EXPECT_EQ(read_in_message<WorkspaceLineageHead>(*json::encode_compact(head)), head);
    }
}

// An absent key counts as none, but an absent array position does not: [null] is accepted here,
// while StoredRefusals expects a length error for [].
TEST(CheckpointJson, HeadFormsThatReadAsNone) {
    for (const std::string_view text :
         {"{}", R"({"head_checkpoint_id":null})", R"({"other":[1]})", "[null]"}) {
        auto head = decode_lineage_head(text);
        ASSERT_TRUE(head) << text << ": " << head.error().text();
        EXPECT_EQ(*head, WorkspaceLineageHead{}) << text;
    }
}

// Both readers must give the same value for each text, and writing that value gives one normal
// form: fixed key order, unknown keys gone, an absent name as null and absent metadata as {}.
TEST(CheckpointJson, SummaryDefaultsAndNormalisation) {
    struct Case {
        std::string_view text;
        WorkspaceCheckpointSummary expected;
        std::string_view compact;
    };
    // Inside metadata a repeated key keeps its later value, so k with "1" then "2" leaves "2"; a
    // repeated field of the summary itself is refused in StoredRefusals. The third row carries the
    // largest u64, which a double could not hold exactly.
    const Case cases[] = {
        {R"({"checkpoint_id":"c","workspace_id":"w","created_at_ms":1})",
         {"c", "w", std::nullopt, {}, 1},
         R"({"checkpoint_id":"c","workspace_id":"w","name":null,"metadata":{},"created_at_ms":1})"},
        {R"({"checkpoint_id":"c","workspace_id":"w","name":null,"metadata":{},"created_at_ms":1,"extra":{"x":1}})",
         {"c", "w", std::nullopt, {}, 1},
         R"({"checkpoint_id":"c","workspace_id":"w","name":null,"metadata":{},"created_at_ms":1})"},
        {R"({"created_at_ms":18446744073709551615,"metadata":{"b":"2","a":"1"},"workspace_id":"w","checkpoint_id":"c"})",
         {"c", "w", std::nullopt, {{"a", "1"}, {"b", "2"}}, std::numeric_limits<std::uint64_t>::max()},
         R"({"checkpoint_id":"c","workspace_id":"w","name":null,"metadata":{"a":"1","b":"2"},)"
         R"("created_at_ms":18446744073709551615})"},
        {R"({"checkpoint_id":"c","workspace_id":"w","metadata":{"k":"1","k":"2"},"created_at_ms":1})",
         {"c", "w", std::nullopt, {{"k", "2"}}, 1},
         R"({"checkpoint_id":"c","workspace_id":"w","name":null,"metadata":{"k":"2"},"created_at_ms":1})"},
    };
    for (const auto& c : cases) {
        for (const auto dialect : {Dialect::StoredFile, Dialect::Message}) {
            auto summary = dialect == Dialect::StoredFile
                               ? json::decode_stored<WorkspaceCheckpointSummary>(c.text)
                               : read_in_message<WorkspaceCheckpointSummary>(c.text);
            ASSERT_TRUE(summary) << c.text << ": " << summary.error().text();
            EXPECT_EQ(*summary, c.expected) << c.text;
            EXPECT_EQ(*json::encode_compact(*summary), c.compact);
        }
    }
}

// Columns count from 1 and mark where reading stopped, not where the bad field starts. In the
// first row two fields with their commas fill columns 1 to 40, the metadata key and colon 41 to 51
// and null 52 to 55, hence 55. A missing field is reported at the closing brace, a duplicate at
// the closing quote of the second key.
TEST(CheckpointJson, StoredRefusals) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // If several fields are missing, the first in written order is named: the third row lacks
    // created_at_ms as well, but the error is about workspace_id.
    const Case summaries[] = {
        {R"({"checkpoint_id":"c","workspace_id":"w","metadata":null,"created_at_ms":1})",
         "invalid type: null, expected a map at line 1 column 55"},
        {R"({"checkpoint_id":"c","workspace_id":"w","metadata":{"k":1},"created_at_ms":1})",
         "invalid type: integer `1`, expected a string at line 1 column 57"},
        {R"({"checkpoint_id":"c","name":"n"})", "missing field `workspace_id` at line 1 column 32"},
        {R"({"checkpoint_id":null,"workspace_id":"w","created_at_ms":1})",
         "invalid type: null, expected a string at line 1 column 21"},
        {R"({"checkpoint_id":"c","workspace_id":"w","created_at_ms":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 58"},
        {R"({"checkpoint_id":"c","workspace_id":"w","created_at_ms":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 59"},
        {R"({"checkpoint_id":"c","workspace_id":"w","created_at_ms":1,"created_at_ms":1})",
         "duplicate field `created_at_ms` at line 1 column 73"},
        // A stored array needs every position; only a message lets metadata default.
        {R"(["c","w",null])",
         "invalid length 3, expected struct WorkspaceCheckpointSummary with 5 elements at line 1 column 14"},
        {R"(["c","w",null,{},1,2])", "trailing characters at line 1 column 20"},
        {"5", "invalid type: integer `5`, expected struct WorkspaceCheckpointSummary at line 1 column 1"},
    };
    for (const auto& c : summaries)
        EXPECT_EQ(stored_outcome<WorkspaceCheckpointSummary>(c.text), c.error) << c.text;

    // This fragment has 68 characters, so after an opening brace it ends at column 69. With null
    // changes, the comma, key and colon fill 70 to 80 and null ends at 84.
    const std::string summary = R"("summary":{"checkpoint_id":"c","workspace_id":"w","created_at_ms":1})";
    const std::string records[][2] = {
        {"{" + summary + R"(,"source_checkpoint_id":null})", "missing field `changes` at line 1 column 98"},
        {R"({"source_checkpoint_id":null,"changes":[]})", "missing field `summary` at line 1 column 42"},
        {"{" + summary + R"(,"changes":null})",
         "invalid type: null, expected a sequence at line 1 column 84"},
        {R"({"summary":null,"changes":[]})",
         "invalid type: null, expected struct WorkspaceCheckpointSummary at line 1 column 15"},
        {"{" + summary + R"(,"changes":[{"path":"a","kind":"added"},{"path":"b"}]})",
         "missing field `kind` at line 1 column 121"},
        {"[]",
         "invalid length 0, expected struct WorkspaceCheckpointRecord with 3 elements at line 1 column 2"},
        {"{" + summary + R"(,"changes":[]}{})", "trailing characters at line 1 column 84"},
    };
    for (const auto& c : records) EXPECT_EQ(stored_outcome<WorkspaceCheckpointRecord>(c[0]), c[1]) << c[0];

    EXPECT_EQ(stored_outcome<WorkspaceLineageHead>("[]"),
              "invalid length 0, expected struct WorkspaceLineageHead with 1 element at line 1 column 2");
    EXPECT_EQ(stored_outcome<WorkspaceLineageHead>(R"({"head_checkpoint_id":7})"),
              "invalid type: integer `7`, expected a string at line 1 column 23");
    EXPECT_EQ(stored_outcome<WorkspaceLineageHead>(R"("c1")"),
              "invalid type: string \"c1\", expected struct WorkspaceLineageHead at line 1 column 4");
}

// Messages report no line or column and count arrays differently. Three elements give length 4,
// because metadata's default fills the fourth position before created_at_ms is found missing. Six
// elements give length 6, where a stored file reports trailing characters at the sixth.
TEST(CheckpointJson, MessageRefusals) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case summaries[] = {
        {R"({"checkpoint_id":"c","workspace_id":"w","metadata":null,"created_at_ms":1})",
         "invalid type: null, expected a map"},
        {R"(["c","w",null])", "invalid length 4, expected struct WorkspaceCheckpointSummary with 5 elements"},
        {R"(["c","w",null,{}])",
         "invalid length 4, expected struct WorkspaceCheckpointSummary with 5 elements"},
        {R"(["c","w",null,{},1,2])", "invalid length 6, expected 5 elements in sequence"},
    };
    for (const auto& c : summaries)
        EXPECT_EQ(message_outcome<WorkspaceCheckpointSummary>(c.text), c.error) << c.text;

    const std::string summary = R"("summary":{"checkpoint_id":"c","workspace_id":"w","created_at_ms":1})";
    EXPECT_EQ(message_outcome<WorkspaceCheckpointRecord>(
                  "{" + summary +
                  R"(,"changes":[{"path":"a","kind":"added"},{"path":"b","kind":"added"},{"path":"c"}]})"),
              "missing field `kind`");
    EXPECT_EQ(message_outcome<WorkspaceCheckpointRecord>(R"({"changes":[]})"), "missing field `summary`");
}

// The default for metadata does not make the short array readable: created_at_ms comes after it
// and must be present.
TEST(CheckpointJson, MetadataCanDefaultInAMessageArray) {
    auto summary = read_in_message<WorkspaceCheckpointSummary>(R"(["c","w","n"])");
    EXPECT_EQ(summary.error().text(),
              "invalid length 4, expected struct WorkspaceCheckpointSummary with 5 elements");
    auto full = read_in_message<WorkspaceCheckpointSummary>(R"(["c","w","n",{"x":"y"},9])");
    ASSERT_TRUE(full) << full.error().text();
    // The outer parentheses stop the macro from splitting its arguments at the commas, since the
    // preprocessor does not group by braces.
    EXPECT_EQ(*full, (WorkspaceCheckpointSummary{"c", "w", "n", {{"x", "y"}}, 9}));
}

// Tags match by exact case. For refused tags only the list of accepted names is checked, so the
// rest of the message may change freely.
TEST(RestoreModeJson, TagsAreExact) {
    EXPECT_EQ(json::decode_stored<RestoreMode>(R"("rollback")"), RestoreMode::Rollback);
    EXPECT_EQ(json::decode_stored<RestoreMode>(R"("replace")"), RestoreMode::Replace);
    for (const std::string_view text : {R"("Rollback")", R"("REPLACE")"}) {
        auto mode = json::decode_stored<RestoreMode>(text);
        ASSERT_FALSE(mode) << text;
        EXPECT_NE(mode.error().message.find("expected `rollback` or `replace`"), std::string::npos) << text;
    }
    EXPECT_EQ(*json::encode_compact(RestoreMode::Replace), R"("replace")");
}

}  // namespace
}  // namespace tavrok::host

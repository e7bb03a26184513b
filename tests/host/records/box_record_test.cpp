/*
 * Pins down the JSON text of box records, settings, usage and single setting values, byte for byte
 * when written and message for message when refused. The builders at the top make a full and a
 * minimal record with matching texts, and the tests compare encoder and decoder against them.
 * Texts are read in two ways: as stored text, whose refusals end in a line and column, and as
 * message bodies, whose refusals have no position and which accept a status form that stored text
 * does not.
 */
#include "host/records/box_record.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "record_test_support.hpp"

namespace tavrok::host {
namespace {

using testing::message_outcome;
using testing::read_in_message;
using testing::stored_outcome;

using json::Dialect;

// The expected texts and the tables repeat this id as literal text, so changing it here means
// changing them too, and an id of another length would shift the expected columns.
constexpr std::string_view kBoxId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kSandboxId = "0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08";

using testing::uuid;

BoxSettings sample_settings() {
    // Pairs are current then max, for CPU cores, memory, file system size, processes and network.
    // The two differ in each pair, so a reader or writer that swapped them would not pass.
    return BoxSettings{{2, 8}, {512, 800}, {640, 900}, {256, 512}, {false, true}};
}

// Sets ten of the eleven fields; last_stop_at_ms stays unset so that the full texts also show a
// null. The quote and the tab in last_error exercise escaping.
BoxRecord full_record() {
    BoxRecord record;
    record.box_id = uuid(kBoxId);
    record.name = "dev box";
    record.status = BoxStatus::Running;
    record.settings = sample_settings();
    record.runtime_usage = BoxRuntimeUsage{250, 300, 12, 7};
    record.workspace_path = "/state/workspaces/67e55044-10b1-426f-9247-bb680e5fe0c8/workspace.raw";
    record.active_sandbox_id = uuid(kSandboxId);
    record.created_at_ms = 1700000000000;
    record.last_start_at_ms = 1700000001000;
    record.last_error = "boot \"failed\"\tagain";
    return record;
}

BoxRecord minimal_record() {
    BoxRecord record;
    record.box_id = uuid(kBoxId);
    record.status = BoxStatus::Created;
    record.workspace_path = "/w";
    record.created_at_ms = 1;
    return record;
}

// The record's four required keys, with `extra` members appended.
std::string required_keys(std::string_view extra = "") {
    // The closing brace is added last, so `extra` has to bring its own leading comma, as in
    // `,"name":null`. The last required value sits at column 107, so the key of an extra member
    // starts at column 109.
    return std::string(
               R"({"box_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":"created","workspace_path":"/w",)"
               R"("created_at_ms":1)") +
           std::string(extra) + "}";
}

// A BoxSettings text whose fields are the given members, each completed from the sample.
std::string settings_with(std::string_view cpu_cores,
                          std::string_view fs_size_mib = R"({"current":640,"max":900})") {
    // Both parameters are spliced in as raw JSON, unquoted, so a test can pass an object, an array
    // or a value of the wrong type. One goes to a 32-bit setting and the other to the 64-bit one.
    // The cpu_cores text starts at column 14, right after `{"cpu_cores":`, and many expected
    // columns follow from that.
    return std::string(R"({"cpu_cores":)") + std::string(cpu_cores) +
           R"(,"memory_mb":{"current":512,"max":800},)" + R"("fs_size_mib":)" + std::string(fs_size_mib) +
           R"(,"max_processes":{"current":256,"max":512},"network_enabled":{"current":false,"max":true}})";
}

// The comparison is on text, so the order of the keys counts. In these raw strings the backslashes
// belong to the JSON: the tab in last_error is written as a backslash and a t.
constexpr std::string_view kFullCompact =
    R"({"box_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"dev box","status":"running",)"
    R"("settings":{"cpu_cores":{"current":2,"max":8},"memory_mb":{"current":512,"max":800},)"
    R"("fs_size_mib":{"current":640,"max":900},"max_processes":{"current":256,"max":512},)"
    R"("network_enabled":{"current":false,"max":true}},)"
    R"("runtime_usage":{"cpu_millicores":250,"memory_used_mib":300,"fs_used_mib":12,"process_count":7},)"
    R"("workspace_path":"/state/workspaces/67e55044-10b1-426f-9247-bb680e5fe0c8/workspace.raw",)"
    R"("active_sandbox_id":"0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08","created_at_ms":1700000000000,)"
    R"("last_start_at_ms":1700000001000,"last_stop_at_ms":null,"last_error":"boot \"failed\"\tagain"})";

// Line breaks and the two-blank indents inside the raw string are compared too, so the literal
// must not be reindented, and no line feed follows the last brace.
constexpr std::string_view kFullPretty = R"({
  "box_id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
  "name": "dev box",
  "status": "running",
  "settings": {
    "cpu_cores": {
      "current": 2,
      "max": 8
    },
    "memory_mb": {
      "current": 512,
      "max": 800
    },
    "fs_size_mib": {
      "current": 640,
      "max": 900
    },
    "max_processes": {
      "current": 256,
      "max": 512
    },
    "network_enabled": {
      "current": false,
      "max": true
    }
  },
  "runtime_usage": {
    "cpu_millicores": 250,
    "memory_used_mib": 300,
    "fs_used_mib": 12,
    "process_count": 7
  },
  "workspace_path": "/state/workspaces/67e55044-10b1-426f-9247-bb680e5fe0c8/workspace.raw",
  "active_sandbox_id": "0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08",
  "created_at_ms": 1700000000000,
  "last_start_at_ms": 1700000001000,
  "last_stop_at_ms": null,
  "last_error": "boot \"failed\"\tagain"
})";

TEST(BoxRecordJson, WritesBothLayoutsExactly) {
    EXPECT_EQ(*encode_box_record(full_record(), json::Layout::Compact), kFullCompact);
    EXPECT_EQ(*encode_box_record(full_record(), json::Layout::Pretty), kFullPretty);
}

TEST(BoxRecordJson, RoundTripsInEveryLayoutAndDialect) {
    for (const BoxRecord& record : {full_record(), minimal_record()}) {
        for (const auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
            auto text = encode_box_record(record, layout);
            ASSERT_TRUE(text);
            auto stored = decode_box_record(*text);
            ASSERT_TRUE(stored) << stored.error().text();
            EXPECT_EQ(*stored, record);
            auto message = read_in_message<BoxRecord>(*text);
            ASSERT_TRUE(message) << message.error().text();
            EXPECT_EQ(*message, record);
        }
    }
}

TEST(BoxRecordJson, RequiredKeysAloneDecodeAndWriteBackAllElevenKeys) {
    // Absent keys and null both read as unset, but unset is written as null. A stored record with
    // four keys therefore grows to eleven the next time it is written, while the record itself
    // stays equal.
    auto record = decode_box_record(required_keys());
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(*record, minimal_record());
    EXPECT_EQ(
        *encode_box_record(*record, json::Layout::Compact),
        R"({"box_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":null,"status":"created","settings":null,)"
        R"("runtime_usage":null,"workspace_path":"/w","active_sandbox_id":null,"created_at_ms":1,)"
        R"("last_start_at_ms":null,"last_stop_at_ms":null,"last_error":null})");
}

TEST(BoxRecordJson, StoredFormsThatReadAsTheMinimalRecord) {
    const std::string null_options =
        R"(,"name":null,"settings":null,"runtime_usage":null,"active_sandbox_id":null,)"
        R"("last_start_at_ms":null,"last_stop_at_ms":null,"last_error":null)";
    // The accepted spellings are wider than the one the writer produces. A repeated key is let
    // through here because it is unknown; a known key given twice is refused, as the tables of
    // refusals show.
    const std::string cases[] = {
        required_keys(null_options),
        // Unknown keys with any value, one of them twice, are skipped.
        required_keys(R"(,"updated_at_ms":5,"extra":{"a":[1,2]},"extra":{"a":[1,2]})"),
        // Keys in another order.
        R"({"created_at_ms":1,"workspace_path":"/w","status":"created","box_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
        // The one-key object form of a status.
        R"({"box_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":{"created":null},"workspace_path":"/w","created_at_ms":1})",
        // Every UUID form, either case.
        R"({"box_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","status":"created","workspace_path":"/w","created_at_ms":1})",
        R"({"box_id":"67e5504410b1426f9247bb680e5fe0c8","status":"created","workspace_path":"/w","created_at_ms":1})",
        R"({"box_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","status":"created","workspace_path":"/w","created_at_ms":1})",
        R"({"box_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","status":"created","workspace_path":"/w","created_at_ms":1})",
        // The array form: all eleven values in key order.
        R"(["67e55044-10b1-426f-9247-bb680e5fe0c8",null,"created",null,null,"/w",null,1,null,null,null])",
        // White space after the value.
        required_keys() + "\n  \r\t",
    };
    for (const auto& text : cases) {
        auto record = decode_box_record(text);
        ASSERT_TRUE(record) << text << ": " << record.error().text();
        EXPECT_EQ(*record, minimal_record()) << text;
        // Comparing the written text as well shows that the input's spelling is not carried along:
        // an upper-case, braced or urn id comes out lower-case and hyphenated.
        EXPECT_EQ(*encode_box_record(*record, json::Layout::Compact),
                  *encode_box_record(minimal_record(), json::Layout::Compact));
    }
}

TEST(BoxRecordJson, LargestTimeAndStoppedStatusRead) {
    // The status is stopped but the text has no last_stop_at_ms, and it still decodes: the reader
    // does not demand that the two agree.
    auto record = decode_box_record(
        R"({"box_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":{"stopped":null},"workspace_path":"/w",)"
        R"("created_at_ms":18446744073709551615})");
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->status, BoxStatus::Stopped);
    // 18446744073709551615 is 2^64 - 1. A reader that went through a double would round it to 2^64
    // and miss this value.
    EXPECT_EQ(record->created_at_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST(BoxRecordJson, StoredRefusalsCarryTheirPosition) {
    // The member is 47 bytes long, so after an opening brace it ends at column 48. A comma takes
    // column 49 and the next key starts at 50, as in the case that repeats `box_id`, where the
    // second key's closing quote is column 57.
    const std::string id = R"("box_id":"67e55044-10b1-426f-9247-bb680e5fe0c8")";
    // A null status is refused at its first byte, column 59, and not at its end as a null box_id
    // is. In the object form the value has to be null, so the `{` at column 70 is already an
    // error.
    struct Case {
        std::string text;
        std::string_view error;
    };
    // Columns count from 1. A value of the wrong type is mostly reported at its last byte: null
    // for box_id fills columns 11 to 14 and is reported at 14. A missing field is reported at the
    // closing brace, since only there is it known to be missing. A repeated field is reported at
    // the end of its second key, before the value is read.
    const Case cases[] = {
        {R"({"workspace_path":"/w","created_at_ms":1})", "missing field `box_id` at line 1 column 41"},
        {"{" + id + R"(,"status":"created","workspace_path":"/w"})",
         "missing field `created_at_ms` at line 1 column 90"},
        {"{" + id + R"(,"status":"created","status":"created","workspace_path":"/w","created_at_ms":1})",
         "duplicate field `status` at line 1 column 76"},
        {"{" + id + "," + id + R"(,"status":"created","workspace_path":"/w","created_at_ms":1})",
         "duplicate field `box_id` at line 1 column 57"},
        {R"({"box_id":null,"status":"created","workspace_path":"/w","created_at_ms":1})",
         "invalid type: null, expected a formatted UUID string at line 1 column 14"},
        {R"({"box_id":"67e55044","status":"created","workspace_path":"/w","created_at_ms":1})",
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 8 at line 1 "
         "column 20"},
        {required_keys(R"(,"created_at_ms":null)"), "duplicate field `created_at_ms` at line 1 column 123"},
        {"{" + id + R"(,"status":"created","workspace_path":"/w","created_at_ms":null})",
         "invalid type: null, expected u64 at line 1 column 110"},
        {"{" + id + R"(,"status":"created","workspace_path":"/w","created_at_ms":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 108"},
        {"{" + id + R"(,"status":"created","workspace_path":"/w","created_at_ms":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 109"},
        {"{" + id + R"(,"status":"Running","workspace_path":"/w","created_at_ms":1})",
         "unknown variant `Running`, expected one of `created`, `running`, `stopped`, `failed`, `removing` "
         "at line 1 "
         "column 67"},
        {"{" + id + R"(,"status":null,"workspace_path":"/w","created_at_ms":1})",
         "expected value at line 1 column 59"},
        {"{" + id + R"(,"status":{"stopped":{}},"workspace_path":"/w","created_at_ms":1})",
         "expected value at line 1 column 70"},
        {"{" + id + R"(,"status":"created","workspace_path":7,"created_at_ms":1})",
         "invalid type: integer `7`, expected path string at line 1 column 86"},
        {"{" + id + R"(,"status":"created","settings":{},"workspace_path":"/w","created_at_ms":1})",
         "missing field `cpu_cores` at line 1 column 81"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8",null,"created",null,null,"/w",null,1,null,null])",
         "invalid length 10, expected struct BoxRecord with 11 elements at line 1 column 87"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8",null,"created",null,null,"/w",null,1,null,null,null,null])",
         "trailing characters at line 1 column 93"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8",null,"created",null,null,"/w",null,1,null,null,null,])",
         "trailing comma at line 1 column 93"},
        {"7", "invalid type: integer `7`, expected struct BoxRecord at line 1 column 1"},
        {required_keys() + "\nx", "trailing characters at line 2 column 1"},
    };
    // An array is read value by value. Ten values end in a length error at the bracket in column
    // 87. After eleven the reader wants the closing bracket, so a twelfth value counts as trailing
    // characters and a comma before the bracket as a trailing comma, both at column 93.
    for (const auto& c : cases) EXPECT_EQ(stored_outcome<BoxRecord>(c.text), c.error) << c.text;
}

TEST(BoxRecordJson, MessageBodyRulesAndRefusals) {
    const std::string id = R"("box_id":"67e55044-10b1-426f-9247-bb680e5fe0c8")";
    // Begins with a comma and closes the object, so a case that uses it supplies the opening
    // brace, the id and the status. Cases about the path or the time spell out the whole ending
    // instead.
    const std::string tail = R"(,"workspace_path":"/w","created_at_ms":1})";
    // Here the object form of a status takes an empty object as well as null, which stored text
    // refuses. A number in that place is still refused, and so is a status object without a key.
    struct Case {
        std::string text;
        // 4294967296 is 2^32, one past the largest u32. It is refused as the maximum of cpu_cores
        // and accepted as that of fs_size_mib, which is 64 bits wide.
        std::string_view outcome;
    };
    // The length reported for a short array is not always the number of values given. A missing
    // name, settings or runtime_usage is passed over, and the count is the index of the next value
    // that must be there: one value gives 2, stopping at status, and three give 5, stopping at
    // workspace_path. A missing active_sandbox_id is not passed over, so six values give 6.
    const Case cases[] = {
        {required_keys(), "<ok>"},
        {"{" + id + R"(,"status":{"running":null})" + tail, "<ok>"},
        {"{" + id + R"(,"status":{"running":{}})" + tail, "<ok>"},
        {"{" + id + R"(,"status":{"running":7})" + tail, "invalid type: integer `7`, expected unit"},
        {R"({"box_id":"67E5504410B1426F9247BB680E5FE0C8","status":"created")" + tail, "<ok>"},
        {R"({"box_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","status":"created")" + tail, "<ok>"},
        {R"({"box_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","status":"created")" + tail, "<ok>"},
        {R"({"box_id":"67e55044-10b1-426f-9247-bb680e5fe0c","status":"created")" + tail,
         "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
        {"{" + id + R"(,"status":"created","settings":)" +
             settings_with(R"({"current":2,"max":4294967296})") + tail,
         "invalid value: integer `4294967296`, expected u32"},
        {"{" + id + R"(,"status":"created","settings":)" + settings_with(R"({"current":2,"max":2.0})") + tail,
         "invalid type: floating point `2.0`, expected u32"},
        {"{" + id + R"(,"status":"created","settings":)" +
             settings_with(R"({"current":2,"max":8})", R"({"current":1,"max":4294967296})") + tail,
         "<ok>"},
        {"{" + id + R"(,"status":"created","settings":null)" + tail, "<ok>"},
        {"{" + id + R"(,"status":"created","settings":{})" + tail, "missing field `cpu_cores`"},
        {"{" + id + R"(,"status":"created","workspace_path":null,"created_at_ms":1})",
         "invalid type: null, expected path string"},
        {"{" + id + R"(,"status":"created","workspace_path":"/w","created_at_ms":null})",
         "invalid type: null, expected u64"},
        {"{" + id + R"(,"name":null,"name":"x","status":"created")" + tail, "duplicate field `name`"},
        {R"({"Box_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":"created")" + tail,
         "missing field `box_id`"},
        {"{" + id + R"(,"status":"Running")" + tail,
         "unknown variant `Running`, expected one of `created`, `running`, `stopped`, `failed`, `removing`"},
        {"{" + id + R"(,"status":7)" + tail, "invalid type: integer `7`, expected string or map"},
        {"{" + id + R"(,"status":{})" + tail, "invalid value: map, expected map with a single key"},
        {R"({"box_id":5,"status":"created")" + tail,
         "invalid type: integer `5`, expected a formatted UUID string"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8",null,"created",null,null,"/w",null,1,null,null,null])",
         "<ok>"},
        {"[]", "invalid length 0, expected struct BoxRecord with 11 elements"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8"])",
         "invalid length 2, expected struct BoxRecord with 11 elements"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8",null])",
         "invalid length 2, expected struct BoxRecord with 11 elements"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8",null,"created"])",
         "invalid length 5, expected struct BoxRecord with 11 elements"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8",null,"created",null,null])",
         "invalid length 5, expected struct BoxRecord with 11 elements"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8",null,"created",null,null,"/w"])",
         "invalid length 6, expected struct BoxRecord with 11 elements"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8",null,"created",null,null,"/w",null,1,null,null])",
         "invalid length 10, expected struct BoxRecord with 11 elements"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8",null,"created",null,null,"/w",null,1,null,null,null,null])",
         "invalid length 12, expected 11 elements in sequence"},
        {"7", "invalid type: integer `7`, expected struct BoxRecord"},
    };
    // A twelfth array value is reported through the total count here, where stored text speaks of
    // trailing characters. An id with 11 digits in its last group is reported as group 4 because
    // the groups count from 0. Key names are case-sensitive: `Box_id` is skipped as unknown, and
    // the refusal is then about the missing `box_id`.
    for (const auto& c : cases) EXPECT_EQ(message_outcome<BoxRecord>(c.text), c.outcome) << c.text;
}

TEST(BoxSettingsJson, CompactFormHasEachSettingAsCurrentAndMax) {
    EXPECT_EQ(*json::encode_compact(sample_settings()),
              R"({"cpu_cores":{"current":2,"max":8},"memory_mb":{"current":512,"max":800},)"
              R"("fs_size_mib":{"current":640,"max":900},"max_processes":{"current":256,"max":512},)"
              R"("network_enabled":{"current":false,"max":true}})");
}

TEST(BoxSettingsJson, RoundTripsWithUsageInBothLayouts) {
    // The first two are the largest values of a 32-bit and a 64-bit field, so a narrower type
    // anywhere on the way would break the equality. The 0 checks that zero is written and not left
    // out.
    const BoxRuntimeUsage usage{std::numeric_limits<std::uint32_t>::max(),
                                std::numeric_limits<std::uint64_t>::max(), 0, 3};
    for (const auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
        auto settings = deserialize_box_settings(*json::encode(sample_settings(), layout));
        ASSERT_TRUE(settings) << settings.error().text();
        EXPECT_EQ(*settings, sample_settings());
        auto back = deserialize_box_runtime_usage(*json::encode(usage, layout));
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, usage);
    }
}

TEST(BoxSettingsJson, ReadsByKeyWithUnknownKeysSkipped) {
    // Unknown keys are skipped inside a setting and beside the settings. The last text also gives
    // cpu_cores as [2,8], where position decides: current first, then max.
    const std::string texts[] = {
        settings_with(R"({"max":8,"current":2})"),
        settings_with(R"({"current":2,"note":{"x":[true,null]},"max":8})"),
        R"({"network_enabled":{"max":true,"current":false},"max_processes":{"current":256,"max":512},"x":1,)"
        R"("fs_size_mib":{"current":640,"max":900},"memory_mb":{"current":512,"max":800},"cpu_cores":[2,8]})",
    };
    for (const auto& text : texts) {
        auto settings = deserialize_box_settings(text);
        ASSERT_TRUE(settings) << text << ": " << settings.error().text();
        EXPECT_EQ(*settings, sample_settings());
    }
    // fs_size_mib holds 2^32 here; kept in 32 bits it would wrap to 0.
    auto wide = deserialize_box_settings(
        settings_with(R"({"current":2,"max":8})", R"({"current":4294967296,"max":4294967296})"));
    ASSERT_TRUE(wide) << wide.error().text();
    EXPECT_EQ(wide->fs_size_mib.current, 4294967296u);
}

TEST(BoxSettingsJson, Refusals) {
    // A number written with a fraction is refused even when it is whole, as 2.0 is, and neither
    // strings nor booleans are converted to numbers. When several fields are missing, the first in
    // field order is named: the text without memory_mb and network_enabled reports memory_mb.
    struct Case {
        std::string text;
        std::string_view error;
    };
    // With cpu_cores starting at column 14, the value of its `current` starts at 25, so `-1` ends
    // at 26 and `1.5` at 27. After the usual cpu_cores text the `current` of fs_size_mib starts at
    // 99. Sample numbers of another length in settings_with() would shift the later columns.
    const Case cases[] = {
        {settings_with("{}"), "missing field `current` at line 1 column 15"},
        {settings_with(R"({"current":2})"), "missing field `max` at line 1 column 26"},
        {settings_with(R"({"current":2,"current":2,"max":8})"),
         "duplicate field `current` at line 1 column 35"},
        {settings_with(R"({"current":2,"max":4294967296})"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
        {settings_with(R"({"current":-1,"max":8})"),
         "invalid value: integer `-1`, expected u32 at line 1 column 26"},
        {settings_with(R"({"current":1.5,"max":8})"),
         "invalid type: floating point `1.5`, expected u32 at line 1 column 27"},
        {settings_with(R"({"current":2.0,"max":8})"),
         "invalid type: floating point `2.0`, expected u32 at line 1 column 27"},
        {settings_with(R"({"current":"2","max":8})"),
         "invalid type: string \"2\", expected u32 at line 1 column 27"},
        {settings_with(R"({"current":1,"max":true})"),
         "invalid type: boolean `true`, expected u32 at line 1 column 36"},
        {settings_with(R"({"current":2,"max":8})", R"({"current":-1,"max":9})"),
         "invalid value: integer `-1`, expected u64 at line 1 column 100"},
        {settings_with(R"({"current":2,"max":8})", R"({"current":1.5,"max":9})"),
         "invalid type: floating point `1.5`, expected u64 at line 1 column 101"},
        {settings_with(R"([2])"),
         "invalid length 1, expected struct BoxNumericSetting with 2 elements at line 1 column 16"},
        {settings_with(R"([2,8,9])"), "trailing characters at line 1 column 19"},
        {settings_with(R"("2")"),
         "invalid type: string \"2\", expected struct BoxNumericSetting at line 1 column 16"},
        {R"({"cpu_cores":{"current":2,"max":8},"fs_size_mib":{"current":1,"max":1},)"
         R"("max_processes":{"current":1,"max":1}})",
         "missing field `memory_mb` at line 1 column 109"},
        {R"({"cpu_cores":{"current":2,"max":8},"memory_mb":{"current":512,"max":800},)"
         R"("fs_size_mib":{"current":640,"max":900},"max_processes":{"current":256,"max":512},)"
         R"("network_enabled":{"current":1,"max":0}})",
         "invalid type: integer `1`, expected a boolean at line 1 column 185"},
        {R"({"cpu_cores":{"current":2,"max":8},"memory_mb":{"current":512,"max":800},)"
         R"("fs_size_mib":{"current":640,"max":900},"max_processes":{"current":256,"max":512},)"
         R"("network_enabled":{"current":true,"max":0}})",
         "invalid type: integer `0`, expected a boolean at line 1 column 196"},
        {"null", "invalid type: null, expected struct BoxSettings at line 1 column 4"},
        {"[]", "invalid length 0, expected struct BoxSettings with 5 elements at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(stored_outcome<BoxSettings>(c.text), c.error) << c.text;

    // Each setting's current value: a u32 setting refuses what fs_size_mib accepts; none takes a
    // negative or a fraction.
    struct Value {
        std::string_view text;
        std::string_view u32_error;
        std::string_view u64_error;
    };
    const Value values[] = {
        {"4294967296", "invalid value: integer `4294967296`, expected u32", ""},
        {"-1", "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u64"},
        {"1.5", "invalid type: floating point `1.5`, expected u32",
         "invalid type: floating point `1.5`, expected u64"},
    };
    for (const std::string_view key : {"cpu_cores", "memory_mb", "fs_size_mib", "max_processes"}) {
        for (const auto& value : values) {
            std::string text = settings_with(R"({"current":2,"max":8})");
            // The needle reaches up to the colon after `current`, so adding its size to the match
            // gives the first character of the number. The next comma gives its length: for
            // fs_size_mib, the three characters of `640` are replaced by, say, `-1`.
            const std::string needle = "\"" + std::string(key) + "\":{\"current\":";
            const auto at = text.find(needle) + needle.size();
            text.replace(at, text.find(',', at) - at, value.text);
            const std::string outcome = stored_outcome<BoxSettings>(text);
            const std::string_view expected = key == "fs_size_mib" ? value.u64_error : value.u32_error;
            if (expected.empty()) {
                EXPECT_EQ(outcome, "<ok>") << text;
            } else {
                // The column depends on which setting was changed, so the comparison stops before
                // the number.
                EXPECT_TRUE(outcome.starts_with(std::string(expected) + " at line 1 column "))
                    << text << ": " << outcome;
            }
        }
    }
}

TEST(BoxRuntimeUsageJson, Refusals) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        {R"({"memory_used_mib":1,"fs_used_mib":1,"process_count":1})",
         "missing field `cpu_millicores` at line 1 column 55"},
        {R"({"cpu_millicores":1,"memory_used_mib":-1,"fs_used_mib":1,"process_count":1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 40"},
        {"[1,2,3]", "invalid length 3, expected struct BoxRuntimeUsage with 4 elements at line 1 column 7"},
        {"true", "invalid type: boolean `true`, expected struct BoxRuntimeUsage at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(stored_outcome<BoxRuntimeUsage>(c.text), c.error) << c.text;
}

TEST(BoxSettingValueJson, WritesTagThenValue) {
    EXPECT_EQ(*json::encode_compact(BoxSettingValue{box_setting_value::FsSizeMib{640}}),
              R"({"setting":"fs_size_mib","value":640})");
    EXPECT_EQ(*json::encode_compact(BoxSettingValue{box_setting_value::NetworkEnabled{true}}),
              R"({"setting":"network_enabled","value":true})");
}

TEST(BoxSettingValueJson, RoundTripsEveryVariant) {
    // Covers each alternative once, with the largest value for memory and file system size, and
    // with 0 and false, which have to be written out because the reader refuses a missing `value`.
    const BoxSettingValue values[] = {
        box_setting_value::CpuCores{4},
        box_setting_value::MemoryMb{std::numeric_limits<std::uint32_t>::max()},
        box_setting_value::FsSizeMib{std::numeric_limits<std::uint64_t>::max()},
        box_setting_value::MaxProcesses{0},
        box_setting_value::NetworkEnabled{false},
    };
    for (const auto& value : values) {
        auto text = json::encode_compact(value);
        ASSERT_TRUE(text);
        auto back = read_in_message<BoxSettingValue>(*text);
        ASSERT_TRUE(back) << *text << ": " << back.error().text();
        EXPECT_EQ(*back, value);
    }
}

TEST(BoxSettingValueJson, ReadsFromTheBufferedRequestValue) {
    struct Case {
        std::string_view text;
        BoxSettingValue expected;
    };
    // The type of `value` is known only from `setting`, so when `value` comes first it has to be
    // held until the tag is read; the second case checks that. The tag may also be a number,
    // counted from 0 in the order of the variants: 2 is fs_size_mib, after cpu_cores and
    // memory_mb. In an array the tag is the first element.
    const Case cases[] = {
        {R"({"setting":"cpu_cores","value":4})", box_setting_value::CpuCores{4}},
        {R"({"value":4,"setting":"cpu_cores"})", box_setting_value::CpuCores{4}},
        {R"({"setting":"cpu_cores","note":{"a":[1]},"value":4})", box_setting_value::CpuCores{4}},
        {R"({"setting":"memory_mb","value":512})", box_setting_value::MemoryMb{512}},
        {R"({"setting":"fs_size_mib","value":4294967296})", box_setting_value::FsSizeMib{4294967296}},
        {R"({"setting":"max_processes","value":64})", box_setting_value::MaxProcesses{64}},
        {R"({"setting":"network_enabled","value":true})", box_setting_value::NetworkEnabled{true}},
        {R"({"setting":2,"value":640})", box_setting_value::FsSizeMib{640}},
        {R"(["cpu_cores",4])", box_setting_value::CpuCores{4}},
        {R"(["network_enabled",false])", box_setting_value::NetworkEnabled{false}},
    };
    for (const auto& c : cases) {
        auto value = read_in_message<BoxSettingValue>(c.text);
        ASSERT_TRUE(value) << c.text << ": " << value.error().text();
        EXPECT_EQ(*value, c.expected) << c.text;
    }
}

TEST(BoxSettingValueJson, Refusals) {
    // Tag names are case-sensitive, 1 is not taken for true, and a repeated key is refused even
    // when both values agree.
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // An array's first element is taken as the tag before the rest is counted, so ["cpu_cores"]
    // has length 0 and ["cpu_cores",1,2] has length 2. An empty array has no tag at all, so its
    // refusal is about the missing `setting`. Variant indexes run from 0 to 4, which makes 5 the
    // first one out of range.
    const Case cases[] = {
        {R"({"setting":"network_enabled","value":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"setting":"cpu_cores","value":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"setting":"memory_mb","value":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"setting":"max_processes","value":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"setting":"fs_size_mib","value":"640"})", "invalid type: string \"640\", expected u64"},
        {R"({"value":4})", "missing field `setting`"},
        {R"({"setting":"cpu_cores"})", "missing field `value`"},
        {R"({"setting":"cpu_cores","setting":"cpu_cores","value":4})", "duplicate field `setting`"},
        {R"({"setting":"cpu_cores","value":4,"value":4})", "duplicate field `value`"},
        {R"({"setting":"CPU_CORES","value":4})",
         "unknown variant `CPU_CORES`, expected one of `cpu_cores`, `memory_mb`, `fs_size_mib`, "
         "`max_processes`, "
         "`network_enabled`"},
        {R"({"setting":"Cpu_cores","value":4})",
         "unknown variant `Cpu_cores`, expected one of `cpu_cores`, `memory_mb`, `fs_size_mib`, "
         "`max_processes`, "
         "`network_enabled`"},
        {R"({"setting":5,"value":4})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {R"({"setting":true,"value":4})", "invalid type: boolean `true`, expected variant identifier"},
        {R"(["cpu_cores"])",
         "invalid length 0, expected struct variant BoxSettingValue::CpuCores with 1 element"},
        {R"(["network_enabled"])",
         "invalid length 0, expected struct variant BoxSettingValue::NetworkEnabled with 1 element"},
        {R"(["cpu_cores",1,2])", "invalid length 2, expected 1 element in sequence"},
        {"[]", "missing field `setting`"},
        {R"("cpu_cores")",
         "invalid type: string \"cpu_cores\", expected internally tagged enum BoxSettingValue"},
        {"null", "invalid type: null, expected internally tagged enum BoxSettingValue"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_outcome<BoxSettingValue>(c.text), c.error) << c.text;
}

TEST(ContainsBox, FindsAnIdAnywhereInTheList) {
    BoxRecord other = minimal_record();
    other.box_id = uuid(kSandboxId);
    // The first id stands at both ends and the other one between them, so the search has to cope
    // with a repeat and also reach past the first element.
    const std::vector<BoxRecord> twice{minimal_record(), other, minimal_record()};
    EXPECT_FALSE(contains_box({}, uuid(kBoxId)));
    EXPECT_TRUE(contains_box(twice, uuid(kBoxId)));
    EXPECT_TRUE(contains_box(twice, uuid(kSandboxId)));
    EXPECT_FALSE(contains_box(std::vector<BoxRecord>{other}, uuid(kBoxId)));
}

}  // namespace
}  // namespace tavrok::host

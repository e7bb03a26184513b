#include "host/json/writer.hpp"

#include <gtest/gtest.h>

#include "host/json/value.hpp"

namespace tavrok::host::json {
namespace {

// A small document exercising every construct of both layouts.
void write_sample(JsonWriter& w) {
    w.begin_object();
    w.key("name");
    w.string("a\tb\x01/\xc3\xa9\x7f\"\\");
    w.key("none");
    w.null();
    w.key("list");
    w.begin_array();
    w.unsigned_integer(1);
    w.signed_integer(-2);
    w.boolean(true);
    w.begin_object();
    w.key("k");
    w.unsigned_integer(18446744073709551615u);
    w.end_object();
    w.end_array();
    w.key("empty_list");
    w.begin_array();
    w.end_array();
    w.key("empty_map");
    w.begin_object();
    w.end_object();
    w.key("nested");
    w.begin_object();
    w.key("current");
    w.unsigned_integer(2);
    w.key("max");
    w.unsigned_integer(8);
    w.end_object();
    w.end_object();
}

TEST(JsonWriter, CompactLayoutHasNoWhitespace) {
    std::string out;
    JsonWriter w(out, Layout::Compact);
    write_sample(w);
    EXPECT_FALSE(w.error());
    EXPECT_EQ(
        out,
        "{\"name\":\"a\\tb\\u0001/\xc3\xa9\x7f\\\"\\\\\",\"none\":null,\"list\":[1,-2,true,{\"k\":"
        "18446744073709551615}],\"empty_list\":[],\"empty_map\":{},\"nested\":{\"current\":2,\"max\":8}}");
}

TEST(JsonWriter, PrettyLayoutIndentsByTwoAndEndsAtTheBrace) {
    std::string out;
    JsonWriter w(out, Layout::Pretty);
    write_sample(w);
    EXPECT_EQ(out,
              "{\n"
              "  \"name\": \"a\\tb\\u0001/\xc3\xa9\x7f\\\"\\\\\",\n"
              "  \"none\": null,\n"
              "  \"list\": [\n"
              "    1,\n"
              "    -2,\n"
              "    true,\n"
              "    {\n"
              "      \"k\": 18446744073709551615\n"
              "    }\n"
              "  ],\n"
              "  \"empty_list\": [],\n"
              "  \"empty_map\": {},\n"
              "  \"nested\": {\n"
              "    \"current\": 2,\n"
              "    \"max\": 8\n"
              "  }\n"
              "}");
}

TEST(JsonWriter, EscapesEveryControlByte) {
    std::string out;
    append_quoted(out, std::string("\b\t\n\f\r\x00\x1f\x0b", 8));
    EXPECT_EQ(out, "\"\\b\\t\\n\\f\\r\\u0000\\u001f\\u000b\"");
}

TEST(JsonEscaping, EverySpecialByteIsFoundAtEveryPositionOfALongText) {
    // Long texts are scanned several bytes at a time: each special piece is put at every offset
    // of a plain text, so that it falls at each place of a scanned word and across word ends.
    struct Case {
        std::string piece;
        std::string json;     // the piece as a JSON literal shows it
        std::string message;  // the piece as a refusal quotes it
        bool utf8;
    };
    const Case cases[] = {
        {"\"", "\\\"", "\\\"", true},
        {"\\", "\\\\", "\\\\", true},
        {"\n", "\\n", "\\n", true},
        {"\b", "\\b", "\\u{8}", true},
        {"\f", "\\f", "\\u{c}", true},
        {std::string(1, '\0'), "\\u0000", "\\u{0}", true},
        {"\x1f", "\\u001f", "\\u{1f}", true},
        {"\x7f", "\x7f", "\\u{7f}", true},
        {" ", " ", " ", true},
        {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
        {"\xff", "\xff", "\xff", false},
        {"\xc3", "\xc3", "\xc3", false},                          // a sequence cut short by the plain text
        {"\xed\xa0\x80", "\xed\xa0\x80", "\xed\xa0\x80", false},  // an encoded surrogate
    };
    const std::string plain = "abcdefghijklmnopqrstuvwxyz";
    for (const auto& c : cases) {
        for (std::size_t at = 0; at <= 19; ++at) {
            SCOPED_TRACE(testing::Message() << "piece " << testing::PrintToString(c.piece) << " at " << at);
            const std::string before = plain.substr(0, at);
            const std::string after = plain.substr(at, 19 - at);
            const std::string text = before + c.piece + after;
            std::string out = "x";
            JsonWriter w(out, Layout::Compact);
            w.string(text);
            EXPECT_EQ(out, "x\"" + before + c.json + after + "\"");
            EXPECT_EQ(!w.error(), c.utf8);
            EXPECT_EQ(quote_for_message(text), "\"" + before + c.message + after + "\"");
            // At the very end of the text too, where the scan finishes byte by byte.
            std::string tail;
            append_quoted(tail, before + c.piece);
            EXPECT_EQ(tail, "\"" + before + c.json + "\"");
        }
    }
}

TEST(JsonWriter, TextThatIsNotUtf8Fails) {
    {
        std::string out;
        JsonWriter w(out, Layout::Compact);
        w.begin_object();
        w.key("workspace_path");
        w.path("/tmp/\xff");
        w.end_object();
        ASSERT_TRUE(w.error());
        EXPECT_EQ(w.error()->text(), "path contains invalid UTF-8 characters");
    }
    {
        std::string out;
        JsonWriter w(out, Layout::Compact);
        w.string("\xc3");
        ASSERT_TRUE(w.error());
        EXPECT_EQ(w.error()->message, "string contains invalid UTF-8 characters");
    }
    {
        // Keys come from maps such as an exec's environment.
        std::string out;
        JsonWriter w(out, Layout::Compact);
        w.begin_object();
        w.key("K\xfe");
        w.string("v");
        w.end_object();
        ASSERT_TRUE(w.error());
        EXPECT_EQ(w.error()->message, "string contains invalid UTF-8 characters");
    }
}

}  // namespace
}  // namespace tavrok::host::json

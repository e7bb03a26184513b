#include "host/json/writer.hpp"

#include <gtest/gtest.h>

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

/*
 * Exercises the JSON text reader and the value tree it builds. parse and parse_value return either
 * a tree or an error with message, line and column, which text() joins into one string. The tests
 * cover syntax faults, memory and depth limits, number kinds, string escapes and the wording used
 * to describe values. The tree keeps repeated keys, the kind of each number and the byte offsets
 * of its source, and leaves it to its user to judge them.
 */
#include "host/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tavrok::host::json {
namespace {

// Lines count from 1, and columns count bytes within the line. When the text runs out, the column
// is the number of bytes read on that line, so an empty text gives 0.
struct SyntaxCase {
    std::string text;
    std::string message;
    std::size_t line;
    std::size_t column;
};

TEST(JsonReader, SyntaxFaultsNameTheLastByteExamined) {
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value", 1, 0},
        {"   ", "EOF while parsing a value", 1, 3},
        {"[", "EOF while parsing a list", 1, 1},
        {"[1", "EOF while parsing a list", 1, 2},
        {"[1,", "EOF while parsing a value", 1, 3},
        {"[1,]", "trailing comma", 1, 4},
        {"[1 2]", "expected `,` or `]`", 1, 4},
        {"{", "EOF while parsing an object", 1, 1},
        {"{\"a\"", "EOF while parsing an object", 1, 4},
        {"{\"a\" 1}", "expected `:`", 1, 6},
        {"{\"a\":1,}", "trailing comma", 1, 8},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        {"{1:2}", "key must be a string", 1, 2},
        {"{\"a\":1,2}", "key must be a string", 1, 8},
        {"{\"a\":1,", "EOF while parsing a value", 1, 7},
        {"{\"a\":", "EOF while parsing a value", 1, 5},
        {"nul", "EOF while parsing a value", 1, 3},
        {"nulx", "expected ident", 1, 4},
        {"fals", "EOF while parsing a value", 1, 4},
        {"trve", "expected ident", 1, 3},
        {"x", "expected value", 1, 1},
        {"[1,}", "expected value", 1, 4},
        {"\"abc", "EOF while parsing a string", 1, 4},
        {"\"a\\q\"", "invalid escape", 1, 4},
        {"\"a\\", "EOF while parsing a string", 1, 3},
        {"\"\\u12\"", "unexpected end of hex escape", 1, 6},
        {"\"\\u12", "EOF while parsing a string", 1, 5},
        {"\"\\uD800\"", "lone leading surrogate in hex escape", 1, 8},
        {"\"\\uD800\\n\"", "lone leading surrogate in hex escape", 1, 9},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        {"\"\\uDC00\"", "invalid unicode code point", 1, 7},
        {"\"a\x01z\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        {"\"\xff\"", "invalid unicode code point", 1, 2},
        {"\"\xc0\xaf\"", "invalid unicode code point", 1, 2},
        {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},
        {"01", "invalid number", 1, 2},
        {"-", "EOF while parsing a value", 1, 1},
        {"-a", "invalid number", 1, 2},
        {"1.", "EOF while parsing a value", 1, 2},
        {"1.a", "invalid number", 1, 3},
        {"1e", "EOF while parsing a value", 1, 2},
        {"1e+", "EOF while parsing a value", 1, 3},
        {"1ex", "invalid number", 1, 3},
        {"1e400", "number out of range", 1, 5},
        {"-1e400", "number out of range", 1, 6},
        {"1 x", "trailing characters", 1, 3},
        {"{} {}", "trailing characters", 1, 4},
        {"[1]\n x", "trailing characters", 2, 2},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
    };
    for (const auto& c : cases) {
        auto result = parse(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error().message, c.message) << c.text;
        EXPECT_EQ(result.error().line, c.line) << c.text;
        EXPECT_EQ(result.error().column, c.column) << c.text;
    }
}

// A tree holds at most its budget: past it the reading stops with the budget's text, whatever
// kind of value grows it; without a budget, or with room, the same texts read.
TEST(JsonReader, TreesStayWithinTheirMemoryBudget) {
    auto repeat = [](std::string_view unit, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + std::string(unit);
        return text;
    };
    constexpr std::size_t kBudget = 1 << 20;
    struct Case {
        const char* what;
        std::string text;
        bool fits;
    };
    // The repeated units make trees much larger than their text: 65536 zeros take 131073 bytes as
    // text, brackets and commas included, yet must pass a budget of 1048576. The budget therefore
    // measures the memory of the values and not the length of the input.
    const Case cases[] = {
        {"a small message", R"({"type":"pong","request_id":"1"})", true},
        {"a string of half the budget", "\"" + std::string(kBudget / 2, 'x') + "\"", true},
        {"a string of the budget", "\"" + std::string(kBudget, 'x') + "\"", false},
        {"a long key", "{\"" + std::string(kBudget, 'k') + "\":0}", false},
        {"zeros", "[" + repeat("0", kBudget / 16) + "]", false},
        {"empty arrays in arrays", "[" + repeat("[[]]", kBudget / 32) + "]", false},
        {"members", "{" + repeat(R"("":0)", kBudget / 32) + "}", false},
    };
    const std::string message = "JSON value takes more than 1048576 bytes of memory";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reading first without a budget and then with one of 64 MiB shows that each text is
        // valid, so a refusal under the small budget can only come from the budget.
        ASSERT_TRUE(parse_value(c.text));
        ASSERT_TRUE(parse_value(c.text, nullptr, 64 * kBudget));
        const auto bounded = parse_value(c.text, nullptr, kBudget);
        EXPECT_EQ(bounded.has_value(), c.fits);
        if (!bounded) {
            EXPECT_EQ(bounded.error().message, message);
            EXPECT_EQ(bounded.error().line, 1u);
            // Reading may stop well before the end of the text, so the column has only an upper
            // bound here.
            EXPECT_LE(bounded.error().column, c.text.size());
        }
    }
}

TEST(JsonReader, ErrorTextCarriesThePosition) {
    auto result = parse("[1 2]");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "expected `,` or `]` at line 1 column 4");
}

TEST(JsonReader, NumbersKeepTheirKind) {
    struct Case {
        std::string text;
        JsonValue expected;
    };
    // Integers without a sign are unsigned up to 18446744073709551615, and negative ones are
    // signed down to INT64_MIN. One step past either bound the value becomes a double, with
    // rounding, instead of an error. A point or exponent gives a float even for a whole value such
    // as 2.0 or 1e3, which lets the record reader refuse 2.0 as a u32. 1e-400 becomes 0.0, while
    // 1e400 is refused as out of range.
    const Case cases[] = {
        {"0", JsonValue::unsigned_integer(0)},
        {"18446744073709551615", JsonValue::unsigned_integer(UINT64_MAX)},
        {"18446744073709551616", JsonValue::floating(18446744073709551616.0)},
        {"-5", JsonValue::signed_integer(-5)},
        {"-9223372036854775808", JsonValue::signed_integer(INT64_MIN)},
        {"-9223372036854775809", JsonValue::floating(-9223372036854775809.0)},
        {"-0", JsonValue::floating(-0.0)},
        {"2.0", JsonValue::floating(2.0)},
        {"1e3", JsonValue::floating(1000.0)},
        {"1E-2", JsonValue::floating(0.01)},
        {"1e-400", JsonValue::floating(0.0)},
        {"0.1", JsonValue::floating(0.1)},
    };
    for (const auto& c : cases) {
        auto value = parse(c.text);
        ASSERT_TRUE(value) << c.text << ": " << value.error().text();
        EXPECT_EQ(*value, c.expected) << c.text;
    }
    // For doubles -0.0 == 0.0 holds, so an equality check alone would not notice a lost sign. An
    // integer could not hold the sign, hence the float kind for "-0".
    EXPECT_TRUE(std::signbit(parse("-0")->as_float()));
}

TEST(JsonReader, StringsResolveEveryEscape) {
    // The last two escapes form one surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600,
    // which takes the four UTF-8 bytes f0 9f 98 80. Hex digits are accepted in either case.
    auto value = parse(R"("\"\\\/\b\f\n\r\t\u00e9\u20AC\uD83D\uDE00")");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->as_string(), "\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    // Raw UTF-8 passes unchanged.
    EXPECT_EQ(parse("\"gr\xc3\xbc\xc3\x9f \xe4\xb8\xad\"")->as_string(), "gr\xc3\xbc\xc3\x9f \xe4\xb8\xad");
}

TEST(JsonReader, LongStringsStopAtEveryKindOfByteWhereverItStands) {
    // Long strings are scanned several bytes at a time: each piece is put at every offset of a
    // plain run, so that it falls at each place of a scanned word.
    struct Case {
        std::string piece;        // as written in the JSON text
        std::string read;         // as the string holds it; empty with an error
        std::string error;        // the fault's message
        std::size_t error_after;  // bytes of the piece examined before the fault
    };
    // The NUL piece needs an explicit length, since a literal holding only NUL would convert to an
    // empty string. 0x7f and the space pass unchanged: the control characters refused here are the
    // bytes below 0x20.
    const Case cases[] = {
        {"\\\"", "\"", "", 0},
        {"\\\\", "\\", "", 0},
        {"\\u00e9", "\xc3\xa9", "", 0},
        {"\xc3\xa9", "\xc3\xa9", "", 0},
        {"\x7f", "\x7f", "", 0},
        {" ", " ", "", 0},
        {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string", 1},
        {std::string(1, '\0'), "", "control character (\\u0000-\\u001F) found while parsing a string", 1},
        {"\xff", "", "invalid unicode code point", 1},
        {"\\x", "", "invalid escape", 2},
    };
    const std::string plain = "abcdefghijklmnopqrstuvwxyz";
    for (const auto& c : cases) {
        // The plain letters add up to 19 wherever the piece stands, so it moves from the first to
        // the last of 20 places, across more than two full 8-byte words.
        for (std::size_t at = 0; at <= 19; ++at) {
            SCOPED_TRACE(testing::Message() << testing::PrintToString(c.piece) << " at " << at);
            const std::string before = plain.substr(0, at);
            const std::string after = plain.substr(at, 19 - at);
            const auto value = parse("\"" + before + c.piece + after + "\"");
            if (c.error.empty()) {
                ASSERT_TRUE(value) << value.error().text();
                EXPECT_EQ(value->as_string(), before + c.read + after);
            } else {
                ASSERT_FALSE(value);
                EXPECT_EQ(value.error().message, c.error);
                // The 1 is the opening quote: \x at offset 5 gives 1 + 5 + 2 = 8. Scanning several
                // bytes at once must therefore not disturb the column count.
                EXPECT_EQ(value.error().column, 1 + at + c.error_after);
            }
        }
    }
}

TEST(JsonReader, ObjectsKeepOrderAndRepeatedKeys) {
    auto value = parse(R"({"b":1,"a":[true,null],"b":"x","a\u005fb":{}})");
    ASSERT_TRUE(value);
    const auto& members = value->members();
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "b");
    EXPECT_EQ(members[3].key, "a_b");
    EXPECT_EQ(members[1].value, JsonValue::array({JsonValue::boolean(true), JsonValue::null()}));
    EXPECT_EQ(members[2].value, JsonValue::string("x"));
}

TEST(JsonReader, ValuesRememberTheirSpan) {
    // Offsets start at 0, the end is exclusive, and whitespace around a value is left out: the
    // object spans 1 to 18 and the number 22 spans 14 to 16. key_end is 7, just past the closing
    // quote of the key.
    const std::string text = R"( {"key" : [1, 22]} )";
    auto value = parse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(text.substr(value->begin(), value->end() - value->begin()), R"({"key" : [1, 22]})");
    const auto& member = value->members()[0];
    EXPECT_EQ(text.substr(0, member.key_end), R"( {"key")");
    const auto& second = member.value.items()[1];
    EXPECT_EQ(text.substr(second.begin(), second.end() - second.begin()), "22");
}

TEST(JsonReader, NestingStopsAt127Levels) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(ok));
    const std::string ok_objects = [] {
        std::string s;
        for (int i = 0; i < 127; ++i) s += "{\"a\":";
        s += "1";
        for (int i = 0; i < 127; ++i) s += "}";
        return s;
    }();
    EXPECT_TRUE(parse(ok_objects));

    // Both depths fail at column 128, the first bracket too many, so the longer text causes no
    // deeper recursion than the shorter one.
    for (const std::size_t depth : {128u, 100000u}) {
        auto result = parse(std::string(depth, '['));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "recursion limit exceeded at line 1 column 128");
    }
    // The second brace, the 66th byte, stands where a key is due, so the syntax fault is met long
    // before the depth limit.
    auto mixed = parse(std::string(64, '[') + std::string(64, '{'));
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().message, "key must be a string");
}

TEST(JsonReader, HugeStringIsReadWhole) {
    std::string text;
    // The string alone is 104857600 bytes, a hundred times the small budget used above; parse is
    // given no budget here. The 2 added to the reservation is for the quotes.
    const std::size_t size = 100u << 20;
    text.reserve(size + 2);
    text += '"';
    text.append(size, 'A');
    text += '"';
    auto value = parse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->as_string().size(), size);
}

TEST(JsonReader, TrailingWhitespaceIsAccepted) {
    EXPECT_TRUE(parse("{}\n"));
    // Space, tab, carriage return and newline may surround the value on either side.
    EXPECT_TRUE(parse(" \t{}\r\n  "));
}

TEST(JsonValueText, FloatsRenderShortestDigits) {
    // Plain digits turn into exponent form at 1e16: 9999999999999998.0, just below it, is still
    // plain. At the small end 0.00001 is plain and 1.2345e-6 is not. Whole values get ".0" in
    // plain form only, so 100.0 keeps it and 1e20 has none.
    const std::pair<double, std::string> cases[] = {
        {100.0, "100.0"},
        {1.5, "1.5"},
        {0.001, "0.001"},
        {1e20, "1e20"},
        {1.5e-7, "1.5e-7"},
        {0.0, "0.0"},
        {2.0, "2.0"},
        {1e16, "1e16"},
        {1e-5, "0.00001"},
        {-2.5, "-2.5"},
        {123456.789, "123456.789"},
        {9999999999999998.0, "9999999999999998.0"},
        {0.1, "0.1"},
        {1.2345e-6, "1.2345e-6"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text);
}

TEST(JsonValueText, DescriptionsOfValues) {
    // These phrases appear in refusals such as "invalid type: integer `5`, expected struct Entry".
    // Scalars show their value, while arrays and objects show just their kind, so a large one
    // cannot swell the error text. Quotes and backslashes in a string are escaped, which keeps the
    // end of the quoted text clear.
    EXPECT_EQ(JsonValue::null().describe(), "null");
    EXPECT_EQ(JsonValue::boolean(false).describe(), "boolean `false`");
    EXPECT_EQ(JsonValue::unsigned_integer(5).describe(), "integer `5`");
    EXPECT_EQ(JsonValue::signed_integer(-1).describe(), "integer `-1`");
    EXPECT_EQ(JsonValue::floating(2.0).describe(), "floating point `2.0`");
    EXPECT_EQ(JsonValue::string("a\"b\\c").describe(), "string \"a\\\"b\\\\c\"");
    EXPECT_EQ(JsonValue::array().describe(), "sequence");
    EXPECT_EQ(JsonValue::object().describe(), "map");
}

}  // namespace
}  // namespace tavrok::host::json

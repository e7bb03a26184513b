/*
 * Checks how enum values and ExecStatus are written as JSON and read back under the different
 * dialects. Texts go through parse into a tree, which JsonCodec then reads with a DecodeContext
 * that carries the dialect. The dialect decides which shapes are accepted and how a wrong shape is
 * worded, so the tables compare complete error texts as well as success.
 */
#include "host/enums.hpp"

#include <gtest/gtest.h>

#include "host/schemas.hpp"

namespace tavrok::host::json {
namespace {

// Folds each outcome into one string so that a table can hold successes and failures alike. A
// parse failure gets the "parse: " prefix, which keeps it from being mistaken for a codec refusal.
// The decoded value is dropped, so "<ok>" shows that the text was accepted but not what it became.
template <typename T>
std::string read_as(std::string_view text, Dialect dialect) {
    auto tree = parse(text);
    if (!tree) return "parse: " + tree.error().text();
    auto value = JsonCodec<T>::read(*tree, DecodeContext(dialect));
    return value ? "<ok>" : value.error().text();
}

TEST(ValueEnums, TagsRoundTripForEveryValue) {
    // A generic lambda, so that decltype(value) selects the codec for whichever enum is passed in.
    auto check = [](auto value, std::string_view tag) {
        using E = decltype(value);
        EXPECT_EQ(*encode_compact(value), "\"" + std::string(tag) + "\"");
        auto tree = parse("\"" + std::string(tag) + "\"");
        // The plain string form has to mean the same in all three dialects; they differ in the
        // object forms tested further down.
        for (Dialect d : {Dialect::StoredFile, Dialect::Message, Dialect::GuestLine}) {
            EXPECT_EQ(JsonCodec<E>::read(*tree, DecodeContext(d)).value(), value);
        }
    };
    check(ExecStream::Stderr, "stderr");
    check(ShellTarget::Python, "python");
    check(FileKind::Symlink, "symlink");
    check(ChangeKind::TypeChanged, "type_changed");
    check(RestoreMode::Replace, "replace");
    check(IsolationMode::Compat, "compat");
    // This tag keeps the capitals of the enumerator, unlike the lower-case tags around it.
    // Matching is case-sensitive, so respelling it would break reading.
    check(KernelFormat::ImageZstd, "ImageZstd");
    check(BoxStatus::Removing, "removing");
    // The display name is separate from the JSON tag: "Secure" is shown to people, while the codec
    // accepts only "secure".
    EXPECT_EQ(isolation_mode_display(IsolationMode::Secure), "Secure");
}

TEST(ValueEnums, MessageRefusals) {
    struct Case {
        std::string text;
        std::string result;
    };
    // A message may give the tag as a string or as the single key of an object whose value is null
    // or {}. Any other value is refused with "expected unit", even an empty array or an object
    // with a member. An object with no key or with two keys fails for its key count, and other
    // JSON types fail as neither string nor map.
    const Case stream[] = {
        {R"("stdout")", "<ok>"},
        {R"({"stderr":null})", "<ok>"},
        {R"({"stderr":{}})", "<ok>"},
        {R"("STDOUT")", "unknown variant `STDOUT`, expected `stdout` or `stderr`"},
        {R"("Stdout")", "unknown variant `Stdout`, expected `stdout` or `stderr`"},
        {R"({"Stdout":null})", "unknown variant `Stdout`, expected `stdout` or `stderr`"},
        {"true", "invalid type: boolean `true`, expected string or map"},
        {"0", "invalid type: integer `0`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
        {"[\"stdout\"]", "invalid type: sequence, expected string or map"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"stdout":null,"stderr":null})", "invalid value: map, expected map with a single key"},
        {R"({"stdout":1})", "invalid type: integer `1`, expected unit"},
        {R"({"stdout":[]})", "invalid type: sequence, expected unit"},
        {R"({"stdout":{"a":1}})", "invalid type: map, expected unit"},
        {R"({"STDOUT":null})", "unknown variant `STDOUT`, expected `stdout` or `stderr`"},
    };
    for (const auto& c : stream) EXPECT_EQ(read_as<ExecStream>(c.text, Dialect::Message), c.result) << c.text;
    // With more than two variants the text lists them after "expected one of"; with exactly two it
    // joins them with "or", as for ShellTarget below.
    EXPECT_EQ(
        read_as<BoxStatus>(R"("paused")", Dialect::Message),
        "unknown variant `paused`, expected one of `created`, `running`, `stopped`, `failed`, `removing`");
    // An unknown tag is named in full for stored files too; the short "expected value" is for
    // wrong shapes.
    EXPECT_EQ(
        read_as<KernelFormat>(R"("raw")", Dialect::StoredFile),
        "unknown variant `raw`, expected one of `Raw`, `Elf`, `PeGz`, `ImageBz2`, `ImageGz`, `ImageZstd`");
    EXPECT_EQ(read_as<FileKind>(R"("socket")", Dialect::Message),
              "unknown variant `socket`, expected one of `file`, `directory`, `symlink`");
    EXPECT_EQ(read_as<ShellTarget>(R"("zsh")", Dialect::Message),
              "unknown variant `zsh`, expected `bash` or `python`");
    EXPECT_EQ(read_as<RestoreMode>("{}", Dialect::Message),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(read_as<IsolationMode>(R"("Secure")", Dialect::StoredFile),
              "unknown variant `Secure`, expected `compat` or `secure`");
}

TEST(ValueEnums, StoredFilesTakeOnlyTheTagOrAOneKeyObjectWithNull) {
    auto tree = parse(R"({"added": null})");
    EXPECT_EQ(JsonCodec<ChangeKind>::read(*tree, DecodeContext(Dialect::StoredFile)).value(),
              ChangeKind::Added);
    // {"added":{}} is the telling row: the Message dialect takes an empty object as the value, a
    // stored file takes only null. Wrong shapes all share one message here, with no detail about
    // the type found.
    for (const std::string text :
         {"{\"added\":{}}", "{}", "{\"added\":null,\"deleted\":null}", "3", "null", "[]"}) {
        auto value = parse(text);
        auto read = JsonCodec<ChangeKind>::read(*value, DecodeContext(Dialect::StoredFile));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().message, "expected value") << text;
    }
}

TEST(ExecStatusJson, WritesAndReadsEveryForm) {
    EXPECT_EQ(*encode_compact(ExecStatus::success()), R"("success")");
    // The exit code carries a number, so it is written as a one-key object, while the forms
    // without data are bare strings.
    EXPECT_EQ(*encode_compact(ExecStatus::exit_code(-1)), R"({"exit_code":-1})");
    EXPECT_EQ(*encode_compact(ExecStatus::exit_code(3)), R"({"exit_code":3})");
    EXPECT_EQ(*encode_compact(ExecStatus::timeout()), R"("timeout")");
    EXPECT_EQ(*encode_compact(ExecStatus::killed()), R"("killed")");

    struct Case {
        std::string text;
        // Empty when the text must be refused, and only then is the error field compared.
        std::optional<ExecStatus> status;
        std::string error;
    };
    // The number must fit a signed 32-bit integer: 2147483647 and -2147483648 are read, and one
    // step past either is refused. A bare "exit_code" fails because its number is absent, and
    // {"success":1} fails because success takes none.
    const Case cases[] = {
        {R"("success")", ExecStatus::success(), ""},
        {R"({"exit_code":0})", ExecStatus::exit_code(0), ""},
        {R"({"exit_code":-1})", ExecStatus::exit_code(-1), ""},
        {R"({"exit_code":2147483647})", ExecStatus::exit_code(2147483647), ""},
        {R"({"exit_code":-2147483648})", ExecStatus::exit_code(-2147483648), ""},
        {R"({"killed":{}})", ExecStatus::killed(), ""},
        {R"({"exit_code":2147483648})", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {R"({"exit_code":-2147483649})", std::nullopt, "invalid value: integer `-2147483649`, expected i32"},
        {R"({"exit_code":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected i32"},
        {R"({"exit_code":"1"})", std::nullopt, "invalid type: string \"1\", expected i32"},
        {R"({"exit_code":null})", std::nullopt, "invalid type: null, expected i32"},
        {R"("exit_code")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {R"({"exit_code":1,"killed":null})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"({"success":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
        {R"("done")", std::nullopt,
         "unknown variant `done`, expected one of `success`, `exit_code`, `timeout`, `killed`"},
        {R"("Success")", std::nullopt,
         "unknown variant `Success`, expected one of `success`, `exit_code`, `timeout`, `killed`"},
        {R"({"killed":[]})", std::nullopt, "invalid type: sequence, expected unit"},
        {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
        {"0", std::nullopt, "invalid type: integer `0`, expected string or map"},
        {"null", std::nullopt, "invalid type: null, expected string or map"},
    };
    for (const auto& c : cases) {
        // The parse result is dereferenced without a check, so a row added to the table must be
        // well-formed JSON; only the codec's refusals belong here.
        auto read = JsonCodec<ExecStatus>::read(*parse(c.text), DecodeContext(Dialect::Message));
        if (c.status) {
            ASSERT_TRUE(read) << c.text << ": " << read.error().text();
            EXPECT_EQ(*read, *c.status) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().text(), c.error) << c.text;
        }
    }
    // Exit code 0 is not folded into success. The two have different JSON forms and must stay
    // distinct after reading.
    EXPECT_NE(ExecStatus::exit_code(0), ExecStatus::success());
}

}  // namespace
}  // namespace tavrok::host::json

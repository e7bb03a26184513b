/*
 * Fixes which strings validate_identifier accepts and how it words a refusal: the error takes the
 * field name passed by the caller and leaves out the refused value.
 */
#include "host/identifier.hpp"

#include <gtest/gtest.h>

#include "host/uuid.hpp"

namespace tavrok::host {
namespace {

TEST(ValidateIdentifier, AcceptsPlainPathComponents) {
    // A lone '-', '_' or '0' passes too, so no leading letter is required. The generated UUID
    // shows that hex digits joined by hyphens fit the rule.
    for (const std::string& id :
         std::vector<std::string>{"a", std::string("-"), std::string("_"), std::string("0"),
                                  std::string("Mixed_Case-09"), Uuid::new_v4().hyphenated()}) {
        EXPECT_TRUE(validate_identifier(id, "workspace_id")) << id;
    }
}

TEST(ValidateIdentifier, RefusesAnythingElseWithoutEchoingIt) {
    auto empty = validate_identifier("", "workspace_id");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), HostError::Kind::InvalidConfiguration);
    EXPECT_EQ(empty.error().text(), "invalid configuration: workspace_id must not be empty");

    // The explicit length of 3 keeps the NUL inside the last string; a plain literal would end
    // there and become "a", which is accepted.
    for (const std::string& id :
         std::vector<std::string>{".", "..", "a/b", "a.b", "a b", "a\tb", "abc\n", "caf\xc3\xa9", "\xd0\x96",
                                  "\xef\xbc\x91", std::string("a\0b", 3)}) {
        auto result = validate_identifier(id, "checkpoint_id");
        ASSERT_FALSE(result) << id;
        EXPECT_EQ(result.error().text(),
                  "invalid configuration: checkpoint_id may only contain ASCII letters, digits, '-' or '_'");
    }
    // text() puts the error kind in front of what message() returns alone.
    EXPECT_EQ(validate_identifier("a/b", "workspace_id").error().message(),
              "workspace_id may only contain ASCII letters, digits, '-' or '_'");
}

}  // namespace
}  // namespace tavrok::host

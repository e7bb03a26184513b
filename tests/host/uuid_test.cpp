/*
 * Checks the text side of Uuid: which layouts parse accepts, the exact wording of its refusals,
 * and the shape of newly generated ids. Accepted texts are judged by formatting the parsed value
 * back, refused ones by comparing the error string. The tests share no state and need no order.
 */
#include "host/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tavrok::host {
namespace {

TEST(Uuid, ReadsEveryTextFormInEitherCase) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const std::string& text : std::vector<std::string>{
             canonical, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
             std::string("67e5504410b1426f9247bb680e5fe0c8"), std::string("67E5504410B1426F9247BB680E5FE0C8"),
             std::string("{67e55044-10b1-426f-9247-bb680e5fe0c8}"),
             std::string("urn:uuid:67e55044-10B1-426f-9247-bb680e5fe0c8")}) {
        auto uuid = Uuid::parse(text);
        ASSERT_TRUE(uuid) << text << ": " << uuid.error();
        EXPECT_EQ(uuid->hyphenated(), canonical);
    }
    EXPECT_EQ(Uuid::parse(canonical)->simple(), "67e5504410b1426f9247bb680e5fe0c8");
}

TEST(Uuid, RefusalsExplainTheFault) {
    // Positions count from 1 over the whole text, so an opening brace moves the last digit from 36
    // to 37, and a two-byte letter is quoted whole at its first byte. A bad character outranks a
    // bad length: zz is also too short, yet the character is reported.
    const std::pair<std::string, std::string> cases[] = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"abc", "invalid length: expected length 32 for simple format, found 3"},
        {"67e5504410b1426f9247bb680e5fe0c8a",
         "invalid length: expected length 32 for simple format, found 33"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0cz}", "invalid character: found `z` at 37"},
        {"zz", "invalid character: found `z` at 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9", "invalid character: found `\xc3\xa9` at 36"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
    };
    for (const auto& [text, reason] : cases) {
        auto uuid = Uuid::parse(text);
        ASSERT_FALSE(uuid) << text;
        EXPECT_EQ(uuid.error(), reason) << text;
    }
}

TEST(Uuid, NewIdsAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string text = Uuid::new_v4().hyphenated();
        // The first two groups and their hyphens take 8+1+4+1 = 14 characters, so index 14 is the
        // version digit. Index 19 opens the fourth group, where the variant bits leave only 8, 9,
        // a or b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
        seen.insert(text);
    }
    // A repeated id would collapse into one set entry and lower the count.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tavrok::host

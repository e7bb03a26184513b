#include "host/log_event.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace tavrok::host {
namespace {

using namespace std::chrono;

TEST(LogEvent, SplitsMessagesIntoLines) {
    struct Case {
        std::string_view message;
        std::string_view expected;
    };
    const Case cases[] = {
        {"start requested box_id=x", "[17] [box] start requested box_id=x\n"},
        // A carriage return before a line feed is dropped; every line carries the same stamp.
        {"a\nb\r\n", "[17] [box] a\n[17] [box] b\n"},
        // The empty message gives the two fields without a trailing blank.
        {"", "[17] [box]\n"},
        // Empty lines inside stay; a final line feed starts no empty line.
        {"a\n\nb\n", "[17] [box] a\n[17] [box] \n[17] [box] b\n"},
        {"\n", "[17] [box] \n"},
        // Only a carriage return directly before a line feed is dropped.
        {"a\rb\r", "[17] [box] a\rb\r\n"},
        {"a\r\r\n", "[17] [box] a\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_event(17, "box", c.message), c.expected) << c.message;
    }
}

TEST(LogEvent, ExcerptsEscapeControlCharactersAndCutLongText) {
    struct Case {
        std::string text;
        std::size_t max_bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text", 400, "plain text"},
        // A line feed would start a forged line; every control character and DEL is escaped, and
        // so is the backslash, so that an escape in the text cannot pass for one of ours.
        {"tag\n[1] [daemon] shutdown complete", 400, "tag\\n[1] [daemon] shutdown complete"},
        {std::string("a\r\t\x1b[2J\x7f\0b", 10), 400, "a\\r\\t\\x1b[2J\\x7f\\x00b"},
        {"C:\\n", 400, "C:\\\\n"},
        // Cut after the limit, with the count of the bytes left out.
        {std::string(1000, 'p'), 10, "pppppppppp... [990 more bytes]"},
        // An escape is never split, nor is a UTF-8 character.
        {"abcdefghi\n", 10, "abcdefghi... [1 more bytes]"},
        {"abcdefgh\xc3\xa9z", 9, "abcdefgh... [3 more bytes]"},
        {"abcdefgh\xc3\xa9z", 10, "abcdefgh\xc3\xa9... [1 more bytes]"},
        {"", 10, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_excerpt(c.text, c.max_bytes), c.expected) << c.text;
    }
    // The default keeps a log line to a few hundred bytes whatever the text.
    EXPECT_LE(log_excerpt(std::string(10 << 20, '\n')).size(), kLogExcerptBytes + 32);
}

TEST(LogEvent, ClockBeforeTheEpochReadsZero) {
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_time_ms(epoch - seconds(5)), 0u);
    EXPECT_EQ(unix_time_ms(epoch - nanoseconds(1)), 0u);
    EXPECT_EQ(unix_time_ms(epoch), 0u);
    EXPECT_EQ(unix_time_ms(epoch + seconds(3) + nanoseconds(999'999)), 3000u);
    EXPECT_EQ(unix_time_ms(epoch + seconds(3) + milliseconds(7) + nanoseconds(5)), 3007u);
}

TEST(LogEvent, WritesToStandardErrorWithOneStampPerMessage) {
    testing::internal::CaptureStderr();
    log_event("runtime", "first\r\nsecond");
    const std::string out = testing::internal::GetCapturedStderr();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        out, match, std::regex(R"(\[(\d+)\] \[runtime\] first\n\[(\d+)\] \[runtime\] second\n)")))
        << out;
    EXPECT_EQ(match[1].str(), match[2].str());
    const auto now = unix_time_ms(system_clock::now());
    EXPECT_LE(std::stoull(match[1].str()), now);
}

TEST(LogEvent, ConcurrentMessagesNeverInterleave) {
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const std::string message = fmt::format("thread {} line one\nthread {} line two", t, t);
            for (int i = 0; i < 50; ++i) log_event("box", message);
        });
    }
    for (auto& thread : threads) thread.join();
    const std::string out = testing::internal::GetCapturedStderr();
    // Every "line one" is directly followed by the "line two" of the same thread.
    const std::regex line(R"(\[\d+\] \[box\] thread (\d) line (one|two)\n)");
    int count = 0;
    std::string pending;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it, ++count) {
        const auto& m = *it;
        if (m[2] == "one") {
            ASSERT_TRUE(pending.empty());
            pending = m[1].str();
        } else {
            ASSERT_EQ(pending, m[1].str());
            pending.clear();
        }
    }
    EXPECT_EQ(count, 4 * 50 * 2);
}

}  // namespace
}  // namespace tavrok::host

/*
 * Checks how a daemon log is cut to its last lines, cleared of invalid UTF-8, printed under a
 * header and followed while it grows, disappears or starts afresh. The two text functions are
 * tried with tables of bytes and results. Printing works on real files in a directory made for
 * each test: one file is the log, a second takes the output and is read back. Following runs on a
 * thread of its own, so those tests poll the output file and must join the thread before they look
 * at its result.
 */
#include "tavrok/daemon_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrok::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With a tail the text is split and joined again, so "a\nb" with 5 gains a final newline and
// "\r\n" becomes "\n". Without one the bytes pass through, apart from invalid UTF-8.
TEST(TailLines, KeepsTheLastLines) {
    struct Case {
        std::string_view name;
        std::string_view bytes;
        std::optional<std::size_t> tail;
        std::string_view expected;
    };
    const Case cases[] = {
        {"five lines, tail 3", "a\nb\nc\nd\ne\n", 3, "c\nd\ne\n"},
        {"tail above the line count", "a\nb\n", 10, "a\nb\n"},
        {"no tail: unchanged, not re-terminated", "a\nb", std::nullopt, "a\nb"},
        {"last line without newline, with tail", "a\nb", 5, "a\nb\n"},
        {"crlf with tail loses the carriage return", "a\r\nb\r\n", 2, "a\nb\n"},
        {"crlf without tail stays", "a\r\nb\r\n", std::nullopt, "a\r\nb\r\n"},
        {"a lone carriage return stays", "a\rb\n", 1, "a\rb\n"},
        {"empty text", "", 3, ""},
        {"empty text without tail", "", std::nullopt, ""},
        {"empty lines are lines", "a\n\nb\n", 2, "\nb\n"},
        {"one empty line joins to nothing", "\n", 1, ""},
        {"invalid UTF-8 replaced", "ok\n\xff\n", 1, "\xEF\xBF\xBD\n"},
        {"invalid UTF-8 replaced without tail", "\xff", std::nullopt, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tail_lines(c.bytes, c.tail), c.expected) << c.name;
    }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
    struct Case {
        std::string_view bytes;
        std::string_view expected;
    };
    // After ED a valid second byte lies in 80 to 9F, so in ED A0 80 each byte fails alone and
    // gives three replacements. E2 82 is a valid start cut short, so it gives one and the "x"
    // survives.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        // A truncated four-byte sequence is one replacement.
        {"a\xF0\x9F\x98", "a\xEF\xBF\xBD"},
        // An overlong form and a surrogate: every byte is its own replacement.
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.expected);
}

class DaemonLogTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("daemon-log-test-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = dir_ / "daemon.log";
        output_path_ = dir_ / "out.txt";
        // output() reads this file through a second handle, so a test sees just what has been
        // flushed from `out_`.
        out_ = std::fopen(output_path_.c_str(), "w");
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override {
        // The follower writes to `out_`, so it is joined before the stream is closed. This also
        // covers a test that an assertion ended early: destroying a joinable thread would
        // terminate the process.
        stop_following();
        if (out_ != nullptr) std::fclose(out_);
        fs::remove_all(dir_);
    }

    static void write_file(const fs::path& path, std::string_view text) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
    }
    // Replaces the log in one step, so that a follower never sees it half written.
    void replace_log(std::string_view text) {
        // The temporary file lies in the same directory, hence on the same file system, as rename
        // needs. The path then leads to a new file, which a follower sees only by going through
        // the path again.
        const fs::path temporary = dir_ / "daemon.log.new";
        write_file(temporary, text);
        fs::rename(temporary, log_);
    }
    void append_log(std::string_view text) {
        std::ofstream file(log_, std::ios::binary | std::ios::app);
        file << text;
    }

    std::string output() const {
        std::ifstream file(output_path_, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Waits until the output is exactly `expected`; gives the last output seen.
    std::string wait_for_output(std::string_view expected) const {
        // Output that overshoots `expected` does not match again, so the wait runs to the deadline
        // and the caller's comparison shows the difference.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::string seen = output();
        while (seen != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            seen = output();
        }
        return seen;
    }

    void start_following(std::optional<std::size_t> tail = std::nullopt) {
        // `tail` is captured by value because the parameter may be gone when the thread runs.
        // `result_` has no lock: it may be read only after stop_following() has joined.
        follower_ = std::thread([this, tail] {
            result_ = show_daemon_log(out_, log_, tail, true, [this] { return !stop_.load(); });
        });
    }
    void stop_following() {
        // Runs once from the test and again from TearDown, where nothing is left to join. The flag
        // stays set, so a test can follow only once.
        stop_ = true;
        if (follower_.joinable()) follower_.join();
    }

    std::string header() const { return "==> " + log_.string() + " <==\n"; }

    fs::path dir_;
    fs::path log_;
    fs::path output_path_;
    std::FILE* out_ = nullptr;
    std::thread follower_;
    std::atomic<bool> stop_{false};
    Result<int> result_ = 0;
};

TEST_F(DaemonLogTest, PrintsTheHeaderAndTheWholeOrTailOfTheLog) {
    struct Case {
        std::string_view name;
        std::optional<std::string_view> content;  // absent: no log file
        std::optional<std::size_t> tail;
        std::string_view body;
    };
    const Case cases[] = {
        {"empty log: the header alone", "", std::nullopt, ""},
        {"five lines, tail 3", "l1\nl2\nl3\nl4\nl5\n", 3, "l3\nl4\nl5\n"},
        {"missing final newline is added", "l1\nl2", std::nullopt, "l1\nl2\n"},
        {"missing final newline with tail", "l1\nl2", 1, "l2\n"},
        {"crlf unchanged without tail", "a\r\nb\r\n", std::nullopt, "a\r\nb\r\n"},
        {"crlf dropped with tail", "a\r\nb\r\n", 5, "a\nb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one stream. Rewinding flushes it and goes back to offset 0 before the
        // file is cut; otherwise the next case would write past the new end and leave a gap of
        // zero bytes.
        std::rewind(out_);
        ASSERT_EQ(::ftruncate(fileno(out_), 0), 0);
        write_file(log_, *c.content);
        const auto status = show_daemon_log(out_, log_, c.tail, false, [] { return true; });
        ASSERT_TRUE(status.has_value()) << status.error().text();
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(output(), header() + std::string(c.body));
    }
}

TEST_F(DaemonLogTest, MissingLogWithoutFollowIsNotFoundAfterTheHeader) {
    const auto status = show_daemon_log(out_, log_, std::nullopt, false, [] { return true; });
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind(), host::HostError::Kind::NotFound);
    EXPECT_EQ(status.error().text(),
              "not found: daemon log not found at " + log_.string() + "; run `tavrok start` first");
    EXPECT_EQ(output(), header());
}

TEST_F(DaemonLogTest, WriteFailuresNameTheirStep) {
    // /dev/full opens normally but fails writes with ENOSPC, 28 on Linux. stdio may hold bytes
    // until a flush, so the header has to be flushed by itself for the error to name it.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    write_file(log_, "line\n");
    const auto status = show_daemon_log(full, log_, std::nullopt, false, [] { return true; });
    std::fclose(full);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text(), "writing daemon log header: No space left on device (os error 28)");
}

TEST_F(DaemonLogTest, FollowWaitsForAMissingLog) {
    start_following();
    EXPECT_EQ(wait_for_output(header()), header());
    // A pause in which nothing more may be printed: a missing log neither ends the follow nor
    // repeats the header.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(output(), header());
    replace_log("first\n");
    EXPECT_EQ(wait_for_output(header() + "first\n"), header() + "first\n");
    append_log("second\n");
    EXPECT_EQ(wait_for_output(header() + "first\nsecond\n"), header() + "first\nsecond\n");
    stop_following();
    ASSERT_TRUE(result_.has_value()) << result_.error().text();
}

TEST_F(DaemonLogTest, FollowAppendsAfterTheTailAndNoticesARestart) {
    write_file(log_, "one\ntwo\nthree\n");
    start_following(1);
    // The first read covers 14 bytes, of which the tail prints the last 6. An offset of 6 would
    // print "o\nthree\n" again before "four\n".
    std::string expected = header() + "three\n";
    EXPECT_EQ(wait_for_output(expected), expected);

    // The offset is the whole first read, not what the tail kept.
    append_log("four\n");
    expected += "four\n";
    EXPECT_EQ(wait_for_output(expected), expected);

    // A new launch truncates the file: the restart header, then the new file from its first byte.
    replace_log("new\n");
    // The offset is 19 by now and the new file has 4 bytes. Being shorter than the offset is what
    // marks a restart; the next test replaces the log with a longer one.
    expected += "\n==> " + log_.string() + " (restarted) <==\nnew\n";
    EXPECT_EQ(wait_for_output(expected), expected);
    stop_following();
    ASSERT_TRUE(result_.has_value()) << result_.error().text();
}

TEST_F(DaemonLogTest, FollowAcrossADeletedLogKeepsTheOffset) {
    write_file(log_, "abc\n");
    start_following();
    std::string expected = header() + "abc\n";
    EXPECT_EQ(wait_for_output(expected), expected);

    fs::remove(log_);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(output(), expected);

    // Longer than the old offset when first seen: no restart header, reading resumes at byte 4.
    replace_log("0123456789\n");
    expected += "456789\n";
    EXPECT_EQ(wait_for_output(expected), expected);
    stop_following();
    ASSERT_TRUE(result_.has_value()) << result_.error().text();
}

}  // namespace
}  // namespace tavrok::cli

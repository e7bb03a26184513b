// The limiter on log sites that a guest can drive: the first lines, then a count of the rest;
// and the filter's answers, which follow every new filter.

#include "vmm_base/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "support/vmm_log.hpp"

namespace vmm {
namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

TEST(LogLimiterTest, TheFirstTenPassThenPowersOfTwoWithWhatWasHeldBack) {
    LogLimiter limiter;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> passed;  // (line number, held back before it)
    for (std::uint64_t n = 1; n <= 100; ++n) {
        if (const auto held_back = limiter.admit()) passed.emplace_back(n, *held_back);
    }
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {1, 0},   {2, 0}, {3, 0}, {4, 0},  {5, 0},  {6, 0},
        {7, 0},   {8, 0}, {9, 0}, {10, 0}, {16, 5},  // 11 to 15
        {32, 15},                                    // 17 to 31
        {64, 31},                                    // 33 to 63
    };
    EXPECT_EQ(passed, expected);
}

TEST(LogLimiterTest, LinesAreHeldBackAndCountedInTheLog) {
    tavrok::test_support::CapturedVmmLog log;
    LogLimiter limiter;
    LogLimiter other;
    for (int n = 1; n <= 40; ++n)
        log_limited(limiter, "devices::test", LogLevel::Warn, "access {} refused", n);
    log_limited(other, "devices::test", LogLevel::Warn, "another site");
    const std::string text = log.text();
    for (int n = 1; n <= 10; ++n) {
        EXPECT_NE(text.find(fmt::format("warning] devices::test: access {} refused\n", n)), std::string::npos)
            << text;
    }
    for (int n = 11; n <= 40; ++n) {
        if (n == 16 || n == 32) continue;
        EXPECT_EQ(text.find(fmt::format("access {} refused", n)), std::string::npos) << n << "\n" << text;
    }
    EXPECT_NE(text.find("warning] devices::test: access 16 refused (5 similar lines suppressed)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("warning] devices::test: access 32 refused (15 similar lines suppressed)\n"),
              std::string::npos)
        << text;
    // Each site has its own count.
    EXPECT_NE(text.find("warning] devices::test: another site\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13) << text;
}

TEST(LogLimiterTest, ConcurrentSitesLoseNoCount) {
    LogLimiter limiter;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 10000;
    std::atomic<std::uint64_t> passed{0};
    std::atomic<std::uint64_t> held_back{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                if (const auto count = limiter.admit()) {
                    passed.fetch_add(1);
                    held_back.fetch_add(*count);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 1 to 10, then 16, 32, ..., 32768 of the 40000 lines; every line up to 32768 is written or
    // counted in a line that was.
    EXPECT_EQ(passed.load(), 10u + 12u);
    EXPECT_EQ(passed.load() + held_back.load(), 32768u);
}

// Installs the filter as ZERP_LOG gives it, writing to /dev/null.
void install_filter(const char* spec) {
    ASSERT_EQ(::setenv("ZERP_LOG", spec, 1), 0);
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 3);
    ASSERT_EQ(init_log(fd, 1, 2, 0), 0);
    ::unsetenv("ZERP_LOG");
}

// Answers are asked twice per filter, so the second comes from whatever the logger remembers of
// the first; a filter installed later must still change them.
TEST(LogEnabledTest, EachNewFilterChangesTheAnswersAskedBefore) {
    struct Ask {
        const char* target;
        LogLevel level;
    };
    const std::vector<Ask> asks{
        {"devices::virtio::block::worker", LogLevel::Debug}, {"devices::virtio::mmio", LogLevel::Debug},
        {"devices::virtio::block::worker", LogLevel::Error}, {"vmm::builder", LogLevel::Info},
        {"devices::virtio::block::worker", LogLevel::Trace},
    };
    struct Case {
        const char* filter;
        std::vector<bool> enabled;  // one per ask
    };
    const std::vector<Case> cases{
        {"error", {false, false, true, false, false}},
        {"error,devices::virtio::block=debug", {true, false, true, false, false}},
        {"trace", {true, true, true, true, true}},
        {"off", {false, false, false, false, false}},
        {"info,devices::virtio::mmio=debug", {false, true, true, true, false}},
        {"error", {false, false, true, false, false}},
    };
    for (const auto& c : cases) {
        install_filter(c.filter);
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < asks.size(); ++i) {
                // A target built per call, in storage the previous one may have used.
                const std::string target = asks[i].target;
                EXPECT_EQ(log_enabled(target, asks[i].level), c.enabled[i])
                    << c.filter << " " << target << " " << log_level_name(asks[i].level) << " round "
                    << round;
            }
        }
    }
    init_log(2, 1, 2, 1);
}

// A thread that asked before the change sees the new filter on its next line. Debug is on for
// another target from the start, so the first answer is the filter's, not the level's.
TEST(LogEnabledTest, AnotherThreadSeesTheNewFilter) {
    install_filter("error,vmm=debug");
    std::binary_semaphore asked(0);
    std::binary_semaphore changed(0);
    bool before = true;
    bool after = false;
    std::thread other([&] {
        before = log_enabled("devices::virtio::block::worker", LogLevel::Debug);
        asked.release();
        changed.acquire();
        after = log_enabled("devices::virtio::block::worker", LogLevel::Debug);
    });
    asked.acquire();
    install_filter("error,vmm=debug,devices::virtio::block::worker=debug");
    changed.release();
    other.join();
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
    init_log(2, 1, 2, 1);
}

// A line of a level the filter refuses is neither written nor counted against the site: once the
// level is on, the site's first lines are written whole.
TEST(LogLimiterTest, RefusedLinesAreNotCounted) {
    LogLimiter limiter;
    install_filter("error");
    for (int n = 0; n < 100; ++n) log_limited(limiter, "devices::test", LogLevel::Debug, "refused {}", n);
    {
        tavrok::test_support::CapturedVmmLog log;
        log_limited(limiter, "devices::test", LogLevel::Debug, "written");
        EXPECT_TRUE(log.contains("devices::test: written\n")) << log.text();
    }
}

}  // namespace
}  // namespace vmm

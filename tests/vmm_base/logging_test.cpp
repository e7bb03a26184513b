// The limiter on log sites that a guest can drive: the first lines, then a count of the rest.

#include "vmm_base/logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

}  // namespace
}  // namespace vmm

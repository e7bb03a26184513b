#pragma once

// Kills a writer process at random points of its saves, for tests of files that must never be
// found empty or torn.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

namespace tavrok::test_support {

// `rounds` times: forks a child that calls `save(0)`, `save(1)`, ... without pause, lets it finish
// a random number (1 to 8) of saves, kills it with SIGKILL while it is somewhere in the next one,
// and then calls `check`, which must find the file whole. `save` runs in the child and must not
// touch gtest; it ends the child with a non-zero status when a save fails.
inline void kill_writer_at_random_points(const std::function<bool(unsigned save)>& save,
                                         const std::function<void()>& check, int rounds = 50) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> finished_saves(1, 8);
    for (int round = 0; round < rounds; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            for (unsigned i = 0;; ++i) {
                if (!save(i)) ::_exit(3);
                const char done = 1;
                if (::write(progress[1], &done, 1) != 1) ::_exit(4);
            }
        }
        ::close(progress[1]);
        const int wanted = finished_saves(random);
        int seen = 0;
        char done;
        while (seen < wanted && ::read(progress[0], &done, 1) == 1) ++seen;
        ::kill(child, SIGKILL);
        ::close(progress[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(seen, wanted) << "the writer ended by itself, status " << status;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        check();
        if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
    }
}

}  // namespace tavrok::test_support

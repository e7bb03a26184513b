#pragma once

// Short-lived processes started and reaped on a few threads for as long as the object lives: on
// a busy host a process may end between the opening of one of its /proc files and the reading,
// where the read fails (ESRCH).

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tavrok::test_support {

class ProcessChurn {
public:
    // `program` is spawned again and again with no arguments. One that does not exist makes a
    // child that ends at its exec and is reaped within the spawn: many thousands a second.
    explicit ProcessChurn(std::string program, int threads = 4) : program_(std::move(program)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                std::string program = program_;
                char* argv[] = {program.data(), nullptr};
                char* envp[] = {nullptr};
                while (!stop_) {
                    pid_t pid = -1;
                    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp) == 0) {
                        last_ = pid;
                        int status = 0;
                        ::waitpid(pid, &status, 0);
                    }
                    ++spawned_;
                }
            });
        }
    }
    ~ProcessChurn() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }
    ProcessChurn(const ProcessChurn&) = delete;
    ProcessChurn& operator=(const ProcessChurn&) = delete;

    unsigned spawned() const { return spawned_; }
    // The latest process that started (it may have ended since); -1 before the first.
    pid_t last() const { return last_; }

private:
    std::string program_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> spawned_{0};
    std::atomic<pid_t> last_{-1};
    std::vector<std::thread> threads_;
};

}  // namespace tavrok::test_support

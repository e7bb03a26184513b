#pragma once

// The guest agent program run on this host for a test: it serves the guest RPC on a unix socket,
// with a directory of the test's as its workspace, and is killed when its owner goes.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tavrok::test_support {

class AgentProcess {
public:
    // Starts the agent; `environment` comes on top of this process's own, without its TAVROK_GUEST_
    // settings. `pid()` is -1 when it could not be started.
    AgentProcess(const char* program, const std::filesystem::path& socket,
                 const std::filesystem::path& workspace, bool drop_privileges,
                 std::vector<std::string> environment = {}) {
        std::vector<std::string> args{program, "--unix", socket.string(), "--workspace", workspace.string()};
        if (!drop_privileges) args.emplace_back("--no-setuid");
        for (char** e = environ; *e; ++e) {
            if (!std::string_view(*e).starts_with("TAVROK_GUEST_")) environment.emplace_back(*e);
        }
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    }
    ~AgentProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }
    // For a test that reaped the agent itself.
    void forget() { pid_ = -1; }

private:
    pid_t pid_ = -1;
};

}  // namespace tavrok::test_support

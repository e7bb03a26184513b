#pragma once

// The guest init run on this host as PID 1 of new PID, mount and network namespaces, for the
// tests of its test mode.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrok::test_support {

struct InitExit {
    int status = -1;  // init's exit status; -1 when it did not exit normally
    int signal = 0;   // the signal that ended init, 0 when none did
};

// Runs `root`/init.zerp with `arguments` and `environment` as PID 1 of new PID, mount and network
// namespaces. Mounts stay in them (private first, so nothing reaches the host): `bind_source` is
// bound on `bind_target`, then init runs chrooted to `root`, its output going to `console_path`.
inline InitExit run_init_as_pid1(const std::filesystem::path& root, const std::filesystem::path& bind_source,
                                 const std::filesystem::path& bind_target,
                                 const std::filesystem::path& console_path,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment) {
    int console = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(console, 0);
    std::vector<const char*> argv{"/init.zerp"};
    for (const auto& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::vector<const char*> envp;
    for (const auto& e : environment) envp.push_back(e.c_str());
    envp.push_back(nullptr);

    int channel[2];
    EXPECT_EQ(::pipe2(channel, O_CLOEXEC), 0);
    pid_t outer = ::fork();
    if (outer == 0) {
        // A network namespace of its own starts with lo down.
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(200);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(201);
        if (::mount(bind_source.c_str(), bind_target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(202);
        pid_t init = ::fork();
        if (init == 0) {
            ::dup2(console, STDOUT_FILENO);
            ::dup2(console, STDERR_FILENO);
            if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) ::_exit(203);
            ::execve("/init.zerp", const_cast<char* const*>(argv.data()),
                     const_cast<char* const*>(envp.data()));
            ::_exit(204);
        }
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(::write(channel[1], &status, sizeof status) == sizeof status ? 0 : 1);
    }
    ::close(console);
    ::close(channel[1]);
    int status = 0;
    ::waitpid(outer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "namespace set-up failed: " << status;
    int init_status = 0;
    const bool reported = ::read(channel[0], &init_status, sizeof init_status) == sizeof init_status;
    ::close(channel[0]);
    InitExit exit;
    if (reported && WIFEXITED(init_status)) exit.status = WEXITSTATUS(init_status);
    if (reported && WIFSIGNALED(init_status)) exit.signal = WTERMSIG(init_status);
    return exit;
}

}  // namespace tavrok::test_support

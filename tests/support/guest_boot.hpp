#pragma once

// Fixtures for booting a real guest from a test program: a small ext4 root image made from a
// directory tree, a child process that runs a VM to its end (the VMM's exit path ends the process
// it runs in, so the VM never runs in the test process itself), and the guest's console and the
// VMM's log read back. For test programs and benchmarks.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace tavrok::test_support {

// A tool such as mke2fs: on PATH, else in the sbin directories that an ordinary user's PATH lacks.
inline std::optional<std::filesystem::path> find_tool(std::string_view name) {
    std::vector<std::string> directories;
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        std::stringstream list(path);
        for (std::string entry; std::getline(list, entry, ':');) {
            if (!entry.empty()) directories.push_back(entry);
        }
    }
    for (const char* extra : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) directories.emplace_back(extra);
    for (const auto& directory : directories) {
        const auto candidate = std::filesystem::path(directory) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Runs `argv` (argv[0] a path) with standard input from /dev/null and standard output and error
// collected into `output`; its exit status, or -1 when it could not run or ended by a signal.
inline int run_program(const std::vector<std::string>& argv, std::string& output) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        output = "cannot run " + argv[0] + ": " + std::make_error_code(std::errc(spawned)).message();
        return -1;
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes `image`, an ext4 file system of `size_mib` MiB holding the tree under `root` (mke2fs -d,
// so no mount and no privilege). The error text, or empty on success.
inline std::string make_ext4_image(const std::filesystem::path& image, const std::filesystem::path& root,
                                   unsigned size_mib) {
    const auto mke2fs = find_tool("mke2fs");
    if (!mke2fs) return "mke2fs is not installed (e2fsprogs)";
    std::string output;
    const int status = run_program({mke2fs->string(), "-q", "-F", "-t", "ext4", "-L", "tavrok-test", "-d",
                                    root.string(), image.string(), std::to_string(size_mib) + "M"},
                                   output);
    if (status != 0) return "mke2fs failed with status " + std::to_string(status) + ": " + output;
    return {};
}

// Lays out a root tree for a static init program under `root`: the program at `init_path`
// (absolute inside the guest) with mode 0755, and an empty /dev where the guest kernel mounts its
// device file system. The error text, or empty on success.
inline std::string stage_init_root(const std::filesystem::path& root, const std::filesystem::path& program,
                                   std::string_view init_path) {
    std::error_code error;
    const auto target = root / std::filesystem::path(init_path).relative_path();
    std::filesystem::create_directories(root / "dev", error);
    if (!error) std::filesystem::create_directories(target.parent_path(), error);
    if (!error)
        std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing, error);
    if (!error) ::chmod(target.c_str(), 0755);
    return error ? "staging " + target.string() + ": " + error.message() : std::string();
}

// How a child process ended.
struct ChildEnd {
    bool ended = false;  // false: still running at the bound, then killed
    int status = 0;      // as waitpid reports it

    bool exited_with(int code) const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == code; }
    std::string describe() const {
        if (!ended) return "still running at the bound, killed";
        if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
        return "ended with wait status " + std::to_string(status);
    }
};

// Runs `body` in a forked child, which exits with its result unless the VMM ends it first, and
// waits for the child's end. `bound` only keeps a hung guest from hanging the test: past it the
// child is killed and reported as not ended.
inline ChildEnd run_in_child(const std::function<int()>& body, std::chrono::milliseconds bound) {
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) ::_exit(body());
    ChildEnd end;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        int ready = 0;
        while ((ready = ::poll(&ended, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
        }
        end.ended = ready == 1;
        ::close(pidfd);
    }
    if (!end.ended) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
    }
    return end;
}

// A whole text file such as a guest console or a VMM log; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tavrok::test_support

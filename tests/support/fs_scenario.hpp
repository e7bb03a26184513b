#pragma once

// Steps run the same way on two directory trees, with what they observe written to a journal,
// and a snapshot of a whole tree, so that two trees that went through the same steps can be
// compared: what a program sees through a file system under test against a plain directory.
// Nothing recorded depends on where the tree lies, on inode numbers or on access times.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class Journal {
public:
    void note(std::string line) { lines_.push_back(std::move(line)); }
    // "what: ok", or "what: ENAME" with the errno's name when `result` is negative.
    void result(const std::string& what, long result) {
        note(what + ": " + (result < 0 ? std::string(::strerrorname_np(errno)) : "ok"));
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

inline std::string fnv1a(const void* data, std::size_t size, std::uint64_t hash = 0xcbf29ce484222325ull) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The content hash of a file read in 1 MiB reads, or "unreadable: ENAME".
inline std::string content_hash(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::string("unreadable: ") + ::strerrorname_np(errno);
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t hash = 0xcbf29ce484222325ull;
    std::uint64_t total = 0;
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::string("read failed: ") + ::strerrorname_np(errno);
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) hash = (hash ^ buffer[i]) * 0x100000001b3ull;
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    char text[48];
    std::snprintf(text, sizeof text, "%016llx/%llu", static_cast<unsigned long long>(hash),
                  static_cast<unsigned long long>(total));
    return text;
}

// The user.* extended attributes of a path (not followed), sorted, with their values.
inline std::string user_xattrs(const std::filesystem::path& path) {
    std::vector<char> names(65536);
    ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
    if (n < 0) return std::string("listxattr ") + ::strerrorname_np(errno);
    std::vector<std::string> list;
    for (ssize_t at = 0; at < n;) {
        std::string name(names.data() + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        if (!name.starts_with("user.")) continue;
        std::vector<char> value(65536);
        ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        list.push_back(name + "=" +
                       (size < 0 ? std::string("?") : fnv1a(value.data(), static_cast<std::size_t>(size))));
    }
    std::sort(list.begin(), list.end());
    std::string text;
    for (const auto& item : list) text += " " + item;
    return text;
}

// One line per object under `root` (the root itself as "."), in name order: type, permission
// bits, owner, link count and size (not for directories, whose sizes depend on their history),
// content hash or link target, and user extended attributes.
inline std::vector<std::string> snapshot(const std::filesystem::path& root) {
    std::vector<std::string> lines;
    std::vector<std::string> pending{"."};
    while (!pending.empty()) {
        std::string relative = pending.back();
        pending.pop_back();
        const std::filesystem::path path = relative == "." ? root : root / relative;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            lines.push_back(relative + " lstat " + ::strerrorname_np(errno));
            continue;
        }
        char head[160];
        std::snprintf(head, sizeof head, " mode=%04o uid=%u gid=%u", st.st_mode & 07777, st.st_uid,
                      st.st_gid);
        std::string line = relative + head;
        if (S_ISDIR(st.st_mode)) {
            line = "dir " + line + " nlink=" + std::to_string(st.st_nlink);
            std::vector<std::string> children;
            if (DIR* dir = ::opendir(path.c_str())) {
                while (dirent* entry = ::readdir(dir)) {
                    std::string name = entry->d_name;
                    if (name == "." || name == "..") continue;
                    children.push_back(relative == "." ? name : relative + "/" + name);
                }
                ::closedir(dir);
            } else {
                line += std::string(" opendir ") + ::strerrorname_np(errno);
            }
            std::sort(children.begin(), children.end(), std::greater<>());
            pending.insert(pending.end(), children.begin(), children.end());
        } else {
            line += " nlink=" + std::to_string(st.st_nlink) + " size=" + std::to_string(st.st_size);
            if (S_ISREG(st.st_mode)) {
                line = "file " + line + " " + content_hash(path);
            } else if (S_ISLNK(st.st_mode)) {
                std::vector<char> target(4096);
                ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
                line = "link " + line + " -> " +
                       (n < 0 ? "?" : std::string(target.data(), static_cast<std::size_t>(n)));
            } else if (S_ISFIFO(st.st_mode)) {
                line = "fifo " + line;
            } else {
                line = "other " + line;
            }
        }
        lines.push_back(line + user_xattrs(path));
    }
    return lines;
}

struct CommandResult {
    int status = -1;  // exit status, 128 + signal when killed
    std::string output;
};

// Runs `/bin/sh -c command` in `directory`, standard output and error together.
inline CommandResult run_shell(const std::string& command, const std::filesystem::path& directory) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(channel[1], STDOUT_FILENO);
        ::dup2(channel[1], STDERR_FILENO);
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(channel[1]);
    CommandResult result;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace test_support

/*
 * Gives the workspace tests their tool runner, file probes and PATH control. Checks that need an
 * outside program go through run_command, which finds the program with resolve_tool, runs it and
 * hands back exit code and captured output; the other probes use the file system directly. PATH is
 * state of the whole process: PathOverride changes it, and resolve_tool and path_with_system_tools
 * read it afresh on each call, so an override takes effect at once.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavrok::workspace::testing {

// The pool is built on the first call and lives until the process exits, so tests may keep the
// reference.
asio::thread_pool& pool() {
    static asio::thread_pool shared(4);
    return shared;
}

std::string resolve_tool(const std::string& name) {
    // A name with a slash is already a path and skips the search.
    if (name.find('/') != std::string::npos) return name;
    std::string search = "/usr/sbin:/sbin:/usr/bin:/bin";
    // PATH goes in front, so a fake tool in an overridden PATH wins over the system one of the
    // same name.
    if (const char* path = std::getenv("PATH")) search = std::string(path) + ":" + search;
    std::istringstream dirs(search);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory, as in a shell.
        const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    // Nothing matched: the bare name goes back, and starting it is left to report the failure.
    return name;
}

std::string path_with_system_tools() {
    std::string value = "/usr/sbin:/sbin:/usr/bin:/bin";
    if (const char* path = std::getenv("PATH")) value += std::string(":") + path;
    return value;
}

// argv must hold at least the program name, since front() and begin() + 1 are taken unchecked. A
// nonzero exit is a normal result; only a failed run throws.
CommandResult run_command(std::vector<std::string> argv) {
    host::ProcessSpec spec;
    spec.program = resolve_tool(argv.front());
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.stdout_stream = host::Stdio::capture();
    spec.stderr_stream = host::Stdio::capture();
    auto output = host::run_process(spec);
    if (!output) throw std::runtime_error(output.error().text());
    // A status without an exit code becomes -1, which no normal exit yields.
    return {output->status.exit_code.value_or(-1), output->stdout_text, output->stderr_text};
}

// The exit code of dumpe2fs is ignored: if it prints no such line, the caller gets a visible
// placeholder such as "<missing Block count>", which then shows up in the failed comparison.
std::string dumpe2fs_field(const std::filesystem::path& image, const std::string& key) {
    const auto result = run_command({"dumpe2fs", "-h", image.string()});
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The colon is part of the match, so a key cannot match a longer label that merely starts
        // with it.
        if (line.rfind(key + ":", 0) != 0) continue;
        auto value = line.substr(key.size() + 1);
        // For "Block count:   32768" the cut leaves "   32768" and this leaves "32768". An
        // all-blank value becomes empty.
        value.erase(0, value.find_first_not_of(" \t"));
        return value;
    }
    return "<missing " + key + ">";
}

int e2fsck_check(const std::filesystem::path& image) {
    return run_command({"e2fsck", "-fn", image.string()}).exit_code;
}

std::uint64_t file_length(const std::filesystem::path& path) { return std::filesystem::file_size(path); }

std::uint64_t allocated_bytes(const std::filesystem::path& path) {
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) throw std::runtime_error("stat failed: " + path.string());
    return static_cast<std::uint64_t>(metadata.st_blocks) * 512;
}

unsigned mode_bits(const std::filesystem::path& path) {
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) throw std::runtime_error("stat failed: " + path.string());
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
    return metadata.st_mode & 07777;
}

void write_at(const std::filesystem::path& path, std::uint64_t offset, const std::string& content) {
    // No O_CREAT and no O_TRUNC: the file must exist, and bytes outside the written range stay.
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0 || ::pwrite(fd, content.data(), content.size(), static_cast<off_t>(offset)) !=
                      static_cast<ssize_t>(content.size())) {
        throw std::runtime_error("pwrite failed: " + path.string());
    }
    ::close(fd);
}

std::string read_at(const std::filesystem::path& path, std::uint64_t offset, std::size_t length) {
    std::string data(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("open failed: " + path.string());
    const ssize_t n = ::pread(fd, data.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    // Near the end of the file the result is shorter than asked for; a failed read gives an empty
    // string.
    data.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return data;
}

bool same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
    // cmp exits with 1 on a difference and 2 on trouble, so an unreadable file also counts as
    // different.
    return run_command({"cmp", "-s", a.string(), b.string()}).exit_code == 0;
}

std::vector<std::string> file_names(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets tests compare against a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

void write_script(const std::filesystem::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

PathOverride::PathOverride(const std::string& value) {
    // The value is copied before setenv, which may invalidate the pointer from getenv. An empty
    // saved_ records that PATH was unset, so the destructor unsets it again instead of leaving it
    // as an empty string.
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", value.c_str(), 1);
}

PathOverride::~PathOverride() {
    if (saved_) {
        ::setenv("PATH", saved_->c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

}  // namespace tavrok::workspace::testing

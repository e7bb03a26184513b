// Runs a command on a new pseudo-terminal, as a person at a terminal would: the command gets the
// terminal as its controlling terminal and its standard streams, with an 80x24 window. INPUT is
// typed into it at once (the terminal keeps it until the command reads it), everything the
// command writes to the terminal goes to this program's standard output, and this program exits
// with the command's exit status (128 + the signal when a signal ended it).
//
//   tavrok-pty-session INPUT -- COMMAND [ARG...]
//
// INPUT is taken as it is; "\n" in it stands for a line feed. "@FILE" types the bytes of FILE
// instead; typing and reading the command's output go on side by side, so input of any size
// reaches a command that writes while it reads.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string unescape(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (p[0] == '\\' && p[1] == 'n') {
            out.push_back('\n');
            ++p;
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: tavrok-pty-session INPUT -- COMMAND [ARG...]\n");
        return 2;
    }
    std::string input;
    if (argv[1][0] == '@') {
        std::ifstream file(argv[1] + 1, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "tavrok-pty-session: cannot read %s\n", argv[1] + 1);
            return 2;
        }
        input.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else {
        input = unescape(argv[1]);
    }
    winsize window{};
    window.ws_col = 80;
    window.ws_row = 24;
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &window);
    if (child < 0) {
        std::perror("tavrok-pty-session: forkpty");
        return 2;
    }
    if (child == 0) {
        ::execvp(argv[3], argv + 3);
        std::perror("tavrok-pty-session: exec");
        ::_exit(127);
    }
    // Until the command has closed its end: reading the master fails with EIO once no process
    // holds the terminal open any more.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    std::size_t typed = 0;
    char buffer[4096];
    bool open = true;
    while (open) {
        pollfd fd{master, static_cast<short>(POLLIN | (typed < input.size() ? POLLOUT : 0)), 0};
        if (::poll(&fd, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if ((fd.revents & POLLOUT) != 0) {
            const ssize_t n =
                ::write(master, input.data() + typed, std::min<std::size_t>(input.size() - typed, 4096));
            if (n > 0) {
                typed += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                std::perror("tavrok-pty-session: typing the input");
                typed = input.size();
            }
        }
        if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                open = false;
            } else if (!write_all(STDOUT_FILENO, buffer, static_cast<std::size_t>(n))) {
                open = false;
            }
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 2;
}

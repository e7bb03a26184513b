/*
 * Wraps descriptor calls so that failures come back as errno values, retrying interrupted reads
 * and writes but never a close.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace base {

void Fd::reset(int fd) noexcept {
    // close(2) gives the number up even when it fails (EINTR included), so it is never retried.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int Fd::close() noexcept {
    if (fd_ < 0) return EBADF;
    // release() empties the object before close(2) runs, so the destructor cannot close the same
    // number again, whatever the result.
    return ::close(release()) == 0 ? 0 : errno;
}

int open_pipe(Pipe& ends, int flags) noexcept {
    int fds[2];
    if (::pipe2(fds, flags) != 0) return errno;
    ends.read.reset(fds[0]);
    ends.write.reset(fds[1]);
    return 0;
}

int write_all(int fd, std::string_view data) noexcept { return write_all(fd, data.data(), data.size()); }

int write_all(int fd, const void* data, std::size_t size) noexcept {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, next, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        next += n;
        // If 4 of 10 bytes were taken, the next call starts at byte 4 with 6 left.
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int read_all(int fd, std::string& out) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // What was appended before the failure stays in `out`.
            return errno;
        }
        if (n == 0) return 0;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace base

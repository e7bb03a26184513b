#pragma once

// An owned file descriptor, and the loops around read(2) and write(2) that hand-written file code
// needs. Results are errno values: 0 for success.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// A descriptor with one owner: closed when the owner goes, moved but never copied.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor, ignoring the outcome, and takes `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now and reports close(2)'s errno (0 on success; EBADF when nothing is held): a write
    // error that the file system delays shows up here. The descriptor is given up either way.
    int close() noexcept;

private:
    int fd_ = -1;
};

// The two ends of a pipe.
struct Pipe {
    Fd read;
    Fd write;
};

// pipe2(2) with `flags` (O_CLOEXEC, O_NONBLOCK, ...): 0, or its errno value with `ends` untouched.
int open_pipe(Pipe& ends, int flags) noexcept;

// Writes all of `data`, continuing after short writes and EINTR.
int write_all(int fd, std::string_view data) noexcept;
int write_all(int fd, const void* data, std::size_t size) noexcept;

// Appends everything up to the end of the file to `out`, continuing after EINTR.
int read_all(int fd, std::string& out);

}  // namespace base

#pragma once

// The error of the devices' file, socket and guest-buffer I/O: an errno value from the system, or
// one of a few kinds of our own with a fixed text (an exact read that ran out of bytes, a write
// that made no progress, data that cannot be what it claims).

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>

namespace devices {

struct IoError {
    enum class Kind : std::uint8_t {
        Os,             // os_error holds the errno value
        UnexpectedEof,  // "failed to fill whole buffer"
        WriteZero,      // "failed to write whole buffer"
        InvalidData,
        InvalidInput,
        NotFound,
        Unsupported,
        ReadOnly,
    };
    Kind kind = Kind::Os;
    int os_error = 0;
    std::string message;

    static IoError from_errno(int error) { return IoError{Kind::Os, error, {}}; }
    static IoError custom(Kind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

    bool would_block() const { return kind == Kind::Os && (os_error == EAGAIN || os_error == EWOULDBLOCK); }
    bool interrupted() const { return kind == Kind::Os && os_error == EINTR; }
    // "Invalid argument (os error 22)" for system errors, the message otherwise.
    std::string text() const;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> os_error(int error) { return std::unexpected(IoError::from_errno(error)); }

}  // namespace devices

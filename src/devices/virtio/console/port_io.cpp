/*
 * Backs a console port's input, output and terminal size with host descriptors, an eventfd, the
 * log or fixed numbers. The factory functions at the end build the classes of the unnamed
 * namespace, so the rest of the program sees them through the three interfaces alone. Transfers
 * and waiting are separate calls: a transfer on a descriptor reports would-block instead of
 * sleeping, and the matching wait polls the endpoint together with the stop eventfd. A wait does
 * not tell which of the two ended it, so its caller has to check for a stop and try the transfer
 * again.
 */
#include "devices/virtio/console/port_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "vmm_base/logging.hpp"
#include "vmm_base/memory/guest_memory.hpp"

namespace devices::virtio::console {

namespace {

constexpr std::string_view kTarget = "devices::virtio::console::port_io";

// The duplicate gives the port a descriptor of its own, so the caller may close `fd` without
// affecting it. A descriptor of -1 is fatal as a caller's mistake, while failing system calls are
// returned as errors.
IoResult<base::Fd> duplicate_nonblocking(int fd) {
    if (fd == -1) vmm::fatal("fd != -1");
    base::Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return std::unexpected(IoError::from_errno(errno));
    // The current flags are read first because F_SETFL replaces the whole set; setting O_NONBLOCK
    // alone would drop others such as O_APPEND. These flags belong to the open file description,
    // so the caller's `fd` becomes non-blocking too.
    const int flags = ::fcntl(copy.get(), F_GETFL);
    if (flags < 0) return std::unexpected(IoError::from_errno(errno));
    if (::fcntl(copy.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return std::unexpected(IoError::from_errno(errno));
    return copy;
}

// Polls `fds`, without a time-out when `timeout_ms` is negative; a failing poll is fatal.
void poll_all(std::vector<pollfd> fds, int timeout_ms = -1) {
    // Only an interrupted poll is repeated. A time-out makes poll answer 0, which returns just
    // like a ready descriptor does.
    for (;;) {
        if (::poll(fds.data(), fds.size(), timeout_ms) >= 0) return;
        if (errno != EINTR) vmm::fatal("Failed to poll");
    }
}

class FdSource final : public PortSource {
public:
    explicit FdSource(base::Fd fd) : fd_(std::move(fd)) {}
    IoResult<std::size_t> read_volatile(VolatileSlice buffer) override {
        const ssize_t n = ::read(fd_.get(), buffer.data, buffer.size);
        // On the non-blocking descriptor an idle input also ends here, with EAGAIN; end of input
        // is a plain 0.
        if (n < 0) return os_error(errno);
        return static_cast<std::size_t>(n);
    }
    void wait_until_readable(const vmm::utils::EventFd* stop) override {
        std::vector<pollfd> fds{{fd_.get(), POLLIN, 0}};
        // An eventfd polls readable while its counter is not zero, so a stop signalled before this
        // wait still ends it at once.
        if (stop != nullptr) fds.push_back({stop->fd(), POLLIN, 0});
        poll_all(std::move(fds));
    }

private:
    base::Fd fd_;
};

class FdSink final : public PortSink {
public:
    explicit FdSink(base::Fd fd) : fd_(std::move(fd)) {}
    IoResult<std::size_t> write_volatile(VolatileSlice buffer) override {
        const ssize_t n = ::write(fd_.get(), buffer.data, buffer.size);
        // A short write is no error: the count tells the caller how much of the buffer is still to
        // be sent.
        if (n < 0) return os_error(errno);
        return static_cast<std::size_t>(n);
    }
    void wait_until_writable(const vmm::utils::EventFd* stop, int timeout_ms) override {
        std::vector<pollfd> fds{{fd_.get(), POLLOUT, 0}};
        // The stop eventfd is watched for reading even here, since its signal is a counter that
        // has become readable.
        if (stop != nullptr) fds.push_back({stop->fd(), POLLIN, 0});
        poll_all(std::move(fds), timeout_ms);
    }

private:
    base::Fd fd_;
};

class EmptySource final : public PortSource {
public:
    IoResult<std::size_t> read_volatile(VolatileSlice) override { return 0; }
    // There is never input to wait for, so only a stop can end this wait. Without a stop eventfd
    // the calling thread stays here for good.
    void wait_until_readable(const vmm::utils::EventFd* stop) override {
        if (stop != nullptr) {
            poll_all({{stop->fd(), POLLIN, 0}});
            return;
        }
        // pause returns after each handled signal, hence the loop.
        for (;;) ::pause();
    }
};

class SigintSource final : public PortSource {
public:
    explicit SigintSource(std::shared_ptr<vmm::utils::EventFd> event) : event_(std::move(event)) {}
    IoResult<std::size_t> read_volatile(VolatileSlice buffer) override {
        // The eventfd is created non-blocking, so a read without a pending SIGINT comes back as an
        // error from here rather than putting the thread to sleep.
        auto read = event_->read();
        if (!read) return os_error(read.error());
        vmm::log_at(kTarget, vmm::LogLevel::Trace, "SIGINT received");
        // The event has been taken by now, so an empty buffer uses up the signal without
        // delivering a byte.
        if (buffer.size == 0) return 0;
        *static_cast<volatile std::uint8_t*>(buffer.data) = 0x03;
        return 1;
    }
    void wait_until_readable(const vmm::utils::EventFd* stop) override {
        std::vector<pollfd> fds{{event_->fd(), POLLIN, 0}};
        if (stop != nullptr) fds.push_back({stop->fd(), POLLIN, 0});
        poll_all(std::move(fds));
    }

private:
    std::shared_ptr<vmm::utils::EventFd> event_;
};

// Joins the guest's writes into lines. Text after the last newline stays in `line_` for the next
// write, so a line split over several transmit buffers is logged once and whole. A rest still held
// when the sink is destroyed is not logged.
class LogSink final : public PortSink {
public:
    IoResult<std::size_t> write_volatile(VolatileSlice buffer) override {
        const std::size_t start = line_.size();
        line_.resize(start + buffer.size);
        vmm::memory::volatile_copy_from(reinterpret_cast<std::uint8_t*>(line_.data()) + start, buffer.data,
                                        buffer.size);
        // With "ab\ncd" in `line_`, "ab" is logged, `from` becomes 3, and the erase below leaves
        // "cd" for the next write.
        std::size_t from = 0;
        for (std::size_t newline; (newline = line_.find('\n', from)) != std::string::npos;
             from = newline + 1) {
            vmm::log_error("init_or_kernel", "{}", lossy(line_.substr(from, newline - from)));
        }
        line_.erase(0, from);
        // Bounds what is kept for a guest that sends no newline: a rest of 512 bytes is kept, one
        // of 513 is logged with the marker and dropped.
        if (line_.size() > 512) {
            vmm::log_error("init_or_kernel", "[missing newline]{}", lossy(line_));
            line_.clear();
        }
        // The whole buffer counts as written, even when part of it only waits in `line_`; a
        // smaller count would make the caller send those bytes twice.
        return buffer.size;
    }
    void wait_until_writable(const vmm::utils::EventFd*, int) override {}

private:
    // The text with each byte that is not part of valid UTF-8 replaced by U+FFFD.
    static std::string lossy(std::string_view bytes) {
        std::string text;
        std::size_t i = 0;
        while (i < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[i]);
            // The high bits of the first byte give the sequence length: 0xc3 shifted right by 5 is
            // 6, so two bytes. A continuation byte such as 0x80 matches no case and gets 0.
            std::size_t length = c < 0x80           ? 1
                                 : (c >> 5) == 0x6  ? 2
                                 : (c >> 4) == 0xe  ? 3
                                 : (c >> 3) == 0x1e ? 4
                                                    : 0;
            // The length is checked against the end first, so the loop below never reads past
            // `bytes`.
            bool valid = length != 0 && i + length <= bytes.size();
            for (std::size_t k = 1; valid && k < length; ++k) {
                valid = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
            }
            if (valid) {
                text.append(bytes.substr(i, length));
                i += length;
            } else {
                text.append("\xef\xbf\xbd");
                // Skips one byte only, so that the bytes after a bad one are looked at afresh:
                // 0xc3 0x28 gives U+FFFD followed by "(".
                ++i;
            }
        }
        return text;
    }
    std::string line_;
};

class FdTerminal final : public PortTerminal {
public:
    explicit FdTerminal(base::Fd fd) : fd_(std::move(fd)) {}
    std::pair<std::uint16_t, std::uint16_t> get_win_size() override {
        winsize size{};
        if (::ioctl(fd_.get(), TIOCGWINSZ, &size) != 0) {
            vmm::log_error(kTarget, "Couldn't get terminal dimensions: {}", vmm::os_error_text(errno));
            // A failed query is not fatal; the size is then reported as 0 by 0.
            return {0, 0};
        }
        return {size.ws_col, size.ws_row};
    }

private:
    base::Fd fd_;
};

class FixedTerminal final : public PortTerminal {
public:
    FixedTerminal(std::uint16_t cols, std::uint16_t rows) : cols_(cols), rows_(rows) {}
    std::pair<std::uint16_t, std::uint16_t> get_win_size() override { return {cols_, rows_}; }

private:
    std::uint16_t cols_, rows_;
};

}  // namespace

IoResult<std::unique_ptr<PortSource>> port_input_fd(int fd) {
    auto copy = duplicate_nonblocking(fd);
    if (!copy) return std::unexpected(copy.error());
    return std::make_unique<FdSource>(std::move(*copy));
}

IoResult<std::unique_ptr<PortSink>> port_output_fd(int fd) {
    auto copy = duplicate_nonblocking(fd);
    if (!copy) return std::unexpected(copy.error());
    return std::make_unique<FdSink>(std::move(*copy));
}

IoResult<std::unique_ptr<PortSink>> port_output_file(int fd) {
    // The sink holds its own duplicate by now, so `fd` can go. It is closed when the duplication
    // failed as well, so the caller must not use or close it after this call.
    auto sink = port_output_fd(fd);
    ::close(fd);
    return sink;
}

std::unique_ptr<PortSource> port_input_empty() { return std::make_unique<EmptySource>(); }

std::pair<std::unique_ptr<PortSource>, std::shared_ptr<vmm::utils::EventFd>> port_input_sigint() {
    auto event = vmm::utils::EventFd::create(vmm::utils::EventFd::Blocking::No);
    if (!event) vmm::fatal("Failed to create EventFd for SIGINT signaling");
    auto shared = std::make_shared<vmm::utils::EventFd>(std::move(*event));
    // Source and caller share ownership of the eventfd, so it stays open for the signalling side
    // even after the port has dropped its source.
    return {std::make_unique<SigintSource>(shared), shared};
}

std::unique_ptr<PortSink> port_output_log() { return std::make_unique<LogSink>(); }

std::unique_ptr<PortTerminal> port_term_fd(int fd) {
    // Unlike the input and output factories, this one treats each failure as fatal and returns no
    // error. The duplicate is not made non-blocking, as only the window size ioctl is used on it.
    if (fd == -1) vmm::fatal("fd != -1");
    if (::isatty(fd) != 1)
        vmm::fatal("Expected fd " + std::to_string(fd) + ", to be a tty, to query the window size!");
    base::Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) vmm::fatal("cannot duplicate the terminal descriptor: " + vmm::os_error_text(errno));
    return std::make_unique<FdTerminal>(std::move(copy));
}

std::unique_ptr<PortTerminal> port_term_fixed(std::uint16_t cols, std::uint16_t rows) {
    return std::make_unique<FixedTerminal>(cols, rows);
}

}  // namespace devices::virtio::console

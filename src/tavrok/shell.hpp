#pragma once

// `tavrok box exec -i`: an interactive shell in a BOX. With a terminal, the user's terminal is put
// in raw mode and joined to the shell (keystrokes in, output out, the shell's exit code back);
// without one, all of standard input runs as one here-document and its output is written after.

#include <termios.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/uuid.hpp"
#include "protocol/messages.hpp"

namespace tavrok::box_api::client {
class BoxApiClient;
}

namespace tavrok::cli {

struct WindowSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const WindowSize&) const = default;
};

struct TerminalFacts {
    std::optional<WindowSize> size;  // present only when both numbers are non-zero
    bool is_terminal = false;
    bool operator==(const TerminalFacts&) const = default;
};

// The controlling terminal's size, else standard input's. Failure: Io "reading host terminal size".
host::Result<TerminalFacts> terminal_size();

// "/dev/tty" held in raw mode; dropping it puts the saved attributes back and closes it, so the
// terminal is restored on every way out of the shell.
class RawModeGuard {
public:
    RawModeGuard(int fd, const struct termios& saved) : fd_(fd), saved_(saved) {}
    RawModeGuard(RawModeGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}
    RawModeGuard(const RawModeGuard&) = delete;
    RawModeGuard& operator=(const RawModeGuard&) = delete;
    RawModeGuard& operator=(RawModeGuard&&) = delete;
    ~RawModeGuard();

    int fd() const { return fd_; }
    const struct termios& saved() const { return saved_; }

private:
    friend void restore_terminal(RawModeGuard& guard);
    int fd_;
    struct termios saved_;
};

// Raw mode on "/dev/tty" when `facts` says there is a terminal. No guard when there is none or
// "/dev/tty" cannot be opened. Failures: Io "reading host terminal mode", "enabling host raw
// terminal mode".
host::Result<std::optional<RawModeGuard>> enable_raw_mode(const TerminalFacts& facts);

// Sets the saved attributes back (failure ignored) and closes the descriptor; idempotent.
void restore_terminal(RawModeGuard& guard);

// Chunks of terminal input (at most 1024 bytes each); an error completion means the input ended.
using TtyInputChannel =
    host::asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<std::uint8_t>)>;

inline constexpr std::size_t kTtyChunkBytes = 1024;
inline constexpr std::size_t kTtyChannelSlots = 64;

// Starts the detached reader thread on "/dev/tty" (standard input when that cannot be opened) and
// gives the receiving side of its 64-slot channel. The channel closes when the thread ends; closing
// it from this side ends the thread at its next chunk.
std::shared_ptr<TtyInputChannel> spawn_tty_reader(host::asio::any_io_executor executor);

// The reader thread's body, reading from `fd` (-1: open "/dev/tty", falling back to standard
// input) into `channel` until end of input, a read error or a closed channel.
void tty_reader_thread(std::shared_ptr<TtyInputChannel> channel, int fd);

// One open shell as the loop drives it: the BOX API's shell handle in the command line, a scripted
// peer in tests. `next_event` gives none once the event stream has ended.
class ShellSession {
public:
    virtual ~ShellSession() = default;
    virtual host::Task<host::Result<void>> send_input(std::vector<std::uint8_t> bytes) = 0;
    virtual host::Task<host::Result<void>> resize(std::uint16_t cols, std::uint16_t rows) = 0;
    virtual host::Task<host::Result<void>> close() = 0;
    virtual host::Task<std::optional<protocol::BoxEvent>> next_event() = 0;
};

// Terminal mode's loop: terminal input goes to the shell as it comes (the close follows its end),
// shell output is written to `output_fd` unchanged as it arrives; gives the shell's exit code.
// Failures: the daemon's error for the shell, BackendFailure "shell event channel closed", Protocol
// "shell payload: ...", Io "writing shell output" / "flushing shell output", a failed send.
host::Task<host::Result<std::int32_t>> run_shell_loop(std::shared_ptr<ShellSession> session,
                                                      std::shared_ptr<TtyInputChannel> input, int output_fd);

// The shell session of `box exec -i`; gives the shell's exit code (terminal mode) or the mapped
// exec status (piped mode).
host::Task<host::Result<std::int32_t>> interactive_exec(box_api::client::BoxApiClient& client,
                                                        const host::Uuid& box_id, host::ShellTarget target);

// Piped mode's pieces.
// A fresh here-document marker: "TAVROK_EOF_" and a random UUID as 32 hex digits.
std::string new_heredoc_marker();
// "{interpreter} <<'{marker}'\n{input}\n{marker}\n" with "bash" or "python3".
std::string piped_script(host::ShellTarget target, std::string_view input, std::string_view marker);
// Piped input whose here-document would not fit one argument of the guest's shell is written to
// the guest in parts of at most this size, and the interpreter reads it from there: a large
// here-document would also cost the guest's shell several times its size in memory.
inline constexpr std::size_t kPipedInputPartBytes = std::size_t{16} << 20;
// The folder in the guest's /tmp that such input is written to, one per run.
std::string new_piped_input_folder();
// The command that runs the interpreter on input written to `folder` as the files "0" to
// "{parts - 1}": the parts are appended to "0" one by one, the folder is removed once the
// interpreter has "0" open as its standard input, and the interpreter's status is the command's.
std::string piped_file_script(host::ShellTarget target, std::string_view folder, std::size_t parts);
// All of `fd` as UTF-8 text. Failures: Io "reading piped interactive input", InvalidConfiguration
// "interactive stdin is not valid UTF-8: {}".
host::Result<std::string> read_piped_input(int fd);
// The decoder's description of the first invalid sequence ("invalid utf-8 sequence of 1 bytes from
// index 3", "incomplete utf-8 byte sequence from index 3"), or nothing for valid text.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace tavrok::cli

/*
 * Connects the user's input to a shell or interpreter in a BOX and gives back its exit status.
 * terminal_size decides the mode. With a terminal, a detached thread reads keystrokes into one
 * channel, and two coroutines merge them with the shell's events into a second channel that
 * run_shell_loop drains until it has an exit code or an error. Without one, the whole of standard
 * input is read, checked as UTF-8 and run by a single exec, either as a here-document or, when
 * that script is too long for one guest argument, from part files. Raw mode comes before the shell
 * is opened, the window size goes out before the reader starts, and both channels are shut before
 * the loop returns.
 */
#include "tavrok/shell.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <variant>

#include "base/fd.hpp"
#include "box_api/client/client.hpp"
#include "guest_rpc/messages.hpp"
#include "tavrok/box_commands.hpp"
#include "tavrok/transfer.hpp"

namespace tavrok::cli {

namespace {

namespace asio = host::asio;
namespace box_event = protocol::box_event;
using host::HostError;
using host::io_failure;
using host::IoError;
using host::Result;
using host::Task;

// What the loop waits for, from either side: a chunk of terminal input or its end, a shell
// event or the end of the shell's events.
struct InputChunk {
    std::vector<std::uint8_t> bytes;
};
struct InputEnded {};
struct ShellEvent {
    protocol::BoxEvent event;
};
// The event stream stopped without a ShellExit or an Error before it, so the loop reports a
// failure: there is no exit code to return.
struct EventsEnded {};
using LoopItem = std::variant<InputChunk, InputEnded, ShellEvent, EventsEnded>;
using LoopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, LoopItem)>;

// Stops a channel for good: pending senders and receivers complete with an error, and later
// sends fail, so whoever still feeds it ends.
template <typename Channel>
void shut(Channel& channel) {
    channel.cancel();
    channel.close();
}

// Forwards terminal input into the loop's channel until the input ends or the loop has gone.
Task<void> pump_input(std::shared_ptr<TtyInputChannel> input, std::shared_ptr<LoopChannel> loop) {
    for (;;) {
        // as_tuple delivers the error as a value instead of throwing it. Both the reader's eof
        // item and a channel that was shut arrive here as an error, and both count as the end of
        // input.
        auto [error, bytes] = co_await input->async_receive(asio::as_tuple(asio::use_awaitable));
        LoopItem item = error ? LoopItem(InputEnded{}) : LoopItem(InputChunk{std::move(bytes)});
        const bool ended = error.operator bool();
        // Suspends while the loop's 64 slots are full, so a slow shell holds back this coroutine,
        // then the input channel, and finally the reader thread, instead of letting typed or
        // pasted input pile up in memory.
        auto [send_error] = co_await loop->async_send(boost::system::error_code{}, std::move(item),
                                                      asio::as_tuple(asio::use_awaitable));
        if (send_error || ended) co_return;
    }
}

// Forwards shell events into the loop's channel until the shell's last event or the loop has gone.
Task<void> pump_events(std::shared_ptr<ShellSession> session, std::shared_ptr<LoopChannel> loop) {
    for (;;) {
        std::optional<protocol::BoxEvent> event = co_await session->next_event();
        // Has to be worked out before the event is moved into the item below. ShellExit and Error
        // end the session, so next_event is not asked again after either.
        const bool last = !event || std::holds_alternative<box_event::ShellExit>(*event) ||
                          std::holds_alternative<box_event::Error>(*event);
        LoopItem item = event ? LoopItem(ShellEvent{std::move(*event)}) : LoopItem(EventsEnded{});
        auto [send_error] = co_await loop->async_send(boost::system::error_code{}, std::move(item),
                                                      asio::as_tuple(asio::use_awaitable));
        if (send_error || last) co_return;
    }
}

Result<void> write_output(int fd, std::span<const std::uint8_t> bytes) {
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const int error = base::write_all(fd, data); error != 0)
        return io_failure("writing shell output", error);
    // The bytes went straight to the descriptor; flushing the stdio stream keeps anything buffered
    // there from landing after them.
    if (fd == STDOUT_FILENO && std::fflush(stdout) != 0) return io_failure("flushing shell output", errno);
    return {};
}

// The BOX API's shell handle as the loop's session.
class HandleSession final : public ShellSession {
public:
    explicit HandleSession(box_api::client::ShellSessionHandle handle) : handle_(std::move(handle)) {}
    Task<Result<void>> send_input(std::vector<std::uint8_t> bytes) override {
        co_return co_await handle_.send_input(std::move(bytes));
    }
    Task<Result<void>> resize(std::uint16_t cols, std::uint16_t rows) override {
        co_return co_await handle_.resize(cols, rows);
    }
    Task<Result<void>> close() override { co_return co_await handle_.close(); }
    Task<std::optional<protocol::BoxEvent>> next_event() override { co_return co_await handle_.next_event(); }

private:
    box_api::client::ShellSessionHandle handle_;
};

// Blocking pool for reading piped input; its threads end with the process.
asio::thread_pool& input_pool() {
    // A thread_pool's destructor joins its threads, so an ordinary static object could hold up
    // process exit behind a read still blocked on standard input. The pool is never deleted, which
    // avoids that join.
    static auto* pool = new asio::thread_pool(1);
    return *pool;
}

// Writes `input` and the line feed that a here-document would end it with into `folder` in the
// guest, in parts; gives the command that runs the interpreter on it. A failed write removes what
// was written.
Task<Result<std::string>> write_piped_input(box_api::client::BoxApiClient& client, const host::Uuid& box_id,
                                            host::ShellTarget target, const std::string& folder,
                                            std::string input) {
    // Also makes the input non-empty, so there is at least one part and file "0" exists for
    // piped_file_script even when nothing was piped in.
    input.push_back('\n');
    // Rounds up: with 16 MiB parts, 16777216 bytes give one part and 16777217 give two, the second
    // holding a single byte.
    const std::size_t parts = (input.size() + kPipedInputPartBytes - 1) / kPipedInputPartBytes;
    for (std::size_t part = 0; part < parts; ++part) {
        const std::size_t at = part * kPipedInputPartBytes;
        // The last part may be shorter. A cut may fall inside a UTF-8 character, which does no
        // harm because the guest joins the parts byte for byte.
        const std::size_t end = std::min(input.size(), at + kPipedInputPartBytes);
        std::vector<std::uint8_t> bytes(input.begin() + static_cast<std::ptrdiff_t>(at),
                                        input.begin() + static_cast<std::ptrdiff_t>(end));
        auto written =
            co_await client.fs_write(box_id, fmt::format("{}/{}", folder, part), std::move(bytes), true);
        // The caller gets the error of the write; the result of the removal is dropped so that it
        // cannot replace it.
        if (!written) {
            (void)co_await client.fs_remove(box_id, folder, true);
            co_return std::unexpected(std::move(written).error());
        }
    }
    co_return piped_file_script(target, folder, parts);
}

// Piped mode: nothing is streamed. The input is read to its end before the exec starts, and the
// output is written only once the exec has given its outcome.
Task<Result<std::int32_t>> piped_exec(box_api::client::BoxApiClient& client, const host::Uuid& box_id,
                                      host::ShellTarget target) {
    // The read blocks until the writer closes its end, so it runs on the pool and leaves the
    // coroutine's executor free.
    auto read_work = [] { return read_piped_input(STDIN_FILENO); };
    auto text =
        co_await host::run_blocking(input_pool(), "reading piped interactive input", std::move(read_work));
    if (!text) co_return std::unexpected(std::move(text).error());
    const std::string marker = new_heredoc_marker();
    std::string script = piped_script(target, *text, marker);
    std::optional<std::string> folder;
    // The limit applies to the finished script, interpreter line and both markers included. A
    // script of exactly the limit still goes as one argument.
    if (script.size() > guest_rpc::kGuestArgumentMaxBytes) {
        // Swapping with an empty string gives the memory back, which clear() need not do. The
        // script holds a second copy of the input, and the copy in `text` is all the part files
        // need.
        std::string().swap(script);
        folder = new_piped_input_folder();
        CO_TRY(script, co_await write_piped_input(client, box_id, target, *folder, std::move(*text)));
    }
    host::Uuid id = box_id;
    auto executed = co_await client.exec_bash(std::move(id), std::move(script));
    // Once the script runs it removes the folder itself, so the host does so only when the exec
    // call failed. An interpreter that exits non-zero is still a successful call.
    if (!executed && folder) (void)co_await client.fs_remove(box_id, *folder, true);
    CO_TRY(const auto outcome, std::move(executed));
    CO_TRY_VOID(
        write_exec_output(outcome.stdout_bytes, outcome.stderr_bytes, ExecOutputOrder::FlushEachInTurn));
    co_return exec_exit_status(outcome.status);
}

Task<Result<std::int32_t>> terminal_exec(box_api::client::BoxApiClient& client, const host::Uuid& box_id,
                                         host::ShellTarget target, const TerminalFacts& facts) {
    // Held to the end: the terminal is restored on every way out, errors included.
    auto guard = enable_raw_mode(facts);
    // Only an error stops here. Success may carry an empty optional, meaning that the terminal's
    // mode was left alone.
    if (!guard) co_return std::unexpected(std::move(guard).error());
    host::Uuid id = box_id;
    auto handle = co_await client.open_shell(std::move(id), target);
    if (!handle) co_return std::unexpected(std::move(handle).error());
    // Shared because the detached pump_events coroutine holds the session too and may still be
    // waiting for an event after run_shell_loop has returned.
    auto session = std::make_shared<HandleSession>(std::move(*handle));
    // The only size ever sent: later changes of the window are not passed on.
    if (facts.size) CO_TRY_VOID(co_await session->resize(facts.size->cols, facts.size->rows));
    auto input = spawn_tty_reader(co_await asio::this_coro::executor);
    auto result = co_await run_shell_loop(session, std::move(input), STDOUT_FILENO);
    session.reset();
    co_return result;
}

}  // namespace

RawModeGuard::~RawModeGuard() { restore_terminal(*this); }

void restore_terminal(RawModeGuard& guard) {
    // A negative descriptor marks a guard that was moved from or already restored. Without this
    // check, moving the guard out of enable_raw_mode would undo raw mode at once.
    if (guard.fd_ < 0) return;
    ::tcsetattr(guard.fd_, TCSANOW, &guard.saved_);
    ::close(std::exchange(guard.fd_, -1));
}

Result<TerminalFacts> terminal_size() {
    constexpr std::string_view kContext = "reading host terminal size";
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty >= 0) {
        struct winsize size {};
        if (::ioctl(tty, TIOCGWINSZ, &size) != 0) {
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(tty);
            return io_failure(kContext, error);
        }
        ::close(tty);
        // A zero in either number means the size is unknown, so 80 by 0 is not used and standard
        // input is asked next.
        if (size.ws_col != 0 && size.ws_row != 0)
            return TerminalFacts{WindowSize{size.ws_col, size.ws_row}, true};
    }
    // The one result with is_terminal false, which makes interactive_exec choose piped mode.
    if (::isatty(STDIN_FILENO) == 0) return TerminalFacts{std::nullopt, false};
    struct winsize size {};
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0) return io_failure(kContext, errno);
    if (size.ws_col != 0 && size.ws_row != 0)
        return TerminalFacts{WindowSize{size.ws_col, size.ws_row}, true};
    // Still a terminal: the session runs in terminal mode, and terminal_exec sends no size.
    return TerminalFacts{std::nullopt, true};
}

Result<std::optional<RawModeGuard>> enable_raw_mode(const TerminalFacts& facts) {
    if (!facts.is_terminal) return std::optional<RawModeGuard>();
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    // Without "/dev/tty" the session still runs, in the terminal's current mode.
    if (tty < 0) return std::optional<RawModeGuard>();
    struct termios saved {};
    if (::tcgetattr(tty, &saved) != 0) {
        const int error = errno;
        ::close(tty);
        return io_failure("reading host terminal mode", error);
    }
    // Raw mode is set on a copy, so `saved` keeps the attributes the guard will put back.
    struct termios raw = saved;
    ::cfmakeraw(&raw);
    if (::tcsetattr(tty, TCSANOW, &raw) != 0) {
        const int error = errno;
        ::close(tty);
        return io_failure("enabling host raw terminal mode", error);
    }
    // From here the guard owns the descriptor; the failure paths above had to close it themselves.
    return std::optional<RawModeGuard>(std::in_place, tty, saved);
}

void tty_reader_thread(std::shared_ptr<TtyInputChannel> channel, int fd) {
    // Set only for a descriptor opened here, so that neither the caller's descriptor nor standard
    // input is closed at the end.
    int owned = -1;
    if (fd < 0) {
        owned = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
        fd = owned >= 0 ? owned : STDIN_FILENO;
    }
    // Hands one item over, waiting while the channel is full; false once the receiver has gone.
    auto hand_over = [&](boost::system::error_code code, std::vector<std::uint8_t> bytes) {
        try {
            // get() blocks this thread until the item is taken or queued. An error completion,
            // such as a closed channel, is thrown by get() and becomes false below.
            channel->async_send(code, std::move(bytes), asio::use_future).get();
            return true;
        } catch (...) {
            return false;
        }
    };
    std::uint8_t buffer[kTtyChunkBytes];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of input and a negative count a read error; both end the thread the same
        // way. In raw mode Ctrl-D arrives as an ordinary byte and does not end the input.
        if (n <= 0) break;
        if (!hand_over({}, std::vector<std::uint8_t>(buffer, buffer + n))) break;
    }
    if (owned >= 0) ::close(owned);
    // The end travels as an item of its own: closing the channel would drop chunks still queued.
    hand_over(asio::error::eof, {});
}

std::shared_ptr<TtyInputChannel> spawn_tty_reader(asio::any_io_executor executor) {
    auto channel = std::make_shared<TtyInputChannel>(std::move(executor), kTtyChannelSlots);
    try {
        std::thread(tty_reader_thread, channel, -1).detach();
    } catch (const std::exception&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
    return channel;
}

Task<Result<std::int32_t>> run_shell_loop(std::shared_ptr<ShellSession> session,
                                          std::shared_ptr<TtyInputChannel> input, int output_fd) {
    auto executor = co_await asio::this_coro::executor;
    // One queue for both sources lets a single coroutine wait for whichever comes first. Order is
    // kept within each source, not between them.
    auto loop = std::make_shared<LoopChannel>(executor, kTtyChannelSlots);
    // The pumps take their shared pointers by value, since they run detached and may outlast this
    // call.
    asio::co_spawn(executor, pump_input(input, loop), asio::detached);
    asio::co_spawn(executor, pump_events(session, loop), asio::detached);

    std::optional<Result<std::int32_t>> outcome;
    while (!outcome) {
        auto [error, item] = co_await loop->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error) {
            outcome = std::unexpected(host::backend_failure_error("shell event channel closed"));
            break;
        }
        if (auto* chunk = std::get_if<InputChunk>(&item)) {
            if (auto sent = co_await session->send_input(std::move(chunk->bytes)); !sent)
                outcome = std::unexpected(std::move(sent).error());
        } else if (std::holds_alternative<InputEnded>(item)) {
            // From here on only the shell's end is awaited.
            if (auto closed = co_await session->close(); !closed)
                outcome = std::unexpected(std::move(closed).error());
        } else if (std::holds_alternative<EventsEnded>(item)) {
            outcome = std::unexpected(host::backend_failure_error("shell event channel closed"));
        } else {
            // Refers into `item`, so it is valid for this turn only. Events other than the three
            // kinds below leave `outcome` empty and are passed over.
            const protocol::BoxEvent& event = std::get<ShellEvent>(item).event;
            if (const auto* output = std::get_if<box_event::ShellOutput>(&event)) {
                auto bytes = box_api::client::decode_event_payload("shell payload", output->data);
                if (!bytes) {
                    outcome = std::unexpected(std::move(bytes).error());
                } else if (auto written = write_output(output_fd, *bytes); !written) {
                    outcome = std::unexpected(std::move(written).error());
                }
            } else if (const auto* exit = std::get_if<box_event::ShellExit>(&event)) {
                // A non-zero exit code is a result, not an error.
                outcome = exit->code;
            } else if (const auto* failure = std::get_if<box_event::Error>(&event)) {
                outcome = std::unexpected(box_api::client::error_from_message(failure->message));
            }
        }
    }
    // Whoever still feeds the loop stops at its next hand-over; the reader thread ends after its
    // next read of the terminal.
    shut(*loop);
    // Shutting the loop's channel alone would leave pump_input waiting for a next chunk, and the
    // reader thread able to go on queueing.
    shut(*input);
    co_return std::move(*outcome);
}

Task<Result<std::int32_t>> interactive_exec(box_api::client::BoxApiClient& client, const host::Uuid& box_id,
                                            host::ShellTarget target) {
    CO_TRY(const TerminalFacts facts, terminal_size());
    if (facts.is_terminal) co_return co_await terminal_exec(client, box_id, target, facts);
    co_return co_await piped_exec(client, box_id, target);
}

// A here-document ends at the first line equal to its marker, so the random part keeps a line of
// the user's input from ending it early.
std::string new_heredoc_marker() { return "TAVROK_EOF_" + host::Uuid::new_v4().simple(); }

std::string piped_script(host::ShellTarget target, std::string_view input, std::string_view marker) {
    const std::string_view interpreter = target == host::ShellTarget::Bash ? "bash" : "python3";
    // The quotes around the marker stop the shell from expanding "$" and backquotes in the input.
    // For Python, input "print(1)" and marker "M" give "python3 <<'M'", "print(1)" and "M" on
    // three lines. The line feed before the closing marker is added even when the input already
    // ends with one.
    return fmt::format("{} <<'{}'\n{}\n{}\n", interpreter, marker, input, marker);
}

// Has only characters the shell takes literally; piped_file_script relies on this, as it inserts
// the folder unquoted.
std::string new_piped_input_folder() { return "/tmp/.tavrok-stdin-" + host::Uuid::new_v4().simple(); }

std::string piped_file_script(host::ShellTarget target, std::string_view folder, std::size_t parts) {
    const std::string_view interpreter = target == host::ShellTarget::Bash ? "bash" : "python3";
    std::string rest;
    // Three parts give " 1 2". One part gives an empty list, so the guest's loop does nothing and
    // "0" is used as it is.
    for (std::size_t part = 1; part < parts; ++part) rest += fmt::format(" {}", part);
    // Parentheses confine `exit 1` to a subshell, so a failed append skips the braces and still
    // reaches the clean-up at the end. The redirection opens "0" before `rm` deletes it, and the
    // open file stays readable. `exec` then replaces the shell, so its status is the
    // interpreter's, and the tail from `status=$?` runs only when the interpreter was not started.
    return fmt::format(
        "(for part in{1}; do cat -- {0}/$part >>{0}/0 && rm -f -- {0}/$part || exit 1; done) && "
        "{{ rm -rf -- {0}; exec {2}; }} <{0}/0; status=$?; rm -rf -- {0}; exit $status\n",
        folder, rest, interpreter);
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto fault = first_utf8_fault(bytes);
    if (!fault) return std::nullopt;
    // Without a length the text stops in the middle of a character, so more bytes might have
    // completed it.
    if (!fault->length) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault->length, fault->index);
}

Result<std::string> read_piped_input(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_failure("reading piped interactive input", errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Checked once over the whole text, because a character may be split between two reads of the
    // 64 KiB buffer.
    if (auto error = utf8_error(text)) {
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("interactive stdin is not valid UTF-8: {}", *error)));
    }
    return text;
}

}  // namespace tavrok::cli

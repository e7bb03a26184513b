/*
 * Tests the client side of a remote shell: wrapping piped input in a script, reading that input,
 * and the loop that joins a terminal to a shell session. The loop tests put a scripted session in
 * place of the remote end and a channel filled beforehand in place of the terminal, then collect
 * the output from a pipe. The remaining tests use real pipes, threads and a forked bash, because
 * there the behaviour of the system calls is part of what is checked. Error texts are compared as
 * strings, so a change of wording in the tested code fails here.
 */
#include "tavrok/shell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/base64.hpp"

namespace tavrok::cli {
namespace {

namespace asio = host::asio;
namespace box_event = protocol::box_event;
using host::Result;
using host::Task;
using host::Uuid;

// Runs the task to its end, then stops the loop: unlike run_task, it does not wait for the
// helpers the task leaves behind.
template <typename T>
T run_then_stop(asio::io_context& io, Task<T> task) {
    // Set by the completion handler before the loop stops. If the task throws, the handler
    // rethrows, the exception leaves through io.run(), and the dereference at the end is not
    // reached.
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
        if (error) std::rethrow_exception(error);
        out.emplace(std::move(value));
        // Helpers the task left waiting (a quiet shell's next event) are abandoned with the context.
        io.stop();
    });
    // Returns because of the stop() in the handler, even while timers or receives of other
    // coroutines are still pending.
    io.run();
    return std::move(*out);
}

// Copies the bytes unchecked, so the text may hold invalid UTF-8. A plain literal passed here ends
// at its first zero byte.
std::string b64(std::string_view text) {
    return host::encode_base64_payload(std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(PipedScript, WrapsTheInputInAQuotedHereDocument) {
    const std::string marker = "TAVROK_EOF_0123456789abcdef0123456789abcdef";
    struct Case {
        host::ShellTarget target;
        std::string input;
        std::string expected;
    };
    // The quoted marker keeps bash from expanding the body, so $HOME reaches the interpreter as
    // written. One newline is put between input and marker even when the input already ends in
    // one, which is why "print(1)\n" is followed by an empty line.
    const std::vector<Case> cases = {
        {host::ShellTarget::Bash, "echo $HOME\nexit 3",
         "bash <<'" + marker + "'\necho $HOME\nexit 3\n" + marker + "\n"},
        {host::ShellTarget::Python, "print(1)\n", "python3 <<'" + marker + "'\nprint(1)\n\n" + marker + "\n"},
        // Zero bytes of input: the interpreter line, an empty line and the marker line.
        {host::ShellTarget::Bash, "", "bash <<'" + marker + "'\n\n" + marker + "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(piped_script(c.target, c.input, marker), c.expected);
}

TEST(PipedScript, EachRunDrawsAFreshMarkerSoAnOldOnePassesThrough) {
    const std::regex form("TAVROK_EOF_[0-9a-f]{32}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string marker = new_heredoc_marker();
        EXPECT_TRUE(std::regex_match(marker, form)) << marker;
        seen.insert(marker);
    }
    // The set drops duplicates, so a single repeated marker would leave fewer than 50 entries.
    EXPECT_EQ(seen.size(), 50u);

    const std::string earlier = new_heredoc_marker();
    const std::string input = "echo before\n" + earlier + "\necho after";
    const std::string marker = new_heredoc_marker();
    // The script ends with newline, marker, newline, so the first match has to start marker.size()
    // + 2 characters before the end. A match further up would mean the document closes early and
    // the rest runs as commands.
    const std::string script = piped_script(host::ShellTarget::Bash, input, marker);
    // The document ends only at this run's marker; the earlier one is ordinary text inside it.
    EXPECT_EQ(script.find("\n" + marker + "\n"), script.size() - marker.size() - 2);
    EXPECT_NE(script.find("\n" + earlier + "\n"), std::string::npos);
}

// The command for input written in parts, run by a real bash on a folder of parts: the parts
// reach the interpreter in order as its standard input, the folder is gone afterwards, the
// interpreter's status is the command's, and a missing part fails without running anything.
TEST(PipedFileScript, JoinsThePartsRunsTheInterpreterOnThemAndRemovesTheFolder) {
    struct Case {
        std::string name;
        std::vector<std::string> parts;  // an empty text is a part that is missing
        int status;
        std::string out;
    };
    // The second case cuts the word "one" between parts 0 and 1, so any separator added while
    // joining would change the output. In the third, part 1 is absent, and the empty output shows
    // that not even the "echo one" of part 0 ran.
    const std::vector<Case> cases = {
        {"one part", {"echo one; exit 3\n"}, 3, "one\n"},
        {"three parts, split inside a line", {"echo o", "ne\necho two\n", "exit 5\n"}, 5, "one\ntwo\n"},
        {"a missing part", {"echo one\n", "", "echo three\n"}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name for each case keeps the parts of one run from being taken for those of
        // another.
        const std::string folder = "/tmp/.tavrok-stdin-" + host::Uuid::new_v4().simple();
        std::filesystem::create_directory(folder);
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            // Leaves a gap in the numbering while c.parts.size() still counts the part, which is
            // how the script comes to miss it.
            if (c.parts[i].empty()) continue;
            // Parts are files named by their index from 0. The temporary stream is destroyed at
            // the end of the statement, so the part is flushed and closed before the script runs.
            std::ofstream(folder + "/" + std::to_string(i)) << c.parts[i];
        }
        const std::string script = piped_file_script(host::ShellTarget::Bash, folder, c.parts.size());
        // Beside the folder and not in it, because the script removes the folder and the output
        // must outlive that.
        const std::string out_path = folder + ".out";
        const pid_t child = ::fork();
        // The child only redirects its output and turns into bash. _exit(127) is reached when
        // execl fails, and it skips the exit handlers and stdio buffers inherited from the test
        // process.
        if (child == 0) {
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::execl("/bin/bash", "bash", "--noprofile", "--norc", "-c", script.c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        // Waiting comes before reading the output file, which is complete only once the child has
        // ended.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        std::ifstream out(out_path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), c.out);
        std::filesystem::remove(out_path);
        EXPECT_FALSE(std::filesystem::exists(folder)) << script;
    }
}

// Feeds `bytes` through a pipe into read_piped_input.
Result<std::string> read_through_pipe(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Writing needs its own thread: a pipe holds a limited amount, so the case of 200002 bytes
    // could block for good if nobody read at the same time.
    std::thread writer([&] {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t n = ::write(fds[1], rest.data(), rest.size());
            if (n <= 0) break;
            // write may take only part of what is left, so the next round goes on after the bytes
            // it took.
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fds[1]);
    });
    // The writer's close of its end is what gives this call the end of input; without it the read
    // would keep waiting.
    auto text = read_piped_input(fds[0]);
    writer.join();
    ::close(fds[0]);
    return text;
}

TEST(ReadPipedInput, TakesAllOfTheInputAndRefusesNonUtf8) {
    struct Case {
        std::string bytes;
        std::optional<std::string> error;
    };
    // The byte ff at index 2 cannot start a sequence, so its length is 1. "ab\xe2\x82" ends inside
    // a three-byte sequence and is reported as incomplete, without a length. In "\xe2\x82x" two
    // good bytes are broken off by the x, which gives a length of 2 at index 0.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"echo hi\n", std::nullopt},
        {std::string(200000, 'x') + "\xc3\xa9", std::nullopt},
        {"ok\xff",
         "invalid configuration: interactive stdin is not valid UTF-8: invalid utf-8 sequence of 1 bytes "
         "from index 2"},
        {"ab\xe2\x82",
         "invalid configuration: interactive stdin is not valid UTF-8: incomplete utf-8 byte sequence "
         "from index 2"},
        {"\xe2\x82x",
         "invalid configuration: interactive stdin is not valid UTF-8: invalid utf-8 sequence of 2 "
         "bytes from index 0"},
    };
    for (const auto& c : cases) {
        auto text = read_through_pipe(c.bytes);
        if (c.error) {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().text(), *c.error);
        } else {
            ASSERT_TRUE(text) << text.error().text();
            EXPECT_EQ(*text, c.bytes);
        }
    }
    // No descriptor has the number -1, so the read fails with EBADF, which is 9 on Linux.
    auto closed = read_piped_input(-1);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "reading piped interactive input: Bad file descriptor (os error 9)");
}

TEST(EnableRawMode, GivesNoGuardWithoutATerminal) {
    // Having no terminal is a success with an empty optional, so a caller must check the inner
    // value as well as the result.
    auto guard = enable_raw_mode(TerminalFacts{std::nullopt, false});
    ASSERT_TRUE(guard);
    EXPECT_FALSE(guard->has_value());
}

// A scripted shell: hands out its events in order, optionally only after the close, and records
// what the loop sent.
class ScriptedShell final : public ShellSession {
public:
    // An entry of nullopt plays the end of the event stream.
    std::deque<std::optional<protocol::BoxEvent>> events;
    // Held back until close(), to show whether the loop goes on reading after it has closed the
    // shell.
    std::deque<std::optional<protocol::BoxEvent>> after_close;
    // Input, resize and close share one list, so a test can compare their order across kinds.
    std::vector<std::string> sent;
    // Makes send_input fail before it records anything, so refused bytes do not appear in `sent`.
    bool fail_input = false;

    Task<Result<void>> send_input(std::vector<std::uint8_t> bytes) override {
        if (fail_input)
            co_return std::unexpected(host::backend_failure_error("sending websocket request: gone"));
        sent.push_back("input " + std::string(bytes.begin(), bytes.end()));
        co_return Result<void>{};
    }
    Task<Result<void>> resize(std::uint16_t cols, std::uint16_t rows) override {
        sent.push_back("resize " + std::to_string(cols) + "x" + std::to_string(rows));
        co_return Result<void>{};
    }
    Task<Result<void>> close() override {
        sent.push_back("close");
        // Queued behind the events still waiting, in the same order. The list is then cleared, so
        // a second close() would add nothing.
        for (auto& event : after_close) events.push_back(std::move(event));
        after_close.clear();
        co_return Result<void>{};
    }
    Task<std::optional<protocol::BoxEvent>> next_event() override {
        auto executor = co_await asio::this_coro::executor;
        // Waits while nothing is scheduled, as a quiet shell does.
        while (events.empty()) {
            // Waiting on a timer suspends the coroutine and lets the loop's input side run on the
            // same thread; spinning here would block it.
            asio::steady_timer timer(executor, std::chrono::milliseconds(2));
            co_await timer.async_wait(asio::use_awaitable);
        }
        auto event = std::move(events.front());
        events.pop_front();
        co_return event;
    }
};

struct LoopRun {
    Result<std::int32_t> result;
    std::string output;
    std::vector<std::string> sent;
};

// Runs the loop with `input` as the terminal's chunks (then its end, unless `input_ends` is
// false) and a pipe as standard output.
LoopRun run_loop(std::shared_ptr<ScriptedShell> shell, std::vector<std::string> input,
                 bool input_ends = true) {
    asio::io_context io;
    auto channel = std::make_shared<TtyInputChannel>(io.get_executor(), kTtyChannelSlots);
    // try_send does not wait for room, so the chunks and the final end of input must fit into
    // kTtyChannelSlots together.
    for (const auto& chunk : input)
        EXPECT_TRUE(channel->try_send(boost::system::error_code{},
                                      std::vector<std::uint8_t>(chunk.begin(), chunk.end())));
    // Without this the channel stays open and silent, like a user who types nothing, and the loop
    // needs another reason to end.
    if (input_ends) {
        EXPECT_TRUE(channel->try_send(asio::error::eof, std::vector<std::uint8_t>{}));
    }
    int fds[2];
    // Nobody reads this pipe until the loop has ended, so a test's whole output has to fit into
    // its buffer.
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    auto result = run_then_stop(io, run_shell_loop(shell, channel, fds[1]));
    ::close(fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    // Stops at 0, the end of the pipe, and equally at -1, which an empty non-blocking pipe gives.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return LoopRun{std::move(result), std::move(output), shell->sent};
}

TEST(ShellLoop, WritesOutputUnchangedAndEndsWithTheShellsCode) {
    auto shell = std::make_shared<ScriptedShell>();
    const Uuid id = Uuid::new_v4();
    // Payloads pass through as bytes: the escape sequence, the empty chunk and the lone ff must
    // come out as they went in. Had the ExecExit ended the loop, the text after it would be
    // missing and the result would not be 5.
    shell->events = {box_event::ShellOutput{id, b64("\x1b[1mprompt$ ")}, box_event::ShellOutput{id, b64("")},
                     box_event::ExecExit{"9", host::ExecStatus::success()},  // not a shell event: ignored
                     box_event::ShellOutput{id, b64("caf\xc3\xa9\xff\r\n")}, box_event::ShellExit{id, 5}};
    auto run = run_loop(shell, {}, false);
    ASSERT_TRUE(run.result) << run.result.error().text();
    EXPECT_EQ(*run.result, 5);
    EXPECT_EQ(run.output, "\x1b[1mprompt$ caf\xc3\xa9\xff\r\n");
}

TEST(ShellLoop, ForwardsInputInOrderThenClosesAndWaitsForTheExit) {
    auto shell = std::make_shared<ScriptedShell>();
    const Uuid id = Uuid::new_v4();
    // The exit is released by close(), so the loop can return 130 only if it keeps reading events
    // after closing.
    shell->after_close = {box_event::ShellOutput{id, b64("bye\r\n")}, box_event::ShellExit{id, 130}};
    // The last chunk is built with an explicit length, since a plain literal would stop at its
    // zero byte. Control bytes such as \x03 travel as ordinary input.
    auto run = run_loop(shell, {"ls\r", "\x03", std::string("\xff\x00", 2)});
    ASSERT_TRUE(run.result) << run.result.error().text();
    EXPECT_EQ(*run.result, 130);
    // Chunks are not merged: three chunks make three sends, and the end of the input becomes one
    // close after them.
    EXPECT_EQ(run.sent, (std::vector<std::string>{"input ls\r", "input \x03",
                                                  "input " + std::string("\xff\x00", 2), "close"}));
    EXPECT_EQ(run.output, "bye\r\n");
}

TEST(ShellLoop, EndsWithTheErrorThatEndedTheShell) {
    const Uuid id = Uuid::new_v4();
    struct Case {
        std::optional<protocol::BoxEvent> last;
        std::string error;
        host::HostError::Kind kind;
    };
    // The start of the message picks the kind: "not found: " gives NotFound with the text
    // unchanged, while a message without a known prefix becomes a backend failure. A nullopt is a
    // stream that ends without an exit event, and "%%%" is not base64, so decoding it fails.
    const std::vector<Case> cases = {
        {box_event::Error{std::nullopt, "websocket connection closed"},
         "backend failure: websocket connection closed", host::HostError::Kind::BackendFailure},
        {box_event::Error{std::nullopt, "not found: shell gone"}, "not found: shell gone",
         host::HostError::Kind::NotFound},
        {std::nullopt, "backend failure: shell event channel closed", host::HostError::Kind::BackendFailure},
        {box_event::ShellOutput{id, "%%%"}, "", host::HostError::Kind::Protocol},
    };
    for (const auto& c : cases) {
        auto shell = std::make_shared<ScriptedShell>();
        shell->events = {box_event::ShellOutput{id, b64("partial")}, c.last};
        auto run = run_loop(shell, {}, false);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().kind(), c.kind);
        if (!c.error.empty()) {
            EXPECT_EQ(run.result.error().text(), c.error);
        } else {
            EXPECT_TRUE(run.result.error().text().starts_with("protocol error: shell payload: "))
                << run.result.error().text();
        }
        // This output came before the failing event and must already have been written when the
        // loop returns the error.
        EXPECT_EQ(run.output, "partial");
    }
}

TEST(ShellLoop, AFailedSendOrWriteEndsTheLoop) {
    // The shell has no events and the input does not end, so only the failed send can make the
    // loop return.
    auto shell = std::make_shared<ScriptedShell>();
    shell->fail_input = true;
    auto run = run_loop(shell, {"x"}, false);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text(), "backend failure: sending websocket request: gone");

    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, a write to a pipe without a reader returns EPIPE instead of killing
    // the test process. The loop is set up by hand here because the read end has to be closed
    // before it starts.
    auto writer = std::make_shared<ScriptedShell>();
    writer->events = {box_event::ShellOutput{Uuid::new_v4(), b64("out")}};
    asio::io_context io;
    auto channel = std::make_shared<TtyInputChannel>(io.get_executor(), kTtyChannelSlots);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    auto result = run_then_stop(io, run_shell_loop(writer, channel, fds[1]));
    ::close(fds[1]);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "writing shell output: Broken pipe (os error 32)");
}

TEST(TtyReaderThread, HandsOverChunksOfAtMost1024BytesThenTheEnd) {
    asio::io_context io;
    // Keeps io.run() from returning while no receive is pending; without it the runner thread
    // could end before the first chunk.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto channel = std::make_shared<TtyInputChannel>(io.get_executor(), kTtyChannelSlots);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread reader(tty_reader_thread, channel, fds[0]);
    // At 1024 bytes a chunk, 3000 bytes need at least three chunks, and they still fit into a
    // default pipe buffer, so a single write takes them all.
    const std::string input(3000, 'k');
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);

    std::string received;
    bool ended = false;
    while (!ended) {
        // A promise can be set only once, so each receive gets a new one. get() blocks this thread
        // until the handler on the runner thread has delivered.
        std::promise<std::pair<boost::system::error_code, std::vector<std::uint8_t>>> next;
        channel->async_receive([&](boost::system::error_code error, std::vector<std::uint8_t> bytes) {
            next.set_value({error, std::move(bytes)});
        });
        auto [error, bytes] = next.get_future().get();
        if (error) {
            ended = true;
            EXPECT_EQ(error, asio::error::eof);
        } else {
            EXPECT_LE(bytes.size(), kTtyChunkBytes);
            EXPECT_FALSE(bytes.empty());
            received.append(bytes.begin(), bytes.end());
        }
    }
    reader.join();
    ::close(fds[0]);
    // The guard has to go before the join, since io.run() would otherwise not return.
    work.reset();
    runner.join();
    EXPECT_EQ(received, input);
}

TEST(TtyReaderThread, EndsWhenTheReceiverHasGone) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto channel = std::make_shared<TtyInputChannel>(io.get_executor(), 1);
    // Closing the channel before the reader starts plays a receiver that has gone away.
    channel->cancel();
    channel->close();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread reader(tty_reader_thread, channel, fds[0]);
    // One byte is enough to bring the reader out of its blocking read, so that it tries to hand a
    // chunk over.
    ASSERT_EQ(::write(fds[1], "a", 1), 1);
    reader.join();  // ends at the first chunk it cannot hand over, with the pipe still open
    ::close(fds[0]);
    ::close(fds[1]);
    work.reset();
    runner.join();
}

}  // namespace
}  // namespace tavrok::cli

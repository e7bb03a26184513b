// The guest agent, run on this host over a unix socket with a temporary workspace, driven with
// the host side of the guest RPC codec.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "guest_rpc/messages.hpp"
#include "host/base64.hpp"
#include "support/agent_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavrok::guest_rpc {
namespace {

namespace fs = std::filesystem;
namespace rq = guest_request;
namespace ev = guest_event;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long any one wait may take before the test calls it a hang: generous, for loaded machines.
constexpr std::chrono::milliseconds kWait = 30s;

// Goes through a byte span of known length, so text with zero bytes is encoded in full.
std::string b64(std::string_view text) {
    return host::encode_base64_payload(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Bad base64 marks the test as failed but does not stop it; the caller gets an empty string.
std::string unb64(const std::string& text) {
    auto bytes = host::decode_base64_payload(text);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// One connection to the agent: raw lines out, decoded events in.
class AgentConnection {
public:
    // The agent may not be listening yet, so a refused or failed connect is retried every 20 ms
    // until kWait has passed. Each attempt uses a new socket. The constructor does not report a
    // failure itself: fd_ is then -1, and callers have to check connected().
    explicit AgentConnection(const fs::path& socket_path) {
        auto until = Clock::now() + kWait;
        while (Clock::now() < until) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Copies at most one byte less than the field holds. The address was zeroed above, so
            // the path always ends with a zero byte.
            std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
            ::close(fd_);
            // Marks the descriptor as closed, so that the destructor does not close the same
            // number again.
            fd_ = -1;
            std::this_thread::sleep_for(20ms);
        }
    }
    ~AgentConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // Sends the text as it is, with the line feed that ends a message, so tests can also send
    // lines that are no valid request. Ordinary requests pass through send(), which encodes them
    // first.
    void send_line(std::string line) {
        line.push_back('\n');
        std::size_t done = 0;
        // A stream socket may accept only part of a long line, so the loop goes on from the first
        // byte not yet sent.
        while (done < line.size()) {
            // With MSG_NOSIGNAL, writing to a connection the agent has closed returns an error
            // that fails the assertion, instead of raising SIGPIPE and ending the test program.
            auto n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    void send(const GuestRequest& request) {
        auto line = encode_guest_request(request);
        // A failed assertion returns from this function only. The caller carries on and then finds
        // no answer.
        ASSERT_TRUE(line.has_value());
        send_line(*line);
    }

    // The next event line, or nothing when none comes in time or the agent closed.
    std::optional<GuestEvent> next(std::chrono::milliseconds timeout = kWait) {
        // The deadline is fixed once, so a line that arrives in many small pieces cannot stretch
        // the wait beyond the timeout.
        auto until = Clock::now() + timeout;
        for (;;) {
            // The buffer is searched before polling because one read can bring several lines; poll
            // knows nothing of bytes that were already taken from the socket.
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                auto line = buffer_.substr(0, newline);
                // Removed before decoding, so a line that cannot be decoded is not met again by
                // the next call.
                buffer_.erase(0, newline + 1);
                auto event = decode_guest_event(line);
                EXPECT_TRUE(event.has_value()) << line;
                if (!event) return std::nullopt;
                return std::move(*event);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd fds{fd_, POLLIN, 0};
            // Zero means that time ran out and a negative value is an error; both end the wait
            // without an event.
            if (::poll(&fds, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            // A line may be far longer than one chunk and then builds up in buffer_. The 16 MiB
            // file, for example, is 22369624 base64 characters and needs at least 342 reads of
            // 65536 bytes.
            char chunk[1 << 16];
            auto n = ::read(fd_, chunk, sizeof chunk);
            // Zero means that the agent closed the connection. An unfinished line in the buffer is
            // not handed out as an event.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Events up to and including the first one that `done` accepts; the rest of the stream is
    // kept in `seen`.
    std::optional<GuestEvent> until(const std::function<bool(const GuestEvent&)>& done,
                                    std::chrono::milliseconds timeout = kWait) {
        // One deadline covers all the events, so a steady flow of unwanted ones cannot keep the
        // wait going for ever.
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            // Only events that newly arrive are offered to `done`; those already in `seen` are not
            // looked at again. Code that may have passed over its event earlier uses collect() or
            // event_of_kind().
            auto event = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!event) return std::nullopt;
            // The accepted event goes to the caller and is not added to `seen`. Events that `done`
            // rejects are added, even when it has already used their content.
            if (done(*event)) return event;
            seen.push_back(std::move(*event));
        }
        return std::nullopt;
    }

    // Feeds `take` the events set aside earlier, then new ones, until `done` holds; events that
    // `take` accepts are consumed, the others stay set aside. For output that may arrive before
    // or after the answer to the request that caused it.
    bool collect(const std::function<bool(const GuestEvent&)>& take, const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = kWait) {
        // `take` does its work as a side effect here: it is called once for each event set aside
        // earlier, and those it accepts are dropped from the list.
        std::erase_if(seen, take);
        const auto deadline = Clock::now() + timeout;
        // Checked before the first wait, so nothing is read from the socket when the events set
        // aside were already enough.
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            auto event = next(left);
            if (!event) return false;
            if (!take(*event)) seen.push_back(std::move(*event));
        }
        return true;
    }

    // The first event of kind E, also one already set aside while waiting for something else.
    template <typename E>
    std::optional<E> event_of_kind(std::chrono::milliseconds timeout = kWait) {
        // Searches from the oldest event, so several of one kind are handed out in the order in
        // which they arrived.
        for (auto it = seen.begin(); it != seen.end(); ++it) {
            if (auto* event = std::get_if<E>(&*it)) {
                // Moved out first, because erase destroys the element or overwrites it with its
                // successor.
                E found = std::move(*event);
                seen.erase(it);
                return found;
            }
        }
        auto event = until([](const GuestEvent& e) { return std::holds_alternative<E>(e); }, timeout);
        if (!event) return std::nullopt;
        return std::get<E>(std::move(*event));
    }

    // The answer carrying `request_id`.
    std::optional<GuestEvent> answer(const std::string& request_id,
                                     std::chrono::milliseconds timeout = kWait) {
        // Does not search `seen`, so answers have to be awaited in the order in which they arrive:
        // waiting for a later one sets an earlier one aside, where this call no longer finds it.
        return until([&](const GuestEvent& event) { return carries_request_id(event, request_id); }, timeout);
    }

    static bool carries_request_id(const GuestEvent& event, const std::string& id) {
        return std::visit(
            [&](const auto& e) {
                // Decided at compile time for each event type: one without a request_id member,
                // which would not compile in the comparison, simply never matches.
                if constexpr (requires { e.request_id; }) {
                    return e.request_id == id;  // text, or optional text in an error
                } else {
                    return false;
                }
            },
            event);
    }

    // Events passed over by until() and collect(), in order of arrival. It is public because tests
    // look through it for events that came too early, and clear it between cases.
    std::vector<GuestEvent> seen;

private:
    int fd_ = -1;
    // Bytes read from the socket but not yet returned as events: it can hold several whole lines
    // and the start of another.
    std::string buffer_;
};

// What one exec produced. The chunks keep their order of arrival across both streams, and an empty
// status means that no exit came within the wait.
struct ExecOutcome {
    std::vector<std::pair<host::ExecStream, std::string>> chunks;
    std::optional<host::ExecStatus> status;
    // Joins the chunks of one stream, for tests to which the division into chunks does not matter.
    std::string stream(host::ExecStream which) const {
        std::string text;
        for (const auto& [s, data] : chunks) {
            if (s == which) text += data;
        }
        return text;
    }
};

// Starts one agent and one connection for each test. A derived fixture changes how the agent is
// started by overriding drops_privileges() and agent_environment().
class GuestAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.path();
        workspace_ = root_ / "workspace";
        fs::create_directory(workspace_);
        socket_ = root_ / "agent.sock";
        // Gives the directory mode 0755. When the agent runs its workload as another user, that
        // user has to pass through this directory to reach the workspace.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        // The two virtual functions are called from SetUp and not from a constructor, where the
        // overrides of a derived fixture would not yet take effect.
        agent_.emplace(TAVROK_GUEST_AGENT_PROGRAM, socket_, workspace_, drops_privileges(),
                       agent_environment());
        ASSERT_GT(agent_->pid(), 0);
        connection_ = std::make_unique<AgentConnection>(socket_);
        ASSERT_TRUE(connection_->connected());
        // The agent greets a connection with Ready before anything else. It is consumed here, so a
        // test's first wait starts with the answer to its own request.
        auto ready = connection_->next();
        ASSERT_TRUE(ready && std::holds_alternative<ev::Ready>(*ready));
    }

    // The connection is closed before the agent is let go. GoogleTest calls this also after SetUp
    // failed or skipped the test; both members may then be empty, which reset() accepts.
    void TearDown() override {
        connection_.reset();
        agent_.reset();
    }

    virtual bool drops_privileges() const { return false; }
    virtual std::vector<std::string> agent_environment() const { return {}; }

    // Gives "1", "2" and so on, unique within a test. Ids written by hand in the tests start with
    // a letter, so the two cannot collide.
    std::string next_id() { return std::to_string(++request_counter_); }

    // Runs one exec on `connection` and gathers its events until its exit.
    ExecOutcome run_exec(GuestExecRequest request, std::chrono::milliseconds wait = kWait) {
        auto& c = *connection_;
        // A new id for each run, by which this exec's events are told apart from those of any
        // other exec on the same connection.
        auto exec_id = host::Uuid::new_v4();
        c.send(rq::Exec{.request_id = next_id(), .exec_id = exec_id, .request = std::move(request)});
        ExecOutcome outcome;
        // The predicate collects as it searches: it stores each output chunk and returns true only
        // at the exit. The output events therefore also end up in the connection's `seen`.
        c.until(
            [&](const GuestEvent& event) {
                if (auto* out = std::get_if<ev::ExecOutput>(&event); out && out->exec_id == exec_id) {
                    EXPECT_FALSE(outcome.status.has_value()) << "output after exit";
                    outcome.chunks.emplace_back(out->stream, unb64(out->data));
                } else if (auto* exit = std::get_if<ev::ExecExit>(&event); exit && exit->exec_id == exec_id) {
                    outcome.status = exit->status;
                    return true;
                }
                return false;
            },
            wait);
        // If the wait ran out, this returns what was gathered so far with an empty status, so
        // callers check the status before they use it.
        return outcome;
    }

    GuestExecRequest bash(std::string script, std::optional<std::uint64_t> timeout_ms = std::nullopt,
                          std::uint64_t grace = 0) {
        return GuestExecRequest{.program = "bash",
                                .args = {"-c", std::move(script)},
                                .env = {},
                                .cwd = "/workspace",
                                .timeout_ms = timeout_ms,
                                .kill_grace_ms = grace};
    }

    // The answer to one request sent now.
    template <typename R>
    std::optional<GuestEvent> round_trip(R request) {
        // Overwrites whatever id the caller set, which is why the tests leave request_id empty.
        request.request_id = next_id();
        // Copied now, because the request is moved away in the next statement and the id is still
        // needed to find the answer.
        auto id = request.request_id;
        connection_->send(GuestRequest{std::move(request)});
        return connection_->answer(id);
    }

    // Returns placeholder text when there is no answer or it is not an error, so a comparison with
    // the expected message fails readably instead of crashing. An error that answers a request is
    // also expected to name no target.
    std::string error_message(const std::optional<GuestEvent>& event) {
        if (!event) return "<no answer>";
        auto* error = std::get_if<ev::Error>(&*event);
        if (!error) return "<not an error>";
        EXPECT_FALSE(error->target.has_value());
        return error->message;
    }

    test_support::TempDir temp_{"tavrok-agent-test", test_support::kSocketParent};
    fs::path root_, workspace_, socket_;
    std::optional<test_support::AgentProcess> agent_;
    std::unique_ptr<AgentConnection> connection_;
    int request_counter_ = 0;
};

// No answer counts as no acknowledgement, so the result of round_trip() can be passed in directly.
bool is_ack(const std::optional<GuestEvent>& event) {
    return event && std::holds_alternative<ev::Ack>(*event);
}

// The second connection gets a Ready of its own and is answered there. The ping on the first
// connection then shows that it was not displaced by the newcomer.
TEST_F(GuestAgentTest, EveryConnectionGetsReadyAndIsServedAlongsideTheOthers) {
    AgentConnection second(socket_);
    ASSERT_TRUE(second.connected());
    auto ready = second.next();
    ASSERT_TRUE(ready && std::holds_alternative<ev::Ready>(*ready));
    second.send(rq::Ping{"p2"});
    auto pong = second.next();
    ASSERT_TRUE(pong && std::holds_alternative<ev::Pong>(*pong));
    EXPECT_EQ(std::get<ev::Pong>(*pong).request_id, "p2");
    auto first = round_trip(rq::Ping{});
    ASSERT_TRUE(first && std::holds_alternative<ev::Pong>(*first));

    // "type" after the id, white space inside the line and a carriage return before the line feed.
    connection_->send_line("{\"request_id\": \"c1\", \"type\": \"ping\"}\r");
    auto pong_c1 = connection_->answer("c1");
    ASSERT_TRUE(pong_c1 && std::holds_alternative<ev::Pong>(*pong_c1));
}

TEST_F(GuestAgentTest, ExecStatusesByHowTheCommandEnds) {
    struct Case {
        std::string name;
        GuestExecRequest request;
        host::ExecStatus status;
        std::string stderr_holds;
    };
    // In the first time-out case the default action of SIGTERM can end the command. The next one
    // ignores that signal and loops for 300 times 0.1 s, about 30 s, so it ends in time only if a
    // signal that cannot be ignored follows the grace period. A missing working directory gives
    // the same code 127 and the same system error as a missing program.
    std::vector<Case> cases{
        {"success", bash("true"), host::ExecStatus::success(), ""},
        {"exit code", bash("exit 7"), host::ExecStatus::exit_code(7), ""},
        {"python exit code",
         {.program = "python3",
          .args = {"-c", "import sys; sys.exit(4)"},
          .env = {},
          .cwd = "/workspace",
          .timeout_ms = std::nullopt,
          .kill_grace_ms = 0},
         host::ExecStatus::exit_code(4),
         ""},
        {"killed by a signal", bash("kill -9 $$"), host::ExecStatus::killed(), ""},
        {"time-out", bash("sleep 30", 300, 100), host::ExecStatus::timeout(), ""},
        {"time-out ignoring SIGTERM", bash("trap '' TERM; for i in $(seq 300); do sleep 0.1; done", 300, 300),
         host::ExecStatus::timeout(), ""},
        {"program missing",
         {.program = "no-such-program-here",
          .args = {},
          .env = {},
          .cwd = "/workspace",
          .timeout_ms = std::nullopt,
          .kill_grace_ms = 0},
         host::ExecStatus::exit_code(127),
         "No such file or directory (os error 2)"},
        {"working directory missing",
         {.program = "true",
          .args = {},
          .env = {},
          .cwd = "/workspace/absent",
          .timeout_ms = std::nullopt,
          .kill_grace_ms = 0},
         host::ExecStatus::exit_code(127),
         "No such file or directory (os error 2)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = Clock::now();
        auto outcome = run_exec(c.request);
        ASSERT_TRUE(outcome.status.has_value());
        EXPECT_EQ(*outcome.status, c.status);
        // The commands that time out would run for some 30 s by themselves, so ending within 10 s
        // shows that they were stopped.
        EXPECT_LT(Clock::now() - started, 10s);
        if (!c.stderr_holds.empty()) {
            EXPECT_NE(outcome.stream(host::ExecStream::Stderr).find(c.stderr_holds), std::string::npos)
                << outcome.stream(host::ExecStream::Stderr);
        }
    }
}

TEST_F(GuestAgentTest, ExecStreamsInterleavedOutputInOrderWithItsEnvironment) {
    // Python holds back output that goes to a pipe, so each print is flushed, and the pauses keep
    // the two streams apart. The working directory is given without its leading slash and must
    // lead to the same place as /workspace.
    auto outcome = run_exec({.program = "python3",
                             .args = {"-c",
                                      "import sys, time, os\n"
                                      "for i in range(3):\n"
                                      "    print('out', i, flush=True); time.sleep(0.1)\n"
                                      "    print('err', i, file=sys.stderr, flush=True); time.sleep(0.1)\n"
                                      "print(os.getcwd(), os.environ['HOME'], os.environ['LANG'], "
                                      "os.environ['GREETING'], 'PATH' in os.environ)\n"},
                             .env = {{"GREETING", "hi"}, {"LANG", "C.UTF-8"}},
                             .cwd = "workspace",
                             .timeout_ms = 10000,
                             .kill_grace_ms = 0});
    ASSERT_TRUE(outcome.status.has_value());
    EXPECT_EQ(*outcome.status, host::ExecStatus::success());
    // Three rounds of two lines and the final line make seven chunks. The size is asserted before
    // the loop indexes the first six.
    ASSERT_GE(outcome.chunks.size(), 7u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(outcome.chunks[2 * i].first, host::ExecStream::Stdout);
        EXPECT_EQ(outcome.chunks[2 * i].second, "out " + std::to_string(i) + "\n");
        EXPECT_EQ(outcome.chunks[2 * i + 1].first, host::ExecStream::Stderr);
        EXPECT_EQ(outcome.chunks[2 * i + 1].second, "err " + std::to_string(i) + "\n");
    }
    // os.getcwd() returns the path with symbolic links resolved, while HOME holds it as the agent
    // was given it, so only the first is compared in canonical form. PATH is not in the request,
    // so the agent has to supply it.
    auto real = fs::canonical(workspace_).string();
    EXPECT_EQ(outcome.chunks.back().second, real + " " + workspace_.string() + " C.UTF-8 hi True\n");
}

TEST_F(GuestAgentTest, RequestsAreAnsweredWhileAnExecRuns) {
    auto exec_id = host::Uuid::new_v4();
    // Sent without waiting, unlike run_exec(), which would return only after the exit. The
    // one-second sleep leaves time for the ping in between.
    connection_->send(
        rq::Exec{.request_id = next_id(), .exec_id = exec_id, .request = bash("sleep 1; echo done")});
    auto pong = round_trip(rq::Ping{});
    ASSERT_TRUE(pong && std::holds_alternative<ev::Pong>(*pong));
    // Events that came before the pong were set aside in `seen`. Finding no exit among them shows
    // that the ping was answered while the command was still running.
    for (const auto& event : connection_->seen) EXPECT_FALSE(std::holds_alternative<ev::ExecExit>(event));
    auto exit =
        connection_->until([&](const GuestEvent& e) { return std::holds_alternative<ev::ExecExit>(e); });
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(std::get<ev::ExecExit>(*exit).status, host::ExecStatus::success());
}

TEST_F(GuestAgentTest, ShellTakesInputAndResizeAndEnds) {
    auto session = host::Uuid::new_v4();
    auto shell = default_shell_spec();
    auto opened = round_trip(rq::OpenShell{.request_id = {}, .session_id = session, .request = shell});
    ASSERT_TRUE(opened && std::holds_alternative<ev::ShellOpened>(*opened));
    EXPECT_EQ(std::get<ev::ShellOpened>(*opened).session_id, session);

    std::string output;
    // The shell's output can come before the acknowledgement of the input that caused it.
    auto take_output = [&](const GuestEvent& event) {
        // Takes output of this session only and leaves everything else in `seen`, where the later
        // search for the exit event can still find it.
        auto* out = std::get_if<ev::ShellOutput>(&event);
        if (out == nullptr || out->session_id != session) return false;
        output += unb64(out->data);
        return true;
    };
    auto wait_output = [&](const std::string& wanted) {
        // Searches all the text gathered so far, so a wanted string that is split over two events
        // is still found.
        return connection_->collect(take_output, [&] { return output.find(wanted) != std::string::npos; });
    };
    // The terminal echoes the typed line, but the echo contains `$((6*7))` and not 42, so the text
    // awaited next can only be the shell's own answer.
    EXPECT_TRUE(is_ack(round_trip(
        rq::ShellInput{.request_id = {}, .session_id = session, .data = b64("echo $((6*7))-$PWD\n")})));
    EXPECT_TRUE(wait_output("42-" + workspace_.string())) << output;
    // 101 columns and 33 rows are shown as "33 101" by `stty size`, which prints the rows first.
    // The acknowledgement is awaited before the command is typed, so the new size is in place.
    EXPECT_TRUE(is_ack(
        round_trip(rq::ResizeShell{.request_id = {}, .session_id = session, .cols = 101, .rows = 33})));
    EXPECT_TRUE(is_ack(
        round_trip(rq::ShellInput{.request_id = {}, .session_id = session, .data = b64("stty size\n")})));
    EXPECT_TRUE(wait_output("33 101")) << output;
    EXPECT_TRUE(
        is_ack(round_trip(rq::ShellInput{.request_id = {}, .session_id = session, .data = b64("exit 5\n")})));
    // The exit can arrive before the acknowledgement of the input that caused it, so events
    // already set aside are searched as well.
    auto exit = connection_->event_of_kind<ev::ShellExit>();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->session_id, session);
    EXPECT_EQ(exit->code, 5);

    // After its end the session is unknown, answered with an error, not a dead connection.
    auto late = round_trip(rq::ShellInput{.request_id = {}, .session_id = session, .data = b64("x")});
    EXPECT_EQ(error_message(late), "unknown shell session " + session.hyphenated());
}

// The session still has to report its exit after the close is acknowledged. The exit code is left
// open here; only the session id is checked.
TEST_F(GuestAgentTest, ClosingAShellEndsIt) {
    auto session = host::Uuid::new_v4();
    auto opened =
        round_trip(rq::OpenShell{.request_id = {}, .session_id = session, .request = default_shell_spec()});
    ASSERT_TRUE(opened && std::holds_alternative<ev::ShellOpened>(*opened));
    EXPECT_TRUE(is_ack(round_trip(rq::CloseShell{.request_id = {}, .session_id = session})));
    auto exit = connection_->event_of_kind<ev::ShellExit>();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->session_id, session);
}

// The failure must come back as the answer to the open request itself, naming the program and the
// system's reason.
TEST_F(GuestAgentTest, ShellThatCannotStartAnswersAnError) {
    auto shell = default_shell_spec();
    shell.program = "/no/such/shell";
    auto answer =
        round_trip(rq::OpenShell{.request_id = {}, .session_id = host::Uuid::new_v4(), .request = shell});
    EXPECT_EQ(error_message(answer),
              "failed to start /no/such/shell: No such file or directory (os error 2)");
}

TEST_F(GuestAgentTest, FilesRoundTripThroughWriteReadMakeAndRemove) {
    EXPECT_TRUE(is_ack(round_trip(rq::WriteFile{
        .request_id = {}, .path = "/workspace/a/b/c.txt", .data = b64("hello\n"), .create_parents = true})));
    EXPECT_EQ(test_support::read_file(workspace_ / "a/b/c.txt"), "hello\n");

    struct ReadCase {
        std::string path;
        std::uint64_t limit;
        std::string data;
        bool truncated;
    };
    // The file has six bytes. A limit of 6 reads all of it and is not truncated, 3 gives "hel",
    // and 0 gives no data but is still reported as truncated. The second path lacks the leading
    // slash and names the same file.
    for (const auto& c : std::vector<ReadCase>{{"/workspace/a/b/c.txt", 100, "hello\n", false},
                                               {"workspace/a/b/c.txt", 6, "hello\n", false},
                                               {"/workspace/a/b/c.txt", 3, "hel", true},
                                               {"/workspace/a/b/c.txt", 0, "", true}}) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
        auto read = round_trip(rq::ReadFile{.request_id = {}, .path = c.path, .limit = c.limit});
        ASSERT_TRUE(read && std::holds_alternative<ev::FileRead>(*read));
        const auto& file = std::get<ev::FileRead>(*read).file;
        // The answer repeats the path just as it was asked for, without turning it into an
        // absolute or a host path.
        EXPECT_EQ(file.path, c.path);
        EXPECT_EQ(unb64(file.data), c.data);
        EXPECT_EQ(file.truncated, c.truncated);
    }

    // An empty write empties the file; an existing file is replaced whole.
    EXPECT_TRUE(is_ack(round_trip(rq::WriteFile{
        .request_id = {}, .path = "/workspace/a/b/c.txt", .data = "", .create_parents = false})));
    EXPECT_EQ(test_support::read_file(workspace_ / "a/b/c.txt"), "");

    EXPECT_TRUE(
        is_ack(round_trip(rq::MakeDir{.request_id = {}, .path = "/workspace/d", .recursive = false})));
    EXPECT_TRUE(
        is_ack(round_trip(rq::MakeDir{.request_id = {}, .path = "/workspace/e/f/g", .recursive = true})));
    // Making the same directory again succeeds when recursive is set. The table below holds the
    // opposite case: without it, an existing directory is an error.
    EXPECT_TRUE(
        is_ack(round_trip(rq::MakeDir{.request_id = {}, .path = "/workspace/e/f/g", .recursive = true})));
    EXPECT_TRUE(fs::is_directory(workspace_ / "e/f/g"));

    struct FailCase {
        std::string name;
        std::function<GuestRequest()> request;
        std::string message;
    };
    // The error messages name the host path the agent really used and not the guest path from the
    // request.
    auto ws = workspace_.string();
    // Several cases rely on what was made above: `d` must exist and be empty, and `e` must still
    // hold `f/g`. They have to run before the removals at the end of the test.
    std::vector<FailCase> failures{
        {"write without parents",
         [] {
             return rq::WriteFile{
                 .request_id = "w", .path = "/workspace/x/y.txt", .data = b64("1"), .create_parents = false};
         },
         "writing file " + ws + "/x/y.txt: No such file or directory (os error 2)"},
        {"write with bad base64",
         [] {
             return rq::WriteFile{
                 .request_id = "w", .path = "/workspace/z.txt", .data = "abc", .create_parents = false};
         },
         "invalid base64 payload"},
        {"mkdir existing",
         [] { return rq::MakeDir{.request_id = "w", .path = "/workspace/d", .recursive = false}; },
         "creating directory " + ws + "/d: File exists (os error 17)"},
        {"mkdir without parents",
         [] { return rq::MakeDir{.request_id = "w", .path = "/workspace/p/q", .recursive = false}; },
         "creating directory " + ws + "/p/q: No such file or directory (os error 2)"},
        {"remove non-empty directory",
         [] { return rq::RemovePath{.request_id = "w", .path = "/workspace/e", .recursive = false}; },
         "removing path " + ws + "/e: Directory not empty (os error 39)"},
        {"remove missing",
         [] { return rq::RemovePath{.request_id = "w", .path = "/workspace/none", .recursive = true}; },
         "removing path " + ws + "/none: No such file or directory (os error 2)"},
        {"read missing",
         [] { return rq::ReadFile{.request_id = "w", .path = "/workspace/none", .limit = 10}; },
         "reading file " + ws + "/none: No such file or directory (os error 2)"},
        {"read directory",
         [] { return rq::ReadFile{.request_id = "w", .path = "/workspace/d", .limit = 10}; },
         "reading file " + ws + "/d: Is a directory (os error 21)"},
    };
    for (auto& c : failures) {
        SCOPED_TRACE(c.name);
        auto request = c.request();
        // The "w" in the table is only a placeholder. Each request gets a fresh id here, whichever
        // type the variant holds, so an answer cannot be mistaken for that of an earlier case.
        std::visit([&](auto& r) { r.request_id = next_id(); }, request);
        auto id = guest_request_id(request);
        connection_->send(request);
        auto answer = connection_->answer(id);
        EXPECT_NE(error_message(answer).find(c.message), std::string::npos) << error_message(answer);
    }

    // The empty directory goes without the recursive flag; `e` needs it because it is not empty.
    EXPECT_TRUE(
        is_ack(round_trip(rq::RemovePath{.request_id = {}, .path = "/workspace/d", .recursive = false})));
    EXPECT_TRUE(
        is_ack(round_trip(rq::RemovePath{.request_id = {}, .path = "/workspace/e", .recursive = true})));
    EXPECT_FALSE(fs::exists(workspace_ / "d"));
    EXPECT_FALSE(fs::exists(workspace_ / "e"));
}

TEST_F(GuestAgentTest, SixteenMebibyteFileTravelsAsOneLine) {
    std::string content(16u << 20, '\0');
    // The fixed seed gives the same bytes on each run, so a failure can be repeated. Each 32-bit
    // number is cut to its lowest byte.
    std::mt19937 random(7);
    for (auto& c : content) c = static_cast<char>(random());
    EXPECT_TRUE(is_ack(round_trip(rq::WriteFile{
        .request_id = {}, .path = "/workspace/big.bin", .data = b64(content), .create_parents = false})));
    // The limit is twice the file size, so the file must come back whole and not be marked as
    // truncated.
    auto read = round_trip(rq::ReadFile{.request_id = {}, .path = "/workspace/big.bin", .limit = 32u << 20});
    ASSERT_TRUE(read && std::holds_alternative<ev::FileRead>(*read));
    EXPECT_FALSE(std::get<ev::FileRead>(*read).file.truncated);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings on a failure.
    EXPECT_TRUE(unb64(std::get<ev::FileRead>(*read).file.data) == content);
}

TEST_F(GuestAgentTest, ListFilesAnswersEveryEntryBelowOnceRelativeToTheWorkspace) {
    fs::create_directories(workspace_ / "src/lib");
    std::ofstream(workspace_ / "src/main.py") << "print(1)\n";
    std::ofstream(workspace_ / "src/lib/util.py") << "x = 2\n";
    // The target is relative to the directory that holds the link, so this link points to src/lib.
    fs::create_directory_symlink("lib", workspace_ / "src/link");

    auto listed = round_trip(rq::ListFiles{.request_id = {}, .path = "/workspace/src"});
    ASSERT_TRUE(listed && std::holds_alternative<ev::FilesListed>(*listed));
    // The entries come sorted by path. The link is listed but not followed: nothing appears below
    // src/link, and its size of 3 is the length of its target text "lib". A listing leaves the
    // digests empty.
    std::vector<FileNode> expected{
        {.path = "src/lib", .kind = host::FileKind::Directory, .size = 0, .digest = {}, .target = {}},
        {.path = "src/lib/util.py", .kind = host::FileKind::File, .size = 6, .digest = {}, .target = {}},
        {.path = "src/link", .kind = host::FileKind::Symlink, .size = 3, .digest = {}, .target = "lib"},
        {.path = "src/main.py", .kind = host::FileKind::File, .size = 9, .digest = {}, .target = {}},
    };
    EXPECT_EQ(std::get<ev::FilesListed>(*listed).entries, expected);

    auto whole = round_trip(rq::ListFiles{.request_id = {}, .path = "workspace"});
    ASSERT_TRUE(whole && std::holds_alternative<ev::FilesListed>(*whole));
    // The four entries from before and `src` itself; the workspace directory is not counted.
    EXPECT_EQ(std::get<ev::FilesListed>(*whole).entries.size(), 5u);

    // The trailing slash must not change the result: this directory holds a single file, util.py.
    auto empty_dir = round_trip(rq::ListFiles{.request_id = {}, .path = "/workspace/src/lib/"});
    ASSERT_TRUE(empty_dir && std::holds_alternative<ev::FilesListed>(*empty_dir));
    EXPECT_EQ(std::get<ev::FilesListed>(*empty_dir).entries.size(), 1u);

    auto of_file =
        error_message(round_trip(rq::ListFiles{.request_id = {}, .path = "/workspace/src/main.py"}));
    EXPECT_NE(of_file.find("reading workspace directory"), std::string::npos) << of_file;
    EXPECT_NE(of_file.find("Not a directory (os error 20)"), std::string::npos) << of_file;
}

TEST_F(GuestAgentTest, SnapshotsDigestContentAndSeeChanges) {
    std::ofstream(workspace_ / "same.txt") << "hello\n";
    std::ofstream(workspace_ / "edit.txt") << "aaaa";
    // Turns the answer into a map, so entries can be looked up by path. A wrong answer fails the
    // test and gives an empty map, which the size assertions after each call then catch.
    auto snapshot = [&] {
        auto answer = round_trip(rq::SnapshotWorkspace{});
        EXPECT_TRUE(answer && std::holds_alternative<ev::WorkspaceSnapshot>(*answer));
        std::map<std::string, FileNode> entries;
        if (answer && std::holds_alternative<ev::WorkspaceSnapshot>(*answer)) {
            for (auto& node : std::get<ev::WorkspaceSnapshot>(*answer).entries) entries[node.path] = node;
        }
        return entries;
    };
    auto before = snapshot();
    ASSERT_EQ(before.size(), 2u);
    // The SHA-256 of the file's six bytes, "hello" and a line feed, written as lowercase
    // hexadecimal after the name of the algorithm.
    EXPECT_EQ(before["same.txt"].digest,
              "sha256:5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
    EXPECT_EQ(before["same.txt"].size, 6u);

    std::this_thread::sleep_for(20ms);  // a new modification time even on coarse clocks
    // The new content is again four bytes long, so size alone does not reveal the change and the
    // digest has to.
    std::ofstream(workspace_ / "edit.txt") << "bbbb";
    fs::create_directory(workspace_ / "new");
    std::ofstream(workspace_ / "new/file") << "x";
    std::ofstream(workspace_ / "odd\xff.txt") << "y";  // a name that is not UTF-8
    auto after = snapshot();
    // The two files from before, the new directory, the file in it and the file with the odd name.
    ASSERT_EQ(after.size(), 5u);
    // The byte 0xff cannot occur in UTF-8, so the name is reported with the replacement character
    // U+FFFD in its place, which is EF BF BD when encoded.
    EXPECT_EQ(after.count("odd\xEF\xBF\xBD.txt"), 1u);
    EXPECT_EQ(after["same.txt"], before["same.txt"]);
    EXPECT_EQ(after["edit.txt"].size, before["edit.txt"].size);
    EXPECT_NE(after["edit.txt"].digest, before["edit.txt"].digest);
    EXPECT_EQ(after["new"].kind, host::FileKind::Directory);
    EXPECT_EQ(after["new/file"].kind, host::FileKind::File);
    EXPECT_TRUE(after["new/file"].digest.has_value());
}

TEST_F(GuestAgentTest, SyncAndRuntimeStatsAnswer) {
    EXPECT_TRUE(is_ack(round_trip(rq::SyncWorkspace{})));
    // Asked twice, so the numbers must be there in the first answer and still be there in a
    // repeated one.
    for (int i = 0; i < 2; ++i) {
        auto stats = round_trip(rq::RuntimeStats{});
        ASSERT_TRUE(stats && std::holds_alternative<ev::RuntimeStats>(*stats));
        const auto& s = std::get<ev::RuntimeStats>(*stats).stats;
        EXPECT_GT(s.process_count, 0u);
        EXPECT_GT(s.memory_used_mib, 0u);
    }
}

TEST_F(GuestAgentTest, BadRequestsGetErrorsAndTheConnectionLivesOn) {
    struct Case {
        std::string line;
        std::optional<std::string> error_holds;  // none: nothing can be answered
    };
    // The cases without an expected error have no request id that can be read: the line is broken
    // JSON, is not an object, or lacks the field. The others have a readable id, so the error must
    // come back under it.
    std::vector<Case> cases{
        {R"({"type":"nonsense","request_id":"b1"})", "unknown variant `nonsense`"},
        {R"({"type":"read_file","request_id":"b2","path":"/workspace/x"})", "missing field `limit`"},
        {R"({"request_id":"b3"})", "missing field `type`"},
        {R"({"type":"ping","request_id":"b4"} trailing)", std::nullopt},
        {R"({"type":"ping"})", std::nullopt},
        {"not json at all", std::nullopt},
        {R"([1,2,3])", std::nullopt},
        {R"({"type":"shell_input","request_id":"b5","session_id":"not-a-uuid","data":""})",
         "decoding guest request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        connection_->send_line(c.line);
        if (c.error_holds) {
            // Cuts the id out of the raw line: the search finds the quote before the b, the 1
            // steps over it, and two characters such as "b1" remain.
            auto id = c.line.substr(c.line.find("\"b") + 1, 2);
            auto answer = connection_->answer(id);
            EXPECT_NE(error_message(answer).find(*c.error_holds), std::string::npos) << error_message(answer);
        }
        // The ping shows that the connection outlived the bad line. Waiting for its pong also
        // gathers whatever the agent sent before it into `seen`, which the next loop inspects.
        auto pong = round_trip(rq::Ping{});
        ASSERT_TRUE(pong && std::holds_alternative<ev::Pong>(*pong));
        for (const auto& event : connection_->seen) {
            auto* error = std::get_if<ev::Error>(&event);
            if (error) {
                EXPECT_TRUE(error->request_id || error->target) << error->message;
            }
        }
        // Emptied so that the next case judges only the events it caused itself.
        connection_->seen.clear();
    }
    auto unknown = host::Uuid::new_v4();
    EXPECT_EQ(error_message(
                  round_trip(rq::ResizeShell{.request_id = {}, .session_id = unknown, .cols = 1, .rows = 1})),
              "unknown shell session " + unknown.hyphenated());
    EXPECT_EQ(error_message(round_trip(rq::CloseShell{.request_id = {}, .session_id = unknown})),
              "unknown shell session " + unknown.hyphenated());
}

TEST_F(GuestAgentTest, ShutdownIsAcknowledgedAndEndsTheAgent) {
    EXPECT_TRUE(is_ack(round_trip(rq::Shutdown{})));
    int status = 0;
    auto until = Clock::now() + kWait;
    pid_t done = 0;
    // WNOHANG makes waitpid return 0 while the agent is still running, so an agent that does not
    // end fails the test after kWait instead of blocking it.
    while (Clock::now() < until && (done = ::waitpid(agent_->pid(), &status, WNOHANG)) == 0) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(done, agent_->pid());
    // The wait above has already collected the process, and its pid may now be given to another
    // one, so agent_ has to let go of it before TearDown destroys it.
    agent_->forget();
    // The agent has to end by itself with code 0; death by a signal would not count as a clean
    // shutdown.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// As root without --no-setuid, the agent runs the workload as the configured user and gives it
// the workspace and everything it writes there.
class GuestAgentAsUserTest : public GuestAgentTest {
protected:
    void SetUp() override {
        // The skip returns from this function before the base SetUp runs, so no agent is started
        // and the test body is not run.
        if (::geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
        GuestAgentTest::SetUp();
    }
    bool drops_privileges() const override { return true; }
    std::vector<std::string> agent_environment() const override {
        // The user and group ids differ, so a mix-up of the two would show in the checks.
        return {"TAVROK_GUEST_UID=65534", "TAVROK_GUEST_GID=65533", "TAVROK_GUEST_MAX_PROCESSES=77"};
    }
};

TEST_F(GuestAgentAsUserTest, WorkloadRunsAsTheUserWithTheProcessLimit) {
    // `id -G` lists all groups of the process. Only 65533 is expected, so root's supplementary
    // groups must be gone as well and not just its primary one.
    auto outcome = run_exec(bash("id -u; id -g; id -G; ulimit -u; echo $HOME; touch made-by-exec"));
    ASSERT_TRUE(outcome.status.has_value());
    EXPECT_EQ(*outcome.status, host::ExecStatus::success()) << outcome.stream(host::ExecStream::Stderr);
    EXPECT_EQ(outcome.stream(host::ExecStream::Stdout),
              "65534\n65533\n65533\n77\n" + workspace_.string() + "\n");

    EXPECT_TRUE(is_ack(round_trip(rq::WriteFile{
        .request_id = {}, .path = "/workspace/p/q.txt", .data = b64("x"), .create_parents = true})));
    EXPECT_TRUE(
        is_ack(round_trip(rq::MakeDir{.request_id = {}, .path = "/workspace/m", .recursive = false})));
    // Covers the workspace itself, which SetUp created as root, a parent directory made by the
    // way, and entries made through the agent's own file requests as well as by a command.
    for (const auto& path : {workspace_, workspace_ / "p", workspace_ / "p/q.txt", workspace_ / "m",
                             workspace_ / "made-by-exec"}) {
        SCOPED_TRACE(path.string());
        struct stat st {};
        // lstat examines the entry itself and would not follow a symbolic link to the owner of
        // something else.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65533u);
    }

    auto session = host::Uuid::new_v4();
    auto opened =
        round_trip(rq::OpenShell{.request_id = {}, .session_id = session, .request = default_shell_spec()});
    ASSERT_TRUE(opened && std::holds_alternative<ev::ShellOpened>(*opened));
    EXPECT_TRUE(is_ack(round_trip(
        rq::ShellInput{.request_id = {}, .session_id = session, .data = b64("echo u=$(id -u)\n")})));
    std::string output;
    auto shown = connection_->until([&](const GuestEvent& event) {
        if (auto* out = std::get_if<ev::ShellOutput>(&event)) output += unb64(out->data);
        return output.find("u=65534") != std::string::npos;
    });
    EXPECT_TRUE(shown.has_value()) << output;
}

}  // namespace
}  // namespace tavrok::guest_rpc

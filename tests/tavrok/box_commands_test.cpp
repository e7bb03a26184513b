/*
 * Covers the exit status derived from an exec result, the choice of a box when no id is given, the
 * writing of captured output to two descriptors, and the errors reported when the configuration or
 * the daemon cannot be used. The first three call plain functions with table rows, using real
 * pipes for the output. The last runs whole box commands through run_task against configuration
 * files prepared in a temporary directory, each spoiled in a different way.
 */
#include "tavrok/box_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "auth/credentials.hpp"
#include "support/bytes.hpp"
#include "support/run_task.hpp"

namespace tavrok::cli {
namespace {

namespace fs = std::filesystem;
namespace asio = host::asio;
using host::BoxRecord;
using host::BoxStatus;
using host::ExecStatus;
using host::Uuid;

TEST(ExecExitStatus, MapsEachWayACommandEnds) {
    struct Case {
        ExecStatus status;
        std::int32_t expected;
    };
    // Exit codes pass through unchanged, even 300 and -1, which lie outside the 0 to 255 that a
    // POSIX process can report. Timeout and kill carry no code of their own and map to fixed
    // values.
    const std::vector<Case> cases = {
        {ExecStatus::success(), 0},        {ExecStatus::exit_code(3), 3},   {ExecStatus::exit_code(0), 0},
        {ExecStatus::exit_code(300), 300}, {ExecStatus::exit_code(-1), -1}, {ExecStatus::timeout(), 124},
        {ExecStatus::killed(), 137},
    };
    for (const auto& c : cases) EXPECT_EQ(exec_exit_status(c.status), c.expected);
}

// Each call draws a new random id, so a test can tell which record was chosen.
BoxRecord box(BoxStatus status, std::optional<std::string> name = std::nullopt) {
    BoxRecord record;
    record.box_id = Uuid::new_v4();
    record.status = status;
    record.name = std::move(name);
    return record;
}

// The status is not used as a filter: a single box that has failed or is being removed is still
// the one chosen.
TEST(InferBoxId, TakesTheOnlyBoxWhateverItsStateOrName) {
    for (BoxStatus status : {BoxStatus::Created, BoxStatus::Running, BoxStatus::Stopped, BoxStatus::Failed,
                             BoxStatus::Removing}) {
        const std::vector<BoxRecord> boxes = {box(status, "anything")};
        auto id = infer_box_id(boxes);
        ASSERT_TRUE(id) << id.error().text();
        EXPECT_EQ(*id, boxes[0].box_id);
    }
}

// The number of boxes alone decides the error kind. One running box among three is still ambiguous
// and is not preferred.
TEST(InferBoxId, RefusesNoneAndSeveral) {
    struct Case {
        std::vector<BoxRecord> boxes;
        host::HostError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{},
         host::HostError::Kind::NotFound,
         "not found: no BOXes found; create one first or specify BOX_ID explicitly"},
        {{box(BoxStatus::Stopped), box(BoxStatus::Stopped)},
         host::HostError::Kind::InvalidConfiguration,
         "invalid configuration: multiple BOXes found; specify BOX_ID explicitly"},
        {{box(BoxStatus::Running), box(BoxStatus::Created), box(BoxStatus::Failed)},
         host::HostError::Kind::InvalidConfiguration,
         "invalid configuration: multiple BOXes found; specify BOX_ID explicitly"},
    };
    for (const auto& c : cases) {
        auto id = infer_box_id(c.boxes);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().kind(), c.kind);
        EXPECT_EQ(id.error().text(), c.text);
    }
}

// Reads until end of file, which a pipe reports only once every write end is closed; the caller
// must close its own first or this blocks.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

using tavrok::test_support::bytes_of;

// Both streams into one pipe show the order in which they were written.
TEST(WriteExecOutput, WritesAllOfStdoutBeforeAnyStderr) {
    struct Case {
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {{"o1\no2\n", "e1\ne2\n"}, {"", "only err"}, {"only out", ""}, {"", ""}};
    for (ExecOutputOrder order : {ExecOutputOrder::WriteBothThenFlush, ExecOutputOrder::FlushEachInTurn}) {
        for (const auto& c : cases) {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            // Nothing reads the pipe until this call returns, so the output of a row has to fit in
            // the pipe's buffer.
            auto written = write_exec_output(bytes_of(c.out), bytes_of(c.err), order, fds[1], fds[1]);
            ::close(fds[1]);
            ASSERT_TRUE(written) << written.error().text();
            // The streams share one pipe, so the expected bytes are the same for both flush
            // orders: the first row must read o1, o2, e1, e2.
            EXPECT_EQ(drain(fds[0]), c.out + c.err);
            ::close(fds[0]);
        }
    }
}

// SIGPIPE is ignored because its default action would end the test process at the first write to a
// pipe without a reader; ignored, the write fails with an error that can be checked.
TEST(WriteExecOutput, NamesTheStreamThatFailed) {
    ::signal(SIGPIPE, SIG_IGN);
    // Loses its read end just below, so writing to closed[1] gives error 32. The second pipe keeps
    // both ends and accepts its few bytes.
    int closed[2];
    ASSERT_EQ(::pipe(closed), 0);
    ::close(closed[0]);
    int open[2];
    ASSERT_EQ(::pipe(open), 0);
    struct Case {
        int out_fd;
        int err_fd;
        std::string out;
        std::string err;
        std::string error;
    };
    // In the second row stdout is written successfully before stderr fails, so the error has to
    // name stderr.
    const std::vector<Case> cases = {
        {closed[1], open[1], "x", "y", "writing exec stdout: Broken pipe (os error 32)"},
        {open[1], closed[1], "x", "y", "writing exec stderr: Broken pipe (os error 32)"},
        {-1, open[1], "x", "", "writing exec stdout: Bad file descriptor (os error 9)"},
    };
    for (const auto& c : cases) {
        auto written = write_exec_output(bytes_of(c.out), bytes_of(c.err),
                                         ExecOutputOrder::WriteBothThenFlush, c.out_fd, c.err_fd);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), c.error);
    }
    // Empty output writes nothing, so a broken stream is never touched.
    EXPECT_TRUE(write_exec_output({}, {}, ExecOutputOrder::WriteBothThenFlush, closed[1], closed[1]));
    ::close(closed[1]);
    ::close(open[0]);
    ::close(open[1]);
}

using tavrok::test_support::run_task;

// A loopback port with nothing listening: bound, then closed again.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and bind picks a free one, which getsockname then reads
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Every sub-command needs the configuration and the daemon before it sends anything.
TEST(RunBoxCommand, ReportsAMissingSetUpAsABackendFailureWithAdvice) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / fmt::format("box-commands-test-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path missing = dir / "missing.json";
    const fs::path open_config = dir / "open.json";
    const fs::path broken = dir / "broken.json";
    const fs::path unreachable = dir / "unreachable.json";

    auto config = auth::new_user_config("ws://127.0.0.1:1");
    // Saved normally and then given group read access, so the permissions are what gets it
    // refused.
    ASSERT_TRUE(auth::save_user_config(open_config, config));
    ::chmod(open_config.c_str(), 0640);
    ASSERT_TRUE(auth::save_user_config(broken, config));
    {
        // Truncates the saved file and leaves its mode as it was, so the command gets as far as
        // decoding the lone brace.
        std::FILE* f = std::fopen(broken.c_str(), "w");
        std::fputs("{", f);
        std::fclose(f);
    }
    // Changed only after the other files are saved, so just this one points at the closed port.
    config.endpoint = fmt::format("ws://127.0.0.1:{}", closed_port());
    ASSERT_TRUE(auth::save_user_config(unreachable, config));

    struct Case {
        fs::path config;
        BoxCommand command;
        // Only the start is compared, because some rows leave out the system or decoder detail
        // that follows.
        std::string prefix;
    };
    // An inner error can keep its own kind prefix inside the outer one, which is why "backend
    // failure: " appears twice in the last row. The Set row has no box id, yet it must fail on the
    // configuration before any box is looked up.
    const std::vector<Case> cases = {
        {missing, box_command::List{},
         "backend failure: reading tavrok user config metadata: No such file or directory (os error 2); run "
         "`tavrok start` first"},
        {missing, box_command::Set{std::nullopt, host::box_setting_value::CpuCores{2}},
         "backend failure: reading tavrok user config metadata: "},
        {open_config, box_command::New{},
         fmt::format(
             "backend failure: invalid configuration: tavrok user config {} must have 0600 permissions; "
             "run `tavrok start` first",
             open_config.string())},
        {broken, box_command::List{}, "backend failure: decoding tavrok user config: "},
        {unreachable, box_command::Stop{Uuid::new_v4()},
         "backend failure: backend failure: connecting tavrok websocket: "},
    };
    for (const auto& c : cases) {
        auto status = run_task(run_box_command(c.command, c.config));
        ASSERT_FALSE(status) << c.config;
        EXPECT_EQ(status.error().kind(), host::HostError::Kind::BackendFailure);
        EXPECT_TRUE(status.error().text().starts_with(c.prefix)) << status.error().text();
        EXPECT_TRUE(status.error().text().ends_with("; run `tavrok start` first")) << status.error().text();
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrok::cli

/*
 * Runs the launch diagnostics against log files written into a temporary sandbox directory, so
 * each expectation starts from known file content. The checks build on one another: reading the
 * tail of a log, picking a telling line from it, folding that line into a launch error, and
 * printing excerpts to stderr. The fixture gives each test fresh paths, and the tests write the
 * runner and console logs there before calling the code. A missing log and an empty log are
 * separate inputs throughout.
 */
#include "runtime/diagnostics.hpp"

#include <gtest/gtest.h>

#include "runtime_support.hpp"

namespace tavrok::runtime {
namespace {

using namespace testing_support;
using host::HostError;

class DiagnosticsTest : public ::testing::Test {
protected:
    DiagnosticsTest() : paths(sandbox_paths_for(temp.path(), Uuid::new_v4())) {}
    void runner_log(const std::string& text) { write_file(paths.runner_log_path, text); }
    void console_log(const std::string& text) { write_file(paths.guest_console_log_path, text); }

    // Must stay declared before paths: members are built in declaration order, and the constructor
    // derives paths from temp.path().
    TempDir temp;
    SandboxPaths paths;
};

TEST_F(DiagnosticsTest, LogTailKeepsTheLastLinesAndReplacesInvalidUtf8) {
    // Five lines with a CRLF ending, a blank line, a stray 0xFF byte and no final newline. A tail
    // of 3 is the blank line, "four" and "five", hence the leading "\n"; the bad byte becomes
    // U+FFFD, written as EF BF BD.
    runner_log("one\r\ntwo\n\nfour\xff\nfive");
    EXPECT_EQ(*read_log_tail(paths.runner_log_path, 3), "\nfour\xEF\xBF\xBD\nfive");
    EXPECT_EQ(*read_log_tail(paths.runner_log_path, 10), "one\ntwo\n\nfour\xEF\xBF\xBD\nfive");
    // The final newline ends "b" and does not start a further empty line, so a tail of 1 is "b".
    runner_log("a\nb\n");
    EXPECT_EQ(*read_log_tail(paths.runner_log_path, 1), "b");
    EXPECT_FALSE(read_log_tail(temp.path() / "missing", 5));
}

TEST_F(DiagnosticsTest, LinePickers) {
    // Trimming covers the no-break space U+00A0 as well as ASCII blanks, and lines holding nothing
    // but blanks are skipped.
    EXPECT_EQ(first_nonempty_line("\n  \n\t  first line \u00a0\nsecond"), "first line");
    EXPECT_FALSE(first_nonempty_line(" \n\t\n"));
    EXPECT_EQ(first_keyword_line("boot\n  EXT4-fs error on vdb  \nKernel panic - not syncing: x",
                                 CONSOLE_FAILURE_KEYWORDS),
              "EXT4-fs error on vdb");
    // Case-sensitive: "Error" is no keyword.
    EXPECT_FALSE(first_keyword_line("Error here", RUNNER_FAILURE_KEYWORDS));
    EXPECT_FALSE(first_keyword_line(std::nullopt, RUNNER_FAILURE_KEYWORDS));
}

// One row of the table below. For the two logs, nullopt means that the file does not exist, while
// "" creates an empty one.
struct EnrichCase {
    std::string name;
    std::string phase;
    HostError error;
    std::optional<std::string> console;
    std::optional<std::string> runner;
    std::string expected;
};

TEST_F(DiagnosticsTest, EnrichLaunchError) {
    std::string long_console = "Kernel panic - not syncing: too early\n";
    for (int i = 0; i < 299; ++i) long_console += "line " + std::to_string(i) + "\n";
    const auto timeout = host::timeout_error("guest RPC did not become ready");
    // The rows fix the order of choice: a console keyword, then a runner keyword, then the first
    // nonempty line. An enriched error turns into a backend failure naming the phase, even if it
    // began as a timeout; the other errors keep their text.
    const std::vector<EnrichCase> cases = {
        {"runner keyword", "guest connect", timeout, "", "\nzerp_start_enter failed with -22\n",
         "backend failure: guest connect failed: zerp_start_enter failed with -22"},
        {"console keyword first", "guest connect", timeout, "ok\nmount: bad\n", "error x",
         "backend failure: guest connect failed: mount: bad"},
        {"keyword outside the tail", "guest connect", timeout, long_console, "quiet runner",
         "backend failure: guest connect failed: line 99"},
        {"keyword outside the tail, runner keyword", "guest connect", timeout, long_console,
         "vmm panicked at x", "backend failure: guest connect failed: vmm panicked at x"},
        {"no logs", "guest connect", timeout, std::nullopt, std::nullopt,
         "timeout: guest RPC did not become ready"},
        {"bridge io error", "guest connect",
         host::io_error_with_context("connecting to guest vsock bridge", host::IoError::from_errno(111)), "",
         "died", "backend failure: guest connect failed: died"},
        {"other io error", "guest connect",
         host::io_error_with_context("opening x", host::IoError::from_errno(2)), "", "died",
         "opening x: No such file or directory (os error 2)"},
        {"backend phrase", "backend launch",
         host::backend_failure_error("timed out waiting for libzerp startup handshake"), "",
         "panicked at main", "backend failure: backend launch failed: panicked at main"},
        {"backend other", "backend launch",
         host::backend_failure_error("spawned libzerp runner did not report a process id"), "",
         "panicked at main", "backend failure: spawned libzerp runner did not report a process id"},
        {"invalid configuration", "guest connect", host::invalid_configuration_error("x"), "", "error",
         "invalid configuration: x"},
        {"detail already present", "guest connect", host::protocol_error("bridge error 7"), "",
         "bridge error 7", "protocol error: bridge error 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // The rows share the same two paths, so both files go first; otherwise a nullopt row would
        // read the logs of the row before it.
        std::filesystem::remove(paths.runner_log_path, ignored);
        std::filesystem::remove(paths.guest_console_log_path, ignored);
        if (c.console) console_log(*c.console);
        if (c.runner) runner_log(*c.runner);
        EXPECT_EQ(enrich_launch_error(paths, c.phase, c.error).text(), c.expected);
    }
}

TEST_F(DiagnosticsTest, LaunchFailureLogLines) {
    console_log("\n   \n\n");
    runner_log("first\n\nlast\n");
    ::testing::internal::CaptureStderr();
    log_launch_failure("ws-1", paths, "guest connect", host::timeout_error("t"));
    // Removing the log between the two calls makes the second one report it as missing, after the
    // first has printed its excerpt.
    std::filesystem::remove(paths.runner_log_path);
    dump_log_excerpt("libzerp-runner", paths.runner_log_path);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string runner = paths.runner_log_path.string();
    const std::vector<std::string> expected = {
        "[runtime] guest connect failed sandbox_id=" + paths.sandbox_id.hyphenated() +
            " workspace_id=ws-1 run_root=" + paths.run_root.string() + " error=timeout: t",
        "[runtime] libzerp-runner log excerpt path=" + runner + " tail_lines=40",
        "[runtime] libzerp-runner | first",
        "[runtime] libzerp-runner | \n",
        "[runtime] libzerp-runner | last",
        "[runtime] guest-console log is empty path=" + paths.guest_console_log_path.string(),
        "[runtime] libzerp-runner log is missing path=" + runner,
    };
    // Each search starts where the previous match began, which checks order as well as presence.
    // The blank excerpt line needs its "\n" in the expected text, or it would match the start of
    // the "first" line again.
    std::size_t at = 0;
    for (const auto& line : expected) {
        auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
}

}  // namespace
}  // namespace tavrok::runtime

/*
 * Compares the help pages with stored golden files along three routes: rendered in this process,
 * printed by a helper program into a pipe, and printed by it on a pseudo-terminal. The topic's
 * number ties the routes together: it is the index into kGoldenFiles, the value cast to HelpTopic
 * and the helper's argument. Terminal output first loses its carriage returns and then its style
 * sequences, so one plain golden file serves all three. The styling itself is compared byte for
 * byte on a few chosen pages.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tavrok/help.hpp"

namespace tavrok::cli {
namespace {

// Golden file of each topic, in topic order.
constexpr std::array<std::string_view, kHelpTopicCount> kGoldenFiles = {
    "general",
    "start",
    "quit",
    "update",
    "daemon",
    "daemon_log",
    "admin",
    "admin_add",
    "admin_remove_me",
    "box",
    "box_list",
    "box_new",
    "box_start",
    "box_stop",
    "box_rm",
    "box_set",
    "box_exec",
    "box_fs",
    "box_fs_ls",
    "box_fs_upload",
    "box_fs_download",
    "box_checkpoint",
    "box_checkpoint_create",
    "box_checkpoint_list",
    "box_checkpoint_restore",
    "box_checkpoint_fork",
    "box_checkpoint_delete",
};

// An unreadable file fails the check but still returns, with empty text, so the caller's
// comparison goes on. The topic must be below kHelpTopicCount, as the array is indexed unchecked.
std::string golden(std::size_t topic) {
    const auto path =
        std::filesystem::path(TAVROK_HELP_GOLDEN_DIR) / (std::string(kGoldenFiles[topic]) + ".txt");
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The status is the exit code, or -1 when the pipe could not be opened or the command did not exit
// normally.
struct ProcessOutput {
    std::string output;
    int status = -1;
};

// popen hands the command to a shell, so quotes and redirections in it work. Standard error is not
// captured unless the command redirects it.
ProcessOutput run(const std::string& command) {
    ProcessOutput result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // pclose gives a wait status, not an exit code: an exit with 1 arrives as 256 and is decoded
    // to 1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The page as printed on a pseudo-terminal; the terminal turns "\n" into "\r\n".
ProcessOutput run_on_terminal(std::size_t topic) {
    // script runs the helper on a pseudo-terminal: -q drops its own messages, -e passes on the
    // helper's exit code and -c gives the command. The typescript goes to /dev/null; the copy on
    // standard output is what run captures.
    ProcessOutput result =
        run("script -qec '" TAVROK_HELP_PRINT " " + std::to_string(topic) + "' /dev/null </dev/null");
    std::string text;
    for (char c : result.output)
        if (c != '\r') text += c;
    result.output = text;
    return result;
}

// Drops the stretch from ESC and "[" to the next "m": "\x1b[1mA\x1b[0m" gives "A". An unfinished
// sequence ends the copy, and the text after it is lost.
std::string strip_sgr(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            const std::size_t end = text.find('m', i);
            if (end == std::string::npos) break;
            // Now i rests on the 'm', and the loop's increment steps past it.
            i = end;
            continue;
        }
        out += text[i];
    }
    return out;
}

TEST(HelpPages, PlainRenderingMatchesGoldenFiles) {
    for (std::size_t topic = 0; topic < kHelpTopicCount; ++topic) {
        SCOPED_TRACE(kGoldenFiles[topic]);
        // The rendered page has no final newline, while the golden files end with one.
        EXPECT_EQ(render_help(static_cast<HelpTopic>(topic), false) + "\n", golden(topic));
    }
}

TEST(HelpPages, PrintedThroughPipeArePlainAndEndWithOneNewline) {
    for (std::size_t topic = 0; topic < kHelpTopicCount; ++topic) {
        SCOPED_TRACE(kGoldenFiles[topic]);
        const ProcessOutput printed = run(TAVROK_HELP_PRINT " " + std::to_string(topic));
        EXPECT_EQ(printed.status, 0);
        EXPECT_EQ(printed.output.find('\x1b'), std::string::npos);
        EXPECT_EQ(printed.output, golden(topic));
    }
}

TEST(HelpPages, PrintedOnTerminalAreStyledAndOtherwiseIdentical) {
    for (std::size_t topic = 0; topic < kHelpTopicCount; ++topic) {
        SCOPED_TRACE(kGoldenFiles[topic]);
        const ProcessOutput printed = run_on_terminal(topic);
        EXPECT_EQ(printed.status, 0);
        // Without this check plain output would pass the comparison below, since there would be
        // nothing to strip.
        EXPECT_NE(printed.output.find("\x1b[1;38;5;45m"), std::string::npos);
        EXPECT_EQ(strip_sgr(printed.output), golden(topic));
        // Notes and command descriptions are never styled.
        std::istringstream lines(printed.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("  \u2022 ")) {
                EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
            }
        }
    }
}

TEST(HelpPages, TerminalStylingOfEachPart) {
    const ProcessOutput start = run_on_terminal(static_cast<std::size_t>(HelpTopic::Start));
    EXPECT_EQ(
        start.output,
        "\x1b[1;38;5;45mtavrok start\x1b[0m \x1b[1;30;48;5;119mDaemon\x1b[0m\n"
        "\x1b[38;5;244mStart the daemon in the background if needed and print connection details.\x1b[0m\n"
        "\n"
        "\x1b[1;38;5;81mUsage\x1b[0m\n"
        "  \x1b[38;5;186mtavrok start\x1b[0m\n"
        "\n"
        "\x1b[1;38;5;81mExamples\x1b[0m\n"
        "  \x1b[38;5;186mtavrok start\x1b[0m\n"
        "\n"
        "\x1b[1;38;5;81mNotes\x1b[0m\n"
        "  \u2022 Bootstraps user config when missing and reuses a healthy daemon when possible.\n");

    // The start page has no commands, so the Commands section is checked on the daemon page.
    const ProcessOutput daemon = run_on_terminal(static_cast<std::size_t>(HelpTopic::Daemon));
    EXPECT_NE(
        daemon.output.find("\x1b[1;38;5;45mtavrok daemon\x1b[0m \x1b[1;37;48;5;240mForeground\x1b[0m\n"),
        std::string::npos);
    EXPECT_NE(daemon.output.find(
                  "\n\n\x1b[1;38;5;81mCommands\x1b[0m\n"
                  "  \x1b[1;38;5;111mlog\x1b[0m  Print the daemon log and optionally tail/follow it.\n"),
              std::string::npos);

    // Each badge is painted in its own tone.
    const std::pair<HelpTopic, std::string_view> badges[] = {
        {HelpTopic::General, "\x1b[1;30;48;5;117mCLI\x1b[0m"},
        {HelpTopic::Quit, "\x1b[1;30;48;5;221mDaemon\x1b[0m"},
        {HelpTopic::AdminRemoveMe, "\x1b[1;37;48;5;160mAdmin\x1b[0m"},
        {HelpTopic::Update, "\x1b[1;30;48;5;183mSelf-update\x1b[0m"},
    };
    for (const auto& [topic, styled] : badges) {
        const ProcessOutput printed = run_on_terminal(static_cast<std::size_t>(topic));
        // The badge closes the title line. With no newline at all, substr takes the whole output.
        const std::string first_line = printed.output.substr(0, printed.output.find('\n'));
        EXPECT_TRUE(first_line.ends_with(std::string(" ") + std::string(styled))) << first_line;
    }
}

TEST(HelpPages, ClosedStandardOutputFailsTheWrite) {
    // The order of the redirections matters: standard error joins the pipe first, then standard
    // output is closed, so the message is captured while the page cannot be written. Exit code 1
    // is the helper's answer to a failed write; a bad argument would give 2.
    const ProcessOutput printed = run(TAVROK_HELP_PRINT " 0 2>&1 >&-");
    EXPECT_EQ(printed.status, 1);
    EXPECT_EQ(printed.output, "writing help output: Bad file descriptor (os error 9)\n");
}

}  // namespace
}  // namespace tavrok::cli

/*
 * Tests the help topics in-process, without printing a page. Words from the command line go
 * through parse_help_topic to a HelpTopic or an error; from a topic come its usage line, its
 * HelpPage of separate parts and the rendered text. The word table is written out by hand, while
 * the layout test walks the topic numbers from 0 to kHelpTopicCount - 1 and checks rules that hold
 * whatever the wording.
 */
#include "tavrok/help.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrok::cli {
namespace {

// Follows the refused words in the message; the two newlines leave a blank line before the usage.
const std::string kUnsupportedUsage = "\n\nusage: tavrok <start|quit|update|daemon|admin|box> [args]";

// The whole list of words must match: a valid beginning such as "admin remove" is refused, as are
// extra words, other letter case and two words in one string. No words at all mean the general
// page, but one empty word is refused.
TEST(HelpTopics, WordsSelectTopicsExactly) {
    struct Case {
        std::vector<std::string> words;
        std::optional<HelpTopic> topic;  // nullopt: refused, naming the joined words
    };
    const std::vector<Case> cases = {
        {{}, HelpTopic::General},
        {{"start"}, HelpTopic::Start},
        {{"quit"}, HelpTopic::Quit},
        {{"update"}, HelpTopic::Update},
        {{"daemon"}, HelpTopic::Daemon},
        {{"daemon", "log"}, HelpTopic::DaemonLog},
        {{"admin"}, HelpTopic::Admin},
        {{"admin", "add"}, HelpTopic::AdminAdd},
        {{"admin", "remove", "me"}, HelpTopic::AdminRemoveMe},
        {{"box"}, HelpTopic::Box},
        {{"box", "list"}, HelpTopic::BoxList},
        {{"box", "ps"}, HelpTopic::BoxList},
        {{"box", "new"}, HelpTopic::BoxNew},
        {{"box", "start"}, HelpTopic::BoxStart},
        {{"box", "stop"}, HelpTopic::BoxStop},
        {{"box", "rm"}, HelpTopic::BoxRm},
        {{"box", "set"}, HelpTopic::BoxSet},
        {{"box", "exec"}, HelpTopic::BoxExec},
        {{"box", "fs"}, HelpTopic::BoxFs},
        {{"box", "fs", "ls"}, HelpTopic::BoxFsLs},
        {{"box", "fs", "upload"}, HelpTopic::BoxFsUpload},
        {{"box", "fs", "download"}, HelpTopic::BoxFsDownload},
        {{"box", "checkpoint"}, HelpTopic::BoxCheckpoint},
        {{"box", "checkpoint", "create"}, HelpTopic::BoxCheckpointCreate},
        {{"box", "checkpoint", "list"}, HelpTopic::BoxCheckpointList},
        {{"box", "checkpoint", "restore"}, HelpTopic::BoxCheckpointRestore},
        {{"box", "checkpoint", "fork"}, HelpTopic::BoxCheckpointFork},
        {{"box", "checkpoint", "delete"}, HelpTopic::BoxCheckpointDelete},
        {{"help"}, std::nullopt},
        {{"admin", "remove"}, std::nullopt},
        {{"box", "list", "-h"}, std::nullopt},
        {{"Box"}, std::nullopt},
        {{"box list"}, std::nullopt},
        {{"box", "fs", "ls", "x"}, std::nullopt},
        {{"box", "checkpoint", "create", "extra", "more"}, std::nullopt},
        {{"daemon", "log", "--follow"}, std::nullopt},
        {{""}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string joined;
        // A blank goes in once there is text before it, so "box" and "fs" give "box", then "box
        // fs". The single empty word leaves this empty, and the message then has nothing between
        // its prefix and the usage.
        for (const auto& word : c.words) joined += (joined.empty() ? "" : " ") + word;
        SCOPED_TRACE(joined);
        const auto result = parse_help_topic(c.words);
        if (c.topic) {
            // ASSERT leaves the test on failure, since reading the value of a refused result on
            // the next line would be invalid.
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_EQ(*result, *c.topic);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), host::HostError::Kind::InvalidConfiguration);
            // message() is the bare text, without the "invalid configuration: " that text() puts
            // in front for this kind.
            EXPECT_EQ(result.error().message(), "unsupported help topic " + joined + kUnsupportedUsage);
        }
    }
}

TEST(HelpTopics, UsageLinesOfEveryTopic) {
    // Kept in HelpTopic order, since the loop casts the index to the topic. An entry missing at
    // the end would become an empty string and fail the comparison.
    const std::string_view expected[kHelpTopicCount] = {
        "usage: tavrok <command> [args]",
        "usage: tavrok start",
        "usage: tavrok quit",
        "usage: tavrok update",
        "usage: tavrok daemon [log [--tail LINES] [--follow]]",
        "usage: tavrok daemon log [--tail LINES] [--follow]",
        "usage: tavrok admin <add|remove me>",
        "usage: tavrok admin add",
        "usage: tavrok admin remove me",
        "usage: tavrok box <list|new|start|stop|rm|set|exec|fs|checkpoint>",
        "usage: tavrok box list",
        "usage: tavrok box new",
        "usage: tavrok box start <BOX_ID>",
        "usage: tavrok box stop <BOX_ID>",
        "usage: tavrok box rm <BOX_ID>",
        "usage: tavrok box set [BOX_ID] <setting> <value>",
        "usage: tavrok box exec [-i] <BOX_ID> <bash|python> [args...]",
        "usage: tavrok box fs <BOX_ID> <ls|upload|download> ...",
        "usage: tavrok box fs <BOX_ID> ls [PATH]",
        "usage: tavrok box fs <BOX_ID> upload <LOCAL_PATH> <REMOTE_PATH>",
        "usage: tavrok box fs <BOX_ID> download <REMOTE_PATH> <LOCAL_PATH>",
        "usage: tavrok box checkpoint <create|list|restore|fork|delete> <BOX_ID> ...",
        "usage: tavrok box checkpoint create <BOX_ID> [--name NAME] [--meta KEY=VALUE]...",
        "usage: tavrok box checkpoint list <BOX_ID>",
        "usage: tavrok box checkpoint restore <BOX_ID> <CHECKPOINT_ID> [--mode rollback|replace]",
        "usage: tavrok box checkpoint fork <BOX_ID> <CHECKPOINT_ID> [--name NAME]",
        "usage: tavrok box checkpoint delete <BOX_ID> <CHECKPOINT_ID>",
    };
    for (std::size_t topic = 0; topic < kHelpTopicCount; ++topic)
        EXPECT_EQ(usage_line(static_cast<HelpTopic>(topic)), expected[topic]) << topic;
}

TEST(HelpPages, LayoutSkipsEmptySectionsAndEndsWithoutWhiteSpace) {
    for (std::size_t topic = 0; topic < kHelpTopicCount; ++topic) {
        const auto help = static_cast<HelpTopic>(topic);
        // The plain page tells which title and sections to expect; both renderings are judged by
        // it.
        const HelpPage page = help_page(help, false);
        for (bool colour : {false, true}) {
            const std::string text = render_help(help, colour);
            SCOPED_TRACE(std::string(page.title) + (colour ? " (colour)" : ""));
            ASSERT_FALSE(text.empty());
            // Whoever prints the page adds the final newline, so one here would be doubled.
            EXPECT_NE(text.back(), '\n');
            EXPECT_NE(text.back(), ' ');
            // The heading is looked for as a bare word, so a page without commands must not use
            // "Commands" in its other text either.
            EXPECT_EQ(text.find("Commands") != std::string::npos, !page.commands.empty());
            // Three newlines in a row are two blank lines, which an empty section would leave if
            // its separator were still written.
            EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
            EXPECT_EQ(text.find('\x1b') != std::string::npos, colour);
        }
    }
    // The badge is styled only when colour is on.
    EXPECT_EQ(help_page(HelpTopic::BoxRm, false).badge, "Destructive");
    // help_page itself puts the escapes into the badge, so the colour flag matters before
    // rendering starts.
    EXPECT_EQ(help_page(HelpTopic::BoxRm, true).badge, "\x1b[1;37;48;5;160mDestructive\x1b[0m");
    EXPECT_TRUE(help_page(HelpTopic::Start, false).commands.empty());
}

}  // namespace
}  // namespace tavrok::cli

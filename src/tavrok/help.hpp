#pragma once

// Help topics, their selecting words and usage lines, and the catalogue of help pages.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.hpp"

namespace tavrok::cli {

// One help topic per command path; the value is the topic's position in the catalogue.
enum class HelpTopic : std::uint8_t {
    General,
    Start,
    Quit,
    Update,
    Daemon,
    DaemonLog,
    Admin,
    AdminAdd,
    AdminRemoveMe,
    Box,
    BoxList,
    BoxNew,
    BoxStart,
    BoxStop,
    BoxRm,
    BoxSet,
    BoxExec,
    BoxFs,
    BoxFsLs,
    BoxFsUpload,
    BoxFsDownload,
    BoxCheckpoint,
    BoxCheckpointCreate,
    BoxCheckpointList,
    BoxCheckpointRestore,
    BoxCheckpointFork,
    BoxCheckpointDelete,
};

inline constexpr std::size_t kHelpTopicCount = 27;

// The usage text shown after an unknown command or help topic.
inline constexpr std::string_view kTopLevelUsage =
    "usage: tavrok <start|quit|update|daemon|admin|box> [args]";

// The words after `help`, `-h` or `--help`, matched exactly against the topic words; anything
// else is InvalidConfiguration "unsupported help topic {}\n\n{}".
host::Result<HelpTopic> parse_help_topic(std::span<const std::string> words);

// The one-line usage text of a topic, "usage: tavrok ...": also the text of usage errors.
std::string usage_line(HelpTopic topic);

struct HelpCommand {
    std::string_view name;
    std::string_view description;
};

// The content of one page; only the badge depends on the colour decision.
struct HelpPage {
    std::string badge;
    std::string_view title;
    std::string_view summary;
    std::vector<std::string_view> usage;
    std::vector<HelpCommand> commands;
    std::vector<std::string_view> examples;
    std::vector<std::string_view> notes;
};

HelpPage help_page(HelpTopic topic, bool colour);

// The page text without trailing white space; the caller prints it with one newline. The first
// form decides colour from standard output, the second is given it.
std::string render_help(HelpTopic topic);
std::string render_help(HelpTopic topic, bool colour);

}  // namespace tavrok::cli

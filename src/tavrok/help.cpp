/*
 * Turns help words into a topic, and a topic into text: a one-line usage or a whole page.
 * parse_help_topic looks the words up in kTopicWords, usage_line uses the resulting topic as an
 * index into kUsageLines, and render_help goes through help_page to page_text, which holds the
 * wording, and joins the parts into one string. Pages are returned, not printed, and nothing is
 * remembered between calls. A new topic needs an enumerator, a larger kHelpTopicCount, a row of
 * words, a usage line at the matching position and a case in page_text, all kept in step by hand.
 */
#include "tavrok/help.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstdlib>

#include "tavrok/ui.hpp"

namespace tavrok::cli {

namespace {

// One row of the lookup table. A row matches only when the number of words and each word agree, so
// "box fs" never stands for a longer path such as "box fs ls".
struct TopicWords {
    // Room for three words, the longest path in the table. Shorter rows leave the remaining places
    // as empty views, which the lookup does not compare.
    std::array<std::string_view, 3> words;
    // Number of places in use, written by hand in each row. It must equal the words listed: with 1
    // beside {"box", "list"}, the row would be compared with one-word input only and "box list"
    // would no longer be found.
    std::size_t count;
    // Two rows may share a topic, which is how an alias works. Only the topic is passed on, so
    // later code cannot tell which wording was typed.
    HelpTopic topic;
};

// Every word sequence that names a topic; "box ps" is an alias of "box list".
constexpr TopicWords kTopicWords[] = {
    {{}, 0, HelpTopic::General},
    {{"start"}, 1, HelpTopic::Start},
    {{"quit"}, 1, HelpTopic::Quit},
    {{"update"}, 1, HelpTopic::Update},
    {{"daemon"}, 1, HelpTopic::Daemon},
    {{"admin"}, 1, HelpTopic::Admin},
    {{"box"}, 1, HelpTopic::Box},
    {{"daemon", "log"}, 2, HelpTopic::DaemonLog},
    {{"admin", "add"}, 2, HelpTopic::AdminAdd},
    {{"box", "list"}, 2, HelpTopic::BoxList},
    {{"box", "ps"}, 2, HelpTopic::BoxList},
    {{"box", "new"}, 2, HelpTopic::BoxNew},
    {{"box", "start"}, 2, HelpTopic::BoxStart},
    {{"box", "stop"}, 2, HelpTopic::BoxStop},
    {{"box", "rm"}, 2, HelpTopic::BoxRm},
    {{"box", "set"}, 2, HelpTopic::BoxSet},
    {{"box", "exec"}, 2, HelpTopic::BoxExec},
    {{"box", "fs"}, 2, HelpTopic::BoxFs},
    {{"box", "checkpoint"}, 2, HelpTopic::BoxCheckpoint},
    {{"admin", "remove", "me"}, 3, HelpTopic::AdminRemoveMe},
    {{"box", "fs", "ls"}, 3, HelpTopic::BoxFsLs},
    {{"box", "fs", "upload"}, 3, HelpTopic::BoxFsUpload},
    {{"box", "fs", "download"}, 3, HelpTopic::BoxFsDownload},
    {{"box", "checkpoint", "create"}, 3, HelpTopic::BoxCheckpointCreate},
    {{"box", "checkpoint", "list"}, 3, HelpTopic::BoxCheckpointList},
    {{"box", "checkpoint", "restore"}, 3, HelpTopic::BoxCheckpointRestore},
    {{"box", "checkpoint", "fork"}, 3, HelpTopic::BoxCheckpointFork},
    {{"box", "checkpoint", "delete"}, 3, HelpTopic::BoxCheckpointDelete},
};

// The position is the numeric value of HelpTopic, so the order must be that of the enumeration and
// not that of kTopicWords. DaemonLog, for example, has the value 5 and selects the sixth string.
// One string too many does not compile, but one too few does and leaves an empty view at the end;
// two swapped strings compile as well.
constexpr std::array<std::string_view, kHelpTopicCount> kUsageLines = {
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

// The static part of a page; the badge is painted per call.
struct PageText {
    // Plain label without colour codes; help_page passes it to badge() together with the tone.
    std::string_view badge;
    // Used up when the badge is painted, which is why HelpPage has no such field.
    Tone tone;
    // The full command path as the user types it, in its main spelling. Like the other views here
    // it refers to a string literal, so it stays valid after the PageText is gone.
    std::string_view title;
    std::string_view summary;
    // Written without the "usage: " prefix that the strings in kUsageLines carry, and free to list
    // several forms where kUsageLines has one line per topic. A change of syntax has to be made in
    // both places.
    std::vector<std::string_view> usage;
    // Names with a description each: subcommands as a rule, setting names for "box set". Left
    // empty for a topic with nothing below it, and then the page has no such section.
    std::vector<HelpCommand> commands;
    std::vector<std::string_view> examples;
    // Each element becomes one bullet. The text is printed as it stands, backquotes included.
    std::vector<std::string_view> notes;
};

// Builds the page afresh on each call. The braces fill PageText by position: badge, tone, title,
// summary, usage, commands, examples, notes. Usage, examples and notes have the same type, so
// exchanging two of them compiles and only shows on the printed page.
PageText page_text(HelpTopic topic) {
    // There is no default label, so a compiler that checks switches over enumerations can warn
    // when a new topic has no case; a default would silence that.
    switch (topic) {
        // The page for an empty word list, since the General row in kTopicWords has a count of 0.
        // Each command listed here is also a one-word topic with a page of its own.
        case HelpTopic::General:
            return {"CLI",
                    Tone::Info,
                    "tavrok",
                    "Local-first microVM sandboxes for agent workloads.",
                    {"tavrok <command> [args]", "tavrok help <command>"},
                    {{"start", "Start the daemon and print endpoint/mode."},
                     {"quit", "Gracefully stop the daemon if it is running."},
                     {"update", "Download the latest release binary and replace this executable."},
                     {"daemon", "Run the daemon in the foreground or inspect daemon logs."},
                     {"admin", "Manage admin credentials."},
                     {"box", "Create, inspect, configure, and operate BOXes."}},
                    {"tavrok start", "tavrok update", "tavrok box new", "tavrok box start <UUID>",
                     "tavrok box exec <UUID> bash"},
                    {"Use `--help` on any command path for focused help, examples, and aliases."}};
        // Pattern for a command without subcommands: the empty braces in sixth place are the
        // command list. They cannot be dropped, because the examples and notes after them are
        // assigned by position.
        case HelpTopic::Start:
            return {"Daemon",
                    Tone::Success,
                    "tavrok start",
                    "Start the daemon in the background if needed and print connection details.",
                    {"tavrok start"},
                    {},
                    {"tavrok start"},
                    {"Bootstraps user config when missing and reuses a healthy daemon when possible."}};
        case HelpTopic::Quit:
            return {"Daemon",
                    Tone::Warning,
                    "tavrok quit",
                    "Stop the daemon through the BOX API control path.",
                    {"tavrok quit"},
                    {},
                    {"tavrok quit"},
                    {"Falls back to terminating a stale recorded daemon if graceful shutdown fails."}};
        // The last note is two adjacent literals that the compiler joins into one, so the page
        // shows three bullets. The space before the first closing quote keeps the words apart, and
        // a comma between the two literals would split the sentence into separate bullets.
        case HelpTopic::Update:
            return {
                "Self-update",
                Tone::Accent,
                "tavrok update",
                "Download the latest GitHub release for this platform and replace the current executable.",
                {"tavrok update"},
                {},
                {"tavrok update"},
                {"The release asset is selected automatically for linux/macos on x86_64/aarch64.",
                 "Checksums are verified before the binary is staged and swapped into place.",
                 "If a daemon is already running, restart it afterward so background work uses the new "
                 "binary."}};
        // The two forms, bare and with "log", stand on separate usage lines here, while the
        // matching string in kUsageLines folds them into one with nested brackets.
        case HelpTopic::Daemon:
            return {"Foreground",
                    Tone::Neutral,
                    "tavrok daemon",
                    "Run the daemon in the foreground or inspect daemon logs.",
                    {"tavrok daemon", "tavrok daemon log [--tail LINES] [--follow]"},
                    {{"log", "Print the daemon log and optionally tail/follow it."}},
                    {"tavrok daemon", "tavrok daemon log --tail 200 --follow"},
                    {"Bare `tavrok daemon` runs the control-plane process in the foreground.",
                     "The log subcommand reads `daemon.log` from the resolved state directory."}};
        // The first note is joined from three adjacent literals, so these four literals give two
        // bullets.
        case HelpTopic::DaemonLog:
            return {
                "Logs",
                Tone::Accent,
                "tavrok daemon log",
                "Read and follow the daemon log for sandbox startup and runtime failures.",
                {"tavrok daemon log [--tail LINES] [--follow]"},
                {},
                {"tavrok daemon log", "tavrok daemon log --tail 100",
                 "tavrok daemon log --tail 200 --follow"},
                {"When BOX startup fails, the daemon log now records the related runner and guest console "
                 "log "
                 "paths.",
                 "Use `--follow` to keep streaming new daemon events while reproducing a flaky BOX start."}};
        // "remove me" is listed as one command name although it is two words on the command line.
        // There is no topic for "admin remove" alone: those two words match no row and end in the
        // unsupported topic error.
        case HelpTopic::Admin:
            return {"Admin",
                    Tone::Info,
                    "tavrok admin",
                    "Manage admin credentials for the local control plane.",
                    {"tavrok admin <command>"},
                    {{"add", "Issue a new admin credential bundle."},
                     {"remove me", "Remove the active admin credential from the registry."}},
                    {"tavrok admin add", "tavrok admin remove me"},
                    {"Admin commands require a healthy daemon and an authenticated user config."}};
        case HelpTopic::AdminAdd:
            return {"Admin",
                    Tone::Info,
                    "tavrok admin add",
                    "Issue a new admin credential bundle.",
                    {"tavrok admin add"},
                    {},
                    {"tavrok admin add"},
                    {"The command prints the new credential bundle with endpoint and token."}};
        // "me" is a fixed word and not a placeholder. The row in kTopicWords has all three words,
        // so a different third word does not lead to this page.
        case HelpTopic::AdminRemoveMe:
            return {"Admin",
                    Tone::Danger,
                    "tavrok admin remove me",
                    "Deactivate the current admin credential.",
                    {"tavrok admin remove me"},
                    {},
                    {"tavrok admin remove me"},
                    {"The registry refuses to remove the last active admin."}};
        // "list | ps" is display text only. The alias itself works through its own row in
        // kTopicWords, so another alias has to be added there as well as here.
        case HelpTopic::Box:
            return {"BOX",
                    Tone::Info,
                    "tavrok box",
                    "Operate and configure durable BOX workspaces.",
                    {"tavrok box <command>"},
                    {{"list | ps", "List BOXes with runtime settings and status."},
                     {"new", "Create a new BOX."},
                     {"start", "Start a BOX runtime."},
                     {"stop", "Stop a BOX runtime."},
                     {"rm", "Remove a BOX and its workspace."},
                     {"set", "Change per-BOX runtime settings."},
                     {"exec", "Run bash or python in a BOX."},
                     {"fs", "List, upload, and download workspace files."},
                     {"checkpoint", "Manage workspace checkpoints."}},
                    {"tavrok box new", "tavrok box start <UUID>", "tavrok box exec <UUID> bash",
                     "tavrok box set <UUID> fs_size_mib 2GiB"},
                    {"The short `box set <setting> <value>` form auto-targets the only BOX when exactly one "
                     "exists."}};
        // Reached through "box list" and through "box ps". The title shows "box list" either way,
        // and the usage and example lists are where the reader sees the second spelling.
        case HelpTopic::BoxList:
            return {"Read-only",
                    Tone::Success,
                    "tavrok box list",
                    "List BOXes with live runtime usage and configured limits.",
                    {"tavrok box list", "tavrok box ps"},
                    {},
                    {"tavrok box list", "tavrok box ps"},
                    {"CPU, RAM, FS size, and process count are shown as `live / configured` while the BOX is "
                     "running.",
                     "Stopped BOXes show `0 / configured`, and `NET` shows only the BOX network setting."}};
        // The initialiser below is laid out in two columns but is still read left to right, line
        // by line: badge, tone, title, summary, usage, commands, examples, notes.
        case HelpTopic::BoxNew:
            return {"Create",           Tone::Success,
                    "tavrok box new",   "Create a new BOX workspace.",
                    {"tavrok box new"}, {},
                    {"tavrok box new"}, {"New BOXes inherit runtime defaults and host-aware maximum caps."}};
        case HelpTopic::BoxStart:
            return {"Runtime",
                    Tone::Success,
                    "tavrok box start",
                    "Start a BOX runtime.",
                    {"tavrok box start <BOX_ID>"},
                    {},
                    {"tavrok box start <BOX_ID>"},
                    {"The BOX runtime is ephemeral; the workspace stays durable across stops."}};
        case HelpTopic::BoxStop:
            return {"Runtime",
                    Tone::Warning,
                    "tavrok box stop",
                    "Stop a BOX runtime without deleting its workspace.",
                    {"tavrok box stop <BOX_ID>"},
                    {},
                    {"tavrok box stop <BOX_ID>"},
                    {"Stop the BOX before changing CPU, RAM, FS size, process count, or network settings."}};
        case HelpTopic::BoxRm:
            return {"Destructive",
                    Tone::Danger,
                    "tavrok box rm",
                    "Remove a BOX and its workspace state.",
                    {"tavrok box rm <BOX_ID>"},
                    {},
                    {"tavrok box rm <BOX_ID>"},
                    {"Removes the persistent workspace and checkpoint lineage after stopping the runtime."}};
        // The command list holds setting names here, and render_help still prints them under the
        // heading "Commands". The two usage forms differ in whether BOX_ID is given; the string in
        // kUsageLines shows the same choice as "[BOX_ID]".
        case HelpTopic::BoxSet:
            return {
                "Settings",
                Tone::Info,
                "tavrok box set",
                "Update per-BOX runtime settings.",
                {"tavrok box set <BOX_ID> <setting> <value>", "tavrok box set <setting> <value>"},
                {{"cpu_cores", "Set CPU cores for the BOX runtime."},
                 {"memory_mb", "Set RAM in MiB. Accepts MiB/GiB suffixes."},
                 {"fs_size_mib", "Resize the persistent workspace disk."},
                 {"max_processes", "Set the process-count ceiling."},
                 {"network_enabled", "Enable or disable networking when allowed."}},
                {"tavrok box set <BOX_ID> cpu_cores 4", "tavrok box set memory_mb 2GiB",
                 "tavrok box set <BOX_ID> fs_size_mib 1536", "tavrok box set <BOX_ID> network_enabled false"},
                {"The short form without `BOX_ID` works only when exactly one BOX exists.",
                 "BOXes must be stopped before settings can be changed."}};
        // The escaped quotes belong to the commands shown. They make `echo hello` and the python
        // code one argument each in the user's shell.
        case HelpTopic::BoxExec:
            return {
                "Exec",
                Tone::Accent,
                "tavrok box exec",
                "Run bash or python in a BOX.",
                {"tavrok box exec <BOX_ID> bash <command...>", "tavrok box exec <BOX_ID> python <args...>",
                 "tavrok box exec -i <BOX_ID> bash"},
                {},
                {"tavrok box exec <BOX_ID> bash \"echo hello\"",
                 "tavrok box exec <BOX_ID> python -c \"print('hi')\"", "tavrok box exec -i <BOX_ID> bash"},
                {"BOX must already be running; use `tavrok box start <BOX_ID>` first.",
                 "Interactive mode opens a real shell when `bash` or `python` is used without trailing "
                 "arguments."}};
        // The box id comes before the subcommand on the command line, but topic words leave it
        // out: help for `tavrok box fs <BOX_ID> ls` is found under the words "box fs ls". The
        // titles of the three pages below follow the topic words, while their usage lines follow
        // the command line.
        case HelpTopic::BoxFs:
            return {"Filesystem",
                    Tone::Info,
                    "tavrok box fs",
                    "Inspect and move files in the BOX workspace.",
                    {"tavrok box fs <BOX_ID> <command>"},
                    {{"ls", "List files under a path."},
                     {"upload", "Upload a local file or directory."},
                     {"download", "Download a file or directory."}},
                    {"tavrok box fs <BOX_ID> ls /workspace",
                     "tavrok box fs <BOX_ID> upload ./local ./workspace/local",
                     "tavrok box fs <BOX_ID> download /workspace/out ./out"},
                    {"BOX must already be running; use `tavrok box start <BOX_ID>` first."}};
        // The default path is written out as text and not taken from the code that applies it, so
        // the two have to be kept in step.
        case HelpTopic::BoxFsLs:
            return {"Filesystem",
                    Tone::Info,
                    "tavrok box fs ls",
                    "List files under a workspace path.",
                    {"tavrok box fs <BOX_ID> ls [PATH]"},
                    {},
                    {"tavrok box fs <BOX_ID> ls", "tavrok box fs <BOX_ID> ls /workspace/src"},
                    {"Defaults to `/workspace` when no path is provided."}};
        case HelpTopic::BoxFsUpload:
            return {"Filesystem",
                    Tone::Success,
                    "tavrok box fs upload",
                    "Upload a file or directory into the workspace.",
                    {"tavrok box fs <BOX_ID> upload <LOCAL_PATH> <REMOTE_PATH>"},
                    {},
                    {"tavrok box fs <BOX_ID> upload ./dist /workspace/dist"},
                    {"Directories are created recursively when needed."}};
        // The source comes first in both directions, so the arguments swap places compared with
        // upload: remote then local here, local then remote there.
        case HelpTopic::BoxFsDownload:
            return {"Filesystem",
                    Tone::Success,
                    "tavrok box fs download",
                    "Download a file or directory from the workspace.",
                    {"tavrok box fs <BOX_ID> download <REMOTE_PATH> <LOCAL_PATH>"},
                    {},
                    {"tavrok box fs <BOX_ID> download /workspace/build ./build"},
                    {"Directory downloads recreate the remote tree under the local target path."}};
        // Here the subcommand comes before the box id, the reverse of "box fs". The usage and
        // examples of the checkpoint pages below keep to this order.
        case HelpTopic::BoxCheckpoint:
            return {"Checkpoint",
                    Tone::Accent,
                    "tavrok box checkpoint",
                    "Manage checkpoint lineage for a BOX workspace.",
                    {"tavrok box checkpoint <command> <BOX_ID> ..."},
                    {{"create", "Create a checkpoint."},
                     {"list", "List checkpoints."},
                     {"restore", "Restore a checkpoint."},
                     {"fork", "Create a new BOX from a checkpoint."},
                     {"delete", "Delete a checkpoint."}},
                    {"tavrok box checkpoint create <BOX_ID> --name baseline",
                     "tavrok box checkpoint list <BOX_ID>",
                     "tavrok box checkpoint restore <BOX_ID> <CHECKPOINT_ID> --mode replace"},
                    {"Checkpoint storage is product-level and intentionally hides storage backend details."}};
        // The "..." after the bracket means that --meta may be given more than once, one KEY=VALUE
        // each time.
        case HelpTopic::BoxCheckpointCreate:
            return {"Checkpoint",
                    Tone::Success,
                    "tavrok box checkpoint create",
                    "Create a checkpoint for the BOX workspace.",
                    {"tavrok box checkpoint create <BOX_ID> [--name NAME] [--meta KEY=VALUE]..."},
                    {},
                    {"tavrok box checkpoint create <BOX_ID> --name before-upgrade --meta env=dev"},
                    {"Metadata is stored as string key/value pairs."}};
        case HelpTopic::BoxCheckpointList:
            return {"Checkpoint",
                    Tone::Info,
                    "tavrok box checkpoint list",
                    "List checkpoints for a BOX.",
                    {"tavrok box checkpoint list <BOX_ID>"},
                    {},
                    {"tavrok box checkpoint list <BOX_ID>"},
                    {"The table includes checkpoint id, name, timestamp, and metadata."}};
        // The mode names are spelled out here and again in kUsageLines, so a new or renamed mode
        // means editing both. The first example leaves the option out, the second gives it.
        case HelpTopic::BoxCheckpointRestore:
            return {
                "Checkpoint",
                Tone::Warning,
                "tavrok box checkpoint restore",
                "Restore a checkpoint into the BOX workspace.",
                {"tavrok box checkpoint restore <BOX_ID> <CHECKPOINT_ID> [--mode rollback|replace]"},
                {},
                {"tavrok box checkpoint restore <BOX_ID> <CHECKPOINT_ID>",
                 "tavrok box checkpoint restore <BOX_ID> <CHECKPOINT_ID> --mode replace"},
                {"When the BOX is running, the runtime is stopped before restore and restarted afterward."}};
        case HelpTopic::BoxCheckpointFork:
            return {
                "Checkpoint",
                Tone::Success,
                "tavrok box checkpoint fork",
                "Create a new BOX from a checkpoint snapshot.",
                {"tavrok box checkpoint fork <BOX_ID> <CHECKPOINT_ID> [--name NAME]"},
                {},
                {"tavrok box checkpoint fork <BOX_ID> <CHECKPOINT_ID> --name sandbox-copy"},
                {"The forked BOX inherits the source BOX settings and starts a fresh checkpoint lineage."}};
        case HelpTopic::BoxCheckpointDelete:
            return {"Checkpoint",
                    Tone::Danger,
                    "tavrok box checkpoint delete",
                    "Delete a checkpoint from lineage.",
                    {"tavrok box checkpoint delete <BOX_ID> <CHECKPOINT_ID>"},
                    {},
                    {"tavrok box checkpoint delete <BOX_ID> <CHECKPOINT_ID>"},
                    {"If the deleted checkpoint was the head, lineage head moves to its source checkpoint."}};
    }
    // Every enumerator is handled above; a value outside the enumeration is a bug.
    fmt::print(stderr, "help page of unknown topic {}\n", static_cast<int>(topic));
    // There is no page to return for such a value. The message with its number is written to
    // standard error first, since abort() ends the process without returning to a caller.
    std::abort();
}

}  // namespace

// Gives the topic of the first row that equals the whole input. {"box", "ps"} passes over the rows
// with no word or one word, fails on "daemon", "admin" and "list", and gives BoxList. Extra words
// are not ignored: {"start", "now"} is an error.
host::Result<HelpTopic> parse_help_topic(std::span<const std::string> words) {
    // The order of the rows does not affect the result, because no two rows have the same words.
    for (const TopicWords& entry : kTopicWords) {
        // More than a shortcut: the comparison below reads words[i] for each i below entry.count,
        // and indexing a span has no bounds check, so the lengths must be equal first.
        if (entry.count != words.size()) continue;
        bool same = true;
        // Stops at the first differing word, since `same` is part of the loop condition. With a
        // count of 0 the body never runs and `same` stays true, which is how empty input reaches
        // General. The comparison is case-sensitive, so "Box" does not match "box".
        for (std::size_t i = 0; i < entry.count && same; ++i) same = words[i] == entry.words[i];
        if (same) return entry.topic;
    }
    // The words are put back together with single spaces. {"box", "fs", "rm"} gives "unsupported
    // help topic box fs rm", then a blank line and the top-level usage.
    return std::unexpected(host::invalid_configuration_error(
        fmt::format("unsupported help topic {}\n\n{}", fmt::join(words, " "), kTopLevelUsage)));
}

// Returns a copy that the caller owns, ready to be built into an error message.
std::string usage_line(HelpTopic topic) {
    // BoxList has the value 10 and gives "usage: tavrok box list". at() checks the index, so a
    // value of 27 or more throws std::out_of_range instead of reading past the array.
    return std::string(kUsageLines.at(static_cast<std::size_t>(topic)));
}

// Combines the fixed wording of page_text with the one part that depends on `colour`, the badge.
// The caller gets plain data and can lay it out as it likes, as render_help does.
HelpPage help_page(HelpTopic topic, bool colour) {
    PageText text = page_text(topic);
    // The lists can be moved because `text` is a local that is not used again. Title and summary
    // are views of string literals, so they outlive `text` without a copy of the characters.
    return HelpPage{badge(colour, text.tone, text.badge),
                    text.title,
                    text.summary,
                    std::move(text.usage),
                    std::move(text.commands),
                    std::move(text.examples),
                    std::move(text.notes)};
}

// Asks use_colour() once and passes the answer down, so the badge and the rest of the page follow
// the same decision.
std::string render_help(HelpTopic topic) { return render_help(topic, use_colour()); }

// Lays out title and badge on one line, then the summary, then up to four headed sections. Usage
// is unconditional; Commands, Examples and Notes appear only when they have entries.
std::string render_help(HelpTopic topic, bool colour) {
    const HelpPage page = help_page(topic, colour);
    std::string out;
    // Appends a heading line to `out`, which it captures by reference. It adds no blank line
    // before the heading; that is left to the code that calls it.
    const auto section = [&](std::string_view heading) {
        out += paint(colour, STYLE_SECTION, heading);
        out += '\n';
    };

    out += paint(colour, STYLE_TITLE, page.title);
    out += ' ';
    // Appended as it is, because help_page has already painted the badge with this same colour
    // choice.
    out += page.badge;
    out += '\n';
    out += paint(colour, STYLE_SUBTLE, page.summary);
    // The first newline ends the summary, the second leaves a blank line. Usage therefore needs no
    // newline of its own before its heading, unlike the later sections.
    out += "\n\n";

    section("Usage");
    for (std::string_view line : page.usage) {
        out += "  ";
        out += paint(colour, STYLE_VALUE, line);
        out += '\n';
    }
    // The separating newline is inside the condition, so a page without commands has a single
    // blank line between Usage and the next section and no heading with nothing under it.
    if (!page.commands.empty()) {
        out += '\n';
        section("Commands");
        for (const HelpCommand& command : page.commands) {
            out += "  ";
            out += paint(colour, STYLE_HEADER, command.name);
            // Two spaces separate name and description. Names are not padded to a common width, so
            // the descriptions do not line up in a column.
            out += "  ";
            out += command.description;
            out += '\n';
        }
    }
    // Same form as Usage: two spaces of indent and the value style, one command per line.
    if (!page.examples.empty()) {
        out += '\n';
        section("Examples");
        for (std::string_view example : page.examples) {
            out += "  ";
            out += paint(colour, STYLE_VALUE, example);
            out += '\n';
        }
    }
    if (!page.notes.empty()) {
        out += '\n';
        section("Notes");
        for (std::string_view note : page.notes) {
            // The escape is a bullet character. It and the note text are added without paint(),
            // unlike the lines under Usage and Examples.
            out += "  \u2022 ";
            out += note;
            out += '\n';
        }
    }

    // Each section ends its last line with a newline, which is removed here so that the caller's
    // own newline does not leave a blank line: "...\n" becomes "...". The empty test must come
    // first, because back() on an empty string is undefined.
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == ' ' || out.back() == '\t' || out.back() == '\r'))
        out.pop_back();
    return out;
}

}  // namespace tavrok::cli

/*
 * Feeds the command-line parser tables of argument words and compares each result with either a
 * whole expected command or the exact error text. The first two tests pass their rows to one
 * shared checker, which puts a real id in place of the ID placeholder, parses the words and then
 * branches on the kind of outcome the row holds. The last two call the size and boolean readers
 * directly, so units, accepted words and messages are pinned without a full command line around
 * them. Error texts are matched in full, so rewording a parser message means changing rows here as
 * well.
 */
#include "tavrok/args.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace tavrok::cli {
namespace {

using host::HostError;
using host::Uuid;

// Lowercase hyphenated spelling of the one id used in the tables. The start, stop and rm rows also
// spell it in braces, in uppercase, without hyphens and with a urn:uuid: prefix, and all of these
// must parse to the same value.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Dereferences the parse result without a check, so kId has to remain a valid UUID.
Uuid id() { return *Uuid::parse(kId); }

// This and the helpers below build the nested values that the parser returns, so that a table row
// shows only the part that differs. A box sub-command, for example, is wrapped first in
// command::Box and then in Command.
Command box_cmd(BoxCommand command) { return command::Box{std::move(command)}; }
Command help_cmd(HelpTopic topic) { return command::Help{topic}; }
// A tail of nullopt means that --tail was not given, which differs from any number. When the flag
// is repeated the last one wins: `--tail 5 --tail 7` expects 7.
Command log_cmd(std::optional<std::size_t> tail, bool follow) {
    return command::Daemon{daemon_command::Log{tail, follow}};
}
// Fills in the fixed id, so a row using this must name ID, or another spelling of it, as its box.
Command exec_cmd(ExecMode mode) { return box_cmd(box_command::Exec{id(), std::move(mode)}); }
// The id is optional here, unlike in the exec and checkpoint helpers: `box set cpu 4` is valid
// without one and must give nullopt, not some default id.
Command set_cmd(std::optional<Uuid> box_id, host::BoxSettingValue value) {
    return box_cmd(box_command::Set{box_id, value});
}
Command checkpoint_cmd(CheckpointCommand command) {
    return box_cmd(box_command::Checkpoint{id(), std::move(command)});
}

// Either the parsed command or the exact text of the InvalidConfiguration error.
using Expected = std::variant<Command, std::string>;

// One row of a parser table. The words start after the program name, so an empty list stands for
// running the program with no arguments, which expects the general help.
struct Case {
    std::vector<std::string> words;
    // The alternative held here selects the branch taken in check: a quoted string in a row
    // becomes the error text, while a command value becomes the expected parse.
    Expected expected;
};

// "ID" stands for a valid BOX id in the words.
std::vector<std::string> with_id(std::vector<std::string> words) {
    // Only a word that is exactly ID is replaced, so rows can still pass malformed ids such as 123
    // or notauuid. The list was taken by value, which leaves the caller's row unchanged.
    for (auto& word : words)
        if (word == "ID") word = std::string(kId);
    return words;
}

// Brackets keep word boundaries, empty words and inner spaces visible in a failure trace: `box
// exec ID bash "echo hello"` ends in [echo hello], while the two-word form ends in [echo][hello].
std::string describe(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += "[" + word + "]";
    return text.empty() ? "(no words)" : text;
}

// The ASSERT macros return from this function only, so a row that fails does not keep the caller's
// loop from checking the rows after it.
void check(const Case& c) {
    const auto words = with_id(c.words);
    const auto result = parse_args(words);
    // Attaches the words to each failure reported below. They are shown after substitution, so the
    // trace has the real id where the row says ID.
    SCOPED_TRACE(describe(words));
    // A null pointer means that the row holds text instead, which is why the else branch can call
    // std::get<std::string> without testing again.
    if (const auto* command = std::get_if<Command>(&c.expected)) {
        // Has to be fatal, because the next check dereferences the result. The streamed message is
        // evaluated only when the assertion fails, which is when there is an error to read.
        ASSERT_TRUE(result.has_value()) << result.error().text();
        // Equality covers the nested values too, such as the id, the tail count or the metadata.
        // The message gives only the index of the outer alternative, so a mismatch inside two box
        // commands shows the index of the box alternative and not the field that differs.
        EXPECT_TRUE(*result == *command)
            << "parsed to a different command (variant " << result->index() << ")";
    } else {
        ASSERT_FALSE(result.has_value()) << "parsed (variant " << result->index() << ")";
        EXPECT_EQ(result.error().kind(), HostError::Kind::InvalidConfiguration);
        // message() is the bare text and text() puts the kind in front of it. For the row `start
        // now` they must be "usage: tavrok start" and "invalid configuration: usage: tavrok
        // start".
        EXPECT_EQ(result.error().message(), std::get<std::string>(c.expected));
        EXPECT_EQ(result.error().text(), "invalid configuration: " + std::get<std::string>(c.expected));
    }
}

// Shared ending of the errors for an unknown top-level command and an unsupported help topic, set
// off by a blank line. The command list is part of the compared text, so it must match the
// parser's own usage line.
const std::string kTopUsage = "usage: tavrok <start|quit|update|daemon|admin|box> [args]";

// The position of a help flag matters. `start -h` gives the help topic, but `start -h -h` is a
// usage error, and a leading `--help` or `help` takes the following words as the topic, with `ps`
// leading to the same topic as `list`. Commands do not all react alike: `admin add --help`, `box
// ps -h` and `box new --help` expect the command itself, while `admin remove --help` expects a
// help topic. Unknown admin commands are reported by their first word, so `admin remove you` names
// only `remove`.
TEST(ParseArgs, TopLevelDaemonAndAdminGrammar) {
    // The daemon log rows show that words are read from left to right: `-f --bogus -h` fails at
    // --bogus, whereas `-f -h --bogus` reaches the help flag first. The word after --tail is taken
    // as its value even if it looks like a flag, so `--tail -h` is a bad number. A leading plus is
    // allowed, zero has its own message, and the limits are exact for a 64-bit size_t:
    // 18446744073709551615 is accepted and one more is too large.
    const std::vector<Case> cases = {
        {{}, help_cmd(HelpTopic::General)},
        {{"help"}, help_cmd(HelpTopic::General)},
        {{"-h"}, help_cmd(HelpTopic::General)},
        {{"--help"}, help_cmd(HelpTopic::General)},
        {{"start"}, command::Start{}},
        {{"quit"}, command::Quit{}},
        {{"update"}, command::Update{}},
        {{"start", "-h"}, help_cmd(HelpTopic::Start)},
        {{"quit", "--help"}, help_cmd(HelpTopic::Quit)},
        {{"update", "-h"}, help_cmd(HelpTopic::Update)},
        {{"start", "-h", "-h"}, "usage: tavrok start"},
        {{"start", "now"}, "usage: tavrok start"},
        {{"quit", "now"}, "usage: tavrok quit"},
        {{"update", "--help", "x"}, "usage: tavrok update"},
        {{"Start"}, "unknown command Start\n\n" + kTopUsage},
        {{"-help"}, "unknown command -help\n\n" + kTopUsage},
        {{"__libzerp-runner", "x"}, "unknown command __libzerp-runner\n\n" + kTopUsage},
        {{"--help", "box", "exec"}, help_cmd(HelpTopic::BoxExec)},
        {{"help", "box", "ps"}, help_cmd(HelpTopic::BoxList)},
        {{"help", "help"}, "unsupported help topic help\n\n" + kTopUsage},
        // daemon
        {{"daemon"}, command::Daemon{daemon_command::Run{}}},
        {{"daemon", "-h"}, help_cmd(HelpTopic::Daemon)},
        {{"daemon", "logs"},
         "unknown daemon command logs\n\nusage: tavrok daemon [log [--tail LINES] [--follow]]"},
        {{"daemon", "-h", "-h"},
         "unknown daemon command -h\n\nusage: tavrok daemon [log [--tail LINES] [--follow]]"},
        {{"daemon", "log"}, log_cmd(std::nullopt, false)},
        {{"daemon", "log", "--help"}, help_cmd(HelpTopic::DaemonLog)},
        {{"daemon", "log", "--tail"}, "usage: tavrok daemon log [--tail LINES] [--follow]"},
        {{"daemon", "log", "--tail", "0"}, "--tail must be greater than zero"},
        {{"daemon", "log", "--tail=0"}, "--tail must be greater than zero"},
        {{"daemon", "log", "--tail="}, "invalid --tail value : cannot parse integer from empty string"},
        {{"daemon", "log", "--tail", "+"}, "invalid --tail value +: invalid digit found in string"},
        {{"daemon", "log", "--tail", "-"}, "invalid --tail value -: invalid digit found in string"},
        {{"daemon", "log", "--tail", "-5"}, "invalid --tail value -5: invalid digit found in string"},
        {{"daemon", "log", "--tail", "5x"}, "invalid --tail value 5x: invalid digit found in string"},
        {{"daemon", "log", "--tail", "-h"}, "invalid --tail value -h: invalid digit found in string"},
        {{"daemon", "log", "--tail", "18446744073709551616"},
         "invalid --tail value 18446744073709551616: number too large to fit in target type"},
        {{"daemon", "log", "--tail", "18446744073709551615"},
         log_cmd(std::numeric_limits<std::size_t>::max(), false)},
        {{"daemon", "log", "--tail", "+5", "-f"}, log_cmd(5, true)},
        {{"daemon", "log", "--tail", "5", "--tail", "7"}, log_cmd(7, false)},
        {{"daemon", "log", "--tail=12", "--follow", "-f"}, log_cmd(12, true)},
        {{"daemon", "log", "-f", "--bogus", "-h"}, "usage: tavrok daemon log [--tail LINES] [--follow]"},
        {{"daemon", "log", "-f", "-h", "--bogus"}, help_cmd(HelpTopic::DaemonLog)},
        {{"daemon", "log", "--tai"}, "usage: tavrok daemon log [--tail LINES] [--follow]"},
        // admin
        {{"admin"}, help_cmd(HelpTopic::Admin)},
        {{"admin", "--help"}, help_cmd(HelpTopic::Admin)},
        {{"admin", "add"}, command::Admin{admin_command::Add{}}},
        {{"admin", "add", "--help"}, command::Admin{admin_command::Add{}}},
        {{"admin", "add", "-h", "-h"}, "usage: tavrok admin add"},
        {{"admin", "add", "now"}, "usage: tavrok admin add"},
        {{"admin", "remove", "me"}, command::Admin{admin_command::RemoveMe{}}},
        {{"admin", "remove", "--help"}, help_cmd(HelpTopic::AdminRemoveMe)},
        {{"admin", "remove"}, "unknown admin command remove\n\nusage: tavrok admin <add|remove me>"},
        {{"admin", "remove", "you"}, "unknown admin command remove\n\nusage: tavrok admin <add|remove me>"},
        {{"admin", "remove", "me", "now"},
         "unknown admin command remove\n\nusage: tavrok admin <add|remove me>"},
        {{"admin", "delete"}, "unknown admin command delete\n\nusage: tavrok admin <add|remove me>"},
        // box entry
        {{"box"}, help_cmd(HelpTopic::Box)},
        {{"box", "-h"}, help_cmd(HelpTopic::Box)},
        {{"box", "list"}, box_cmd(box_command::List{})},
        {{"box", "ps", "-h"}, box_cmd(box_command::List{})},
        {{"box", "list", "all"}, "usage: tavrok box list"},
        {{"box", "ps", "all"}, "usage: tavrok box list"},
        {{"box", "new"}, box_cmd(box_command::New{})},
        {{"box", "new", "--help"}, box_cmd(box_command::New{})},
        {{"box", "new", "x"}, "usage: tavrok box new"},
        {{"box", "delete"},
         "unknown box command delete\n\nusage: tavrok box <list|new|start|stop|rm|set|exec|fs|checkpoint>"},
        {{"box", "__libzerp-runner"},
         "unknown box command __libzerp-runner\n\nusage: tavrok box "
         "<list|new|start|stop|rm|set|exec|fs|checkpoint>"},
    };
    for (const auto& c : cases) check(c);
}

// In the set rows the number of words decides the form: two after `set` are a setting and a value
// with no box, three begin with the id, and one or four give the usage error. Setting names are
// trimmed, case-insensitive and have aliases, so "  Memory_MB " and RAM both select memory.
// Trimming covers Unicode spaces such as U+00A0 and U+3000, but the dash U+2014 stays and makes
// the name unsupported. That error shows the normalised name: " Swap " is reported as swap.
TEST(ParseArgs, BoxSubCommandGrammar) {
    using namespace host::box_setting_value;
    // Reason given when a character is not a digit. Underscores are dropped from numbers first, so
    // 1_024 reads as 1024 and a lone _ leaves an empty string, which has a different reason.
    // Booleans keep theirs, so t_rue is refused. Limits apply after the unit: 4194303g is 4194303
    // * 1024 = 4294966272 and fits 32 bits, while 4194304g is 4294967296 and does not. For disk,
    // 18014398509481984g overflows 64 bits in the multiplication, but 18446744073709551616 already
    // fails as a number, hence the two messages.
    const std::string bad_digit = "invalid digit found in string";
    // In the exec rows, -i before the id forces interactive mode and discards any words after the
    // target. After the target it does so only when it is the last and sole word: `bash -i x` runs
    // the text "-i x". Between the id and the target it is refused as a target. Bash words are
    // joined with spaces, so `echo hello` gives the same command as one word or two, whereas
    // Python arguments remain a list.
    const std::vector<Case> cases = {
        // start, stop, rm
        {{"box", "start"}, "usage: tavrok box start <BOX_ID>"},
        {{"box", "stop", "ID", "ID"}, "usage: tavrok box stop <BOX_ID>"},
        {{"box", "rm"}, "usage: tavrok box rm <BOX_ID>"},
        {{"box", "start", "-h"}, help_cmd(HelpTopic::BoxStart)},
        {{"box", "rm", "--help"}, help_cmd(HelpTopic::BoxRm)},
        {{"box", "start", "123"}, "invalid BOX UUID 123: " + Uuid::parse("123").error()},
        {{"box", "start", "ID"}, box_cmd(box_command::Start{id()})},
        {{"box", "start", "{67e55044-10b1-426f-9247-bb680e5fe0c8}"}, box_cmd(box_command::Start{id()})},
        {{"box", "start", "67E55044-10B1-426F-9247-BB680E5FE0C8"}, box_cmd(box_command::Start{id()})},
        {{"box", "stop", "{67E55044-10B1-426F-9247-BB680E5FE0C8}"}, box_cmd(box_command::Stop{id()})},
        {{"box", "rm", "67E5504410B1426F9247BB680E5FE0C8"}, box_cmd(box_command::Remove{id()})},
        {{"box", "start", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"},
         box_cmd(box_command::Start{id()})},
        // set
        {{"box", "set"}, help_cmd(HelpTopic::BoxSet)},
        {{"box", "set", "--help"}, help_cmd(HelpTopic::BoxSet)},
        {{"box", "set", "cpu"}, "usage: tavrok box set [BOX_ID] <setting> <value>"},
        {{"box", "set", "cpu", "4"}, set_cmd(std::nullopt, CpuCores{4})},
        {{"box", "set", "ID", "RAM", "2GiB"}, set_cmd(id(), MemoryMb{2048})},
        {{"box", "set", "ID", "  Memory_MB ", "1_536mb"}, set_cmd(id(), MemoryMb{1536})},
        {{"box", "set", "ID", "memory", "4194303g"}, set_cmd(id(), MemoryMb{4294966272u})},
        {{"box", "set", "ID", "memory", "4194304g"}, "memory_mb is too large to fit into a 32-bit value"},
        {{"box", "set", "ID", "disk", "18014398509481984g"},
         "fs_size_mib value 18014398509481984g is too large"},
        {{"box", "set", "ID", "disk", "18014398509481983g"},
         set_cmd(id(), FsSizeMib{18446744073709550592ull})},
        {{"box", "set", "ID", "disk", "18446744073709551616"},
         "invalid fs_size_mib value 18446744073709551616: number too large to fit in target type"},
        {{"box", "set", "ID", "disk", "gib"},
         "invalid fs_size_mib value gib: cannot parse integer from empty string"},
        {{"box", "set", "ID", "workspace_mib", "1_536 mb"},
         "invalid fs_size_mib value 1_536 mb: " + bad_digit},
        {{"box", "set", "ID", "fs", "2 GiB"}, "invalid fs_size_mib value 2 GiB: " + bad_digit},
        {{"box", "set", "ID", "net", "maybe"}, "invalid network_enabled value maybe; expected true|false"},
        {{"box", "set", "ID", "NET", " Enabled "}, set_cmd(id(), NetworkEnabled{true})},
        {{"box", "set", "network", "off"}, set_cmd(std::nullopt, NetworkEnabled{false})},
        {{"box", "set", "ID", "net", "t_rue"}, "invalid network_enabled value t_rue; expected true|false"},
        {{"box", "set", "ID", "cpu", "-1"}, "invalid cpu_cores value -1: " + bad_digit},
        {{"box", "set", "ID", "cpu", " 1_024 "}, set_cmd(id(), CpuCores{1024})},
        {{"box", "set", "ID", "cpu", "+0"}, set_cmd(id(), CpuCores{0})},
        {{"box", "set", "ID", "proc", "4294967296"},
         "invalid max_processes value 4294967296: number too large to fit in target type"},
        {{"box", "set", "ID", "proc", "_"},
         "invalid max_processes value _: cannot parse integer from empty string"},
        {{"box", "set", "ID", "\u00a0CPU\u3000",
          "\u2003"
          "4\u00a0"},
         set_cmd(id(), CpuCores{4})},
        {{"box", "set", "ID", "cpu\u2014", "4"},
         "unsupported BOX setting cpu\u2014; expected "
         "cpu_cores|memory_mb|fs_size_mib|max_processes|network_enabled"},
        {{"box", "set", "ID", "cpu", "4", "extra"}, "usage: tavrok box set [BOX_ID] <setting> <value>"},
        {{"box", "set", "notauuid", "cpu", "4"},
         "invalid BOX UUID notauuid: " + Uuid::parse("notauuid").error()},
        {{"box", "set", "ID", " Swap ", "4"},
         "unsupported BOX setting swap; expected "
         "cpu_cores|memory_mb|fs_size_mib|max_processes|network_enabled"},
        // exec
        {{"box", "exec"}, help_cmd(HelpTopic::BoxExec)},
        {{"box", "exec", "-h"}, help_cmd(HelpTopic::BoxExec)},
        {{"box", "exec", "-i"}, "usage: tavrok box exec [-i] <BOX_ID> <bash|python> [args...]"},
        {{"box", "exec", "ID", "bash"}, exec_cmd(exec_mode::Interactive{host::ShellTarget::Bash})},
        {{"box", "exec", "-i", "ID", "bash", "echo", "hi"},
         exec_cmd(exec_mode::Interactive{host::ShellTarget::Bash})},
        {{"box", "exec", "--interactive", "ID", "python"},
         exec_cmd(exec_mode::Interactive{host::ShellTarget::Python})},
        {{"box", "exec", "ID", "bash", "-i"}, exec_cmd(exec_mode::Interactive{host::ShellTarget::Bash})},
        {{"box", "exec", "ID", "python", "--interactive"},
         exec_cmd(exec_mode::Interactive{host::ShellTarget::Python})},
        {{"box", "exec", "ID", "bash", "-i", "x"}, exec_cmd(exec_mode::Bash{"-i x"})},
        {{"box", "exec", "ID", "bash", "echo", "hello"}, exec_cmd(exec_mode::Bash{"echo hello"})},
        {{"box", "exec", "ID", "bash", "echo hello"}, exec_cmd(exec_mode::Bash{"echo hello"})},
        {{"box", "exec", "ID", "python", "-c", "print(1)"}, exec_cmd(exec_mode::Python{{"-c", "print(1)"}})},
        {{"box", "exec", "ID", "-i", "bash"}, "unsupported exec target -i; expected bash or python"},
        {{"box", "exec", "ID", "sh"}, "unsupported exec target sh; expected bash or python"},
        {{"box", "exec", "ID", "Bash"}, "unsupported exec target Bash; expected bash or python"},
        {{"box", "exec", "ID"}, "box exec expects `bash` or `python` after <BOX_ID>"},
        {{"box", "exec", "bash"}, "invalid BOX UUID bash: " + Uuid::parse("bash").error()},
        // fs
        {{"box", "fs"}, help_cmd(HelpTopic::BoxFs)},
        {{"box", "fs", "--help"}, help_cmd(HelpTopic::BoxFs)},
        {{"box", "fs", "ID"}, "usage: tavrok box fs <BOX_ID> <ls|upload|download> ..."},
        {{"box", "fs", "ID", "ls"}, box_cmd(box_command::Fs{id(), fs_command::Ls{"/workspace"}})},
        {{"box", "fs", "ID", "ls", "src", "ignored"}, box_cmd(box_command::Fs{id(), fs_command::Ls{"src"}})},
        {{"box", "fs", "ID", "ls", "-h"}, help_cmd(HelpTopic::BoxFsLs)},
        {{"box", "fs", "ID", "upload", "-h"}, help_cmd(HelpTopic::BoxFsUpload)},
        {{"box", "fs", "ID", "download", "--help"}, help_cmd(HelpTopic::BoxFsDownload)},
        {{"box", "fs", "ID", "upload", "a", "b", "c"},
         box_cmd(box_command::Fs{id(), fs_command::Upload{"a", "b"}})},
        {{"box", "fs", "ID", "download", "a", "b"},
         box_cmd(box_command::Fs{id(), fs_command::Download{"a", "b"}})},
        {{"box", "fs", "ID", "upload", "a"},
         "usage: tavrok box fs <BOX_ID> upload <LOCAL_PATH> <REMOTE_PATH>"},
        {{"box", "fs", "ID", "download"},
         "usage: tavrok box fs <BOX_ID> download <REMOTE_PATH> <LOCAL_PATH>"},
        {{"box", "fs", "notauuid"}, "invalid BOX UUID notauuid: " + Uuid::parse("notauuid").error()},
        {{"box", "fs", "notauuid", "ls"}, "invalid BOX UUID notauuid: " + Uuid::parse("notauuid").error()},
        {{"box", "fs", "ID", "cp", "a", "b"}, "unsupported fs command cp; expected ls|upload|download"},
        // checkpoint
        {{"box", "checkpoint"}, help_cmd(HelpTopic::BoxCheckpoint)},
        {{"box", "checkpoint", "-h"}, help_cmd(HelpTopic::BoxCheckpoint)},
        {{"box", "checkpoint", "create", "-h"}, help_cmd(HelpTopic::BoxCheckpointCreate)},
        {{"box", "checkpoint", "list", "-h"}, help_cmd(HelpTopic::BoxCheckpointList)},
        {{"box", "checkpoint", "restore", "--help"}, help_cmd(HelpTopic::BoxCheckpointRestore)},
        {{"box", "checkpoint", "fork", "-h"}, help_cmd(HelpTopic::BoxCheckpointFork)},
        {{"box", "checkpoint", "delete", "-h"}, help_cmd(HelpTopic::BoxCheckpointDelete)},
        {{"box", "checkpoint", "frob", "-h"}, help_cmd(HelpTopic::BoxCheckpoint)},
        {{"box", "checkpoint", "frob"},
         "usage: tavrok box checkpoint <create|list|restore|fork|delete> <BOX_ID> ..."},
        {{"box", "checkpoint", "frob", "ID"},
         "unsupported checkpoint command frob; expected create|list|restore|fork|delete"},
        {{"box", "checkpoint", "frob", "nope"}, "invalid BOX UUID nope: " + Uuid::parse("nope").error()},
        {{"box", "checkpoint", "list", "ID"}, checkpoint_cmd(checkpoint_command::List{})},
        {{"box", "checkpoint", "list", "ID", "extra"},
         "unsupported checkpoint command list; expected create|list|restore|fork|delete"},
        {{"box", "checkpoint", "create", "ID"}, checkpoint_cmd(checkpoint_command::Create{})},
        {{"box", "checkpoint", "create", "ID", "--meta", "a=b=c", "--meta", "a=d"},
         checkpoint_cmd(checkpoint_command::Create{std::nullopt, {{"a", "d"}}})},
        {{"box", "checkpoint", "create", "ID", "--name", "x", "--meta", "b=1", "--meta", "=", "--name", "y"},
         checkpoint_cmd(checkpoint_command::Create{"y", {{"", ""}, {"b", "1"}}})},
        {{"box", "checkpoint", "create", "ID", "--meta", "k=v=w"},
         checkpoint_cmd(checkpoint_command::Create{std::nullopt, {{"k", "v=w"}}})},
        {{"box", "checkpoint", "create", "ID", "--meta", "novalue"},
         "invalid checkpoint metadata novalue; expected KEY=VALUE"},
        {{"box", "checkpoint", "create", "ID", "--name"},
         "usage: tavrok box checkpoint create <BOX_ID> [--name NAME] [--meta KEY=VALUE]..."},
        {{"box", "checkpoint", "create", "ID", "--name=x"}, "unknown checkpoint create flag --name=x"},
        {{"box", "checkpoint", "restore", "ID", "CP"},
         checkpoint_cmd(checkpoint_command::Restore{"CP", host::RestoreMode::Rollback})},
        {{"box", "checkpoint", "restore", "ID", "CP", "--mode", "replace"},
         checkpoint_cmd(checkpoint_command::Restore{"CP", host::RestoreMode::Replace})},
        {{"box", "checkpoint", "restore", "ID", "CP", "--mode", "replace", "--mode", "rollback"},
         checkpoint_cmd(checkpoint_command::Restore{"CP", host::RestoreMode::Rollback})},
        {{"box", "checkpoint", "restore", "ID", "CP", "--mode", "REPLACE"},
         "unsupported checkpoint restore mode REPLACE"},
        {{"box", "checkpoint", "restore", "ID", "CP", "--mode=replace"},
         "unknown checkpoint restore flag --mode=replace"},
        {{"box", "checkpoint", "restore", "ID", "CP", "--mode"},
         "usage: tavrok box checkpoint restore <BOX_ID> <CHECKPOINT_ID> [--mode rollback|replace]"},
        {{"box", "checkpoint", "restore", "ID"},
         "usage: tavrok box checkpoint restore <BOX_ID> <CHECKPOINT_ID> [--mode rollback|replace]"},
        {{"box", "checkpoint", "fork", "ID", "CP"},
         checkpoint_cmd(checkpoint_command::Fork{"CP", std::nullopt})},
        {{"box", "checkpoint", "fork", "ID", "CP", "--name", "a", "--name", "b"},
         checkpoint_cmd(checkpoint_command::Fork{"CP", "b"})},
        {{"box", "checkpoint", "fork", "ID", "CP", "--mode"}, "unknown checkpoint fork flag --mode"},
        {{"box", "checkpoint", "fork", "ID"},
         "usage: tavrok box checkpoint fork <BOX_ID> <CHECKPOINT_ID> [--name NAME]"},
        {{"box", "checkpoint", "delete", "ID", "CP", "ignored"},
         checkpoint_cmd(checkpoint_command::Delete{"CP"})},
        {{"box", "checkpoint", "delete", "ID"},
         "usage: tavrok box checkpoint delete <BOX_ID> <CHECKPOINT_ID>"},
    };
    // Rows with more than one problem fix the order of the checks: `checkpoint frob nope` must
    // report the id and not the command, and `fs notauuid` the id and not the absent sub-command.
    // Metadata is split at the first equals sign, so k=v=w gives the value v=w and a lone = gives
    // an empty key and value. Repeated keys and flags keep the last value. Surplus words are
    // ignored by fs ls, upload and checkpoint delete, but refused by checkpoint list.
    for (const auto& c : cases) check(c);
}

// A g, gb or gib suffix multiplies by 1024, and m, mb, mib or no suffix leaves the number as it
// is, in either case: +3G is 3 * 1024 = 3072. The reason in an error depends on what is left once
// the suffix is removed. From "mib" nothing is left, so the string is empty; from "1_536 mb" a
// space remains, and from "2kb" the unknown unit remains, so both contain an invalid digit.
TEST(ParseArgs, SizeReaderUnitsAndReasons) {
    struct SizeCase {
        std::string_view text;
        // When this is nullopt the row expects a failure with the text in error; otherwise error
        // is left empty and is not looked at.
        std::optional<std::uint64_t> mib;
        std::string error;
    };
    const std::vector<SizeCase> cases = {
        {"2GiB", 2048, {}},
        {"2gb", 2048, {}},
        {"2g", 2048, {}},
        {"1536", 1536, {}},
        {"1536MiB", 1536, {}},
        {"1_536mb", 1536, {}},
        {"7m", 7, {}},
        {"+3G", 3072, {}},
        {" 0 ", 0, {}},
        {"1_536 mb", std::nullopt, "invalid fs_size_mib value 1_536 mb: invalid digit found in string"},
        {"", std::nullopt, "invalid fs_size_mib value : cannot parse integer from empty string"},
        {"mib", std::nullopt, "invalid fs_size_mib value mib: cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid fs_size_mib value +: invalid digit found in string"},
        {"-", std::nullopt, "invalid fs_size_mib value -: invalid digit found in string"},
        {"2kb", std::nullopt, "invalid fs_size_mib value 2kb: invalid digit found in string"},
        {"2ib", std::nullopt, "invalid fs_size_mib value 2ib: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto result = parse_size_mib("fs_size_mib", c.text);
        // Tests whether a value is present, not whether it is non-zero, so the " 0 " row, which
        // expects 0 MiB, is checked as a success.
        if (c.mib) {
            // Unlike in check, this returns from the test body itself, so one row with the wrong
            // outcome ends the loop. A wrong number is reported by the next line and the loop goes
            // on.
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_EQ(*result, *c.mib);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), HostError::Kind::InvalidConfiguration);
            // Compares the bare message without the kind prefix. It begins with the setting name
            // passed to the reader above, followed by the text as it was given.
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

// Five words are accepted for each value, whatever their case and with outer whitespace trimmed,
// as " enabled\t" shows.
TEST(ParseArgs, BooleanWords) {
    for (std::string_view word : {"1", "on", "YES", "True", " enabled\t"}) {
        auto result = parse_setting_bool("network_enabled", word);
        ASSERT_TRUE(result.has_value()) << word;
        EXPECT_TRUE(*result) << word;
    }
    for (std::string_view word : {"0", "OFF", "no", "false", "Disabled"}) {
        auto result = parse_setting_bool("network_enabled", word);
        ASSERT_TRUE(result.has_value()) << word;
        EXPECT_FALSE(*result) << word;
    }
    // Near misses must fail and not default to false: an empty word, a digit other than 0 or 1,
    // the shortened forms y and enable, and "o n", since inner spaces are not removed.
    for (std::string_view word : {"", "2", "y", "enable", "o n"}) {
        auto result = parse_setting_bool("network_enabled", word);
        ASSERT_FALSE(result.has_value()) << word;
        // The word is quoted as it was given, so an empty one leaves "value ; expected" in the
        // message.
        EXPECT_EQ(result.error().message(),
                  "invalid network_enabled value " + std::string(word) + "; expected true|false");
    }
}

}  // namespace
}  // namespace tavrok::cli

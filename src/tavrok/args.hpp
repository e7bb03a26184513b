#pragma once

// The command-line grammar: the words after the program name into one Command. Parsing is pure;
// every refusal is HostError::InvalidConfiguration whose text is a reason and/or a usage line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/json/types.hpp"
#include "host/records/box_record.hpp"
#include "host/uuid.hpp"
#include "tavrok/help.hpp"

namespace tavrok::cli {

namespace exec_mode {
struct Bash {
    std::string command;  // the words after `bash`, joined by single spaces
    bool operator==(const Bash&) const = default;
};
struct Python {
    std::vector<std::string> args;
    bool operator==(const Python&) const = default;
};
struct Interactive {
    host::ShellTarget target = host::ShellTarget::Bash;
    bool operator==(const Interactive&) const = default;
};
}  // namespace exec_mode

using ExecMode = std::variant<exec_mode::Bash, exec_mode::Python, exec_mode::Interactive>;

namespace fs_command {
struct Ls {
    std::string path;
    bool operator==(const Ls&) const = default;
};
struct Upload {
    std::string local;
    std::string remote;
    bool operator==(const Upload&) const = default;
};
struct Download {
    std::string remote;
    std::string local;
    bool operator==(const Download&) const = default;
};
}  // namespace fs_command

using FsCommand = std::variant<fs_command::Ls, fs_command::Upload, fs_command::Download>;

namespace checkpoint_command {
struct Create {
    std::optional<std::string> name;
    host::json::StringMap metadata;
    bool operator==(const Create&) const = default;
};
struct List {
    bool operator==(const List&) const = default;
};
struct Restore {
    std::string checkpoint_id;
    host::RestoreMode mode = host::RestoreMode::Rollback;
    bool operator==(const Restore&) const = default;
};
struct Fork {
    std::string checkpoint_id;
    std::optional<std::string> name;
    bool operator==(const Fork&) const = default;
};
struct Delete {
    std::string checkpoint_id;
    bool operator==(const Delete&) const = default;
};
}  // namespace checkpoint_command

using CheckpointCommand =
    std::variant<checkpoint_command::Create, checkpoint_command::List, checkpoint_command::Restore,
                 checkpoint_command::Fork, checkpoint_command::Delete>;

namespace box_command {
struct List {
    bool operator==(const List&) const = default;
};
struct New {
    bool operator==(const New&) const = default;
};
struct Start {
    host::Uuid box_id;
    bool operator==(const Start&) const = default;
};
struct Stop {
    host::Uuid box_id;
    bool operator==(const Stop&) const = default;
};
struct Remove {
    host::Uuid box_id;
    bool operator==(const Remove&) const = default;
};
struct Set {
    std::optional<host::Uuid> box_id;  // absent in the short form `box set <setting> <value>`
    host::BoxSettingValue value;
    bool operator==(const Set&) const = default;
};
struct Exec {
    host::Uuid box_id;
    ExecMode mode;
    bool operator==(const Exec&) const = default;
};
struct Fs {
    host::Uuid box_id;
    FsCommand command;
    bool operator==(const Fs&) const = default;
};
struct Checkpoint {
    host::Uuid box_id;
    CheckpointCommand command;
    bool operator==(const Checkpoint&) const = default;
};
}  // namespace box_command

using BoxCommand = std::variant<box_command::List, box_command::New, box_command::Start, box_command::Stop,
                                box_command::Remove, box_command::Set, box_command::Exec, box_command::Fs,
                                box_command::Checkpoint>;

namespace daemon_command {
struct Run {
    bool operator==(const Run&) const = default;
};
struct Log {
    std::optional<std::size_t> tail;  // never 0 when present
    bool follow = false;
    bool operator==(const Log&) const = default;
};
}  // namespace daemon_command

using DaemonCommand = std::variant<daemon_command::Run, daemon_command::Log>;

namespace admin_command {
struct Add {
    bool operator==(const Add&) const = default;
};
struct RemoveMe {
    bool operator==(const RemoveMe&) const = default;
};
}  // namespace admin_command

using AdminCommand = std::variant<admin_command::Add, admin_command::RemoveMe>;

namespace command {
struct Box {
    BoxCommand command;
    bool operator==(const Box&) const = default;
};
struct Help {
    HelpTopic topic = HelpTopic::General;
    bool operator==(const Help&) const = default;
};
struct Start {
    bool operator==(const Start&) const = default;
};
struct Quit {
    bool operator==(const Quit&) const = default;
};
struct Update {
    bool operator==(const Update&) const = default;
};
struct Daemon {
    DaemonCommand command;
    bool operator==(const Daemon&) const = default;
};
struct Admin {
    AdminCommand command;
    bool operator==(const Admin&) const = default;
};
}  // namespace command

using Command = std::variant<command::Box, command::Help, command::Start, command::Quit, command::Update,
                             command::Daemon, command::Admin>;

// The whole grammar: the words after the program name (the runner entry already ruled out).
host::Result<Command> parse_args(std::vector<std::string> words);

// The `box` sub-command parsers; each takes the words after its sub-command word.
// `sub_command` is "start", "stop" or "rm".
host::Result<Command> parse_box_id_command(std::string_view sub_command, std::vector<std::string> words);
host::Result<Command> parse_box_set(std::vector<std::string> words);
host::Result<Command> parse_box_exec(std::vector<std::string> words);
host::Result<Command> parse_fs_args(std::vector<std::string> words);
host::Result<Command> parse_checkpoint_args(std::vector<std::string> words);

// A BOX id in any of the four UUID text forms; "invalid BOX UUID {}: {}" otherwise.
host::Result<host::Uuid> parse_box_id(std::string_view text);

// Setting value readers; `name` is the canonical setting name used in messages.
host::Result<std::uint32_t> parse_u32_setting(std::string_view name, std::string_view text);
host::Result<std::uint64_t> parse_size_mib(std::string_view name, std::string_view text);
host::Result<bool> parse_setting_bool(std::string_view name, std::string_view text);

}  // namespace tavrok::cli

/*
 * Turns command-line words into a Command value without running or printing anything. parse_args
 * picks a parser by the first word, and that parser takes the remaining words from left to right,
 * mostly through a WordQueue. TRY leaves at the first fault, so the order of the checks decides
 * which error the user sees. Faults found here become invalid-configuration errors whose text is a
 * usage line or names the bad word. Numbers, sizes and switches for `box set` go through shared
 * text helpers that trim and normalise first.
 */
#include "tavrok/args.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <span>

namespace tavrok::cli {

namespace {

using host::Result;

// The directory that `box fs <id> ls` lists when no path is given.
constexpr std::string_view kWorkspaceRoot = "/workspace";

bool is_help_flag(std::string_view word) { return word == "-h" || word == "--help"; }

// A help flag counts only when it stands alone. In `box exec <id> bash ls -h` it is one of four
// words, so it stays part of the command meant for the sandbox.
bool is_one_help_flag(std::span<const std::string> words) {
    return words.size() == 1 && is_help_flag(words[0]);
}

host::HostError usage_error(HelpTopic topic) { return host::invalid_configuration_error(usage_line(topic)); }

Result<Command> help(HelpTopic topic) { return command::Help{topic}; }

Result<Command> box(BoxCommand box_command) { return command::Box{std::move(box_command)}; }

// The words still to be read, front first.
class WordQueue {
public:
    explicit WordQueue(std::vector<std::string> words) : words_(std::move(words)) {}

    bool empty() const { return next_ == words_.size(); }
    // The span points into words_ and starts at next_, so it never shows words that pop has
    // already emptied. It must not outlive the queue.
    std::span<const std::string> rest() const { return std::span(words_).subspan(next_); }
    // front and pop do not check for an empty queue: the caller tests empty() first or uses take.
    const std::string& front() const { return words_[next_]; }
    std::string pop() { return std::move(words_[next_++]); }
    // The next word, or the usage error of `topic` when none remains.
    Result<std::string> take(HelpTopic topic) {
        if (empty()) return std::unexpected(usage_error(topic));
        return pop();
    }

private:
    std::vector<std::string> words_;
    // Index of the next unread word. Moving an index instead of erasing from the front keeps spans
    // from rest() pointing at live strings.
    std::size_t next_ = 0;
};

// The standard library's reasons for refusing an unsigned decimal text.
constexpr std::string_view kEmptyReason = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigitReason = "invalid digit found in string";
constexpr std::string_view kTooLargeReason = "number too large to fit in target type";

// An unsigned decimal number up to `max`, optionally after one "+". Digits are read from the
// left, so the first fault met decides the reason.
std::expected<std::uint64_t, std::string_view> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::unexpected(kEmptyReason);
    if (text.front() == '+') {
        text.remove_prefix(1);
        // A lone "+" has text but no digit, so it gets the invalid-digit reason and not the empty
        // one.
        if (text.empty()) return std::unexpected(kInvalidDigitReason);
    }
    std::uint64_t value = 0;
    for (char c : text) {
        // A minus sign ends up here too. Because the scan goes from left to right, "12x" is an
        // invalid digit, while "9999999999x" with a 32-bit max is already too large at the tenth
        // digit.
        if (c < '0' || c > '9') return std::unexpected(kInvalidDigitReason);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit <= max without computing it, since that could wrap. With a max
        // of 255 and value 25, digit 5 gives (255 - 5) / 10 = 25 and passes, while digit 6 gives
        // 24 and is refused. max must be at least 9, or the subtraction itself would wrap.
        if (value > (max - digit) / 10) return std::unexpected(kTooLargeReason);
        value = value * 10 + digit;
    }
    return value;
}

// White space in the Unicode sense, as trimmed around setting names and values.
bool is_white_space(char32_t c) {
    // The zero-width space U+200B is just outside the range that ends at 0x200A, so it is not
    // trimmed.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point of a UTF-8 sequence of `length` bytes (lead byte first); 0xFFFD when malformed.
char32_t decode(std::string_view bytes) {
    // char may be signed, and a byte such as 0xC2 would then be negative and spoil the comparisons
    // and shifts.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    switch (bytes.size()) {
        case 1:
            return byte(0) < 0x80 ? byte(0) : 0xFFFD;
        case 2:
            // The no-break space is the bytes C2 A0: 0x02 shifted by 6 is 0x80, and with 0x20 from
            // the second byte this gives 0xA0.
            return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3:
            // The ideographic space is the bytes E3 80 80: 0x03 shifted by 12 gives 0x3000, and
            // the other two bytes add nothing.
            return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default:
            // Four-byte sequences are not decoded. They stand for code points above 0xFFFF, and
            // is_white_space knows none beyond 0x3000, so this answer is enough for trim.
            return 0xFFFD;
    }
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    // Also the answer for a stray continuation byte such as 0x80. decode gives 0xFFFD for four
    // bytes, so trim stops there and leaves the text alone.
    return 4;
}

// Cuts whole UTF-8 sequences, first from the front and then from the back. The result is a view
// into the caller's text and is valid only as long as that text; text of nothing but white space
// gives an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(text.front()));
        // The length test must come first: a sequence cut short at the end of the text would
        // otherwise be decoded from too few bytes.
        if (length > text.size() || !is_white_space(decode(text.substr(0, length)))) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Walks back over continuation bytes, those of the form 10xxxxxx, to the start of the last
        // character. For "5" followed by C2 A0 it steps from A0 to C2, and the two bytes are
        // removed together.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::string_view last = text.substr(start);
        // If the lead byte promises another length than was found, the tail is not one whole
        // character and trimming ends.
        if (sequence_length(static_cast<unsigned char>(last.front())) != last.size() ||
            !is_white_space(decode(last)))
            break;
        text.remove_suffix(last.size());
    }
    return text;
}

// Changes A to Z only, whatever the locale, so the bytes of non-ASCII characters pass through
// unchanged.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Allows grouped digits such as "1_000". The position is not checked, so "_" alone becomes empty
// and parse_unsigned then refuses it as an empty string.
std::string without_underscores(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '_') out += c;
    return out;
}

// typed is the text as the user gave it, before trimming, so that the message shows what was
// really entered.
host::HostError invalid_value(std::string_view name, std::string_view typed, std::string_view reason) {
    return host::invalid_configuration_error(fmt::format("invalid {} value {}: {}", name, typed, reason));
}

Result<std::size_t> parse_tail(std::string_view value) {
    auto parsed = parse_unsigned(value, std::numeric_limits<std::size_t>::max());
    if (!parsed)
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("invalid --tail value {}: {}", value, parsed.error())));
    // Zero is a valid number to parse_unsigned, so it needs its own refusal; "+0" and "000" end
    // here as well.
    if (*parsed == 0)
        return std::unexpected(host::invalid_configuration_error("--tail must be greater than zero"));
    return static_cast<std::size_t>(*parsed);
}

Result<Command> parse_daemon(WordQueue words) {
    // A bare `daemon` runs the daemon itself; the words below only lead to its log.
    if (words.empty()) return command::Daemon{daemon_command::Run{}};
    if (is_one_help_flag(words.rest())) return help(HelpTopic::Daemon);
    const std::string sub_command = words.pop();
    if (sub_command != "log")
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("unknown daemon command {}\n\n{}", sub_command, usage_line(HelpTopic::Daemon))));

    daemon_command::Log log;
    // Flags may come in any order, and a repeated --tail replaces the earlier count. A help flag
    // wins over everything after it, but a bad flag before it has already failed.
    while (!words.empty()) {
        const std::string word = words.pop();
        if (word == "-f" || word == "--follow") {
            log.follow = true;
        } else if (is_help_flag(word)) {
            return help(HelpTopic::DaemonLog);
        } else if (word == "--tail") {
            // The next word is taken as the count whatever it looks like, so `--tail -f` is
            // refused for the value "-f".
            const std::string value = TRY(words.take(HelpTopic::DaemonLog));
            log.tail = TRY(parse_tail(value));
        } else if (word.starts_with("--tail=")) {
            // 7 is the length of "--tail=", so "--tail=20" leaves "20". "--tail=" leaves an empty
            // text, which parse_tail refuses.
            log.tail = TRY(parse_tail(std::string_view(word).substr(7)));
        } else {
            return std::unexpected(usage_error(HelpTopic::DaemonLog));
        }
    }
    return command::Daemon{log};
}

Result<Command> parse_admin(WordQueue words) {
    if (words.empty() || is_one_help_flag(words.rest())) return help(HelpTopic::Admin);
    const std::string sub_command = words.pop();
    if (sub_command == "add") {
        // A lone help flag is accepted and the command runs.
        if (words.empty() || is_one_help_flag(words.rest())) return command::Admin{admin_command::Add{}};
        return std::unexpected(usage_error(HelpTopic::AdminAdd));
    }
    // Exactly one word must follow `remove`. Both `admin remove` and `admin remove me now` fall
    // through to the unknown-command error below.
    if (sub_command == "remove" && words.rest().size() == 1) {
        if (words.front() == "me") return command::Admin{admin_command::RemoveMe{}};
        if (is_help_flag(words.front())) return help(HelpTopic::AdminRemoveMe);
    }
    return std::unexpected(host::invalid_configuration_error(
        fmt::format("unknown admin command {}\n\n{}", sub_command, usage_line(HelpTopic::Admin))));
}

Result<Command> parse_box(WordQueue words) {
    if (words.empty() || is_one_help_flag(words.rest())) return help(HelpTopic::Box);
    const std::string sub_command = words.pop();
    // The parsers this feeds take a vector of their own, so the unread words are copied. Both
    // rest() calls view the same storage, which makes the iterator pair valid.
    const auto rest = [&] { return std::vector<std::string>(words.rest().begin(), words.rest().end()); };
    if (sub_command == "list" || sub_command == "ps") {
        if (words.empty() || is_one_help_flag(words.rest())) return box(box_command::List{});
        return std::unexpected(usage_error(HelpTopic::BoxList));
    }
    if (sub_command == "new") {
        if (words.empty() || is_one_help_flag(words.rest())) return box(box_command::New{});
        return std::unexpected(usage_error(HelpTopic::BoxNew));
    }
    // parse_box_id_command treats every word other than start and stop as rm, so only these three
    // may be passed to it.
    if (sub_command == "start" || sub_command == "stop" || sub_command == "rm")
        return parse_box_id_command(sub_command, rest());
    if (sub_command == "set") return parse_box_set(rest());
    if (sub_command == "exec") return parse_box_exec(rest());
    if (sub_command == "fs") return parse_fs_args(rest());
    if (sub_command == "checkpoint") return parse_checkpoint_args(rest());
    return std::unexpected(host::invalid_configuration_error(
        fmt::format("unknown box command {}\n\n{}", sub_command, usage_line(HelpTopic::Box))));
}

}  // namespace

Result<Command> parse_args(std::vector<std::string> words) {
    WordQueue queue(std::move(words));
    if (queue.empty()) return help(HelpTopic::General);
    const std::string first = queue.pop();

    // Words after `help` choose the page. Those after -h or --help do so too, so `--help box` is
    // read like `help box`.
    if (first == "help" || is_help_flag(first)) return help(TRY(parse_help_topic(queue.rest())));

    // A top-level command that takes no arguments, with the page to show for it and the value it
    // parses to.
    struct Bare {
        std::string_view word;
        HelpTopic topic;
        Command command;
    };
    const Bare bare[] = {
        {"start", HelpTopic::Start, command::Start{}},
        {"quit", HelpTopic::Quit, command::Quit{}},
        {"update", HelpTopic::Update, command::Update{}},
    };
    // The three outcomes for `start`: alone it gives the command, `start -h` gives its help page,
    // and `start now` gives its usage error.
    for (const Bare& entry : bare) {
        if (first != entry.word) continue;
        if (queue.empty()) return entry.command;
        if (is_one_help_flag(queue.rest())) return help(entry.topic);
        return std::unexpected(usage_error(entry.topic));
    }

    if (first == "daemon") return parse_daemon(std::move(queue));
    if (first == "admin") return parse_admin(std::move(queue));
    if (first == "box") return parse_box(std::move(queue));
    return std::unexpected(
        host::invalid_configuration_error(fmt::format("unknown command {}\n\n{}", first, kTopLevelUsage)));
}

// The error repeats the text together with the parser's reason. The box parsers that need an id
// all come through here, so a bad one reads the same everywhere.
Result<host::Uuid> parse_box_id(std::string_view text) {
    auto parsed = host::Uuid::parse(text);
    if (!parsed)
        return std::unexpected(
            host::invalid_configuration_error(fmt::format("invalid BOX UUID {}: {}", text, parsed.error())));
    return *parsed;
}

Result<Command> parse_box_id_command(std::string_view sub_command, std::vector<std::string> words) {
    // The word is mapped to a topic once, and the topic then serves the help page, the usage error
    // and the switch below.
    const HelpTopic topic = sub_command == "start"  ? HelpTopic::BoxStart
                            : sub_command == "stop" ? HelpTopic::BoxStop
                                                    : HelpTopic::BoxRm;
    if (is_one_help_flag(words)) return help(topic);
    if (words.size() != 1) return std::unexpected(usage_error(topic));
    const host::Uuid box_id = TRY(parse_box_id(words[0]));
    switch (topic) {
        case HelpTopic::BoxStart:
            return box(box_command::Start{box_id});
        case HelpTopic::BoxStop:
            return box(box_command::Stop{box_id});
        // Stands for BoxRm, the one topic left after start and stop.
        default:
            return box(box_command::Remove{box_id});
    }
}

Result<std::uint32_t> parse_u32_setting(std::string_view name, std::string_view text) {
    // " 1_024 " becomes "1024" before parsing. White space inside the number is not removed, so "1
    // 024" fails on the space.
    const std::string digits = without_underscores(trim(text));
    auto parsed = parse_unsigned(digits, std::numeric_limits<std::uint32_t>::max());
    if (!parsed) return std::unexpected(invalid_value(name, text, parsed.error()));
    return static_cast<std::uint32_t>(*parsed);
}

// Gives a size in MiB; a number without a unit already counts as MiB. "2GiB" becomes "2gib", loses
// its suffix and gives 2 * 1024 = 2048. In "2 GB" the space is left after the 2 and is refused as
// an invalid digit.
Result<std::uint64_t> parse_size_mib(std::string_view name, std::string_view text) {
    const std::string normalised = lower_ascii(without_underscores(trim(text)));
    std::string_view number = normalised;
    std::uint64_t factor = 1;
    struct Unit {
        std::string_view suffix;
        std::uint64_t factor;
    };
    // None of these suffixes is the ending of another, so at most one can match and their order
    // does not matter. A plain "b" would break that: it would have to come last, or "2gb" would
    // lose only its final letter.
    constexpr Unit kUnits[] = {{"gib", 1024}, {"gb", 1024}, {"g", 1024}, {"mib", 1}, {"mb", 1}, {"m", 1}};
    for (const Unit& unit : kUnits) {
        if (number.ends_with(unit.suffix)) {
            number.remove_suffix(unit.suffix.size());
            factor = unit.factor;
            break;
        }
    }
    auto parsed = parse_unsigned(number, std::numeric_limits<std::uint64_t>::max());
    if (!parsed) return std::unexpected(invalid_value(name, text, parsed.error()));
    // Divides before multiplying, because the product could wrap to a small size. With a factor of
    // 1024 the largest accepted number is 18014398509481983; with a factor of 1 this test never
    // refuses.
    if (*parsed > std::numeric_limits<std::uint64_t>::max() / factor)
        return std::unexpected(
            host::invalid_configuration_error(fmt::format("{} value {} is too large", name, text)));
    return *parsed * factor;
}

Result<bool> parse_setting_bool(std::string_view name, std::string_view text) {
    // Case and surrounding white space do not matter, so " On " is true. Underscores stay, and an
    // empty text matches neither list.
    const std::string word = lower_ascii(trim(text));
    for (std::string_view yes : {"1", "on", "yes", "true", "enabled"})
        if (word == yes) return true;
    for (std::string_view no : {"0", "off", "no", "false", "disabled"})
        if (word == no) return false;
    return std::unexpected(host::invalid_configuration_error(
        fmt::format("invalid {} value {}; expected true|false", name, text)));
}

Result<Command> parse_box_set(std::vector<std::string> words) {
    if (words.empty() || is_one_help_flag(words)) return help(HelpTopic::BoxSet);
    std::optional<host::Uuid> box_id;
    std::size_t name_index = 0;
    // The number of words decides the form: three are id, name and value, two are name and value,
    // and box_id then stays empty. Only the three-word form has its first word checked as an id.
    if (words.size() == 3) {
        box_id = TRY(parse_box_id(words[0]));
        name_index = 1;
    } else if (words.size() != 2) {
        return std::unexpected(usage_error(HelpTopic::BoxSet));
    }
    // Underscores are kept in the name, since several of the accepted names contain them. "
    // CPU_Cores " becomes "cpu_cores".
    const std::string name = lower_ascii(trim(words[name_index]));
    const std::string& text = words[name_index + 1];

    const auto is_one_of = [&](std::initializer_list<std::string_view> names) {
        for (std::string_view candidate : names)
            if (name == candidate) return true;
        return false;
    };
    host::BoxSettingValue value;
    if (is_one_of({"cpu", "cpu_cores"})) {
        // Messages use the full setting name and not the alias typed, so a bad value for `cpu` is
        // reported as cpu_cores.
        value = host::box_setting_value::CpuCores{TRY(parse_u32_setting("cpu_cores", text))};
    } else if (is_one_of({"ram", "memory", "ram_mb", "memory_mb"})) {
        const std::uint64_t mib = TRY(parse_size_mib("memory_mb", text));
        // parse_size_mib works in 64 bits while this setting holds 32, and the cast below would
        // silently drop the upper bits. "4194304g" is 4294967296 MiB, one more than fits, and is
        // refused.
        if (mib > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(
                host::invalid_configuration_error("memory_mb is too large to fit into a 32-bit value"));
        value = host::box_setting_value::MemoryMb{static_cast<std::uint32_t>(mib)};
    } else if (is_one_of({"fs", "disk", "fs_size", "disk_mib", "fs_size_mib", "workspace_mib"})) {
        // The file system size is passed on as parsed, in 64 bits, so it needs no second range
        // check.
        value = host::box_setting_value::FsSizeMib{TRY(parse_size_mib("fs_size_mib", text))};
    } else if (is_one_of({"proc", "process_count", "max_processes"})) {
        value = host::box_setting_value::MaxProcesses{TRY(parse_u32_setting("max_processes", text))};
    } else if (is_one_of({"net", "network", "network_enabled"})) {
        value = host::box_setting_value::NetworkEnabled{TRY(parse_setting_bool("network_enabled", text))};
    } else {
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("unsupported BOX setting {}; expected "
                        "cpu_cores|memory_mb|fs_size_mib|max_processes|network_enabled",
                        name)));
    }
    return box(box_command::Set{box_id, value});
}

Result<Command> parse_box_exec(std::vector<std::string> words) {
    if (words.empty() || is_one_help_flag(words)) return help(HelpTopic::BoxExec);
    WordQueue queue(std::move(words));
    bool interactive = false;
    // Only the word before the BOX id is read as the interactive flag.
    if (queue.front() == "-i" || queue.front() == "--interactive") {
        queue.pop();
        interactive = true;
    }
    // After a leading flag the queue may be empty, so `box exec -i` gets the usage error here. An
    // -i placed after the id is no longer read as this flag but as the target word.
    const std::string id_text = TRY(queue.take(HelpTopic::BoxExec));
    const host::Uuid box_id = TRY(parse_box_id(id_text));
    if (queue.empty())
        return std::unexpected(
            host::invalid_configuration_error("box exec expects `bash` or `python` after <BOX_ID>"));
    const std::string target_word = queue.pop();
    host::ShellTarget target;
    if (target_word == "bash")
        target = host::ShellTarget::Bash;
    else if (target_word == "python")
        target = host::ShellTarget::Python;
    else
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("unsupported exec target {}; expected bash or python", target_word)));

    // A view into the queue, so nothing may be popped while args is in use.
    const std::span<const std::string> args = queue.rest();
    // A session is interactive with the flag before the id, with nothing after the target, or with
    // the flag as the only word after it. With the leading flag, words after the target are not
    // used. In `bash ls -i` the flag is one of two words and belongs to the command.
    if (interactive || args.empty() || (args.size() == 1 && (args[0] == "-i" || args[0] == "--interactive")))
        return box(box_command::Exec{box_id, exec_mode::Interactive{target}});
    // Bash gets one command line joined with single spaces, so word limits are lost: the words
    // "echo" and "a b" become `echo a b`. Quotes meant for the inner shell must reach this program
    // as part of a word.
    if (target == host::ShellTarget::Bash)
        return box(box_command::Exec{box_id, exec_mode::Bash{fmt::format("{}", fmt::join(args, " "))}});
    // Python keeps every word as a separate argument, so one that contains spaces stays whole.
    return box(
        box_command::Exec{box_id, exec_mode::Python{std::vector<std::string>(args.begin(), args.end())}});
}

Result<Command> parse_fs_args(std::vector<std::string> words) {
    if (words.empty() || is_one_help_flag(words)) return help(HelpTopic::BoxFs);
    WordQueue queue(std::move(words));
    // The id comes before the operation and is checked first, so `box fs ls` is refused because
    // "ls" is not a UUID. pop needs no check, as words was not empty.
    const host::Uuid box_id = TRY(parse_box_id(queue.pop()));
    const std::string operation = TRY(queue.take(HelpTopic::BoxFs));
    if (operation == "ls") {
        if (is_one_help_flag(queue.rest())) return help(HelpTopic::BoxFsLs);
        // Only the first word is used as the path, and later ones are not looked at.
        std::string path = queue.empty() ? std::string(kWorkspaceRoot) : queue.pop();
        return box(box_command::Fs{box_id, fs_command::Ls{std::move(path)}});
    }
    if (operation == "upload") {
        if (is_one_help_flag(queue.rest())) return help(HelpTopic::BoxFsUpload);
        // Upload names the local path first and download the remote one: both read source, then
        // target. Each missing path gives the usage error of its own operation.
        std::string local = TRY(queue.take(HelpTopic::BoxFsUpload));
        std::string remote = TRY(queue.take(HelpTopic::BoxFsUpload));
        return box(box_command::Fs{box_id, fs_command::Upload{std::move(local), std::move(remote)}});
    }
    if (operation == "download") {
        if (is_one_help_flag(queue.rest())) return help(HelpTopic::BoxFsDownload);
        std::string remote = TRY(queue.take(HelpTopic::BoxFsDownload));
        std::string local = TRY(queue.take(HelpTopic::BoxFsDownload));
        return box(box_command::Fs{box_id, fs_command::Download{std::move(remote), std::move(local)}});
    }
    return std::unexpected(host::invalid_configuration_error(
        fmt::format("unsupported fs command {}; expected ls|upload|download", operation)));
}

Result<Command> parse_checkpoint_args(std::vector<std::string> words) {
    if (words.empty() || is_one_help_flag(words)) return help(HelpTopic::BoxCheckpoint);
    WordQueue queue(std::move(words));
    // Here the sub-command stands before the BOX id, the other way round from `box fs`.
    const std::string sub_command = queue.pop();
    // Help is settled before an id is asked for, so `checkpoint create -h` works without one. An
    // unknown sub-command with a help flag shows the page of the whole group.
    if (is_one_help_flag(queue.rest())) {
        if (sub_command == "create") return help(HelpTopic::BoxCheckpointCreate);
        if (sub_command == "list") return help(HelpTopic::BoxCheckpointList);
        if (sub_command == "restore") return help(HelpTopic::BoxCheckpointRestore);
        if (sub_command == "fork") return help(HelpTopic::BoxCheckpointFork);
        if (sub_command == "delete") return help(HelpTopic::BoxCheckpointDelete);
        return help(HelpTopic::BoxCheckpoint);
    }
    const std::string id_text = TRY(queue.take(HelpTopic::BoxCheckpoint));
    // The BOX id is checked before the sub-command word.
    const host::Uuid box_id = TRY(parse_box_id(id_text));
    // Gives a bare std::unexpected, which converts to the Result<Command> of this function at each
    // return.
    const auto unsupported = [&] {
        return std::unexpected(host::invalid_configuration_error(fmt::format(
            "unsupported checkpoint command {}; expected create|list|restore|fork|delete", sub_command)));
    };
    // Adds the box id and both outer variants, so that each branch below only has to fill in its
    // own command.
    const auto checkpoint = [&](CheckpointCommand command) -> Result<Command> {
        return box(box_command::Checkpoint{box_id, std::move(command)});
    };

    if (sub_command == "list") {
        // An extra word after the id makes the whole call unsupported, although `list` itself is
        // known.
        if (!queue.empty()) return unsupported();
        return checkpoint(checkpoint_command::List{});
    }
    if (sub_command == "create") {
        checkpoint_command::Create create;
        // Flags may come in any order, and a second --name replaces the first.
        while (!queue.empty()) {
            const std::string flag = queue.pop();
            if (flag == "--name") {
                create.name = TRY(queue.take(HelpTopic::BoxCheckpointCreate));
            } else if (flag == "--meta") {
                const std::string pair = TRY(queue.take(HelpTopic::BoxCheckpointCreate));
                // Splits at the first "=", so "a=b=c" gives the key "a" with the value "b=c", and
                // "a=" gives an empty value. A pair without "=" is refused.
                const std::size_t equals = pair.find('=');
                if (equals == std::string::npos)
                    return std::unexpected(host::invalid_configuration_error(
                        fmt::format("invalid checkpoint metadata {}; expected KEY=VALUE", pair)));
                // With insert_or_assign the last value wins when a key is repeated; insert would
                // keep the first.
                create.metadata.insert_or_assign(pair.substr(0, equals), pair.substr(equals + 1));
            } else {
                return std::unexpected(host::invalid_configuration_error(
                    fmt::format("unknown checkpoint create flag {}", flag)));
            }
        }
        return checkpoint(std::move(create));
    }
    if (sub_command == "restore") {
        checkpoint_command::Restore restore;
        // The checkpoint id must come before the flags, because the next word is taken as the id
        // whatever it is. Without --mode, the mode keeps the default that Restore gives it.
        restore.checkpoint_id = TRY(queue.take(HelpTopic::BoxCheckpointRestore));
        while (!queue.empty()) {
            const std::string flag = queue.pop();
            if (flag != "--mode")
                return std::unexpected(host::invalid_configuration_error(
                    fmt::format("unknown checkpoint restore flag {}", flag)));
            const std::string mode = TRY(queue.take(HelpTopic::BoxCheckpointRestore));
            if (mode == "replace")
                restore.mode = host::RestoreMode::Replace;
            else if (mode == "rollback")
                restore.mode = host::RestoreMode::Rollback;
            else
                return std::unexpected(host::invalid_configuration_error(
                    fmt::format("unsupported checkpoint restore mode {}", mode)));
        }
        return checkpoint(std::move(restore));
    }
    if (sub_command == "fork") {
        checkpoint_command::Fork fork;
        // The id is again taken first. --name is optional here, and the last one given counts.
        fork.checkpoint_id = TRY(queue.take(HelpTopic::BoxCheckpointFork));
        while (!queue.empty()) {
            const std::string flag = queue.pop();
            if (flag != "--name")
                return std::unexpected(
                    host::invalid_configuration_error(fmt::format("unknown checkpoint fork flag {}", flag)));
            fork.name = TRY(queue.take(HelpTopic::BoxCheckpointFork));
        }
        return checkpoint(std::move(fork));
    }
    if (sub_command == "delete") {
        // Words after the checkpoint id are ignored.
        std::string checkpoint_id = TRY(queue.take(HelpTopic::BoxCheckpointDelete));
        return checkpoint(checkpoint_command::Delete{std::move(checkpoint_id)});
    }
    // Reached only with a valid BOX id, so a call with both a bad id and an unknown sub-command
    // reports the id.
    return unsupported();
}

}  // namespace tavrok::cli

/*
 * Pins the exact text that the command-line views produce, both as vectors of lines and as bytes
 * written to standard output. Small builders make box and checkpoint records with fixed values,
 * and the table helper draws the box-drawing frame around rows spelled out by hand, so a change in
 * padding, alignment or borders makes a comparison fail. The first tests call the functions that
 * return lines, with colour switched by their first argument. The last test runs the printing
 * counterparts with standard output redirected to a temporary file and compares the captured text
 * with the plain form of those lines.
 */
#include "tavrok/views.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tavrok::cli {
namespace {

using host::BoxRecord;
using host::BoxRuntimeUsage;
using host::BoxSettings;
using host::BoxStatus;
using host::FileKind;
using host::FileNode;
using host::Uuid;
using host::WorkspaceCheckpointRecord;

// Its 36 characters set the width of the ID column in the inventory table and of the value column
// in the details tables, so a text of another length would break the hand-counted padding.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The parse result is dereferenced unchecked, which holds because kId is a constant in valid UUID
// form.
Uuid id() { return *Uuid::parse(kId); }

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Builds one horizontal border: the left corner, a run of dashes per column, a join between
// columns and the right corner after the last. Widths {4, 7} give runs of 6 and 9 dashes.
std::string rule(std::initializer_list<std::size_t> widths, std::string_view left, std::string_view join,
                 std::string_view right) {
    std::string line(left);
    std::size_t i = 0;
    for (std::size_t width : widths) {
        // The extra 2 covers the single space on each side of a cell. The dash takes several bytes
        // in UTF-8, so it is appended as a string and cannot be produced by the fill constructor
        // that spaces() uses.
        for (std::size_t k = 0; k < width + 2; ++k) line += "─";
        // The index is incremented before the comparison, so it equals the number of widths
        // exactly on the last column, where the right corner replaces the join.
        line += ++i == widths.size() ? right : join;
    }
    return line;
}

// Joins frame, header and rows into one string with embedded newlines and none at the end. Header
// and rows must arrive already padded and with their vertical bars, because nothing here checks
// them against the widths. The views return a whole table as one element, which is why the tests
// expect three elements: heading, blank, table.
std::string table(std::initializer_list<std::size_t> widths, const std::string& header,
                  const std::vector<std::string>& rows) {
    std::string text = rule(widths, "┌", "┬", "┐") + "\n" + header + "\n" + rule(widths, "├", "┼", "┤");
    for (const auto& row : rows) text += "\n" + row;
    return text + "\n" + rule(widths, "└", "┴", "┘");
}

// The arguments become the first number of each pair, the one the tables print after the slash.
// The second number, such as 8 cores or 8192 MiB, appears in none of the expected tables.
BoxSettings settings(std::uint32_t cpu, std::uint32_t memory, std::uint64_t fs, std::uint32_t processes,
                     bool net) {
    BoxSettings s;
    s.cpu_cores = {cpu, 8};
    s.memory_mb = {memory, 8192};
    s.fs_size_mib = {fs, 8192};
    s.max_processes = {processes, 4096};
    s.network_enabled = {net, true};
    return s;
}

// Leaves the name unset, so the details view shows a dash unless a test assigns one. Passing no
// settings exercises the view's fallback limits, and passing no usage exercises its placeholders.
BoxRecord box(BoxStatus status, std::optional<BoxSettings> s,
              std::optional<BoxRuntimeUsage> usage = std::nullopt) {
    BoxRecord r;
    r.box_id = id();
    r.status = status;
    r.settings = s;
    r.runtime_usage = usage;
    r.workspace_path = "/var/lib/tavrok/ws";
    return r;
}

WorkspaceCheckpointRecord checkpoint(std::string checkpoint_id, std::optional<std::string> name,
                                     host::json::StringMap metadata, std::uint64_t created_at_ms) {
    WorkspaceCheckpointRecord r;
    r.summary.checkpoint_id = std::move(checkpoint_id);
    r.summary.name = std::move(name);
    r.summary.metadata = std::move(metadata);
    r.summary.created_at_ms = created_at_ms;
    return r;
}

TEST(Views, OneLineViews) {
    const std::string id_text(kId);
    // Each row holds a result already computed while the table is being built, next to its
    // expected lines. All view calls therefore finish before the first comparison.
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> expected;
    };
    // The coloured expectations are terminal colour sequences, each closed by a reset so that
    // styling does not run into the next word. Badge backgrounds differ by outcome: 119 for
    // created, started and updated, 160 for removed and deleted, 221 for restored, stopped and
    // already running, and 240 for already stopped and already latest. The restart hint is
    // expected only when the update flag is true, so an unchanged binary gives two lines and an
    // updated one three.
    const std::vector<Case> cases = {
        {box_removed_lines(false, id()), {"BOX removed " + id_text}},
        {box_removed_lines(true, id()),
         {"\x1b[1;38;5;45mBOX\x1b[0m \x1b[1;37;48;5;160mremoved\x1b[0m \x1b[38;5;186m" + id_text +
          "\x1b[0m"}},
        {checkpoint_created_lines(false, "cp-1"), {"checkpoint created cp-1"}},
        {checkpoint_created_lines(true, "cp-1"),
         {"\x1b[1;38;5;45mcheckpoint\x1b[0m \x1b[1;30;48;5;119mcreated\x1b[0m \x1b[38;5;186mcp-1\x1b[0m"}},
        {checkpoint_deleted_lines(true, "cp-1"),
         {"\x1b[1;38;5;45mcheckpoint\x1b[0m \x1b[1;37;48;5;160mdeleted\x1b[0m \x1b[38;5;186mcp-1\x1b[0m"}},
        {checkpoint_restored_lines(true, "cp-1"),
         {"\x1b[1;38;5;45mcheckpoint\x1b[0m \x1b[1;30;48;5;221mrestored\x1b[0m \x1b[38;5;186mcp-1\x1b[0m"}},
        {admin_removed_lines(false), {"admin removed"}},
        {admin_removed_lines(true), {"\x1b[1;38;5;45madmin\x1b[0m \x1b[1;37;48;5;160mremoved\x1b[0m"}},
        {daemon_stopped_lines(false, false), {"tavrok daemon already stopped"}},
        {daemon_stopped_lines(false, true), {"tavrok daemon stopped"}},
        {daemon_stopped_lines(true, false),
         {"\x1b[1;38;5;45mtavrok daemon\x1b[0m \x1b[1;37;48;5;240malready stopped\x1b[0m"}},
        {daemon_stopped_lines(true, true),
         {"\x1b[1;38;5;45mtavrok daemon\x1b[0m \x1b[1;30;48;5;221mstopped\x1b[0m"}},
        {daemon_started_lines(false, "ws://127.0.0.1:7878", false, true),
         {"tavrok daemon started  ws://127.0.0.1:7878  mode=secure"}},
        {daemon_started_lines(false, "ws://127.0.0.1:7878", true, false),
         {"tavrok daemon already running  ws://127.0.0.1:7878  mode=compat"}},
        {daemon_started_lines(true, "ws://e", false, false),
         {"\x1b[1;38;5;45mtavrok daemon\x1b[0m \x1b[1;30;48;5;119mstarted\x1b[0m  "
          "\x1b[38;5;186mws://e\x1b[0m  "
          "\x1b[2;38;5;246mmode=compat\x1b[0m"}},
        {daemon_started_lines(true, "ws://e", true, true),
         {"\x1b[1;38;5;45mtavrok daemon\x1b[0m \x1b[1;30;48;5;221malready running\x1b[0m  "
          "\x1b[38;5;186mws://e\x1b[0m  "
          "\x1b[2;38;5;246mmode=secure\x1b[0m"}},
        {update_result_lines(false, false, "v1.2.0", "linux-x86_64", "/usr/local/bin/tavrok"),
         {"tavrok update already latest",
          "release=v1.2.0  platform=linux-x86_64  binary=/usr/local/bin/tavrok"}},
        {update_result_lines(false, true, "v1.3.0", "linux-aarch64", "/opt/tavrok"),
         {"tavrok update updated", "release=v1.3.0  platform=linux-aarch64  binary=/opt/tavrok",
          "Restart a running daemon if you want background work to use the new binary."}},
        {update_result_lines(true, true, "v1.3.0", "macos-aarch64", "/opt/tavrok"),
         {"\x1b[1;38;5;45mtavrok update\x1b[0m \x1b[1;30;48;5;119mupdated\x1b[0m",
          "\x1b[2;38;5;246mrelease=v1.3.0  platform=macos-aarch64  binary=/opt/tavrok\x1b[0m",
          "\x1b[38;5;244mRestart a running daemon if you want background work to use the new "
          "binary.\x1b[0m"}},
        {update_result_lines(true, false, "v1", "linux-x86_64", "/t"),
         {"\x1b[1;38;5;45mtavrok update\x1b[0m \x1b[1;37;48;5;240malready latest\x1b[0m",
          "\x1b[2;38;5;246mrelease=v1  platform=linux-x86_64  binary=/t\x1b[0m"}},
    };
    // The index in the failure message is zero-based and counts entries in the table above.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].lines, cases[i].expected) << "case " << i;
}

TEST(Views, EmptyListsShowTheirMessageAndNoTable) {
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> expected;
    };
    // An empty list still gives three elements, but the last is a message in place of a table.
    // With colour on, that message is muted and the blank separator carries no escape sequences.
    const std::vector<Case> cases = {
        {box_inventory_lines(false, {}),
         {"BOX inventory 0 total", "", "No BOXes found. Create one with `tavrok box new`."}},
        {workspace_files_lines(false, {}),
         {"Workspace files 0 entries", "", "No files matched the requested path."}},
        {checkpoint_lineage_lines(false, {}), {"Checkpoint lineage 0 total", "", "No checkpoints found."}},
        {box_inventory_lines(true, {}),
         {"\x1b[1;38;5;45mBOX inventory\x1b[0m \x1b[1;30;48;5;117m0 total\x1b[0m", "",
          "\x1b[2;38;5;246mNo BOXes found. Create one with `tavrok box new`.\x1b[0m"}},
        {checkpoint_lineage_lines(true, {}),
         {"\x1b[1;38;5;45mCheckpoint lineage\x1b[0m \x1b[1;30;48;5;183m0 total\x1b[0m", "",
          "\x1b[2;38;5;246mNo checkpoints found.\x1b[0m"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].lines, cases[i].expected) << "case " << i;
}

TEST(Views, BoxInventoryRows) {
    // Chosen to cover unit conversion: 250 millicores print as 0.25, 300 MiB stays in MiB, and
    // 2048 MiB becomes 2GiB.
    BoxRuntimeUsage usage;
    usage.cpu_millicores = 250;
    usage.memory_used_mib = 300;
    usage.fs_used_mib = 2048;
    usage.process_count = 12;
    // Four combinations of status and data. Without usage, a stopped or created box shows zeros,
    // while a running one shows a dash because its consumption is unknown. The created box has no
    // settings either and falls back to 1 core, 128MiB of RAM and of disk, 256 processes and
    // network off.
    const std::vector<BoxRecord> records = {
        box(BoxStatus::Stopped, settings(2, 512, 1024, 256, true)),
        box(BoxStatus::Running, settings(2, 512, 1024, 256, false)),
        box(BoxStatus::Created, std::nullopt),
        box(BoxStatus::Running, settings(4, 1536, 4096, 64, true), usage),
    };
    const std::string id_text(kId);
    const auto lines = box_inventory_lines(false, records);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "BOX inventory 4 total");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(
        lines[2],
        table(
            {36, 7, 8, 15, 13, 7, 3},
            "│ BOX" + spaces(33) +
                " │ STATUS  │ CPU      │ RAM             │ FS            │ PROC    │ NET │",
            {
                "│ " + id_text + " │ STOPPED │ 0 / 2    │ 0MiB / 512MiB   │ 0MiB / 1GiB   │ 0 / 256 │ on  │",
                "│ " + id_text + " │ RUNNING │ — / 2    │ — / 512MiB      │ — / 1GiB      │ — / 256 │ off │",
                "│ " + id_text + " │ CREATED │ 0 / 1    │ 0MiB / 128MiB   │ 0MiB / 128MiB │ 0 / 256 │ off │",
                "│ " + id_text + " │ RUNNING │ 0.25 / 4 │ 300MiB / 1.5GiB │ 2GiB / 4GiB   │ 12 / 64 │ on  │",
            }));
}

TEST(Views, BoxDetails) {
    const std::string id_text(kId);
    BoxRecord unnamed = box(BoxStatus::Stopped, std::nullopt);
    BoxRecord named = box(BoxStatus::Running, settings(2, 512, 1024, 256, true));
    named.name = "build box";

    const auto unnamed_lines = box_details_lines(false, "created", unnamed);
    ASSERT_EQ(unnamed_lines.size(), 3u);
    EXPECT_EQ(unnamed_lines[0], "BOX created");
    EXPECT_EQ(unnamed_lines[1], "");
    // The status is centred while the other values are left-aligned. STOPPED has 7 characters in a
    // column of 36, leaving 29 spaces, and the odd one goes to the right: 14 before and 15 after.
    EXPECT_EQ(unnamed_lines[2], table({9, 36}, "│ Field     │ Value" + spaces(31) + " │",
                                      {
                                          "│ BOX ID    │ " + id_text + " │",
                                          "│ Name      │ —" + spaces(35) + " │",
                                          "│ Status    │ " + spaces(14) + "STOPPED" + spaces(15) + " │",
                                          "│ CPU       │ 0 / 1" + spaces(31) + " │",
                                          "│ RAM       │ 0MiB / 128MiB" + spaces(23) + " │",
                                          "│ FS        │ 0MiB / 128MiB" + spaces(23) + " │",
                                          "│ Processes │ 0 / 256" + spaces(29) + " │",
                                          "│ Network   │ off" + spaces(33) + " │",
                                          "│ Workspace │ /var/lib/tavrok/ws" + spaces(18) + " │",
                                      }));

    // The label is free text from the caller and lands in the heading unchanged. The record now
    // has a name and settings but no usage, so the CPU row pairs a dash with the configured limit
    // of 2.
    const auto named_lines = box_details_lines(false, "settings updated", named);
    EXPECT_EQ(named_lines[0], "BOX settings updated");
    EXPECT_NE(named_lines[2].find("│ Name      │ build box" + spaces(27) + " │"), std::string::npos);
    EXPECT_NE(named_lines[2].find("│ CPU       │ — / 2" + spaces(31) + " │"), std::string::npos);
    EXPECT_NE(named_lines[2].find("│ Network   │ on" + spaces(34) + " │"), std::string::npos);

    // In colour the badge is green for every label, the name stays unstyled and the path is muted.
    const auto coloured = box_details_lines(true, "forked", named);
    EXPECT_EQ(coloured[0], "\x1b[1;38;5;45mBOX\x1b[0m \x1b[1;30;48;5;119mforked\x1b[0m");
    EXPECT_NE(coloured[2].find("│ build box" + spaces(27) + " │"), std::string::npos);
    // Escape sequences must not count towards the cell width. The path has 18 visible characters
    // and still gets 18 spaces of padding to reach 36, just as in the plain table.
    EXPECT_NE(coloured[2].find("│ \x1b[2;38;5;246m/var/lib/tavrok/ws\x1b[0m" + spaces(18) + " │"),
              std::string::npos);
    EXPECT_NE(coloured[2].find("│ \x1b[38;5;186m" + id_text + "\x1b[0m │"), std::string::npos);
}

TEST(Views, WorkspaceFiles) {
    // The sizes cover both formats: 4096 and 1536 bytes print in KiB with one decimal, while 7
    // stays a whole number of bytes. Sizes are right-aligned to 7 characters. The last field, set
    // for the link, does not appear in its row.
    std::vector<FileNode> entries(3);
    entries[0] = {"src", FileKind::Directory, 4096, std::nullopt, std::nullopt};
    entries[1] = {"src/main.rs", FileKind::File, 1536, std::nullopt, std::nullopt};
    entries[2] = {"link", FileKind::Symlink, 7, std::nullopt, "src"};
    const auto lines = workspace_files_lines(false, entries);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Workspace files 3 entries");
    EXPECT_EQ(lines[2], table({4, 11, 7}, "│ TYPE │ PATH        │ SIZE    │",
                              {
                                  "│ DIR  │ src         │ 4.0 KiB │",
                                  "│ FILE │ src/main.rs │ 1.5 KiB │",
                                  "│ LINK │ link        │     7 B │",
                              }));
}

TEST(Views, CheckpointLineage) {
    // The metadata is given with b before a and must come out as JSON with sorted keys and the
    // inner quote escaped. That text is 20 characters long and sets the column width. A missing
    // name becomes a dash, empty metadata becomes {}, and rows keep the order of the input.
    const std::vector<WorkspaceCheckpointRecord> records = {
        checkpoint("cp-2", std::nullopt, {{"b", "2"}, {"a", "x\"y"}}, 1700000000123),
        checkpoint("cp-1", "baseline", {}, 5),
    };
    const auto lines = checkpoint_lineage_lines(false, records);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Checkpoint lineage 2 total");
    EXPECT_EQ(lines[2],
              table({10, 8, 13, 20}, "│ CHECKPOINT │ NAME     │ CREATED_MS    │ METADATA             │",
                    {
                        "│ cp-2       │ —        │ 1700000000123 │ {\"a\":\"x\\\"y\",\"b\":\"2\"} │",
                        "│ cp-1       │ baseline │             5 │ {}                   │",
                    }));
}

TEST(Views, AdminAdded) {
    // The token is printed in full in both forms. With colour on it is wrapped in escape
    // sequences, yet keeps the 33 padding spaces that follow its 3 characters.
    const host::AdminCredentialBundle bundle{id(), "tok", "ws://127.0.0.1:1"};
    const auto lines = admin_added_lines(false, bundle);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "admin added");
    EXPECT_EQ(lines[2], table({11, 36}, "│ Field       │ Value" + spaces(31) + " │",
                              {
                                  "│ Admin UUID  │ " + std::string(kId) + " │",
                                  "│ Admin token │ tok" + spaces(33) + " │",
                                  "│ Endpoint    │ ws://127.0.0.1:1" + spaces(20) + " │",
                              }));
    const auto coloured = admin_added_lines(true, bundle);
    EXPECT_NE(coloured[2].find("│ \x1b[38;5;186mtok\x1b[0m" + spaces(33) + " │"), std::string::npos);
}

// Runs `show` with standard output in a temporary file and returns what was written.
std::string shown(const std::function<IoResult()>& show) {
    // Must be a writable array, since mkstemp replaces the trailing X characters with the name it
    // picks.
    char path[] = "/tmp/tavrok-view-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    // Text already buffered has to reach the real output first; otherwise it would be flushed into
    // the temporary file and be mixed into the captured text.
    std::fflush(stdout);
    // Keeps a second descriptor to the original output so it can be put back afterwards. The
    // redirection affects the whole process, so nothing else should print while show runs.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    const IoResult result = show();
    // Pushes out what show left in the buffer while the descriptor still points at the file. If
    // this came after the restore, that text would go to the real output and be missing from the
    // result.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a string. Checking after the restore lets a failure message reach the
    // normal output.
    EXPECT_TRUE(result.has_value());
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // The duplicated descriptor shares its file position with fd, which the writes have left at
    // the end. Reading at explicit offsets starts from the beginning without a seek, and the loop
    // stops at end of file or on an error.
    for (off_t offset = 0; (n = ::pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    ::unlink(path);
    return text;
}

// Adds a newline after every element, including the last, which is how the printing functions are
// expected to end their output. Newlines inside a table element are kept as they are.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

TEST(Views, RedirectedOutputIsPlainTextOfTheLines) {
    const std::vector<BoxRecord> records = {box(BoxStatus::Running, settings(2, 512, 1024, 256, true))};
    const std::vector<FileNode> files = {{"a", FileKind::File, 1, std::nullopt, std::nullopt}};
    const std::vector<WorkspaceCheckpointRecord> checkpoints = {checkpoint("cp", "n", {{"k", "v"}}, 1)};
    const host::AdminCredentialBundle bundle{id(), "tok", "ws://e"};
    // Holds a callable and not a result, because the printing must happen while shown() has the
    // output redirected. The lambdas capture the records above by reference and run before those
    // go out of scope.
    struct Case {
        std::function<IoResult()> show;
        std::string expected;
    };
    // None of these calls takes a colour argument, so the plain result has to follow from the
    // output being a file. Longer views are compared with their line functions, whose exact text
    // is checked in the tests above, and the short ones are written out.
    const std::vector<Case> cases = {
        {[&] { return show_box_removed(id()); }, joined(box_removed_lines(false, id()))},
        {[&] { return show_box_inventory(records); }, joined(box_inventory_lines(false, records))},
        {[&] { return show_box_details("started", records[0]); },
         joined(box_details_lines(false, "started", records[0]))},
        {[&] { return show_workspace_files(files); }, joined(workspace_files_lines(false, files))},
        {[&] { return show_checkpoint_lineage(checkpoints); },
         joined(checkpoint_lineage_lines(false, checkpoints))},
        {[&] { return show_checkpoint_created("cp"); }, "checkpoint created cp\n"},
        {[&] { return show_checkpoint_deleted("cp"); }, "checkpoint deleted cp\n"},
        {[&] { return show_checkpoint_restored("cp"); }, "checkpoint restored cp\n"},
        {[&] { return show_admin_added(bundle); }, joined(admin_added_lines(false, bundle))},
        {[&] { return show_admin_removed(); }, "admin removed\n"},
        {[&] { return show_daemon_started("ws://e", false, true); },
         "tavrok daemon started  ws://e  mode=secure\n"},
        {[&] { return show_daemon_stopped(false); }, "tavrok daemon already stopped\n"},
        {[&] { return show_update_result(false, "v1", "linux-x86_64", "/t"); },
         "tavrok update already latest\nrelease=v1  platform=linux-x86_64  binary=/t\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string text = shown(cases[i].show);
        // Checked apart from the full comparison so that a failure caused by stray colour is told
        // apart from one caused by different wording.
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << "case " << i;
        EXPECT_EQ(text, cases[i].expected) << "case " << i;
    }
}

}  // namespace
}  // namespace tavrok::cli

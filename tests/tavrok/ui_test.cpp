#include "tavrok/ui.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace tavrok::cli {
namespace {

using host::BoxRecord;
using host::BoxRuntimeUsage;
using host::BoxSettings;
using host::BoxStatus;
using host::FileKind;

Cell aligned(Cell cell, Align align) {
    cell.align = align;
    return cell;
}

TEST(Paint, StylesOnlyWithColour) {
    EXPECT_EQ(paint(false, "1;38;5;45", "BOX"), "BOX");
    EXPECT_EQ(paint(true, "1;38;5;45", "BOX"), "\x1b[1;38;5;45mBOX\x1b[0m");
    EXPECT_EQ(title_text(true, "t"), "\x1b[1;38;5;45mt\x1b[0m");
    EXPECT_EQ(header_text(true, "h"), "\x1b[1;38;5;111mh\x1b[0m");
    EXPECT_EQ(value_text(true, "v"), "\x1b[38;5;186mv\x1b[0m");
    EXPECT_EQ(muted_text(true, "m"), "\x1b[2;38;5;246mm\x1b[0m");
    EXPECT_EQ(subtle_text(true, "s"), "\x1b[38;5;244ms\x1b[0m");

    const std::pair<Tone, std::string_view> tones[] = {
        {Tone::Info, "1;30;48;5;117"},   {Tone::Success, "1;30;48;5;119"}, {Tone::Warning, "1;30;48;5;221"},
        {Tone::Danger, "1;37;48;5;160"}, {Tone::Accent, "1;30;48;5;183"},  {Tone::Neutral, "1;37;48;5;240"},
    };
    for (const auto& [tone, code] : tones) {
        EXPECT_EQ(badge(true, tone, "x"), "\x1b[" + std::string(code) + "mx\x1b[0m");
        EXPECT_EQ(badge(false, tone, "x"), "x");
    }
}

TEST(Badges, LabelsTonesAndCentring) {
    struct Case {
        Cell cell;
        std::string_view label;
        std::string_view code;
    };
    const Case cases[] = {
        {file_kind_badge(true, FileKind::File), "FILE", "1;30;48;5;117"},
        {file_kind_badge(true, FileKind::Directory), "DIR", "1;30;48;5;119"},
        {file_kind_badge(true, FileKind::Symlink), "LINK", "1;30;48;5;183"},
        {status_badge(true, BoxStatus::Created), "CREATED", "1;30;48;5;117"},
        {status_badge(true, BoxStatus::Running), "RUNNING", "1;30;48;5;119"},
        {status_badge(true, BoxStatus::Stopped), "STOPPED", "1;30;48;5;221"},
        {status_badge(true, BoxStatus::Failed), "FAILED", "1;37;48;5;160"},
        {status_badge(true, BoxStatus::Removing), "REMOVING", "1;37;48;5;240"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.cell.plain, c.label);
        EXPECT_EQ(c.cell.styled, "\x1b[" + std::string(c.code) + "m" + std::string(c.label) + "\x1b[0m");
        EXPECT_EQ(c.cell.align, Align::Center);
    }
    EXPECT_EQ(status_badge(false, BoxStatus::Failed), (Cell{"FAILED", "FAILED", Align::Center}));
    EXPECT_EQ(value_cell(true, "id"), (Cell{"id", "\x1b[38;5;186mid\x1b[0m", Align::Left}));
    EXPECT_EQ(muted_cell(false, "p"), (Cell{"p", "p", Align::Left}));
    EXPECT_EQ(plain_cell("p"), (Cell{"p", "p", Align::Left}));
}

TEST(RenderTable, LayoutCases) {
    struct Case {
        std::string name;
        std::vector<Cell> headers;
        std::vector<std::vector<Cell>> rows;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the files example",
         {plain_cell("TYPE"), plain_cell("PATH"), plain_cell("SIZE")},
         {{file_kind_badge(false, FileKind::Directory), plain_cell("src"),
           aligned(plain_cell("4.0 KiB"), Align::Right)}},
         "┌──────┬──────┬─────────┐\n"
         "│ TYPE │ PATH │ SIZE    │\n"
         "├──────┼──────┼─────────┤\n"
         "│ DIR  │ src  │ 4.0 KiB │\n"
         "└──────┴──────┴─────────┘"},
        {"rows shorter than headers",
         {plain_cell("NAME"), plain_cell("N")},
         {{plain_cell("a"), aligned(plain_cell("1"), Align::Right)}},
         "┌──────┬───┐\n"
         "│ NAME │ N │\n"
         "├──────┼───┤\n"
         "│ a    │ 1 │\n"
         "└──────┴───┘"},
        {"a dash counts as one character",
         {plain_cell("X")},
         {{plain_cell("\u2014")}, {plain_cell("ab")}},
         "┌────┐\n"
         "│ X  │\n"
         "├────┤\n"
         "│ —  │\n"
         "│ ab │\n"
         "└────┘"},
        {"headers without rows",
         {plain_cell("A"), plain_cell("BB")},
         {},
         "┌───┬────┐\n"
         "│ A │ BB │\n"
         "├───┼────┤\n"
         "└───┴────┘"},
        {"centring with an odd pad gives the odd space to the right",
         {plain_cell("COLUMN")},
         {{status_badge(false, BoxStatus::Running)}, {file_kind_badge(false, FileKind::Directory)}},
         "┌─────────┐\n"
         "│ COLUMN  │\n"
         "├─────────┤\n"
         "│ RUNNING │\n"
         "│   DIR   │\n"
         "└─────────┘"},
        {"right alignment and centred header",
         {aligned(plain_cell("H"), Align::Center), plain_cell("V")},
         {{plain_cell("wide"), aligned(plain_cell("7"), Align::Right)},
          {plain_cell("x"), plain_cell("12345")}},
         "┌──────┬───────┐\n"
         "│  H   │ V     │\n"
         "├──────┼───────┤\n"
         "│ wide │     7 │\n"
         "│ x    │ 12345 │\n"
         "└──────┴───────┘"},
        {"no headers", {}, {{plain_cell("ignored")}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_table(false, c.headers, c.rows), c.expected);
    }
}

TEST(RenderTable, DirCentredInWidthSix) {
    const std::vector<Cell> headers = {plain_cell("KIND..")};
    const std::vector<std::vector<Cell>> rows = {{file_kind_badge(false, FileKind::Directory)}};
    const std::string table = render_table(false, headers, rows);
    EXPECT_NE(table.find("│  DIR   │"), std::string::npos)
        << table;  // one space, DIR, two spaces inside the margins
}

TEST(RenderTable, ColourStylesBordersHeadersButNotBarsOrPadding) {
    const std::vector<Cell> headers = {plain_cell("ID"), plain_cell("STATE")};
    const std::vector<std::vector<Cell>> rows = {
        {value_cell(true, "abcd"), status_badge(true, BoxStatus::Failed)}};
    const std::string sgr_subtle = "\x1b[38;5;244m";
    const std::string reset = "\x1b[0m";
    EXPECT_EQ(render_table(true, headers, rows),
              sgr_subtle + "┌──────┬────────┐" + reset + "\n" +
                  "│ \x1b[1;38;5;111mID  \x1b[0m │ \x1b[1;38;5;111mSTATE \x1b[0m │\n" + sgr_subtle +
                  "├──────┼────────┤" + reset + "\n" +
                  "│ \x1b[38;5;186mabcd\x1b[0m │ \x1b[1;37;48;5;160mFAILED\x1b[0m │\n" + sgr_subtle +
                  "└──────┴────────┘" + reset);
}

TEST(CharCount, CountsScalarValuesNotBytes) {
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("abc"), 3u);
    EXPECT_EQ(char_count("\u2014"), 1u);
    EXPECT_EQ(char_count("\u2022 x"), 3u);
    EXPECT_EQ(char_count("\U0001F600"), 1u);
    EXPECT_EQ(char_count("\xe4\xb8\xad\xe6\x96\x87"), 2u);  // two wide characters still count as two
}

TEST(Formatters, Bytes) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1280, "1.2 KiB"},
        {1536, "1.5 KiB"},
        {1792, "1.8 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {5 * 1048576 + 524288, "5.5 MiB"},
        {1073741823, "1024.0 MiB"},
        {1073741824, "1.0 GiB"},
        {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(Formatters, Mib) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "0MiB"},      {128, "128MiB"},  {1023, "1023MiB"}, {1024, "1GiB"}, {1025, "1.0GiB"},
        {1280, "1.2GiB"}, {1536, "1.5GiB"}, {2047, "2.0GiB"},  {2048, "2GiB"}, {1792, "1.8GiB"},
    };
    for (const auto& [mib, text] : cases) EXPECT_EQ(format_mib(mib), text) << mib;
}

BoxSettings settings(std::uint32_t cpu, std::uint32_t memory, std::uint64_t fs, std::uint32_t processes) {
    BoxSettings s;
    s.cpu_cores = {cpu, cpu};
    s.memory_mb = {memory, 4096};
    s.fs_size_mib = {fs, 8192};
    s.max_processes = {processes, 1024};
    return s;
}

BoxRecord record(BoxStatus status, std::optional<BoxRuntimeUsage> usage) {
    BoxRecord r;
    r.status = status;
    r.runtime_usage = usage;
    return r;
}

TEST(UsageTexts, CpuCoresFromMillicores) {
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {0, "0"},
        {4, "0"},
        {5, "0.01"},
        {250, "0.25"},
        {1500, "1.5"},
        {995, "1"},
        {1996, "2"},
        {1000, "1"},
        {1050, "1.05"},
        {2994, "2.99"},
        {4294967295u, "4294967.29"},
    };
    const BoxSettings s = settings(2, 512, 1024, 256);
    for (const auto& [millicores, used] : cases) {
        BoxRuntimeUsage usage;
        usage.cpu_millicores = millicores;
        EXPECT_EQ(cpu_usage_text(record(BoxStatus::Running, usage), s), std::string(used) + " / 2")
            << millicores;
    }
}

TEST(UsageTexts, ByStatusAndUsage) {
    const BoxSettings s = settings(2, 512, 1024, 256);
    BoxRuntimeUsage usage;
    usage.cpu_millicores = 1500;
    usage.memory_used_mib = 1536;
    usage.fs_used_mib = 100;
    usage.process_count = 7;
    struct Case {
        BoxRecord record;
        std::string_view cpu, memory, workspace, processes;
    };
    const Case cases[] = {
        {record(BoxStatus::Running, usage), "1.5 / 2", "1.5GiB / 512MiB", "100MiB / 1GiB", "7 / 256"},
        {record(BoxStatus::Running, std::nullopt), "— / 2", "— / 512MiB", "— / 1GiB", "— / 256"},
        {record(BoxStatus::Stopped, usage), "0 / 2", "0MiB / 512MiB", "0MiB / 1GiB", "0 / 256"},
        {record(BoxStatus::Created, std::nullopt), "0 / 2", "0MiB / 512MiB", "0MiB / 1GiB", "0 / 256"},
        {record(BoxStatus::Failed, usage), "0 / 2", "0MiB / 512MiB", "0MiB / 1GiB", "0 / 256"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpu_usage_text(c.record, s), c.cpu);
        EXPECT_EQ(memory_usage_text(c.record, s), c.memory);
        EXPECT_EQ(workspace_usage_text(c.record, s), c.workspace);
        EXPECT_EQ(process_usage_text(c.record, s), c.processes);
    }
}

// Points standard output at another file for the life of the object.
class StdoutRedirect {
public:
    explicit StdoutRedirect(int fd) : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        ::dup2(fd, STDOUT_FILENO);
    }
    ~StdoutRedirect() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(PrintLine, WritesLineAndReportsWriteFailures) {
    char path[] = "/tmp/tavrok-print-line-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        StdoutRedirect redirect(fd);
        EXPECT_FALSE(use_colour());
        ASSERT_TRUE(print_line("first"));
        const std::vector<std::string> lines = {"a", "", "b"};
        ASSERT_TRUE(print_lines(lines));
    }
    std::string written(64, '\0');
    written.resize(static_cast<std::size_t>(::pread(fd, written.data(), written.size(), 0)));
    EXPECT_EQ(written, "first\na\n\nb\n");
    ::close(fd);
    ::unlink(path);

    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    {
        StdoutRedirect redirect(full);
        const auto printed = print_line("x");
        ASSERT_FALSE(printed);
        EXPECT_EQ(printed.error().os_error(), ENOSPC);
        const std::vector<std::string> lines = {"a", "b"};
        EXPECT_FALSE(print_lines(lines));
    }
    ::close(full);
}

TEST(PrintLine, ClosedPipeIsAnErrorNotASignal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    {
        StdoutRedirect redirect(fds[1]);
        const auto printed = print_line("nobody reads this");
        ASSERT_FALSE(printed);
        EXPECT_EQ(printed.error().os_error(), EPIPE);
    }
    ::close(fds[1]);
}

}  // namespace
}  // namespace tavrok::cli

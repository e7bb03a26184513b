/*
 * Turns each command's result into printable text. A builder formats one record or outcome into a
 * vector of lines, using a short headline (title, coloured badge, optional value) and, where there
 * are fields to show, a table below it. The matching show function asks use_colour() for the
 * colour decision, passes it down through the builder into every cell and badge, and hands the
 * lines to print_lines, whose result it returns unchanged. Builders keep no state and print
 * nothing, so their output depends only on their arguments.
 */
#include "tavrok/views.hpp"

#include <fmt/format.h>

#include "host/json/codec.hpp"

namespace tavrok::cli {

namespace {

// Stands in for an absent name in the tables, so that an unnamed record still fills its cell.
constexpr std::string_view kNoValue = "\u2014";

// The headline shared by all views: the title, one space, then the badge. With the title "BOX" and
// the label "removed" the words read "BOX removed", before any styling that title_text and badge
// add.
std::string one_line(bool colour, std::string_view title, Tone tone, std::string_view label) {
    return title_text(colour, title) + " " + badge(colour, tone, label);
}

// Builds on the shorter overload and appends one space and the value, so both forms keep the same
// spacing.
std::string one_line(bool colour, std::string_view title, Tone tone, std::string_view label,
                     std::string_view value) {
    return one_line(colour, title, tone, label) + " " + value_text(colour, value);
}

// A title line, a blank line, then the table (or the muted message of an empty list).
std::vector<std::string> listing(bool colour, std::string title_line, std::span<const Cell> headers,
                                 std::span<const std::vector<Cell>> rows, std::string_view empty_message) {
    // The empty string is the blank separator line. The title is moved in, so title_line must not
    // be read after this.
    std::vector<std::string> lines{std::move(title_line), ""};
    // With no rows and an empty message the table is still rendered, with its headers alone. The
    // detail views pass {} as the message because their rows are fixed and cannot be empty.
    if (rows.empty() && !empty_message.empty())
        lines.push_back(muted_text(colour, empty_message));
    else
        lines.push_back(render_table(colour, headers, rows));
    // The result has three elements in either case, since render_table's whole output goes in as
    // one string.
    return lines;
}

// Header cells keep whatever alignment plain_cell gives them. Their order must match the order of
// the cells in each row, as nothing here ties a column to its header by name.
std::vector<Cell> left_headers(std::initializer_list<std::string_view> names) {
    std::vector<Cell> headers;
    for (std::string_view name : names) headers.push_back(plain_cell(name));
    return headers;
}

// Reads only the `current` member of the setting, so this column shows the value in force.
std::string network_text(const host::BoxSettings& settings) {
    return settings.network_enabled.current ? "on" : "off";
}

// Returns a reference to one of its two arguments and copies nothing. The caller must keep both
// alive while it uses the result; passing a temporary as `defaults` would leave the reference
// dangling for a record without settings.
const host::BoxSettings& settings_shown(const host::BoxRecord& record, const host::BoxSettings& defaults) {
    return record.settings ? *record.settings : defaults;
}

// The metadata as one compact JSON object, keys in byte order; "{}" if it cannot be written.
std::string metadata_text(const host::json::StringMap& metadata) {
    auto encoded = host::json::encode_compact(metadata);
    return encoded ? std::move(*encoded) : std::string("{}");
}

// Takes the cell by value and returns the altered copy, so it can wrap a freshly made cell inside
// a row's initialiser.
Cell right(Cell cell) {
    cell.align = Align::Right;
    return cell;
}

}  // namespace

// Both members of each pair get the same number. A record without settings is therefore shown with
// 1 core, 128 for memory and for file system size, 256 processes and the network "off".
host::BoxSettings default_view_settings() {
    host::BoxSettings settings;
    settings.cpu_cores = {1, 1};
    settings.memory_mb = {128, 128};
    settings.fs_size_mib = {128, 128};
    settings.max_processes = {256, 256};
    settings.network_enabled = {false, false};
    return settings;
}

// Returns a single line, the headline followed by the hyphenated id.
std::vector<std::string> box_removed_lines(bool colour, const host::Uuid& box_id) {
    return {one_line(colour, "BOX", Tone::Danger, "removed", box_id.hyphenated())};
}

// One row per record, in the order given. No records give the badge "0 total" and the hint on
// creating a BOX in place of the table.
std::vector<std::string> box_inventory_lines(bool colour, std::span<const host::BoxRecord> records) {
    // Built once before the loop, because settings_shown may return a reference to it for any of
    // the records.
    const host::BoxSettings defaults = default_view_settings();
    const auto headers = left_headers({"BOX", "STATUS", "CPU", "RAM", "FS", "PROC", "NET"});
    std::vector<std::vector<Cell>> rows;
    for (const host::BoxRecord& record : records) {
        const host::BoxSettings& settings = settings_shown(record, defaults);
        // The seven cells follow the seven headers above; a new column needs a change in both
        // places.
        rows.push_back(
            {value_cell(colour, record.box_id.hyphenated()), status_badge(colour, record.status),
             plain_cell(cpu_usage_text(record, settings)), plain_cell(memory_usage_text(record, settings)),
             plain_cell(workspace_usage_text(record, settings)),
             plain_cell(process_usage_text(record, settings)), plain_cell(network_text(settings))});
    }
    return listing(colour,
                   one_line(colour, "BOX inventory", Tone::Info, fmt::format("{} total", records.size())),
                   headers, rows, "No BOXes found. Create one with `tavrok box new`.");
}

// Shows one record as field and value pairs, with the same usage texts as the inventory. The label
// is the badge text, such as "created" or "forked", so one layout serves several commands.
std::vector<std::string> box_details_lines(bool colour, std::string_view label,
                                           const host::BoxRecord& record) {
    const host::BoxSettings defaults = default_view_settings();
    const host::BoxSettings& settings = settings_shown(record, defaults);
    const auto headers = left_headers({"Field", "Value"});
    // The name is converted to a string_view so that both branches of the conditional have the
    // same type as kNoValue.
    const std::vector<std::vector<Cell>> rows = {
        {plain_cell("BOX ID"), value_cell(colour, record.box_id.hyphenated())},
        {plain_cell("Name"), plain_cell(record.name ? std::string_view(*record.name) : kNoValue)},
        {plain_cell("Status"), status_badge(colour, record.status)},
        {plain_cell("CPU"), plain_cell(cpu_usage_text(record, settings))},
        {plain_cell("RAM"), plain_cell(memory_usage_text(record, settings))},
        {plain_cell("FS"), plain_cell(workspace_usage_text(record, settings))},
        {plain_cell("Processes"), plain_cell(process_usage_text(record, settings))},
        {plain_cell("Network"), plain_cell(network_text(settings))},
        {plain_cell("Workspace"), muted_cell(colour, record.workspace_path.string())},
    };
    return listing(colour, one_line(colour, "BOX", Tone::Success, label), headers, rows, {});
}

// One row per entry, in the order given. Only the size cells are right-aligned, which lines up the
// numbers; the SIZE header is left as left_headers made it.
std::vector<std::string> workspace_files_lines(bool colour, std::span<const host::FileNode> entries) {
    const auto headers = left_headers({"TYPE", "PATH", "SIZE"});
    std::vector<std::vector<Cell>> rows;
    for (const host::FileNode& entry : entries)
        rows.push_back({file_kind_badge(colour, entry.kind), plain_cell(entry.path),
                        right(plain_cell(format_bytes(entry.size)))});
    return listing(colour,
                   one_line(colour, "Workspace files", Tone::Info, fmt::format("{} entries", entries.size())),
                   headers, rows, "No files matched the requested path.");
}

// Rows keep the order of `records`; nothing is sorted here. The creation time is printed as the
// stored integer, without conversion to a date.
std::vector<std::string> checkpoint_lineage_lines(bool colour,
                                                  std::span<const host::WorkspaceCheckpointRecord> records) {
    const auto headers = left_headers({"CHECKPOINT", "NAME", "CREATED_MS", "METADATA"});
    std::vector<std::vector<Cell>> rows;
    for (const host::WorkspaceCheckpointRecord& record : records) {
        const host::WorkspaceCheckpointSummary& summary = record.summary;
        rows.push_back({value_cell(colour, summary.checkpoint_id),
                        plain_cell(summary.name ? std::string_view(*summary.name) : kNoValue),
                        right(plain_cell(fmt::format("{}", summary.created_at_ms))),
                        plain_cell(metadata_text(summary.metadata))});
    }
    return listing(
        colour, one_line(colour, "Checkpoint lineage", Tone::Accent, fmt::format("{} total", records.size())),
        headers, rows, "No checkpoints found.");
}

std::vector<std::string> checkpoint_created_lines(bool colour, std::string_view checkpoint_id) {
    return {one_line(colour, "checkpoint", Tone::Success, "created", checkpoint_id)};
}

std::vector<std::string> checkpoint_deleted_lines(bool colour, std::string_view checkpoint_id) {
    return {one_line(colour, "checkpoint", Tone::Danger, "deleted", checkpoint_id)};
}

std::vector<std::string> checkpoint_restored_lines(bool colour, std::string_view checkpoint_id) {
    return {one_line(colour, "checkpoint", Tone::Warning, "restored", checkpoint_id)};
}

// The token is put in the table in full, so the printed output has to be handled like the
// credential itself.
std::vector<std::string> admin_added_lines(bool colour, const host::AdminCredentialBundle& bundle) {
    const auto headers = left_headers({"Field", "Value"});
    const std::vector<std::vector<Cell>> rows = {
        {plain_cell("Admin UUID"), value_cell(colour, bundle.admin_uuid.hyphenated())},
        {plain_cell("Admin token"), value_cell(colour, bundle.admin_token)},
        {plain_cell("Endpoint"), value_cell(colour, bundle.endpoint)},
    };
    return listing(colour, one_line(colour, "admin", Tone::Success, "added"), headers, rows, {});
}

std::vector<std::string> admin_removed_lines(bool colour) {
    return {one_line(colour, "admin", Tone::Danger, "removed")};
}

// Builds one line whose parts after the badge are set off by two spaces, for example "tavrok
// daemon started  ENDPOINT  mode=secure" once styling is left aside. A daemon that was already
// running gets a warning badge instead of a success one, but the endpoint and mode still follow.
std::vector<std::string> daemon_started_lines(bool colour, std::string_view endpoint, bool already_running,
                                              bool secure) {
    std::string line = already_running ? one_line(colour, "tavrok daemon", Tone::Warning, "already running")
                                       : one_line(colour, "tavrok daemon", Tone::Success, "started");
    line += "  ";
    line += value_text(colour, endpoint);
    line += "  ";
    line += muted_text(colour, secure ? "mode=secure" : "mode=compat");
    return {std::move(line)};
}

// Both outcomes are reported as plain results; only the badge's tone and wording tell them apart.
std::vector<std::string> daemon_stopped_lines(bool colour, bool stopped) {
    return {stopped ? one_line(colour, "tavrok daemon", Tone::Warning, "stopped")
                    : one_line(colour, "tavrok daemon", Tone::Neutral, "already stopped")};
}

// Gives two lines, or three after a real update. The restart hint is tied to `updated` because
// replacing the file does not change a daemon process that is already running.
std::vector<std::string> update_result_lines(bool colour, bool updated, std::string_view release_tag,
                                             std::string_view platform,
                                             const std::filesystem::path& executable) {
    std::vector<std::string> lines{
        updated ? one_line(colour, "tavrok update", Tone::Success, "updated")
                : one_line(colour, "tavrok update", Tone::Neutral, "already latest"),
        muted_text(colour, fmt::format("release={}  platform={}  binary={}", release_tag, platform,
                                       executable.string())),
    };
    if (updated)
        lines.push_back(subtle_text(
            colour, "Restart a running daemon if you want background work to use the new binary."));
    return lines;
}

// Like the other show functions below, calls use_colour() once and passes the answer on, so one
// view cannot mix coloured and plain parts.
IoResult show_box_removed(const host::Uuid& box_id) {
    return print_lines(box_removed_lines(use_colour(), box_id));
}

IoResult show_box_inventory(std::span<const host::BoxRecord> records) {
    return print_lines(box_inventory_lines(use_colour(), records));
}

IoResult show_box_details(std::string_view label, const host::BoxRecord& record) {
    return print_lines(box_details_lines(use_colour(), label, record));
}

IoResult show_workspace_files(std::span<const host::FileNode> entries) {
    return print_lines(workspace_files_lines(use_colour(), entries));
}

IoResult show_checkpoint_lineage(std::span<const host::WorkspaceCheckpointRecord> records) {
    return print_lines(checkpoint_lineage_lines(use_colour(), records));
}

IoResult show_checkpoint_created(std::string_view checkpoint_id) {
    return print_lines(checkpoint_created_lines(use_colour(), checkpoint_id));
}

IoResult show_checkpoint_deleted(std::string_view checkpoint_id) {
    return print_lines(checkpoint_deleted_lines(use_colour(), checkpoint_id));
}

IoResult show_checkpoint_restored(std::string_view checkpoint_id) {
    return print_lines(checkpoint_restored_lines(use_colour(), checkpoint_id));
}

IoResult show_admin_added(const host::AdminCredentialBundle& bundle) {
    return print_lines(admin_added_lines(use_colour(), bundle));
}

IoResult show_admin_removed() { return print_lines(admin_removed_lines(use_colour())); }

IoResult show_daemon_started(std::string_view endpoint, bool already_running, bool secure) {
    return print_lines(daemon_started_lines(use_colour(), endpoint, already_running, secure));
}

IoResult show_daemon_stopped(bool stopped) {
    return print_lines(daemon_stopped_lines(use_colour(), stopped));
}

// Takes the outcome as separate values and not as an UpdateOutcome, which keeps this file
// independent of the update code.
IoResult show_update_result(bool updated, std::string_view release_tag, std::string_view platform,
                            const std::filesystem::path& executable) {
    return print_lines(update_result_lines(use_colour(), updated, release_tag, platform, executable));
}

}  // namespace tavrok::cli

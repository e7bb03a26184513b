#pragma once

// The BOX registry on disk: one pretty JSON record per BOX in "<state_dir>/boxes". Blocking file
// work: the BOX service runs these on its blocking pool.

#include <filesystem>
#include <string>
#include <vector>

#include "host/error.hpp"
#include "host/records/box_record.hpp"
#include "host/uuid.hpp"

namespace tavrok::boxes {

using host::BoxRecord;
using host::Result;
using host::Uuid;

// <state_dir>/boxes
std::filesystem::path box_registry_dir(const std::filesystem::path& state_dir);
// <state_dir>/boxes/<box_id>.json
std::filesystem::path box_record_path(const std::filesystem::path& state_dir, const Uuid& box_id);

// Creates the registry directory and its missing parents.
Result<void> ensure_box_registry_dir(const std::filesystem::path& state_dir);

// How lasting a save must be. A refresh writes limits that every read computes afresh from the
// host and the disk before it uses them (and the daemon's start-up pass too): if a crash loses
// that write the old record stands and the next read refreshes it again, so it does not wait for
// the directory to reach the disk. Either way the content is synced before the rename, so a crash
// never leaves an empty or torn record.
enum class Durability : std::uint8_t { Lasting, Refresh };

// Writes the record to a temporary sibling and renames it over "<box_id>.json", so a reader sees
// the old or the new whole file. Every save uses a temporary name of its own, so two overlapping
// saves of one record can never write into one temporary file; a failed save removes its own.
Result<void> save_box_record(const std::filesystem::path& state_dir, const BoxRecord& record,
                             Durability durability = Durability::Lasting);

// Reads and decodes one record file (only whitespace may follow the record).
Result<BoxRecord> load_box_record(const std::filesystem::path& path);
// The same for a path given as text, as a listing has it.
Result<BoxRecord> load_box_record(const std::string& path);

// Whether the record file of the BOX exists.
Result<bool> box_record_exists(const std::filesystem::path& state_dir, const Uuid& box_id);

// Deletes the record file; NotFound "unknown BOX {}" when it is already gone.
Result<void> delete_box_record(const std::filesystem::path& state_dir, const Uuid& box_id);

// One record file of the registry: its path and the UUID its name reads as (any form the UUID
// reader takes, so not always the file's name of that BOX).
struct RecordFile {
    Uuid id;
    std::string path;
};

// The registry's record files, in directory order, with the same choice of names and the same
// directory errors as list_box_records; no file is opened.
Result<std::vector<RecordFile>> list_box_record_files(const std::filesystem::path& state_dir);

// Whether a failed load_box_record found no file: the record was removed meanwhile.
bool is_missing_record(const host::HostError& error);

// Ascending created_at_ms, ties by box_id: the registry's listing order.
void sort_box_records(std::vector<BoxRecord>& records);

// Every record file in the registry, in ascending created_at_ms, ties by box_id. Files whose
// extension is not "json" or whose stem is not a UUID are skipped ("credentials.json", temporary
// files); the first record that cannot be read or decoded fails the listing.
Result<std::vector<BoxRecord>> list_box_records(const std::filesystem::path& state_dir);

}  // namespace tavrok::boxes

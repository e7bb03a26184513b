// Rewriting the BOX registry's records, as a listing does when the host's free space moved and
// every record's workspace maximum with it: one lasting save per record (content and directory
// synced), one refresh save per record (content synced), and one burst of refresh saves. A plain
// program printing figures; the rounds interleave so that all three see the same disk.
//
//   registry_save_bench [--state-parent=DIR] [--records=N] [--rounds=N]
//
// The state directory goes under /tmp (a real disk here) unless --state-parent names another.

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "boxes/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tavrok::boxes::Durability;
using tavrok::host::BoxRecord;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path parent = "/tmp";
    int count = 200;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word.starts_with("--state-parent=")) {
            parent = word.substr(15);
        } else if (word.starts_with("--records=")) {
            count = std::stoi(std::string(word.substr(10)));
        } else if (word.starts_with("--rounds=")) {
            rounds = std::stoi(std::string(word.substr(9)));
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::string pattern = (parent / "registry-save-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path state_dir = pattern;

    std::vector<BoxRecord> records(count);
    for (int i = 0; i < count; ++i) {
        auto& record = records[i];
        record.box_id = tavrok::host::Uuid::new_v4();
        record.workspace_path = state_dir / "workspaces" / record.box_id.hyphenated() / "workspace.raw";
        record.created_at_ms = 1'000'000 + static_cast<std::uint64_t>(i);
        record.settings.emplace();
        if (!tavrok::boxes::save_box_record(state_dir, record)) return 1;
    }
    std::vector<const BoxRecord*> pointers;
    for (const auto& record : records) pointers.push_back(&record);

    // Each round moves every record's workspace maximum, so every save writes new content.
    std::uint64_t moved = 0;
    auto move_all = [&] {
        ++moved;
        for (auto& record : records) record.settings->fs_size_mib.max = 100'000 + moved;
    };
    std::vector<double> lasting, refresh, burst;
    for (int round = 0; round < rounds; ++round) {
        move_all();
        auto start = Clock::now();
        for (const auto& record : records) {
            if (!tavrok::boxes::save_box_record(state_dir, record, Durability::Lasting)) return 1;
        }
        lasting.push_back(millis(Clock::now() - start));

        move_all();
        start = Clock::now();
        for (const auto& record : records) {
            if (!tavrok::boxes::save_box_record(state_dir, record, Durability::Refresh)) return 1;
        }
        refresh.push_back(millis(Clock::now() - start));

        move_all();
        start = Clock::now();
        for (const auto& saved : tavrok::boxes::save_box_records(state_dir, pointers, Durability::Refresh)) {
            if (!saved) return 1;
        }
        burst.push_back(millis(Clock::now() - start));
    }
    std::filesystem::remove_all(state_dir);

    const double base = median(lasting);
    std::printf("%d records on %s, median of %d rounds\n", count, parent.c_str(), rounds);
    std::printf("lasting save per record        %9.1f ms  %7.3f ms a record\n", base, base / count);
    std::printf("refresh save per record        %9.1f ms  %7.3f ms a record  = %.2fx\n", median(refresh),
                median(refresh) / count, median(refresh) / base);
    std::printf("refresh saves in one burst     %9.1f ms  %7.3f ms a record  = %.2fx\n", median(burst),
                median(burst) / count, median(burst) / base);
    return 0;
}

// Disk copies of the checkpoint lineage against `cp --sparse=always`, in one run: a 128 MiB
// workspace image holding a 10 MiB file is copied as a checkpoint (create_checkpoint) and as a fork
// (copy_checkpoint_disk into a new workspace); each is timed against cp of the same image, and the
// allocated sizes of every copy are compared with the source's.
//
//   workspace_copy_bench [rounds]

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/process.hpp"
#include "workspace/lineage.hpp"
#include "workspace/workspace_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = tavrok::host::asio;
using tavrok::host::Result;
using tavrok::host::Task;
using namespace tavrok::workspace;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "workspace_copy_bench: %s\n", what.c_str());
    std::exit(1);
}

template <typename T>
T run(Task<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) fail("task threw");
        out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
}

template <typename T>
T check(Result<T> result, const char* what) {
    if (!result) fail(std::string(what) + ": " + result.error().text());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

void command(std::vector<std::string> argv) {
    tavrok::host::ProcessSpec spec;
    spec.program = argv.front();
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.stdout_stream = tavrok::host::Stdio::capture();
    spec.stderr_stream = tavrok::host::Stdio::capture();
    auto output = check(tavrok::host::run_process(spec), "running a tool");
    if (!output.status.success()) fail(argv.front() + " failed: " + output.stderr_text);
}

std::uint64_t allocated(const fs::path& path) {
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) fail("stat " + path.string());
    return static_cast<std::uint64_t>(metadata.st_blocks) * 512;
}

// The median of `rounds` timings of `body(round)` in milliseconds.
double median_ms(int rounds, const std::function<void(int)>& body) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        body(round);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string find_tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = dir + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::string pattern = (fs::temp_directory_path() / "tavrok-copy-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    const fs::path dir = pattern;
    asio::thread_pool pool(2);

    const WorkspaceStore store(dir, 128);
    const auto lease = check(run(ensure_workspace_disk(pool, store, "source")), "making the workspace");

    // 10 MiB of random bytes, so that nothing in it is a hole or compresses.
    const auto payload = dir / "payload.bin";
    {
        std::vector<char> bytes(10 << 20);
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
            if (n <= 0) fail("getrandom");
            done += static_cast<std::size_t>(n);
        }
        std::ofstream(payload, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    command({find_tool("debugfs"), "-w", "-R", "write " + payload.string() + " payload.bin",
             lease.disk_path.string()});

    // Checkpoint copies: the whole create_checkpoint of the lineage store.
    const double checkpoint_ms = median_ms(rounds, [&](int round) {
        tavrok::host::WorkspaceCheckpointRecord record;
        record.summary.checkpoint_id = "c" + std::to_string(round);
        record.summary.workspace_id = "source";
        record.summary.created_at_ms = static_cast<std::uint64_t>(round);
        check(run(create_checkpoint(pool, store.checkpoints_root, lease, record)), "checkpoint");
    });
    const auto checkpoint_copy = checkpoint_disk_path(store.checkpoints_root, "source", "c0");

    // Fork copies: a checkpoint's disk into a new workspace's disk.
    std::vector<WorkspaceLease> forks;
    for (int round = 0; round < rounds; ++round) {
        forks.push_back(
            check(run(ensure_workspace_disk(pool, store, "fork" + std::to_string(round))), "fork disk"));
    }
    const double fork_ms = median_ms(rounds, [&](int round) {
        check(run(copy_checkpoint_disk(pool, store.checkpoints_root, "source", "c0", forks[round].disk_path)),
              "fork");
    });

    // The references: cp of the same image, as a process like any copy tool, to a new file (as the
    // checkpoint copy) and over an existing workspace image (as the fork copy, whose destination
    // is the new BOX's freshly made disk).
    const double cp_ms = median_ms(rounds, [&](int round) {
        command({"cp", "--sparse=always", lease.disk_path.string(),
                 (dir / ("cp" + std::to_string(round))).string()});
    });
    std::vector<WorkspaceLease> cp_targets;
    for (int round = 0; round < rounds; ++round) {
        cp_targets.push_back(
            check(run(ensure_workspace_disk(pool, store, "cp" + std::to_string(round))), "cp disk"));
    }
    const double cp_over_ms = median_ms(rounds, [&](int round) {
        command({"cp", "--sparse=always", lease.disk_path.string(), cp_targets[round].disk_path.string()});
    });

    const double source_mib = static_cast<double>(allocated(lease.disk_path)) / (1 << 20);
    const auto report_size = [&](const char* name, const fs::path& path) {
        const double mib = static_cast<double>(allocated(path)) / (1 << 20);
        std::printf("  %-28s %8.2f MiB allocated  (%.3fx the source)\n", name, mib, mib / source_mib);
        return mib / source_mib;
    };

    std::printf("workspace image: 128 MiB holding a 10 MiB file; %d rounds, median times\n", rounds);
    std::printf("  %-28s %8.2f ms\n", "cp --sparse=always, new file", cp_ms);
    std::printf("  %-28s %8.2f ms\n", "cp --sparse=always, over one", cp_over_ms);
    std::printf("  %-28s %8.2f ms  (%.2fx cp to a new file)\n", "checkpoint copy", checkpoint_ms,
                checkpoint_ms / cp_ms);
    std::printf("  %-28s %8.2f ms  (%.2fx cp to a new file, %.2fx cp over an image)\n", "fork copy", fork_ms,
                fork_ms / cp_ms, fork_ms / cp_over_ms);
    std::printf("allocated sizes (st_blocks):\n");
    std::printf("  %-28s %8.2f MiB allocated\n", "source image", source_mib);
    const double checkpoint_ratio = report_size("checkpoint copy", checkpoint_copy);
    const double fork_ratio = report_size("fork copy", forks.front().disk_path);
    report_size("cp --sparse=always", dir / "cp0");
    const bool time_ok = checkpoint_ms <= 1.2 * cp_ms && fork_ms <= 1.2 * cp_over_ms;
    const bool size_ok = checkpoint_ratio <= 1.1 && fork_ratio <= 1.1;
    std::printf(
        "targets: time within 1.2x of cp (same destination kind): %s; allocated within 10%% of the source: "
        "%s\n",
        time_ok ? "met" : "MISSED", size_ok ? "met" : "MISSED");

    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}

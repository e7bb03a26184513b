/*
 * Wires a BOX service to a temporary state directory, a thread pool, an io_context and the fake
 * runtime, so that tests can drive it and then look at what it left on disk. The constructor
 * prepares the directories and recovers the registry before it builds the service. Helpers run
 * service coroutines on the io_context, while others read or write box records and disks directly,
 * past the service. Box and record helpers throw when a step fails, which ends the test at that
 * point.
 */
#pragma once

// A BOX service on a real state directory with real ext4 workspace images (64 MiB, the smallest
// allowed) and the scripted runtime.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "boxes/service.hpp"
#include "boxes/store.hpp"
#include "fake_runtime.hpp"
#include "test_support.hpp"
#include "workspace/ext4.hpp"
#include "workspace/lineage.hpp"
#include "workspace/workspace_store.hpp"

namespace tavrok::boxes::testing {

using host::BoxStatus;
using host::HostError;

class BoxServiceTest : public ::testing::Test {
public:
    explicit BoxServiceTest(host::IsolationMode isolation_mode = host::IsolationMode::Compat)
        : store_(dir_.path(), 64) {
        auto made = run(workspace::ensure_state_dirs(pool_, store_));
        // Thrown because GoogleTest's fatal assertions cannot be used in a constructor.
        if (!made) throw std::runtime_error(made.error().text());
        BoxServiceConfig config{BoxDefaults{}, dir_.path(), store_, 64, isolation_mode};
        // Set before both uses of the defaults, so recovery and the service work with the same
        // values.
        config.defaults.timeout_ms = 9000;
        auto recovered = recover_box_registry(
            LimitInputs{config.defaults, dir_.path(), 64, isolation_mode, store_, probe_});
        if (!recovered) throw std::runtime_error(recovered.error().text());
        // Shared with the service, so a test can script and observe the very runtime the service
        // is calling.
        runtime_ = std::make_shared<FakeRuntime>(io_.get_executor(), pool_, store_);
        service_ = std::make_unique<BoxService>(io_.get_executor(), pool_, config, runtime_, probe_);
    }

    template <typename T>
    T run(host::Task<T> task, int threads = 1) {
        return run_task(io_, std::move(task), threads);
    }

    // Runs two tasks at once on several threads and returns both results.
    template <typename A, typename B>
    std::pair<A, B> run_both(host::Task<A> first, host::Task<B> second) {
        // Optional because A and B need no default constructor. A task that throws leaves its
        // value empty, and the rethrow below comes before either is dereferenced.
        std::optional<A> a;
        std::optional<B> b;
        std::exception_ptr failure;
        asio::co_spawn(io_, std::move(first), [&](std::exception_ptr error, A value) {
            if (error)
                failure = error;
            else
                a.emplace(std::move(value));
        });
        asio::co_spawn(io_, std::move(second), [&](std::exception_ptr error, B value) {
            if (error)
                failure = error;
            else
                b.emplace(std::move(value));
        });
        // An io_context that ran out of work stays stopped, and run() would return at once without
        // this. It must come before any thread enters run().
        io_.restart();
        std::vector<std::thread> threads;
        // Three threads plus the calling one serve the context; all are joined before the results
        // are read.
        for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io_.run(); });
        io_.run();
        for (auto& thread : threads) thread.join();
        if (failure) std::rethrow_exception(failure);
        return {std::move(*a), std::move(*b)};
    }

    BoxRecord new_box() {
        auto record = run(service_->new_box());
        if (!record) throw std::runtime_error(record.error().text());
        return *record;
    }

    BoxRecord running_box() {
        const auto record = new_box();
        auto started = run(service_->start_box(record.box_id));
        if (!started) throw std::runtime_error(started.error().text());
        // The record as start_box returned it, not the one from creation.
        return *started;
    }

    // Reads the file itself, so a test can compare what was saved with what the service returned.
    BoxRecord stored(const Uuid& box_id) {
        auto record = load_box_record(box_record_path(dir_.path(), box_id));
        if (!record) throw std::runtime_error(record.error().text());
        return *record;
    }

    // Writes the file without telling the service, as an edit by hand would.
    void store(const BoxRecord& record) {
        auto saved = save_box_record(dir_.path(), record);
        if (!saved) throw std::runtime_error(saved.error().text());
    }

    std::filesystem::path disk(const Uuid& box_id) const {
        // A box's workspace id is its box id in hyphenated form.
        return workspace::workspace_disk_path(store_, box_id.hyphenated());
    }

    // The file system's size as its superblock records it; 0 when it cannot be read.
    std::uint64_t filesystem_mib(const Uuid& box_id) const {
        const auto size = workspace::read_ext4_size_mib(disk(box_id));
        return size ? *size : 0;
    }

    // A different value on a later call means the record file was replaced and not rewritten in
    // place; 0 means it could not be read.
    ino_t record_inode(const Uuid& box_id) const {
        struct stat metadata {};
        ::stat(box_record_path(dir_.path(), box_id).c_str(), &metadata);
        return metadata.st_ino;
    }

    std::vector<std::string> calls_with(std::string_view prefix) const {
        std::vector<std::string> found;
        for (auto& call : runtime_->calls()) {
            // Keeps call order. "checkpoint" does not match "restore_checkpoint ...", as only the
            // start is compared.
            if (call.starts_with(prefix)) found.push_back(call);
        }
        return found;
    }

    static std::string id(const Uuid& uuid) { return uuid.hyphenated(); }

    // Members are destroyed in reverse order, so the service goes first and the directory outlives
    // everything that works in it.
    TempDir dir_;
    asio::io_context io_;
    asio::thread_pool pool_{4};
    workspace::WorkspaceStore store_;
    std::shared_ptr<FixedProbe> probe_ = std::make_shared<FixedProbe>();
    std::shared_ptr<FakeRuntime> runtime_;
    std::unique_ptr<BoxService> service_;
};

inline guest_rpc::GuestExecRequest bash_exec() {
    guest_rpc::GuestExecRequest request;
    request.program = "/bin/bash";
    return request;
}

inline guest_rpc::GuestShellRequest bash_shell() {
    guest_rpc::GuestShellRequest request;
    request.program = "/bin/bash";
    return request;
}

// Log lines of the "box" target written while `body` runs, without their time stamps.
template <typename F>
std::vector<std::string> box_log_lines(F body) {
    ::testing::internal::CaptureStderr();
    body();
    const std::string text = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // For a last line without a newline, end is npos and substr simply stops at the end of the
        // text.
        const std::string line = text.substr(start, end - start);
        const auto marker = line.find("] [box] ");
        // The marker is 8 characters long, so "[info] [box] started" gives "started"; the level
        // goes along with the time stamp.
        if (marker != std::string::npos) lines.push_back(line.substr(marker + 8));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace tavrok::boxes::testing

// zerp_start_run on real KVM with the built-in guest kernel, in this process: the console on hvc0
// into a file, no root device, so the kernel panics and resets through the i8042 ("panic=-1
// reboot=k"), which ends the VM with exit code 0. Each run must leave the process as it found it:
// its threads, its descriptors and its mappings.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/kvm_kind.hpp"
#include "images/guest_kernel_layout.hpp"
#include "support/temp_dir.hpp"
#include "vmm/zerp.h"

namespace vmm {
namespace {

using tavrok::test_support::TempDir;

constexpr std::uint32_t kMemMib = 128;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the process holds that a VM could leave behind.
struct ProcessView {
    // Thread names, with their counts.
    std::map<std::string, int> threads;
    // Descriptor number to what it names.
    std::map<int, std::string> fds;
    // Named mappings (files, memfds, KVM's vCPU areas) with their counts, and the anonymous
    // mappings at least as large as a guest's memory.
    std::map<std::string, int> named_maps;
    int large_anonymous_maps = 0;
    bool operator==(const ProcessView&) const = default;
};

ProcessView view_process() {
    ProcessView view;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) ++view.threads[name];
    }
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(fd.path(), error);
        view.fds[std::stoi(fd.path().filename())] = error ? "?" : target.string();
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        if (path.empty()) {
            const auto dash = range.find('-');
            const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
            const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
            if (end - start >= std::uint64_t{kMemMib} << 20) ++view.large_anonymous_maps;
        } else if (path != "[heap]" && path != "[stack]") {
            ++view.named_maps[path];
        }
    }
    return view;
}

// The view once threads that were joined have also left /proc (the kernel lists a thread for a
// moment after its join returns): read again while only that differs, a bounded number of times.
ProcessView settled_view(const ProcessView& expected) {
    ProcessView view = view_process();
    for (int attempt = 0; attempt < 10000 && view != expected; ++attempt) {
        std::this_thread::yield();
        view = view_process();
    }
    return view;
}

std::string describe(const ProcessView& view) {
    std::ostringstream out;
    out << "threads:";
    for (const auto& [name, count] : view.threads) out << " " << name << "x" << count;
    out << "\nfds:";
    for (const auto& [fd, target] : view.fds) out << " " << fd << "=" << target;
    out << "\nnamed maps:";
    for (const auto& [path, count] : view.named_maps) out << " " << path << "x" << count;
    out << "\nlarge anonymous maps: " << view.large_anonymous_maps << "\n";
    return out.str();
}

struct VmRun {
    std::int32_t result = 1;
    std::int32_t exit_code = -1;
    std::string console;
};

// Configures a context for the built-in kernel and runs it on the calling thread; with a
// listening socket path, the VM has a socket device whose port 1024 the VMM serves there.
VmRun run_vm(const std::filesystem::path& console, const std::filesystem::path& listening = {}) {
    VmRun run;
    const std::int32_t ctx = zerp_create_ctx();
    if (zerp_set_vm_config(ctx, 1, kMemMib) != 0 || zerp_set_console_output(ctx, console.c_str()) != 0 ||
        zerp_set_kernel_console(ctx, "hvc0") != 0 || zerp_disable_implicit_vsock(ctx) != 0) {
        return run;
    }
    if (!listening.empty() &&
        (zerp_add_vsock(ctx, 0) != 0 || zerp_add_vsock_port2(ctx, 1024, listening.c_str(), true) != 0)) {
        return run;
    }
    run.result = zerp_start_run(ctx, &run.exit_code);
    run.console = read_text(console);
    return run;
}

// The guest ran until its kernel reset the VM through the i8042 (after its panic): the call
// returned 0 with exit code 0, and no vCPU stopped or failed (those log under vstate). Whether the
// panic reaches the console file is the guest's race between its console port coming up and the
// panic, which a busy host can lose: it is no measure of the VMM.
void expect_guest_ended(const VmRun& run, const std::string& log) {
    EXPECT_EQ(run.result, 0) << log;
    EXPECT_EQ(run.exit_code, 0) << log << run.console;
    EXPECT_EQ(log.find("vstate"), std::string::npos) << log;
}

class ZerpStartRunOnKvm : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        log_ = dir_->path() / "vmm.log";
        const int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(log_fd, 0);
        ASSERT_EQ(zerp_init_log(log_fd, 3, 2, 1), 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        if (::access("/dev/kvm", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/kvm on this host";
        if (!tavrok::images::kGuestKernelBuilt) GTEST_SKIP() << "this build carries no guest kernel";
        if (base::detect_kvm_kind() != base::KvmKind::Hardware)
            GTEST_SKIP() << "this host's KVM cannot boot Linux";
        // The first VM of the process sets up what stays for the process's life (the kernel
        // image's copy, the C library's thread stacks and arenas): run one before looking.
        if (!warmed_up_) {
            const VmRun first = run_vm(dir_->path() / "warm-up.log");
            expect_guest_ended(first, read_text(log_));
            warmed_up_ = true;
        }
    }

    static std::string log_text() { return read_text(log_); }

    static inline TempDir* dir_ = nullptr;
    static inline std::filesystem::path log_;
    static inline bool warmed_up_ = false;
};

TEST_F(ZerpStartRunOnKvm, VmsOneAfterAnotherEachReturnAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        bool socket_device;
    };
    const Case cases[] = {{"the built-in kernel alone", false},
                          {"again, with a socket device listening on a host path", true}};
    for (int round = 0; round < 2; ++round) {
        const Case& c = cases[round];
        SCOPED_TRACE(c.name);
        const ProcessView before = view_process();
        const auto listening = c.socket_device ? dir_->path() / "bridge.sock" : std::filesystem::path();
        const VmRun run = run_vm(dir_->path() / ("console-" + std::to_string(round) + ".log"), listening);
        expect_guest_ended(run, log_text());
        const ProcessView after = settled_view(before);
        EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);
    }
}

TEST_F(ZerpStartRunOnKvm, TwoVmsSideBySideEachReturnAndLeaveNothingBehind) {
    const ProcessView before = view_process();
    VmRun first;
    VmRun second;
    std::thread one([&] { first = run_vm(dir_->path() / "side-1.log"); });
    std::thread two([&] { second = run_vm(dir_->path() / "side-2.log"); });
    one.join();
    two.join();
    expect_guest_ended(first, log_text());
    expect_guest_ended(second, log_text());
    const ProcessView after = settled_view(before);
    EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);
}

}  // namespace
}  // namespace vmm

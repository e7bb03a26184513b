// The runner path end to end on KVM: `tavrok __libzerp-runner <config>` in compat mode boots the
// built-in kernel from the temporary virtio-fs root, whose init mounts the root image and the
// workspace image and runs the configured program, a script placed in the workspace. The
// script's exit status must come back as the runner's, what it wrote must be in the workspace
// image afterwards, and the temporary root directory must be gone from TMPDIR.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/kvm_kind.hpp"
#include "host/records/runner_config.hpp"
#include "support/files.hpp"
#include "support/fs_scenario.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tavrok::test_support::TempDir;

// Boot, the script and power-off on software-emulated KVM.
constexpr std::chrono::milliseconds kRunBound{480'000};

// The root image, decompressed from the build's zstd copy (the raw image is four times larger
// to carry into the KVM machine).
bool decompress(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    ZSTD_DStream* stream = ZSTD_createDStream();
    std::vector<char> input(ZSTD_DStreamInSize()), output(ZSTD_DStreamOutSize());
    bool ok = in && out && stream != nullptr;
    while (ok && in) {
        in.read(input.data(), static_cast<std::streamsize>(input.size()));
        ZSTD_inBuffer source{input.data(), static_cast<std::size_t>(in.gcount()), 0};
        while (ok && source.pos < source.size) {
            ZSTD_outBuffer sink{output.data(), output.size(), 0};
            ok = !ZSTD_isError(ZSTD_decompressStream(stream, &sink, &source));
            out.write(output.data(), static_cast<std::streamsize>(sink.pos));
        }
    }
    ZSTD_freeDStream(stream);
    return ok && static_cast<bool>(out);
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) names.push_back(entry.path().filename());
    return names;
}

TEST(RunnerOnKvm, TheWorkspaceProgramsStatusEndsTheRunnerAndTheTemporaryRootGoes) {
    if (::access("/dev/kvm", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/kvm on this host";
    if (base::detect_kvm_kind() != base::KvmKind::Hardware)
        GTEST_SKIP() << "this host's KVM cannot boot Linux";
    if (!fs::exists(TAVROK_ROOTFS_ZST)) GTEST_SKIP() << "this build has no guest root image";

    TempDir work("runner-fs-kvm", "/tmp");
    const fs::path tmpdir = work.path() / "tmpdir";
    const fs::path source = work.path() / "workspace-source";
    const fs::path run = work.path() / "run";
    fs::create_directories(tmpdir);
    fs::create_directories(source);
    fs::create_directories(run);
    tavrok::test_support::write_file(source / "probe", "#!/bin/sh\necho hello > /workspace/out\nexit 5\n");
    ::chmod((source / "probe").c_str(), 0755);
    const fs::path workspace = work.path() / "workspace.img";
    auto made = test_support::run_shell(
        "mke2fs -q -F -t ext4 -d '" + source.string() + "' '" + workspace.string() + "' 64M 2>&1",
        work.path());
    ASSERT_EQ(made.status, 0) << made.output;
    const fs::path rootfs = work.path() / "rootfs.raw";
    ASSERT_TRUE(decompress(TAVROK_ROOTFS_ZST, rootfs));

    tavrok::host::LibzerpRunnerConfig config;
    config.kernel_image = work.path() / "built-in-kernel";  // the raw default: the built-in kernel
    config.rootfs_image = rootfs;
    config.workspace_image = workspace;
    config.runtime_dir = run;
    config.console_output_path = run / "console.log";
    config.guest_agent_path = "/workspace/probe";
    config.cpu_cores = 1;
    config.memory_mb = 512;
    config.tmpfs_mib = 64;
    config.max_processes = 256;
    config.guest_vsock_port = 1024;
    config.vsock_socket = run / "bridge.sock";
    config.isolation_mode = tavrok::host::IsolationMode::Compat;
    config.runner_log_limit_bytes = 16 << 20;
    auto encoded = tavrok::host::encode_runner_config(config);
    ASSERT_TRUE(encoded);
    tavrok::test_support::write_file(run / "libzerp-runner.json", *encoded);

    const fs::path runner_log = run / "runner.log";
    const std::string config_path = (run / "libzerp-runner.json").string();
    const std::string tmpdir_variable = "TMPDIR=" + tmpdir.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int log = ::open(runner_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log < 0) ::_exit(90);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        const char* argv[] = {TAVROK_EXECUTABLE, "__libzerp-runner", config_path.c_str(), nullptr};
        const char* envp[] = {tmpdir_variable.c_str(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
        ::execve(TAVROK_EXECUTABLE, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(91);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    pollfd ended{pidfd, POLLIN, 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(kRunBound.count()));
    if (ready != 1) ::kill(pid, SIGKILL);
    ::close(pidfd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string diagnosis = "runner log:\n" + tavrok::test_support::read_file(runner_log) +
                                  "\nguest console:\n" + tavrok::test_support::read_file(run / "console.log");
    ASSERT_EQ(ready, 1) << "the runner did not end in time\n" << diagnosis;
    // A VMM built without one of the devices the runner configures cannot run this path yet.
    const std::string runner_text = tavrok::test_support::read_file(runner_log);
    if (const auto at = runner_text.find("is not built into this program"); at != std::string::npos) {
        GTEST_SKIP() << runner_text.substr(0, runner_text.find('\n', at));
    }
    ASSERT_TRUE(WIFEXITED(status)) << diagnosis;
    EXPECT_EQ(WEXITSTATUS(status), 5) << diagnosis;

    auto out = test_support::run_shell("debugfs -R 'cat /out' '" + workspace.string() + "' 2>/dev/null",
                                       work.path());
    EXPECT_EQ(out.output, "hello\n") << diagnosis;
    for (const auto& name : entries(tmpdir)) {
        EXPECT_FALSE(name.starts_with("zerp-empty-root-")) << name << " is left in TMPDIR\n" << diagnosis;
    }
}

}  // namespace

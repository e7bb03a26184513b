// The VMM configuration sequence, checked call by call against a recording double of the VMM API.

#include "backend/libzerp/loader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recording_zerp.hpp"
#include "support.hpp"

namespace tavrok::backend::libzerp {
namespace {

namespace fs = std::filesystem;
using testing_support::RecordingZerp;
using testing_support::TempDir;

// None of the host paths is created here, so a test that needs a kernel file writes it itself.
// Several values come back as text in the expected calls and in expected_cmdline, so a change here
// has to be made there too.
host::LibzerpRunnerConfig base_config(const fs::path& root) {
    host::LibzerpRunnerConfig config;
    config.kernel_image = root / "bundle/vmlinuz-virt";
    config.kernel_format = host::KernelFormat::Raw;
    config.rootfs_image = root / "bundle/rootfs.raw";
    config.workspace_image = root / "ws/workspace.raw";
    config.runtime_dir = root / "run/runtime";
    config.console_output_path = root / "run/guest-console.log";
    // A path inside the guest, which is why it does not lie under root.
    config.guest_agent_path = "/usr/local/bin/tavrok-guest-agent";
    config.cpu_cores = 2;
    config.memory_mb = 1024;
    config.tmpfs_mib = 64;
    config.max_processes = 256;
    config.network_enabled = false;
    config.guest_uid = 65534;
    config.guest_gid = 65534;
    config.guest_vsock_port = 11000;
    config.vsock_socket = root / "run/bridge.sock";
    config.runner_log_limit_bytes = 4194304;
    return config;
}

// Creates the parent directory first because base_config only names it. The stream closes on
// return, so the caller sees the file at its full size.
void write_bytes(const fs::path& path, std::size_t size, char fill) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, fill);
}

// Holds only for a config that keeps the values of base_config. The tail carries what varies
// between tests, the network flag, together with the closing panic option. The open file limit of
// 4096 is 256 processes * 16.
std::string expected_cmdline(std::string_view tail) {
    return "console=hvc0 root=/dev/vda ro rootfstype=ext4 rootwait loglevel=8 ignore_loglevel "
           "sandbox.workspace_device=/dev/vdb sandbox.tmpfs_mib=64 sandbox.uid=65534 sandbox.gid=65534 "
           "sandbox.max_processes=256 sandbox.max_open_files=4096 sandbox.max_file_size_bytes=16777216 "
           "sandbox.rpc_port=11000 " +
           std::string(tail);
}

TEST(LoaderSequence, DefaultPathCallsTheFourteenCallsInOrderWithTheAgentsOwnEnvironment) {
    TempDir dir;
    const auto config = base_config(dir.path());
    RecordingZerp api;
    auto prepared = configure_libzerp_context(api, config);
    ASSERT_TRUE(prepared) << prepared.error().text();
    // The double hands out 7 as the context number, so each later call must carry it as its first
    // argument.
    EXPECT_EQ(prepared->ctx, 7);
    // Having no eventfd is a valid outcome here, not a failure.
    EXPECT_FALSE(prepared->shutdown_eventfd);
    const auto root = dir.path().string();
    // The whole list is compared, so a call that is added, left out or moved fails the test. The
    // root disk has to be added before the workspace: the remount names /dev/vda as root, and the
    // kernel command line names /dev/vdb as the workspace. The root disk is read-only, the
    // workspace is writable.
    const std::vector<std::string> expected{
        "zerp_init_log(2, 5, 2, 1)",
        "zerp_create_ctx()",
        "zerp_set_vm_config(7, 2, 1024)",
        "zerp_set_console_output(7, " + root + "/run/guest-console.log)",
        "zerp_set_kernel_console(7, hvc0)",
        "zerp_disable_implicit_vsock(7)",
        "zerp_add_disk3(7, rootfs, " + root + "/bundle/rootfs.raw, 0, true, false, 1)",
        "zerp_add_disk3(7, workspace, " + root + "/ws/workspace.raw, 0, false, false, 1)",
        "zerp_set_root_disk_remount(7, /dev/vda, ext4, ro)",
        "zerp_set_workdir(7, /)",
        "zerp_set_exec(7, /usr/local/bin/tavrok-guest-agent, [/usr/local/bin/tavrok-guest-agent], "
        "[TAVROK_GUEST_VSOCK_PORT=11000, TAVROK_GUEST_MAX_PROCESSES=256, TAVROK_GUEST_NETWORK=0, "
        "TAVROK_GUEST_TMPFS_MIB=64, TAVROK_GUEST_UID=65534, TAVROK_GUEST_GID=65534])",
        "zerp_add_vsock(7, 0)",
        "zerp_add_vsock_port2(7, 11000, " + root + "/run/bridge.sock, true)",
        "zerp_get_shutdown_eventfd(7)",
    };
    EXPECT_EQ(api.calls(), expected);
    // The kernel file is never looked at on this path: nothing lands in the runtime directory.
    EXPECT_FALSE(fs::exists(config.runtime_dir));
}

TEST(LoaderSequence, CompressedKernelIsHandedOverUnchangedWithTheCommandLineAndNoGuestProgram) {
    TempDir dir;
    auto config = base_config(dir.path());
    // No kernel file exists in this directory, so success also shows that a compressed kernel is
    // not opened or measured on the way.
    config.kernel_format = host::KernelFormat::ImageGz;
    config.network_enabled = true;
    RecordingZerp api;
    ASSERT_TRUE(configure_libzerp_context(api, config));
    const auto calls = api.calls();
    // Compared with the default path, set_kernel comes in while set_workdir and set_exec drop out,
    // which makes 13 calls instead of 14. The guest's settings travel on the kernel command line
    // instead.
    const std::vector<std::string> names{
        "zerp_init_log",
        "zerp_create_ctx",
        "zerp_set_vm_config",
        "zerp_set_console_output",
        "zerp_set_kernel_console",
        "zerp_disable_implicit_vsock",
        "zerp_set_kernel",
        "zerp_add_disk3",
        "zerp_add_disk3",
        "zerp_set_root_disk_remount",
        "zerp_add_vsock",
        "zerp_add_vsock_port2",
        "zerp_get_shutdown_eventfd",
    };
    EXPECT_EQ(api.names(), names);
    // Call 6 is the first one after the implicit vsock is disabled. The 4 is the number passed for
    // ImageGz, and there is no initramfs.
    EXPECT_EQ(calls[6], "zerp_set_kernel(7, " + config.kernel_image.string() + ", 4, NULL, " +
                            expected_cmdline("sandbox.network_enabled=1 panic=-1") + ")");
}

TEST(LoaderSequence, FirmwareWithAnUnalignedRawKernelGetsAZeroPaddedCopy) {
    TempDir dir;
    auto config = base_config(dir.path());
    config.firmware = dir.path() / "bundle/firmware.bin";
    // 10000 lies between 2 * 4096 = 8192 and 3 * 4096 = 12288, and it is not a multiple of larger
    // page sizes either, so a copy is needed on any usual host.
    write_bytes(config.kernel_image, 10000, '\x7f');
    RecordingZerp api;
    ASSERT_TRUE(configure_libzerp_context(api, config));
    const auto copy = config.runtime_dir / "vmlinuz-virt.page-aligned";
    const auto names = api.names();
    // Stops the test on a wrong count, because the lines below index into the list.
    ASSERT_EQ(names.size(), 14u);
    EXPECT_EQ(api.calls()[6], "zerp_set_firmware(7, " + config.firmware->string() + ")");
    EXPECT_EQ(api.calls()[7], "zerp_set_kernel(7, " + copy.string() + ", 0, NULL, " +
                                  expected_cmdline("sandbox.network_enabled=0 panic=-1") + ")");
    EXPECT_EQ(names[8], "zerp_add_disk3");
    EXPECT_EQ(names[11], "zerp_add_vsock");
    // With firmware even a raw kernel is started through set_kernel, so no guest program is set.
    EXPECT_EQ(std::count(names.begin(), names.end(), "zerp_set_exec"), 0);

    // The sizes below hold for pages of 4096 bytes only. There the copy gains 12288 - 10000 = 2288
    // zero bytes after the unchanged kernel.
    if (::sysconf(_SC_PAGESIZE) == 4096) {
        ASSERT_EQ(fs::file_size(copy), 12288u);
        const std::string bytes = testing_support::read_file(copy.string());
        EXPECT_EQ(bytes.substr(0, 10000), std::string(10000, '\x7f'));
        EXPECT_EQ(bytes.substr(10000), std::string(2288, '\0'));
    }
}

TEST(LoaderSequence, CpuCoresAreCheckedAgainstTheVmmLimitBeforeAnyCall) {
    struct Case {
        std::uint32_t cores;
        // Holds the expected third call when the count is accepted and the error text when it is
        // refused.
        std::string first_calls_or_error;
    };
    // set_vm_config takes the count as 8 bits, so without the check 256 would arrive as 0 and 257
    // as 1. 255 is the largest value that fits.
    const std::vector<Case> cases{
        {2, "zerp_set_vm_config(7, 2, 1024)"},
        {255, "zerp_set_vm_config(7, 255, 1024)"},
        {256, "invalid configuration: cpu_cores 256 exceeds the VMM's limit of 255"},
        {257, "invalid configuration: cpu_cores 257 exceeds the VMM's limit of 255"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto config = base_config(dir.path());
        config.cpu_cores = c.cores;
        RecordingZerp api;
        auto prepared = configure_libzerp_context(api, config);
        if (prepared) {
            // Index 2 follows init_log and create_ctx.
            EXPECT_EQ(api.calls()[2], c.first_calls_or_error) << c.cores;
        } else {
            EXPECT_EQ(prepared.error().text(), c.first_calls_or_error);
            // The refusal comes before logging is set up, so there is no context to release
            // either.
            EXPECT_TRUE(api.calls().empty()) << c.cores;
        }
    }
}

TEST(LoaderSequence, EveryRefusedCallFailsWithItsNameAndCode) {
    struct Case {
        // The key under which the double looks up its answer. A disk's id in parentheses tells the
        // two add_disk3 calls apart, and the error text repeats it.
        std::string call;
        std::int32_t code;
        // Selects the path that makes the call: set_exec is reached with a raw kernel and no
        // firmware, set_kernel with an ELF kernel.
        host::KernelFormat format;
        std::string text;
    };
    const std::vector<Case> cases{
        {"zerp_create_ctx", -12, host::KernelFormat::Raw, "backend failure: zerp_create_ctx failed with -12"},
        {"zerp_set_vm_config", -22, host::KernelFormat::Raw,
         "backend failure: zerp_set_vm_config failed with -22"},
        {"zerp_set_console_output", -22, host::KernelFormat::Raw,
         "backend failure: zerp_set_console_output failed with -22"},
        {"zerp_disable_implicit_vsock", -2, host::KernelFormat::Raw,
         "backend failure: zerp_disable_implicit_vsock failed with -2"},
        {"zerp_set_kernel", -22, host::KernelFormat::Elf, "backend failure: zerp_set_kernel failed with -22"},
        {"zerp_add_disk3(rootfs)", -22, host::KernelFormat::Raw,
         "backend failure: zerp_add_disk3(rootfs) failed with -22"},
        {"zerp_add_disk3(workspace)", -2, host::KernelFormat::Raw,
         "backend failure: zerp_add_disk3(workspace) failed with -2"},
        {"zerp_set_root_disk_remount", -22, host::KernelFormat::Raw,
         "backend failure: zerp_set_root_disk_remount failed with -22"},
        {"zerp_set_exec", -22, host::KernelFormat::Raw, "backend failure: zerp_set_exec failed with -22"},
        {"zerp_add_vsock", -17, host::KernelFormat::Raw, "backend failure: zerp_add_vsock failed with -17"},
        {"zerp_add_vsock_port2", -19, host::KernelFormat::Raw,
         "backend failure: zerp_add_vsock_port2 failed with -19"},
        {"zerp_get_shutdown_eventfd", -2, host::KernelFormat::Raw,
         "backend failure: zerp_get_shutdown_eventfd failed with -2"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto config = base_config(dir.path());
        config.kernel_format = c.format;
        // A new double for each row, so neither an answer nor the remembered logging set-up
        // carries over.
        RecordingZerp api;
        api.answers[c.call] = c.code;
        auto prepared = configure_libzerp_context(api, config);
        ASSERT_FALSE(prepared) << c.call;
        EXPECT_EQ(prepared.error().kind(), host::HostError::Kind::BackendFailure);
        EXPECT_EQ(prepared.error().text(), c.text);
        // Nothing after the refused call but the release of a context that was created.
        auto calls = api.calls();
        // When creating the context is what failed, there is nothing to release.
        if (c.call != "zerp_create_ctx") {
            EXPECT_EQ(calls.back(), "zerp_release_ctx(7)") << c.call;
            calls.pop_back();
        }
        // Recorded calls show their real arguments in the parentheses, so the key is cut before
        // its own: zerp_add_disk3(rootfs) becomes zerp_add_disk3. A key without parentheses is
        // compared whole, because find then returns npos.
        EXPECT_TRUE(calls.back().starts_with(c.call.substr(0, c.call.find('(')))) << calls.back();
    }
}

TEST(LoaderSequence, ShutdownEventfdAnswers) {
    struct Case {
        std::int32_t answer;
        bool ok;
        std::optional<std::int32_t> eventfd;
    };
    // -22 is taken as the absence of an eventfd and the launch goes on without one, while -2 fails
    // it. 0 is a valid descriptor and must not be mistaken for none.
    const std::vector<Case> cases{
        {-22, true, std::nullopt}, {0, true, 0}, {9, true, 9}, {-2, false, std::nullopt}};
    TempDir dir;
    for (const auto& c : cases) {
        RecordingZerp api;
        api.answers["zerp_get_shutdown_eventfd"] = c.answer;
        auto prepared = configure_libzerp_context(api, base_config(dir.path()));
        ASSERT_EQ(prepared.has_value(), c.ok) << c.answer;
        if (prepared) {
            EXPECT_EQ(prepared->shutdown_eventfd, c.eventfd);
        }
    }
}

// The API takes C strings, which end at the first NUL, so such a path would silently turn into the
// shorter /x/work.
TEST(LoaderSequence, PathsWithNulFailAfterTheContextIsCreatedWhichIsThenReleased) {
    TempDir dir;
    struct Case {
        std::string field;
        std::string text;
        std::vector<std::string> calls;
    };
    // Joined from pieces because a single literal would be cut off at the NUL when turned into a
    // string.
    const std::string bad = std::string("/x/work") + '\0' + "space.raw";
    // The call lists show when each path is checked. The workspace is checked before
    // set_vm_config, and the agent after the remount but before set_workdir. The firmware is
    // checked before the kernel file is measured: that file does not exist here, yet the error is
    // about the firmware.
    const std::vector<Case> cases{
        {"workspace",
         "invalid configuration: path contains NUL: " + bad,
         {"zerp_init_log", "zerp_create_ctx", "zerp_release_ctx"}},
        {"agent",
         "invalid configuration: path contains NUL: " + bad,
         {"zerp_init_log", "zerp_create_ctx", "zerp_set_vm_config", "zerp_set_console_output",
          "zerp_set_kernel_console", "zerp_disable_implicit_vsock", "zerp_add_disk3", "zerp_add_disk3",
          "zerp_set_root_disk_remount", "zerp_release_ctx"}},
        {"firmware",
         "invalid configuration: path contains NUL: " + bad,
         {"zerp_init_log", "zerp_create_ctx", "zerp_set_vm_config", "zerp_set_console_output",
          "zerp_set_kernel_console", "zerp_disable_implicit_vsock", "zerp_release_ctx"}},
    };
    for (const auto& c : cases) {
        auto config = base_config(dir.path());
        // Each row spoils exactly one field, so the error can only come from that path.
        if (c.field == "workspace") config.workspace_image = bad;
        if (c.field == "agent") config.guest_agent_path = bad;
        if (c.field == "firmware") config.firmware = fs::path(bad);
        RecordingZerp api;
        auto prepared = configure_libzerp_context(api, config);
        ASSERT_FALSE(prepared) << c.field;
        EXPECT_EQ(prepared.error().kind(), host::HostError::Kind::InvalidConfiguration);
        EXPECT_EQ(prepared.error().text(), c.text);
        EXPECT_EQ(api.names(), c.calls) << c.field;
    }
}

TEST(LoaderSequence, LoggingIsSetUpOncePerApiAndAFailureIsRemembered) {
    TempDir dir;
    const auto config = base_config(dir.path());
    RecordingZerp working;
    ASSERT_TRUE(configure_libzerp_context(working, config));
    // The same object a second time: whether logging is set up is tied to the API object, not to
    // the config.
    ASSERT_TRUE(configure_libzerp_context(working, config));
    const auto names = working.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "zerp_init_log"), 1);
    // Only the logging is shared; each launch gets a context of its own.
    EXPECT_EQ(std::count(names.begin(), names.end(), "zerp_create_ctx"), 2);

    RecordingZerp failing;
    // With this answer the first launch stops before it creates a context, so no release is
    // expected.
    failing.answers["zerp_init_log"] = -22;
    // The second round must give the same text although the VMM is not asked again.
    for (int launch = 0; launch < 2; ++launch) {
        auto prepared = configure_libzerp_context(failing, config);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().text(), "backend failure: zerp_init_log failed with -22");
    }
    // The second launch calls nothing at all.
    EXPECT_EQ(failing.names(), std::vector<std::string>{"zerp_init_log"});
}

TEST(KernelCmdline, OpenFileLimitAndNetworkFlag) {
    struct Case {
        std::uint32_t max_processes;
        bool network;
        std::string open_files;
    };
    // The limit is 16 files for each process, kept between 256 and 4096. 10 processes would give
    // 160 and are raised to 256, 100 give 1600, and 1000 would give 16000 and are lowered to 4096.
    const std::vector<Case> cases{
        {10, false, "256"},   {16, false, "256"},   {100, true, "1600"},
        {256, false, "4096"}, {1000, true, "4096"}, {4294967295u, false, "4096"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto config = base_config(dir.path());
        config.max_processes = c.max_processes;
        config.network_enabled = c.network;
        const auto line = build_kernel_cmdline(config);
        // The spaces on both sides make the numbers match whole, so 256 is not found inside a
        // longer number.
        EXPECT_NE(line.find(fmt::format(" sandbox.max_processes={} sandbox.max_open_files={} ",
                                        c.max_processes, c.open_files)),
                  std::string::npos)
            << line;
        // The network flag and the panic option must be the very end of the line.
        EXPECT_TRUE(line.ends_with(fmt::format(" sandbox.network_enabled={} panic=-1", c.network ? 1 : 0)))
            << line;
    }
}

TEST(KernelImage, RawKernelsArePaddedOnlyWhenNotPageAligned) {
    struct Case {
        std::string name;
        std::uint64_t size;
        // The page size is an argument, so 65536 can be tried on a host with smaller pages.
        long page;
        std::optional<std::string> copy_name;  // none: the kernel itself is used
        std::uint64_t copy_size;
    };
    // Sizes are rounded up to the next full page. 19070976 is exactly 4656 * 4096 and needs no
    // copy; one byte more gives 4657 * 4096 = 19075072. 70000 with pages of 65536 gives 131072. An
    // empty file counts as aligned. A file name that is not UTF-8 is replaced by kernel.raw in the
    // copy's name.
    const std::vector<Case> cases{
        {"vmlinuz", 19070977, 4096, "vmlinuz.page-aligned", 19075072},
        {"vmlinuz", 19070976, 4096, std::nullopt, 0},
        {"vmlinuz", 0, 4096, std::nullopt, 0},
        {"k", 70000, 65536, "k.page-aligned", 131072},
        {"\xff\xfe", 10, 4096, "kernel.raw.page-aligned", 4096},
    };
    for (const auto& c : cases) {
        // A new directory for each row, because the check that no runtime directory exists would
        // otherwise see the copy of an earlier row.
        TempDir dir;
        auto config = base_config(dir.path());
        config.kernel_image = dir.path() / "bundle" / c.name;
        fs::create_directories(config.kernel_image.parent_path());
        { std::ofstream out(config.kernel_image, std::ios::binary); }
        // Sets the size without writing the content, which matters for the rows of 19 MB.
        fs::resize_file(config.kernel_image, c.size);
        auto prepared = prepare_kernel_image(config, c.page);
        ASSERT_TRUE(prepared) << prepared.error().text();
        if (!c.copy_name) {
            EXPECT_EQ(*prepared, config.kernel_image);
            // An aligned kernel is used in place, so not even the directory is created.
            EXPECT_FALSE(fs::exists(config.runtime_dir));
        } else {
            EXPECT_EQ(*prepared, config.runtime_dir / *c.copy_name);
            EXPECT_EQ(fs::file_size(*prepared), c.copy_size);
        }
    }
}

TEST(KernelImage, FailuresAndNonRawFormats) {
    TempDir dir;
    auto config = base_config(dir.path());
    // No kernel has been written yet, so reading its size is what fails.
    auto missing = prepare_kernel_image(config, 4096);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), host::HostError::Kind::Io);
    EXPECT_TRUE(missing.error().text().starts_with("reading kernel image metadata: "))
        << missing.error().text();

    // 10 bytes are not page-aligned, so from here on a copy is needed and the later steps are
    // reached.
    write_bytes(config.kernel_image, 10, 'k');
    // A page size of 0 has to be refused before the size is divided by it.
    auto no_page = prepare_kernel_image(config, 0);
    ASSERT_FALSE(no_page);
    EXPECT_EQ(no_page.error().text(),
              "backend failure: failed to determine host page size for libzerp kernel mmap");

    // The runtime directory's place is taken by a file.
    write_bytes(config.runtime_dir, 1, 'x');
    auto blocked = prepare_kernel_image(config, 4096);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().text().starts_with("creating libzerp runtime directory: "))
        << blocked.error().text();

    // The format is looked at before the file. The path passes through unchanged although nothing
    // exists there and the runtime directory is still blocked.
    config.kernel_format = host::KernelFormat::Elf;
    config.kernel_image = dir.path() / "nowhere";
    auto elf = prepare_kernel_image(config, 4096);
    ASSERT_TRUE(elf);
    EXPECT_EQ(*elf, config.kernel_image);
}

TEST(LoaderEnvironment, GuestAgentEnvironmentIsExactlyTheSixSettings) {
    TempDir dir;
    auto config = base_config(dir.path());
    // Each value differs from base_config, so a setting that was fixed in the code instead of read
    // from the config would show.
    config.guest_vsock_port = 4242;
    // 0 and 4294967295 are the ends of the range and must come out as plain decimal numbers,
    // neither limited nor left out.
    config.max_processes = 0;
    config.network_enabled = true;
    config.tmpfs_mib = 4294967295u;
    config.guest_uid = 0;
    config.guest_gid = 1000;
    const std::vector<std::string> expected{
        "TAVROK_GUEST_VSOCK_PORT=4242",      "TAVROK_GUEST_MAX_PROCESSES=0", "TAVROK_GUEST_NETWORK=1",
        "TAVROK_GUEST_TMPFS_MIB=4294967295", "TAVROK_GUEST_UID=0",           "TAVROK_GUEST_GID=1000",
    };
    // The order of the settings is part of the check.
    EXPECT_EQ(guest_agent_environment(config), expected);
}

}  // namespace
}  // namespace tavrok::backend::libzerp

// Boot time and host memory per VM of real guests (a plain program printing figures; needs
// /dev/kvm, the real guest images and, for the boot comparison, qemu-system-x86_64). Figures only
// mean something as ratios, and inside scripts/kvm-machine only those: bench/run-in-kvm-machine
// runs this program there.
//
//   vm_boot_bench boot ROUNDS VMLINUX PROBE QEMU
//     The guest kernel as an ELF file with its own command line, an ext4 root image holding PROBE
//     as init: the time from the start of the process to the probe's first console line, under
//     this VMM and under qemu's microvm machine, in turns, then the medians and their ratio.
//   vm_boot_bench memory COUNT PROBE
//     COUNT runner-style processes side by side, each running a 128 MiB VM of the built-in kernel
//     whose init (PROBE, asked to hold) stays up: what each process adds to the host beyond the
//     pages its guest wrote (PSS from /proc/PID/smaps_rollup, less the guest's own pages).
// The "guest-elf" and "guest-builtin" modes are the child processes that the two run.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "images/guest_kernel_layout.hpp"
#include "support/guest_boot.hpp"
#include "support/temp_dir.hpp"
#include "vmm/zerp.h"

namespace {

namespace support = tavrok::test_support;
using Clock = std::chrono::steady_clock;

constexpr const char* kProbeLine = "tavrok-boot-probe: running as init";
constexpr const char* kGuestCmdline =
    "console=hvc0 root=/dev/vda ro rootfstype=ext4 init=/sbin/probe reboot=k panic=-1";
constexpr std::uint32_t kMemMib = 128;
// Past this a guest counts as hung and the run fails.
constexpr auto kGuestBound = std::chrono::seconds(900);

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "vm_boot_bench: %s\n", what.c_str());
    std::exit(1);
}

std::filesystem::path self_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) die("cannot start " + argv[0] + ": " + std::strerror(error));
    return pid;
}

void end_process(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Waits until `console` holds the probe's line; false when the process ended first.
bool wait_for_probe(pid_t pid, const std::filesystem::path& console) {
    const auto deadline = Clock::now() + kGuestBound;
    while (Clock::now() < deadline) {
        if (support::read_text(console).find(kProbeLine) != std::string::npos) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::filesystem::path make_root_image(const std::filesystem::path& dir, const std::filesystem::path& probe) {
    const auto root = dir / "root";
    const auto image = dir / "root.ext4";
    if (auto error = support::stage_init_root(root, probe, "/sbin/probe"); !error.empty()) die(error);
    if (auto error = support::make_ext4_image(image, root, 8); !error.empty()) die(error);
    return image;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// --- the child processes, configured as the runner configures its VM ---------------------------

// The context, or -1.
int32_t guest_common(const char* console) {
    if (zerp_init_log(2, 1, 2, 1) != 0) return -1;
    const int32_t ctx = zerp_create_ctx();
    if (ctx < 0 || zerp_set_vm_config(ctx, 1, kMemMib) != 0 || zerp_set_console_output(ctx, console) != 0 ||
        zerp_set_kernel_console(ctx, "hvc0") != 0 || zerp_disable_implicit_vsock(ctx) != 0) {
        return -1;
    }
    return ctx;
}

int guest_elf(const char* vmlinux, const char* image, const char* console) {
    const int32_t ctx = guest_common(console);
    if (ctx < 0) return 91;
    if (zerp_set_kernel(ctx, vmlinux, 1, nullptr, kGuestCmdline) != 0 ||
        zerp_add_disk3(ctx, "rootfs", image, 0, true, false, 1) != 0) {
        return 92;
    }
    return 100 - zerp_start_enter(ctx);
}

// The built-in kernel keeps its own line; the root and init come as later items of the guest
// environment, which the kernel reads as its own parameters (the last of each wins).
int guest_builtin(const char* image, const char* console) {
    const int32_t ctx = guest_common(console);
    if (ctx < 0) return 91;
    const char* const argv[] = {"hold", nullptr};
    const char* const envp[] = {"root=/dev/vda", "rootfstype=ext4", "ro", "init=/sbin/probe", nullptr};
    if (zerp_add_disk3(ctx, "rootfs", image, 0, true, false, 1) != 0 ||
        zerp_set_exec(ctx, "/sbin/probe", argv, envp) != 0) {
        return 92;
    }
    return 100 - zerp_start_enter(ctx);
}

// --- boot -----------------------------------------------------------------------------------------

double boot_once(const std::vector<std::string>& argv, const std::filesystem::path& console,
                 const std::filesystem::path& output, const char* who) {
    std::filesystem::remove(console);
    const auto started = Clock::now();
    const pid_t pid = spawn(argv, output);
    const bool booted = wait_for_probe(pid, console);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    end_process(pid);
    if (!booted) {
        die(std::string(who) + ": no probe line\n--- output\n" + support::read_text(output) +
            "--- console\n" + support::read_text(console));
    }
    return seconds;
}

int boot(int rounds, const std::string& vmlinux, const std::string& probe, const std::string& qemu) {
    support::TempDir dir("tavrok-boot-bench");
    const auto image = make_root_image(dir.path(), probe);
    const auto console = dir.path() / "console.log";
    const auto output = dir.path() / "output.log";
    const std::vector<std::string> ours = {self_path().string(), "guest-elf", vmlinux, image.string(),
                                           console.string()};
    const std::vector<std::string> theirs = {
        qemu,
        "-M",
        "microvm,acpi=off",
        "-accel",
        "kvm",
        "-cpu",
        "host",
        "-smp",
        "1",
        "-m",
        std::to_string(kMemMib),
        "-nodefaults",
        "-no-user-config",
        "-display",
        "none",
        "-no-reboot",
        "-kernel",
        vmlinux,
        "-append",
        kGuestCmdline,
        "-drive",
        "id=root,file=" + image.string() + ",format=raw,if=none,readonly=on",
        "-device",
        "virtio-blk-device,drive=root",
        "-device",
        "virtio-serial-device",
        "-chardev",
        "file,id=console,path=" + console.string(),
        "-device",
        "virtconsole,chardev=console"};
    std::vector<double> ours_seconds, theirs_seconds;
    std::printf("%-6s %12s %12s\n", "round", "tavrok (s)", "qemu (s)");
    for (int round = 1; round <= rounds; ++round) {
        // Turns alternate which one goes first, so neither always meets a warm cache.
        double a = 0, b = 0;
        if (round % 2 == 1) {
            a = boot_once(ours, console, output, "tavrok");
            b = boot_once(theirs, console, output, "qemu");
        } else {
            b = boot_once(theirs, console, output, "qemu");
            a = boot_once(ours, console, output, "tavrok");
        }
        ours_seconds.push_back(a);
        theirs_seconds.push_back(b);
        std::printf("%-6d %12.3f %12.3f\n", round, a, b);
        std::fflush(stdout);
    }
    const double ours_median = median(ours_seconds), theirs_median = median(theirs_seconds);
    std::printf("median %12.3f %12.3f\n", ours_median, theirs_median);
    std::printf("boot to the probe's first line, tavrok / qemu microvm: %.2f\n", ours_median / theirs_median);
    return 0;
}

// --- memory ---------------------------------------------------------------------------------------

struct Usage {
    std::uint64_t pss_kib = 0;
    std::uint64_t guest_kib = 0;  // pages of guest memory that the guest caused (anonymous)
    std::uint64_t kernel_view_rss_kib = 0;
};

std::uint64_t field_kib(const std::string& line, std::string_view name) {
    if (line.rfind(name, 0) != 0) return 0;
    return std::strtoull(line.c_str() + name.size(), nullptr, 10);
}

// Guest memory is anonymous memory in mappings of 16 MiB or more, and the view of the kernel
// image (its exact size); their anonymous pages are what the guest wrote or KVM filled for it.
Usage read_usage(pid_t pid) {
    Usage usage;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) usage.pss_kib += field_kib(line, "Pss:");
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    bool guest = false, kernel_view = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uint64_t start = 0, end = 0;
        char dash = 0;
        std::istringstream header(line);
        if (header >> std::hex >> start >> dash >> end && dash == '-') {
            std::string perms, offset, device, inode, path;
            header >> perms >> offset >> device >> inode;
            std::getline(header, path);
            const auto size = end - start;
            kernel_view = size == tavrok::images::kGuestKernelSize && path.find('/') != std::string::npos;
            guest = kernel_view ||
                    (inode == "0" && path.find_first_not_of(' ') == std::string::npos && size >= (16u << 20));
            continue;
        }
        if (guest) usage.guest_kib += field_kib(line, "Anonymous:");
        if (kernel_view) usage.kernel_view_rss_kib += field_kib(line, "Rss:");
    }
    return usage;
}

std::uint64_t used_kib() {
    std::ifstream meminfo("/proc/meminfo");
    std::uint64_t total = 0, available = 0;
    for (std::string line; std::getline(meminfo, line);) {
        total += field_kib(line, "MemTotal:");
        available += field_kib(line, "MemAvailable:");
    }
    return total - available;
}

int memory(int count, const std::string& probe) {
    support::TempDir dir("tavrok-memory-bench");
    const auto image = make_root_image(dir.path(), probe);
    const std::uint64_t used_before = used_kib();
    std::vector<pid_t> pids;
    std::vector<std::filesystem::path> consoles;
    // One boot at a time: booting guests share the machine's one emulated CPU badly, while a guest
    // whose init holds is idle.
    const auto started = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto console = dir.path() / ("console-" + std::to_string(i) + ".log");
        const auto output = dir.path() / ("output-" + std::to_string(i) + ".log");
        consoles.push_back(console);
        pids.push_back(
            spawn({self_path().string(), "guest-builtin", image.string(), console.string()}, output));
        if (!wait_for_probe(pids.back(), console)) {
            for (pid_t pid : pids) end_process(pid);
            die("VM " + std::to_string(i) + " did not reach its init:\n" + support::read_text(output) +
                support::read_text(console));
        }
        std::fprintf(stderr, "vm_boot_bench: VM %d at its init after %.1f s\n", i,
                     std::chrono::duration<double>(Clock::now() - started).count());
    }
    // The guests settle once their init runs; give them a moment to finish what the boot started.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::uint64_t used_after = used_kib();
    std::uint64_t pss = 0, guest = 0;
    std::printf("%-4s %10s %10s %12s %14s\n", "VM", "PSS KiB", "guest KiB", "beyond KiB", "kernel RSS KiB");
    for (int i = 0; i < count; ++i) {
        const Usage usage = read_usage(pids[static_cast<std::size_t>(i)]);
        pss += usage.pss_kib;
        guest += usage.guest_kib;
        std::printf("%-4d %10llu %10llu %12lld %14llu\n", i, static_cast<unsigned long long>(usage.pss_kib),
                    static_cast<unsigned long long>(usage.guest_kib),
                    static_cast<long long>(usage.pss_kib) - static_cast<long long>(usage.guest_kib),
                    static_cast<unsigned long long>(usage.kernel_view_rss_kib));
    }
    for (pid_t pid : pids) end_process(pid);
    const double per_vm_pss = (static_cast<double>(pss) - static_cast<double>(guest)) / count / 1024;
    const double per_vm_host =
        (static_cast<double>(used_after) - static_cast<double>(used_before) - static_cast<double>(guest)) /
        count / 1024;
    std::printf(
        "%d VM(s): per VM beyond its guest's pages: %.2f MiB by PSS, %.2f MiB by host memory in use\n", count,
        per_vm_pss, per_vm_host);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto usage = [] { die("usage: vm_boot_bench boot ROUNDS VMLINUX PROBE QEMU | memory COUNT PROBE"); };
    if (args.empty()) usage();
    if (args[0] == "guest-elf" && args.size() == 4)
        return guest_elf(args[1].c_str(), args[2].c_str(), args[3].c_str());
    if (args[0] == "guest-builtin" && args.size() == 3)
        return guest_builtin(args[1].c_str(), args[2].c_str());
    if (args[0] == "boot" && args.size() == 5)
        return boot(std::atoi(args[1].c_str()), args[2], args[3], args[4]);
    if (args[0] == "memory" && args.size() == 3) return memory(std::atoi(args[1].c_str()), args[2]);
    usage();
}

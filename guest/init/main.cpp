// The guest's first process, served to the guest as "init.zerp": mounts the
// block root and what the program needs, starts the program, reaps orphans,
// and when the program ends reports its status to the host and reboots.

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "init_plan.hpp"

namespace tavrok::guest_init {
namespace {

// The console messages are read by the host's launch diagnosis, which looks
// for words such as "mount:", "failed" and "error"; failures carry them.
void print(const std::string& line) {
    std::string text = "init: " + line + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string errno_text(int error) { return std::strerror(error); }

struct Init {
    int control_fd = -1;  // /init.zerp on the virtio-fs root, kept across the root switch
    bool test_mode = false;

    void warn(const std::string& what) { print("warning: " + what); }

    [[noreturn]] void finish(int status) {
        ::sync();
        if (control_fd < 0) {
            warn("cannot report exit status " + std::to_string(status) + ": " + std::string(kInitFileName) +
                 " is not open");
        } else if (::ioctl(control_fd, kExitCodeIoctl, static_cast<unsigned long>(status)) != 0) {
            warn("reporting exit status " + std::to_string(status) + " through " +
                 std::string(kInitFileName) + " failed: " + errno_text(errno));
        }
        if (test_mode) ::_exit(status);
        // Without ACPI a power-off only halts; a reset ends the VM.
        ::reboot(RB_AUTOBOOT);
        print("error: reboot failed: " + errno_text(errno));
        while (true) ::pause();
    }

    [[noreturn]] void fail(const std::string& what) {
        print("error: " + what);
        finish(kInitFailureStatus);
    }
};

Outcome<void> make_directory(const std::string& path) {
    // mkdir -p: every missing ancestor too.
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string prefix = path.substr(0, at);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return std::unexpected("creating " + prefix + " failed: " + errno_text(errno));
        }
    }
    return {};
}

Outcome<std::string> read_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    std::string text;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return std::unexpected(errno_text(error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

Outcome<void> mount_one(const MountStep& step) {
    auto describe = [&](int error) {
        return "mount: mounting " + step.fstype + " " + step.source + " on " + step.target +
               " failed: " + errno_text(error);
    };
    if (auto made = make_directory(step.target); !made) return std::unexpected("mount: " + made.error());
    const void* data = step.data.empty() ? nullptr : step.data.c_str();
    if (step.flags & MS_BIND) {
        if (::mount(step.source.c_str(), step.target.c_str(), nullptr, step.flags, nullptr) != 0) {
            return std::unexpected(describe(errno));
        }
        return {};
    }
    if (step.fstype != "auto") {
        if (::mount(step.source.c_str(), step.target.c_str(), step.fstype.c_str(), step.flags, data) != 0) {
            return std::unexpected(describe(errno));
        }
        return {};
    }
    auto list = read_file("/proc/filesystems");
    if (!list) return std::unexpected("mount: reading /proc/filesystems failed: " + list.error());
    int last_error = ENODEV;
    for (const auto& type : block_filesystem_types(*list)) {
        if (::mount(step.source.c_str(), step.target.c_str(), type.c_str(), step.flags, data) == 0) return {};
        last_error = errno;
    }
    return std::unexpected(describe(last_error));
}

Outcome<void> run_step(Init& init, const MountStep& step) {
    switch (step.kind) {
        case StepKind::MakePrivate:
            if (::mount(nullptr, step.target.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return std::unexpected("mount: making " + step.target +
                                       " private failed: " + errno_text(errno));
            }
            return {};
        case StepKind::Mount:
            return mount_one(step);
        case StepKind::Move:
            if (auto made = make_directory(step.target); !made)
                return std::unexpected("mount: " + made.error());
            if (::mount(step.source.c_str(), step.target.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
                return std::unexpected("mount: moving " + step.source + " to " + step.target +
                                       " failed: " + errno_text(errno));
            }
            return {};
        case StepKind::SwitchRoot:
            // The staging mount replaces "/" and becomes this process's root;
            // the old root stays underneath until the host deletes its contents.
            if (::chdir(step.source.c_str()) != 0 || ::mount(".", "/", nullptr, MS_MOVE, nullptr) != 0 ||
                ::chroot(".") != 0 || ::chdir("/") != 0) {
                return std::unexpected("switching root to " + step.source + " failed: " + errno_text(errno));
            }
            return {};
        case StepKind::RemoveTemporaryRoot:
            if (init.control_fd < 0)
                return std::unexpected("cannot remove the temporary root: " + std::string(kInitFileName) +
                                       " is not open");
            if (::ioctl(init.control_fd, kRemoveRootIoctl, 0UL) != 0) {
                return std::unexpected("removing the temporary root failed: " + errno_text(errno));
            }
            return {};
    }
    return {};
}

// Minimal root images have no tool to bring the loopback interface up, and
// the program may listen on 127.0.0.1.
Outcome<void> bring_loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("bringing lo up failed: " + errno_text(errno));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    int result = ::ioctl(fd, SIOCGIFFLAGS, &request);
    if (result == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        result = ::ioctl(fd, SIOCSIFFLAGS, &request);
    }
    int error = errno;
    ::close(fd);
    if (result != 0) return std::unexpected("bringing lo up failed: " + errno_text(error));
    return {};
}

std::vector<const char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<const char*> pointers;
    for (const auto& text : texts) pointers.push_back(text.c_str());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

[[noreturn]] void run(int argc, char** argv, char** envp) {
    Init init;
    // Kept open for the two ioctls after the root switch, which hides the
    // file's path; close-on-exec, so the program does not inherit it.
    init.control_fd = ::open(std::string(kInitFileName).c_str(), O_RDONLY | O_CLOEXEC);
    if (init.control_fd < 0) {
        init.warn("opening " + std::string(kInitFileName) + " failed: " + errno_text(errno) +
                  "; the exit status cannot be reported");
    }

    std::vector<std::string> environment;
    for (char** entry = envp; entry && *entry; ++entry) environment.emplace_back(*entry);
    init.test_mode = test_mode_requested(environment);
    auto settings = parse_settings(environment);
    if (!settings) init.fail(settings.error());

    for (const auto& step : plan_mounts(*settings)) {
        auto done = run_step(init, step);
        if (done) continue;
        if (step.on_failure == OnFailure::Stop) init.fail(done.error());
        init.warn(done.error());
    }
    if (auto up = bring_loopback_up(); !up) init.warn(up.error());

    // The kernel hands init the words after "--" but also puts unknown
    // command-line words before them, so the arguments are taken from the
    // command line itself; the test mode runs under the host's command line.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!settings->test_mode) {
        if (auto cmdline = read_file("/proc/cmdline")) {
            if (auto after = arguments_after_dashes(*cmdline)) arguments = std::move(*after);
        }
    }
    auto program_argv = program_arguments(settings->init_path, arguments);

    auto limits = parse_rlimits(settings->rlimits);
    if (!limits) init.fail(limits.error());
    for (const auto& limit : *limits) {
        rlimit value{static_cast<rlim_t>(limit.soft), static_cast<rlim_t>(limit.hard)};
        if (::setrlimit(static_cast<__rlimit_resource_t>(limit.resource), &value) != 0) {
            init.fail("setting resource limit " + std::to_string(limit.resource) +
                      " failed: " + errno_text(errno));
        }
    }

    auto child_argv = c_strings(program_argv);
    auto child_envp = c_strings(settings->program_environment);
    pid_t program = ::fork();
    if (program < 0) init.fail("starting " + settings->init_path + " failed: " + errno_text(errno));
    if (program == 0) {
        ::setsid();
        if (::chdir(settings->workdir.c_str()) != 0) {
            print("error: entering working directory " + settings->workdir + " failed: " + errno_text(errno));
            ::_exit(127);
        }
        ::execve(settings->init_path.c_str(), const_cast<char* const*>(child_argv.data()),
                 const_cast<char* const*>(child_envp.data()));
        print("error: starting " + settings->init_path + " failed: " + errno_text(errno));
        ::_exit(127);
    }

    // Orphans are reparented to init; reap them all until the program ends.
    while (true) {
        int wait_status = 0;
        pid_t ended = ::waitpid(-1, &wait_status, 0);
        if (ended < 0) {
            if (errno == EINTR) continue;
            init.fail("waiting for " + settings->init_path + " failed: " + errno_text(errno));
        }
        if (ended != program) continue;
        int status = exit_status_from_wait(wait_status);
        print(settings->init_path + " ended with status " + std::to_string(status));
        init.finish(status);
    }
}

}  // namespace tavrok::guest_init

int main(int argc, char** argv, char** envp) { tavrok::guest_init::run(argc, argv, envp); }

// The micro-VM builder up to where it needs a real VM: its refusals and the order of its first
// steps, the command line it composes, the console's ports, raw mode and the signal forwarding.
// The steps on a real VM run in the KVM boot tests.

#include "vmm/builder/builder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devices/virtio/vsock/device.hpp"
#include "devices/virtio/vsock/tsi_address.hpp"
#include "support/temp_dir.hpp"
#include "vmm/builder/signals.hpp"

namespace vmm::builder {
namespace {

namespace fs = std::filesystem;
using Kind = MicrovmStartError::Kind;
using tavrok::test_support::TempDir;

// The line expected when neither the payload nor the prolog gives one. It has to contain
// console=hvc0, because the hvc0 case below reuses it to show that the rewrite changes nothing.
constexpr std::string_view kDefault =
    "reboot=k panic=-1 panic_print=0 nomodule console=hvc0 rootfstype=virtiofs rw quiet no-kvmapf";

// F_OK asks whether the node exists, not whether it may be opened. That is the right question
// here: the test that uses it expects the error text for a missing file.
bool kvm_present() { return ::access("/dev/kvm", F_OK) == 0; }

// Host memory standing in for a kernel image laid out in memory.
class HostImage {
public:
    // An anonymous mapping starts on a page boundary, so bundle() without an offset is page
    // aligned and an offset of 8 is not. A constructor cannot use ASSERT, which returns from its
    // function, so a failed mapping is recorded and the constructor goes on.
    explicit HostImage(std::uint64_t size) : size_(size) {
        host_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(host_, MAP_FAILED);
    }
    ~HostImage() { ::munmap(host_, size_); }
    // The bundle carries a bare address, not ownership: the HostImage must outlive the resources
    // it is put in. The offset moves the host address but leaves the size, so an offset of 8
    // describes a range ending 8 bytes past the mapping.
    KernelBundle bundle(std::uint64_t offset = 0) const {
        return {.host_addr = reinterpret_cast<std::uint64_t>(host_) + offset,
                .guest_addr = 0x1000000,
                .entry_addr = 0x1000123,
                .size = size_};
    }

private:
    void* host_;
    std::uint64_t size_;
};

Vmm make_vmm() { return Vmm(utils::EventFd::create().value()); }

// Each case starts from default resources with a loadable bundle, then breaks one or more things.
// Where two are wrong at once, the error's kind tells which step ran first, and that is how the
// table pins the order of the steps.
TEST(BuildMicrovm, TheFirstFailingStepEndsTheBuild) {
    const HostImage image(0x200000);
    struct Case {
        std::string name;
        std::function<void(MicrovmResources&)> change;
        // Handed to build_microvm as an argument, so a paravirtual or absent KVM can be played on
        // a host that has neither condition.
        base::KvmKind kvm;
        Kind kind;
        std::string text;  // the start of the error's text
    };
    // At 3000 characters this part alone is over the limit of 2047, whatever first part the line
    // has.
    const std::string long_env(3000, 'e');
    const std::vector<Case> cases{
        // The file-system and socket devices are built: the build goes on to the payload.
        {"a file-system device without a payload",
         [](auto& r) {
             // A refusal of the device itself would give another kind. Getting MissingKernelConfig
             // with the bundle taken away shows that the device was accepted.
             r.fs_devices.push_back({.fs_id = "/dev/root"});
             r.kernel_bundle.reset();
         },
         base::KvmKind::Hardware, Kind::MissingKernelConfig, "MissingKernelConfig"},
        {"a socket device without a payload",
         [](auto& r) {
             r.vsock = VsockDeviceConfig{.vsock_id = "vsock0", .guest_cid = 3};
             r.kernel_bundle.reset();
         },
         base::KvmKind::Hardware, Kind::MissingKernelConfig, "MissingKernelConfig"},
        // The host's KVM is checked before anything is built.
        {"a socket device on a paravirtual KVM",
         [](auto& r) { r.vsock = VsockDeviceConfig{.vsock_id = "vsock0", .guest_cid = 3}; },
         base::KvmKind::Paravirtual, Kind::UnsupportedKvm, "UnsupportedKvm(this host's KVM is paravirtual"},
        {"a paravirtual KVM without a payload", [](auto& r) { r.kernel_bundle.reset(); },
         base::KvmKind::Paravirtual, Kind::UnsupportedKvm, "UnsupportedKvm(this host's KVM is paravirtual"},
        {"no payload", [](auto& r) { r.kernel_bundle.reset(); }, base::KvmKind::Hardware,
         Kind::MissingKernelConfig, "MissingKernelConfig"},
        // Memory (step 2) before the command line (step 4).
        {"no memory size and a line too long",
         [&](auto& r) {
             // Default resources do have a memory size, as the cases that get as far as the
             // command line show, so this case has to take it away.
             r.mem_size_mib.reset();
             r.kernel_cmdline_env = long_env;
         },
         base::KvmKind::Hardware, Kind::MissingMemSizeConfig, "MissingMemSizeConfig"},
        {"a payload that does not load and a line too long",
         [&](auto& r) {
             // Eight bytes into a page-aligned mapping, so the host address is off its page
             // boundary. The overlong line set next would also fail, and the expected kind shows
             // that the payload is looked at first.
             r.kernel_bundle = image.bundle(8);
             r.kernel_cmdline_env = long_env;
         },
         base::KvmKind::Hardware, Kind::InvalidKernelBundle, "InvalidKernelBundle"},
        // The command line (step 4) before KVM (step 5): the line holds 2047 characters at most.
        {"a line too long", [&](auto& r) { r.kernel_cmdline_env = long_env; }, base::KvmKind::Absent,
         Kind::KernelCmdline,
         "KernelCmdline(Command line inserting string would make command line too long)"},
        {"a line that is not printable", [](auto& r) { r.kernel_cmdline_prolog = "console=hvc0\tquiet"; },
         base::KvmKind::Absent, Kind::KernelCmdline,
         "KernelCmdline(Command line string contains non-printable ASCII character)"},
    };
    for (const auto& c : cases) {
        MicrovmResources resources;
        resources.kernel_bundle = image.bundle();
        // The change runs after the good bundle is set, so that a case can remove or replace it.
        c.change(resources);
        auto manager = event_manager::EventManager::create().value();
        auto built = build_microvm(resources, {}, manager, std::nullopt, c.kvm);
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error().kind, c.kind) << c.name << ": " << built.error().text();
        // Only the start is compared, which lets a case leave out the details that follow the kind
        // in the text.
        EXPECT_TRUE(built.error().text().starts_with(c.text)) << c.name << ": " << built.error().text();
    }
}

// With default resources and a good bundle the steps before KVM succeed, so the failure comes from
// opening the device. A host with /dev/kvm would get past that point, hence the skip.
TEST(BuildMicrovm, WithoutKvmDeviceTheKvmStepFailsAndTheShutdownDescriptorIsClosed) {
    if (kvm_present()) GTEST_SKIP() << "this host has /dev/kvm";
    const HostImage image(0x200000);
    MicrovmResources resources;
    resources.kernel_bundle = image.bundle();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    auto manager = event_manager::EventManager::create().value();
    // The write end of the pipe goes in as the shutdown descriptor. The build takes it over even
    // when it fails, so the test must not close it again.
    auto built = build_microvm(resources, {}, manager, pipe_fds[1], base::KvmKind::Absent);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(),
              "Internal(KvmContext(Error creating the Kvm object: No such file or directory (os error 2)))");
    // F_GETFD fails on a closed descriptor. Check this before opening anything else, since the
    // kernel hands out the lowest free number and would soon reuse this one.
    EXPECT_EQ(::fcntl(pipe_fds[1], F_GETFD), -1);
}

TEST(ComposeKernelCmdline, FirstPartEnvironmentAndConsoleName) {
    struct Case {
        std::string name;
        std::optional<std::string> payload_line;
        std::optional<std::string> prolog;
        // Joined to the first part with one space and otherwise kept as it is. With " A=1  B=2"
        // the result has two spaces before A=1, the separator and the part's own, and the two
        // before B=2 stay.
        std::optional<std::string> env;
        // The new name goes to the words equal to the first console= word. In "console=hvc0 a
        // console=hvc0 console=tty0" with ttyS0 both hvc0 words change and console=tty0 stays. A
        // line without such a word gains none.
        std::optional<std::string> console;
        std::string line;
    };
    const std::vector<Case> cases{
        {"the default", {}, {}, {}, {}, std::string(kDefault)},
        {"the prolog and the environment part",
         {},
         "p1 console=hvc0 init=/init.zerp",
         " A=1  B=2",
         {},
         "p1 console=hvc0 init=/init.zerp  A=1  B=2"},
        {"the payload's own line replaces the prolog",
         "console=ttyS0 root=/dev/vda",
         "prolog",
         " X",
         {},
         "console=ttyS0 root=/dev/vda  X"},
        {"hvc0 rewrites console=hvc0 to itself", {}, {}, {}, "hvc0", std::string(kDefault)},
        {"another name replaces every word like the first",
         {},
         "console=hvc0 a console=hvc0 console=tty0",
         {},
         "ttyS0",
         "console=ttyS0 a console=ttyS0 console=tty0"},
        {"the word at the end", {}, "quiet console=hvc0", {}, "hvc1", "quiet console=hvc1"},
        {"no console word", {}, "quiet", {}, "hvc1", "quiet"},
    };
    for (const auto& c : cases) {
        MicrovmResources resources;
        resources.kernel_cmdline_prolog = c.prolog;
        resources.kernel_cmdline_env = c.env;
        resources.kernel_console = c.console;
        auto line = compose_kernel_cmdline(resources, c.payload_line);
        ASSERT_TRUE(line) << c.name << ": " << line.error().text();
        EXPECT_EQ(line->as_str(), c.line) << c.name;
        // One more than the 2047 characters the line may hold, and the same for short and long
        // lines.
        EXPECT_EQ(line->capacity(), 2048u);
    }
}

// Keeps the order of the ports, so comparing the result checks their order as well as their names.
std::vector<std::string> names(const std::vector<devices::virtio::console::PortDescription>& ports) {
    std::vector<std::string> out;
    for (const auto& port : ports) out.push_back(port.name);
    return out;
}

TEST(ImplicitConsolePorts, AConsoleFileIsTheOnePortAndIsCreatedPrivateWhateverTheUmask) {
    TempDir dir;
    // The masks catch different mistakes. With 0 a wider creation mode would show in full. With
    // 0277 a file created as 0600 comes out as 0400, so the expected 0600 needs the mode to be set
    // regardless of the mask.
    for (const mode_t umask_value : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        // to_string writes the mask in decimal, so 022 gives console-18.log. A name per mask
        // matters because an existing file would keep its old mode and the creation would go
        // untested.
        const auto path = dir.path() / ("console-" + std::to_string(umask_value) + ".log");
        // The mask belongs to the whole process. It is put back straight after the call, ahead of
        // the first ASSERT, so that a failure cannot leave it changed for later tests.
        const mode_t old = ::umask(umask_value);
        Vmm vmm = make_vmm();
        auto ports = implicit_console_ports(vmm, path.string());
        ::umask(old);
        ASSERT_TRUE(ports) << ports.error().text();
        EXPECT_EQ(names(*ports), std::vector<std::string>{""});
        EXPECT_TRUE((*ports)[0].input && (*ports)[0].output && (*ports)[0].terminal);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << std::oct << umask_value;
        // No observer means that no terminal was put into raw mode: with a console file the
        // standard descriptors are left alone.
        EXPECT_EQ(vmm.exit_observers().size(), 0u);
    }
}

TEST(ImplicitConsolePorts, AnExistingConsoleFileIsTruncated) {
    TempDir dir;
    const auto path = dir.path() / "console.log";
    { std::ofstream(path) << "old guest output"; }
    Vmm vmm = make_vmm();
    auto ports = implicit_console_ports(vmm, path.string());
    ASSERT_TRUE(ports) << ports.error().text();
    // The size is read while the ports are still open and nothing has been written, so the old
    // content went when the file was opened.
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(ImplicitConsolePorts, AConsoleFileThatCannotBeOpenedFailsTheBuild) {
    TempDir dir;
    // An empty path counts as a file that was asked for, not as none. Opening it gives the same
    // ENOENT as a missing parent directory, so both share one error text.
    for (const std::string path : {std::string(), (dir.path() / "missing" / "console.log").string()}) {
        Vmm vmm = make_vmm();
        auto ports = implicit_console_ports(vmm, path);
        ASSERT_FALSE(ports) << path;
        EXPECT_EQ(ports.error().kind, Kind::OpenConsoleFile);
        EXPECT_EQ(ports.error().text(), "OpenConsoleFile(No such file or directory (os error 2))");
    }
}

// Three pipes for the standard descriptors, or a terminal where asked.
struct StandardFds {
    // Both ends of each pipe and both sides of the terminal, closed together at the end. A copy of
    // this struct would close them twice, so it is used as a local that stays in place.
    std::vector<int> owned;
    ConsoleFds fds;
    int pty_master = -1;
    int pty_slave = -1;

    // Takes exactly three entries, for descriptors 0, 1 and 2 in that order.
    explicit StandardFds(std::vector<bool> terminal) {
        for (std::size_t i = 0; i < 3; ++i) {
            int fd = -1;
            if (terminal[i]) {
                // One pseudo-terminal serves all the descriptors that ask for one, as in a shell.
                // Its attributes are therefore shared, and the tests can read them through
                // pty_slave whichever descriptor was switched.
                if (pty_slave < 0) {
                    EXPECT_EQ(::openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr), 0);
                    owned.push_back(pty_master);
                    owned.push_back(pty_slave);
                }
                fd = pty_slave;
            } else {
                int p[2];
                EXPECT_EQ(::pipe(p), 0);
                owned.push_back(p[0]);
                owned.push_back(p[1]);
                // Input gets the read end and the two outputs get the write end, so each
                // descriptor points the way it is used.
                fd = i == 0 ? p[0] : p[1];
            }
            (i == 0 ? fds.input : i == 1 ? fds.output : fds.error) = fd;
        }
    }
    ~StandardFds() {
        for (int fd : owned) ::close(fd);
    }
};

// The unnamed console port comes first in every case, followed by one named port for each
// descriptor that is not a terminal. For pipe, terminal, pipe that gives "", zerp-stdin and
// zerp-stderr.
TEST(ImplicitConsolePorts, WithoutAFileThePortsFollowWhichDescriptorsAreTerminals) {
    struct Case {
        std::string name;
        std::vector<bool> terminal;  // descriptors 0, 1, 2
        std::vector<std::string> ports;
        bool raw;
        // Whether ISIG stays on in raw mode. In these cases it does when descriptor 0 is not the
        // terminal, and it is switched off when descriptor 0 is one.
        bool keeps_signals;
    };
    const std::vector<Case> cases{
        {"no terminal",
         {false, false, false},
         {"", "zerp-stdin", "zerp-stdout", "zerp-stderr"},
         false,
         false},
        {"stdin a pipe, stdout a terminal",
         {false, true, false},
         {"", "zerp-stdin", "zerp-stderr"},
         true,
         true},
        {"all terminals", {true, true, true}, {""}, true, false},
        {"only stderr a terminal", {false, false, true}, {"", "zerp-stdin", "zerp-stdout"}, true, true},
    };
    for (const auto& c : cases) {
        StandardFds standard(c.terminal);
        termios before{};
        // Taken before the ports are made, since that call switches the terminal. Without a
        // terminal pty_slave is -1 and there is nothing to save.
        if (standard.pty_slave >= 0) ASSERT_EQ(::tcgetattr(standard.pty_slave, &before), 0);
        Vmm vmm = make_vmm();
        auto ports = implicit_console_ports(vmm, std::nullopt, standard.fds);
        ASSERT_TRUE(ports) << c.name << ": " << ports.error().text();
        EXPECT_EQ(names(*ports), c.ports) << c.name;
        EXPECT_TRUE((*ports)[0].terminal) << c.name;
        // One observer even when all three descriptors are terminals, so the raw mode is entered
        // and given back once.
        EXPECT_EQ(vmm.exit_observers().size(), c.raw ? 1u : 0u) << c.name;
        if (!c.raw) continue;
        termios raw{};
        ASSERT_EQ(::tcgetattr(standard.pty_slave, &raw), 0);
        EXPECT_EQ((raw.c_lflag & ICANON) != 0, false) << c.name;
        EXPECT_EQ((raw.c_lflag & ISIG) != 0, c.keeps_signals) << c.name;
        // The VM's exit gives the terminal its attributes back.
        for (const auto& observer : vmm.exit_observers()) observer.lock()->on_vmm_exit();
        termios after{};
        ASSERT_EQ(::tcgetattr(standard.pty_slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << c.name;
    }
}

TEST(ImplicitConsolePorts, SigintReachesTheSigintInputsEventfd) {
    StandardFds standard({false, false, false});
    Vmm vmm = make_vmm();
    auto ports = implicit_console_ports(vmm, std::nullopt, standard.fds);
    ASSERT_TRUE(ports);
    // Exactly one descriptor, so this also fails if a VM from an earlier test in the same process
    // left its eventfd in the set.
    const auto forwarded = sigint_forwarding_fds();
    ASSERT_EQ(forwarded.size(), 1u);
    // raise returns after the handler has run in this thread, so the eventfd is already written
    // when it is read below.
    ASSERT_EQ(::raise(SIGINT), 0);
    std::uint64_t value = 0;
    ASSERT_EQ(::read(forwarded[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
    EXPECT_EQ(value, 1u);
}

TEST(ForwardSignals, EachHandlerWritesItsSetAndRefusesAnotherSignal) {
    auto eventfd = utils::EventFd::create().value();
    // The forwarding lasts as long as this hold, so it must stay in scope over the raises.
    auto hold = forward_sigwinch_to(eventfd.fd());
    ASSERT_TRUE(hold);
    EXPECT_EQ(sigwinch_forwarding_fds(), std::vector<int>{eventfd.fd()});
    ASSERT_EQ(::raise(SIGWINCH), 0);
    ASSERT_EQ(::raise(SIGWINCH), 0);
    // An eventfd adds up what is written to it: two signals, each writing 1, are read as a single
    // 2.
    EXPECT_EQ(eventfd.read().value(), 2u);

    siginfo_t info{};
    info.si_signo = SIGINT;
    // The signal argument is right and only si_signo differs, so the handler has to look at the
    // siginfo too. EXPECT_EXIT runs the call in a child process, which keeps the exit with code 2
    // away from the test.
    EXPECT_EXIT(forward_sigwinch(SIGWINCH, &info, nullptr), testing::ExitedWithCode(2), "");
    EXPECT_EXIT(forward_sigwinch(SIGINT, &info, nullptr), testing::ExitedWithCode(2), "");
    // This value also serves the last block, where both calls disagree with their handler's signal
    // in the argument or the siginfo. Reaching _exit(0) there proves that both returned.
    info.si_signo = SIGWINCH;
    EXPECT_EXIT(forward_sigint(SIGINT, &info, nullptr), testing::ExitedWithCode(2), "");
    // In a process that outlives its VMs the misrouted call does nothing.
    EXPECT_EXIT(
        {
            vstate::contain_vcpu_faults();
            forward_sigint(SIGINT, &info, nullptr);
            forward_sigwinch(SIGINT, &info, nullptr);
            ::_exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// At namespace scope because a signal handler gets no pointer to a test's own data. The test sets
// it to 0 for each signal.
int forwarded_count = 0;
void earlier_handler(int) { ++forwarded_count; }

TEST(ForwardSignals, VmsOfOneProcessShareTheHandlersAndTheLastGivesThemBack) {
    struct Case {
        int signal;
        std::function<std::expected<ForwardingHold, int>(const utils::EventFd&)> join;
        std::function<std::vector<int>()> fds;
    };
    // The two join differently: SIGWINCH takes a bare descriptor, SIGINT shares ownership of an
    // EventFd. The clone refers to the same kernel counter, so reading the original sees what the
    // handler wrote through the clone.
    const Case cases[] = {
        {SIGWINCH, [](const utils::EventFd& e) { return forward_sigwinch_to(e.fd()); },
         sigwinch_forwarding_fds},
        {SIGINT,
         [](const utils::EventFd& e) {
             return forward_sigint_to(std::make_shared<const utils::EventFd>(e.try_clone().value()));
         },
         sigint_forwarding_fds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        // A recognisable handler goes in before the first VM joins. It is the disposition the
        // forwarding replaces, and the counter later shows whether it came back.
        struct sigaction earlier {};
        earlier.sa_handler = earlier_handler;
        sigemptyset(&earlier.sa_mask);
        struct sigaction saved {};
        ASSERT_EQ(::sigaction(c.signal, &earlier, &saved), 0);
        forwarded_count = 0;

        const auto first_evt = utils::EventFd::create().value();
        const auto second_evt = utils::EventFd::create().value();
        auto first = c.join(first_evt);
        auto second = c.join(second_evt);
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        EXPECT_EQ(c.fds().size(), 2u);
        // The second VM's console hears the signal while the first runs, and so does the first.
        ASSERT_EQ(::raise(c.signal), 0);
        EXPECT_EQ(first_evt.read().value(), 1u);
        EXPECT_EQ(second_evt.read().value(), 1u);

        // The first VM ends: its eventfd leaves the set, the handler stays for the second.
        first->reset();
        EXPECT_EQ(c.fds().size(), 1u);
        ASSERT_EQ(::raise(c.signal), 0);
        // Nothing was written to the first eventfd, and a read of an empty one fails here instead
        // of waiting.
        EXPECT_FALSE(first_evt.read());
        EXPECT_EQ(second_evt.read().value(), 1u);
        // Still 0 after two signals: the earlier handler is replaced, not called in addition.
        EXPECT_EQ(forwarded_count, 0);

        // The last one gives back the disposition the first replaced.
        second->reset();
        EXPECT_TRUE(c.fds().empty());
        ASSERT_EQ(::raise(c.signal), 0);
        EXPECT_EQ(forwarded_count, 1);
        ::sigaction(c.signal, &saved, nullptr);
    }
}

TEST(RawTerminalHoldTest, TheLastVmToEndGivesTheTerminalBack) {
    StandardFds standard({true, false, false});
    const int terminal = standard.pty_slave;
    termios before{};
    ASSERT_EQ(::tcgetattr(terminal, &before), 0);
    // ICANON, line by line input, is off in raw mode, so this one flag tells the two states apart.
    auto is_raw = [terminal] {
        termios now{};
        EXPECT_EQ(::tcgetattr(terminal, &now), 0);
        return (now.c_lflag & ICANON) == 0;
    };
    auto first = RawTerminalHold::enter(terminal, false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_raw());
    // A second VM on the same terminal: it must not take the raw mode for the one to give back.
    auto second = RawTerminalHold::enter(terminal, true);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->release(), 0);
    EXPECT_TRUE(is_raw());
    // If this call were counted, the number of holds would fall to zero and the terminal would
    // leave raw mode while the second VM still uses it.
    EXPECT_EQ(first->release(), 0);  // twice counts once
    EXPECT_TRUE(is_raw());
    { auto gone = std::move(*second); }  // a hold that goes without release gives back too
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal, &after), 0);
    // Equal to the attributes read before the first hold. Had the second hold saved its own,
    // already raw, state, that would be what came back.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST(EnterRawTerminalMode, ANonTerminalIsLoggedAndLeftAlone) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Vmm vmm = make_vmm();
    // A pipe is a valid descriptor without terminal attributes, while -1 is no descriptor at all.
    // The call returns nothing, so the missing observer is what shows that no raw mode was taken.
    enter_raw_terminal_mode(vmm, p[0], false);
    enter_raw_terminal_mode(vmm, -1, false);
    EXPECT_EQ(vmm.exit_observers().size(), 0u);
    ::close(p[0]);
    ::close(p[1]);
}

// The temporary root goes when the VMM ends, with what the guest left in it; one the guest had
// removed already is no error.
TEST(SharedRootRemover, RemovesTheTemporaryRootAtExit) {
    TempDir parent;
    const auto root = parent.path() / "zerp-empty-root-abcdef";
    fs::create_directories(root / "guest" / "data");
    std::ofstream(root / "guest" / "data" / "file") << "written by the guest";
    // The link leads to the parent of the root. A removal that followed it would delete the parent
    // as well, which the check on parent.path() would catch.
    fs::create_directory_symlink(parent.path(), root / "up");
    SharedRootRemover remover(root.string());
    remover.on_vmm_exit();
    // symlink_status looks at the name itself, so even a dangling link left under it would count
    // as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_TRUE(fs::is_directory(parent.path()));
    remover.on_vmm_exit();
}

// TMPDIR set for one test, given back afterwards.
class TmpdirSetting {
public:
    explicit TmpdirSetting(const std::string& value) {
        // Copied into a string at once, because the setenv that follows may invalidate the pointer
        // from getenv.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpdirSetting() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    // Empty when TMPDIR was not set at all, which differs from set to an empty value: the first is
    // undone with unsetenv, the second with setenv.
    std::optional<std::string> old_;
};

devices::virtio::vsock::Vsock make_unix_tsi_vsock() {
    return devices::virtio::vsock::Vsock::create(3, std::nullopt, std::nullopt, 3).value();
}

// What the guest leaves in its socket directory: a bound socket, a file and a link out of it.
void fill_like_a_guest(const fs::path& dir, const fs::path& outside) {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    // Zeroed, so the bytes after the copied name are already its terminator.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = (dir / "listener").string();
    // Strictly less leaves room for that terminator. sun_path is short, 108 bytes on Linux, so a
    // deep temporary directory can trip this; the ASSERT then leaves this helper, not the calling
    // test.
    ASSERT_LT(name.size(), sizeof(addr.sun_path));
    std::copy(name.begin(), name.end(), addr.sun_path);
    // Binding creates a socket node in the directory, and closing the descriptor does not remove
    // it. The clean-up therefore meets something that is neither a file nor a directory.
    EXPECT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(sock);
    std::ofstream(dir / "file") << "left by the guest";
    fs::create_directory_symlink(outside, dir / "up");
}

// With the unix bit the socket device gets a directory of this VM's own: fresh and private under
// TMPDIR, handed to the muxer, and removed with what the guest left there when the VMM ends,
// never following a link out of it.
TEST(GiveTsiUnixDir, APrivateDirectoryForTheMuxerGoneWhenTheVmmEnds) {
    TempDir tmp;
    // Declared after the TempDir, so TMPDIR is given back before the directory it names is
    // deleted.
    TmpdirSetting tmpdir(tmp.path().string());
    // With no mask in the way, the 0700 checked below has to come from the mode asked for.
    const mode_t old_mask = ::umask(0);
    Vmm vmm = make_vmm();
    auto vsock = make_unix_tsi_vsock();
    auto given = give_tsi_unix_dir(vmm, vsock);
    ::umask(old_mask);
    ASSERT_TRUE(given.has_value()) << given.error().detail;
    const fs::path dir = *given;

    EXPECT_EQ(dir.parent_path(), tmp.path());
    EXPECT_TRUE(dir.filename().string().starts_with("zerp-tsi-unix-"));
    struct stat st {};
    // lstat does not follow links, so a link to a directory would fail the next check.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto& handed = vsock.muxer().tsi_unix_dir();
    ASSERT_NE(handed, nullptr);
    EXPECT_EQ(handed->path(), dir.string());
    struct stat held {};
    ASSERT_EQ(::fstat(handed->fd(), &held), 0);
    // The same inode number shows that the descriptor held by the muxer is open on the directory
    // whose path was returned.
    EXPECT_EQ(held.st_ino, st.st_ino);

    // A second VM gets a directory of its own.
    Vmm other = make_vmm();
    auto other_vsock = make_unix_tsi_vsock();
    auto other_given = give_tsi_unix_dir(other, other_vsock);
    ASSERT_TRUE(other_given.has_value());
    EXPECT_NE(*other_given, *given);

    const fs::path outside = tmp.path() / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "kept") << "not the guest's";
    fill_like_a_guest(dir, outside);
    // Creating the directory registers one observer, and it is through this observer that the
    // directory is removed at exit.
    ASSERT_EQ(vmm.exit_observers().size(), 1u);
    for (const auto& observer : vmm.exit_observers()) observer.lock()->on_vmm_exit();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    EXPECT_TRUE(fs::exists(outside / "kept"));
    // The end of the first VM leaves the directory of the second alone, although both lie under
    // the same TMPDIR.
    EXPECT_TRUE(fs::is_directory(*other_given));
}

// A VM that never reached its end (a build failing after the device, a teardown without a clean
// stop) still leaves no directory behind: it goes with the Vmm.
TEST(GiveTsiUnixDir, TheDirectoryGoesWithTheVmmWhenTheVmNeverEnded) {
    TempDir tmp;
    TmpdirSetting tmpdir(tmp.path().string());
    // An optional lets the Vmm be destroyed in the middle of the test, while the socket device
    // that was handed the directory is still alive.
    std::optional<Vmm> vmm;
    vmm.emplace(utils::EventFd::create().value());
    auto vsock = make_unix_tsi_vsock();
    auto given = give_tsi_unix_dir(*vmm, vsock);
    ASSERT_TRUE(given.has_value()) << given.error().detail;
    // Here the link points at the directory's own parent, so a removal that followed it would take
    // the whole temporary directory along.
    fill_like_a_guest(*given, tmp.path());
    // No exit observer has been called, so the removal comes from the Vmm's destruction alone.
    vmm.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(*given)));
    EXPECT_TRUE(fs::is_directory(tmp.path()));
}

// A temporary directory that cannot hold it fails the socket device's step, and the muxer keeps
// refusing every unix address.
TEST(GiveTsiUnixDir, NoDirectoryFailsTheSocketDeviceStep) {
    TempDir tmp;
    // TMPDIR names a directory that was never created, so nothing can be made below it.
    TmpdirSetting tmpdir((tmp.path() / "missing").string());
    Vmm vmm = make_vmm();
    auto vsock = make_unix_tsi_vsock();
    auto given = give_tsi_unix_dir(vmm, vsock);
    ASSERT_FALSE(given.has_value());
    EXPECT_EQ(given.error().kind, Kind::RegisterVsockDevice);
    EXPECT_EQ(vsock.muxer().tsi_unix_dir(), nullptr);
    // The failed step registers no observer, so there is nothing to clean up when the VM ends.
    EXPECT_TRUE(vmm.exit_observers().empty());
}

}  // namespace
}  // namespace vmm::builder

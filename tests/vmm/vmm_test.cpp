// The Vmm's exit path: which exit code wins, the observers, and the end of the process (in a
// forked child, since Vmm::stop ends the process it runs in) or of the event loop; the vCPU
// threads' start and teardown over stand-in vCPUs.

#include "vmm/vmm.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/vmm_log.hpp"

namespace vmm {
namespace {

constexpr std::size_t kAreaSize = 4096;

using event_manager::EpollEvent;
using event_manager::EventSet;
using vstate::StatusChannel;
using vstate::VcpuStatus;

// A vCPU seen from the Vmm: its handle, and the status end that the vCPU thread would hold.
struct FakeVcpu {
    StatusChannel::Sender status;
    vstate::VcpuHandle handle;
};

FakeVcpu fake_vcpu() {
    auto [commands, unused_commands] = vstate::CommandChannel::create();
    auto [status, status_receiver] = StatusChannel::create();
    (void)unused_commands;
    return FakeVcpu{std::move(status),
                    vstate::VcpuHandle(std::move(commands), std::move(status_receiver), ::pthread_self())};
}

// Writes its name to a pipe when told.
class NamedObserver final : public ExitObserver {
public:
    NamedObserver(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    void on_vmm_exit() override { (void)::write(fd_, name_.data(), name_.size()); }

private:
    int fd_;
    std::string name_;
};

struct Child {
    int status = -1;
    std::string observed;
};

// Runs `body` in a child process; what its observers wrote to the pipe and how it ended.
template <typename Body>
Child in_child(Body body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(99);  // the body was to end the process itself
    }
    ::close(fds[1]);
    Child child;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0)
        child.observed.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(::waitpid(pid, &child.status, 0), pid);
    return child;
}

// Sets up a Vmm with two vCPUs in the child, lets `prepare` act, writes the exit eventfd and
// runs the event loop.
template <typename Prepare>
Child run_vmm(Prepare prepare) {
    return in_child([&](int pipe_fd) {
        auto vmm = utils::make_locked<Vmm>(utils::EventFd::create().value());
        std::vector<FakeVcpu> vcpus;
        for (int i = 0; i < 2; ++i) {
            vcpus.push_back(fake_vcpu());
            vmm.lock()->vcpus().push_back(std::move(vcpus.back().handle));
        }
        vmm.lock()->add_exit_observer(utils::make_locked<NamedObserver>(pipe_fd, "terminal,"));
        vmm.lock()->add_exit_observer(utils::make_locked<NamedObserver>(pipe_fd, "console"));
        auto manager = event_manager::EventManager::create().value();
        if (!manager.add_handler(vmm)) ::_exit(98);
        prepare(*vmm.unlocked(), vcpus);
        while (manager.run()) {
        }
        ::_exit(97);
    });
}

int exit_code(const Child& child) { return WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1; }

// The same Vmm in this process with the exit mode of a VM that returns to its caller: the event
// loop runs until the Vmm stops it. The stopped code and what the observers wrote.
struct Returned {
    std::optional<std::int32_t> code;
    std::string observed;
    std::size_t runs_after_stop = 0;
};

template <typename Prepare>
Returned run_vmm_in_process(Prepare prepare) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    Returned returned;
    {
        auto vmm = utils::make_locked<Vmm>(utils::EventFd::create().value());
        vmm.lock()->set_exit_mode(Vmm::ExitMode::EventLoop);
        std::vector<FakeVcpu> vcpus;
        for (int i = 0; i < 2; ++i) {
            vcpus.push_back(fake_vcpu());
            vmm.lock()->vcpus().push_back(std::move(vcpus.back().handle));
        }
        vmm.lock()->add_exit_observer(utils::make_locked<NamedObserver>(fds[1], "terminal,"));
        vmm.lock()->add_exit_observer(utils::make_locked<NamedObserver>(fds[1], "console"));
        auto manager = event_manager::EventManager::create().value();
        EXPECT_TRUE(manager.add_handler(vmm));
        prepare(*vmm.unlocked(), vcpus);
        while (!manager.stopped()) EXPECT_TRUE(manager.run());
        // The loop ended before anyone was told; a later write of the exit eventfd (another vCPU
        // ending) chooses nothing again.
        char none;
        EXPECT_EQ(::read(fds[0], &none, 1), -1);
        (void)vmm.lock()->exit_evt().write(1);
        returned.runs_after_stop = manager.run_with_timeout(0).value_or(0);
        returned.code = vmm.lock()->ended_code();
        if (returned.code) vmm.lock()->stop(*returned.code);
    }
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0)
        returned.observed.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::close(fds[1]);
    return returned;
}

TEST(VmmExitTest, TheExitCodeThatWins) {
    struct Case {
        const char* name;
        std::optional<std::int32_t> reported;             // by the file-system device
        std::vector<std::optional<VcpuStatus>> statuses;  // per vCPU, in index order
        int expected;
        const char* log;
        // What a VM that returns to its caller gives back, when it differs from `expected`.
        std::optional<std::int32_t> returned = std::nullopt;
    };
    const VcpuStatus exited1{VcpuStatus::Kind::Exited, 1};
    const VcpuStatus exited0{VcpuStatus::Kind::Exited, 0};
    const VcpuStatus resumed{VcpuStatus::Kind::Resumed};
    const Case cases[] = {
        {"reported code, then an i8042 reset", 3, {std::nullopt, std::nullopt}, 3, "using vmm exit code: 3"},
        {"reported code beats a failed vCPU", 3, {exited1, std::nullopt}, 3, "using vmm exit code: 3"},
        {"a vCPU failed", std::nullopt, {exited1, std::nullopt}, 1, "using vcpu exit code: 1"},
        {"i8042 reset before any vCPU ended",
         std::nullopt,
         {std::nullopt, std::nullopt},
         0,
         "using vcpu exit code: 0"},
        {"only vCPU 1 ended", std::nullopt, {std::nullopt, exited1}, 1, "using vcpu exit code: 1"},
        {"another status is passed over", std::nullopt, {resumed, exited1}, 1, "using vcpu exit code: 1"},
        {"the first exited vCPU decides", std::nullopt, {exited0, exited1}, 0, "using vcpu exit code: 0"},
        {"the low 8 bits reach the parent",
         0x1ff,
         {std::nullopt, std::nullopt},
         0xff,
         "using vmm exit code: 511",
         511},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrok::test_support::CapturedVmmLog log;
        const Child child = run_vmm([&](Vmm& vmm, std::vector<FakeVcpu>& vcpus) {
            if (c.reported) vmm.exit_code()->store(*c.reported);
            for (std::size_t i = 0; i < vcpus.size(); ++i) {
                if (c.statuses[i]) vcpus[i].status.send(*c.statuses[i]);
            }
            (void)vmm.exit_evt().write(1);
        });
        EXPECT_EQ(exit_code(child), c.expected);
        EXPECT_EQ(child.observed, "terminal,console");
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        EXPECT_TRUE(log.contains("info] vmm: Vmm is stopping.")) << log.text();

        // Returning to the caller instead: the same code (whole), the same observers, and the
        // process goes on.
        tavrok::test_support::CapturedVmmLog returned_log;
        const Returned returned = run_vmm_in_process([&](Vmm& vmm, std::vector<FakeVcpu>& vcpus) {
            if (c.reported) vmm.exit_code()->store(*c.reported);
            for (std::size_t i = 0; i < vcpus.size(); ++i) {
                if (c.statuses[i]) vcpus[i].status.send(*c.statuses[i]);
            }
            (void)vmm.exit_evt().write(1);
        });
        EXPECT_EQ(returned.code, c.returned.value_or(c.expected));
        EXPECT_EQ(returned.observed, "terminal,console");
        EXPECT_EQ(returned.runs_after_stop, 1u);
        EXPECT_TRUE(returned_log.contains(c.log)) << returned_log.text();
    }
}

TEST(VmmExitTest, AReturningVmmStopsOnce) {
    tavrok::test_support::CapturedVmmLog log;
    const Returned returned = run_vmm_in_process([](Vmm& vmm, std::vector<FakeVcpu>& vcpus) {
        vcpus[0].status.send(VcpuStatus{VcpuStatus::Kind::Exited, 1});
        (void)vmm.exit_evt().write(1);
    });
    EXPECT_EQ(returned.code, 1);
    // The second write after the stop was read and ignored: the observers heard of one end.
    EXPECT_EQ(returned.observed, "terminal,console");
    const std::string text = log.text();
    EXPECT_EQ(text.find("Vmm is stopping."), text.rfind("Vmm is stopping.")) << text;
}

TEST(VmmExitTest, SpuriousEventsAreLoggedAndIgnored) {
    tavrok::test_support::CapturedVmmLog log;
    Vmm vmm(utils::EventFd::create().value());
    auto manager = event_manager::EventManager::create().value();
    const auto fd = static_cast<std::uint64_t>(vmm.exit_evt().fd());
    vmm.process(EpollEvent(EventSet(EventSet::IN | EventSet::HANG_UP), fd), manager);
    vmm.process(EpollEvent(EventSet(EventSet::IN), fd + 100), manager);
    EXPECT_EQ(log.text().find("Vmm is stopping."), std::string::npos);
    std::size_t count = 0;
    for (auto at = log.text().find("Spurious EventManager event for handler: Vmm"); at != std::string::npos;
         at = log.text().find("Spurious EventManager event for handler: Vmm", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u);
    const auto interest = vmm.interest_list();
    ASSERT_EQ(interest.size(), 1u);
    EXPECT_EQ(interest[0].fd(), vmm.exit_evt().fd());
    EXPECT_EQ(interest[0].event_set(), EventSet(EventSet::IN));
}

TEST(VmmExitTest, ChoosingConsumesTheStatusesItLooksAt) {
    Vmm vmm(utils::EventFd::create().value());
    auto first = fake_vcpu();
    auto second = fake_vcpu();
    vmm.vcpus().push_back(std::move(first.handle));
    vmm.vcpus().push_back(std::move(second.handle));
    first.status.send(VcpuStatus{VcpuStatus::Kind::Resumed});
    first.status.send(VcpuStatus{VcpuStatus::Kind::Exited, 0});
    second.status.send(VcpuStatus{VcpuStatus::Kind::Exited, 1});
    // vCPU 0's first status is not Exited: vCPU 1 decides, and each channel gave up one status.
    EXPECT_EQ(vmm.choose_exit_code(), 1);
    EXPECT_EQ(vmm.choose_exit_code(), 0);
    EXPECT_EQ(vmm.choose_exit_code(), 0);
}

TEST(ResumeVcpusTest, EveryVcpuMustAnswerResumed) {
    auto kick = vstate::hold_kick_handler();
    ASSERT_TRUE(kick);
    struct Case {
        const char* name;
        std::optional<VcpuStatus> answer;  // none: the vCPU never answers
        bool accepted;
    };
    const Case cases[] = {
        {"resumed", VcpuStatus{VcpuStatus::Kind::Resumed}, true},
        {"paused instead", VcpuStatus{VcpuStatus::Kind::Paused}, false},
        {"no answer within 1 s", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [commands, command_end] = vstate::CommandChannel::create();
        auto [status, statuses] = StatusChannel::create();
        // The vCPU's side: takes its commands and answers the first Resume as the case says.
        std::thread vcpu([&c, commands = std::move(command_end), status = std::move(status)] {
            bool answered = false;
            while (true) {
                const auto received = commands.recv();
                if (!received.value) return;
                if (!answered && c.answer) status.send(*c.answer);
                answered = true;
            }
        });
        std::vector<vstate::VcpuHandle> handles;
        handles.emplace_back(std::move(commands), std::move(statuses), vcpu.native_handle());
        const auto resumed = resume_vcpus(handles);
        EXPECT_EQ(resumed.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(resumed.error().kind, VmmError::Kind::VcpuResume);
        }
        handles.clear();  // the vCPU thread sees its commands end
        vcpu.join();
    }
}

// A vCPU over stand-ins for KVM: /dev/null as its descriptor (KVM_RUN fails there at once, so a
// resumed vCPU ends with code 1) and an anonymous page as its run area.
struct StandIn {
    vstate::Vcpu vcpu;
    std::uint8_t* area;
};

StandIn stand_in_vcpu(std::uint8_t index, const utils::EventFd& exit_evt) {
    void* area = ::mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(area, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(area);
    return StandIn{vstate::Vcpu::from_parts(index, base::Fd(::open("/dev/null", O_RDWR | O_CLOEXEC)), bytes,
                                            kAreaSize, devices::Bus{}, exit_evt.try_clone().value()),
                   bytes};
}

// The vCPU's Vcpu is gone (its thread ended and destroyed it) once its run area is unmapped.
bool unmapped(const std::uint8_t* area) {
    unsigned char resident = 0;
    return ::mincore(const_cast<std::uint8_t*>(area), kAreaSize, &resident) != 0 && errno == ENOMEM;
}

// The signals blocked on the thread of this process named `name`; none when there is none.
std::optional<std::uint64_t> blocked_signals(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name) continue;
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    return std::nullopt;
}

TEST(VcpuThreadTest, EachThreadTakesKicksAndEndsOnTheHandlesStop) {
    struct Case {
        const char* name;
        bool resume;
    };
    const Case cases[] = {{"never resumed", false}, {"ended on its own after a resume", true}};
    auto kick = vstate::hold_kick_handler();
    ASSERT_TRUE(kick);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrok::test_support::CapturedVmmLog log;
        const auto exit_evt = utils::EventFd::create().value();
        auto [vcpu, area] = stand_in_vcpu(5, exit_evt);
        // Started from a thread that blocks the kick signal; the vCPU thread must not.
        std::optional<vstate::VcpuHandle> handle;
        std::thread starter([&, vcpu = std::move(vcpu)]() mutable {
            sigset_t kicks;
            sigemptyset(&kicks);
            sigaddset(&kicks, SIGRTMIN);
            ::pthread_sigmask(SIG_BLOCK, &kicks, nullptr);
            auto started = vstate::Vcpu::start_threaded(std::move(vcpu));
            if (started) handle.emplace(std::move(*started));
        });
        starter.join();
        ASSERT_TRUE(handle);
        const auto blocked = blocked_signals("qv_vcpu 5");
        ASSERT_TRUE(blocked);
        EXPECT_EQ(*blocked & (std::uint64_t{1} << (SIGRTMIN - 1)), 0u);
        if (c.resume) {
            ASSERT_TRUE(handle->send_event(vstate::VcpuCommand::Resume));
            EXPECT_EQ(handle->status().recv().value, VcpuStatus{VcpuStatus::Kind::Resumed});
            EXPECT_EQ(handle->status().recv().value, (VcpuStatus{VcpuStatus::Kind::Exited, 1}));
            // The eventfd is written right after the status.
            pollfd readable{exit_evt.fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&readable, 1, -1), 1);
            EXPECT_EQ(exit_evt.read().value(), 1u);
            EXPECT_TRUE(log.contains("Failure during vcpu run")) << log.text();
        }
        // The Exited (or Paused) thread still holds its vCPU; the handle's end joins it.
        EXPECT_FALSE(unmapped(area));
        handle.reset();
        EXPECT_TRUE(unmapped(area));
    }
}

TEST(StartVcpusTest, AFailureAfterAThreadRunsLeavesItToTheVmmsEnd) {
    tavrok::test_support::CapturedVmmLog log;
    const struct sigaction before = [] {
        struct sigaction now {};
        ::sigaction(SIGRTMIN, nullptr, &now);
        return now;
    }();
    std::vector<std::uint8_t*> areas;
    {
        auto vmm = utils::make_locked<Vmm>(utils::EventFd::create().value());
        std::vector<vstate::Vcpu> vcpus;
        for (std::uint8_t index = 0; index < 3; ++index) {
            auto [vcpu, area] = stand_in_vcpu(index, vmm.lock()->exit_evt());
            vcpus.push_back(std::move(vcpu));
            areas.push_back(area);
        }
        int starts = 0;
        const auto result = start_vcpus(*vmm.lock(), std::move(vcpus), [&](vstate::Vcpu vcpu) {
            if (starts++ == 1) {
                return vstate::VstateResult<vstate::VcpuHandle>(std::unexpected(
                    vstate::VstateError{.kind = vstate::VstateError::Kind::VcpuSpawn, .os_error = EAGAIN}));
            }
            return vstate::Vcpu::start_threaded(std::move(vcpu));
        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(),
                  "VcpuHandle(VcpuSpawn(Resource temporarily unavailable (os error 11)))");
        // vCPU 0 runs (paused) on its thread; vCPUs 1 and 2 never started and are gone.
        EXPECT_EQ(vmm.lock()->vcpus().size(), 1u);
        EXPECT_FALSE(unmapped(areas[0]));
        EXPECT_TRUE(unmapped(areas[1]));
        EXPECT_TRUE(unmapped(areas[2]));
    }
    // The Vmm's end stopped and joined vCPU 0 and gave the kick signal its disposition back.
    EXPECT_TRUE(unmapped(areas[0]));
    struct sigaction after {};
    ::sigaction(SIGRTMIN, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
}

}  // namespace
}  // namespace vmm

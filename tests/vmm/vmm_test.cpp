// The Vmm's exit path: which exit code wins, the observers, and the end of the process (in a
// forked child, since Vmm::stop ends the process it runs in).

#include "vmm/vmm.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/vmm_log.hpp"

namespace vmm {
namespace {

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

TEST(VmmExitTest, TheExitCodeThatWins) {
    struct Case {
        const char* name;
        std::optional<std::int32_t> reported;             // by the file-system device
        std::vector<std::optional<VcpuStatus>> statuses;  // per vCPU, in index order
        int expected;
        const char* log;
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
         "using vmm exit code: 511"},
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
    }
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
    vstate::install_kick_handler();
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

}  // namespace
}  // namespace vmm

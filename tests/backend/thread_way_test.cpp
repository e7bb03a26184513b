// The in-process way: a runner thread configures the VM through a recording double of the VMM API
// and reports once; the launch turns every early end into an error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backend/libzerp/backend.hpp"
#include "backend/libzerp/thread_instance.hpp"
#include "forwarding_zerp.hpp"
#include "recording_zerp.hpp"
#include "support.hpp"

namespace tavrok::backend::libzerp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Loop;
using testing_support::make_spec;
using testing_support::RecordingZerp;
using testing_support::TempDir;

// A double whose context offers a shutdown eventfd, which the VM "honours" by ending.
class EventfdZerp final : public libzerp::ForwardingZerp {
public:
    EventfdZerp() : ForwardingZerp(inner) {}  // bound now, called only once `inner` is built

    RecordingZerp inner;
    int eventfd = ::eventfd(0, EFD_CLOEXEC);
    ~EventfdZerp() override { ::close(eventfd); }

    std::int32_t get_shutdown_eventfd(std::int32_t) override { return eventfd; }
    // The VM runs until the eventfd is written.
    std::int32_t start_run(std::int32_t, std::int32_t* exit_code) override {
        std::uint64_t value = 0;
        (void)!::read(eventfd, &value, sizeof value);
        *exit_code = 0;
        return 0;
    }
};

class ThreadWay : public ::testing::Test {
protected:
    TempDir dir;
    Loop loop;

    Result<runtime::BackendLaunch> launch(ZerpApi& api, runtime::BackendLaunchSpec spec,
                                          std::chrono::milliseconds timeout = kStartupHandshakeTimeout) {
        return loop.run(launch_in_process(loop.pool(), api, std::move(spec), timeout));
    }
};

TEST_F(ThreadWay, HandshakeSucceedsWithANamedThreadAndStopWaitsForTheGuestsEnd) {
    RecordingZerp api;
    api.hold_vm();
    auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
    const auto id = spec.sandbox_id;
    const auto paths = spec.paths;
    auto launched = launch(api, std::move(spec));
    ASSERT_TRUE(launched) << launched.error().text();
    EXPECT_EQ(launched->bridge_socket_path, paths.bridge_socket_path);
    EXPECT_EQ(launched->guest_vsock_port, 11000u);
    // No shutdown eventfd: only the guest's power-off can end this VM.
    EXPECT_EQ(launched->instance->can_force_stop(), std::make_pair(false, true));
    EXPECT_EQ(api.first_thread_name, runner_thread_name(id).substr(0, 15));
    // The configuration file is written although the thread takes its configuration in memory.
    EXPECT_TRUE(fs::exists(paths.runner_config_path));
    EXPECT_EQ(fs::file_size(paths.runner_log_path), 0u);
    ASSERT_TRUE(api.wait_vm_running(30s));
    EXPECT_EQ(api.names().back(), "zerp_start_run");

    api.release_vm();  // the guest powers off
    auto stopped = loop.run(launched->instance->stop());
    EXPECT_TRUE(stopped) << stopped.error().text();
    EXPECT_EQ(api.names().back(), "zerp_release_ctx");
    loop.run(launched->instance->wait_ended());
    // Only the first stop does work.
    EXPECT_TRUE(loop.run(launched->instance->stop()));
}

TEST_F(ThreadWay, ThreadNameCarriesTheSandboxIdWithoutHyphens) {
    EXPECT_EQ(runner_thread_name(*host::Uuid::parse("0f8c2a6e-5d3b-4c1a-9e7f-a1b2c3d4e5f6")),
              "libzerp-0f8c2a6e5d3b4c1a9e7fa1b2c3d4e5f6");
    EXPECT_EQ(kStartupHandshakeTimeout, 5000ms);
    EXPECT_EQ(kThreadStopTimeout, 5000ms);
}

TEST_F(ThreadWay, AShutdownEventfdMakesTheInstanceForceStoppable) {
    EventfdZerp api;
    auto launched = launch(api, make_spec(dir.path(), host::IsolationMode::Compat));
    ASSERT_TRUE(launched) << launched.error().text();
    EXPECT_EQ(launched->instance->can_force_stop(), std::make_pair(true, true));
    // Stop writes the eventfd, which ends the VM, and joins the thread.
    auto stopped = loop.run(launched->instance->stop());
    EXPECT_TRUE(stopped) << stopped.error().text();
    EXPECT_EQ(api.inner.names().back(), "zerp_release_ctx");
}

TEST_F(ThreadWay, EarlyEndsBecomeTheLaunchsErrors) {
    struct Case {
        std::string name;
        std::map<std::string, std::int32_t> answers;
        std::string error;
        std::string log;
    };
    const std::vector<Case> cases{
        // The context cannot be configured: the thread's own error, also written to the log.
        {"configure",
         {{"zerp_add_vsock_port2", -17}},
         "backend failure: zerp_add_vsock_port2 failed with -17",
         "backend failure: zerp_add_vsock_port2 failed with -17\n"},
        // The report went out, then the VMM refused the context at once.
        {"enter",
         {{"zerp_start_run", -22}},
         "backend failure: zerp_start_enter failed with -22",
         "backend failure: zerp_start_enter failed with -22\n"},
        // The report went out and the VM ended at once.
        {"ended", {}, "backend failure: libzerp runner exited before guest RPC became ready", ""},
    };
    for (const auto& c : cases) {
        RecordingZerp api;
        api.answers = c.answers;
        auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
        const auto log = spec.paths.runner_log_path;
        // Keep the thread from ending before the launch has looked at the report.
        auto launched = launch(api, std::move(spec));
        if (launched) {
            // The thread may still have been running when the report arrived: then its end is
            // seen by stop.
            auto stopped = loop.run(launched->instance->stop());
            if (c.error.ends_with("ready")) {
                EXPECT_TRUE(stopped) << c.name;
            } else {
                ASSERT_FALSE(stopped) << c.name;
                EXPECT_EQ(stopped.error().text(), c.error) << c.name;
            }
        } else {
            EXPECT_EQ(launched.error().text(), c.error) << c.name;
        }
        EXPECT_EQ(testing_support::read_file(log.string()), c.log) << c.name;
    }
}

std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST_F(ThreadWay, AThreadThatReportsAndEndsAtOnceLeavesNoDescriptorBehind) {
    EventfdZerp api;
    std::uint64_t one = 1;
    ASSERT_EQ(::write(api.eventfd, &one, sizeof one), 8);  // the VM ends as soon as it runs
    const auto before = open_descriptor_count();
    auto launched = launch(api, make_spec(dir.path(), host::IsolationMode::Compat));
    // Either the launch saw the thread already ended, or the thread ended right after.
    if (!launched) {
        EXPECT_EQ(launched.error().text(),
                  "backend failure: libzerp runner exited before guest RPC became ready");
    } else {
        EXPECT_TRUE(loop.run(launched->instance->stop()));
        launched->instance.reset();
    }
    // The duplicated shutdown eventfd that was reported is closed either way, by a thread that may
    // still be ending when the launch has answered: wait for the count to settle (a leak stays).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_descriptor_count() != before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(ThreadWay, NoReportWithinTheTimeoutIsATimeout) {
    // A configuration that blocks: the double's first call waits until released.
    class SlowZerp final : public libzerp::ZerpApi {
    public:
        RecordingZerp inner;
        std::mutex mutex;
        std::condition_variable changed;
        bool go = false;
        std::int32_t init_log(int, std::uint32_t, std::uint32_t, std::uint32_t) override {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return go; });
            return -22;
        }
        std::int32_t create_ctx() override { return 0; }
        std::int32_t release_ctx(std::int32_t) override { return 0; }
        std::int32_t set_vm_config(std::int32_t, std::uint8_t, std::uint32_t) override { return 0; }
        std::int32_t set_console_output(std::int32_t, const char*) override { return 0; }
        std::int32_t set_kernel_console(std::int32_t, const char*) override { return 0; }
        std::int32_t disable_implicit_vsock(std::int32_t) override { return 0; }
        std::int32_t set_firmware(std::int32_t, const char*) override { return 0; }
        std::int32_t set_kernel(std::int32_t, const char*, std::uint32_t, const char*, const char*) override {
            return 0;
        }
        std::int32_t add_disk3(std::int32_t, const char*, const char*, std::uint32_t, bool, bool,
                               std::uint32_t) override {
            return 0;
        }
        std::int32_t set_root_disk_remount(std::int32_t, const char*, const char*, const char*) override {
            return 0;
        }
        std::int32_t set_workdir(std::int32_t, const char*) override { return 0; }
        std::int32_t set_exec(std::int32_t, const char*, const char* const*, const char* const*) override {
            return 0;
        }
        std::int32_t add_vsock(std::int32_t, std::uint32_t) override { return 0; }
        std::int32_t add_vsock_port2(std::int32_t, std::uint32_t, const char*, bool) override { return 0; }
        std::int32_t get_shutdown_eventfd(std::int32_t) override { return -22; }
        std::int32_t start_enter(std::int32_t) override { return -22; }
        std::int32_t start_run(std::int32_t, std::int32_t*) override { return -22; }
    };
    SlowZerp api;
    auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
    const auto log = spec.paths.runner_log_path;
    const auto started = std::chrono::steady_clock::now();
    auto launched = launch(api, std::move(spec), 200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().kind(), host::HostError::Kind::Timeout);
    EXPECT_EQ(launched.error().text(), "timeout: timed out waiting for libzerp startup handshake");
    // The detached thread goes on and ends by itself once its VMM answers.
    {
        std::lock_guard lock(api.mutex);
        api.go = true;
    }
    api.changed.notify_all();
    ASSERT_TRUE(testing_support::wait_for_file(log));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (testing_support::read_file(log.string()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(testing_support::read_file(log.string()), "backend failure: zerp_init_log failed with -22\n");
}

TEST_F(ThreadWay, ACgroupParentIsRefusedBeforeAnyFileIsTouched) {
    RecordingZerp api;
    auto spec = make_spec(dir.path(), host::IsolationMode::Compat);
    spec.cgroup_parent = dir.path() / "cgroup";
    const auto paths = spec.paths;
    { std::ofstream(paths.bridge_socket_path) << "stale"; }
    auto launched = launch(api, std::move(spec));
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text(),
              "invalid configuration: cgroup_parent is not supported by the in-process libzerp backend");
    EXPECT_TRUE(fs::exists(paths.bridge_socket_path));
    EXPECT_FALSE(fs::exists(paths.runner_config_path));
    EXPECT_FALSE(fs::exists(paths.runner_log_path));
    EXPECT_TRUE(api.calls().empty());
}

TEST_F(ThreadWay, StopOfAThreadWhoseGuestNeverEndsTimesOutAndLeavesItRunning) {
    RecordingZerp api;
    api.hold_vm();
    auto launched = launch(api, make_spec(dir.path(), host::IsolationMode::Compat));
    ASSERT_TRUE(launched) << launched.error().text();
    auto stopped = loop.run(launched->instance->stop());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "timeout: timed out waiting for libzerp runner thread shutdown");
    // A later stop succeeds at once while the thread still runs: it does not wait out the stop
    // time-out again.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(loop.run(launched->instance->stop()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kThreadStopTimeout);
    // The guest powers off at last; the thread ends by itself (and stops using the double).
    api.release_vm();
    loop.run(launched->instance->wait_ended());
    EXPECT_EQ(api.names().back(), "zerp_release_ctx");
}

}  // namespace
}  // namespace tavrok::backend::libzerp

namespace tavrok::backend::libzerp {
namespace {

using namespace std::chrono_literals;
using testing_support::Loop;

// A runner thread that has already ended, handed to an instance as the launch would.
struct EndedThread {
    Loop loop;
    int eventfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::shared_ptr<runtime::BackendInstance> instance;

    explicit EndedThread(std::function<Result<void>()> body, bool with_eventfd) {
        auto thread = spawn_runner_thread("libzerp-test", std::move(body));
        EXPECT_TRUE(thread);
        EXPECT_TRUE(thread->state->wait_for(30s));
        const int handed = with_eventfd ? ::fcntl(eventfd, F_DUPFD_CLOEXEC, 0) : -1;
        auto runner = share_runner_thread(loop.io().get_executor(), std::move(*thread), handed);
        instance = std::make_shared<LibzerpThreadInstance>(loop.pool(), std::move(runner));
    }
    ~EndedThread() { ::close(eventfd); }
};

TEST(ThreadInstance, StopOfAnEndedThreadReturnsItsOwnResultAndWritesNothing) {
    struct Case {
        std::string name;
        std::function<Result<void>()> body;
        bool with_eventfd;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {"success", [] { return Result<void>{}; }, true, std::nullopt},
        {"entry failed",
         [] {
             return Result<void>(
                 std::unexpected(host::backend_failure_error("zerp_start_enter failed with -22")));
         },
         true, "backend failure: zerp_start_enter failed with -22"},
        {"panicked", []() -> Result<void> { throw std::runtime_error("boom"); }, false,
         "backend failure: libzerp runner thread panicked"},
    };
    for (const auto& c : cases) {
        EndedThread ended(c.body, c.with_eventfd);
        EXPECT_EQ(ended.instance->can_force_stop(), std::make_pair(c.with_eventfd, true)) << c.name;
        const auto before = open_descriptor_count();
        auto stopped = ended.loop.run(ended.instance->stop());
        if (c.error) {
            ASSERT_FALSE(stopped) << c.name;
            EXPECT_EQ(stopped.error().text(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(stopped) << c.name;
        }
        // Nothing was written to the eventfd of a thread that had ended, and the daemon's
        // duplicate is closed.
        std::uint64_t value = 0;
        EXPECT_EQ(::read(ended.eventfd, &value, sizeof value), -1) << c.name;
        EXPECT_EQ(open_descriptor_count(), before - (c.with_eventfd ? 1 : 0)) << c.name;
        ended.loop.run(ended.instance->wait_ended());
        EXPECT_TRUE(ended.loop.run(ended.instance->stop())) << c.name;
    }
}

TEST(StartupChannelTest, OneReportAtMostAndNoneAfterTheLaunchGaveUp) {
    {
        auto channel = std::make_shared<StartupChannel>();
        StartupChannel::Sender sender(channel);
        EXPECT_TRUE(sender.send(-1));
        EXPECT_FALSE(sender.send(5));  // the one slot is taken
        auto received = channel->receive(1s);
        EXPECT_EQ(received.outcome, StartupChannel::Outcome::Report);
        ASSERT_TRUE(received.report && *received.report);
        EXPECT_EQ(**received.report, -1);
    }
    {
        auto channel = std::make_shared<StartupChannel>();
        auto sender = std::make_unique<StartupChannel::Sender>(channel);
        EXPECT_EQ(channel->receive(20ms).outcome, StartupChannel::Outcome::TimedOut);
        sender.reset();
        EXPECT_EQ(channel->receive(1s).outcome, StartupChannel::Outcome::Closed);
    }
    {
        auto channel = std::make_shared<StartupChannel>();
        StartupChannel::Sender sender(channel);
        channel->close_receiver();
        EXPECT_FALSE(sender.send(-1));
    }
}

}  // namespace
}  // namespace tavrok::backend::libzerp

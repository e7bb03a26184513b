// The runtime with the real libzerp launcher: this executable's name begins with "tavrok-", so in
// compat mode the launcher starts a runner process, and TAVROK_HOST_BINARY makes that process the
// fake runner.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "backend/libzerp/backend.hpp"
#include "runtime/runtime_service.hpp"
#include "runtime_support.hpp"

namespace tavrok::runtime {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Runs a SandboxRuntime over the real backend, with the state directory inside a fresh temporary
// one. What the runner should do is passed through this process's environment, so a test must
// change those variables before it launches.
class LibzerpRuntimeTest : public ::testing::Test {
protected:
    // TAVROK_FAKE_GUEST is cleared as well as the other two being set, so a script left in the
    // environment cannot steer a test that expects the plain guest.
    LibzerpRuntimeTest() {
        ::setenv("TAVROK_HOST_BINARY", TAVROK_FAKE_RUNNER_PATH, 1);
        ::setenv("TAVROK_FAKE_WORKSPACE", (temp.path() / "guest-workspace").c_str(), 1);
        ::unsetenv("TAVROK_FAKE_GUEST");
        config.state_dir = temp.path() / "state";
        config.guest.kernel_image = temp.path() / "kernel";
        config.guest.rootfs_image = temp.path() / "rootfs";
        config.guest.boot_timeout = 30s;  // a hang bound for launches that succeed; failing ones set less
    }
    // The variables belong to the whole process and would otherwise still be set for the tests
    // that run after this one.
    ~LibzerpRuntimeTest() override {
        ::unsetenv("TAVROK_HOST_BINARY");
        ::unsetenv("TAVROK_FAKE_WORKSPACE");
        ::unsetenv("TAVROK_FAKE_GUEST");
    }
    std::shared_ptr<SandboxRuntime> make_runtime() {
        return SandboxRuntime::create(config, workspace::WorkspaceStore(config.state_dir, 64),
                                      std::make_shared<backend::libzerp::LibzerpBackend>(loop.pool()),
                                      registry, loop.pool());
    }
    SandboxLaunchRequest request() {
        SandboxLaunchRequest request;
        request.limits = SandboxLimits{1, 128, 32, false, std::nullopt};
        request.workspace_id = "ws-libzerp";
        return request;
    }

    // Members are destroyed in reverse order, so the registry goes before the loop and the loop
    // before the temporary directory.
    TempDir temp;
    Loop loop;
    config::DaemonConfig config;
    std::shared_ptr<RuntimeRegistry> registry = RuntimeRegistry::create();
};

// Disabled: the launcher refuses the world-writable /tmp that holds the bridge sockets.
TEST_F(LibzerpRuntimeTest, LaunchExecCheckpointAndDestroy) {
    auto runtime = make_runtime();
    auto summary = loop.run(runtime->launch(request()));
    ASSERT_TRUE(summary) << summary.error().text();
    const auto paths = sandbox_paths_for(config.state_dir, summary->sandbox_id);
    // Launch leaves the runner's settings in a file under the run root. Reading it back shows that
    // the socket and the disk image given to the runner are the ones the path rules predict.
    auto written = host::load_runner_config(paths.runner_config_path);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->vsock_socket, paths.bridge_socket_path);
    EXPECT_EQ(written->workspace_image, config.state_dir / "workspaces" / "ws-libzerp" / "workspace.raw");

    // No cwd is set, yet the checkpoint below expects made.txt at the top of the workspace, so the
    // guest has to run the command there.
    guest_rpc::GuestExecRequest exec;
    exec.program = "/bin/sh";
    exec.args = {"-c", "echo made > made.txt; echo done"};
    auto stream = loop.run(runtime->exec(summary->sandbox_id, exec));
    ASSERT_TRUE(stream);
    // The stream is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, while captures would live in the lambda object.
    auto collect = [](ExecEventStream stream) -> Task<std::string> {
        std::string out;
        while (auto event = co_await stream.recv())
            if (auto* output = std::get_if<exec_event::Output>(&*event))
                out += std::string(output->data.begin(), output->data.end());
        co_return out;
    };
    EXPECT_EQ(loop.run(collect(std::move(*stream))), "done\n");

    auto checkpoint = loop.run(runtime->checkpoint(summary->sandbox_id, std::string("one"), {}));
    ASSERT_TRUE(checkpoint) << checkpoint.error().text();
    ASSERT_EQ(checkpoint->changes.size(), 1u);
    EXPECT_EQ(checkpoint->changes[0].path, "made.txt");

    auto destroyed = loop.run(runtime->destroy(summary->sandbox_id));
    ASSERT_TRUE(destroyed) << destroyed.error().text();
    // Destroy reports the changes since launch, not since the last checkpoint. Nothing was written
    // in between, so the list is the same.
    EXPECT_EQ(destroyed->changes, checkpoint->changes);
    EXPECT_FALSE(registry->workspace_attached("ws-libzerp"));
    EXPECT_NE(read_file(paths.runner_log_path).find("guest powered off"), std::string::npos);
}

// The scripted text after "exit-early=" must come back word for word at the end of the launch
// error.
TEST_F(LibzerpRuntimeTest, RunnerThatDiesEarlyIsExplainedAndTheWorkspaceFreed) {
    ::setenv("TAVROK_FAKE_GUEST", "exit-early=zerp_start_enter failed with -22", 1);
    // A hang bound: the runner's early exit ends the wait long before it.
    config.guest.boot_timeout = 30s;
    auto runtime = make_runtime();
    auto launched = loop.run(runtime->launch(request()));
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text(),
              "backend failure: guest connect failed: zerp_start_enter failed with -22");
    EXPECT_FALSE(registry->workspace_attached("ws-libzerp"));
}

}  // namespace
}  // namespace tavrok::runtime

/*
 * Checks the registry's bookkeeping without any runner process, then the path layout computed for
 * a sandbox. The fixture builds entries from a connected socket pair and a backend instance that
 * does nothing, so they can be inserted and removed freely. A workspace counts as attached from
 * its reservation until it is released, across the insertion and removal of its sandbox.
 */
#include "runtime/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>

#include "runtime_support.hpp"

namespace tavrok::runtime {
namespace {

using namespace testing_support;

// Fills the instance slot of an entry with no process behind it: stop reports success and
// wait_ended finishes at once.
class NeverStopped final : public BackendInstance {
public:
    Task<Result<void>> stop() override { co_return Result<void>{}; }
    std::pair<bool, bool> can_force_stop() const override { return {true, true}; }
    Task<void> wait_ended() override { co_return; }
};

class RegistryTest : public ::testing::Test {
protected:
    std::shared_ptr<ActiveSandbox> entry(Uuid id, std::string workspace_id, std::uint64_t started_at_ms) {
        guest_rpc::BridgeStream ours(loop.io());
        guest_rpc::BridgeStream theirs(loop.io());
        asio::local::connect_pair(ours, theirs);
        // The far end has to outlive this function. If it were closed here, the client would find
        // its connection ended.
        peers.push_back(std::move(theirs));
        SandboxSummary summary;
        summary.sandbox_id = id;
        summary.workspace_id = workspace_id;
        summary.started_at_ms = started_at_ms;
        return std::make_shared<ActiveSandbox>(summary, host::SnapshotMap{}, sandbox_paths_for("/state", id),
                                               workspace_id, "/image", std::make_shared<NeverStopped>(),
                                               guest_rpc::GuestRpcClient::create(std::move(ours)));
    }

    Loop loop;
    // Declared after the loop, so the sockets are destroyed before the I/O context they refer to.
    std::vector<guest_rpc::BridgeStream> peers;
    RuntimeRegistry registry;
};

TEST_F(RegistryTest, LookupAndWorkspaceAttachment) {
    const Uuid id = Uuid::new_v4();
    auto missing = registry.active_sandbox(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "invalid configuration: unknown active sandbox " + id.hyphenated());

    EXPECT_TRUE(registry.reserve_workspace("ws"));
    EXPECT_TRUE(registry.workspace_attached("ws"));
    EXPECT_FALSE(registry.reserve_workspace("ws"));
    registry.insert_active(entry(id, "ws", 5));
    EXPECT_TRUE(registry.workspace_attached("ws"));
    EXPECT_FALSE(registry.workspace_attached("ws2"));
    ASSERT_TRUE(registry.active_sandbox(id));

    // Removal hands back the entry but leaves the workspace attached, so no other sandbox can take
    // it until release_workspace is called. A second removal of the same id finds nothing.
    auto removed = registry.remove_active_keeping_workspace(id);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(registry.active_sandbox(id));
    EXPECT_TRUE(registry.workspace_attached("ws"));
    registry.release_workspace("ws");
    EXPECT_FALSE(registry.workspace_attached("ws"));
    EXPECT_FALSE(registry.remove_active_keeping_workspace(id));
}

TEST_F(RegistryTest, ListOrdersByStartThenIdAndIncludesDestroyedOnRequest) {
    EXPECT_TRUE(registry.list(false).empty());
    EXPECT_TRUE(registry.list(true).empty());
    auto low = *Uuid::parse("00000000-0000-4000-8000-000000000001");
    auto high = *Uuid::parse("ffffffff-0000-4000-8000-000000000001");
    auto early = *Uuid::parse("88888888-0000-4000-8000-000000000001");
    // The higher id goes in first and both start at 100, so low before high can only come from the
    // id. The stopped one has an id between them but starts at 50, so its first place comes from
    // the time.
    registry.insert_active(entry(high, "a", 100));
    registry.insert_active(entry(low, "b", 100));
    SandboxSummary stopped;
    stopped.sandbox_id = early;
    stopped.started_at_ms = 50;
    stopped.state = SandboxState::Stopped;
    registry.record_destroyed(early, DestroyedSandbox{stopped, {}});

    std::vector<Uuid> ids;
    for (const auto& summary : registry.list(true)) ids.push_back(summary.sandbox_id);
    EXPECT_EQ(ids, (std::vector<Uuid>{early, low, high}));
    EXPECT_EQ(registry.list(false).size(), 2u);
    EXPECT_TRUE(registry.find_destroyed(early));
    EXPECT_FALSE(registry.active_sandbox(early));
}

TEST_F(RegistryTest, RecycledPathsKeepOnlyTheNewestWithinTheLimit) {
    const auto first = sandbox_paths_for("/state", Uuid::new_v4());
    const auto second = sandbox_paths_for("/state", Uuid::new_v4());
    // The limit comes with each call: with 1, adding the second drops the first, the older one. A
    // limit of 0 keeps nothing, and with 2 both stay and the newest is taken first.
    registry.recycle_paths(first, 1);
    registry.recycle_paths(second, 1);
    EXPECT_EQ(registry.recycled_paths(), std::vector<SandboxPaths>{second});
    EXPECT_EQ(registry.take_recycled_paths(), second);
    EXPECT_FALSE(registry.take_recycled_paths());

    registry.recycle_paths(first, 0);
    EXPECT_TRUE(registry.recycled_paths().empty());
    registry.recycle_paths(first, 2);
    registry.recycle_paths(second, 2);
    EXPECT_EQ(registry.take_recycled_paths(), second);
    EXPECT_EQ(registry.take_recycled_paths(), first);
}

TEST(SandboxPathsTest, LayoutUnderTheStateDirectory) {
    const auto id = *Uuid::parse("0123456789abcdef0123456789abcdef");
    const auto paths = sandbox_paths_for("/var/state", id);
    EXPECT_EQ(paths.run_root, "/var/state/runs/01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(paths.runtime_dir, paths.run_root / "runtime");
    // The bridge socket stays inside the daemon's 0700 run root ...
    EXPECT_EQ(paths.bridge_socket_path, paths.run_root / "bridge.sock");
    // ... unless that path is too long for a socket address.
    const auto deep = sandbox_paths_for("/var/" + std::string(80, 's'), id);
    // The usual path would have 85 + 6 + 36 + 12 = 139 characters, more than the 108 bytes Linux
    // has for a socket path. The fallback has 53, with the id written without dashes.
    EXPECT_EQ(deep.bridge_socket_path, "/run/tavrok/asb-0123456789abcdef0123456789abcdef.sock");
    EXPECT_EQ(paths.runner_config_path, paths.run_root / "libzerp-runner.json");
    EXPECT_EQ(paths.runner_log_path, paths.run_root / "libzerp-runner.log");
    EXPECT_EQ(paths.guest_console_log_path, paths.run_root / "guest-console.log");
}

}  // namespace
}  // namespace tavrok::runtime

// The reaper's delay, driven with explicit instants.

#include "devices/virtio/vsock/reaper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace devices::virtio::vsock {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// Checks when released proxy ids leave the shared map, without waiting for real time. Ids are
// released to a ProxyReaper at chosen instants, a pass removes those that are due, and the map is
// then searched for them. The first test calls release and reap itself; the second lets run() do
// both on a thread, fed by a channel and a scripted clock. The proxies are inert, as only their
// ids matter.
class Dummy final : public Proxy {
public:
    explicit Dummy(std::uint64_t id) : id_(id) {}
    int fd() const override { return -1; }
    std::uint64_t id() const override { return id_; }
    ProxyStatus status() const override { return ProxyStatus::Connected; }
    ProxyUpdate process_event(EventSet) override { return {}; }

private:
    std::uint64_t id_;
};

SharedProxyMap map_with(std::initializer_list<std::uint64_t> ids) {
    auto map = std::make_shared<ProxyMap>();
    for (auto id : ids) map->proxies[id] = std::make_shared<ProxyCell>(std::make_unique<Dummy>(id));
    return map;
}

// Takes the map's lock as a reader because the reaper may be removing entries on its own thread.
// The lock is gone on return, so true may already be out of date.
bool present(const SharedProxyMap& map, std::uint64_t id) {
    std::shared_lock lock(map->lock);
    return map->find(id) != nullptr;
}

// The delay counts from the latest release. In the second case id 1 is released at 0 and 3000 ms,
// so it is due at 8000 ms, and the pass at 5000 ms answers a wait of 3000 ms. The limit is
// inclusive: at 4999 ms the id stays, at 5000 ms it goes.
TEST(ProxyReaperTest, IdsLeaveTheMapFiveSecondsAfterTheirLastRelease) {
    const Instant t{};
    struct Step {
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> release;  // else a pass
        // Looked at only after a pass; release steps leave it empty and are not checked.
        std::vector<std::uint64_t> present_after;
        // No value means that no released id is left to wait for. Ids that were never released,
        // such as 2 and 3 in the first case, do not count.
        std::optional<std::chrono::milliseconds> wait;  // the wait a pass answers
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"one id", {{0ms, 1, {}, {}}, {4999ms, {}, {1, 2, 3}, 1ms}, {5000ms, {}, {2, 3}, std::nullopt}}},
        {"released twice, three seconds apart",
         {{0ms, 1, {}, {}},
          {3000ms, 1, {}, {}},
          {5000ms, {}, {1, 2, 3}, 3000ms},
          {8000ms, {}, {2, 3}, std::nullopt}}},
        {"three ids, a second apart, each due in its own pass",
         {{0ms, 1, {}, {}},
          {1000ms, 2, {}, {}},
          {2000ms, 3, {}, {}},
          {5000ms, {}, {2, 3}, 1000ms},
          {6000ms, {}, {3}, 1000ms},
          {7000ms, {}, {}, std::nullopt}}},
        // Released in the very tick of the pass: age zero, and still waited for.
        {"released in the same tick as the pass", {{0ms, 1, {}, {}}, {0ms, {}, {1, 2, 3}, 5000ms}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto map = map_with({1, 2, 3});
        ProxyReaper reaper(map);
        for (const auto& step : c.steps) {
            if (step.release) {
                reaper.release(*step.release, t + step.at);
                continue;
            }
            const auto wait = reaper.reap(t + step.at);
            ASSERT_EQ(wait.has_value(), step.wait.has_value()) << step.at.count();
            if (wait) {
                EXPECT_EQ(*wait, std::chrono::nanoseconds(*step.wait));
            }
            // Looks for all three ids after each pass, so removing one too early or removing the
            // wrong one fails as well.
            for (std::uint64_t id : {1, 2, 3}) {
                const bool expected = std::find(step.present_after.begin(), step.present_after.end(), id) !=
                                      step.present_after.end();
                EXPECT_EQ(present(map, id), expected) << "id " << id << " at " << step.at.count();
            }
        }
    }
}

TEST(ProxyReaperTest, ThreadRemovesDueIdsAndEndsWithTheSender) {
    auto map = map_with({1, 2});
    // The thread reads the clock for a pass, then for each id it receives: the first pass and
    // the release of id 1 see 0 s, everything after 5 s, so the next pass finds 1 due.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // fetch_add returns the count before the addition, so calls 0 and 1 read 0 s and every later
    // one 5 s.
    const ReaperClock clock = [calls] { return Instant{} + (calls->fetch_add(1) < 2 ? 0s : 5s); };
    auto [sender, receiver] = vmm::utils::Channel<std::uint64_t>::create();
    // Map and clock are captured by reference, so the thread has to be joined before they go out
    // of scope; the receiver is moved into the thread.
    std::thread thread([&, ids = std::move(receiver)] { ProxyReaper(map).run(ids, clock); });
    ASSERT_TRUE(sender.send(1));
    // Real time, only to keep the test from spinning forever if the id is never removed.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (present(map, 1) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(present(map, 1));
    EXPECT_TRUE(present(map, 2));
    // Assigning an empty sender drops the old one and so closes the channel, which lets run()
    // return. It has to come before the join, which would otherwise wait for a thread still
    // expecting ids.
    sender = vmm::utils::Channel<std::uint64_t>::Sender{};
    thread.join();
    // Ending the reaper does not clear the map: an id that was never released stays.
    EXPECT_TRUE(present(map, 2));
}

}  // namespace
}  // namespace devices::virtio::vsock

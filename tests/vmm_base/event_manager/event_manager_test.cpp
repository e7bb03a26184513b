// The epoll dispatcher: registration rules, dispatch order and skipping, signals, batches.

#include "vmm_base/event_manager/event_manager.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vmm_base/utils/eventfd.hpp"

namespace vmm::event_manager {
namespace {

using utils::EventFd;
using Kind = EventManagerError::Kind;

// Counts its events per descriptor; runs `on_event` for each.
class Counting final : public EventHandler {
public:
    // Reported by interest_list() only, so a test that calls register_fd() itself can leave this
    // empty.
    std::vector<int> fds;
    std::vector<int> seen;
    std::function<void(const EpollEvent&, EventManager&)> on_event;

    // The descriptor is recorded before the callback runs, so `seen` has the event even when the
    // callback changes the manager's registrations.
    void process(const EpollEvent& event, EventManager& manager) override {
        seen.push_back(event.fd());
        if (on_event) on_event(event, manager);
    }
    std::vector<EpollEvent> interest_list() const override {
        std::vector<EpollEvent> events;
        // The descriptor number travels in the event's data word, and process() gets it back
        // through fd(). An event built with other data would be counted under the wrong number.
        for (int fd : fds) events.emplace_back(EventSet(EventSet::IN), static_cast<std::uint64_t>(fd));
        return events;
    }
};

// Builds the same event as interest_list() does, for direct calls of register_fd(). There is no
// EDGE_TRIGGERED, so a descriptor that stays readable is reported again by the next wait. For -1
// the cast sets all 64 bits, and the low 32 still read back as -1.
EpollEvent in_event(int fd) { return EpollEvent(EventSet(EventSet::IN), static_cast<std::uint64_t>(fd)); }

TEST(EventSetTest, DebugText) {
    // The names come out in a fixed order, whatever order the flags were combined in.
    EXPECT_EQ(EventSet(EventSet::EDGE_TRIGGERED | EventSet::IN).debug_text(), "IN | EDGE_TRIGGERED");
    EXPECT_EQ(EventSet().debug_text(), "(empty)");
    EXPECT_EQ(EventSet(EventSet::HANG_UP | EventSet::ERROR | EventSet::OUT).debug_text(),
              "OUT | ERROR | HANG_UP");
    // Bits without a name are gathered into one hexadecimal number at the end: 0x800 | 0x400 gives
    // 0xc00.
    EXPECT_EQ(EventSet(EventSet::EXCLUSIVE | 0x800 | 0x400).debug_text(), "EXCLUSIVE | 0xc00");
    EXPECT_EQ(EventSet(0x800).debug_text(), "0x800");
}

TEST(EventSetTest, RecordLayoutAndUnknownBits) {
    // The upper half of the data word is filled on purpose: fd() must take the low 32 bits alone
    // and give 7, while `data` keeps all 64.
    const EpollEvent event(EventSet(EventSet::IN | EventSet::READ_HANG_UP), 0xffffffff00000007ULL);
    EXPECT_EQ(event.fd(), 7);
    EXPECT_EQ(event.data, 0xffffffff00000007ULL);
    EXPECT_EQ(event.event_set(), EventSet(EPOLLIN | EPOLLRDHUP));
    EpollEvent unknown;
    unknown.events = 0x800;
    // Debug text tolerates unknown bits, but turning a record's raw bits into an EventSet ends the
    // process. The death test runs the statement in a child process and matches the message there.
    EXPECT_DEATH(unknown.event_set(), "Unknown epoll event bits: 0x800");
}

TEST(EventManagerTest, ErrorTexts) {
    EXPECT_EQ((EventManagerError{.kind = Kind::AlreadyExists, .fd = 9}).text(),
              "A handler for the specified pollable 9 already exists.");
    EXPECT_EQ((EventManagerError{.kind = Kind::NotFound, .fd = 4}).text(),
              "A handler for the specified pollable 4 was not found.");
    EXPECT_EQ((EventManagerError{.kind = Kind::Poll, .os_error = EBADF}).text(),
              "Error during epoll call: Bad file descriptor (os error 9)");
    EXPECT_EQ((EventManagerError{.kind = Kind::EpollCreate, .os_error = EMFILE}).text(),
              "Unable to create epoll fd: Too many open files (os error 24)");
}

TEST(EventManagerTest, SecondRegistrationIsRefusedAndTheFirstKeepsItsEvents) {
    auto manager = EventManager::create().value();
    const EventFd evt = EventFd::create().value();
    auto first = utils::make_locked<Counting>();
    auto second = utils::make_locked<Counting>();
    ASSERT_TRUE(manager.register_fd(evt.fd(), in_event(evt.fd()), first));
    // Same descriptor, different handler: the call must fail and leave the first entry in place,
    // which the dispatch below then shows.
    const auto again = manager.register_fd(evt.fd(), in_event(evt.fd()), second);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::AlreadyExists);
    EXPECT_EQ(again.error().fd, evt.fd());

    ASSERT_TRUE(evt.write(1));
    // The read takes the counter back to zero. Without it the level-triggered descriptor would
    // stay ready, and the zero time-out wait at the end would return 1 instead of 0.
    first.unlocked()->on_event = [&](const EpollEvent&, EventManager&) { (void)evt.read(); };
    EXPECT_EQ(manager.run_with_timeout(10000).value(), 1u);
    EXPECT_EQ(first.unlocked()->seen, std::vector<int>{evt.fd()});
    EXPECT_TRUE(second.unlocked()->seen.empty());
    EXPECT_TRUE(manager.handler_for(evt.fd()).value().same_object(first));
    // Nothing is ready: a zero time-out returns at once with no event.
    EXPECT_EQ(manager.run_with_timeout(0).value(), 0u);
}

TEST(EventManagerTest, RegistrationOfABadDescriptorRecordsNothing) {
    auto manager = EventManager::create().value();
    auto handler = utils::make_locked<Counting>();
    // The kernel refuses -1, so the failure comes from the epoll call and not from the handler
    // table. The lookup that follows shows that no entry was left behind for it.
    const auto refused = manager.register_fd(-1, in_event(-1), handler);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Poll);
    EXPECT_EQ(manager.handler_for(-1).error().kind, Kind::NotFound);
}

TEST(EventManagerTest, UnregisteredDescriptorsGetNoEventsEvenWhenTheDeletionFails) {
    auto manager = EventManager::create().value();
    auto handler = utils::make_locked<Counting>();
    EXPECT_EQ(manager.unregister(1234).error().kind, Kind::NotFound);
    EXPECT_EQ(manager.unregister(1234).error().fd, 1234);

    // The watched descriptor number is reused for another file, so the epoll deletion fails,
    // while the original file stays open (through a duplicate) and in epoll's interest list.
    const EventFd original = EventFd::create().value();
    // Epoll drops a file by itself only when the last descriptor for it is closed. This duplicate
    // keeps the eventfd open once dup2 has taken over the original number.
    const EventFd keeper = original.try_clone().value();
    ASSERT_TRUE(manager.register_fd(original.fd(), in_event(original.fd()), handler));
    const EventFd other = EventFd::create().value();
    // Epoll identifies an entry by descriptor number and open file together. After this call the
    // number stands for the other file, so a deletion by that number finds no entry.
    ASSERT_EQ(::dup2(other.fd(), original.fd()), original.fd());
    // The call reports the epoll error, yet the handler entry is gone afterwards. That order of
    // results matters: a stale event must not reach a handler its owner believes to be removed.
    const auto removed = manager.unregister(original.fd());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, Kind::Poll);
    EXPECT_EQ(manager.handler_for(original.fd()).error().kind, Kind::NotFound);

    // The duplicate shares the original's counter, so this write makes the stale epoll entry
    // ready. The wait returns 1 because it counts events received, not events dispatched.
    ASSERT_TRUE(keeper.write(1));
    EXPECT_EQ(manager.run_with_timeout(10000).value(), 1u);  // received, but nobody handles it
    EXPECT_TRUE(handler.unlocked()->seen.empty());
}

TEST(EventManagerTest, AHandlerCanUnregisterAnotherOfTheSameBatch) {
    auto manager = EventManager::create().value();
    const EventFd a = EventFd::create().value();
    const EventFd b = EventFd::create().value();
    auto handler_a = utils::make_locked<Counting>();
    auto handler_b = utils::make_locked<Counting>();
    // The two callbacks mirror each other because the order in which epoll reports ready
    // descriptors is not for the test to assume. The handler table has to tolerate a removal in
    // the middle of a batch.
    handler_a.unlocked()->on_event = [&](const EpollEvent&, EventManager& m) { (void)m.unregister(b.fd()); };
    handler_b.unlocked()->on_event = [&](const EpollEvent&, EventManager& m) { (void)m.unregister(a.fd()); };
    ASSERT_TRUE(manager.register_fd(a.fd(), in_event(a.fd()), handler_a));
    ASSERT_TRUE(manager.register_fd(b.fd(), in_event(b.fd()), handler_b));
    ASSERT_TRUE(a.write(1));
    ASSERT_TRUE(b.write(1));
    // Both are ready in one wait; whichever runs first removes the other.
    EXPECT_EQ(manager.run_with_timeout(10000).value(), 2u);
    // If the event of `a` is dispatched first, `b` loses its handler and its event, already
    // fetched, is skipped: 1 + 0. The other order gives 0 + 1.
    EXPECT_EQ(handler_a.unlocked()->seen.size() + handler_b.unlocked()->seen.size(), 1u);
}

TEST(EventManagerTest, AddHandlerStopsAtTheFirstFailure) {
    auto manager = EventManager::create().value();
    const EventFd taken = EventFd::create().value();
    const EventFd fresh = EventFd::create().value();
    const EventFd last = EventFd::create().value();
    auto owner = utils::make_locked<Counting>();
    ASSERT_TRUE(manager.register_fd(taken.fd(), in_event(taken.fd()), owner));

    auto handler = utils::make_locked<Counting>();
    // The taken descriptor stands in the middle so that both sides of the failure can be checked:
    // the one before it stays registered with the new handler, as nothing is rolled back, and the
    // one after it is never tried.
    handler.unlocked()->fds = {fresh.fd(), taken.fd(), last.fd()};
    const auto added = manager.add_handler(handler);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, Kind::AlreadyExists);
    EXPECT_EQ(added.error().fd, taken.fd());
    EXPECT_TRUE(manager.handler_for(fresh.fd()).value().same_object(handler));
    EXPECT_TRUE(manager.handler_for(taken.fd()).value().same_object(owner));
    EXPECT_EQ(manager.handler_for(last.fd()).error().kind, Kind::NotFound);
}

TEST(EventManagerTest, ManyReadyDescriptorsTakeSeveralWaits) {
    auto manager = EventManager::create().value();
    auto handler = utils::make_locked<Counting>();
    std::vector<EventFd> evts;
    for (int i = 0; i < 200; ++i) {
        evts.push_back(EventFd::create().value());
        // Writing before registration makes all 200 ready by the time of the first wait, so the
        // batch sizes below do not depend on timing.
        ASSERT_TRUE(evts.back().write(1));
    }
    for (const auto& evt : evts) handler.unlocked()->fds.push_back(evt.fd());
    // Each handled event is consumed, so every descriptor is delivered once.
    handler.unlocked()->on_event = [&](const EpollEvent& event, EventManager&) {
        std::uint64_t value;
        // An eventfd read takes exactly 8 bytes and resets the counter. An event left unread would
        // be reported again and upset the counts of the later waits.
        ASSERT_EQ(::read(event.fd(), &value, sizeof(value)), 8);
    };
    ASSERT_TRUE(manager.add_handler(handler));
    // One wait takes at most 128 events, so 200 ready descriptors come as 128 and then 72, and the
    // third wait finds none.
    EXPECT_EQ(manager.run_with_timeout(10000).value(), 128u);
    EXPECT_EQ(manager.run_with_timeout(10000).value(), 72u);
    EXPECT_EQ(manager.run_with_timeout(0).value(), 0u);
    std::vector<int> seen = handler.unlocked()->seen;
    std::sort(seen.begin(), seen.end());
    // Sorting puts equal numbers side by side, so finding no equal neighbours among 200 entries
    // means that 200 different descriptors were delivered.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.size(), 200u);
}

// What /proc says of a thread of this process: the system call it is blocked in (-1 when
// running) and how often it gave up the CPU of its own accord.
struct TaskState {
    // Also stays -1 when the file cannot be read, so a caller that waits for a certain call simply
    // keeps polling.
    long syscall = -1;
    long voluntary_switches = 0;
};

// The two files are read one after the other, so the fields are not a single snapshot: the thread
// may move on between them.
TaskState task_state(pid_t tid) {
    TaskState state;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    if (std::ifstream syscall(task + "/syscall"); syscall) {
        std::string first;
        syscall >> first;
        if (!first.empty() && first != "running") state.syscall = std::strtol(first.c_str(), nullptr, 10);
    }
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
        // A match at position 0 is required, because the line for "nonvoluntary_ctxt_switches:"
        // contains the same text further in.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            state.voluntary_switches = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    return state;
}

// The C library may enter the kernel through different calls for the same wait, so each variant
// counts.
bool in_epoll_wait(const TaskState& state) {
    return state.syscall == SYS_epoll_wait || state.syscall == SYS_epoll_pwait ||
           state.syscall == SYS_epoll_pwait2;
}

TEST(EventManagerTest, ASignalDuringTheWaitCountsAsNoEvent) {
    struct sigaction action {};
    // An empty function is needed: the default action of SIGUSR1 would end the process, and an
    // ignored signal would not interrupt the wait.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the wait sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    auto manager = EventManager::create().value();
    // Ends a wait that the signal failed to end, so that a fault fails the test instead of
    // hanging it.
    const auto wake = EventFd::create().value();
    auto waker = utils::make_locked<Counting>();
    waker.unlocked()->fds = {wake.fd()};
    ASSERT_TRUE(manager.add_handler(waker));

    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    // Starts as a count other than the expected one, so the 0 checked at the end must have come
    // from run().
    std::expected<std::size_t, EventManagerError> result = 99;
    std::thread waiter([&] {
        // The kernel's thread id names the directory under /proc; the pthread handle used for
        // sending the signal cannot serve for that.
        tid = ::gettid();
        result = manager.run();
        // Set after the result is stored, so the polling loops end only when run() has returned.
        done = true;
    });
    while (tid == 0) std::this_thread::yield();
    // Once the waiter blocks in the wait, one signal must end it.
    TaskState before = task_state(tid);
    // A signal that arrived before the wait began would be handled there and then, and run() would
    // go on to block with nothing left to interrupt it. Hence the signal is sent only after the
    // thread is seen in the call.
    while (!done && !in_epoll_wait(before)) {
        std::this_thread::yield();
        before = task_state(tid);
    }
    ::pthread_kill(waiter.native_handle(), SIGUSR1);
    bool waits_again = false;
    while (!done) {
        const TaskState now = task_state(tid);
        // Being in the call is not enough, since the thread may not have reacted to the signal
        // yet. A higher count of voluntary switches shows that it woke and went to sleep again.
        if (in_epoll_wait(now) && now.voluntary_switches > before.voluntary_switches) {
            waits_again = true;  // the wait went on after the signal
            break;
        }
        std::this_thread::yield();
    }
    // Without this write the waiter would sleep on and the join below would never return.
    if (waits_again) ASSERT_TRUE(wake.write(1));
    waiter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_FALSE(waits_again) << "the wait did not return on the signal";
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 0u);
}

}  // namespace
}  // namespace vmm::event_manager

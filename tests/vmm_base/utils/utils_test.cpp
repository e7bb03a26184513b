// Eventfds, the vCPU channels and objects shared behind one mutex.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vmm_base/utils/channel.hpp"
#include "vmm_base/utils/eventfd.hpp"
#include "vmm_base/utils/locked.hpp"

namespace vmm::utils {
namespace {

TEST(EventFdTest, ClonesShareOneCounter) {
    const EventFd evt = EventFd::create().value();
    const EventFd clone = evt.try_clone().value();
    EXPECT_NE(evt.fd(), clone.fd());
    // An empty counter gives EAGAIN instead of blocking, and the error is the plain errno value.
    EXPECT_EQ(evt.read().error(), EAGAIN);
    ASSERT_TRUE(clone.write(2));
    ASSERT_TRUE(evt.write(3));
    // One read takes the whole sum, 2 + 3, and leaves zero behind for both descriptors, so the
    // clone finds nothing.
    EXPECT_EQ(evt.read().value(), 5u);
    EXPECT_EQ(clone.read().error(), EAGAIN);
}

TEST(ChannelTest, ValuesInOrderThenClosed) {
    auto [sender, receiver] = Channel<int>::create();
    using Status = Channel<int>::Status;
    EXPECT_EQ(receiver.try_recv().status, Status::Empty);
    EXPECT_EQ(receiver.recv_timeout(std::chrono::milliseconds(1)).status, Status::Timeout);
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(sender.send(2));
    EXPECT_EQ(receiver.try_recv().value, 1);
    { auto gone = std::move(sender); }
    // What was sent before the sender went is still received.
    EXPECT_EQ(receiver.recv().value, 2);
    // Closed is reported only once the queue is drained; until then a receiver still gets values.
    EXPECT_EQ(receiver.recv().status, Status::Closed);
    EXPECT_EQ(receiver.try_recv().status, Status::Closed);
}

TEST(ChannelTest, SendFailsWithoutReceiverAndRecvWakesOnClose) {
    auto [sender, receiver] = Channel<int>::create();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(1));

    auto [sender2, receiver2] = Channel<int>::create();
    // The sender moves into the thread and dies at the end of its body. The receiver may already
    // be waiting or not have started; both orders must end in Closed.
    std::thread closer([s = std::move(sender2)]() mutable { auto drop = std::move(s); });
    EXPECT_EQ(receiver2.recv().status, Channel<int>::Status::Closed);
    closer.join();
}

struct Base {
    virtual ~Base() = default;
    virtual int value() const = 0;
};
struct Derived final : Base {
    explicit Derived(int v) : v_(v) {}
    int value() const override { return v_; }
    int v_;
};

TEST(LockedTest, OneMutexWhateverTheInterface) {
    const Locked<Derived> derived = make_locked<Derived>(7);
    const Locked<Base> base = derived;
    EXPECT_TRUE(base.same_object(derived));
    // Equal contents do not make two objects the same; identity is what counts.
    EXPECT_FALSE(base.same_object(make_locked<Derived>(7)));
    // The temporary guard is released at the end of this statement; held any longer, it would
    // block the lock taken next.
    EXPECT_EQ(base.lock()->value(), 7);
    // Holding the object through one interface blocks the other.
    auto guard = derived.lock();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        auto second = base.lock();
        entered = true;
    });
    // Gives the other thread ample chance to run, so that a lock that failed to exclude it would
    // show.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(entered);
    { auto release = std::move(guard); }
    // Returns only because the guard was given up just before; the other thread needs the mutex to
    // finish.
    other.join();
    EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace vmm::utils

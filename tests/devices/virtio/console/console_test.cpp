// The console against the fake driver: the control handshake, port output into a file, input
// from a pipe, resize, and the waits that must neither spin nor last for ever.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "devices/virtio/console/device.hpp"
#include "support/temp_dir.hpp"
#include "support/virtio_driver.hpp"
#include "support/vmm_log.hpp"

namespace devices::virtio::console {
namespace {

using test_support::Buffer;
using test_support::FakeDriver;
using vmm::event_manager::EventManager;

// Runs a console device against a simulated guest driver: tests put buffers and chains on the
// virtqueues, notify, let the event loop go quiet, and compare what the used rings and logs then
// hold. Control replies are decoded into Message values, whose memberwise equality lets a whole
// expected sequence be checked at once. ConsoleFixture ties device, loop and driver together; the
// tests activate it before posting anything on a queue. Port data moves outside that loop, so
// tests wait for it with wait_until as well as run(). The ConsoleControl and PortIo tests skip the
// fixture and call the objects directly.
struct Message {
    std::uint32_t id;
    std::uint16_t event;
    std::uint16_t value;
    std::string payload;
    bool operator==(const Message&) const = default;
};

// gtest picks this up when an EXPECT_EQ fails, so a mismatch shows ids, events, values and
// payloads in readable form.
std::ostream& operator<<(std::ostream& out, const Message& m) {
    return out << "{" << m.id << ", " << m.event << ", " << m.value << ", \"" << m.payload << "\"}";
}

// Owns one device for one test. Replies can be matched to guest memory only because every control
// buffer posted here is recorded by its head index.
class ConsoleFixture {
public:
    explicit ConsoleFixture(std::vector<PortDescription> ports)
        : device_(vmm::utils::make_locked<Console>(Console::create(std::move(ports)).value())),
          manager_(EventManager::create().value()),
          driver_(device_) {
        // EXPECT rather than ASSERT, since the fatal gtest macros return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(manager_.add_handler(device_));
    }
    void activate() {
        // The queue count depends on the number of ports, so it is taken from the device; each
        // queue gets 32 entries.
        std::vector<std::uint16_t> sizes(device_.lock()->queue_max_sizes().size(), 32);
        driver_.activate(sizes);
        run();
    }
    // Runs the loop until nothing is ready.
    void run() {
        // The bound turns an event that nobody consumes into a test failure instead of a hang. A
        // round that handles nothing ends the loop, and so does an error, because value_or maps it
        // to 0.
        for (int i = 0; i < 100; ++i) {
            if (manager_.run_with_timeout(0).value_or(0) == 0) return;
        }
        ADD_FAILURE() << "the event loop never went quiet";
    }
    // Posts device-writable buffers without notifying the queue; a test that needs the device to
    // look at them must notify it or send a control message.
    void post_control_buffers(int count, std::uint32_t length = 64) {
        auto& queue = driver_.queue(Console::kControlRxQueue);
        for (int i = 0; i < count; ++i) {
            // Each allocation is 16 bytes longer than what the ring offers, and all of it is
            // filled with 0xcc, so a write past the offered length can be seen afterwards.
            const GuestAddress buffer = driver_.arena().allocate(length + 16);
            EXPECT_TRUE(driver_.memory().fill(buffer, 0xcc, length + 16));
            // add() returns the head index, which comes back as the id of the used element. A
            // reused head simply replaces the older address.
            buffers_[queue.add({{buffer, length, true}})] = buffer;
        }
    }
    // Sends one guest control message and runs the loop, so replies for which buffers were posted
    // are already on the used ring when this returns.
    void send(std::uint32_t id, std::uint16_t event, std::uint16_t value) {
        VirtioConsoleControl header{id, event, value};
        // The header is sent as its 8 raw bytes: a 4-byte id, then a 2-byte event and a 2-byte
        // value.
        const GuestAddress at =
            driver_.arena().put(std::span(reinterpret_cast<const std::uint8_t*>(&header), 8));
        driver_.queue(Console::kControlTxQueue).add({{at, 8}});
        driver_.notify(Console::kControlTxQueue);
        run();
    }
    // Takes the used elements off the ring, so each call returns only messages that arrived since
    // the previous one.
    std::vector<Message> received() {
        std::vector<Message> messages;
        for (const auto& used : driver_.queue(Console::kControlRxQueue).take_used()) {
            const auto bytes = driver_.arena().get(buffers_[static_cast<std::uint16_t>(used.id)], used.len);
            Message m{};
            // The fields are copied with memcpy because the byte buffer promises no alignment for
            // them. Every used element must hold at least the 8 header bytes; what follows them is
            // the payload, empty for plain events.
            std::memcpy(&m.id, bytes.data(), 4);
            std::memcpy(&m.event, bytes.data() + 4, 2);
            std::memcpy(&m.value, bytes.data() + 6, 2);
            m.payload.assign(bytes.begin() + 8, bytes.end());
            messages.push_back(m);
        }
        return messages;
    }
    // Gives the address behind a head index, for tests that look beyond the length the device
    // reported.
    GuestAddress control_buffer(std::uint16_t head) { return buffers_[head]; }

    vmm::utils::Locked<Console>& device() { return device_; }
    FakeDriver& driver() { return driver_; }

private:
    // The order of these members matters: they are constructed top to bottom and driver_ takes
    // device_, and on destruction the driver and the loop go before the device.
    vmm::utils::Locked<Console> device_;
    EventManager manager_;
    FakeDriver driver_;
    std::map<std::uint16_t, GuestAddress> buffers_;
};

// Builds the resize payload with the columns first, then the rows, in host byte order. On a
// little-endian host 80 by 24 gives the bytes 50 00 18 00.
std::string size_payload(std::uint16_t cols, std::uint16_t rows) {
    std::string payload(4, '\0');
    std::memcpy(payload.data(), &cols, 2);
    std::memcpy(payload.data() + 2, &rows, 2);
    return payload;
}

// The position in the vector is the port id. Port 0 has a terminal and an input; port 1 has
// neither, so the tests can tell console replies from those of a plain output port.
std::vector<PortDescription> two_ports() {
    std::vector<PortDescription> ports;
    ports.push_back({"", port_input_empty(), port_output_log(), port_term_fixed(80, 24)});
    ports.push_back({"zerp-stdout", nullptr, port_output_log(), nullptr});
    return ports;
}

TEST(ConsoleTest, ControlHandshakeInOrder) {
    ConsoleFixture f(two_ports());
    f.activate();
    f.post_control_buffers(16);
    f.send(0, VIRTIO_CONSOLE_DEVICE_READY, 1);
    // Event 1 is DEVICE_ADD, one per port in id order.
    EXPECT_EQ(f.received(), (std::vector<Message>{{0, 1, 0, ""}, {1, 1, 0, ""}}));
    f.send(0, VIRTIO_CONSOLE_PORT_READY, 1);
    // A port with a terminal is answered with CONSOLE_PORT (4), PORT_OPEN (6) and RESIZE (5), the
    // last carrying the terminal's size.
    EXPECT_EQ(f.received(),
              (std::vector<Message>{{0, 4, 1, ""}, {0, 6, 1, ""}, {0, 5, 0, size_payload(80, 24)}}));
    f.send(1, VIRTIO_CONSOLE_PORT_READY, 1);
    // Port 1 has no terminal, so neither CONSOLE_PORT nor RESIZE appears; it gets PORT_OPEN and
    // then PORT_NAME (7).
    EXPECT_EQ(f.received(), (std::vector<Message>{{1, 6, 1, ""}, {1, 7, 1, "zerp-stdout"}}));
    // DEVICE_READY with a failure value still announces every port.
    f.send(0, VIRTIO_CONSOLE_DEVICE_READY, 0);
    EXPECT_EQ(f.received(), (std::vector<Message>{{0, 1, 0, ""}, {1, 1, 0, ""}}));
    // The control transmit chains come back with length 8.
    for (const auto& used : f.driver().queue(Console::kControlTxQueue).take_used()) EXPECT_EQ(used.len, 8u);
}

TEST(ConsoleTest, MessagesWaitForBuffersAndArriveOldestFirst) {
    ConsoleFixture f(two_ports());
    f.activate();
    f.send(0, VIRTIO_CONSOLE_DEVICE_READY, 1);
    // The handshake was processed, but with no buffer posted both announcements stay queued inside
    // the device.
    EXPECT_TRUE(f.received().empty());
    // Buffers posted without a notification deliver nothing yet; their notification brings the
    // waiting messages, the oldest first.
    f.post_control_buffers(8);
    f.run();
    EXPECT_TRUE(f.received().empty());
    f.driver().notify(Console::kControlRxQueue);
    f.run();
    EXPECT_EQ(f.received(), (std::vector<Message>{{0, 1, 0, ""}, {1, 1, 0, ""}}));
    // Later messages go out at once into the buffers left.
    f.send(1, VIRTIO_CONSOLE_PORT_READY, 1);
    // Two of the eight buffers are used up, so six remain and the control transmit notification
    // inside send() is enough to deliver these.
    EXPECT_EQ(f.received(), (std::vector<Message>{{1, 6, 1, ""}, {1, 7, 1, "zerp-stdout"}}));
}

TEST(ConsoleTest, RepeatedHandshakesWithoutBuffersQueueEachMessageOnce) {
    ConsoleFixture f(two_ports());
    f.activate();
    // A driver that never posts control buffers but repeats DEVICE_READY and PORT_READY must
    // not grow the waiting messages: each port's announcement waits once.
    for (int i = 0; i < 200; ++i) {
        // Without merging, 200 rounds at four messages each would leave 800 waiting; only four
        // distinct ones may remain.
        f.send(0, VIRTIO_CONSOLE_DEVICE_READY, 1);
        f.send(1, VIRTIO_CONSOLE_PORT_READY, 1);
    }
    // Far more buffers than the four expected messages, so a duplicate would have room to arrive
    // and fail the comparison.
    f.post_control_buffers(32);
    f.driver().notify(Console::kControlRxQueue);
    f.run();
    EXPECT_EQ(f.received(),
              (std::vector<Message>{{0, 1, 0, ""}, {1, 1, 0, ""}, {1, 6, 1, ""}, {1, 7, 1, "zerp-stdout"}}));
}

// Decodes messages as received() does, but pops them straight from the queue until it is empty,
// with no rings or device involved.
std::vector<Message> drain(ConsoleControl& control) {
    std::vector<Message> messages;
    while (auto bytes = control.pop()) {
        Message m{};
        std::memcpy(&m.id, bytes->data(), 4);
        std::memcpy(&m.event, bytes->data() + 4, 2);
        std::memcpy(&m.value, bytes->data() + 6, 2);
        m.payload.assign(bytes->begin() + 8, bytes->end());
        messages.push_back(m);
    }
    return messages;
}

TEST(ConsoleControlTest, WaitingMessagesCoalescePerPortAndEvent) {
    // Every case starts with a new ConsoleControl, makes its calls, then compares all that is left
    // waiting.
    struct Case {
        const char* name;
        std::function<void(ConsoleControl&)> send;
        std::vector<Message> expected;
    };
    const std::vector<Case> cases = {
        {"the latest open state of a port wins, in the first one's place",
         [](ConsoleControl& c) {
             c.send_control({0, VIRTIO_CONSOLE_PORT_OPEN, 1});
             c.send_control({1, VIRTIO_CONSOLE_PORT_OPEN, 1});
             // This overwrites the value of the first waiting message instead of appending, so
             // port 0 stays ahead of port 1 and ends up closed.
             c.send_control({0, VIRTIO_CONSOLE_PORT_OPEN, 0});
         },
         {{0, 6, 0, ""}, {1, 6, 1, ""}}},
        {"open, close, open again leaves the port open",
         [](ConsoleControl& c) {
             c.send_control({2, VIRTIO_CONSOLE_PORT_OPEN, 1});
             c.send_control({2, VIRTIO_CONSOLE_PORT_OPEN, 0});
             c.send_control({2, VIRTIO_CONSOLE_PORT_OPEN, 1});
         },
         {{2, 6, 1, ""}}},
        {"only the latest size of a port waits",
         [](ConsoleControl& c) {
             c.send_resize(0, 80, 24);
             // Replaces the waiting 80 by 24 for port 0; the size for port 1 is a separate entry.
             c.send_resize(0, 100, 40);
             c.send_resize(1, 10, 5);
         },
         {{0, 5, 0, size_payload(100, 40)}, {1, 5, 0, size_payload(10, 5)}}},
        {"different events of one port all wait, in order",
         [](ConsoleControl& c) {
             c.send_control({0, VIRTIO_CONSOLE_CONSOLE_PORT, 1});
             c.send_control({0, VIRTIO_CONSOLE_PORT_OPEN, 1});
             // This string is gone by the time the queue is drained, so the queue must hold its
             // own copy of the name.
             const std::string name = "n";
             c.send_port_name(0, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
         },
         {{0, 4, 1, ""}, {0, 6, 1, ""}, {0, 7, 1, "n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto control = ConsoleControl::create();
        c.send(*control);
        EXPECT_EQ(drain(*control), c.expected);
    }
}

TEST(ConsoleControlTest, MessagesPastTheBoundAreDroppedWithAWarning) {
    tavrok::test_support::CapturedVmmLog log;
    auto control = ConsoleControl::create();
    const auto bound = static_cast<std::uint32_t>(ConsoleControl::kMaxQueuedMessages);
    // Every message has a different id, so none can merge with another and the queue really
    // reaches its bound.
    for (std::uint32_t id = 0; id < bound + 10; ++id)
        control->send_control({id, VIRTIO_CONSOLE_DEVICE_ADD, 0});
    const auto messages = drain(*control);
    // Fatal on mismatch, because front() and back() below need a non-empty vector.
    ASSERT_EQ(messages.size(), bound);
    EXPECT_EQ(messages.front().id, 0u);
    // The newest messages are the ones refused: ids 0 to bound - 1 survive and the last ten are
    // lost.
    EXPECT_EQ(messages.back().id, bound - 1);
    EXPECT_TRUE(log.contains("ConsoleControl dropped a control message"));
    // Once drained, the queue takes messages again.
    control->send_control({5, VIRTIO_CONSOLE_PORT_OPEN, 1});
    EXPECT_EQ(drain(*control), (std::vector<Message>{{5, 6, 1, ""}}));
}

TEST(ConsoleTest, UnknownPortsAndShortBuffers) {
    tavrok::test_support::CapturedVmmLog log;
    std::vector<PortDescription> ports;
    ports.push_back({"a-rather-long-port-name", nullptr, port_output_log(), nullptr});
    ConsoleFixture f(std::move(ports));
    f.activate();
    f.post_control_buffers(4, 64);
    // Only port 0 exists here, so both messages for port 7 must produce a log line and no reply.
    f.send(7, VIRTIO_CONSOLE_PORT_READY, 1);
    f.send(7, VIRTIO_CONSOLE_PORT_OPEN, 1);
    EXPECT_TRUE(f.received().empty());
    EXPECT_TRUE(log.contains("PORT_READY for port 7, which does not exist"));
    EXPECT_TRUE(log.contains("PORT_OPEN for port 7, which does not exist"));
    f.send(0, 99, 0);
    // The log prints the event in hexadecimal: 99 is 0x63.
    EXPECT_TRUE(log.contains("Unknown console control event 63"));
    // A 12-byte buffer takes the first 12 bytes of the 31-byte name message and nothing past it.
    ConsoleFixture g([] {
        std::vector<PortDescription> p;
        p.push_back({"a-rather-long-port-name", nullptr, port_output_log(), nullptr});
        return p;
    }());
    g.activate();
    // PORT_READY queues PORT_OPEN and the name, but with a single buffer only PORT_OPEN goes out
    // and the name keeps waiting.
    g.post_control_buffers(1, 12);
    g.send(0, VIRTIO_CONSOLE_PORT_READY, 1);
    const auto used = g.driver().queue(Console::kControlRxQueue).take_used();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].len, 8u);  // PORT_OPEN, whole
    g.post_control_buffers(1, 12);
    g.send(0, VIRTIO_CONSOLE_DEVICE_READY, 1);  // a new message lets the queued name go out first
    const auto more = g.driver().queue(Console::kControlRxQueue).take_used();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].len, 12u);
    // Reads 16 bytes although 12 were offered, to include four of the 0xcc guard bytes.
    const auto bytes = g.driver().arena().get(g.control_buffer(static_cast<std::uint16_t>(more[0].id)), 16);
    // Bytes 0 to 7 are the header, which leaves room for four characters of the name.
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "a-ra");
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 12, bytes.end()), std::vector<std::uint8_t>(4, 0xcc));
    EXPECT_TRUE(log.contains("process_control_rx: partial write"));
}

TEST(ConsoleTest, PortOutputReachesTheOutputFile) {
    tavrok::test_support::TempDir dir("console-out");
    const auto path = dir.path() / "guest-console.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    std::vector<PortDescription> ports;
    ports.push_back({"", port_input_empty(), port_output_file(fd).value(), port_term_fixed(0, 0)});
    ConsoleFixture f(std::move(ports));
    f.activate();
    f.post_control_buffers(8);
    f.send(0, VIRTIO_CONSOLE_PORT_OPEN, 1);
    auto& arena = f.driver().arena();
    auto& tx = f.driver().queue(tx_queue_of(0));
    const GuestAddress empty = arena.allocate(8);
    // A chain with 6 readable bytes and a writable descriptor of 4: only the readable part is
    // output, so its used length is 6.
    tx.add({{arena.put("hello "), 6}, {arena.allocate(4), 4, true}});
    tx.add({{empty, 0}});  // nothing to write: comes back with length 0, once
    tx.add({{arena.put("guest\n"), 6}});
    f.driver().notify(tx_queue_of(0));
    f.run();
    std::vector<test_support::UsedElement> used;
    // take_used() removes what it returns, so the elements are collected over several polls until
    // all three have come back.
    ASSERT_TRUE(f.driver().wait_until([&] {
        for (auto u : tx.take_used()) used.push_back(u);
        return used.size() == 3;
    }));
    EXPECT_EQ(used[0].len, 6u);
    EXPECT_EQ(used[1].len, 0u);
    EXPECT_EQ(used[2].len, 6u);
    // The empty input: the receive thread ends on the first receive chain, gives it back to the
    // ring and tells the guest the host side closed.
    auto& rx = f.driver().queue(rx_queue_of(0));
    rx.add({{arena.allocate(16), 16, true}});
    f.driver().notify(rx_queue_of(0));
    f.run();
    // The close message reaches the control ring through the event loop, so the loop has to run on
    // each poll. Messages other than the awaited one are discarded.
    ASSERT_TRUE(f.driver().wait_until([&] {
        f.run();
        for (const auto& m : f.received()) {
            if (m == Message{0, VIRTIO_CONSOLE_PORT_OPEN, 0, ""}) return true;
        }
        return false;
    }));
    // The receive chain was given back unused, so the used index has not moved.
    EXPECT_EQ(rx.used_idx(), 0);
    // The port is stopped before the file is read, so nothing can be writing to it during the
    // comparison.
    f.device().lock()->on_vmm_exit();
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello guest\n");
    EXPECT_EQ(tx.take_used().size(), 0u);  // nothing taken twice
}

TEST(ConsoleTest, StoppingGivesUpOnOutputThatNeverDrains) {
    tavrok::test_support::CapturedVmmLog log;
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // The kernel may round the requested size up, so the test works with the capacity the call
    // returns and not with 4096.
    const int capacity = ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    std::vector<PortDescription> ports;
    // The test closes its own write end right afterwards, so the port has to work on its own
    // duplicate of the descriptor.
    ports.push_back({"", nullptr, port_output_fd(pipe_fds[1]).value(), nullptr});
    ::close(pipe_fds[1]);
    ConsoleFixture f(std::move(ports));
    f.activate();
    f.send(0, VIRTIO_CONSOLE_PORT_OPEN, 1);
    // More output than the pipe holds, and nobody reads the pipe.
    auto& arena = f.driver().arena();
    // Four times the capacity: with a pipe of 4096 bytes the text is 16384 long and three quarters
    // of it cannot fit.
    const std::string text(static_cast<std::size_t>(capacity) * 4, 'x');
    auto& tx = f.driver().queue(tx_queue_of(0));
    tx.add({{arena.put(text), static_cast<std::uint32_t>(text.size())}});
    f.driver().notify(tx_queue_of(0));
    f.run();
    // FIONREAD counts the unread bytes. Once it equals the capacity the pipe is full and the
    // output is stuck, which is the state the stop must cope with.
    ASSERT_TRUE(f.driver().wait_until([&] {
        int queued = 0;
        return ::ioctl(pipe_fds[0], FIONREAD, &queued) == 0 && queued == capacity;
    }));
    // Stopping the port returns, having written what the pipe took.
    f.device().lock()->on_vmm_exit();
    EXPECT_TRUE(log.contains("Tx output does not drain"));
    std::string got(text.size(), '\0');
    // The read end stays open until now; closing it earlier would make writes fail with EPIPE
    // rather than find the pipe full. A result equal to the capacity shows that nothing was added
    // after the pipe filled.
    const ssize_t n = ::read(pipe_fds[0], got.data(), got.size());
    EXPECT_EQ(n, capacity);
    ::close(pipe_fds[0]);
}

TEST(ConsoleTest, InputFromAPipe) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::vector<PortDescription> ports;
    ports.push_back({"", port_input_fd(pipe_fds[0]).value(), port_output_log(), nullptr});
    ::close(pipe_fds[0]);
    ConsoleFixture f(std::move(ports));
    f.activate();
    f.send(0, VIRTIO_CONSOLE_PORT_OPEN, 1);
    auto& arena = f.driver().arena();
    auto& rx = f.driver().queue(rx_queue_of(0));
    // Two 2-byte buffers in one chain, so the 3 input bytes have to be split: "ab" goes into the
    // first and "c" into the second.
    const GuestAddress a = arena.allocate(2), b = arena.allocate(2);
    rx.add({{a, 2, true}, {b, 2, true}});
    f.driver().notify(rx_queue_of(0));
    f.run();
    // No input yet: the chain stays available.
    EXPECT_EQ(rx.used_idx(), 0);
    ASSERT_EQ(::write(pipe_fds[1], "abc", 3), 3);
    // Only the index is watched here, so the element stays on the ring for the length check that
    // follows.
    ASSERT_TRUE(f.driver().wait_until([&] { return rx.used_idx() == 1; }));
    EXPECT_EQ(rx.used(0).len, 3u);
    EXPECT_EQ(arena.text(a, 2) + arena.text(b, 1), "abc");
    // End of input: the guest hears that the host side closed.
    f.post_control_buffers(4);
    ::close(pipe_fds[1]);
    // With the last write end closed, a read from the pipe returns zero bytes; this chain gives
    // the receive side a buffer to read into again.
    rx.add({{arena.allocate(8), 8, true}});
    f.driver().notify(rx_queue_of(0));
    f.run();
    ASSERT_TRUE(f.driver().wait_until([&] {
        f.run();
        for (const auto& m : f.received()) {
            if (m == Message{0, VIRTIO_CONSOLE_PORT_OPEN, 0, ""}) return true;
        }
        return false;
    }));
    f.device().lock()->on_vmm_exit();
}

TEST(ConsoleTest, ResizeReachesPortsWithATerminal) {
    ConsoleFixture f(two_ports());
    f.activate();
    f.post_control_buffers(4);
    // Writes the device's window-change eventfd directly, so no real SIGWINCH is needed. Only port
    // 0 has a terminal, hence a single message.
    ASSERT_TRUE(f.device().lock()->sigwinch_evt().write(1));
    f.run();
    EXPECT_EQ(f.received(), (std::vector<Message>{{0, 5, 0, size_payload(80, 24)}}));
}

TEST(ConsoleTest, EventsWhileInactiveDoNotSpin) {
    tavrok::test_support::CapturedVmmLog log;
    ConsoleFixture f(two_ports());
    // Written before activate(): the device must still consume the event, or the level-triggered
    // readiness would keep run() from going quiet.
    ASSERT_TRUE(f.device().lock()->sigwinch_evt().write(1));
    f.run();  // fails the test if the loop keeps reporting the eventfd
    EXPECT_TRUE(log.contains("console: The device is not yet activated. Spurious event received: "));
    // After a reset, a notification of a port queue is taken off the loop too.
    f.activate();
    // Writing 0 to the status register resets the device, so the notification below arrives while
    // it is inactive again.
    f.driver().write32(test_support::reg::kStatus, 0);
    f.driver().notify(tx_queue_of(1));
    f.run();
}

TEST(ConsoleTest, QueuesConfigurationAndReset) {
    std::vector<PortDescription> three;
    for (int i = 0; i < 3; ++i)
        three.push_back({"p" + std::to_string(i), nullptr, port_output_log(), nullptr});
    ConsoleFixture f(std::move(three));
    // Two queues for each of the three ports plus the control pair make 8.
    EXPECT_EQ(f.device().lock()->queue_max_sizes(), std::vector<std::uint16_t>(8, 32));
    // Virtio places the control pair at queues 2 and 3, after port 0, so port n from 1 on receives
    // on 2n + 2 and transmits on 2n + 3.
    EXPECT_EQ(rx_queue_of(2), 6u);
    EXPECT_EQ(tx_queue_of(2), 7u);
    std::array<std::uint8_t, 4> data{};
    // Offset 4 of the configuration holds the number of ports as a 32-bit little-endian value.
    f.device().lock()->read_config(4, data);
    EXPECT_EQ(data, (std::array<std::uint8_t, 4>{3, 0, 0, 0}));
    data = {9, 9, 9, 9};
    // The configuration space is 12 bytes long, so a read at 10 fills only two bytes and must
    // leave the rest of the caller's buffer untouched, here the two nines.
    f.device().lock()->read_config(10, data);
    EXPECT_EQ(data, (std::array<std::uint8_t, 4>{0, 0, 9, 9}));
    f.activate();
    // Ports 1 and 2 are opened first so that the reset has running ports to stop, and port 1 can
    // then be shown to work a second time.
    f.send(1, VIRTIO_CONSOLE_PORT_OPEN, 1);
    f.send(2, VIRTIO_CONSOLE_PORT_OPEN, 1);
    f.driver().write32(test_support::reg::kStatus, 0);
    EXPECT_FALSE(f.device().lock()->is_activated());
    f.activate();
    EXPECT_TRUE(f.device().lock()->is_activated());
    f.send(1, VIRTIO_CONSOLE_PORT_OPEN, 1);
    auto& tx = f.driver().queue(tx_queue_of(1));
    tx.add({{f.driver().arena().put("again\n"), 6}});
    f.driver().notify(tx_queue_of(1));
    f.run();
    EXPECT_TRUE(f.driver().wait_until([&] { return tx.used_idx() == 1; }));
    f.device().lock()->on_vmm_exit();
}

TEST(PortIoTest, LogSinkWritesWholeLines) {
    tavrok::test_support::CapturedVmmLog log;
    auto sink = port_output_log();
    std::string text = "ab\ncd";
    // All 5 bytes are accepted although only "ab" is logged; "cd" is held back until its line ends
    // or grows too long.
    EXPECT_EQ(sink->write_volatile({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}).value_or(0),
              5u);
    EXPECT_TRUE(log.contains("init_or_kernel: ab"));
    EXPECT_FALSE(log.contains("cd"));
    std::string long_text(600, 'x');
    sink->write_volatile({reinterpret_cast<std::uint8_t*>(long_text.data()), long_text.size()});
    // The long text has no newline either, so the held "cd" and the 600 characters come out
    // together as one line, marked as lacking its newline.
    EXPECT_TRUE(log.contains("[missing newline]cd" + std::string(600, 'x')));
}

TEST(PortIoTest, SigintSourceGivesOneByteAWake) {
    auto [source, event] = port_input_sigint();
    std::uint8_t byte = 0;
    // With no wake pending the read must report would-block rather than zero bytes, which would
    // look like end of input.
    auto nothing = source->read_volatile({&byte, 1});
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().would_block());
    // An eventfd adds up its writes, so two wakes before a read become a single one and yield one
    // byte; the second read below finds nothing.
    ASSERT_TRUE(event->write(1));
    ASSERT_TRUE(event->write(1));
    EXPECT_EQ(source->read_volatile({&byte, 1}).value_or(0), 1u);
    // 0x03 is the character a terminal sends for Ctrl-C.
    EXPECT_EQ(byte, 0x03);
    EXPECT_FALSE(source->read_volatile({&byte, 1}));
}

}  // namespace
}  // namespace devices::virtio::console

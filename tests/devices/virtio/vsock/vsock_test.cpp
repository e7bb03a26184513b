// The socket device through the fake driver, with real unix sockets on the host side.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/fd.hpp"
#include "support/temp_dir.hpp"
#include "support/vmm_log.hpp"
#include "support/vsock_guest.hpp"

namespace devices::virtio::vsock {
namespace {

using namespace std::chrono_literals;
using tavrok::test_support::CapturedVmmLog;
using tavrok::test_support::TempDir;
using test_support::read_exactly;
using test_support::VsockGuest;
using test_support::VsockHeader;
using test_support::VsockReceived;

// The guest-side port of bridge connections, and in connect_map the host-side port the guest
// dials. Headers built with VsockGuest::stream take source before destination, so it comes first
// in packets sent on a bridge connection.
constexpr std::uint32_t kAgentPort = 11000;
constexpr std::uint32_t kGuestPort = 5000;

// The connect succeeds once the connection is queued on the listener, so a test can write, or even
// close, before the device has answered. The address starts zeroed and the copy leaves out the
// last byte, which keeps the path terminated; a path longer than that would be cut short.
base::Fd connect_unix(const std::string& path) {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
    return fd;
}

// Plays the host service that connect-mode entries dial. It has to run before the guest sends its
// request, and bind fails if the path already exists.
base::Fd listen_unix(const std::string& path) {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd.get(), 5), 0);
    return fd;
}

// ASSERT returns from this helper and not from the calling test, so the caller goes on after a
// failed write with the failure recorded.
void write_all(int fd, std::string_view data) { ASSERT_EQ(base::write_all(fd, data), 0); }

// Makes repeatable bytes from a linear congruential generator modulo 2^32, so lost, doubled or
// reordered data shows in a comparison. With seed 1 the first x is 1103527590, x >> 16 is 16838,
// and its low byte 0xC6 is the first character. The byte depends on the low 24 bits of x, so the
// sequence repeats after at most 2^24 bytes.
std::string pattern(std::size_t n, std::uint32_t seed = 1) {
    std::string out(n, '\0');
    std::uint32_t x = seed;
    for (auto& c : out) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return out;
}

// A fake clock the reaper reads, moved by the test, which also sees how often it was read.
struct FakeClock {
    // Shared, because the function returned by clock() lives in the device while the test keeps
    // moving the offset; atomic, because the two run on different threads.
    std::shared_ptr<std::atomic<std::int64_t>> offset_ns = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
    // Taken once, so fake time stands still until advance() is called, however long the test
    // really runs.
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    ReaperClock clock() const {
        // The shared pointers are captured by value, so the closure does not depend on this
        // FakeClock staying alive and still sees later advances.
        return [offset = offset_ns, reads = reads, base = base] {
            ++*reads;
            return base + std::chrono::nanoseconds(offset->load());
        };
    }
    void advance(std::chrono::nanoseconds by) { *offset_ns += by.count(); }
};

// Each test gets its own directory and clock. dir is declared before bridge and target because
// their initialisers call dir.path(). A guest is a local of the test body, so it is destroyed
// before these members and the directory outlives the sockets in it.
class VsockDeviceTest : public ::testing::Test {
protected:
    TempDir dir{"vsock", tavrok::test_support::kSocketParent};
    std::string bridge = (dir.path() / "bridge.sock").string();
    std::string target = (dir.path() / "target.sock").string();
    FakeClock fake;

    // With true the device itself listens on the path, and a host connection becomes a request to
    // the guest.
    VsockPortMap listen_map() const { return {{kAgentPort, PortEntry{bridge, true}}}; }
    // With false the device connects to the path when the guest asks for the port, so something
    // must already be listening there.
    VsockPortMap connect_map() const { return {{kAgentPort, PortEntry{target, false}}}; }

    // An activated device; with a listen-mode entry, once its listener is up (the muxer thread
    // sets it up after activation).
    std::unique_ptr<VsockGuest> started(VsockPortMap map, std::size_t rx_buffers = 32,
                                        bool await_listener = true) {
        // The listener's id is worked out before the map is moved into the guest below. With
        // several listen entries the last one visited is the one waited for.
        std::optional<std::uint64_t> listener;
        for (const auto& [port, entry] : map) {
            if (entry.listen) listener = connection_id(port, PROXY_LOCAL_PORT);
        }
        auto guest = std::make_unique<VsockGuest>(std::move(map), fake.clock());
        guest->activate(rx_buffers);
        // Without this wait a test's connect could run before the muxer thread has bound the path,
        // and fail. A test that expects listening to fail passes false, since the proxy would not
        // appear.
        if (listener && await_listener) {
            EXPECT_TRUE(guest->driver.wait_until([&] { return has_proxy(*guest, *listener); }));
        }
        return guest;
    }

    // A bridge connection made by the host and accepted by the guest: the host socket and the
    // host port the device chose.
    struct Connection {
        base::Fd host;
        std::uint32_t host_port;
    };
    // Runs the whole handshake: the host connects, the device sends OP_REQUEST from a port it
    // picked, and the guest answers OP_RESPONSE. buf_alloc and fwd_cnt in that answer are the
    // credit the host side starts with, so tests of flow control choose them here.
    Connection open_bridge(VsockGuest& guest, std::uint32_t buf_alloc = 256 * 1024,
                           std::uint32_t fwd_cnt = 0) {
        auto host = connect_unix(bridge);
        auto request = guest.next();
        EXPECT_TRUE(request);
        // A function returning a value cannot use ASSERT, so a missing request is recorded above
        // and an empty Connection is returned.
        if (!request) return {};
        EXPECT_EQ(request->header.op, OP_REQUEST);
        const std::uint32_t host_port = request->header.src_port;
        // Seen from the guest, the agent port is the source and the device's chosen port the
        // destination, the reverse of the request.
        guest.send(VsockGuest::stream(OP_RESPONSE, kAgentPort, host_port, buf_alloc, fwd_cnt));
        return {std::move(host), host_port};
    }

    template <typename T>
    static T* proxy_as(VsockGuest& guest, std::uint64_t id) {
        // The map lock covers the lookup alone, so the returned pointer is good just as long as
        // the proxy stays in the map. The result is null for an unknown id and also for a proxy of
        // another type.
        auto& map = *guest.device.lock()->muxer().proxies();
        std::shared_lock lock(map.lock);
        auto cell = map.find(id);
        return cell ? dynamic_cast<T*>(cell->proxy.get()) : nullptr;
    }
    static bool has_proxy(VsockGuest& guest, std::uint64_t id) {
        auto& map = *guest.device.lock()->muxer().proxies();
        std::shared_lock lock(map.lock);
        return map.find(id) != nullptr;
    }
    // Takes the map lock first and the cell's mutex second, the order used wherever this file
    // needs both. A missing proxy also gives 0, so an empty backlog does not prove that the
    // connection still exists. The reference cast throws if the id belongs to another kind of
    // proxy.
    static std::size_t backlog_of(VsockGuest& guest, std::uint64_t id) {
        auto& map = *guest.device.lock()->muxer().proxies();
        std::shared_lock lock(map.lock);
        auto cell = map.find(id);
        if (!cell) return 0;
        std::lock_guard guard(cell->mutex);
        return dynamic_cast<UnixStreamProxy&>(*cell->proxy).backlog_size();
    }
};

TEST_F(VsockDeviceTest, ConfigurationSpaceHoldsTheGuestCid) {
    VsockGuest guest({});
    std::uint64_t whole = 0;
    guest.driver.read_config(0, std::span(reinterpret_cast<std::uint8_t*>(&whole), 8));
    EXPECT_EQ(whole, 3u);
    // Starts at a non-zero value so that the zero below must have come from the device: it is the
    // upper half of the 64-bit cid 3.
    std::uint32_t high = 7;
    guest.driver.read_config(4, std::span(reinterpret_cast<std::uint8_t*>(&high), 4));
    EXPECT_EQ(high, 0u);
    // A two-byte read is not served and must leave the caller's buffer as it was, hence the
    // recognisable starting value.
    std::uint16_t untouched = 0xabcd;
    guest.driver.read_config(0, std::span(reinterpret_cast<std::uint8_t*>(&untouched), 2));
    EXPECT_EQ(untouched, 0xabcd);
    const auto offered = guest.driver.negotiate();
    // Compared whole, so a feature bit added to the device's offer fails here as surely as one
    // that is missing.
    EXPECT_EQ(offered, (1ull << 3) | (1ull << 32) | (1ull << 35));
}

// Both connections are made before any request is read, so the device has to keep them apart and
// give each its own host port.
TEST_F(VsockDeviceTest, HostConnectionsToTheListeningPathBecomeRequestsToTheGuestPort) {
    auto guest = started(listen_map());
    auto first = connect_unix(bridge);
    auto second = connect_unix(bridge);
    std::set<std::uint32_t> host_ports;
    for (int i = 0; i < 2; ++i) {
        auto request = guest->next();
        ASSERT_TRUE(request);
        const auto& h = request->header;
        EXPECT_EQ(h.op, OP_REQUEST);
        EXPECT_EQ(h.type, TYPE_STREAM);
        // In vsock, cid 2 is the host; 3 is the guest's own cid from the configuration space.
        EXPECT_EQ(h.src_cid, 2u);
        EXPECT_EQ(h.dst_cid, 3u);
        EXPECT_EQ(h.dst_port, kAgentPort);
        EXPECT_EQ(h.buf_alloc, 0x800000u);
        EXPECT_EQ(h.len, 0u);
        // 44 bytes is the packet header alone, as a request has no payload.
        EXPECT_EQ(request->used_len, 44u);
        EXPECT_GE(h.src_port, 1024u);
        // The largest 32-bit value is excluded because vsock uses it as the any-port wildcard.
        EXPECT_LT(h.src_port, 4294967295u);
        host_ports.insert(h.src_port);
    }
    EXPECT_EQ(host_ports.size(), 2u);
}

TEST_F(VsockDeviceTest, RequestWaitsForAReceiveBufferWhenNoneIsPosted) {
    // Zero receive buffers, so the device has nowhere to put the request when the host connects.
    auto guest = started(listen_map(), 0);
    auto host = connect_unix(bridge);
    // The request waits in the device until the guest posts a buffer.
    ASSERT_TRUE(
        guest->driver.wait_until([&] { return !guest->device.lock()->muxer().rxq().lock()->empty(); }));
    guest->post_rx(1);
    auto request = guest->next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.op, OP_REQUEST);
    EXPECT_EQ(request->header.dst_port, kAgentPort);
}

TEST_F(VsockDeviceTest, DataFlowsBothWaysOnABridgeConnection) {
    auto guest = started(listen_map());
    auto [host, host_port] = open_bridge(*guest);
    write_all(host.get(), "request from the daemon");
    auto data = guest->next();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->header.op, OP_RW);
    EXPECT_EQ(data->header.src_port, host_port);
    EXPECT_EQ(data->header.dst_port, kAgentPort);
    EXPECT_EQ(data->header.buf_alloc, 0x800000u);
    EXPECT_EQ(data->data, "request from the daemon");
    // The used length covers the header and the payload together, so the driver can tell how much
    // of its buffer was filled.
    EXPECT_EQ(data->used_len, 44u + data->data.size());

    guest->send(VsockGuest::stream(OP_RW, kAgentPort, host_port), "answer from the agent");
    EXPECT_EQ(read_exactly(host.get(), 21), "answer from the agent");
}

TEST_F(VsockDeviceTest, PendingDataLargerThanABufferIsSplitAcrossBuffers) {
    auto guest = started(listen_map());
    auto [host, host_port] = open_bridge(*guest);
    // One buffer's worth and 1000 bytes more, which needs at least two packets. Where the stream
    // is cut is left open: the loop joins whatever arrives and checks just the upper limit per
    // packet.
    const std::string sent = pattern(VsockGuest::kRxDataSize + 1000);
    write_all(host.get(), sent);
    std::string got;
    while (got.size() < sent.size()) {
        auto packet = guest->next();
        ASSERT_TRUE(packet);
        ASSERT_EQ(packet->header.op, OP_RW);
        EXPECT_LE(packet->data.size(), VsockGuest::kRxDataSize);
        got += packet->data;
    }
    EXPECT_EQ(got, sent);
}

TEST_F(VsockDeviceTest, AConnectionWithoutReceiveBuffersWaitsForTheGuestsNotification) {
    // One receive buffer: each packet uses it up until the guest posts it again.
    auto guest = started(listen_map(), 1);
    auto [host, host_port] = open_bridge(*guest);
    const std::uint64_t id = connection_id(kAgentPort, host_port);
    // Three buffers' worth through a single buffer, so the wait for the guest's notification has
    // to be passed at least three times.
    const std::string sent = pattern(3 * VsockGuest::kRxDataSize, 3);
    write_all(host.get(), sent);
    std::string got;
    while (got.size() < sent.size()) {
        // With data waiting and no buffer, the socket is left alone (not polled over and over)
        // until the guest's notification.
        ASSERT_TRUE(guest->driver.wait_until(
            [&] { return guest->device.lock()->muxer().rx_waiters().lock()->contains(id); }));
        auto packet = guest->next();
        ASSERT_TRUE(packet);
        ASSERT_EQ(packet->header.op, OP_RW);
        got += packet->data;
    }
    EXPECT_EQ(got, sent);
}

// The guest grants 65536 bytes and the host writes 100000, so the device must stop partway, ask
// for credit and go on once it is given.
TEST_F(VsockDeviceTest, HostSendingStopsAtTheGuestsCreditAndResumesOnACreditUpdate) {
    // Counters start at 0, and just below 2^32 so that they wrap during the transfer.
    for (const std::uint32_t start : {0u, 0xffffffffu - 20000u}) {
        SCOPED_TRACE(start);
        auto guest = started(listen_map());
        constexpr std::uint32_t kCredit = 65536;
        auto host = connect_unix(bridge);
        auto request = guest->next();
        ASSERT_TRUE(request);
        const std::uint32_t host_port = request->header.src_port;
        const std::uint64_t id = connection_id(kAgentPort, host_port);
        {
            auto& map = *guest->device.lock()->muxer().proxies();
            std::shared_lock lock(map.lock);
            auto cell = map.find(id);
            ASSERT_TRUE(cell);
            std::lock_guard guard(cell->mutex);
            // Set before the response is sent, so no data has been counted yet. Both sides have to
            // start from the same number, which is why the response below carries start as its
            // fwd_cnt.
            dynamic_cast<UnixStreamProxy&>(*cell->proxy).set_counters_for_test(start);
        }
        guest->send(VsockGuest::stream(OP_RESPONSE, kAgentPort, host_port, kCredit, start));
        const std::string sent = pattern(100000, start);
        write_all(host.get(), sent);

        std::string got;
        std::optional<VsockReceived> request_for_credit;
        // Collects data until the device asks for credit, which it must do when the window is used
        // up and bytes are still waiting.
        while (!request_for_credit) {
            auto packet = guest->next();
            ASSERT_TRUE(packet);
            if (packet->header.op == OP_CREDIT_REQUEST) {
                request_for_credit = packet;
            } else {
                ASSERT_EQ(packet->header.op, OP_RW);
                got += packet->data;
            }
        }
        // Exactly the window and not a byte more; 34464 of the 100000 bytes are still in the
        // socket.
        EXPECT_EQ(got.size(), kCredit);
        // The guest has sent no data, so the device's own forwarded count has not moved.
        EXPECT_EQ(request_for_credit->header.fwd_cnt, start);
        EXPECT_EQ(request_for_credit->header.src_port, host_port);
        // Not polled until the guest gives credit: nothing more arrives.
        EXPECT_FALSE(guest->poll());

        // The sum may wrap: from 4294947295 it is 45535, and the device must still read it as
        // 65536 bytes consumed.
        guest->send(VsockGuest::stream(OP_CREDIT_UPDATE, kAgentPort, host_port, kCredit, start + kCredit));
        while (got.size() < sent.size()) {
            auto packet = guest->next();
            ASSERT_TRUE(packet);
            // The device may ask again during the rest of the transfer. Each answer reports all
            // that the guest has consumed so far, counted from start.
            if (packet->header.op == OP_CREDIT_REQUEST) {
                guest->send(VsockGuest::stream(OP_CREDIT_UPDATE, kAgentPort, host_port, kCredit,
                                               start + static_cast<std::uint32_t>(got.size())));
                continue;
            }
            ASSERT_EQ(packet->header.op, OP_RW);
            got += packet->data;
        }
        EXPECT_EQ(got, sent);
    }
}

TEST_F(VsockDeviceTest, ManyCreditRoundsWhileTheHostKeepsWritingLoseNothing) {
    // Credit updates from the guest arrive while the muxer thread is reading: whichever thread
    // changes the socket's polling last must leave it polled when the guest has given credit.
    auto guest = started(listen_map());
    constexpr std::uint32_t kCredit = 64 * 1024;
    auto [host, host_port] = open_bridge(*guest, kCredit);
    // 16 MiB is 256 windows of 64 KiB, which gives the credit updates and the muxer's reads many
    // chances to overlap.
    const std::string sent = pattern(16 << 20, 7);
    // The write is far larger than the socket buffers and blocks until the guest takes data, so it
    // needs its own thread.
    std::thread writer([&] { write_all(host.get(), sent); });
    std::string got;
    std::uint32_t reported = 0;
    while (got.size() < sent.size()) {
        auto packet = guest->next();
        // Leaves the loop instead of using ASSERT: returning from the test with the writer thread
        // still joinable would end the process.
        if (!packet) break;
        if (packet->header.op != OP_RW) continue;
        got += packet->data;
        const auto consumed = static_cast<std::uint32_t>(got.size());
        // Reports after every 16 KiB or more, a quarter of the window, so updates go out while the
        // host still has credit and is sending.
        if (consumed - reported >= kCredit / 4) {
            reported = consumed;
            guest->send(VsockGuest::stream(OP_CREDIT_UPDATE, kAgentPort, host_port, kCredit, consumed));
        }
    }
    writer.join();
    EXPECT_EQ(got.size(), sent.size());
    // Compares without EXPECT_EQ, which would print both 16 MiB strings on a failure.
    EXPECT_TRUE(got == sent);
}

// A guest sends no more than its window: the host's buf_alloc capped at the guest's own, as
// Linux does. Whatever the guest advertises, credit updates keep it sending to the end.
TEST_F(VsockDeviceTest, AGuestKeepingToItsOwnWindowIsCreditedBeforeItRunsDry) {
    struct Case {
        std::uint32_t guest_buf_alloc;
        std::uint32_t start;
    };
    // Windows below, equal to and above the host's 8 MiB, and one whose counter starts at
    // 4294867295 and so wraps after 100001 bytes.
    const Case cases[] = {{4096, 0},    {65536, 0},   {256 * 1024, 0}, {256 * 1024, 0xffffffffu - 100000u},
                          {1 << 20, 0}, {8 << 20, 0}, {16 << 20, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "guest buf_alloc " << c.guest_buf_alloc << ", start " << c.start);
        auto guest = started(listen_map());
        auto host = connect_unix(bridge);
        auto request = guest->next();
        ASSERT_TRUE(request);
        const std::uint32_t host_port = request->header.src_port;
        {
            auto& map = *guest->device.lock()->muxer().proxies();
            std::shared_lock lock(map.lock);
            auto cell = map.find(connection_id(kAgentPort, host_port));
            ASSERT_TRUE(cell);
            std::lock_guard guard(cell->mutex);
            dynamic_cast<UnixStreamProxy&>(*cell->proxy).set_counters_for_test(c.start);
        }
        guest->send(VsockGuest::stream(OP_RESPONSE, kAgentPort, host_port, c.guest_buf_alloc, c.start));
        // With 16 MiB advertised the window is the host's 8 MiB; with 4096 it is 4096.
        const std::uint32_t window = std::min(request->header.buf_alloc, c.guest_buf_alloc);

        // 12 MiB is more than the largest window, so no case can finish without at least one
        // credit update.
        const std::string sent = pattern(12 << 20, c.guest_buf_alloc);
        std::string received;
        // Keeps the host socket drained on a second thread, since credit comes back for bytes the
        // device has managed to write.
        std::thread reader([&] { received = read_exactly(host.get(), sent.size()); });
        std::uint32_t tx_cnt = c.start, host_fwd_cnt = c.start;
        std::size_t offset = 0;
        bool ran_dry = false;
        while (offset < sent.size() && !ran_dry) {
            // Takes every update that has already arrived before working out the credit; the
            // latest fwd_cnt replaces the earlier ones.
            while (auto packet = guest->poll()) {
                if (packet->header.op == OP_CREDIT_UPDATE) host_fwd_cnt = packet->header.fwd_cnt;
            }
            // Unsigned subtraction keeps this right across the wrap. Starting at 4294867295 with
            // 200000 bytes outstanding, tx_cnt is 99999, the difference is still 200000, and a
            // 262144 window leaves 62144.
            const std::uint32_t credit = window - (tx_cnt - host_fwd_cnt);
            if (credit == 0) {
                // Out of credit: only an update from the host lets it go on.
                auto packet = guest->next(5000ms);
                if (!packet) ran_dry = true;
                if (packet && packet->header.op == OP_CREDIT_UPDATE) host_fwd_cnt = packet->header.fwd_cnt;
                continue;
            }
            // The payload is limited by the credit, by what one transmit buffer holds and by what
            // is left to send.
            const std::size_t n =
                std::min<std::size_t>({credit, VsockGuest::kTxDataSize, sent.size() - offset});
            // Every header carries a buf_alloc, so the data packets repeat the case's value and do
            // not change the advertised window midway.
            guest->send(VsockGuest::stream(OP_RW, kAgentPort, host_port, c.guest_buf_alloc),
                        std::string_view(sent).substr(offset, n));
            offset += n;
            tx_cnt += static_cast<std::uint32_t>(n);
        }
        if (ran_dry) ::shutdown(host.get(), SHUT_RDWR);  // ends the reader
        reader.join();
        EXPECT_FALSE(ran_dry) << "no credit update after " << offset << " bytes";
        EXPECT_TRUE(received == sent);
    }
}

// The expected values follow half of the smaller of the two buffers, rounded down, with a floor of
// 1. So 3 gives 1 and 4 gives 2, one byte short of the host's buffer gives one less than the cap,
// and anything larger stays at the cap.
TEST_F(VsockDeviceTest, CreditUpdateThresholdIsHalfTheGuestsWindowUpToFourMebibytes) {
    struct Case {
        std::uint32_t guest_buf_alloc;
        std::uint32_t threshold;
    };
    const Case cases[] = {{0, 1},
                          {1, 1},
                          {2, 1},
                          {3, 1},
                          {4, 2},
                          {256 * 1024, 128 * 1024},
                          {kHostBufAlloc - 2, kCreditUpdateThreshold - 1},
                          {kHostBufAlloc - 1, kCreditUpdateThreshold - 1},
                          {kHostBufAlloc, kCreditUpdateThreshold},
                          {kHostBufAlloc + 1, kCreditUpdateThreshold},
                          {0xffffffffu, kCreditUpdateThreshold}};
    for (const auto& c : cases) {
        EXPECT_EQ(credit_update_threshold(c.guest_buf_alloc), c.threshold) << c.guest_buf_alloc;
    }
}

TEST_F(VsockDeviceTest, GuestIsCreditedEveryFourMebibytesWritten) {
    for (const std::uint32_t start : {0u, 0xffffffffu - 100000u}) {
        SCOPED_TRACE(start);
        auto guest = started(listen_map());
        // A guest whose window is the host's whole buffer.
        auto [host, host_port] = open_bridge(*guest, kHostBufAlloc);
        {
            auto& map = *guest->device.lock()->muxer().proxies();
            std::shared_lock lock(map.lock);
            auto cell = map.find(connection_id(kAgentPort, host_port));
            std::lock_guard guard(cell->mutex);
            // Set after the handshake but before the guest has sent any data, so the count
            // reported at the end is start plus the bytes written.
            dynamic_cast<UnixStreamProxy&>(*cell->proxy).set_counters_for_test(start);
        }
        // 64 chunks of 65536 bytes are 4194304, exactly the threshold for this window, so one
        // update is due and a second would be wrong.
        constexpr std::size_t kChunk = 65536, kChunks = 64;
        std::string received;
        std::thread reader([&] { received = read_exactly(host.get(), kChunk * kChunks); });
        const std::string chunk = pattern(kChunk);
        std::vector<VsockReceived> updates;
        for (std::size_t i = 0; i < kChunks; ++i) {
            guest->send(VsockGuest::stream(OP_RW, kAgentPort, host_port), chunk);
            while (auto packet = guest->poll()) updates.push_back(*packet);
        }
        reader.join();
        // The last bytes may have been written from the backlog by the muxer thread.
        if (updates.empty()) {
            auto packet = guest->next();
            ASSERT_TRUE(packet);
            updates.push_back(*packet);
        }
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].header.op, OP_CREDIT_UPDATE);
        // With the second start the expected value wraps to 4094303.
        EXPECT_EQ(updates[0].header.fwd_cnt, start + 4194304u);
        EXPECT_EQ(received.size(), kChunk * kChunks);
    }
}

TEST_F(VsockDeviceTest, AFullHostSocketKeepsTheGuestsBytesAndTheLoopRunning) {
    auto guest = started(listen_map());
    auto [host, host_port] = open_bridge(*guest, kHostBufAlloc);
    const std::uint64_t id = connection_id(kAgentPort, host_port);
    // Far more than the socket buffers hold; the host reads nothing yet. A blocking send would
    // hang here, a single send would tear the stream.
    std::string sent;
    // 40 chunks make 2.5 MiB: within the guest's 8 MiB of credit and below the 4 MiB at which an
    // update would be due.
    for (std::uint32_t i = 0; i < 40; ++i) {
        // A different seed per chunk, so chunks written in the wrong order do not compare equal.
        const std::string chunk = pattern(65536, i + 1);
        guest->send(VsockGuest::stream(OP_RW, kAgentPort, host_port), chunk);
        sent += chunk;
    }
    EXPECT_GT(backlog_of(*guest, id), 0u);
    // No credit goes back while bytes wait: the guest has sent less than its credit.
    while (auto packet = guest->poll()) EXPECT_NE(packet->header.op, OP_CREDIT_UPDATE);
    // Shut down for writing now: it must come after the waiting bytes.
    VsockHeader shutdown = VsockGuest::stream(OP_SHUTDOWN, kAgentPort, host_port);
    shutdown.flags = SHUTDOWN_SEND;
    guest->send(shutdown);

    std::string received;
    std::vector<char> chunk(65536);
    // Ends at end of file, so it also shows that the guest's shutdown was held back until the
    // backlog was out; applied at once, it would have cut the data short.
    for (;;) {
        const ssize_t n = ::read(host.get(), chunk.data(), chunk.size());
        ASSERT_GE(n, 0) << std::strerror(errno);
        if (n == 0) break;
        received.append(chunk.data(), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(backlog_of(*guest, id), 0u);
}

TEST_F(VsockDeviceTest, CreditReturnsOnlyOnceTheBacklogIsWritten) {
    auto guest = started(listen_map());
    auto [host, host_port] = open_bridge(*guest, kHostBufAlloc);
    // 65 chunks are 4259840 bytes. The guest has sent more than the 4 MiB threshold, but what is
    // still in the backlog does not count as forwarded.
    constexpr std::size_t kChunks = 65;  // 4 MiB and one chunk more
    for (std::uint32_t i = 0; i < kChunks; ++i) {
        guest->send(VsockGuest::stream(OP_RW, kAgentPort, host_port), pattern(65536, i + 1));
    }
    while (auto packet = guest->poll()) ASSERT_NE(packet->header.op, OP_CREDIT_UPDATE);
    // Reading makes room in the socket, which lets the muxer thread write out the backlog.
    EXPECT_EQ(read_exactly(host.get(), kChunks * 65536).size(), kChunks * 65536);
    auto update = guest->next();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->header.op, OP_CREDIT_UPDATE);
    // The count covers all 4259840 bytes, not 4194304: the update goes out once the backlog is
    // empty, not at the moment the threshold is crossed.
    EXPECT_EQ(update->header.fwd_cnt, kChunks * 65536);
}

TEST_F(VsockDeviceTest, GuestShutdownClosesTheHostSocketsDirections) {
    struct Case {
        std::uint32_t flags;
        bool host_reads_eof;
        bool host_write_fails;
    };
    // Flag bit 1 says the guest will send no more, so the host reads end of file. Bit 0 says it
    // will receive no more, so the host's writes fail. The value 3 does both.
    const Case cases[] = {{3, true, true}, {2, true, false}, {1, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        auto guest = started(listen_map());
        auto [host, host_port] = open_bridge(*guest);
        VsockHeader shutdown = VsockGuest::stream(OP_SHUTDOWN, kAgentPort, host_port);
        shutdown.flags = c.flags;
        guest->send(shutdown);
        // The zero timeout relies on the shutdown being carried out by the time send() returns.
        pollfd readable{host.get(), POLLIN, 0};
        // Polled first because a read on a direction that is still open would block; the read then
        // tells end of file from data.
        EXPECT_EQ(::poll(&readable, 1, 0) == 1 && read_exactly(host.get(), 1).empty(), c.host_reads_eof);
        // Without MSG_NOSIGNAL, writing to the closed direction would raise SIGPIPE and kill the
        // test process.
        const ssize_t wrote = ::send(host.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        EXPECT_EQ(wrote < 0, c.host_write_fails);
    }
}

TEST_F(VsockDeviceTest, HostCloseEndsInAResetAfterTheDataWrittenBeforeIt) {
    struct Case {
        const char* name;
        bool half_close;
    };
    // Closing and shutting down for writing both show the device an end of file, and both must
    // finish in the same order: data, then reset.
    for (const Case c : {Case{"close", false}, Case{"shutdown for writing", true}}) {
        SCOPED_TRACE(c.name);
        auto guest = started(listen_map());
        auto host = connect_unix(bridge);
        auto request = guest->next();
        ASSERT_TRUE(request);
        const std::uint32_t host_port = request->header.src_port;
        // The reply and the close both happen before the socket is polled, so the first event
        // carries the data and the hang-up together.
        write_all(host.get(), "last reply");
        if (c.half_close) {
            ASSERT_EQ(::shutdown(host.get(), SHUT_WR), 0);
        } else {
            host.reset();
        }
        guest->send(VsockGuest::stream(OP_RESPONSE, kAgentPort, host_port));
        auto data = guest->next();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->header.op, OP_RW);
        EXPECT_EQ(data->data, "last reply");
        auto reset = guest->next();
        ASSERT_TRUE(reset);
        EXPECT_EQ(reset->header.op, OP_RST);
        EXPECT_EQ(reset->header.src_port, host_port);
        EXPECT_EQ(reset->header.dst_port, kAgentPort);
        // After the reset the proxy must still be in the map, awaiting its delayed removal; the
        // lookups below use the cell without checking for null.
        auto* proxy = proxy_as<UnixStreamProxy>(*guest, connection_id(kAgentPort, host_port));
        ASSERT_NE(proxy, nullptr);
        // The reset can reach the guest before the muxer thread has finished with the proxy, so
        // the status is waited for.
        EXPECT_TRUE(guest->driver.wait_until([&] {
            auto& map = *guest->device.lock()->muxer().proxies();
            std::shared_lock lock(map.lock);
            auto cell = map.find(connection_id(kAgentPort, host_port));
            std::lock_guard guard(cell->mutex);
            return cell->proxy->status() == ProxyStatus::Closed;
        }));
    }
}

TEST_F(VsockDeviceTest, GuestResetLeavesTheProxyForTheReapersDelay) {
    auto guest = started(listen_map());
    auto first = open_bridge(*guest);
    auto second = open_bridge(*guest);
    const std::uint64_t first_id = connection_id(kAgentPort, first.host_port);
    const std::uint64_t second_id = connection_id(kAgentPort, second.host_port);
    guest->send(VsockGuest::stream(OP_RST, kAgentPort, first.host_port));
    // The reaper reads the clock for its first pass, for the release and for the pass after it.
    ASSERT_TRUE(guest->driver.wait_until([&] { return *fake.reads >= 3; }));
    EXPECT_TRUE(has_proxy(*guest, first_id));
    // The second release, five (fake) seconds later, wakes the reaper: the first is due then.
    fake.advance(5s);
    guest->send(VsockGuest::stream(OP_RST, kAgentPort, second.host_port));
    EXPECT_TRUE(guest->driver.wait_until([&] { return !has_proxy(*guest, first_id); }));
    // Its release is stamped after the advance, so its own delay has not begun to pass.
    EXPECT_TRUE(has_proxy(*guest, second_id));
    // The removed proxy closed its socket.
    EXPECT_EQ(read_exactly(first.host.get(), 1), "");
}

// A listener is kept in the same map as the connections, under an id made from its port and
// PROXY_LOCAL_PORT, so a guest can address packets to it. None of them may get an answer, close
// the listener or have it reaped.
TEST_F(VsockDeviceTest, PacketsForAListenersIdReachNoSocket) {
    CapturedVmmLog log;
    auto guest = started(listen_map());
    const std::uint32_t listener_port = PROXY_LOCAL_PORT;
    struct Case {
        const char* name;
        VsockHeader header;
        std::string payload;
    };
    // A datagram is matched differently from a stream, so its destination is an arbitrary port and
    // just its source is the listener's guest port.
    VsockHeader dgram = VsockGuest::stream(OP_RW, kAgentPort, 7777);
    dgram.type = TYPE_DGRAM;
    const Case cases[] = {
        {"datagram from the listener's guest port", dgram, "to nobody"},
        {"stream data", VsockGuest::stream(OP_RW, kAgentPort, listener_port), "to nobody"},
        {"stream reset", VsockGuest::stream(OP_RST, kAgentPort, listener_port), ""},
        {"stream response", VsockGuest::stream(OP_RESPONSE, kAgentPort, listener_port), ""},
        {"stream credit update", VsockGuest::stream(OP_CREDIT_UPDATE, kAgentPort, listener_port), ""},
        {"stream shutdown", VsockGuest::stream(OP_SHUTDOWN, kAgentPort, listener_port), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guest->send(c.header, c.payload);
        EXPECT_FALSE(guest->poll());
    }
    // Long past any removal delay, the listener still listens.
    fake.advance(60s);
    auto host = connect_unix(bridge);
    auto request = guest->next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.op, OP_REQUEST);
    EXPECT_TRUE(has_proxy(*guest, connection_id(kAgentPort, PROXY_LOCAL_PORT)));
}

TEST_F(VsockDeviceTest, ListeningSocketIsPrivateAndRemovedWhenTheDeviceStops) {
    // With the mask cleared, the 0600 checked below has to come from the device itself. The umask
    // belongs to the whole process, so the muxer thread sees it too; it is restored after
    // started() has waited for the listener.
    const mode_t old_mask = ::umask(0);
    auto guest = started(listen_map());
    ::umask(old_mask);
    ASSERT_TRUE(guest->driver.wait_until([&] { return std::filesystem::exists(bridge); }));
    struct stat status {};
    ASSERT_EQ(::stat(bridge.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    guest->device.lock()->stop();
    // Checked straight after stop(), so the path has to be gone by the time that call returns.
    EXPECT_FALSE(std::filesystem::exists(bridge));
}

TEST_F(VsockDeviceTest, AListenerWokenWithNothingToAcceptGoesOn) {
    // Driven directly, without a device or muxer thread, so the test decides exactly when an event
    // is delivered.
    auto listener =
        UnixListenerProxy::create(connection_id(kAgentPort, PROXY_LOCAL_PORT), bridge, kAgentPort);
    ASSERT_TRUE(listener) << listener.error().text();
    // Nothing waits: the accept must not block the thread that serves every connection.
    auto idle = (*listener)->process_event(EventSet(EventSet::IN));
    EXPECT_FALSE(idle.new_proxy);
    EXPECT_EQ(idle.remove, ProxyRemoval::Keep);
    auto host = connect_unix(bridge);
    // One connection is now waiting, so the same event yields a proxy for the guest port and asks
    // for the queue to be signalled.
    auto accepted = (*listener)->process_event(EventSet(EventSet::IN));
    ASSERT_TRUE(accepted.new_proxy);
    EXPECT_EQ(accepted.new_proxy->port, kAgentPort);
    EXPECT_TRUE(accepted.signal_queue);
}

TEST_F(VsockDeviceTest, AnExistingPathIsNotListenedOnNorRemoved) {
    CapturedVmmLog log;
    { std::ofstream(bridge) << "someone else's"; }
    // The listener cannot come up here, so started() is told not to wait for it.
    auto guest = started(listen_map(), 32, false);
    // The failure happens on the muxer thread, so the log line is the sign that the attempt is
    // over and the map can be checked.
    ASSERT_TRUE(
        guest->driver.wait_until([&] { return log.contains("Failed to create listening proxy at "); }));
    EXPECT_TRUE(
        log.contains("Failed to create listening proxy at " + bridge + ": CreatingSocket(EADDRINUSE)"));
    EXPECT_FALSE(has_proxy(*guest, connection_id(kAgentPort, PROXY_LOCAL_PORT)));
    guest->device.lock()->stop();
    // Stopping removes a socket path the device bound itself; a file that was there before must
    // survive.
    EXPECT_TRUE(std::filesystem::exists(bridge));
}

TEST_F(VsockDeviceTest, GuestConnectsToAConnectModePort) {
    // Must be listening before the guest's request, because the device connects while handling it.
    auto listener = listen_unix(target);
    auto guest = started(connect_map());
    guest->send(VsockGuest::stream(OP_REQUEST, kGuestPort, kAgentPort));
    // The connect result goes to the requesting port from the connect control port, then the
    // response.
    auto result = guest->next();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->header.type, TYPE_DGRAM);
    EXPECT_EQ(result->header.op, OP_RW);
    EXPECT_EQ(result->header.src_port, kTsiConnectPort);
    EXPECT_EQ(result->header.dst_port, kGuestPort);
    // The result datagram fills the whole receive buffer; its first four bytes hold the connect
    // result, and zero is success.
    EXPECT_EQ(result->header.len, VsockGuest::kRxDataSize);
    EXPECT_EQ(result->data.substr(0, 4), std::string(4, '\0'));
    auto response = guest->next();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header.op, OP_RESPONSE);
    EXPECT_EQ(response->header.src_port, kAgentPort);
    EXPECT_EQ(response->header.dst_port, kGuestPort);
    // The connection is already queued on the listener when the response arrives, so this blocking
    // accept returns at once.
    base::Fd host(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(host.valid());

    guest->send(VsockGuest::stream(OP_RW, kGuestPort, kAgentPort), "from the guest");
    EXPECT_EQ(read_exactly(host.get(), 14), "from the guest");
    write_all(host.get(), "from the host");
    std::string got;
    while (got.size() < 13) {
        auto packet = guest->next();
        ASSERT_TRUE(packet);
        if (packet->header.op != OP_RW) continue;  // the connect result to the control port
        EXPECT_EQ(packet->header.dst_port, kGuestPort);
        got += packet->data;
    }
    EXPECT_EQ(got, "from the host");

    // The same two ports again: no second proxy, the request is answered again.
    guest->send(VsockGuest::stream(OP_REQUEST, kGuestPort, kAgentPort));
    auto again = guest->next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->header.op, OP_RESPONSE);
    pollfd second{listener.get(), POLLIN, 0};
    // No connection is waiting, so the repeated request did not make the device dial the target
    // again.
    EXPECT_EQ(::poll(&second, 1, 0), 0);
}

TEST_F(VsockDeviceTest, StreamPacketsWithoutAConnectionAreAnsweredAsTheyMustBe) {
    auto guest = started(listen_map());
    struct Case {
        const char* name;
        VsockHeader header;
        std::string payload;
        std::optional<std::uint16_t> answer;
    };
    VsockHeader other_cid = VsockGuest::stream(OP_RW, kGuestPort, 4242);
    // Addressed to the guest's own cid and not to the host's, so it must be dropped without a
    // reset.
    other_cid.dst_cid = 3;
    // Data for an unknown connection and a request to a port the host listens for are refused with
    // a reset. A reset must not be answered with another one, and the remaining cases stay silent
    // as well.
    const Case cases[] = {
        {"data for no connection", VsockGuest::stream(OP_RW, kGuestPort, 4242), "x", OP_RST},
        {"request to the listening port", VsockGuest::stream(OP_REQUEST, kGuestPort, kAgentPort), "", OP_RST},
        {"request to an unknown port", VsockGuest::stream(OP_REQUEST, kGuestPort, 9999), "", std::nullopt},
        {"reset for no connection", VsockGuest::stream(OP_RST, kGuestPort, 4242), "", std::nullopt},
        {"credit request", VsockGuest::stream(OP_CREDIT_REQUEST, kGuestPort, 4242), "", std::nullopt},
        {"another cid", other_cid, "x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guest->send(c.header, c.payload);
        // Polled without waiting: an answer, if there is one, has to be in the queue when send()
        // returns.
        auto packet = guest->poll();
        ASSERT_EQ(packet.has_value(), c.answer.has_value());
        if (!packet) continue;
        EXPECT_EQ(packet->header.op, *c.answer);
        // A reset goes back along the packet's path, so its ports are those of the packet swapped.
        EXPECT_EQ(packet->header.src_port, c.header.dst_port);
        EXPECT_EQ(packet->header.dst_port, c.header.src_port);
    }
}

TEST_F(VsockDeviceTest, StopJoinsTheThreadsAndClosesTheConnections) {
    auto guest = started(listen_map());
    auto [host, host_port] = open_bridge(*guest);
    guest->device.lock()->stop();
    // End of file at the host shows that stop() closed the connection's socket, though the guest
    // never shut it down.
    EXPECT_EQ(read_exactly(host.get(), 1), "");
    EXPECT_FALSE(std::filesystem::exists(bridge));
    guest->device.lock()->stop();  // a second stop does nothing
}

}  // namespace
}  // namespace devices::virtio::vsock

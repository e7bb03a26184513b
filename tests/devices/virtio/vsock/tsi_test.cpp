// The socket-impersonation channel through the fake driver: control requests on the host's
// datagram ports, with real host peers on loopback and unix sockets in a temporary directory.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "devices/virtio/vsock/tsi_address.hpp"
#include "devices/virtio/vsock/tsi_stream.hpp"
#include "support/temp_dir.hpp"
#include "support/vsock_guest.hpp"

namespace devices::virtio::vsock {
namespace {

using tavrok::test_support::TempDir;
using test_support::read_exactly;
using test_support::VsockGuest;
using test_support::VsockHeader;
using test_support::VsockReceived;

// The guest's control socket port and its impersonated socket's port.
constexpr std::uint32_t kControl = 2000;
// Together with PROXY_LOCAL_PORT this port forms the map key of the proxy under test, which
// socket_id() computes. Tests that need further impersonated sockets count up from it, so kSocket
// + 1 and kSocket + 2 must stay clear of kControl and of the listener ports such as 7000.
constexpr std::uint32_t kSocket = 3000;
// Both family bits together. Tests pass HIJACK_INET or HIJACK_UNIX alone to start a guest that may
// impersonate one family, and 0 to turn the channel off.
constexpr std::uint32_t kAllFamilies = HIJACK_INET | HIJACK_UNIX;

// The bytes are copied as the host holds them in memory, so the result is little-endian on a
// little-endian host: le32(3000) gives B8 0B 00 00.
std::string le32(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
std::string le16(std::uint16_t value) { return std::string(reinterpret_cast<const char*>(&value), 2); }
// Copies the object's whole representation, so T has to be trivially copyable. Value-initialise
// the object first, as inet_address does, or unset fields would put indeterminate bytes into the
// request.
template <typename T>
std::string bytes_of(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A complete loopback sockaddr as raw bytes, 16 for IPv4 and 28 for IPv6, which serves both as
// request payload and, through a cast, as the argument of bind and connect. `port` is in host
// order and is swapped here; port 0 lets the kernel choose one at bind.
std::string inet_address(int family, std::uint16_t port) {
    if (family == AF_INET6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        return bytes_of(address);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bytes_of(address);
}

// The address is as long as its content and is not padded to a full sockaddr_un: two bytes of
// family, the path, and one NUL. "/run/x.sock" has 11 characters and so gives 14 bytes.
std::string unix_address(const std::string& path) { return le16(AF_UNIX) + path + std::string(1, '\0'); }
// An abstract name starts with a NUL and has no terminator, since the address length alone tells
// where it ends. A trailing NUL here would become part of the name.
std::string abstract_address(const std::string& name) { return le16(AF_UNIX) + std::string(1, '\0') + name; }

// The payload is 8 bytes: port, family and type. No answer is defined for it in these tests, which
// look for the proxy in the map or let the next answered request show that it exists.
std::string create_request(std::uint32_t peer_port, std::uint16_t family, std::uint16_t type) {
    return le32(peer_port) + le16(family) + le16(type);
}
// The length field is taken from the address itself, so this helper builds consistent requests.
// The malformed cases join the fields by hand to make the two disagree.
std::string addressed_request(std::uint32_t peer_port, const std::string& address) {
    return le32(peer_port) + le32(static_cast<std::uint32_t>(address.size())) + address;
}
// The backlog is signed but travels as its 32-bit pattern, so -5 is sent as FB FF FF FF and the
// device has to read it back as signed. `vm_port` is the guest port on which incoming host
// connections are announced, distinct from `peer_port`, which names the listening socket.
std::string listen_request(std::uint32_t peer_port, std::uint32_t vm_port, std::int32_t backlog,
                           const std::string& address) {
    return le32(peer_port) + le32(vm_port) + le32(static_cast<std::uint32_t>(backlog)) +
           le32(static_cast<std::uint32_t>(address.size())) + address;
}

// `src_port` doubles as the return address: ask() expects the answer's destination to be the port
// the request came from. `dst_cid` is a parameter so that a test can address a CID other than the
// host's.
VsockHeader dgram(std::uint32_t src_port, std::uint32_t dst_port, std::uint64_t dst_cid = kHostCid) {
    return VsockHeader{
        .dst_cid = dst_cid, .src_port = src_port, .dst_port = dst_port, .type = TYPE_DGRAM, .op = OP_RW};
}

// Answers begin with a 32-bit result, 0 or a negated errno. A packet with fewer than four bytes
// also reads as 0, so a missing packet has to be caught before this is called, as ask() and the
// ASSERT_TRUE checks do.
std::int32_t result_of(const VsockReceived& packet) {
    std::int32_t result = 0;
    if (packet.data.size() >= 4) std::memcpy(&result, packet.data.data(), 4);
    return result;
}

// A loopback listener of `family` on an ephemeral port.
struct HostListener {
    // Owns the socket. Destroying the listener frees the port, which tests use to obtain a number
    // that was free a moment ago: they keep `port` and let the rest go.
    base::Fd fd;
    // In host byte order, ready for inet_address, which swaps it again.
    std::uint16_t port = 0;
};
// Binds to port 0 and then asks the kernel which port it picked, so tests do not depend on a fixed
// number being free. A SOCK_DGRAM socket is complete once bound, and calling listen on it would
// fail, so that step is for streams alone.
HostListener listen_inet(int family, int type = SOCK_STREAM) {
    HostListener listener{base::Fd(::socket(family, type | SOCK_CLOEXEC, 0)), 0};
    const std::string address = inet_address(family, 0);
    EXPECT_EQ(::bind(listener.fd.get(), reinterpret_cast<const sockaddr*>(address.data()),
                     static_cast<socklen_t>(address.size())),
              0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(listener.fd.get(), 4), 0);
    }
    // sockaddr_storage has room and alignment for either family, so one getsockname call serves
    // both.
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    EXPECT_EQ(::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    listener.port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);  // same offset in both
    return listener;
}

// bind creates the socket file, and closing the descriptor does not remove it. The file therefore
// outlives the returned Fd, which is how the test below gets a stale socket.
base::Fd listen_unix_at(const std::string& path) {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string address = unix_address(path);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(address.data()),
                     static_cast<socklen_t>(address.size())),
              0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
}

// lstat does not follow links, so a symbolic link that points at a socket answers false, as does a
// path that does not exist.
bool is_socket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::uint16_t bound_port(int fd) {
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);  // same offset for both families
}

// The accept-queue limit the kernel keeps for the TCP listener of `family` on `port`, as the
// socket diagnostics report it (the send-queue figure of a listener).
std::optional<std::uint32_t> listen_backlog(int family, std::uint16_t port) {
    // A netlink socket sees the network namespace of the thread that opens it. This function must
    // therefore run on the thread that started the listener's device when that thread has a
    // namespace of its own. Every failure below gives nullopt, which equals no number and so fails
    // the caller's comparison.
    base::Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.valid()) return std::nullopt;
    // Netlink expects the request directly behind its header in one message, and this struct lays
    // them out that way. Value-initialising it also clears the socket id, which is never filled in
    // here.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for all sockets that match family, protocol and state. The port is not part
    // of the request, so the loop below has to find it among the replies.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a mask with one bit per TCP state, not a state number: TCP_LISTEN is 10, so the
    // mask is 0x400.
    message.request.idiag_states = 1u << TCP_LISTEN;
    if (::send(diag.get(), &message, sizeof(message), 0) < 0) return std::nullopt;
    // The headers are read in place through casts, so the buffer must have the alignment of
    // nlmsghdr.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        // A dump can span several datagrams, and each recv takes one. The outer loop goes on until
        // the port is found, the end marker arrives or the read fails.
        const ssize_t got = ::recv(diag.get(), buffer, sizeof(buffer), 0);
        if (got <= 0) return std::nullopt;
        // NLMSG_NEXT lowers this count as it steps, so it has to be a variable of its own and not
        // the signed result of recv.
        auto left = static_cast<unsigned int>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            // NLMSG_DONE means the dump ended without a listener on this port. Without this check
            // the next recv would wait for a datagram that never comes.
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (ntohs(socket->id.idiag_sport) == port) return socket->idiag_wqueue;
        }
    }
}

// The fixture starts a guest with start(), drives it with ask() and the connect helpers, and looks
// into the device's proxy map to check what the packets alone cannot show. The map helpers take
// the map's shared lock for the lookup, so they may run while the device's threads are working.
class TsiTest : public ::testing::Test {
protected:
    // The one directory in which the guest's unix sockets may live; start() hands it to the muxer.
    TempDir dir{"tsi", tavrok::test_support::kSocketParent};
    // A sibling of `dir` under the same parent. The test for paths that climb out relies on this,
    // since it reaches this directory as "../" plus its name.
    TempDir outside{"tsi-out", tavrok::test_support::kSocketParent};

    // The unix directory and the proxy limit are set before activate(), so the device has both
    // before it handles the first request. The defaults permit both families, map no ports and use
    // the device's normal limit; tests override just the part they are about.
    std::unique_ptr<VsockGuest> start(std::uint32_t features = kAllFamilies,
                                      std::optional<HostPortMap> host_port_map = std::nullopt,
                                      std::size_t proxy_limit = kMaxTsiProxies) {
        auto guest = std::make_unique<VsockGuest>(VsockPortMap{}, std::nullopt, 16 << 20, features,
                                                  std::move(host_port_map));
        guest->device.lock()->muxer().set_tsi_unix_dir(TsiUnixDir::open(dir.path()).value());
        guest->device.lock()->muxer().set_tsi_proxy_limit(proxy_limit);
        guest->activate();
        return guest;
    }
    // Bytes the proxy has accepted from the guest but not yet passed to the host socket. An absent
    // proxy also gives 0, so a test that expects 0 learns nothing about whether the proxy still
    // exists.
    static std::size_t backlog_of(VsockGuest& guest, std::uint64_t id) {
        auto& proxies = *guest.device.lock()->muxer().proxies();
        std::shared_lock lock(proxies.lock);
        auto cell = proxies.find(id);
        if (!cell) return 0;
        // The map's lock covers the lookup, while the proxy's own state is read under the mutex of
        // its cell. The order is map first and cell second; taking them the other way round
        // elsewhere could deadlock.
        std::lock_guard guard(cell->mutex);
        // The cast is to a reference, so an id that belongs to something other than a TcpProxy
        // throws std::bad_cast instead of returning a meaningless size.
        return dynamic_cast<TcpProxy&>(*cell->proxy).backlog_size();
    }
    // Looks once and does not wait. A test that expects a proxy to appear later has to repeat the
    // call, as the bridge test does through wait_until.
    static bool has_proxy(VsockGuest& guest, std::uint64_t id) {
        auto& proxies = *guest.device.lock()->muxer().proxies();
        std::shared_lock lock(proxies.lock);
        return proxies.find(id) != nullptr;
    }
    static std::uint64_t socket_id() { return connection_id(kSocket, PROXY_LOCAL_PORT); }
    // The host socket of the proxy `id` (it stays open while the proxy is in the map).
    static int proxy_fd(VsockGuest& guest, std::uint64_t id) {
        auto& proxies = *guest.device.lock()->muxer().proxies();
        std::shared_lock lock(proxies.lock);
        auto cell = proxies.find(id);
        // A missing proxy is recorded as a failure and answered with -1, so the caller's next
        // system call fails with EBADF and the test goes on to report it.
        EXPECT_TRUE(cell);
        return cell ? cell->proxy->fd() : -1;
    }

    // Sends one control request and returns the answer, checking where it came from.
    static VsockReceived ask(VsockGuest& guest, std::uint32_t port, const std::string& payload) {
        // The very next packet is taken as the answer. An unexpected packet queued ahead of it
        // thus shows up as a failed check of type, operation or port, which several tests use to
        // prove that nothing else was sent.
        guest.send(dgram(kControl, port), payload);
        auto answer = guest.next();
        EXPECT_TRUE(answer);
        // The missing answer has already been recorded as a failure. The empty packet merely lets
        // the caller continue, and result_of reads it as 0.
        if (!answer) return {};
        EXPECT_EQ(answer->header.type, TYPE_DGRAM);
        EXPECT_EQ(answer->header.op, OP_RW);
        EXPECT_EQ(answer->header.src_port, port);
        EXPECT_EQ(answer->header.dst_port, kControl);
        return *answer;
    }
    // A connected stream proxy for kSocket to a loopback server, with small buffers on both ends:
    // the host socket takes each packet in many pieces. Answers the server's end.
    static base::Fd connect_with_small_buffers(VsockGuest& guest) {
        auto server = listen_inet(AF_INET);
        const int small = 4096;
        // Set on the listener before the connection is made, because an accepted socket inherits
        // its receive buffer and the TCP window is settled during the handshake. Linux doubles the
        // value for its bookkeeping, so 4096 becomes 8192.
        EXPECT_EQ(::setsockopt(server.fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
        connect_stream(guest, AF_INET, server.port, 64 * 1024);
        // The device runs in the test's own process, so its descriptor can be adjusted directly.
        // This has to follow connect_stream, since the proxy does not exist before that.
        EXPECT_EQ(::setsockopt(proxy_fd(guest, socket_id()), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)),
                  0);
        return base::Fd(::accept4(server.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    // A connected stream proxy for kSocket, confirmed by the guest's OP_REQUEST.
    static void connect_stream(VsockGuest& guest, int family, std::uint16_t port, std::uint32_t buf_alloc) {
        // Runs the guest's side in order: create the proxy, connect it and wait for result 0, then
        // send OP_REQUEST and wait for OP_RESPONSE before any data. `buf_alloc` in the request is
        // the window the guest grants, which limits what the host may send it. The function
        // returns void because ASSERT macros leave with a plain return.
        guest.send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, family, SOCK_STREAM));
        ASSERT_EQ(
            result_of(ask(guest, kTsiConnectPort, addressed_request(kSocket, inet_address(family, port)))),
            0);
        guest.send(VsockGuest::stream(OP_REQUEST, kSocket, PROXY_LOCAL_PORT, buf_alloc));
        auto response = guest.next();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->header.op, OP_RESPONSE);
        EXPECT_EQ(response->header.src_port, PROXY_LOCAL_PORT);
        EXPECT_EQ(response->header.dst_port, kSocket);
    }
};

// Checks parse_address without a device. The length claimed by the request and the bytes really
// present vary separately, since a guest controls both.
TEST(TsiAddressTest, ParsesTheFamiliesItCarries) {
    struct Case {
        const char* name;
        std::string bytes;
        // The length the request claims, which may differ from bytes.size().
        std::uint32_t addr_len;
        // Left empty for input that must be refused.
        std::optional<std::uint16_t> family;
        socklen_t length = 0;
    };
    const std::string inet = inet_address(AF_INET, 80);
    const std::string path = unix_address("/run/x.sock");
    // IPv4 and IPv6 addresses report 128 whatever length was given, while a unix address keeps its
    // exact length, here 14, because that length delimits the name. The row with length 129
    // carries 216 bytes, so its refusal comes from the upper bound and not from missing data; the
    // row with length 17 has just 16 bytes and tests that other reason.
    const Case cases[] = {
        {"inet", inet, 16, AF_INET, 128},
        {"inet cut short still reads", inet, 4, AF_INET, 128},
        {"inet6", inet_address(AF_INET6, 80), 28, AF_INET6, 128},
        {"unix keeps its length", path, static_cast<std::uint32_t>(path.size()), AF_UNIX,
         static_cast<socklen_t>(path.size())},
        {"length 1", inet, 1, std::nullopt},
        {"length 129", inet + std::string(200, '\0'), 129, std::nullopt},
        {"fewer bytes than the length", inet, 17, std::nullopt},
        {"netlink", le16(AF_NETLINK) + std::string(10, '\0'), 12, std::nullopt},
        {"packet", le16(AF_PACKET) + std::string(18, '\0'), 20, std::nullopt},
        {"vsock", le16(AF_VSOCK) + std::string(14, '\0'), 16, std::nullopt},
        {"unknown family", le16(99) + std::string(14, '\0'), 16, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_address(
            std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), c.addr_len);
        ASSERT_EQ(parsed.has_value(), c.family.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->family(), *c.family);
        EXPECT_EQ(parsed->length(), c.length);
        // Nothing past the given length is copied.
        EXPECT_EQ(parsed->storage[c.addr_len], 0);
    }
}

// No create request is sent, so kSocket has no proxy. Each of the four requests must still be
// answered, with an error of its own, since a guest that waits on its control socket would
// otherwise hang.
TEST_F(TsiTest, RequestsForAnUnknownSocketGetFixedAnswers) {
    auto guest = start();
    struct Case {
        std::uint32_t port;
        std::string payload;
        std::int32_t result;
    };
    const Case cases[] = {
        {kTsiConnectPort, addressed_request(kSocket, inet_address(AF_INET, 9)), -ECONNREFUSED},
        {kTsiGetnamePort, le32(kSocket) + le32(PROXY_LOCAL_PORT) + le32(0), -EINVAL},
        {kTsiListenPort, listen_request(kSocket, 7000, 5, inet_address(AF_INET, 0)), -EPERM},
        {kTsiAcceptPort, le32(kSocket) + le32(0), -EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const auto answer = ask(*guest, c.port, c.payload);
        EXPECT_EQ(result_of(answer), c.result);
        // A getname answer is 136 bytes even on failure: 4 of result, 4 of address length and a
        // 128-byte address area. The area holds AF_INET followed by zeros, and the length says 0.
        if (c.port == kTsiGetnamePort) {
            ASSERT_GE(answer.data.size(), 136u);
            EXPECT_EQ(answer.data.substr(4, 4), le32(0));
            EXPECT_EQ(answer.data.substr(8, 128), le16(AF_INET) + std::string(126, '\0'));
        }
    }
    // Exactly one answer came back per request, so nothing may be left in the queue.
    EXPECT_FALSE(guest->poll());
}

TEST_F(TsiTest, MalformedRequestsAndTheChannelSwitchedOffAnswerNothing) {
    struct Case {
        const char* name;
        std::uint32_t features;
        VsockHeader header;
        std::string payload;
    };
    const std::string address = inet_address(AF_INET, 9);
    // Each row breaks one rule. The payloads are too short for their request, or claim 40 bytes of
    // address where 16 follow, or claim a length of 1. The last three are well formed but go to
    // another CID, to a guest without the channel, or ask for a family that its features leave
    // out.
    const Case cases[] = {
        {"connect of 6 bytes", kAllFamilies, dgram(kControl, kTsiConnectPort), std::string(6, '\0')},
        {"address longer than the payload", kAllFamilies, dgram(kControl, kTsiConnectPort),
         le32(kSocket) + le32(40) + address},
        {"address length 1", kAllFamilies, dgram(kControl, kTsiConnectPort),
         le32(kSocket) + le32(1) + address},
        {"accept of 4 bytes", kAllFamilies, dgram(kControl, kTsiAcceptPort), le32(kSocket)},
        {"getname of 8 bytes", kAllFamilies, dgram(kControl, kTsiGetnamePort), le32(kSocket) + le32(620)},
        {"another CID", kAllFamilies, dgram(kControl, kTsiConnectPort, 3),
         addressed_request(kSocket, address)},
        {"channel off", 0, dgram(kControl, kTsiConnectPort), addressed_request(kSocket, address)},
        {"inet not permitted", HIJACK_UNIX, dgram(kControl, kTsiProxyCreatePort),
         create_request(kSocket, AF_INET, SOCK_STREAM)},
    };
    // Every case gets a new guest, so a proxy or packet left by one row cannot hide or cause a
    // failure in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto guest = start(c.features);
        guest->send(c.header, c.payload);
        EXPECT_FALSE(guest->poll());
        EXPECT_FALSE(has_proxy(*guest, socket_id()));
    }
}

TEST_F(TsiTest, CreateMakesAProxyAndASecondCreateReplacesIt) {
    auto guest = start(HIJACK_INET);
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, AF_INET, SOCK_STREAM));
    ASSERT_TRUE(has_proxy(*guest, socket_id()));
    // The map key depends on the ports and not on the socket type, so this create meets the stream
    // proxy made above under the same id.
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, AF_INET, SOCK_DGRAM));
    auto& proxies = *guest->device.lock()->muxer().proxies();
    std::shared_lock lock(proxies.lock);
    auto cell = proxies.find(socket_id());
    ASSERT_TRUE(cell);
    // The replacement is the datagram proxy.
    int type = 0;
    // Both proxies answer to the same id, so the kernel's socket type is what tells the
    // replacement from the original.
    socklen_t len = sizeof(type);
    ASSERT_EQ(::getsockopt(cell->proxy->fd(), SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_FALSE(guest->poll());
}

TEST_F(TsiTest, CreateLeavesAListenModePortsListenerAlone) {
    constexpr std::uint32_t kBridgePort = 11000;
    const std::string bridge = (dir.path() / "bridge.sock").string();
    // Built by hand because start() passes an empty VsockPortMap. The entry's flag makes the
    // device listen on the host path and forward connections to the guest port.
    auto guest = std::make_unique<VsockGuest>(VsockPortMap{{kBridgePort, PortEntry{bridge, true}}},
                                              std::nullopt, 16 << 20, kAllFamilies);
    guest->activate();
    // The bridge's listener has the same form of id as an impersonated socket. A create request
    // for port 11000 therefore aims at exactly this map entry, and replacing it would cut off the
    // bridge.
    const std::uint64_t listener = connection_id(kBridgePort, PROXY_LOCAL_PORT);
    // The listener need not exist yet when activate() returns, so the test waits for it before
    // sending the create that might displace it.
    ASSERT_TRUE(guest->driver.wait_until([&] { return has_proxy(*guest, listener); }));
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kBridgePort, AF_INET, SOCK_STREAM));
    EXPECT_TRUE(is_socket(bridge));
    // The host still reaches the guest through the bridge.
    base::Fd host(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string address = unix_address(bridge);
    ASSERT_EQ(::connect(host.get(), reinterpret_cast<const sockaddr*>(address.data()),
                        static_cast<socklen_t>(address.size())),
              0);
    auto request = guest->next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.op, OP_REQUEST);
    EXPECT_EQ(request->header.dst_port, kBridgePort);
}

TEST_F(TsiTest, GuestStreamReachesAHostEchoServer) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        // A new guest per address family, so kSocket starts each round without a proxy or
        // connection.
        auto guest = start(HIJACK_INET);
        auto server = listen_inet(family);
        connect_stream(*guest, family, server.port, 64 * 1024);
        base::Fd peer(::accept4(server.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(peer.valid());

        guest->send(VsockGuest::stream(OP_RW, kSocket, PROXY_LOCAL_PORT), "hello host");
        const std::string got = read_exactly(peer.get(), 10);
        ASSERT_EQ(got, "hello host");
        ASSERT_EQ(::write(peer.get(), got.data(), got.size()), static_cast<ssize_t>(got.size()));
        auto echoed = guest->next();
        ASSERT_TRUE(echoed);
        EXPECT_EQ(echoed->header.op, OP_RW);
        EXPECT_EQ(echoed->header.type, TYPE_STREAM);
        EXPECT_EQ(echoed->header.src_port, PROXY_LOCAL_PORT);
        EXPECT_EQ(echoed->header.dst_port, kSocket);
        // The host reports 10 bytes forwarded, the length of "hello host", so the guest's window
        // is open again in full.
        EXPECT_EQ(echoed->header.fwd_cnt, 10u);
        EXPECT_EQ(echoed->data, "hello host");
        // The used length counts the 44-byte packet header as well as the payload, 54 bytes in
        // all.
        EXPECT_EQ(echoed->used_len, 10u + 44u);

        // The guest asks who its peer is: the server's address.
        const auto name = ask(*guest, kTsiGetnamePort, le32(kSocket) + le32(PROXY_LOCAL_PORT) + le32(0));
        EXPECT_EQ(result_of(name), 0);
        EXPECT_EQ(name.data.substr(4, 4), le32(family == AF_INET ? 16 : 28));
        const std::string expected = inet_address(family, server.port);
        // The IPv6 comparison stops 4 bytes early, at 24 of 28, which leaves the scope id at the
        // end of sockaddr_in6 out of the check. The IPv4 address is compared over all 16 bytes.
        EXPECT_EQ(name.data.substr(8, expected.size() - (family == AF_INET6 ? 4 : 0)),
                  expected.substr(0, expected.size() - (family == AF_INET6 ? 4 : 0)));

        // The host closes: the guest is reset.
        peer.reset();
        auto reset = guest->next();
        ASSERT_TRUE(reset);
        EXPECT_EQ(reset->header.op, OP_RST);
        EXPECT_EQ(reset->header.dst_port, kSocket);
    }
}

TEST_F(TsiTest, GetnameOfAnUnconnectedSocketFails) {
    struct Case {
        std::uint16_t type;
        std::uint32_t addr_len;
    };
    // The datagram proxy answers the whole address area's length, the stream proxy none.
    for (const Case c : {Case{SOCK_STREAM, 0}, Case{SOCK_DGRAM, 128}}) {
        SCOPED_TRACE(c.type);
        auto guest = start(HIJACK_INET);
        guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, AF_INET, c.type));
        const auto answer = ask(*guest, kTsiGetnamePort, le32(kSocket) + le32(PROXY_LOCAL_PORT) + le32(0));
        EXPECT_EQ(result_of(answer), -ENOTCONN);
        ASSERT_GE(answer.data.size(), 136u);
        EXPECT_EQ(answer.data.substr(4, 4), le32(c.addr_len));
        EXPECT_EQ(answer.data.substr(8, 128), le16(AF_INET) + std::string(126, '\0'));
    }
}

TEST_F(TsiTest, ConnectToAClosedPortIsRefused) {
    auto guest = start(HIJACK_INET);
    // The probe listener is destroyed when the lambda returns, so the number names a port that was
    // just free and that nobody listens on.
    const std::uint16_t port = [] {
        auto probe = listen_inet(AF_INET);
        return probe.port;
    }();
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, AF_INET, SOCK_STREAM));
    EXPECT_EQ(
        result_of(ask(*guest, kTsiConnectPort, addressed_request(kSocket, inet_address(AF_INET, port)))),
        -ECONNREFUSED);
}

TEST_F(TsiTest, StreamProxyKeepsToTheGuestsCredit) {
    auto guest = start(HIJACK_INET);
    auto server = listen_inet(AF_INET);
    // The guest grants a window of 8 bytes, half of what the host peer is about to write.
    connect_stream(*guest, AF_INET, server.port, 8);
    base::Fd peer(::accept4(server.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_EQ(::write(peer.get(), "0123456789abcdef", 16), 16);

    auto first = guest->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "01234567");
    // With 8 bytes sent and none acknowledged the credit is used up. The proxy has to ask for more
    // instead of sending the remaining 8 bytes or keeping silent.
    auto request = guest->next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.op, OP_CREDIT_REQUEST);
    EXPECT_EQ(request->header.dst_port, kSocket);

    // The guest again offers a buffer of 8 and reports 8 bytes consumed. The credit is 8 - (8 - 8)
    // = 8, exactly enough for the second half.
    guest->send(VsockGuest::stream(OP_CREDIT_UPDATE, kSocket, PROXY_LOCAL_PORT, 8, 8));
    auto second = guest->next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, "89abcdef");
}

TEST_F(TsiTest, StreamProxyReportsWhatItWroteOncePerThreshold) {
    auto guest = start(HIJACK_INET);
    auto server = listen_inet(AF_INET);
    // A guest whose window is the host's whole buffer: credited every 4 MiB.
    connect_stream(*guest, AF_INET, server.port, kHostBufAlloc);
    base::Fd peer(::accept4(server.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::size_t drained = 0;
    // Reads on a thread of its own so that the sockets' buffers do not fill up. Without a reader
    // the proxy could not write everything out, and the update would never fall due.
    std::thread drain([&] {
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::read(peer.get(), chunk, sizeof(chunk));
            if (got <= 0) break;
            drained += static_cast<std::size_t>(got);
        }
    });
    const std::string block(VsockGuest::kTxDataSize, 'x');
    const std::size_t blocks = kCreditUpdateThreshold / block.size();
    // Sends one block fewer than the threshold holds. The next packet is a block less one byte,
    // which brings the total to the threshold minus 1, where no update may be sent yet; the single
    // "y" then reaches it exactly.
    for (std::size_t i = 0; i + 1 < blocks; ++i)
        guest->send(VsockGuest::stream(OP_RW, kSocket, PROXY_LOCAL_PORT), block);
    guest->send(VsockGuest::stream(OP_RW, kSocket, PROXY_LOCAL_PORT), block.substr(1));
    EXPECT_FALSE(guest->poll());
    guest->send(VsockGuest::stream(OP_RW, kSocket, PROXY_LOCAL_PORT), "y");
    // Sent once the host socket has taken the last byte, which may wait for the reader.
    auto update = guest->next();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->header.op, OP_CREDIT_UPDATE);
    EXPECT_EQ(update->header.fwd_cnt, kCreditUpdateThreshold);
    ::shutdown(peer.get(), SHUT_RD);
    guest->send(dgram(kControl, kTsiReleasePort), le32(kSocket) + le32(PROXY_LOCAL_PORT));
    guest->device.lock()->stop();
    // Shutting down the read side makes a blocked read return 0, which ends the thread's loop.
    // Without that the join could wait forever.
    drain.join();
}

TEST_F(TsiTest, HostClientReachesAGuestListener) {
    auto guest = start(HIJACK_INET);
    constexpr std::uint32_t kVmPort = 7000;
    const std::uint16_t port = listen_inet(AF_INET).port;  // free once the probe closes
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, AF_INET, SOCK_STREAM));
    // The listener belongs to kSocket, but connections to it are announced on kVmPort. The checks
    // on the request below depend on these two being kept apart.
    ASSERT_EQ(result_of(ask(*guest, kTsiListenPort,
                            listen_request(kSocket, kVmPort, 5, inet_address(AF_INET, port)))),
              0);
    // Nothing pending and a non-blocking accept: EAGAIN.
    EXPECT_EQ(result_of(ask(*guest, kTsiAcceptPort, le32(kSocket) + le32(0x800))), -EAGAIN);

    base::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string address = inet_address(AF_INET, port);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(address.data()), address.size()), 0);
    auto request = guest->next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.op, OP_REQUEST);
    EXPECT_EQ(request->header.dst_port, kVmPort);
    // The device picks this port for the new connection. With kVmPort it identifies the connection
    // from here on, so the guest's replies must be sent to it.
    const std::uint32_t host_port = request->header.src_port;
    // The guest's confirmation is what makes the connection acceptable. The accept that follows
    // finds it waiting and answers 0 at once.
    guest->send(VsockGuest::stream(OP_RESPONSE, kVmPort, host_port, 64 * 1024));
    EXPECT_EQ(result_of(ask(*guest, kTsiAcceptPort, le32(kSocket) + le32(0))), 0);

    ASSERT_EQ(::write(client.get(), "ping", 4), 4);
    auto ping = guest->next();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->header.src_port, host_port);
    EXPECT_EQ(ping->header.dst_port, kVmPort);
    EXPECT_EQ(ping->data, "ping");
    guest->send(VsockGuest::stream(OP_RW, kVmPort, host_port), "pong");
    EXPECT_EQ(read_exactly(client.get(), 4), "pong");

    // A blocking accept waits for the next confirmed connection.
    guest->send(dgram(kControl, kTsiAcceptPort), le32(kSocket) + le32(0));
    // The accept is held without an answer, because no confirmed connection is left after the
    // first one was taken.
    EXPECT_FALSE(guest->poll());
    base::Fd second(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(second.get(), reinterpret_cast<const sockaddr*>(address.data()), address.size()), 0);
    auto request2 = guest->next();
    ASSERT_TRUE(request2);
    guest->send(VsockGuest::stream(OP_RESPONSE, kVmPort, request2->header.src_port, 64 * 1024));
    // Confirming the second connection releases the held accept, and its answer comes from the
    // accept port although no new request was sent.
    auto accepted = guest->next();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->header.src_port, kTsiAcceptPort);
    EXPECT_EQ(result_of(*accepted), 0);

    // Releasing the listener removes it at once.
    guest->send(dgram(kControl, kTsiReleasePort), le32(kSocket) + le32(PROXY_LOCAL_PORT));
    EXPECT_FALSE(has_proxy(*guest, socket_id()));
}

TEST_F(TsiTest, DatagramsTravelBothWays) {
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected);
        auto guest = start(HIJACK_INET);
        auto echo = listen_inet(AF_INET, SOCK_DGRAM);
        guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, AF_INET, SOCK_DGRAM));
        const std::string to = inet_address(AF_INET, echo.port);
        // Data before any destination goes nowhere.
        guest->send(dgram(kSocket, kTsiSendtoDataPort), "lost");
        // A connected proxy forwards guest datagrams sent to an arbitrary port such as 9999. An
        // unconnected one first needs its destination through the sendto address port, a request
        // that gets no answer, and then takes the data on a port of its own.
        if (connected) {
            EXPECT_EQ(result_of(ask(*guest, kTsiConnectPort, addressed_request(kSocket, to))), 0);
            guest->send(dgram(kSocket, 9999), "datagram out");
        } else {
            guest->send(dgram(kControl, kTsiSendtoAddrPort), addressed_request(kSocket, to));
            guest->send(dgram(kSocket, kTsiSendtoDataPort), "datagram out");
        }
        char buffer[256];
        sockaddr_storage from{};
        socklen_t from_len = sizeof(from);
        const ssize_t got = ::recvfrom(echo.fd.get(), buffer, sizeof(buffer), 0,
                                       reinterpret_cast<sockaddr*>(&from), &from_len);
        // The first datagram to arrive is the real one, which shows that "lost" was dropped and
        // not held back for later. The max keeps a failed receive, -1, from turning into a huge
        // string length.
        ASSERT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "datagram out");
        const std::string reply(100, 'r');
        ASSERT_EQ(::sendto(echo.fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           from_len),
                  100);
        auto in = guest->next();
        ASSERT_TRUE(in);
        EXPECT_EQ(in->header.type, TYPE_DGRAM);
        EXPECT_EQ(in->header.op, OP_RW);
        // Datagrams for the guest carry source port 0, CID 3 as source and the host's CID as
        // destination, although they travel towards the guest. The used length is 44 bytes of
        // header plus the 100-byte reply.
        EXPECT_EQ(in->header.src_port, 0u);
        EXPECT_EQ(in->header.dst_port, kSocket);
        EXPECT_EQ(in->header.src_cid, 3u);
        EXPECT_EQ(in->header.dst_cid, kHostCid);
        EXPECT_EQ(in->used_len, 144u);
        EXPECT_EQ(in->data, reply);
    }
}

TEST_F(TsiTest, UnixSocketsStayInsideTheVmsDirectory) {
    const std::string inside = (dir.path() / "guest.sock").string();
    const std::string victim = (outside.path() / "victim.sock").string();
    const std::string link = (dir.path() / "link.sock").string();
    // A live listener outside the permitted directory. Its socket file must survive every case,
    // since replacing a stale socket is something the device does inside the directory.
    auto victim_listener = listen_unix_at(victim);
    // The link's own path lies inside the directory while its target lies outside, so a check of
    // the path text alone would let it through.
    std::filesystem::create_symlink(victim, link);
    struct Case {
        const char* name;
        std::uint32_t port;
        std::string address;
        std::int32_t result;
    };
    // All rows expect EACCES, for listen as well as connect. They cover a plain outside path, a
    // climb through "..", a subdirectory, an abstract name, which belongs to no directory, and a
    // link.
    const Case cases[] = {
        {"listen outside", kTsiListenPort, unix_address(victim), -EACCES},
        {"listen climbing out", kTsiListenPort,
         unix_address(dir.path().string() + "/../" + outside.path().filename().string() + "/victim.sock"),
         -EACCES},
        {"listen in a subdirectory", kTsiListenPort, unix_address(dir.path().string() + "/sub/x.sock"),
         -EACCES},
        {"listen abstract", kTsiListenPort, abstract_address("tsi-test"), -EACCES},
        {"listen on a link", kTsiListenPort, unix_address(link), -EACCES},
        {"connect outside", kTsiConnectPort, unix_address(victim), -EACCES},
        {"connect through a link", kTsiConnectPort, unix_address(link), -EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto guest = start(HIJACK_UNIX);
        guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, AF_UNIX, SOCK_STREAM));
        const std::string payload = c.port == kTsiListenPort ? listen_request(kSocket, 7000, 5, c.address)
                                                             : addressed_request(kSocket, c.address);
        const auto answer = ask(*guest, c.port, payload);
        EXPECT_EQ(result_of(answer), c.result);
        EXPECT_TRUE(is_socket(victim));
        // Releasing and dropping the proxy removes nothing either.
        guest->send(dgram(kControl, kTsiReleasePort), le32(kSocket) + le32(PROXY_LOCAL_PORT));
        // Destroys the whole device, so any cleanup that a proxy does on its way out has happened
        // before the victim is checked again.
        guest.reset();
        EXPECT_TRUE(is_socket(victim));
    }

    // Inside the directory: a stale socket is replaced, and the listener's socket is removed
    // when the proxy goes; a guest client reaches it.
    { auto stale = listen_unix_at(inside); }
    // The listener is closed but its file remains, and binding to an existing path fails with
    // EADDRINUSE. The listen below can succeed only if the device removes the stale file first.
    ASSERT_TRUE(is_socket(inside));
    auto guest = start(HIJACK_UNIX);
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, AF_UNIX, SOCK_STREAM));
    ASSERT_EQ(result_of(ask(*guest, kTsiListenPort, listen_request(kSocket, 7000, 5, unix_address(inside)))),
              0);
    ASSERT_TRUE(is_socket(inside));
    constexpr std::uint32_t kClient = 3001;
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kClient, AF_UNIX, SOCK_STREAM));
    // Sent without ask(), so the answer is awaited separately as the next packet.
    guest->send(dgram(kControl, kTsiConnectPort), addressed_request(kClient, unix_address(inside)));
    auto connected = guest->next();
    ASSERT_TRUE(connected);
    EXPECT_EQ(result_of(*connected), 0);
    guest->send(dgram(kControl, kTsiReleasePort), le32(kSocket) + le32(PROXY_LOCAL_PORT));
    EXPECT_FALSE(has_proxy(*guest, socket_id()));
    // symlink_status looks at the name itself, so even a link with no target left at this path
    // would count as still there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(inside)));
}

TEST_F(TsiTest, ListenUsesTheHostPortTheGuestPortIsMappedTo) {
    // Three ports free at once, so that they differ.
    std::uint16_t guest_port = 0, host_port = 0, unmapped = 0;
    {
        // All three listeners are open together, which forces the kernel to give different ports.
        // They close at the end of the block, before a guest needs the numbers.
        auto a = listen_inet(AF_INET), b = listen_inet(AF_INET), c = listen_inet(AF_INET);
        guest_port = a.port;
        host_port = b.port;
        unmapped = c.port;
    }
    struct Case {
        const char* name;
        int family;
        std::uint16_t requested;
        std::uint16_t bound;
    };
    const Case cases[] = {
        {"inet mapped", AF_INET, guest_port, host_port},
        {"inet6 mapped", AF_INET6, guest_port, host_port},
        {"inet unmapped", AF_INET, unmapped, unmapped},
        {"inet6 unmapped", AF_INET6, unmapped, unmapped},
    };
    constexpr std::uint32_t kVmPort = 7000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The map holds a single entry, from guest_port to host_port. The unmapped rows therefore
        // show that a port with no entry is bound under its own number.
        auto guest = start(HIJACK_INET, HostPortMap{{guest_port, host_port}});
        guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, c.family, SOCK_STREAM));
        ASSERT_EQ(result_of(ask(*guest, kTsiListenPort,
                                listen_request(kSocket, kVmPort, 5, inet_address(c.family, c.requested)))),
                  0);
        // Reads the port from the proxy's own socket, so the mapping is checked against what the
        // kernel bound. The connection below then shows that traffic arrives on the unmapped
        // kVmPort.
        EXPECT_EQ(bound_port(proxy_fd(*guest, socket_id())), c.bound);
        // A host client of the bound port reaches the guest's listener.
        base::Fd client(::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const std::string address = inet_address(c.family, c.bound);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(address.data()), address.size()),
                  0);
        auto request = guest->next();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->header.op, OP_REQUEST);
        EXPECT_EQ(request->header.dst_port, kVmPort);
    }
}

TEST_F(TsiTest, ListenWithAPortMapStillTakesUnixAddresses) {
    const std::string path = (dir.path() / "mapped.sock").string();
    // The map has an entry so that the port translation is active. A unix address has no port to
    // look up and must pass through unchanged.
    auto guest = start(kAllFamilies, HostPortMap{{80, 8080}});
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, AF_UNIX, SOCK_STREAM));
    EXPECT_EQ(result_of(ask(*guest, kTsiListenPort, listen_request(kSocket, 7000, 5, unix_address(path)))),
              0);
    EXPECT_TRUE(is_socket(path));
}

TEST_F(TsiTest, ListenBacklogIsKeptWithinZeroTo4096) {
    struct Case {
        std::int32_t requested;
        std::uint32_t used;
    };
    // Values below 0 become 0 and values above 4096 become 4096; both ends of the range, and
    // INT_MIN and INT_MAX, are included.
    const Case cases[] = {
        {5, 5}, {1, 1}, {0, 0}, {-5, 0}, {INT_MIN, 0}, {4096, 4096}, {100000, 4096}, {INT_MAX, 4096},
    };
    // The kernel caps a backlog at its own maximum (4096 unless raised) and reads a negative one
    // as huge. Where it can, the test runs in a network namespace of its own with that maximum
    // raised, so that the large cases too show the clamp; elsewhere only the negative ones do.
    // The namespace belongs to the thread, and the device's threads started from it share it.
    bool raised = false;
    std::thread isolated([&] {
        // unshare fails without the needed privilege. The cases still run then, in the ordinary
        // namespace and with `raised` left false.
        if (::unshare(CLONE_NEWNET) == 0) {
            base::Fd limit(::open("/proc/sys/net/core/somaxconn", O_WRONLY | O_CLOEXEC));
            raised = limit.valid() && ::write(limit.get(), "65535", 5) == 5;
        }
        // The listener binds to the wildcard address with port 0, so bound_port() has to look up
        // the number before the diagnostics can be searched for it.
        sockaddr_in any{};  // a fresh namespace has no loopback address up
        any.sin_family = AF_INET;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.requested);
            auto guest = start(HIJACK_INET);
            guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, AF_INET, SOCK_STREAM));
            // A failed ASSERT returns from the lambda and so ends the remaining cases, but the
            // thread still finishes and can be joined.
            ASSERT_EQ(result_of(ask(*guest, kTsiListenPort,
                                    listen_request(kSocket, 7000, c.requested, bytes_of(any)))),
                      0);
            EXPECT_EQ(listen_backlog(AF_INET, bound_port(proxy_fd(*guest, socket_id()))), c.used);
        }
    });
    // `raised` and the test results are written on the other thread, so it has to end before they
    // are read here.
    isolated.join();
    if (!raised) std::printf("ListenBacklog: the kernel's own maximum could not be raised here\n");
}

TEST_F(TsiTest, ConnectionLostWhileConnectingIsRefusedNotReset) {
    enum class Loss { ClosedPort, ListenerGone, GuestShutdown };
    struct Case {
        const char* name;
        Loss loss;
    };
    const Case cases[] = {
        {"nobody listens", Loss::ClosedPort},
        {"the listener goes while the connection waits", Loss::ListenerGone},
        {"the guest shuts the socket down", Loss::GuestShutdown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto guest = start(HIJACK_INET);
        // A listener whose accept queue is full drops further connection attempts, which keeps
        // them waiting.
        base::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const std::string any = inet_address(AF_INET, 0);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(any.data()), any.size()), 0);
        // The socket is bound but not yet listening. The port is thereby reserved, and the
        // branches below decide whether it becomes a closed port or a full listener.
        const std::uint16_t port = bound_port(listener.get());
        base::Fd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const std::string address = inet_address(AF_INET, port);
        if (c.loss == Loss::ClosedPort) {
            listener.reset();
        } else {
            // With a backlog of 0 Linux still queues one connection. `queued` takes that place and
            // is never accepted, so the proxy's attempt finds the queue full.
            ASSERT_EQ(::listen(listener.get(), 0), 0);
            ASSERT_EQ(
                ::connect(queued.get(), reinterpret_cast<const sockaddr*>(address.data()), address.size()),
                0);
        }
        guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, AF_INET, SOCK_STREAM));
        guest->send(dgram(kControl, kTsiConnectPort), addressed_request(kSocket, address));
        if (c.loss != Loss::ClosedPort) {
            // Still connecting: no answer yet.
            EXPECT_FALSE(guest->poll());
            if (c.loss == Loss::ListenerGone) {
                // Once the listener is gone, the kernel's next retry of the waiting attempt meets
                // a closed port and is refused. That retry takes a while, so the answer arrives
                // later and next() has to wait for it.
                listener.reset();
            } else {
                // Shutting down both directions ends an attempt that would otherwise go on
                // waiting. The pending connect request still has to be answered.
                VsockHeader shutdown = VsockGuest::stream(OP_SHUTDOWN, kSocket, PROXY_LOCAL_PORT);
                shutdown.flags = SHUTDOWN_RCV | SHUTDOWN_SEND;
                guest->send(shutdown);
            }
        }
        // All three losses lead to the same datagram on the control socket, so the guest's waiting
        // connect always gets its result.
        auto answer = guest->next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->header.type, TYPE_DGRAM);
        EXPECT_EQ(answer->header.src_port, kTsiConnectPort);
        EXPECT_EQ(answer->header.dst_port, kControl);
        EXPECT_EQ(result_of(*answer), -ECONNREFUSED);
        // Nothing else came of it (no reset on the stream): the next packet is the answer to the
        // next request.
        EXPECT_EQ(result_of(ask(*guest, kTsiAcceptPort, le32(kSocket + 1) + le32(0))), -EINVAL);
        // The proxy waits for the reaper rather than going at once.
        EXPECT_TRUE(has_proxy(*guest, socket_id()));
    }
}

TEST_F(TsiTest, GuestResetWhileConnectingAnswersNothingAndLeavesTheProxyToTheReaper) {
    auto guest = start(HIJACK_INET);
    base::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string any = inet_address(AF_INET, 0);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(any.data()), any.size()), 0);
    // As in the test above, a backlog of 0 and one queued connection keep the proxy's attempt
    // waiting, so the reset below arrives while it is still connecting.
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    const std::string address = inet_address(AF_INET, bound_port(listener.get()));
    base::Fd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(queued.get(), reinterpret_cast<const sockaddr*>(address.data()), address.size()), 0);
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, AF_INET, SOCK_STREAM));
    guest->send(dgram(kControl, kTsiConnectPort), addressed_request(kSocket, address));
    guest->send(VsockGuest::stream(OP_RST, kSocket, PROXY_LOCAL_PORT));
    // The first packet to come back answers this accept for a socket that does not exist. The
    // earlier connect therefore produced neither a result nor a reset on the stream.
    EXPECT_EQ(result_of(ask(*guest, kTsiAcceptPort, le32(kSocket + 1) + le32(0))), -EINVAL);
    EXPECT_TRUE(has_proxy(*guest, socket_id()));
}

TEST_F(TsiTest, GuestDataTheHostTakesSlowlyArrivesWholeAndInOrder) {
    auto guest = start(HIJACK_INET);
    base::Fd peer = connect_with_small_buffers(*guest);
    ASSERT_TRUE(peer.valid());

    // The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two
    // buffer sizes. A piece that is lost, repeated or moved by such a size changes the content and
    // not just the length.
    std::string expected;
    for (std::size_t i = 0; i < 3 * VsockGuest::kTxDataSize; ++i)
        expected.push_back(static_cast<char>(i % 251));
    // Read in small pieces until the guest's shutdown ends the stream.
    std::string received;
    // The reader runs alongside the sends, in pieces of 700 bytes, so the proxy keeps meeting a
    // full socket and has to carry on from the middle of a packet.
    std::thread reader([&] {
        char piece[700];
        for (;;) {
            const ssize_t got = ::read(peer.get(), piece, sizeof(piece));
            if (got <= 0) break;
            received.append(piece, static_cast<std::size_t>(got));
        }
    });
    for (std::size_t offset = 0; offset < expected.size(); offset += VsockGuest::kTxDataSize)
        guest->send(VsockGuest::stream(OP_RW, kSocket, PROXY_LOCAL_PORT),
                    std::string_view(expected).substr(offset, VsockGuest::kTxDataSize));
    VsockHeader shutdown = VsockGuest::stream(OP_SHUTDOWN, kSocket, PROXY_LOCAL_PORT);
    // Only the sending direction is closed. The peer sees the end of the stream, while the way
    // back stays open for the "k" below.
    shutdown.flags = SHUTDOWN_SEND;
    guest->send(shutdown);
    // `received` belongs to the reader thread until this join, so it must not be looked at
    // earlier.
    reader.join();
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);

    // Every byte written counts towards what the host reports as forwarded.
    ASSERT_EQ(::write(peer.get(), "k", 1), 1);
    auto back = guest->next();
    // Credit updates for what was written come before it.
    while (back && back->header.op == OP_CREDIT_UPDATE) back = guest->next();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->header.op, OP_RW);
    EXPECT_EQ(back->data, "k");
    EXPECT_EQ(back->header.fwd_cnt, expected.size());
}

// A host peer that stops reading: the guest's bytes wait in the proxy (sends never block the
// loop that serves every device: a blocking send would stall this test's thread, and each send
// gives up after a short SO_SNDTIMEO to show as lost bytes rather than a hang), no credit goes back
// while they wait, and they reach the peer whole and in order, the guest's shutdown after them.
TEST_F(TsiTest, AHostPeerThatStopsReadingKeepsTheGuestsBytesAndTheLoopRunning) {
    auto guest = start(HIJACK_INET);
    base::Fd peer = connect_with_small_buffers(*guest);
    ASSERT_TRUE(peer.valid());
    // 200,000 microseconds are 0.2 seconds, the longest that one blocking send on the proxy's
    // socket could take.
    const timeval give_up{.tv_sec = 0, .tv_usec = 200000};
    ASSERT_EQ(::setsockopt(proxy_fd(*guest, socket_id()), SOL_SOCKET, SO_SNDTIMEO, &give_up, sizeof(give_up)),
              0);

    // Past the credit update threshold, far past what both sockets hold.
    std::string sent;
    // One chunk more than the threshold holds. An update would thus be due if the device counted
    // bytes on arrival instead of when they are written out.
    const std::size_t chunks = kCreditUpdateThreshold / VsockGuest::kTxDataSize + 1;
    for (std::size_t i = 0; i < chunks; ++i) {
        std::string chunk(VsockGuest::kTxDataSize, '\0');
        // The pattern shifts by 7 with each chunk, so chunk 0 starts at 0 and chunk 1 at 7. Two
        // chunks in the wrong order would then be noticed.
        for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>((i * 7 + k) % 251);
        guest->send(VsockGuest::stream(OP_RW, kSocket, PROXY_LOCAL_PORT), chunk);
        sent += chunk;
    }
    // Confirms that the situation under test was reached: bytes really are waiting in the proxy.
    // Without this the later checks could pass on a connection that never stalled.
    EXPECT_GT(backlog_of(*guest, socket_id()), 0u);
    while (auto packet = guest->poll()) EXPECT_NE(packet->header.op, OP_CREDIT_UPDATE);

    // The loop still serves another connection meanwhile.
    auto other = listen_inet(AF_INET);
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket + 1, AF_INET, SOCK_STREAM));
    ASSERT_EQ(result_of(ask(*guest, kTsiConnectPort,
                            addressed_request(kSocket + 1, inet_address(AF_INET, other.port)))),
              0);
    guest->send(VsockGuest::stream(OP_REQUEST, kSocket + 1, PROXY_LOCAL_PORT, 64 * 1024));
    auto response = guest->next();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header.op, OP_RESPONSE);
    base::Fd other_peer(::accept4(other.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    guest->send(VsockGuest::stream(OP_RW, kSocket + 1, PROXY_LOCAL_PORT), "through");
    EXPECT_EQ(read_exactly(other_peer.get(), 7), "through");

    // The shutdown is sent while bytes are still waiting. The peer must see the end of the stream
    // only after the last of them, so the read loop below also checks that order.
    VsockHeader shutdown = VsockGuest::stream(OP_SHUTDOWN, kSocket, PROXY_LOCAL_PORT);
    shutdown.flags = SHUTDOWN_SEND;
    guest->send(shutdown);
    std::string received;
    std::vector<char> piece(65536);
    for (;;) {
        const ssize_t n = ::read(peer.get(), piece.data(), piece.size());
        ASSERT_GE(n, 0) << std::strerror(errno);
        if (n == 0) break;
        received.append(piece.data(), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    // The peer has read everything up to the end of the stream, so nothing may remain in the
    // proxy.
    EXPECT_EQ(backlog_of(*guest, socket_id()), 0u);
    // Written out, the bytes are credited back.
    auto update = guest->next();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->header.op, OP_CREDIT_UPDATE);
    // The count covers the whole stream, one chunk more than the threshold, and not just the part
    // that made the update due.
    EXPECT_EQ(update->header.fwd_cnt, static_cast<std::uint32_t>(sent.size()));
}

// The guest picks the ports of its impersonated sockets freely: past the VM's limit a create
// makes no proxy and a host connection to a guest listener is closed, while a create that
// replaces a proxy, or comes after one went, still has its place.
TEST_F(TsiTest, AVmHasAtMostItsLimitOfImpersonationProxies) {
    // A limit of 2 lets the test fill the VM's allowance with one listener and one datagram proxy.
    auto guest = start(HIJACK_INET, std::nullopt, 2);
    const std::uint16_t port = listen_inet(AF_INET).port;  // free once the probe closes
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket, AF_INET, SOCK_STREAM));
    ASSERT_EQ(
        result_of(ask(*guest, kTsiListenPort, listen_request(kSocket, 7000, 5, inet_address(AF_INET, port)))),
        0);
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket + 1, AF_INET, SOCK_DGRAM));
    ASSERT_TRUE(has_proxy(*guest, connection_id(kSocket + 1, PROXY_LOCAL_PORT)));

    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket + 2, AF_INET, SOCK_STREAM));
    EXPECT_FALSE(has_proxy(*guest, connection_id(kSocket + 2, PROXY_LOCAL_PORT)));
    auto server = listen_inet(AF_INET);
    // A server does listen on this port, so the refusal comes from the missing proxy. It is the
    // same answer that any unknown socket gets.
    EXPECT_EQ(result_of(ask(*guest, kTsiConnectPort,
                            addressed_request(kSocket + 2, inet_address(AF_INET, server.port)))),
              -ECONNREFUSED);
    // A replacement keeps the count.
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket + 1, AF_INET, SOCK_STREAM));
    EXPECT_TRUE(has_proxy(*guest, connection_id(kSocket + 1, PROXY_LOCAL_PORT)));

    // A host connection to the guest listener would be one more: it is closed.
    base::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Bounds the read below to 30 seconds, so a connection that is wrongly kept open cannot hang
    // the test.
    const timeval bound{.tv_sec = 30, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)), 0);
    const std::string address = inet_address(AF_INET, port);
    // The kernel completes the handshake for a listening socket by itself, so connect succeeds
    // even though the device will not keep the connection.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(address.data()), address.size()), 0);
    char byte = 0;
    // A close may reach the client as an end of stream, 0, or as a reset, -1, and both are
    // accepted.
    EXPECT_LE(::read(client.get(), &byte, 1), 0);
    // The guest hears nothing of the connection that was turned away, not even an OP_REQUEST.
    EXPECT_FALSE(guest->poll());

    // The listener goes at once on release, and makes room.
    guest->send(dgram(kControl, kTsiReleasePort), le32(kSocket) + le32(PROXY_LOCAL_PORT));
    // The same create that failed at the limit now succeeds, since one of the two places is free
    // again.
    guest->send(dgram(kControl, kTsiProxyCreatePort), create_request(kSocket + 2, AF_INET, SOCK_STREAM));
    EXPECT_TRUE(has_proxy(*guest, connection_id(kSocket + 2, PROXY_LOCAL_PORT)));
}

}  // namespace
}  // namespace devices::virtio::vsock

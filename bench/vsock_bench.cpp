// Socket device stream throughput through the fake driver against a unix socketpair, in one run:
// host to guest (a host peer writes into the bridge socket, the guest side takes 4 KiB receive
// buffers and gives credit back as it goes) and guest to host (64 KiB packets within the host's
// credit, a host peer reading). The reference moves the same bytes in the same chunks through a
// socketpair between two threads. With a log level, the VMM's log goes to a file at that level
// and its size is printed.
//
//   vsock_bench [MiB] [off|error|warn|info|debug|trace]

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "support/temp_dir.hpp"
#include "support/vsock_guest.hpp"
#include "vmm_base/logging.hpp"

namespace {

// abort ends the process without running destructors, so this also works while a writer or reader
// thread is still blocked on its socket.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "vsock_bench: %s\n", what);
    std::abort();
}

using Clock = std::chrono::steady_clock;
using test_support::VsockGuest;
namespace vsock = devices::virtio::vsock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kAgentPort = 11000;
constexpr std::uint32_t kGuestBufAlloc = 256 * 1024;

constexpr int kRounds = 5;

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; five
// values give the one at index 2.
Clock::duration median(std::vector<Clock::duration> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double mib_per_s(std::size_t bytes, Clock::duration took) {
    return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(took).count();
}

// The last write is cut to what is left: 100 KiB in 64 KiB chunks goes out as 64 and 36. The chunk
// must not be empty, or done would never advance.
void write_all(int fd, const std::string& chunk, std::size_t total) {
    for (std::size_t done = 0; done < total; done += chunk.size()) {
        if (const int error = base::write_all(fd, chunk.data(), std::min(chunk.size(), total - done));
            error != 0) {
            std::fprintf(stderr, "write failed after %zu bytes: %s\n", done, std::strerror(error));
            std::abort();
        }
    }
}
// A stream read may return less than asked for, so the loop adds up what arrived and never asks
// for more than the remainder. An end of stream before total is an error.
void read_all(int fd, std::size_t total, std::size_t piece = kChunk) {
    std::vector<char> buffer(piece);
    for (std::size_t done = 0; done < total;) {
        const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), total - done));
        if (n <= 0) {
            std::fprintf(stderr, "read failed after %zu bytes: %s\n", done,
                         n == 0 ? "end of stream" : std::strerror(errno));
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

// `piece`: the reader's read size.
Clock::duration socketpair_run(std::size_t total, std::size_t piece) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
    base::Fd a(pair[0]), b(pair[1]);
    const std::string chunk(kChunk, 'x');
    // The measured time includes starting the writer thread and joining it.
    const auto start = Clock::now();
    std::thread writer([&] { write_all(a.get(), chunk, total); });
    read_all(b.get(), total, piece);
    writer.join();
    return Clock::now() - start;
}

// Sets up one open stream between a host peer and the guest. The constructor activates the guest,
// connects to the unix path, waits for the connection request this causes and accepts it, so data
// can flow both ways once it returns.
struct Bridge {
    explicit Bridge(const std::string& path)
        : guest(vsock::VsockPortMap{{kAgentPort, vsock::PortEntry{path, true}}}) {
        guest.activate(64);
        host = base::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        while (::connect(host.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::this_thread::yield();  // the muxer thread binds the path after activation
        }
        auto request = guest.next();
        if (!request || request->header.op != vsock::OP_REQUEST) fail("no connection request");
        // The port the host side chose for this connection. Packets the guest sends later must
        // carry it to reach the same stream.
        host_port = request->header.src_port;
        // The response also grants the first credit: a 256 KiB receive buffer of which nothing has
        // been consumed yet.
        guest.send(VsockGuest::stream(vsock::OP_RESPONSE, kAgentPort, host_port, kGuestBufAlloc, 0));
    }
    VsockGuest guest;
    base::Fd host;
    std::uint32_t host_port = 0;
};

Clock::duration host_to_guest(const std::string& path, std::size_t total) {
    Bridge bridge(path);
    // The loop below uses only the size of each packet's data, not its bytes.
    bridge.guest.keep_data = false;
    const std::string chunk(kChunk, 'x');
    const auto start = Clock::now();
    std::thread writer([&] { write_all(bridge.host.get(), chunk, total); });
    std::uint32_t consumed = 0, reported = 0;
    while (consumed < total) {
        auto packets = bridge.guest.take_all();
        if (packets.empty()) fail("host to guest: no packet within 30 s");
        for (const auto& packet : packets) {
            if (packet.header.op == vsock::OP_RW) consumed += static_cast<std::uint32_t>(packet.data.size());
        }
        // Credit goes back in steps of at least 64 KiB, a quarter of the buffer. With 4 KiB
        // packets that is one update per 16 packets instead of one each. Without updates the host
        // side would run out of credit after 256 KiB and the transfer would stall.
        if (consumed - reported >= kGuestBufAlloc / 4 || consumed >= total) {
            reported = consumed;
            bridge.guest.send(VsockGuest::stream(vsock::OP_CREDIT_UPDATE, kAgentPort, bridge.host_port,
                                                 kGuestBufAlloc, consumed));
        }
    }
    // The clock stops once the guest has taken all bytes; joining the writer is not part of the
    // time.
    const auto took = Clock::now() - start;
    writer.join();
    return took;
}

Clock::duration guest_to_host(const std::string& path, std::size_t total) {
    Bridge bridge(path);
    const std::string chunk(kChunk, 'y');
    std::uint32_t host_buf_alloc = vsock::kHostBufAlloc, host_fwd_cnt = 0, sent = 0;
    const auto start = Clock::now();
    std::thread reader([&] { read_all(bridge.host.get(), total); });
    while (sent < total) {
        // Takes in the packets already waiting before the credit is worked out. The last one's
        // figures win, since fwd_cnt is a running total and not an increment.
        while (auto packet = bridge.guest.poll()) {
            host_buf_alloc = packet->header.buf_alloc;
            host_fwd_cnt = packet->header.fwd_cnt;
        }
        // sent - host_fwd_cnt is what the host has not consumed yet, and the rest of its buffer is
        // free. With a 256 KiB buffer, 256 KiB sent and 64 KiB consumed, 192 KiB are outstanding
        // and 64 KiB free, just enough for one packet. Because this test keeps the outstanding
        // bytes within the buffer, the unsigned subtraction doesn't go below zero.
        if (host_buf_alloc - (sent - host_fwd_cnt) < kChunk) {
            auto packet = bridge.guest.next();
            if (!packet) fail("guest to host: no credit within 30 s");
            host_buf_alloc = packet->header.buf_alloc;
            host_fwd_cnt = packet->header.fwd_cnt;
            // One update may not free a whole chunk, so the credit is checked again before
            // sending.
            continue;
        }
        const auto header = VsockGuest::stream(vsock::OP_RW, kAgentPort, bridge.host_port, kGuestBufAlloc, 0);
        // The first packet hands over the chunk's bytes; later ones pass only a header and a
        // length and rely on that first send.
        if (sent == 0) {
            bridge.guest.send(header, chunk);
        } else {
            bridge.guest.send_again(header, kChunk);
        }
        // The total is a whole number of MiB, and each MiB is 16 chunks, so sent lands exactly on
        // total and the reader gets the byte count it waits for.
        sent += kChunk;
    }
    // Joining comes before the clock is read, so the time runs until the host peer has read the
    // last byte, not just until the guest has queued it.
    reader.join();
    return Clock::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::string level = argc > 2 ? argv[2] : "off";
    const std::size_t total = mib << 20;
    tavrok::test_support::TempDir dir("vsock-bench", tavrok::test_support::kSocketParent);
    const std::string log_path = (dir.path() / "vmm.log").string();
    const auto parsed = vmm::parse_log_level(level);
    if (!parsed) {
        std::fprintf(stderr, "unknown log level %s\n", level.c_str());
        return 2;
    }
    // The log is set up before the first Bridge exists, so the device's messages from all rounds
    // land in this file.
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0 || vmm::init_log(log_fd, static_cast<std::uint32_t>(*parsed), 2, 1) != 0) return 2;

    std::printf("vsock stream throughput, %zu MiB in 64 KiB writes, VMM log level %s, median of %d rounds\n",
                mib, level.c_str(), kRounds);
    std::vector<Clock::duration> references, small_references, ins, outs;
    // Each round runs all four transfers, which spreads slow changes in machine load over them
    // instead of favouring one.
    for (int round = 0; round < kRounds; ++round) {
        references.push_back(socketpair_run(total, kChunk));
        small_references.push_back(socketpair_run(total, VsockGuest::kRxDataSize));
        // Every round gets its own socket path, because binding a unix socket to a path that
        // already exists fails.
        ins.push_back(host_to_guest((dir.path() / ("in" + std::to_string(round) + ".sock")).string(), total));
        outs.push_back(
            guest_to_host((dir.path() / ("out" + std::to_string(round) + ".sock")).string(), total));
    }
    const auto reference = median(references);
    const auto in = median(ins);
    const auto out = median(outs);
    const double ref = mib_per_s(total, reference);
    const double small_ref = mib_per_s(total, median(small_references));
    std::printf("  unix socketpair      %9.1f MiB/s\n", ref);
    std::printf("  socketpair, 4 KiB reads (the guest's receive buffer size)  %9.1f MiB/s\n", small_ref);
    std::printf("  host to guest        %9.1f MiB/s  (%.0f%% of the socketpair, %.0f%% with 4 KiB reads)\n",
                mib_per_s(total, in), 100 * mib_per_s(total, in) / ref,
                100 * mib_per_s(total, in) / small_ref);
    std::printf("  guest to host        %9.1f MiB/s  (%.0f%% of the socketpair)\n", mib_per_s(total, out),
                100 * mib_per_s(total, out) / ref);
    struct stat log {};
    ::stat(log_path.c_str(), &log);
    // The divisor is the KiB moved through the device: two directions, five rounds, total each. At
    // 256 MiB that is 2621440 KiB, so a log of 262144 bytes shows as 0.1. The socketpair runs are
    // left out because they don't pass through the device.
    std::printf("  VMM log              %9lld bytes (%.1f bytes per KiB moved)\n",
                static_cast<long long>(log.st_size),
                static_cast<double>(log.st_size) / (2.0 * kRounds * static_cast<double>(total) / 1024));
    return 0;
}

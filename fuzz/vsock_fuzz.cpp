// The guest writes every vsock packet header and payload. This lays fuzzer-chosen transmit
// chains and receive buffers in guest memory and drives the multiplexer's guest path, with host
// peers on socketpairs (one behind a host-initiated stream, one behind a guest-initiated one) and
// a listening socket, interleaved with host-side socket events as the muxer thread delivers
// them. Nothing may crash or hang, the credit the host computes for the guest never exceeds what
// the guest granted, and no connection keeps more unwritten guest bytes than its credit allows.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "devices/virtio/vsock/muxer.hpp"
#include "fuzz_input.hpp"

using namespace devices::virtio;
using namespace devices::virtio::vsock;

namespace {

// The rings sit below kData and packets and buffers fill the rest, 0x8000 up to 0x40000, which is
// 224 KiB.
constexpr std::uint64_t kMemorySize = 256 << 10;
constexpr std::uint16_t kQueueSize = 64;
// Each ring needs 0x400 bytes of descriptors, 0x86 of available ring and, from offset 0x488, 0x206
// of used ring. It therefore ends at offset 0x68e, well inside the 0x2000 between the two bases.
constexpr GuestAddress kTxRing = 0x1000, kRxRing = 0x3000, kData = 0x8000;
constexpr std::uint32_t kGuestPort = 11000, kHostPort = 4000, kConnectPort = 12000;

// A split ring laid out by hand, as a driver would.
struct Ring {
    GuestAddress base;
    std::uint16_t next_desc = 0, avail_idx = 0;
    GuestAddress desc() const { return base; }
    GuestAddress avail() const { return base + 16 * kQueueSize; }
    GuestAddress used() const { return avail() + 6 + 2 * kQueueSize; }
    Queue queue() const {
        Queue q(kQueueSize);
        q.size = kQueueSize;
        q.ready = true;
        q.desc_table = desc();
        q.avail_ring = avail();
        // The used ring must be 4-byte aligned, but used() lands on base + 0x486 with 64 entries;
        // rounding up gives base + 0x488.
        q.used_ring = (used() + 3) & ~GuestAddress{3};
        return q;
    }
};

// Built once and shared by all inputs of the process, so whatever an input leaves in memory or in
// the directory is still there for the next one unless it is cleared.
struct Fixture {
    Fixture() {
        const GuestMemory::RegionSpec spec{0, kMemorySize};
        memory = GuestMemory::anonymous(std::span(&spec, 1)).value();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/vsock-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        directory = pattern;
    }
    ~Fixture() { std::filesystem::remove_all(directory); }
    GuestMemory memory;
    std::string directory;
};

// Publishes one chain in the order a driver must use: descriptors first, then the head in the
// available ring, and last the index with release ordering, so a device that sees the new index
// also sees what it covers. Descriptors are taken round robin without looking at the used ring.
void add_chain(const GuestMemory& memory, Ring& ring,
               std::initializer_list<std::tuple<GuestAddress, std::uint32_t, std::uint16_t>> parts) {
    // Saved before the loop moves next_desc on, because the available ring names a chain by its
    // first descriptor.
    const std::uint16_t head = ring.next_desc;
    std::size_t i = 0;
    for (const auto& [addr, len, flags] : parts) {
        const std::uint16_t index = ring.next_desc;
        ring.next_desc = static_cast<std::uint16_t>((ring.next_desc + 1) % kQueueSize);
        const bool last = ++i == parts.size();
        // NEXT links every part but the last. The next field is written for the last one too,
        // where the device ignores it.
        const std::uint16_t all = static_cast<std::uint16_t>(flags | (last ? 0 : VIRTQ_DESC_F_NEXT));
        (void)memory.write_obj(ring.desc() + 16 * index, addr);
        (void)memory.write_obj(ring.desc() + 16 * index + 8, len);
        (void)memory.write_obj(ring.desc() + 16 * index + 12, all);
        (void)memory.write_obj(ring.desc() + 16 * index + 14, ring.next_desc);
    }
    (void)memory.write_obj(ring.avail() + 4 + 2 * (ring.avail_idx % kQueueSize), head);
    // The index runs freely through 16 bits and only the slot is taken modulo 64. As 64 divides
    // 65536, the slots stay in sequence when the index wraps.
    ++ring.avail_idx;
    (void)memory.store_u16(ring.avail() + 2, ring.avail_idx, std::memory_order_release);
}

// Takes the map lock before a cell's mutex, the same order as the event step below.
void check(const SharedProxyMap& proxies) {
    std::shared_lock lock(proxies->lock);
    for (const auto& [id, cell] : proxies->proxies) {
        std::lock_guard guard(cell->mutex);
        // The map also holds the listener, which has no credit or backlog to check.
        if (auto* stream = dynamic_cast<UnixStreamProxy*>(cell->proxy.get())) {
            if (stream->peer_avail_credit() > stream->peer_buf_alloc()) std::abort();
            if (stream->backlog_size() > kHostBufAlloc) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the directory and the memory mapping are not made anew for each input.
    static Fixture fixture;
    const GuestMemory& memory = fixture.memory;
    // Clears rings and data of the previous input, so that a result depends on the current bytes
    // alone and a crash can be replayed.
    std::memset(memory.regions()[0].host(), 0, kMemorySize);
    Input in{data, size};

    const std::string target = fixture.directory + "/target.sock";
    // The socket file of an earlier input may still be here, and binding a unix socket to an
    // existing path fails, so it is unlinked before the listener is created.
    const std::string bridge = fixture.directory + "/bridge.sock";
    ::unlink(bridge.c_str());
    auto epoll =
        std::make_shared<const vmm::event_manager::Epoll>(vmm::event_manager::Epoll::create().value());
    VsockMuxer muxer(3, {{kGuestPort, PortEntry{bridge, true}}, {kConnectPort, PortEntry{target, false}}},
                     std::nullopt, 0, epoll);
    Ring tx{kTxRing}, rx{kRxRing};
    // The receive queue is shared under a lock by the muxer and the proxies' link, while the
    // transmit queue stays local and is passed in on each call.
    auto queue_rx = vmm::utils::make_locked<Queue>(rx.queue());
    Queue queue_tx = tx.queue();
    // The reaper is gone: deferred removals happen at once, which reaches the removal paths.
    auto [sender, receiver] = vmm::utils::Channel<std::uint64_t>::create();
    { auto dropped = std::move(receiver); }
    muxer.activate(memory, queue_rx, nullptr, std::make_shared<ReaperSender>(std::move(sender)));

    // Host peers.
    int pair[2];
    // pair[0] stays here as the host peer; pair[1] goes to the proxy, whose Fd owns it from then
    // on.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    base::Fd host_end(pair[0]);
    // Small socket buffers fill after a few packets when the peer does not read, which brings the
    // proxy to its backlog handling quickly.
    const int small = 4096;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(host_end.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const GuestLink link{.cid = 3,
                         .memory = memory,
                         .queue_rx = queue_rx,
                         .rxq = muxer.rxq(),
                         .rx_waiters = muxer.rx_waiters()};
    const std::uint64_t reverse_id = connection_id(kGuestPort, kHostPort);
    muxer.proxies()->proxies[reverse_id] = std::make_shared<ProxyCell>(
        UnixStreamProxy::new_reverse(reverse_id, kHostPort, kGuestPort, base::Fd(pair[1]), link));
    // If the listener cannot be created the run goes on without it, and events aimed at its id
    // find no cell.
    if (auto listener =
            UnixListenerProxy::create(connection_id(kGuestPort, PROXY_LOCAL_PORT), bridge, kGuestPort)) {
        muxer.proxies()->proxies[connection_id(kGuestPort, PROXY_LOCAL_PORT)] =
            std::make_shared<ProxyCell>(std::move(*listener));
    }

    // A bump pointer shared by packets and receive buffers. It returns to kData when the next item
    // would not fit, so new data may overwrite a buffer that is still posted.
    GuestAddress next_data = kData;
    // The step limit bounds the time one input can take, however long it is.
    for (int step = 0; step < 64 && in.size > 0; ++step) {
        const auto action = in.take<std::uint8_t>();
        switch (action % 4) {
            case 0: {  // a transmit packet: header from the input, ports biased to live ids
                std::uint8_t header[44];
                for (auto& b : header) b = in.take<std::uint8_t>();
                const auto bias = in.take<std::uint8_t>();
                // With bit 0 set the packet goes to CID 2, the host, on ports that can match a
                // proxy. For example, bias 7 gives 11000 to 4000, the stream set up above, and
                // bias 3 gives 11000 to 12000. With bit 0 clear the header stays as the input had
                // it.
                if (bias & 1) {
                    const std::uint64_t host = 2;
                    std::memcpy(header + 8, &host, 8);
                    const std::uint32_t src = (bias & 2) ? kGuestPort : 777, dst = (bias & 4) ? kHostPort
                                                                                   : (bias & 8)
                                                                                       ? PROXY_LOCAL_PORT
                                                                                       : kConnectPort;
                    std::memcpy(header + 16, &src, 4);
                    std::memcpy(header + 20, &dst, 4);
                }
                // The length the header claims is read back but not corrected, so it can disagree
                // with data_len, the space really laid out for the payload.
                std::uint32_t len = 0;
                std::memcpy(&len, header + 24, 4);
                const std::uint32_t data_len = in.take<std::uint16_t>() % 8192;
                if (next_data + 44 + data_len >= kMemorySize) next_data = kData;
                const GuestAddress at = next_data;
                next_data += 44 + data_len;
                (void)memory.write(at, std::span<const std::uint8_t>(header, 44));
                const std::size_t copy = std::min<std::size_t>(in.size, data_len);
                (void)memory.write(at + 44, std::span<const std::uint8_t>(in.data, copy));
                in.data += copy;
                in.size -= copy;
                // Bit 0 splits header and payload into two descriptors, bit 1 picks the real
                // payload length over the claimed one, and bit 2 marks a descriptor
                // device-writable, which is wrong for transmit. Shape 1 thus gives a payload
                // descriptor that may run far past the end of memory.
                const auto shape = in.take<std::uint8_t>();
                if (shape & 1) {
                    add_chain(memory, tx,
                              {{at, 44, 0},
                               {at + 44, (shape & 2) ? data_len : len,
                                static_cast<std::uint16_t>((shape & 4) ? VIRTQ_DESC_F_WRITE : 0)}});
                } else {
                    add_chain(memory, tx,
                              {{at, static_cast<std::uint32_t>(44 + data_len),
                                static_cast<std::uint16_t>((shape & 4) ? VIRTQ_DESC_F_WRITE : 0)}});
                }
                (void)muxer.process_stream_tx(queue_tx, memory);
                break;
            }
            case 1: {  // the guest posts receive buffers
                const auto count = in.take<std::uint8_t>() % 8;
                for (int i = 0; i < count; ++i) {
                    // Between 44 and 4139 bytes: a header always fits, and at exactly 44 there is
                    // no room for payload.
                    const std::uint32_t len = 44 + in.take<std::uint16_t>() % 4096;
                    if (next_data + len >= kMemorySize) next_data = kData;
                    add_chain(memory, rx, {{next_data, len, VIRTQ_DESC_F_WRITE}});
                    next_data += len;
                }
                muxer.wake_rx_waiters();
                break;
            }
            case 2: {  // the host peer writes, reads or closes
                const auto what = in.take<std::uint8_t>();
                // The low two bits choose the act. Shutdown also needs the top bit, so that most
                // inputs keep their peer, and the value 3 does nothing.
                if ((what & 3) == 0) {
                    // The sent bytes are not consumed, so the same input also drives later steps.
                    // Here n is a multiple of 4, at most 252.
                    const std::size_t n = std::min<std::size_t>(in.size, what);
                    (void)::send(host_end.get(), in.data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
                } else if ((what & 3) == 1) {
                    char sink[8192];
                    (void)::recv(host_end.get(), sink, sizeof sink, MSG_DONTWAIT);
                } else if ((what & 3) == 2 && (what & 0x80)) {
                    ::shutdown(host_end.get(), SHUT_RDWR);
                }
                break;
            }
            case 3: {  // a socket event for one of the proxies, as the muxer thread delivers it
                // The remainder by 5 picks the event and the high nibble picks the proxy: 0x13 is
                // 19, so it delivers IN and OUT to the listener.
                const auto which = in.take<std::uint8_t>();
                const std::uint32_t bits[] = {EventSet::IN, EventSet::OUT, EventSet::HANG_UP,
                                              EventSet::IN | EventSet::HANG_UP, EventSet::IN | EventSet::OUT};
                // The last two ids belong to streams the guest may have opened with a biased
                // packet to kConnectPort; until then they find nothing.
                const std::uint64_t ids[] = {reverse_id, connection_id(kGuestPort, PROXY_LOCAL_PORT),
                                             connection_id(777, kConnectPort),
                                             connection_id(kGuestPort, kConnectPort)};
                const std::uint64_t id = ids[(which >> 4) % 4];
                // Declared outside the block so that the result outlives both locks, which are
                // released before the muxer applies it.
                ProxyUpdate update;
                {
                    std::shared_lock lock(muxer.proxies()->lock);
                    auto cell = muxer.proxies()->find(id);
                    // Leaves the switch, not the loop, so the check after the step still runs.
                    if (!cell) break;
                    std::lock_guard guard(cell->mutex);
                    update = cell->proxy->process_event(EventSet(bits[which % 5]));
                }
                update.new_proxy.reset();  // accepted sockets are closed
                muxer.apply_proxy_update(id, std::move(update));
                break;
            }
        }
        check(muxer.proxies());
    }
    return 0;
}

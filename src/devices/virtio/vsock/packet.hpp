#pragma once

// One virtio-vsock packet: the 44-byte little-endian header and the optional data buffer, viewed
// in place in guest memory over the descriptor chain that carries it. Nothing is copied: the
// getters and setters read and write guest memory.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "devices/virtio/queue.hpp"

namespace devices::virtio::vsock {

inline constexpr std::size_t kPacketHeaderSize = 44;
// The largest payload a transmitted packet may carry.
inline constexpr std::uint32_t kMaxPacketPayload = 64 * 1024;

inline constexpr std::uint64_t kHostCid = 2;

inline constexpr std::uint16_t TYPE_STREAM = 1;
inline constexpr std::uint16_t TYPE_DGRAM = 3;

inline constexpr std::uint16_t OP_REQUEST = 1;
inline constexpr std::uint16_t OP_RESPONSE = 2;
inline constexpr std::uint16_t OP_RST = 3;
inline constexpr std::uint16_t OP_SHUTDOWN = 4;
inline constexpr std::uint16_t OP_RW = 5;
inline constexpr std::uint16_t OP_CREDIT_UPDATE = 6;
inline constexpr std::uint16_t OP_CREDIT_REQUEST = 7;

// OP_SHUTDOWN flags: the sender will receive no more, will send no more.
inline constexpr std::uint32_t SHUTDOWN_RCV = 1;
inline constexpr std::uint32_t SHUTDOWN_SEND = 2;

struct VsockError {
    enum class Kind : std::uint8_t {
        BufDescTooSmall,
        BufDescMissing,
        GuestMemoryMmap,
        GuestMemoryBounds,
        HdrDescTooSmall,
        InvalidPktLen,
        NoData,
        PktBufMissing,
        UnreadableDescriptor,
        UnwritableDescriptor,
        EventFd,
    };
    Kind kind;
    std::uint32_t value = 0;              // HdrDescTooSmall (descriptor length), InvalidPktLen (len)
    std::optional<MemoryError> memory{};  // GuestMemoryMmap
    int os_error = 0;                     // EventFd

    // The variant name, with its payload in parentheses where it has one.
    std::string text() const;
};

class VsockPacket {
public:
    // Over a receive chain, which the device fills.
    static std::expected<VsockPacket, VsockError> from_rx_chain(const DescriptorChain& head);
    // Over a transmit chain, which the guest filled.
    static std::expected<VsockPacket, VsockError> from_tx_chain(const DescriptorChain& head);

    std::uint64_t src_cid() const { return get<std::uint64_t>(0); }
    std::uint64_t dst_cid() const { return get<std::uint64_t>(8); }
    std::uint32_t src_port() const { return get<std::uint32_t>(16); }
    std::uint32_t dst_port() const { return get<std::uint32_t>(20); }
    std::uint32_t len() const { return get<std::uint32_t>(24); }
    std::uint16_t type() const { return get<std::uint16_t>(28); }
    std::uint16_t op() const { return get<std::uint16_t>(30); }
    std::uint32_t flags() const { return get<std::uint32_t>(32); }
    std::uint32_t buf_alloc() const { return get<std::uint32_t>(36); }
    std::uint32_t fwd_cnt() const { return get<std::uint32_t>(40); }

    VsockPacket& set_src_cid(std::uint64_t v) { return set(0, v); }
    VsockPacket& set_dst_cid(std::uint64_t v) { return set(8, v); }
    VsockPacket& set_src_port(std::uint32_t v) { return set(16, v); }
    VsockPacket& set_dst_port(std::uint32_t v) { return set(20, v); }
    VsockPacket& set_len(std::uint32_t v) { return set(24, v); }
    VsockPacket& set_type(std::uint16_t v) { return set(28, v); }
    VsockPacket& set_op(std::uint16_t v) { return set(30, v); }
    VsockPacket& set_flags(std::uint32_t v) { return set(32, v); }
    VsockPacket& set_buf_alloc(std::uint32_t v) { return set(36, v); }
    VsockPacket& set_fwd_cnt(std::uint32_t v) { return set(40, v); }

    // The 44 header bytes (a copy, for logs).
    std::array<std::uint8_t, kPacketHeaderSize> header_bytes() const;
    // The data buffer in guest memory; none when the packet has none.
    std::optional<std::span<std::uint8_t>> buf() const { return buffer_; }

private:
    VsockPacket(std::uint8_t* header, std::optional<std::span<std::uint8_t>> buffer)
        : header_(header), buffer_(buffer) {}

    template <typename T>
    T get(std::size_t offset) const {
        T value;
        vmm::memory::volatile_copy_from(reinterpret_cast<std::uint8_t*>(&value), header_ + offset, sizeof(T));
        return value;
    }
    template <typename T>
    VsockPacket& set(std::size_t offset, T value) {
        vmm::memory::volatile_copy_to(header_ + offset, reinterpret_cast<const std::uint8_t*>(&value),
                                      sizeof(T));
        return *this;
    }

    std::uint8_t* header_;
    std::optional<std::span<std::uint8_t>> buffer_;
};

}  // namespace devices::virtio::vsock

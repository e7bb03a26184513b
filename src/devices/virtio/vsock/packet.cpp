/*
 * Turns a guest's descriptor chain into a VsockPacket that points straight into guest memory, and
 * gives its errors a text. Both parsers check the head descriptor's direction and size, map the 44
 * header bytes, then find the data buffer. A receive chain offers whatever room its descriptors
 * have, while a transmit chain is held to the length written in its header. A chain that breaks a
 * rule yields a VsockError and no packet.
 */
#include "devices/virtio/vsock/packet.hpp"

#include <fmt/format.h>

#include <array>

#include "vmm_base/logging.hpp"

namespace devices::virtio::vsock {

namespace {

std::unexpected<VsockError> fail(VsockError::Kind kind, std::uint32_t value = 0) {
    return std::unexpected(VsockError{.kind = kind, .value = value});
}

// Gives back only the pointer; the caller must pair it with the same length when it builds a span.
std::expected<std::uint8_t*, VsockError> map(const GuestMemory& memory, GuestAddress address,
                                             std::uint64_t length) {
    auto slice = memory.slice(address, length);
    if (!slice)
        return std::unexpected(
            VsockError{.kind = VsockError::Kind::GuestMemoryMmap, .memory = slice.error()});
    return slice->data();
}

}  // namespace

std::string VsockError::text() const {
    using enum Kind;
    switch (kind) {
        case BufDescTooSmall:
            return "BufDescTooSmall";
        case BufDescMissing:
            return "BufDescMissing";
        case GuestMemoryMmap:
            // An error without a memory cause prints as "GuestMemoryMmap()".
            return "GuestMemoryMmap(" + (memory ? memory->text() : std::string()) + ")";
        case GuestMemoryBounds:
            return "GuestMemoryBounds";
        case HdrDescTooSmall:
            return fmt::format("HdrDescTooSmall({})", value);
        case InvalidPktLen:
            return fmt::format("InvalidPktLen({})", value);
        case NoData:
            return "NoData";
        case PktBufMissing:
            return "PktBufMissing";
        case UnreadableDescriptor:
            return "UnreadableDescriptor";
        case UnwritableDescriptor:
            return "UnwritableDescriptor";
        case EventFd:
            return "EventFd(" + vmm::os_error_text(os_error) + ")";
    }
    // Reached only with a kind outside the enumerators, since the cases above cover each of them.
    return "VsockError";
}

std::expected<VsockPacket, VsockError> VsockPacket::from_rx_chain(const DescriptorChain& head) {
    if (!head.is_write_only()) return fail(VsockError::Kind::UnwritableDescriptor);
    if (head.len < kPacketHeaderSize) return fail(VsockError::Kind::HdrDescTooSmall, head.len);
    const GuestMemory& memory = *head.mem;
    auto header = map(memory, head.addr, kPacketHeaderSize);
    if (!header) return std::unexpected(header.error());

    // Header and data share one descriptor: a length of 4140 leaves 4096 bytes of data after the
    // header. When a next descriptor exists, the data goes there instead, and the rest of the head
    // is not used.
    if (head.len > kPacketHeaderSize && !head.has_next()) {
        // Checked before the addition below, which would otherwise wrap around to a low guest
        // address.
        if (head.addr > UINT64_MAX - kPacketHeaderSize) return fail(VsockError::Kind::GuestMemoryBounds);
        const std::uint64_t length = head.len - kPacketHeaderSize;
        auto data = map(memory, head.addr + kPacketHeaderSize, length);
        if (!data) return std::unexpected(data.error());
        return VsockPacket(*header, std::span(*data, length));
    }
    const auto next = head.has_next() ? head.next_descriptor() : std::nullopt;
    // Also the end for a lone descriptor of exactly 44 bytes, which has no room for data.
    if (!next) return fail(VsockError::Kind::BufDescMissing);
    auto data = map(memory, next->addr, next->len);
    if (!data) return std::unexpected(data.error());
    return VsockPacket(*header, std::span(*data, next->len));
}

std::expected<VsockPacket, VsockError> VsockPacket::from_tx_chain(const DescriptorChain& head) {
    if (head.is_write_only()) return fail(VsockError::Kind::UnreadableDescriptor);
    if (head.len < kPacketHeaderSize) return fail(VsockError::Kind::HdrDescTooSmall, head.len);
    const GuestMemory& memory = *head.mem;
    auto header = map(memory, head.addr, kPacketHeaderSize);
    if (!header) return std::unexpected(header.error());
    // Built without a buffer first, so that the length can be read through the packet's own
    // getter.
    VsockPacket packet(*header, std::nullopt);

    // Read once into a local: the header stays in guest memory, where the guest can change it
    // between the checks and the mapping.
    const std::uint32_t len = packet.len();
    if (len == 0) return packet;
    if (len > kMaxPacketPayload) return fail(VsockError::Kind::InvalidPktLen, len);
    const auto next = head.has_next() ? head.next_descriptor() : std::nullopt;
    if (!next) return fail(VsockError::Kind::BufDescMissing);
    if (next->is_write_only()) return fail(VsockError::Kind::UnreadableDescriptor);
    // The payload must fit in this one descriptor: a length of 100 with a descriptor of 60 fails,
    // even if more descriptors follow.
    if (next->len < len) return fail(VsockError::Kind::BufDescTooSmall);
    auto data = map(memory, next->addr, len);
    if (!data) return std::unexpected(data.error());
    packet.buffer_ = std::span(*data, len);
    return packet;
}

std::array<std::uint8_t, kPacketHeaderSize> VsockPacket::header_bytes() const {
    std::array<std::uint8_t, kPacketHeaderSize> bytes{};
    vmm::memory::volatile_copy_from(bytes.data(), header_, bytes.size());
    return bytes;
}

}  // namespace devices::virtio::vsock

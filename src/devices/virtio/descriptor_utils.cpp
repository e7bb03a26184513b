#include "devices/virtio/descriptor_utils.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace devices::virtio {

namespace {

// The buffers of one walk of the chain; the first failure aborts.
template <typename Walk>
std::expected<std::vector<VolatileSlice>, DescriptorError> collect(const GuestMemory& mem,
                                                                   const DescriptorChain& chain, Walk walk) {
    std::vector<VolatileSlice> buffers;
    std::size_t total = 0;
    std::optional<DescriptorError> failure;
    walk(chain, [&](const DescriptorChain& desc) {
        if (failure) return;
        if (total > std::numeric_limits<std::size_t>::max() - desc.len) {
            failure = DescriptorError{DescriptorError::Kind::DescriptorChainOverflow, {}};
            return;
        }
        total += desc.len;
        const auto* region = mem.find_region(desc.addr);
        if (region == nullptr) {
            failure = DescriptorError{DescriptorError::Kind::FindMemoryRegion, {}};
            return;
        }
        // A buffer may run on into the region that starts where this one ends (guest RAM beside
        // the kernel image mapped in place): one slice per region.
        GuestAddress at = desc.addr;
        std::uint64_t left = desc.len;
        while (true) {
            const std::uint64_t offset = at - region->start();
            const std::uint64_t here = std::min<std::uint64_t>(left, region->size() - offset);
            buffers.push_back(VolatileSlice{region->host() + offset, static_cast<std::size_t>(here)});
            left -= here;
            if (left == 0) return;
            at += here;
            region = mem.find_region(at);
            if (region == nullptr) break;
        }
        const MemoryError error{
            .kind = MemoryError::Kind::OutOfBounds, .address = desc.addr, .length = desc.len};
        failure = DescriptorError{DescriptorError::Kind::VolatileMemoryError, error.text()};
    });
    if (failure) return std::unexpected(*failure);
    return buffers;
}

}  // namespace

std::string DescriptorError::text() const {
    switch (kind) {
        case Kind::DescriptorChainOverflow:
            return "the combined length of all the buffers in a `DescriptorChain` would overflow";
        case Kind::FindMemoryRegion:
            return "no memory region for this address range";
        case Kind::GuestMemoryError:
            return "descriptor guest memory error: " + inner;
        case Kind::InvalidChain:
            return "invalid descriptor chain";
        case Kind::IoError:
            return "descriptor I/O error: " + inner;
        case Kind::SplitOutOfBounds:
            return "`DescriptorChain` split is out of bounds: " + std::to_string(length);
        case Kind::VolatileMemoryError:
            return "volatile memory error: " + inner;
    }
    return {};
}

std::string DescriptorError::debug_text() const {
    switch (kind) {
        case Kind::DescriptorChainOverflow:
            return "DescriptorChainOverflow";
        case Kind::FindMemoryRegion:
            return "FindMemoryRegion";
        case Kind::GuestMemoryError:
            return "GuestMemoryError(" + inner + ")";
        case Kind::InvalidChain:
            return "InvalidChain";
        case Kind::IoError:
            return "IoError(" + inner + ")";
        case Kind::SplitOutOfBounds:
            return "SplitOutOfBounds(" + std::to_string(length) + ")";
        case Kind::VolatileMemoryError:
            return "VolatileMemoryError(" + inner + ")";
    }
    return {};
}

std::size_t ChainConsumer::available_bytes() const {
    std::size_t total = 0;
    for (std::size_t i = first_; i < buffers_.size(); ++i) total += buffers_[i].size;
    return total;
}

IoResult<std::size_t> ChainConsumer::consume(std::size_t count, const Transfer& transfer) {
    // Collect from the front until `count` bytes, the last buffer cut to fit. The list is this
    // call's own (a transfer may consume another chain on this thread): on the stack for the
    // usual short chain, on the heap past that.
    std::size_t pieces = 0;
    std::size_t total = 0;
    for (std::size_t i = first_; i < buffers_.size() && total < count; ++i) {
        total += std::min(buffers_[i].size, count - total);
        ++pieces;
    }
    if (pieces == 0 || total == 0) return 0;
    constexpr std::size_t kInlinePieces = 8;
    std::array<VolatileSlice, kInlinePieces> inline_slices{};
    std::vector<VolatileSlice> heap_slices;
    std::span<VolatileSlice> collected(inline_slices.data(), pieces);
    if (pieces > kInlinePieces) {
        heap_slices.resize(pieces);
        collected = heap_slices;
    }
    std::size_t filled = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        const auto& buffer = buffers_[first_ + i];
        const std::size_t take = std::min(buffer.size, count - filled);
        collected[i] = VolatileSlice{buffer.data, take};
        filled += take;
    }
    auto moved = transfer(std::span<const VolatileSlice>(collected));
    if (!moved) return std::unexpected(moved.error());
    std::size_t n = *moved;
    if (n > total) n = total;  // a transfer never moves more than it was handed
    if (bytes_consumed_ > std::numeric_limits<std::size_t>::max() - n) {
        return std::unexpected(
            IoError::custom(IoError::Kind::InvalidData,
                            DescriptorError{DescriptorError::Kind::DescriptorChainOverflow, {}}.text()));
    }
    std::size_t left = n;
    while (left > 0 && first_ < buffers_.size()) {
        auto& front = buffers_[first_];
        if (front.size <= left) {
            left -= front.size;
            ++first_;
        } else {
            front.data += left;
            front.size -= left;
            left = 0;
        }
    }
    // Empty buffers at the front carry nothing more.
    bytes_consumed_ += n;
    return n;
}

std::expected<DescriptorReader, DescriptorError> DescriptorReader::create(const GuestMemory& mem,
                                                                          const DescriptorChain& chain) {
    auto buffers =
        collect(mem, chain, [](const DescriptorChain& head, auto&& f) { for_each_readable(head, f); });
    if (!buffers) return std::unexpected(buffers.error());
    DescriptorReader reader;
    reader.buffers_ = std::move(*buffers);
    return reader;
}

IoResult<std::size_t> DescriptorReader::read(std::span<std::uint8_t> destination) {
    return consume(destination.size(), [&](std::span<const VolatileSlice> buffers) -> IoResult<std::size_t> {
        std::size_t copied = 0;
        for (const auto& buffer : buffers) {
            const std::size_t n = std::min(buffer.size, destination.size() - copied);
            vmm::memory::volatile_copy_from(destination.data() + copied, buffer.data, n);
            copied += n;
        }
        return copied;
    });
}

IoResult<void> DescriptorReader::read_exact(std::span<std::uint8_t> destination) {
    std::size_t done = 0;
    while (done < destination.size()) {
        auto n = read(destination.subspan(done));
        if (!n) return std::unexpected(n.error());
        if (*n == 0)
            return std::unexpected(
                IoError::custom(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
        done += *n;
    }
    return {};
}

IoResult<std::size_t> DescriptorReader::read_to_at(VolatileFileIo& target, std::size_t count,
                                                   std::uint64_t offset) {
    return consume(count, [&](std::span<const VolatileSlice> buffers) {
        return target.write_vectored_at_volatile(buffers, offset);
    });
}

std::expected<DescriptorWriter, DescriptorError> DescriptorWriter::create(const GuestMemory& mem,
                                                                          const DescriptorChain& chain) {
    auto buffers =
        collect(mem, chain, [](const DescriptorChain& head, auto&& f) { for_each_writable(head, f); });
    if (!buffers) return std::unexpected(buffers.error());
    DescriptorWriter writer;
    writer.buffers_ = std::move(*buffers);
    return writer;
}

IoResult<std::size_t> DescriptorWriter::write(std::span<const std::uint8_t> source) {
    return consume(source.size(), [&](std::span<const VolatileSlice> buffers) -> IoResult<std::size_t> {
        std::size_t copied = 0;
        for (const auto& buffer : buffers) {
            const std::size_t n = std::min(buffer.size, source.size() - copied);
            vmm::memory::volatile_copy_to(buffer.data, source.data() + copied, n);
            copied += n;
        }
        return copied;
    });
}

IoResult<void> DescriptorWriter::write_all(std::span<const std::uint8_t> source) {
    std::size_t done = 0;
    while (done < source.size()) {
        auto n = write(source.subspan(done));
        if (!n) return std::unexpected(n.error());
        if (*n == 0)
            return std::unexpected(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
        done += *n;
    }
    return {};
}

IoResult<std::size_t> DescriptorWriter::write_from_at(VolatileFileIo& source, std::size_t count,
                                                      std::uint64_t offset) {
    return consume(count, [&](std::span<const VolatileSlice> buffers) {
        return source.read_vectored_at_volatile(buffers, offset);
    });
}

std::optional<VolatileSlice> DescriptorWriter::last_byte() const {
    for (std::size_t i = buffers_.size(); i > first_; --i) {
        const auto& buffer = buffers_[i - 1];
        if (buffer.size > 0) return VolatileSlice{buffer.data + buffer.size - 1, 1};
    }
    return std::nullopt;
}

std::expected<DescriptorWriter, DescriptorError> DescriptorWriter::split_at(std::size_t offset) {
    std::size_t rem = offset;
    std::size_t at = first_;
    while (at < buffers_.size() && buffers_[at].size <= rem) {
        rem -= buffers_[at].size;
        ++at;
    }
    DescriptorWriter second;
    if (at == buffers_.size()) {
        if (rem == 0) return second;
        return std::unexpected(DescriptorError{DescriptorError::Kind::SplitOutOfBounds, {}, offset});
    }
    second.buffers_.assign(buffers_.begin() + static_cast<std::ptrdiff_t>(at), buffers_.end());
    buffers_.erase(buffers_.begin() + static_cast<std::ptrdiff_t>(at), buffers_.end());
    if (rem > 0) {
        auto& first = second.buffers_.front();
        buffers_.push_back(VolatileSlice{first.data, rem});
        first.data += rem;
        first.size -= rem;
    }
    return second;
}

}  // namespace devices::virtio

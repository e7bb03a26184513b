/*
 * Turns a descriptor chain into lists of host memory slices and moves bytes through them in chain
 * order. Building a view translates and checks the guest addresses up front, so the transfers work
 * on ready slices. The transfers go through ChainConsumer::consume, which hands the front slices
 * to a callback, and then advance, which moves the front past the bytes the callback reported. A
 * transfer that fails consumes nothing. Splitting a writer divides its remaining space between two
 * writers that then advance independently.
 */
#include "devices/virtio/descriptor_utils.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace devices::virtio {

namespace {

// Appends the buffers of one descriptor to `buffers` (one slice per region it crosses), keeping
// the running `total` of the walk's lengths; the first failure is answered.
std::optional<DescriptorError> append(const GuestMemory& mem, const DescriptorChain& desc, SliceList& buffers,
                                      std::size_t& total) {
    // Written as a subtraction so that the check itself cannot wrap. It keeps the sum of the slice
    // sizes within size_t, which lets later sums over the list go unchecked.
    if (total > std::numeric_limits<std::size_t>::max() - desc.len)
        return DescriptorError{DescriptorError::Kind::DescriptorChainOverflow, {}};
    total += desc.len;
    const auto* region = mem.find_region(desc.addr);
    if (region == nullptr) return DescriptorError{DescriptorError::Kind::FindMemoryRegion, {}};
    // A buffer may run on into the region that starts where this one ends (guest RAM beside the
    // kernel image mapped in place): one slice per region.
    GuestAddress at = desc.addr;
    // For a region that ends at 0x1000 with another starting there, a buffer at 0xf00 of length
    // 0x200 gives a slice of 0x100 from the first and one of 0x100 from the second.
    std::uint64_t left = desc.len;
    while (true) {
        const std::uint64_t offset = at - region->start();
        const std::uint64_t here = std::min<std::uint64_t>(left, region->size() - offset);
        buffers.push_back(VolatileSlice{region->host() + offset, static_cast<std::size_t>(here)});
        left -= here;
        // Tested after the push, so a descriptor of length 0 adds one empty slice and succeeds,
        // provided its address lies in a region.
        if (left == 0) return std::nullopt;
        at += here;
        region = mem.find_region(at);
        if (region == nullptr) break;
    }
    // The buffer runs into a gap. The error names the whole buffer, not the address where the gap
    // starts, and slices already appended stay in `buffers`, so callers discard the list on
    // failure.
    const MemoryError error{.kind = MemoryError::Kind::OutOfBounds, .address = desc.addr, .length = desc.len};
    return DescriptorError{DescriptorError::Kind::VolatileMemoryError, error.text()};
}

// The buffers of one walk of the chain; the first failure aborts.
template <typename Walk>
std::expected<SliceList, DescriptorError> collect(const GuestMemory& mem, const DescriptorChain& chain,
                                                  Walk walk) {
    SliceList buffers;
    std::size_t total = 0;
    std::optional<DescriptorError> failure;
    walk(chain, [&](const DescriptorChain& desc) {
        // The callback cannot end the walk; after a failure the remaining descriptors are visited
        // but ignored, so the first error is kept.
        if (!failure) failure = append(mem, desc, buffers, total);
    });
    if (failure) return std::unexpected(*failure);
    return buffers;
}

}  // namespace

// Gives the message as a sentence. `inner` is used for the kinds that wrap another error, and
// `length` only for a split out of bounds, where it holds the requested offset.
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

// Gives the kind's name with its payload in brackets, such as SplitOutOfBounds(120), for logs that
// should show the exact case.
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
    // Starts at `first_`: the slices before it are used up but keep their old sizes in the list.
    for (std::size_t i = first_; i < buffers_.size(); ++i) total += buffers_[i].size;
    return total;
}

IoResult<std::size_t> ChainConsumer::advance(std::size_t n) {
    // Checked before any change, so a failure leaves the position and the count as they were.
    if (bytes_consumed_ > std::numeric_limits<std::size_t>::max() - n) {
        return std::unexpected(
            IoError::custom(IoError::Kind::InvalidData,
                            DescriptorError{DescriptorError::Kind::DescriptorChainOverflow, {}}.text()));
    }
    std::size_t left = n;
    // With slices of 100 and 50 bytes and `n` of 120, the first is passed whole, leaving 20; the
    // second then starts 20 bytes further on with 30 left. The bounds test ends the loop if `n`
    // exceeds what is left, though consume caps it beforehand.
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

// Copies as much as both sides allow and answers the count, which is 0 for an empty destination or
// a used-up chain. The volatile copy is needed because the guest can change this memory while it
// is being read.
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
        // The remaining destination is not empty here, so 0 can only mean that the chain has run
        // out. Bytes copied before that stay consumed; the reader is not wound back.
        if (*n == 0)
            return std::unexpected(
                IoError::custom(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
        done += *n;
    }
    return {};
}

IoResult<std::size_t> DescriptorReader::read_to_at(VolatileFileIo& target, std::size_t count,
                                                   std::uint64_t offset) {
    // The guest's buffers are the source, so reading from the chain is a write on `target`. The
    // count may fall short of `count`, and only the bytes moved are consumed; a caller that
    // continues must raise `offset` itself.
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

std::expected<DescriptorViews, DescriptorError> DescriptorViews::create(const GuestMemory& mem,
                                                                        const DescriptorChain& chain) {
    DescriptorViews views{DescriptorReader{}, DescriptorWriter{}};
    // Each part has its own total, so the overflow check treats the two parts separately, as two
    // single views would.
    std::size_t readable_total = 0;
    std::size_t writable_total = 0;
    bool writable = false;
    std::optional<DescriptorError> reader_failure;
    std::optional<DescriptorError> writer_failure;
    // The readable part ends at the first write-only descriptor; everything from there on is
    // writable whatever its flags.
    for_each_descriptor(chain, [&](const DescriptorChain& desc) {
        // Once set, the flag stays set: in a chain of readable, write-only, readable, the third
        // descriptor goes to the writer.
        writable = writable || desc.is_write_only();
        if (!writable) {
            if (!reader_failure) reader_failure = append(mem, desc, views.reader.buffers_, readable_total);
        } else if (!writer_failure) {
            writer_failure = append(mem, desc, views.writer.buffers_, writable_total);
        }
    });
    // Both failures are held until the walk ends, so the readable part's error wins wherever the
    // two lie in the chain.
    if (reader_failure) return std::unexpected(*reader_failure);
    if (writer_failure) return std::unexpected(*writer_failure);
    return views;
}

// The mirror of DescriptorReader::read: stops at the end of `source` or of the space, whichever
// comes first, and answers the bytes copied.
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
        // With source bytes left, 0 means that the space is used up. What was written before stays
        // in guest memory and counts as consumed.
        if (*n == 0)
            return std::unexpected(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
        done += *n;
    }
    return {};
}

IoResult<std::size_t> DescriptorWriter::write_from_at(VolatileFileIo& source, std::size_t count,
                                                      std::uint64_t offset) {
    // Filling the chain is a read on `source`. As in read_to_at, a short count consumes just that
    // many bytes and `offset` is not carried forward.
    return consume(count, [&](std::span<const VolatileSlice> buffers) {
        return source.read_vectored_at_volatile(buffers, offset);
    });
}

std::optional<VolatileSlice> DescriptorWriter::last_byte() const {
    // Searches from the back because the chain may end in empty slices. The byte is only located,
    // not consumed, so a later write can still reach it.
    for (std::size_t i = buffers_.size(); i > first_; --i) {
        const auto& buffer = buffers_[i - 1];
        if (buffer.size > 0) return VolatileSlice{buffer.data + buffer.size - 1, 1};
    }
    return std::nullopt;
}

std::expected<DescriptorWriter, DescriptorError> DescriptorWriter::split_at(std::size_t offset) {
    std::size_t rem = offset;
    std::size_t at = first_;
    // Finds the slice that holds the split point, counted from the current front. With slices of
    // 100 and 50 and an offset of 120, `at` stops at the second with `rem` 20. An offset of
    // exactly 100 leaves `rem` 0, and no slice has to be cut.
    while (at < buffers_.size() && buffers_[at].size <= rem) {
        rem -= buffers_[at].size;
        ++at;
    }
    DescriptorWriter second;
    if (at == buffers_.size()) {
        // A split at the very end is valid and gives an empty second writer; anything beyond it
        // fails with this writer unchanged.
        if (rem == 0) return second;
        return std::unexpected(DescriptorError{DescriptorError::Kind::SplitOutOfBounds, {}, offset});
    }
    // The tail must be copied before the truncation below discards it. The second writer starts
    // with its own consumed count of 0.
    for (std::size_t i = at; i < buffers_.size(); ++i) second.buffers_.push_back(buffers_[i]);
    buffers_.truncate(at);
    // The split point lies inside a slice, so both writers get a part of it: in the example 20
    // bytes stay here and the second writer starts with the other 30. The second part cannot be
    // empty, as the search stopped at a slice larger than `rem`.
    if (rem > 0) {
        auto& first = second.buffers_[0];
        buffers_.push_back(VolatileSlice{first.data, rem});
        first.data += rem;
        first.size -= rem;
    }
    return second;
}

}  // namespace devices::virtio

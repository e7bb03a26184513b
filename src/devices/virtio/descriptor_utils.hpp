#pragma once

// Byte-stream views over a descriptor chain: a reader over its device-readable buffers and a
// writer over its device-writable ones, with transfers straight between guest buffers and a file
// or disk image.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "devices/virtio/file_traits.hpp"
#include "devices/virtio/io_error.hpp"
#include "devices/virtio/queue.hpp"

namespace devices::virtio {

struct DescriptorError {
    enum class Kind : std::uint8_t {
        DescriptorChainOverflow,
        FindMemoryRegion,
        GuestMemoryError,
        InvalidChain,
        IoError,
        SplitOutOfBounds,
        VolatileMemoryError,
    };
    Kind kind;
    std::string inner;       // the memory or io error's text
    std::size_t length = 0;  // SplitOutOfBounds

    std::string text() const;
    std::string debug_text() const;
};

// The buffers of one view, in chain order: held inline for the usual short chain, so that
// serving a request allocates nothing; on the heap past that.
class SliceList {
public:
    static constexpr std::size_t kInline = 8;

    std::size_t size() const { return heap_ ? heap_->size() : inline_size_; }
    bool empty() const { return size() == 0; }
    VolatileSlice* data() { return heap_ ? heap_->data() : inline_.data(); }
    const VolatileSlice* data() const { return heap_ ? heap_->data() : inline_.data(); }
    VolatileSlice& operator[](std::size_t i) { return data()[i]; }
    const VolatileSlice& operator[](std::size_t i) const { return data()[i]; }

    void push_back(VolatileSlice slice) {
        if (heap_) {
            heap_->push_back(slice);
        } else if (inline_size_ < kInline) {
            inline_[inline_size_++] = slice;
        } else {
            heap_.emplace(inline_.begin(), inline_.end());
            heap_->push_back(slice);
        }
    }
    // Keeps the first `count` slices.
    void truncate(std::size_t count) {
        if (heap_) {
            heap_->resize(std::min(count, heap_->size()));
        } else {
            inline_size_ = std::min(count, inline_size_);
        }
    }

private:
    std::array<VolatileSlice, kInline> inline_{};
    std::size_t inline_size_ = 0;
    std::optional<std::vector<VolatileSlice>> heap_;
};

// The buffers left to read or write, and the bytes moved so far.
class ChainConsumer {
public:
    std::size_t available_bytes() const;
    std::size_t bytes_consumed() const { return bytes_consumed_; }

    // Hands `transfer` (a callable taking std::span<const VolatileSlice> and answering
    // IoResult<std::size_t>) at most `count` bytes of buffers from the front and consumes what it
    // reports; 0 without calling it when there is nothing to hand.
    template <typename Transfer>
    IoResult<std::size_t> consume(std::size_t count, Transfer&& transfer) {
        // The list handed over is this call's own (a transfer may consume another chain on this
        // thread): on the stack for the usual short chain, on the heap past that.
        std::size_t pieces = 0;
        std::size_t total = 0;
        for (std::size_t i = first_; i < buffers_.size() && total < count; ++i) {
            total += std::min(buffers_[i].size, count - total);
            ++pieces;
        }
        if (pieces == 0 || total == 0) return 0;
        std::array<VolatileSlice, SliceList::kInline> inline_slices{};
        std::vector<VolatileSlice> heap_slices;
        std::span<VolatileSlice> collected(inline_slices.data(), std::min(pieces, SliceList::kInline));
        if (pieces > SliceList::kInline) {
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
        return advance(std::min<std::size_t>(*moved, total));  // never more than was handed
    }

protected:
    // Consumes `n` bytes from the front.
    IoResult<std::size_t> advance(std::size_t n);

    // The buffers left are those from `first_` on: consuming from the front only moves it.
    SliceList buffers_;
    std::size_t first_ = 0;
    std::size_t bytes_consumed_ = 0;
};

struct DescriptorViews;

class DescriptorReader : public ChainConsumer {
public:
    static std::expected<DescriptorReader, DescriptorError> create(const GuestMemory& mem,
                                                                   const DescriptorChain& chain);

    IoResult<std::size_t> read(std::span<std::uint8_t> destination);
    // "failed to fill whole buffer" when the chain runs out first.
    IoResult<void> read_exact(std::span<std::uint8_t> destination);
    template <typename T>
    IoResult<T> read_obj() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        auto done = read_exact(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&value), sizeof(T)));
        if (!done) return std::unexpected(done.error());
        return value;
    }
    std::size_t bytes_read() const { return bytes_consumed(); }
    // Copies `count` bytes of the chain into `target` at `offset`.
    IoResult<std::size_t> read_to_at(VolatileFileIo& target, std::size_t count, std::uint64_t offset);

private:
    friend struct DescriptorViews;
};

class DescriptorWriter : public ChainConsumer {
public:
    static std::expected<DescriptorWriter, DescriptorError> create(const GuestMemory& mem,
                                                                   const DescriptorChain& chain);

    IoResult<std::size_t> write(std::span<const std::uint8_t> source);
    // "failed to write whole buffer" when a write makes no progress.
    IoResult<void> write_all(std::span<const std::uint8_t> source);
    template <typename T>
    IoResult<void> write_obj(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        return write_all(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)));
    }
    std::size_t bytes_written() const { return bytes_consumed(); }
    // Copies `count` bytes from `source` at `offset` into the chain.
    IoResult<std::size_t> write_from_at(VolatileFileIo& source, std::size_t count, std::uint64_t offset);
    // The last byte of the space left, where a status byte ends a request; none without space.
    std::optional<VolatileSlice> last_byte() const;
    // This writer keeps the first `offset` bytes of space; the returned one gets the rest.
    std::expected<DescriptorWriter, DescriptorError> split_at(std::size_t offset);

private:
    friend struct DescriptorViews;
    DescriptorWriter() = default;
};

// Both views of one chain, built in a single walk of it: a reader over the readable part and a
// writer over the writable part, exactly as DescriptorReader::create and DescriptorWriter::create
// make them. When both parts are bad, the readable part's error is the one answered.
struct DescriptorViews {
    static std::expected<DescriptorViews, DescriptorError> create(const GuestMemory& mem,
                                                                  const DescriptorChain& chain);

    DescriptorReader reader;
    DescriptorWriter writer;
};

}  // namespace devices::virtio

#pragma once

// Byte-stream views over a descriptor chain: a reader over its device-readable buffers and a
// writer over its device-writable ones, with transfers straight between guest buffers and a file
// or disk image.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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

// The buffers left to read or write, and the bytes moved so far.
class ChainConsumer {
public:
    std::size_t available_bytes() const;
    std::size_t bytes_consumed() const { return bytes_consumed_; }

    using Transfer = std::function<IoResult<std::size_t>(std::span<const VolatileSlice>)>;
    // Hands `transfer` at most `count` bytes of buffers from the front and consumes what it
    // reports; 0 without calling it when there is nothing to hand.
    IoResult<std::size_t> consume(std::size_t count, const Transfer& transfer);

protected:
    // The buffers left are those from `first_` on: consuming from the front only moves it.
    std::vector<VolatileSlice> buffers_;
    std::size_t first_ = 0;
    std::size_t bytes_consumed_ = 0;
};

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
    DescriptorWriter() = default;
};

}  // namespace devices::virtio

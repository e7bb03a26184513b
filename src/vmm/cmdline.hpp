#pragma once

// The guest kernel command line: a bounded buffer of printable ASCII whose items are separated by
// single spaces, copied NUL-terminated into guest memory where the boot parameters point.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vmm {

enum class CmdlineError : std::uint8_t {
    CommandLineCopy = 0,
    CommandLineOverflow = 1,
    InvalidAscii = 2,
    HasSpace = 3,
    HasEquals = 4,
    TooLarge = 5,
};

std::string_view cmdline_error_text(CmdlineError error);

// The builder's capacity: the guest kernel's own limit, 2047 characters and the NUL. A larger
// buffer would let the kernel cut a long line silently, losing the program's arguments at its end.
inline constexpr std::size_t kCmdlineCapacity = 2048;

class Cmdline {
public:
    // `capacity` counts the terminating NUL, so the line stays strictly shorter. 0 is a
    // programming error and aborts.
    explicit Cmdline(std::size_t capacity);

    // Appends a whole fragment (which may hold spaces and "="), after one separating space when
    // the line is not empty. InvalidAscii or TooLarge, the line unchanged.
    std::expected<void, CmdlineError> insert_str(std::string_view fragment);

    // Appends one item "key=value". InvalidAscii, HasSpace, HasEquals (key checked before value,
    // each in that order) or TooLarge, the line unchanged.
    std::expected<void, CmdlineError> insert(std::string_view key, std::string_view value);

    std::string_view as_str() const { return line_; }
    std::size_t capacity() const { return capacity_; }

private:
    void check_invariant() const;

    std::string line_;
    std::size_t capacity_;
};

// Copies the line and its NUL to guest memory at `address`. `Memory` offers
// `std::optional<std::uint64_t> last_address() const` (the highest byte of any region, none
// without regions) and `bool write(std::uint64_t address, std::span<const std::uint8_t> bytes)`.
// An empty line writes nothing.
template <typename Memory>
std::expected<void, CmdlineError> load_cmdline(Memory& memory, std::uint64_t address,
                                               const Cmdline& cmdline) {
    const std::string_view line = cmdline.as_str();
    if (line.find('\0') != std::string_view::npos) return std::unexpected(CmdlineError::InvalidAscii);
    const std::uint64_t length = line.size() + 1;
    if (length < 2) return {};
    if (address > std::numeric_limits<std::uint64_t>::max() - (length - 1)) {
        return std::unexpected(CmdlineError::CommandLineOverflow);
    }
    const std::uint64_t end = address + (length - 1);
    const std::optional<std::uint64_t> last = memory.last_address();
    if (!last || end > *last) return std::unexpected(CmdlineError::CommandLineOverflow);
    std::string with_nul(line);
    with_nul.push_back('\0');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(with_nul.data());
    if (!memory.write(address, std::span<const std::uint8_t>(bytes, with_nul.size()))) {
        return std::unexpected(CmdlineError::CommandLineCopy);
    }
    return {};
}

}  // namespace vmm

/*
 * Builds the kernel command line by appending to one string, with every check done before the
 * first byte is written, so a refused call changes nothing. Both insert methods compute the final
 * length, separator included, and compare it with the capacity. They then append and recheck the
 * invariant that leaves room for the NUL, which load_cmdline adds when it copies the line out.
 */
#include "vmm/cmdline.hpp"

#include <cstdio>
#include <cstdlib>

namespace vmm {
namespace {

// Every byte must be printable ASCII; a byte of a multi-byte character is not.
bool printable(std::string_view text) {
    for (const char c : text) {
        // The cast gives the byte its value from 0 to 255, so bytes from 0x80 up fail the upper
        // bound. Space (32) passes here.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte > 126) return false;
    }
    return true;
}

// Spaces and equals signs would change how an item splits into key and value. Empty text passes,
// so an item may read "key=".
std::expected<void, CmdlineError> check_element(std::string_view text) {
    if (!printable(text)) return std::unexpected(CmdlineError::InvalidAscii);
    if (text.find(' ') != std::string_view::npos) return std::unexpected(CmdlineError::HasSpace);
    if (text.find('=') != std::string_view::npos) return std::unexpected(CmdlineError::HasEquals);
    return {};
}

}  // namespace

std::string_view cmdline_error_text(CmdlineError error) {
    switch (error) {
        case CmdlineError::CommandLineCopy:
            return "Failed to copy the command line string to guest memory";
        case CmdlineError::CommandLineOverflow:
            return "Command line string overflows guest memory";
        case CmdlineError::InvalidAscii:
            return "Command line string contains non-printable ASCII character";
        case CmdlineError::HasSpace:
            return "Command line string contains a space";
        case CmdlineError::HasEquals:
            return "Command line string contains an equals sign";
        case CmdlineError::TooLarge:
            return "Command line inserting string would make command line too long";
    }
    return "";
}

Cmdline::Cmdline(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) {
        std::fputs("assertion failed: capacity > 0\n", stderr);
        std::abort();
    }
    // The line stays shorter than the capacity, so later appends do not reallocate.
    line_.reserve(capacity);
}

// Cannot fire while the length checks in the insert methods match what they append; it catches an
// edit that breaks this.
void Cmdline::check_invariant() const {
    if (line_.size() >= capacity_) {
        std::fputs("assertion failed: self.line.len() < self.capacity\n", stderr);
        std::abort();
    }
}

std::expected<void, CmdlineError> Cmdline::insert_str(std::string_view fragment) {
    if (!printable(fragment)) return std::unexpected(CmdlineError::InvalidAscii);
    const std::size_t separator = line_.empty() ? 0 : 1;
    if (line_.size() + separator + fragment.size() >= capacity_)
        return std::unexpected(CmdlineError::TooLarge);
    if (separator != 0) line_.push_back(' ');
    line_.append(fragment);
    check_invariant();
    return {};
}

std::expected<void, CmdlineError> Cmdline::insert(std::string_view key, std::string_view value) {
    if (auto checked = check_element(key); !checked) return checked;
    if (auto checked = check_element(value); !checked) return checked;
    const std::size_t separator = line_.empty() ? 0 : 1;
    // The added 1 is the equals sign, and reaching the capacity already fails because the NUL
    // needs a byte. With capacity 10 and "a=1" in the line, key "key" and value "v" make 3 + 1 + 3
    // + 1 + 1 = 9 and fit; value "vv" makes 10 and is refused.
    if (line_.size() + separator + key.size() + 1 + value.size() >= capacity_) {
        return std::unexpected(CmdlineError::TooLarge);
    }
    if (separator != 0) line_.push_back(' ');
    line_.append(key);
    line_.push_back('=');
    line_.append(value);
    check_invariant();
    return {};
}

}  // namespace vmm

#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrok::test_support {

// The bytes of `text`, for byte-buffer interfaces.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace tavrok::test_support

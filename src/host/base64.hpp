#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.hpp"

namespace tavrok::host {

// Standard base64 (alphabet A-Z a-z 0-9 + /) with "=" padding to a multiple of four characters and
// no line breaks; no bytes give the empty text.
std::string encode_base64_payload(std::span<const std::uint8_t> bytes);

// The inverse, for canonical text only: a length that is a multiple of four, exactly the padding
// the encoder writes, no character outside the alphabet and zero leftover bits in the last symbol.
// Anything else is HostError::Protocol "invalid base64 payload: {}" naming the first fault, and no
// bytes are returned.
Result<std::vector<std::uint8_t>> decode_base64_payload(std::string_view text);

}  // namespace tavrok::host

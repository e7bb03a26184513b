#pragma once

// The JSON value types that record headers name in their plain functions, without the codec
// templates of host/json/codec.hpp.

#include <expected>
#include <map>
#include <string>

#include "host/error.hpp"

namespace tavrok::host::json {

template <typename T>
using Decoded = std::expected<T, JsonError>;

// Keys in ascending byte order; a key given twice keeps its last value.
using StringMap = std::map<std::string, std::string>;

}  // namespace tavrok::host::json

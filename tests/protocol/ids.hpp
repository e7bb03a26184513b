#pragma once

// The identifiers the message tests put in requests and events.

#include <string_view>

#include "host/uuid.hpp"

namespace tavrok::protocol::testing {

constexpr std::string_view kBoxId = "3f0c2a9e-5b1d-4c7e-9a2b-6d8e1f4a0b3c";
constexpr std::string_view kShellId = "9b7d3e21-0c4f-4a8e-b6d5-2f1a7c9e4d60";

inline host::Uuid box_id() { return *host::Uuid::parse(kBoxId); }
inline host::Uuid shell_id() { return *host::Uuid::parse(kShellId); }

}  // namespace tavrok::protocol::testing

#pragma once

// Operating-system errors as std::error_code, and back to their errno values. Asio's error codes
// convert to std::error_code keeping their category, so they go through here as well.

#include <system_error>

namespace base {

// `error` as an error code of the system category (compares equal to the matching std::errc).
inline std::error_code errno_code(int error) noexcept { return {error, std::system_category()}; }

// The calling thread's errno as an error code.
std::error_code last_errno_code() noexcept;

// The errno value behind a code of the operating system (system or generic category); 0 for the
// empty code and for codes of any other category, which carry only their message.
int errno_of(const std::error_code& error) noexcept;

}  // namespace base

/*
 * Wraps errno in system-category codes, and unwraps system and generic codes, both of which carry
 * errno numbers.
 */
#include "base/errno.hpp"

#include <cerrno>

namespace base {

std::error_code last_errno_code() noexcept { return errno_code(errno); }

int errno_of(const std::error_code& error) noexcept {
    if (error.category() != std::system_category() && error.category() != std::generic_category()) return 0;
    return error.value();
}

}  // namespace base

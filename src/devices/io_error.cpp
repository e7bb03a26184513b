/*
 * Renders system errors through strerror with their number, and other kinds by their stored
 * message.
 */
#include "devices/io_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace devices {

std::string IoError::text() const {
    if (kind == Kind::Os) return fmt::format("{} (os error {})", std::strerror(os_error), os_error);
    return message;
}

}  // namespace devices

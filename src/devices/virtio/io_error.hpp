#pragma once

// The devices' I/O error, which the virtio devices name as their own.

#include "devices/io_error.hpp"

namespace devices::virtio {

using devices::IoError;
using devices::IoResult;
using devices::os_error;

}  // namespace devices::virtio

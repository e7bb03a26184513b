#pragma once

// The error of raising an interrupt and of device event handling, which the interrupt
// controllers below the virtio devices return too.

#include "devices/device_error.hpp"
#include "devices/virtio/io_error.hpp"

namespace devices::virtio {

using devices::DeviceError;

}  // namespace devices::virtio

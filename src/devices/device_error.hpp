/*
 * Pairs a failure kind with optional details and renders both as one line of text. The kinds with
 * an underlying cause embed the text of io, while the others print their bare name and ignore the
 * remaining fields.
 */
#pragma once

// The error of raising an interrupt and of device event handling.

#include <cstdint>
#include <string>

#include "devices/io_error.hpp"

namespace devices {

struct DeviceError {
    enum class Kind : std::uint8_t {
        FailedReadingQueue,
        FailedReadTap,
        FailedSignalingUsedQueue,
        PayloadExpected,
        IoError,
        NoAvailBuffers,
        SpuriousEvent,
    };
    Kind kind;
    std::string event_type;  // FailedReadingQueue
    IoError io{};            // FailedReadingQueue, FailedSignalingUsedQueue, IoError

    // The variant name with its fields.
    std::string debug_text() const {
        switch (kind) {
            case Kind::FailedReadingQueue:
                return "FailedReadingQueue { event_type: \"" + event_type + "\", underlying: " + io.text() +
                       " }";
            case Kind::FailedReadTap:
                return "FailedReadTap";
            case Kind::FailedSignalingUsedQueue:
                return "FailedSignalingUsedQueue(" + io.text() + ")";
            case Kind::PayloadExpected:
                return "PayloadExpected";
            case Kind::IoError:
                // The nested text keeps its own parentheses: errno 22 gives "IoError(Invalid
                // argument (os error 22))".
                return "IoError(" + io.text() + ")";
            case Kind::NoAvailBuffers:
                return "NoAvailBuffers";
            case Kind::SpuriousEvent:
                return "SpuriousEvent";
        }
        // Reached only when kind holds a value outside the enumerators. A new enumerator without a
        // case would also end here, with an empty string.
        return {};
    }
};

}  // namespace devices

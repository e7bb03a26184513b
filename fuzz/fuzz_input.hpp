// The fuzzer's input read front to back: values taken past its end read as zero bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    template <typename T>
    T take() {
        T value{};
        const std::size_t n = std::min(sizeof(T), size);
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
    // Points *at to up to `wanted` bytes and returns how many there were.
    std::size_t take_bytes(std::size_t wanted, const std::uint8_t** at) {
        const std::size_t n = std::min(wanted, size);
        *at = data;
        data += n;
        size -= n;
        return n;
    }
};

#pragma once

// Reads back what a loader wrote into guest memory, for loader tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "vmm_base/memory/guest_memory.hpp"

namespace vmm::builder::test {

// `length` bytes at `address`; a read outside guest memory fails the test.
inline std::string read(const memory::GuestMemory& memory, std::uint64_t address, std::size_t length) {
    std::string out(length, '\0');
    EXPECT_TRUE(memory.read(address, std::span(reinterpret_cast<std::uint8_t*>(out.data()), length)));
    return out;
}

}  // namespace vmm::builder::test

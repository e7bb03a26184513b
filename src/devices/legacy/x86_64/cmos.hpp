#pragma once

// The MC146818 CMOS index and data ports, read-only, holding the guest's memory sizes. No clock
// runs: the time and status registers read 0.

#include <array>
#include <cstdint>

#include "devices/bus.hpp"

namespace devices::legacy::x86_64 {

class Cmos final : public BusEndpoint {
public:
    // RAM below 4 GiB and RAM above 4 GiB, in bytes.
    Cmos(std::uint64_t mem_below_4g, std::uint64_t mem_above_4g);

    void read(std::uint64_t vcpu, std::uint64_t offset, std::span<std::uint8_t> data) override;
    void write(std::uint64_t vcpu, std::uint64_t offset, std::span<const std::uint8_t> data) override;

    std::uint8_t data_at(std::uint8_t index) const { return data_[index & 0x7f]; }

private:
    std::array<std::uint8_t, 128> data_{};
    std::uint8_t index_ = 0;
};

}  // namespace devices::legacy::x86_64

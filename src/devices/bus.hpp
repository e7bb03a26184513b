#pragma once

// An address-range map for port I/O or MMIO: each guest access goes to the one device whose range
// holds the address, with the offset into that range, under the device's mutex.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string_view>

#include "vmm_base/utils/locked.hpp"

namespace devices {

// Anything placed on a Bus. The data's length is the access width.
class BusEndpoint {
public:
    virtual ~BusEndpoint() = default;
    virtual void read(std::uint64_t vcpu, std::uint64_t offset, std::span<std::uint8_t> data) = 0;
    virtual void write(std::uint64_t vcpu, std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
    // Raises the device's interrupt; nothing by default. The errno of a failure.
    virtual std::expected<void, int> interrupt(std::uint32_t irq_mask) {
        (void)irq_mask;
        return {};
    }
};

using SharedEndpoint = vmm::utils::Locked<BusEndpoint>;

enum class BusError : std::uint8_t {
    // A range of length 0, or one sharing an address with a range already there.
    Overlap,
    // A range whose last address does not fit 64 bits.
    RangeOverflow,
};
std::string_view bus_error_name(BusError error);

// A copy holds the same devices: each vCPU keeps its own copy and reads it without a lock.
class Bus {
public:
    std::expected<void, BusError> insert(SharedEndpoint device, std::uint64_t base, std::uint64_t length);

    // True when a device served the access; nothing is touched otherwise. An access served
    // lies wholly in one device's range: one that starts inside a range and runs past its end
    // is served by nobody.
    bool read(std::uint64_t vcpu, std::uint64_t address, std::span<std::uint8_t> data) const;
    bool write(std::uint64_t vcpu, std::uint64_t address, std::span<const std::uint8_t> data) const;

    struct Entry {
        std::uint64_t length;
        SharedEndpoint device;
    };
    // The device whose range holds `address`, with the range's base; none otherwise.
    const Entry* find(std::uint64_t address, std::uint64_t* base = nullptr) const;
    std::size_t size() const { return ranges_.size(); }

private:
    // The device whose range holds all `length` bytes from `address`, with the offset into it.
    const Entry* find_access(std::uint64_t address, std::uint64_t length, std::uint64_t* offset) const;

    std::map<std::uint64_t, Entry> ranges_;  // by base
};

}  // namespace devices

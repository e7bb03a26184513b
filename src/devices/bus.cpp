/*
 * Keeps disjoint address ranges in a map ordered by base, so the only candidate for an address is
 * the last range starting at or below it. Insertion refuses whatever would break that, and each
 * lookup then needs one tree search. Reads and writes go through find_access, which turns the
 * address into an offset, and then hold the device's lock for the call.
 */
#include "devices/bus.hpp"

#include <limits>

namespace devices {

std::string_view bus_error_name(BusError error) {
    return error == BusError::Overlap ? "Overlap" : "RangeOverflow";
}

std::expected<void, BusError> Bus::insert(SharedEndpoint device, std::uint64_t base, std::uint64_t length) {
    if (length == 0) return std::unexpected(BusError::Overlap);
    // Comparing against max - (length - 1) avoids a sum that could wrap. A range may end exactly
    // on the last 64-bit address: base 0xfffffffffffff000 passes with length 0x1000 and fails with
    // 0x1001.
    if (base > std::numeric_limits<std::uint64_t>::max() - (length - 1)) {
        return std::unexpected(BusError::RangeOverflow);
    }
    const std::uint64_t last = base + (length - 1);
    // The range starting at or below the new base must end before it.
    if (auto below = ranges_.upper_bound(base); below != ranges_.begin()) {
        --below;
        // A distance is compared instead of an end address. With a range at 0x1000 of length
        // 0x100, a new base of 0x10ff is refused and 0x1100 is accepted.
        if (base - below->first < below->second.length) return std::unexpected(BusError::Overlap);
    }
    // No range may start inside the new one.
    if (auto inside = ranges_.upper_bound(last); inside != ranges_.begin()) {
        --inside;
        if (inside->first >= base) return std::unexpected(BusError::Overlap);
    }
    ranges_.emplace(base, Entry{length, std::move(device)});
    return {};
}

const Bus::Entry* Bus::find(std::uint64_t address, std::uint64_t* base) const {
    auto it = ranges_.upper_bound(address);
    if (it == ranges_.begin()) return nullptr;
    --it;
    if (address - it->first >= it->second.length) return nullptr;
    if (base != nullptr) *base = it->first;
    return &it->second;
}

const Bus::Entry* Bus::find_access(std::uint64_t address, std::uint64_t length, std::uint64_t* offset) const {
    std::uint64_t base = 0;
    const Entry* entry = find(address, &base);
    if (entry == nullptr) return nullptr;
    // The whole access must lie in the range: a device sees only its own offsets.
    *offset = address - base;
    // find has ensured that the offset is below the length, so the subtraction cannot wrap. Four
    // bytes at offset 6 of an 8-byte range fail, as 4 > 2.
    if (length > entry->length - *offset) return nullptr;
    return entry;
}

bool Bus::read(std::uint64_t vcpu, std::uint64_t address, std::span<std::uint8_t> data) const {
    std::uint64_t offset = 0;
    const Entry* entry = find_access(address, data.size(), &offset);
    if (entry == nullptr) return false;
    entry->device.lock()->read(vcpu, offset, data);
    return true;
}

bool Bus::write(std::uint64_t vcpu, std::uint64_t address, std::span<const std::uint8_t> data) const {
    std::uint64_t offset = 0;
    const Entry* entry = find_access(address, data.size(), &offset);
    if (entry == nullptr) return false;
    entry->device.lock()->write(vcpu, offset, data);
    return true;
}

}  // namespace devices

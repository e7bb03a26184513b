/*
 * Presents CMOS memory through an index port and a data port, chiefly to tell the guest how much
 * RAM it has. The constructor encodes the sizes into fixed registers; the guest then writes an
 * index at offset 0 and reads the selected byte at offset 1.
 */
#include "devices/legacy/x86_64/cmos.hpp"

#include <algorithm>

#include "vmm_base/logging.hpp"

namespace devices::legacy::x86_64 {
namespace {

constexpr std::string_view kTarget = "devices::legacy::x86_64::cmos";
constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t k64KiB = 1ULL << 16;

}  // namespace

Cmos::Cmos(std::uint64_t mem_below_4g, std::uint64_t mem_above_4g) {
    vmm::log_debug(kTarget, "cmos: mem_below_4g={} mem_above_4g={}", mem_below_4g, mem_above_4g);
    // Extended memory above 16 MiB in 64 KiB units, as firmware and Linux read it.
    const std::uint64_t below =
        std::min<std::uint64_t>((mem_below_4g > 16 * kMiB ? mem_below_4g - 16 * kMiB : 0) / k64KiB, 0xffff);
    data_[0x34] = static_cast<std::uint8_t>(below);
    data_[0x35] = static_cast<std::uint8_t>(below >> 8);
    // Memory above 4 GiB uses the same units in three registers, low byte first: 1 GiB is 0x4000,
    // so only 0x5c is nonzero, at 0x40.
    const std::uint64_t above = std::min<std::uint64_t>(mem_above_4g / k64KiB, 0xffffff);
    data_[0x5b] = static_cast<std::uint8_t>(above);
    data_[0x5c] = static_cast<std::uint8_t>(above >> 8);
    data_[0x5d] = static_cast<std::uint8_t>(above >> 16);
}

void Cmos::read(std::uint64_t, std::uint64_t offset, std::span<std::uint8_t> data) {
    if (data.size() != 1) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "cmos: unsupported read length");
        return;
    }
    switch (offset) {
        case 0:
            VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "cmos: read index offset");
            data[0] = index_;
            break;
        case 1:
            VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "cmos: read data offset from index={}", index_);
            data[0] = data_[index_ & 0x7f];
            break;
        default:
            VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "cmos: unsupported read offset");
            data[0] = 0;
            break;
    }
}

void Cmos::write(std::uint64_t, std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (data.size() != 1) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "cmos: unsupported write length");
        return;
    }
    if (offset == 0) {
        VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "cmos: update index");
        // Writing 0x8f thus selects register 0x0f, and the index stays within 0 to 127.
        index_ = data[0] & 0x7f;  // the NMI-disable bit is dropped
        return;
    }
    // Data writes are dropped too, so the guest cannot alter the memory sizes set at construction.
    VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "cmos: ignoring unsupported write to CMOS");
}

}  // namespace devices::legacy::x86_64

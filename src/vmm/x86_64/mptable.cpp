/*
 * Builds in guest memory the MP table that tells an x86 guest about its CPUs, its I/O APIC and its
 * interrupt wiring. setup_mptable clears the area, writes the floating pointer, then the entries
 * upwards from behind the space left for the header, and the header last. Each structure is
 * assembled in a Bytes buffer; put copies an entry to the guest and adds it to a running checksum,
 * which the header then completes. A failure part way leaves the earlier writes in place.
 */
#include "vmm/x86_64/mptable.hpp"

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "vmm/x86_64/layout.hpp"

namespace vmm::x86_64 {
namespace {

constexpr std::uint8_t kSpecRevision = 4;
constexpr std::uint8_t kApicVersion = 0x14;
constexpr std::uint32_t kCpuSignature = 0x600;
constexpr std::uint32_t kCpuFeatures = 0x201;
// The sizes fix both the layout and the cursor steps in setup_mptable: 16 + 44 bytes, 20 for each
// CPU and 8 for each of the 20 small entries, so 240 bytes for one CPU. mptable_size has to agree
// with this sum.
constexpr std::uint64_t kFloatingPointerSize = 16;
constexpr std::uint64_t kHeaderSize = 44;
constexpr std::uint64_t kCpuEntrySize = 20;
constexpr std::uint64_t kSmallEntrySize = 8;
constexpr std::uint64_t kIsaIrqCount = 16;

// Little-endian byte writer for one structure.
class Bytes {
public:
    // Starts zeroed, so a field that is not set reads as 0 in the table, and sum can be taken
    // while the checksum byte is still 0.
    explicit Bytes(std::size_t size) : bytes_(size, 0) {}
    void u8(std::size_t at, std::uint8_t value) { bytes_[at] = value; }
    // Copies in host byte order, which is little-endian on x86-64. The setters check no bounds:
    // offset plus width must stay within the size given to the constructor.
    void u16(std::size_t at, std::uint16_t value) { std::memcpy(&bytes_[at], &value, 2); }
    void u32(std::size_t at, std::uint32_t value) { std::memcpy(&bytes_[at], &value, 4); }
    // Writes no terminator, so callers pad the text to the full field width themselves.
    void text(std::size_t at, std::string_view value) {
        std::memcpy(&bytes_[at], value.data(), value.size());
    }
    std::span<const std::uint8_t> view() const { return bytes_; }
    std::uint8_t sum() const {
        std::uint8_t total = 0;
        for (auto byte : bytes_) total = static_cast<std::uint8_t>(total + byte);
        return total;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Writes `bytes` at `address`, adding them to the running checksum.
std::expected<void, MpTableError> put(const memory::GuestMemory& memory, std::uint64_t address,
                                      const Bytes& bytes, std::uint8_t& checksum, MpTableError error) {
    // The checksum grows only after a successful write, and `error` lets the caller name the entry
    // that failed.
    if (!memory.write(address, bytes.view())) return std::unexpected(error);
    checksum = static_cast<std::uint8_t>(checksum + bytes.sum());
    return {};
}

}  // namespace

std::string_view mptable_error_name(MpTableError error) {
    // Must stay in enum order, since the assertion compares only the counts.
    static constexpr std::string_view kNames[] = {"NotEnoughMemory", "AddressOverflow", "Clear",
                                                  "TooManyCpus",     "WriteMpfIntel",   "WriteMpcCpu",
                                                  "WriteMpcIoapic",  "WriteMpcBus",     "WriteMpcIntsrc",
                                                  "WriteMpcLintsrc", "WriteMpcTable"};
    static_assert(std::size(kNames) == static_cast<std::size_t>(MpTableError::WriteMpcTable) + 1);
    return kNames[static_cast<std::size_t>(error)];
}

std::expected<void, MpTableError> setup_mptable(const memory::GuestMemory& memory, std::uint32_t cpu_count) {
    // Checked before anything is written. CPU numbers and the I/O APIC id are cast to one byte
    // below, so the limit has to keep cpu_count + 1 within 255.
    if (cpu_count >= kMpTableCpuLimit) return std::unexpected(MpTableError::TooManyCpus);
    const std::uint64_t size = mptable_size(cpu_count);
    // Probes only the last byte of the table; a hole earlier in the range would surface in the
    // fill or in a later write.
    if (!memory.covers(kMpTableAddress + size - 1, 1)) return std::unexpected(MpTableError::NotEnoughMemory);
    if (!memory.fill(kMpTableAddress, 0, size)) return std::unexpected(MpTableError::Clear);

    const std::uint64_t header_address = kMpTableAddress + kFloatingPointerSize;
    // CPUs take ids 0 to cpu_count - 1, so this one cannot clash with them: with 4 CPUs they are 0
    // to 3 and the I/O APIC is 5.
    const auto ioapic_id = static_cast<std::uint8_t>(cpu_count + 1);

    Bytes floating(kFloatingPointerSize);
    floating.text(0, "_MP_");
    floating.u32(4, static_cast<std::uint32_t>(header_address));
    floating.u8(8, 1);  // length in 16-byte units
    floating.u8(9, kSpecRevision);
    // Makes the 16 bytes sum to 0 modulo 256, which a guest checks before it accepts the
    // structure. Here the other bytes add up to 629, which is 117 modulo 256, so the stored byte
    // is 139.
    floating.u8(10, static_cast<std::uint8_t>(-floating.sum()));
    if (!memory.write(kMpTableAddress, floating.view())) return std::unexpected(MpTableError::WriteMpfIntel);

    // Entries first: the header's checksum covers them.
    std::uint8_t checksum = 0;
    // Skips the header's 44 bytes, which are filled in at the end; `at` then moves by exactly the
    // size of each entry written.
    std::uint64_t at = header_address + kHeaderSize;
    for (std::uint32_t cpu = 0; cpu < cpu_count; ++cpu) {
        Bytes entry(kCpuEntrySize);
        entry.u8(0, 0);
        entry.u8(1, static_cast<std::uint8_t>(cpu));
        entry.u8(2, kApicVersion);
        entry.u8(3, cpu == 0 ? 0x03 : 0x01);  // enabled, and bootstrap for CPU 0
        entry.u32(4, kCpuSignature);
        entry.u32(8, kCpuFeatures);
        if (auto r = put(memory, at, entry, checksum, MpTableError::WriteMpcCpu); !r) return r;
        at += kCpuEntrySize;
    }
    {
        // This bus gets id 0, which the interrupt sources below refer to as their source bus.
        Bytes bus(kSmallEntrySize);
        bus.u8(0, 1);
        bus.u8(1, 0);
        bus.text(2, "ISA   ");
        if (auto r = put(memory, at, bus, checksum, MpTableError::WriteMpcBus); !r) return r;
        at += kSmallEntrySize;
    }
    {
        Bytes ioapic(kSmallEntrySize);
        ioapic.u8(0, 2);
        ioapic.u8(1, ioapic_id);
        ioapic.u8(2, kApicVersion);
        ioapic.u8(3, 0x01);  // usable
        ioapic.u32(4, static_cast<std::uint32_t>(kIoApicAddress));
        if (auto r = put(memory, at, ioapic, checksum, MpTableError::WriteMpcIoapic); !r) return r;
        at += kSmallEntrySize;
    }
    // Wires each ISA interrupt to the I/O APIC pin of the same number, so IRQ 4 arrives at pin 4.
    // Byte 6 must hold the id given in the I/O APIC entry above.
    for (std::uint64_t irq = 0; irq < kIsaIrqCount; ++irq) {
        Bytes source(kSmallEntrySize);
        source.u8(0, 3);
        source.u8(1, 0);  // INT
        source.u16(2, 0);
        source.u8(4, 0);
        source.u8(5, static_cast<std::uint8_t>(irq));
        source.u8(6, ioapic_id);
        source.u8(7, static_cast<std::uint8_t>(irq));
        if (auto r = put(memory, at, source, checksum, MpTableError::WriteMpcIntsrc); !r) return r;
        at += kSmallEntrySize;
    }
    {
        Bytes extint(kSmallEntrySize);
        extint.u8(0, 4);
        extint.u8(1, 3);  // ExtINT
        extint.u8(6, 0);  // local APIC 0
        extint.u8(7, 0);  // LINT0
        if (auto r = put(memory, at, extint, checksum, MpTableError::WriteMpcLintsrc); !r) return r;
        at += kSmallEntrySize;
        Bytes nmi(kSmallEntrySize);
        nmi.u8(0, 4);
        nmi.u8(1, 1);     // NMI
        nmi.u8(6, 0xff);  // every local APIC
        nmi.u8(7, 1);     // LINT1
        if (auto r = put(memory, at, nmi, checksum, MpTableError::WriteMpcLintsrc); !r) return r;
        at += kSmallEntrySize;
    }

    Bytes header(kHeaderSize);
    header.text(0, "PCMP");
    // Counts the header and entries but not the floating pointer: 240 - 16 = 224 for one CPU.
    header.u16(4, static_cast<std::uint16_t>(size - kFloatingPointerSize));
    header.u8(6, kSpecRevision);
    header.text(8, "QV      ");
    header.text(16, "000000000000");
    header.u32(36, static_cast<std::uint32_t>(kLocalApicAddress));
    // Byte 7 is still 0 here, so its negated value brings header and entries together to 0 modulo
    // 256. Any header field added later has to be set before this line.
    checksum = static_cast<std::uint8_t>(checksum + header.sum());
    header.u8(7, static_cast<std::uint8_t>(-checksum));
    if (!memory.write(header_address, header.view())) return std::unexpected(MpTableError::WriteMpcTable);
    return {};
}

}  // namespace vmm::x86_64

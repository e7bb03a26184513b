/*
 * Models the IOAPIC's indirect register window: the guest writes a register number at offset 0x00,
 * then reads or writes that register at offset 0x10. A write to a redirection entry updates the
 * table and makes update_routes translate the unmasked entries into MSI routes. The complete route
 * table then goes to the worker over a channel, and the writing thread waits for the result.
 * Interrupts themselves bypass the table here: set_irq only signals an eventfd, and KVM applies
 * the installed route.
 */
#include "devices/legacy/ioapic.hpp"

#include <cstring>

#include "vmm_base/kvm/kvm.hpp"
#include "vmm_base/logging.hpp"

namespace devices::legacy {

namespace {

constexpr std::string_view kTarget = "devices::legacy::ioapic";
constexpr std::uint32_t kCapSplitIrqchip = 121;
constexpr std::uint64_t kMasked = 1ull << 16;
constexpr std::uint64_t kReadOnlyBits = (1ull << 12) | (1ull << 14);  // delivery status, remote IRR
constexpr std::uint64_t kDeliveryModeExtInt = 7;

// The zeroed MSI address and data are placeholders until the guest programs the pin. GSI and pin
// numbers are the same.
kvm_irq_routing_entry msi_route(std::uint32_t gsi) {
    kvm_irq_routing_entry route{};
    route.gsi = gsi;
    route.type = KVM_IRQ_ROUTING_MSI;
    return route;
}

}  // namespace

std::expected<IoApic, int> IoApic::create(int vm_fd, vmm::WorkerChannel::Sender worker) {
    // The split irqchip has to be enabled first, because KVM refuses a routing table on a VM
    // without an interrupt controller. Either failure returns the errno.
    if (auto enabled = vmm::kvm::enable_cap(vm_fd, kCapSplitIrqchip, kPins); !enabled) {
        return std::unexpected(enabled.error());
    }
    IoApic ioapic(std::move(worker));
    if (auto set = vmm::kvm::set_gsi_routing(vm_fd, ioapic.routes_); !set)
        return std::unexpected(set.error());
    return ioapic;
}

IoApic::IoApic(vmm::WorkerChannel::Sender worker) : worker_(std::move(worker)) {
    // Every pin starts masked, so no placeholder route counts as programmed by the guest.
    redirection_table_.fill(kMasked);
    for (std::uint32_t pin = 0; pin < kPins; ++pin) routes_[pin] = msi_route(pin);
}

std::uint32_t IoApic::register_value(std::uint8_t select) const {
    switch (select) {
        case 0:
        case 2:
            VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "ioapic: read: IOAPIC ID");
            return std::uint32_t{id_} << 24;
        case 1:
            VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "ioapic: read: IOAPIC version");
            // The upper half holds the highest pin index, not the pin count: 24 pins and version
            // 0x20 read as 0x00170020.
            return ((kPins - 1) << 16) | version_;
        default: {
            const std::size_t entry = select >= 16 ? (select - 16u) / 2 : 0;
            VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "ioapic: read: ioredtbl register {}", entry);
            if (select < 16 || entry >= kPins) return 0;
            const std::uint64_t value = redirection_table_[entry];
            return select % 2 == 0 ? static_cast<std::uint32_t>(value)
                                   : static_cast<std::uint32_t>(value >> 32);
        }
    }
}

void IoApic::read(std::uint64_t, std::uint64_t offset, std::span<std::uint8_t> data) {
    if (offset == 0x00) {
        VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "ioapic: read: ioregsel");
        // Unlike the data window, the selector can be read at any width: the first byte is the
        // selector, the next three are 0, and bytes past the fourth are left untouched.
        for (std::size_t i = 0; i < data.size() && i < 4; ++i) data[i] = i == 0 ? register_select_ : 0;
        return;
    }
    if (offset == 0x10) {
        if (data.size() != 4) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "ioapic: bad read size {}", data.size());
            return;
        }
        const std::uint32_t value = register_value(register_select_);
        std::memcpy(data.data(), &value, 4);
        return;
    }
    // No other register is modelled (EOI included): reads answer all ones, nothing changes.
    VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "ioapic: read of unmodelled offset 0x{:x}", offset);
    std::memset(data.data(), 0xff, data.size());
}

void IoApic::write(std::uint64_t, std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (data.size() != 4) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "ioapic: bad write size {}", data.size());
        return;
    }
    std::uint32_t value;
    std::memcpy(&value, data.data(), 4);
    if (offset == 0x00) {
        VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "ioapic: write: ioregsel");
        register_select_ = static_cast<std::uint8_t>(value);
        return;
    }
    if (offset != 0x10) {
        VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "ioapic: write of unmodelled offset 0x{:x} ignored",
                        offset);
        return;
    }
    const std::uint8_t select = register_select_;
    if (select == 0) {
        VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "ioapic: write: IOAPIC ID");
        // The ID is four bits wide and sits in bits 24 to 27, so writing 0x05000000 stores 5.
        id_ = static_cast<std::uint8_t>((value >> 24) & 0x0f);
        return;
    }
    if (select == 1 || select == 2) {
        VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "ioapic: write: IOAPIC VERSION");
        return;
    }
    if (select < 16) {
        VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "invalid write; ignore");
        return;
    }
    const std::size_t entry = (select - 16u) / 2;
    VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "ioapic: write: ioredtbl register {}", entry);
    if (entry >= kPins) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "ioapic: write: virq out of pin range {}", entry);
        return;
    }
    const std::uint64_t old = redirection_table_[entry];
    // Only the addressed half is replaced; the other keeps its earlier value, since the guest
    // needs two writes to program a full entry.
    std::uint64_t updated = select % 2 == 0 ? (old & 0xffffffff00000000ull) | value
                                            : (old & 0xffffffffull) | (std::uint64_t{value} << 32);
    // The read-only bits are carried over from the old entry, so a guest write cannot change them.
    updated = (updated & ~kReadOnlyBits) | (old & kReadOnlyBits);
    redirection_table_[entry] = updated;
    update_routes();
}

// Rebuilds the routes from the whole table and waits until the worker has answered. When the call
// comes through Bus, the controller's lock is held throughout, so the worker must not take that
// lock before replying.
void IoApic::update_routes() {
    for (std::uint32_t pin = 0; pin < kPins; ++pin) {
        const std::uint64_t entry = redirection_table_[pin];
        if (((entry >> 8) & 0x7) == kDeliveryModeExtInt) {
            // Without a PIC there is nothing to route such an entry to: its route stays as it is.
            VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "ioapic: libzerp does not have PIC support");
            continue;
        }
        // A masked entry leaves its route alone, so a guest that fills in both halves while masked
        // publishes nothing half written.
        if ((entry & kMasked) != 0) continue;
        kvm_irq_routing_entry route = msi_route(pin);
        // The destination in bits 56 to 63 moves to address bits 12 to 19, and the destination
        // mode in bit 11 moves to bit 2. Destination 1 gives 0xfee01000 in physical mode and
        // 0xfee01004 in logical mode.
        route.u.msi.address_lo =
            static_cast<std::uint32_t>(0xfee00000 | ((entry >> 44) & 0xffff0) | ((entry >> 9) & 0x4));
        route.u.msi.address_hi = 0;
        // The mask keeps the vector (bits 0 to 7), delivery mode (8 to 10) and trigger mode (15),
        // which have the same positions in MSI data. The mask and polarity bits are dropped.
        route.u.msi.data = static_cast<std::uint32_t>(entry & 0x87ff);
        routes_[pin] = route;
    }
    auto [reply, answer] = vmm::utils::Channel<bool>::create();
    vmm::WorkerMessage message{
        {std::vector<kvm_irq_routing_entry>(routes_.begin(), routes_.end()), std::move(reply)}};
    if (!worker_.send(std::move(message))) vmm::fatal("ioapic: the vmm worker is gone");
    auto received = answer.recv();
    if (received.status != vmm::utils::Channel<bool>::Status::Value)
        vmm::fatal("ioapic: no answer from the vmm worker");
    // A refused table is only logged: the register model keeps the new entry, and the next
    // redirection write sends the full table again.
    if (!*received.value) {
        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "unable to set GSI Routes for IO APIC");
    }
}

std::expected<void, DeviceError> IoApic::set_irq(std::optional<std::uint32_t>,
                                                 const vmm::utils::EventFd* event) {
    return signal_irq_event(event, kTarget);
}

}  // namespace devices::legacy

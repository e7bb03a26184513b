// The userspace IOAPIC's register model and its redirection-to-route mapping; the routes go to
// a worker that records them (or to the real vmm worker, whose KVM call fails without a VM).

#include "devices/legacy/ioapic.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/vmm_log.hpp"

namespace devices::legacy {
namespace {

// A worker that records every route table and answers `answer`.
class RecordingWorker {
public:
    explicit RecordingWorker(bool answer) {
        auto [sender, receiver] = vmm::WorkerChannel::create();
        sender_ = std::move(sender);
        thread_ = std::thread([this, answer, receiver = std::move(receiver)] {
            for (;;) {
                auto received = receiver.recv();
                if (received.status != vmm::WorkerChannel::Status::Value) return;
                tables_.push_back(received.value->set_gsi_routes.routes);
                received.value->set_gsi_routes.reply.send(answer);
            }
        });
    }
    ~RecordingWorker() {
        sender_ = {};
        thread_.join();
    }
    vmm::WorkerChannel::Sender take_sender() { return std::move(sender_); }
    // Read after the IoApic (and with it the sender) is gone, or between its synchronous calls.
    std::vector<std::vector<kvm_irq_routing_entry>> tables_;

private:
    vmm::WorkerChannel::Sender sender_;
    std::thread thread_;
};

std::uint32_t read_reg(IoApic& ioapic, std::uint64_t offset) {
    std::uint32_t value = 0xdeadbeef;
    ioapic.read(0, offset, std::span(reinterpret_cast<std::uint8_t*>(&value), 4));
    return value;
}
void write_reg(IoApic& ioapic, std::uint64_t offset, std::uint32_t value) {
    ioapic.write(0, offset, std::span(reinterpret_cast<const std::uint8_t*>(&value), 4));
}
std::uint32_t read_select(IoApic& ioapic, std::uint32_t select) {
    write_reg(ioapic, 0x00, select);
    return read_reg(ioapic, 0x10);
}

TEST(IoApicTest, RegisterTable) {
    tavrok::test_support::CapturedVmmLog log;
    RecordingWorker worker(true);
    {
        IoApic ioapic(worker.take_sender());
        EXPECT_EQ(ioapic.mmio_base(), 0xfec00000u);
        EXPECT_EQ(ioapic.mmio_size(), 4096u);
        struct Case {
            std::uint32_t select;
            std::uint32_t expected;
        };
        for (const Case& c :
             {Case{1, 0x00170020}, Case{0, 0}, Case{2, 0}, Case{3, 0}, Case{15, 0}, Case{0x10, 0x10000},
              Case{0x11, 0}, Case{0x3f, 0}, Case{0x40, 0}, Case{0xff, 0}}) {
            EXPECT_EQ(read_select(ioapic, c.select), c.expected) << c.select;
        }
        write_reg(ioapic, 0x00, 0);
        write_reg(ioapic, 0x10, 0x05000000);
        EXPECT_EQ(read_select(ioapic, 0), 0x05000000u);
        write_reg(ioapic, 0x00, 0);
        write_reg(ioapic, 0x10, 0xffffffff);
        EXPECT_EQ(read_select(ioapic, 2), 0x0f000000u);
        write_reg(ioapic, 0x00, 1);
        write_reg(ioapic, 0x10, 0);  // version is read-only
        EXPECT_EQ(read_select(ioapic, 1), 0x00170020u);
        // A one-byte read of IOREGSEL returns it; a two-byte write to IOWIN changes nothing.
        write_reg(ioapic, 0x00, 0x12);
        std::uint8_t byte = 0;
        ioapic.read(0, 0x00, std::span(&byte, 1));
        EXPECT_EQ(byte, 0x12);
        const std::uint16_t half = 0x1234;
        ioapic.write(0, 0x10, std::span(reinterpret_cast<const std::uint8_t*>(&half), 2));
        EXPECT_TRUE(log.contains("ioapic: bad write size 2"));
        EXPECT_EQ(read_select(ioapic, 0x12), 0x10000u);
        // Pin 24 is outside the table.
        write_reg(ioapic, 0x00, 0x40);
        write_reg(ioapic, 0x10, 0xa1);
        EXPECT_TRUE(log.contains("ioapic: write: virq out of pin range 24"));
        EXPECT_EQ(read_reg(ioapic, 0x10), 0u);
    }
    EXPECT_TRUE(worker.tables_.empty());  // no redirection entry of the table was written
}

TEST(IoApicTest, RedirectionEntriesBecomeMsiRoutes) {
    RecordingWorker worker(true);
    std::vector<std::uint64_t> entries;
    {
        IoApic ioapic(worker.take_sender());
        // Pin 0 unmasked, vector 0xa1, fixed delivery, edge.
        write_reg(ioapic, 0x00, 0x10);
        write_reg(ioapic, 0x10, 0x000000a1);
        // Pin 1: level mode; the delivery-status and remote-IRR bits written stay 0.
        write_reg(ioapic, 0x00, 0x12);
        write_reg(ioapic, 0x10, 0x0000d0a1);
        // Pin 2: destination 0x03 in the high half, logical mode, then unmasked.
        write_reg(ioapic, 0x00, 0x15);
        write_reg(ioapic, 0x10, 0x03000000);
        write_reg(ioapic, 0x00, 0x14);
        write_reg(ioapic, 0x10, 0x00000830);
        // Pin 3: ExtINT is outside the model; its route stays unset.
        write_reg(ioapic, 0x00, 0x16);
        write_reg(ioapic, 0x10, 0x00000700);
        for (std::size_t pin = 0; pin < 4; ++pin) entries.push_back(ioapic.redirection(pin));
    }
    EXPECT_EQ(entries[0], 0xa1u);
    EXPECT_EQ(entries[1], 0x80a1u);
    EXPECT_EQ(entries[2], 0x0300000000000830u);
    ASSERT_EQ(worker.tables_.size(), 5u);  // one full table per redirection write
    const auto& last = worker.tables_.back();
    ASSERT_EQ(last.size(), 24u);
    struct Expected {
        std::uint32_t address_lo;
        std::uint32_t data;
    };
    const Expected expected[] = {{0xfee00000, 0xa1}, {0xfee00000, 0x80a1}, {0xfee03004, 0x30}, {0, 0}};
    for (std::uint32_t pin = 0; pin < 4; ++pin) {
        SCOPED_TRACE(pin);
        EXPECT_EQ(last[pin].gsi, pin);
        EXPECT_EQ(last[pin].type, static_cast<std::uint32_t>(KVM_IRQ_ROUTING_MSI));
        EXPECT_EQ(last[pin].flags, 0u);
        EXPECT_EQ(last[pin].u.msi.address_lo, expected[pin].address_lo);
        EXPECT_EQ(last[pin].u.msi.address_hi, 0u);
        EXPECT_EQ(last[pin].u.msi.data, expected[pin].data);
    }
    // The first write already carried pin 0's route; masked pins keep their empty routes.
    EXPECT_EQ(worker.tables_[0][0].u.msi.data, 0xa1u);
    EXPECT_EQ(worker.tables_[0][5].u.msi.address_lo, 0u);
}

TEST(IoApicTest, RefusedRoutesAreLoggedAndTheEntryStays) {
    tavrok::test_support::CapturedVmmLog log;
    auto [sender, receiver] = vmm::WorkerChannel::create();
    // The real worker on a descriptor that is no VM: KVM_SET_GSI_ROUTING fails, it answers false.
    auto worker = vmm::VmmWorker::start(-1, std::move(receiver));
    {
        IoApic ioapic(std::move(sender));
        write_reg(ioapic, 0x00, 0x10);
        write_reg(ioapic, 0x10, 0xa1);
        EXPECT_EQ(ioapic.redirection(0), 0xa1u);
        auto event = vmm::utils::EventFd::create();
        ASSERT_TRUE(ioapic.set_irq(3, &*event));
        EXPECT_EQ(event->read().value_or(0), 1u);
    }
    EXPECT_TRUE(log.contains("unable to set GSI Routes for IO APIC"));
}

}  // namespace
}  // namespace devices::legacy

// vCPU exit handling over kvm_run records built in memory, and the vCPU state machine over a
// scripted KVM_RUN.

#include "vmm/linux/vstate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "devices/legacy/x86_64/cmos.hpp"
#include "support/vmm_log.hpp"

namespace vmm::vstate {
namespace {

using Kind = VcpuEmulation::Kind;

// A run area as KVM maps it: the record, with port data on the next page.
class RunArea {
public:
    // Two pages: the kvm_run record starts at offset 0 and port data at 4096. Nothing may lie at
    // or past 8192.
    static constexpr std::size_t kSize = 8192;
    static constexpr std::uint64_t kDataOffset = 4096;
    // The extra page pays for the alignment done in area(). Rounding the start up skips at most
    // 4095 bytes, and 12288 - 4095 = 8193 still covers the 8192 that are handed out.
    RunArea() : bytes_(kSize + 4096) {}
    kvm_run& run() { return area().run(); }
    // Computed anew on each call, but the vector is not resized after construction, so each call
    // gives the same base. What one call writes through run() or port_data() is what the code
    // under test later finds through another area().
    KvmRunArea area() {
        // Adding 4095 and clearing the low 12 bits rounds up to the next page; an address already
        // on a page boundary stays as it is.
        auto* base = reinterpret_cast<std::uint8_t*>(
            (reinterpret_cast<std::uintptr_t>(bytes_.data()) + 4095) & ~4095ULL);
        return KvmRunArea(base, kSize);
    }
    std::span<std::uint8_t> port_data(std::size_t length) { return area().bytes(kDataOffset, length); }

    // Fills in the description of the exit only. The data on the second page, size * count bytes
    // of it, is the caller's to set through port_data(), and bytes of an earlier exit stay there
    // until overwritten.
    void port_exit(std::uint8_t direction, std::uint16_t port, std::uint8_t size, std::uint32_t count = 1) {
        run().exit_reason = KVM_EXIT_IO;
        run().io.direction = direction;
        run().io.port = port;
        run().io.size = size;
        run().io.count = count;
        run().io.data_offset = kDataOffset;
    }
    // Unlike port data, MMIO data travels inside the record, in the 8 bytes of mmio.data, which
    // this leaves alone for the caller to fill. The io and mmio members share a union, so one exit
    // must be set up and handled before the next.
    void mmio_exit(std::uint64_t address, std::uint32_t length, bool write) {
        run().exit_reason = KVM_EXIT_MMIO;
        run().mmio.phys_addr = address;
        run().mmio.len = length;
        run().mmio.is_write = write ? 1 : 0;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Answers reads with 0x40 + offset in every byte; records writes.
class Device final : public devices::BusEndpoint {
public:
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> writes;
    int reads = 0;
    // The value follows from the offset where the access starts, not from each byte's own place: a
    // 2-byte read at offset 1 gives 0x41, 0x41, not 0x41, 0x42. That shows which offset the bus
    // passed on.
    void read(std::uint64_t, std::uint64_t offset, std::span<std::uint8_t> data) override {
        ++reads;
        std::memset(data.data(), static_cast<int>(0x40 + offset), data.size());
    }
    void write(std::uint64_t, std::uint64_t offset, std::span<const std::uint8_t> data) override {
        // Copied out of the span, so the entry keeps its value when a test reuses the run area for
        // its next exit.
        writes.emplace_back(offset, std::vector<std::uint8_t>(data.begin(), data.end()));
    }
};

struct Buses {
    // The same device sits on both buses, so port and MMIO writes end up in one list, in the order
    // they were handled.
    utils::Locked<Device> device = utils::make_locked<Device>();
    devices::Bus pio;
    devices::Bus mmio;
    Buses() {
        // Claims ports 0x60 to 0x64. The device sees offsets from 0x60, so port 0x64 arrives as
        // offset 4 and reads as 0x44.
        EXPECT_TRUE(pio.insert(device, 0x60, 5));
        EXPECT_TRUE(pio.insert(utils::make_locked<devices::legacy::x86_64::Cmos>(0, 0), 0x70, 8));
        // Claims 0xd0000000 up to, but not including, 0xd0001000; the tests use 0xe0000000 as an
        // address that nobody owns.
        EXPECT_TRUE(mmio.insert(device, 0xd0000000, 0x1000));
    }
    Device& seen() { return *device.unlocked(); }
};

TEST(VcpuExitTest, PortReadsFindTheDeviceOrAllOnes) {
    RunArea area;
    Buses buses;
    struct Case {
        std::uint16_t port;
        std::uint8_t size;
        std::vector<std::uint8_t> expected;
    };
    // The rows go through a device hit at two widths, ports without an owner, and an owned port
    // whose device does not serve the width. The last two kinds must look the same to the guest:
    // ones in every byte read.
    const Case cases[] = {
        {0x64, 1, {0x44}},
        {0x61, 2, {0x41, 0x41}},
        {0x80, 1, {0xff}},                     // nobody
        {0x3f8, 4, {0xff, 0xff, 0xff, 0xff}},  // nobody, wider
        {0x71, 2, {0xff, 0xff}},               // the CMOS serves only one-byte accesses
    };
    for (const auto& c : cases) {
        area.port_exit(KVM_EXIT_IO_IN, c.port, c.size);
        // Bytes of an earlier exit must not show through.
        std::memset(area.port_data(4).data(), 0x12, 4);
        // A port without an owner is no error: the vCPU goes on, and only the data tells the guest
        // that nobody answered.
        EXPECT_EQ(handle_kvm_exit(0, area.area(), buses.pio, &buses.mmio), (VcpuEmulation{Kind::Handled}));
        const auto data = area.port_data(c.size);
        EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), c.expected) << std::hex << c.port;
    }
}

TEST(VcpuExitTest, PortWritesAndStringInstructions) {
    RunArea area;
    Buses buses;
    // Port exits do not need an MMIO bus, hence the null pointer in this test.
    area.port_exit(KVM_EXIT_IO_OUT, 0x60, 1);
    area.port_data(1)[0] = 0xab;
    EXPECT_EQ(handle_kvm_exit(0, area.area(), buses.pio, nullptr).kind, Kind::Handled);
    // rep outsw: three 2-byte items through one exit.
    area.port_exit(KVM_EXIT_IO_OUT, 0x62, 2, 3);
    // The items are split by size, {1, 2}, {3, 4} and {5, 6}, and each goes to port 0x62, so the
    // offset stays 2 and does not advance with the data. With the single write before, that makes
    // four.
    const std::uint8_t items[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(area.port_data(6).data(), items, 6);
    EXPECT_EQ(handle_kvm_exit(0, area.area(), buses.pio, nullptr).kind, Kind::Handled);
    ASSERT_EQ(buses.seen().writes.size(), 4u);
    EXPECT_EQ(buses.seen().writes[0], (std::pair<std::uint64_t, std::vector<std::uint8_t>>{0, {0xab}}));
    EXPECT_EQ(buses.seen().writes[3], (std::pair<std::uint64_t, std::vector<std::uint8_t>>{2, {5, 6}}));
    // An exit whose data would lie outside the run area ends the vCPU.
    area.port_exit(KVM_EXIT_IO_IN, 0x60, 4, 2);
    // Size 4 times count 2 needs 8 bytes from offset 8188, which would end at 8196, past 8192. The
    // first item alone would fit, so the check has to cover the whole transfer. Port 0x60 has an
    // owner, so the bad offset is the only reason to stop.
    area.run().io.data_offset = RunArea::kSize - 4;
    EXPECT_EQ(handle_kvm_exit(0, area.area(), buses.pio, nullptr), (VcpuEmulation{Kind::Stopped, 1}));
}

TEST(VcpuExitTest, MmioWithAndWithoutABus) {
    RunArea area;
    Buses buses;
    area.mmio_exit(0xd0000010, 4, false);
    // All 8 bytes are set to a value the device does not answer here, so that the checks below can
    // tell the 4 bytes read (offset 0x10 gives 0x50) from those that must stay untouched.
    std::memset(area.run().mmio.data, 0x12, 8);
    EXPECT_EQ(handle_kvm_exit(0, area.area(), buses.pio, &buses.mmio).kind, Kind::Handled);
    EXPECT_EQ(area.run().mmio.data[0], 0x50);
    EXPECT_EQ(area.run().mmio.data[3], 0x50);
    EXPECT_EQ(area.run().mmio.data[4], 0x12);  // beyond the access width

    // Two ways to have no owner: a bus where nothing claims 0xe0000000, and no bus at all, tried
    // with an address the device would otherwise have answered.
    for (const devices::Bus* mmio :
         {static_cast<const devices::Bus*>(&buses.mmio), static_cast<const devices::Bus*>(nullptr)}) {
        area.mmio_exit(mmio ? 0xe0000000 : 0xd0000010, 8, false);
        std::memset(area.run().mmio.data, 0x12, 8);
        EXPECT_EQ(handle_kvm_exit(0, area.area(), buses.pio, mmio).kind, Kind::Handled);
        for (auto byte : area.run().mmio.data) EXPECT_EQ(byte, 0xff);
    }

    area.mmio_exit(0xd0000050, 4, true);
    const std::uint32_t queue = 2;
    std::memcpy(area.run().mmio.data, &queue, 4);
    // The same exit record is handled twice, first with the bus and then without one. Only the
    // first call may reach the device, so the list must hold one write.
    EXPECT_EQ(handle_kvm_exit(0, area.area(), buses.pio, &buses.mmio).kind, Kind::Handled);
    EXPECT_EQ(handle_kvm_exit(0, area.area(), buses.pio, nullptr).kind, Kind::Handled);  // ignored
    ASSERT_EQ(buses.seen().writes.size(), 1u);
    // The 32-bit value 2 is stored low byte first, as on x86_64, which gives {2, 0, 0, 0}.
    EXPECT_EQ(buses.seen().writes[0],
              (std::pair<std::uint64_t, std::vector<std::uint8_t>>{0x50, {2, 0, 0, 0}}));
}

TEST(VcpuExitTest, StopsFailuresAndRetries) {
    struct Case {
        const char* name;
        // The errno of the KVM_RUN call, or 0 when it returned normally and the exit reason is to
        // be looked at.
        int run_error;
        std::uint32_t exit_reason;
        std::uint32_t event_type;
        VcpuEmulation expected;
        const char* log;  // a line the log must hold, or nullptr for none
    };
    const Case cases[] = {
        {"EAGAIN", EAGAIN, 0, 0, {Kind::Handled}, nullptr},
        {"EINTR", EINTR, 0, 0, {Kind::Interrupted}, nullptr},
        {"failed run",
         EFAULT,
         0,
         0,
         {Kind::Stopped, 1},
         "error] vmm::linux::vstate: Failure during vcpu run: Bad address (os error 14)"},
        {"hlt",
         0,
         KVM_EXIT_HLT,
         0,
         {Kind::Stopped, 0},
         "info] vmm::linux::vstate: Received KVM_EXIT_HLT signal"},
        {"shutdown",
         0,
         KVM_EXIT_SHUTDOWN,
         0,
         {Kind::Stopped, 0},
         "info] vmm::linux::vstate: Received KVM_EXIT_SHUTDOWN signal"},
        {"system shutdown",
         0,
         KVM_EXIT_SYSTEM_EVENT,
         KVM_SYSTEM_EVENT_SHUTDOWN,
         {Kind::Stopped, 0},
         "info] vmm::linux::vstate: Received KVM_SYSTEM_EVENT_SHUTDOWN"},
        {"system reset",
         0,
         KVM_EXIT_SYSTEM_EVENT,
         KVM_SYSTEM_EVENT_RESET,
         {Kind::Stopped, 0},
         "info] vmm::linux::vstate: Received KVM_SYSTEM_EVENT_RESET"},
        {"system crash",
         0,
         KVM_EXIT_SYSTEM_EVENT,
         KVM_SYSTEM_EVENT_CRASH,
         {Kind::Stopped, 0},
         "error] vmm::linux::vstate: Received an unexpected System Event: 3"},
        {"internal error",
         0,
         KVM_EXIT_INTERNAL_ERROR,
         0,
         {Kind::Stopped, 1},
         "error] vmm::linux::vstate: Received KVM_EXIT_INTERNAL_ERROR signal"},
        {"fail entry",
         0,
         KVM_EXIT_FAIL_ENTRY,
         0,
         {Kind::Stopped, 1},
         "error] vmm::linux::vstate: Received KVM_EXIT_FAIL_ENTRY signal: reason=33, vcpu=2"},
        {"debug",
         0,
         KVM_EXIT_DEBUG,
         0,
         {Kind::Stopped, 1},
         "error] vmm::linux::vstate: Unexpected exit reason on vcpu run: 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunArea area;
        Buses buses;
        // Made anew for each case, so a line logged by an earlier case cannot satisfy this one or
        // spoil the check for an empty log.
        tavrok::test_support::CapturedVmmLog log;
        area.run().exit_reason = c.exit_reason;
        area.run().system_event.type = c.event_type;
        // These two values show up in the text expected for the "fail entry" case, as reason=33
        // and vcpu=2.
        area.run().fail_entry.hardware_entry_failure_reason = 33;
        area.run().fail_entry.cpu = 2;
        // system_event and fail_entry share a union in kvm_run, so the reason 33 written above has
        // replaced the event type. It must be set again, last, for the cases that read it.
        if (c.exit_reason == KVM_EXIT_SYSTEM_EVENT) area.run().system_event.type = c.event_type;
        EXPECT_EQ(handle_kvm_exit(c.run_error, area.area(), buses.pio, &buses.mmio), c.expected);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        } else {
            // EAGAIN and EINTR are part of normal running and must leave no trace in the log.
            EXPECT_EQ(log.text(), "");
        }
    }
}

// KVM_RUN as a script: each entry sets up an exit (or returns an errno) and may act as the VMM.
struct Script {
    RunArea area;
    Buses buses;
    // The script keeps both ends of both channels: commands and statuses are the VMM's side,
    // command_end and status_end the vCPU's. Tests drop one of them to play a side that is gone.
    CommandChannel::Sender commands;
    CommandChannel::Receiver command_end;
    StatusChannel::Sender status_end;
    StatusChannel::Receiver statuses;
    // Each step is handed the script rather than capturing it, so one list can be written in a
    // table and copied into a fresh Script.
    std::deque<std::function<int(Script&)>> steps;
    int calls = 0;

    Script() {
        auto [c_send, c_recv] = CommandChannel::create();
        commands = std::move(c_send);
        command_end = std::move(c_recv);
        auto [s_send, s_recv] = StatusChannel::create();
        status_end = std::move(s_send);
        statuses = std::move(s_recv);
    }
    // Runs the loop on the calling thread until it ends, so nobody else can send a command
    // meanwhile. What a paused vCPU waits for must be queued beforehand or sent by a step, or the
    // wait would not end. The result is the exit code, or nothing when the vCPU ends without one
    // to report.
    std::optional<std::uint8_t> run() {
        VcpuLoop loop(
            area.area(),
            [this] {
                ++calls;
                if (steps.empty()) ADD_FAILURE() << "KVM_RUN past the script";
                // A failed run makes the loop end with code 1, so a script that is too short fails
                // the test instead of spinning.
                if (steps.empty()) return EFAULT;
                // Moved out before the pop, so that the callable is still alive while it runs.
                auto step = std::move(steps.front());
                steps.pop_front();
                return step(*this);
            },
            buses.pio, &buses.mmio, command_end, status_end, false);
        return loop.run();
    }
    // Takes what is queued without waiting, and consumes it: a second call returns only statuses
    // sent since the first. An empty channel and a closed one both end the list.
    std::vector<VcpuStatus> all_statuses() {
        std::vector<VcpuStatus> out;
        while (true) {
            auto received = statuses.try_recv();
            if (!received.value) return out;
            out.push_back(*received.value);
        }
    }
    static int halt(Script& s) {
        s.area.run().exit_reason = KVM_EXIT_HLT;
        return 0;
    }
    // A kick: the command is sent, then KVM_RUN returns EINTR with immediate_exit set.
    static std::function<int(Script&)> kick(std::optional<VcpuCommand> command) {
        // The command is captured by value because the returned function runs long after kick()
        // has returned.
        return [command](Script& s) {
            // The command has to be in the channel before EINTR is returned, since the
            // interruption is what makes the loop look for one.
            if (command) s.commands.send(*command);
            s.area.run().immediate_exit = 1;
            return EINTR;
        };
    }
};

constexpr VcpuStatus kResumed{VcpuStatus::Kind::Resumed};
constexpr VcpuStatus kPaused{VcpuStatus::Kind::Paused};

TEST(VcpuLoopTest, NothingRunsBeforeTheFirstResume) {
    Script script;
    script.commands.send(VcpuCommand::Pause);  // already paused: no answer
    script.commands.send(VcpuCommand::Resume);
    script.steps = {[](Script& s) {
        // By the first entry the vCPU has answered the Resume, and nothing else.
        EXPECT_EQ(s.all_statuses(), std::vector<VcpuStatus>{kResumed});
        return Script::halt(s);
    }};
    // HLT ends the run with code 0. The loop itself puts no Exited status on the channel, so the
    // list below is empty; report_vcpu_exit does that.
    EXPECT_EQ(script.run(), 0);
    EXPECT_EQ(script.calls, 1);
    EXPECT_TRUE(script.all_statuses().empty());
}

TEST(VcpuLoopTest, KicksPauseAndResume) {
    Script script;
    script.commands.send(VcpuCommand::Resume);
    script.steps = {
        [](Script&) { return EAGAIN; },
        Script::kick(std::nullopt),  // a kick without a command changes nothing
        [](Script& s) {
            // The loop must have cleared the flag the previous kick set; left at 1, it would make
            // each later KVM_RUN return at once without running the guest.
            EXPECT_EQ(s.area.run().immediate_exit, 0);
            // Paused after this kick; the Resume below is taken by the paused vCPU's wait.
            s.commands.send(VcpuCommand::Pause);
            // Queued together with the Pause: once paused, the loop waits on the channel, and no
            // other thread is there to send the Resume.
            s.commands.send(VcpuCommand::Resume);
            s.area.run().immediate_exit = 1;
            return EINTR;
        },
        Script::kick(VcpuCommand::Resume),  // running: Resume is answered again
        Script::halt,
    };
    EXPECT_EQ(script.run(), 0);
    EXPECT_EQ(script.calls, 5);
    // In order: the Resume sent before the run, the Pause and Resume of the third step, and the
    // Resume sent while running. EAGAIN and the kick without a command add nothing.
    EXPECT_EQ(script.all_statuses(), (std::vector<VcpuStatus>{kResumed, kPaused, kResumed, kResumed}));
}

TEST(VcpuLoopTest, ExitCodesOfTheRun) {
    Script failing;
    failing.commands.send(VcpuCommand::Resume);
    failing.steps = {[](Script& s) {
        s.area.run().exit_reason = KVM_EXIT_INTERNAL_ERROR;
        return 0;
    }};
    EXPECT_EQ(failing.run(), 1);

    Script port_then_halt;
    port_then_halt.commands.send(VcpuCommand::Resume);
    // A handled port exit sends the loop back into KVM_RUN, where the second step halts it. The
    // code is therefore that of the HLT, and the device has seen one write.
    port_then_halt.steps = {[](Script& s) {
                                s.area.port_exit(KVM_EXIT_IO_OUT, 0x60, 1);
                                return 0;
                            },
                            Script::halt};
    EXPECT_EQ(port_then_halt.run(), 0);
    EXPECT_EQ(port_then_halt.buses.seen().writes.size(), 1u);
}

TEST(VcpuLoopTest, ALostCommandSenderEndsTheVcpu) {
    // While paused.
    Script paused;
    { auto gone = std::move(paused.commands); }
    // With no sender left, a paused vCPU could wait forever, so the closed channel ends it with
    // code 1 before KVM_RUN is entered at all.
    EXPECT_EQ(paused.run(), 1);
    EXPECT_EQ(paused.calls, 0);

    // While running, seen after a kick.
    Script running;
    running.commands.send(VcpuCommand::Resume);
    running.steps = {[](Script& s) {
        { auto gone = std::move(s.commands); }
        // The loop looks at the channel after an interruption, so the loss of the sender is
        // noticed only through this kick.
        s.area.run().immediate_exit = 1;
        return EINTR;
    }};
    EXPECT_EQ(running.run(), 1);
}

TEST(VcpuLoopTest, ExitIsReportedOnTheStatusChannelThenTheEventfd) {
    Script script;
    const auto exit_evt = utils::EventFd::create().value();
    report_vcpu_exit(3, script.status_end, exit_evt);
    EXPECT_EQ(script.all_statuses(), (std::vector<VcpuStatus>{{VcpuStatus::Kind::Exited, 3}}));
    // The status goes first so that whoever the eventfd wakes finds the exit code already waiting.
    // A counter of 1 means one write for one exit.
    EXPECT_EQ(exit_evt.read().value(), 1u);

    // A VMM that is gone hears nothing, and that ends nothing but the report.
    { auto gone = std::move(script.statuses); }
    // There is no result to compare here: the call only has to return although its status has no
    // receiver.
    report_vcpu_exit(4, script.status_end, exit_evt);
}

TEST(VcpuLoopTest, AStopOrAVmmThatIsGoneEndsTheThreadWithoutAnExit) {
    struct Case {
        const char* name;
        std::function<void(Script&)> prepare;
        std::deque<std::function<int(Script&)>> steps;
        int calls;
    };
    const Case cases[] = {
        {"Stop while paused", [](Script& s) { s.commands.send(VcpuCommand::Stop); }, {}, 0},
        {"Stop after a kick",
         [](Script& s) { s.commands.send(VcpuCommand::Resume); },
         {[](Script&) { return EAGAIN; }, Script::kick(VcpuCommand::Stop)},
         2},
        {"Stop queued behind a Pause",
         [](Script& s) { s.commands.send(VcpuCommand::Resume); },
         {[](Script& s) {
             // The Pause is taken first, and the Stop is then found by the paused vCPU's wait, so
             // it has to end that wait as well as a running loop.
             s.commands.send(VcpuCommand::Pause);
             s.commands.send(VcpuCommand::Stop);
             s.area.run().immediate_exit = 1;
             return EINTR;
         }},
         1},
        {"nobody receives the Resumed answer",
         [](Script& s) {
             { auto gone = std::move(s.statuses); }
             // The Resume is accepted, but its answer has no receiver. The vCPU must end there and
             // not enter the guest unobserved, hence zero calls.
             s.commands.send(VcpuCommand::Resume);
         },
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        // A copy, because run() empties the script's own queue and the table is const.
        script.steps = c.steps;
        c.prepare(script);
        // No value at all, unlike the 0 of a HLT or the 1 of a lost command sender: nothing is
        // left to report as an exit.
        EXPECT_EQ(script.run(), std::nullopt);
        EXPECT_EQ(script.calls, c.calls);
        EXPECT_TRUE(script.steps.empty());
    }
}

TEST(VstateErrorTest, Texts) {
    EXPECT_EQ((VstateError{.kind = VstateError::Kind::KvmCap, .value = 36}).text(), "KvmCap(36)");
    EXPECT_EQ((VstateError{.kind = VstateError::Kind::KvmApiVersion, .value = 11}).text(),
              "KvmApiVersion(11)");
    // An ioctl that failed keeps its errno instead of a made-up version.
    EXPECT_EQ((VstateError{.kind = VstateError::Kind::KvmApiVersion, .os_error = ENOTTY}).text(),
              "KvmApiVersion(Inappropriate ioctl for device (os error 25))");
    // When both are set, the errno is what gets printed and the value 36 is dropped.
    EXPECT_EQ((VstateError{.kind = VstateError::Kind::KvmCap, .os_error = EBADF, .value = 36}).text(),
              "KvmCap(Bad file descriptor (os error 9))");
    EXPECT_EQ((VstateError{.kind = VstateError::Kind::KvmOpen, .os_error = ENOENT}).text(),
              "Error creating the Kvm object: No such file or directory (os error 2)");
    EXPECT_EQ((VstateError{.kind = VstateError::Kind::SetUserMemoryRegion, .os_error = EINVAL}).text(),
              "SetUserMemoryRegion(Invalid argument (os error 22))");
    EXPECT_EQ((VstateError{.kind = VstateError::Kind::NotEnoughMemorySlots}).text(), "NotEnoughMemorySlots");
}

TEST(KvmContextTest, ADeviceThatIsNotKvmFailsTheVersionCheckWithItsErrno) {
    struct Case {
        const char* name;
        // A factory rather than an open descriptor: each case makes its own when it runs and
        // passes ownership on to from_fd.
        std::function<base::Fd()> open;
        int os_error;
    };
    const Case cases[] = {
        {"a character device without the ioctl",
         [] { return base::Fd(::open("/dev/null", O_RDWR | O_CLOEXEC)); }, ENOTTY},
        {"no descriptor", [] { return base::Fd(); }, EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = KvmContext::from_fd(c.open());
        ASSERT_FALSE(context);
        EXPECT_EQ(context.error().kind, VstateError::Kind::KvmApiVersion);
        EXPECT_EQ(context.error().os_error, c.os_error);
        // No version was read, so value stays 0; the cause is in os_error alone.
        EXPECT_EQ(context.error().value, 0);
    }
}

// Atomic because a signal handler increments it while the test's ordinary code reads it.
std::atomic<int> earlier_kicks{0};
void earlier_kick_handler(int, siginfo_t*, void*) { earlier_kicks.fetch_add(1); }

struct sigaction kick_disposition() {
    struct sigaction now {};
    // With a null new action, sigaction only reports the current one, so this can be called at any
    // point without disturbing what is installed.
    EXPECT_EQ(::sigaction(SIGRTMIN, nullptr, &now), 0);
    return now;
}

bool is_earlier_handler(const struct sigaction& action) {
    // The flag is tested first: sa_handler and sa_sigaction may share storage, and only SA_SIGINFO
    // says that the second one is in use.
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == earlier_kick_handler;
}

TEST(KickHandlerTest, AKickSetsTheBoundRunAreasFlagAndPassesOtherKicksOn) {
    struct sigaction earlier {};
    earlier.sa_sigaction = earlier_kick_handler;
    earlier.sa_flags = SA_SIGINFO;
    sigemptyset(&earlier.sa_mask);
    struct sigaction saved {};
    // Installed before the first hold, so that hold_kick_handler finds it as the disposition to
    // pass kicks to and to restore. The one found before the test is kept in saved and put back at
    // the end.
    ASSERT_EQ(::sigaction(SIGRTMIN, &earlier, &saved), 0);
    earlier_kicks = 0;
    RunArea area;
    {
        auto first = hold_kick_handler();
        ASSERT_TRUE(first);
        const struct sigaction installed = kick_disposition();
        EXPECT_FALSE(is_earlier_handler(installed));
        // System calls of the process's other threads are restarted, not cut short.
        EXPECT_NE(installed.sa_flags & SA_RESTART, 0);

        // On a vCPU's thread: the flag that makes KVM_RUN return, and nothing else.
        bind_kick_target(&area.run());
        // The signal is sent to the calling thread itself, so on Linux the handler has already run
        // when the call returns, and the flag can be checked without waiting.
        ASSERT_EQ(::pthread_kill(::pthread_self(), SIGRTMIN), 0);
        EXPECT_EQ(area.run().immediate_exit, 1);
        EXPECT_EQ(earlier_kicks, 0);

        // On any other thread the signal is the earlier handler's.
        bind_kick_target(nullptr);
        // Cleared by hand: the 1 left by the first kick would otherwise hide whether the second
        // one touched the area.
        area.run().immediate_exit = 0;
        ASSERT_EQ(::pthread_kill(::pthread_self(), SIGRTMIN), 0);
        EXPECT_EQ(area.run().immediate_exit, 0);
        EXPECT_EQ(earlier_kicks, 1);

        // A second VM's hold comes and goes: the handler stays for the first.
        { auto second = hold_kick_handler(); }
        // Had the second hold restored the earlier handler when it ended, kicks for the first VM's
        // vCPUs would go astray. Only the end of the last hold may do that.
        EXPECT_FALSE(is_earlier_handler(kick_disposition()));
    }
    // The last hold gave the earlier disposition back.
    EXPECT_TRUE(is_earlier_handler(kick_disposition()));

    // Over the default disposition (which would end the process) a stray kick is dropped.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    // Set while no hold is alive, so the next one takes SIG_DFL as its earlier disposition, with
    // no function to pass a kick on to.
    ASSERT_EQ(::sigaction(SIGRTMIN, &defaults, nullptr), 0);
    {
        auto hold = hold_kick_handler();
        ASSERT_TRUE(hold);
        // Still being here after this call is the check: with no run area bound and no earlier
        // handler, the kick must do nothing.
        ASSERT_EQ(::pthread_kill(::pthread_self(), SIGRTMIN), 0);
    }
    EXPECT_EQ(kick_disposition().sa_handler, SIG_DFL);
    ::sigaction(SIGRTMIN, &saved, nullptr);
}

}  // namespace
}  // namespace vmm::vstate

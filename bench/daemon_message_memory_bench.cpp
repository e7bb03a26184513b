// The daemon's peak extra memory while it handles one large authenticated message: a real daemon
// with a running BOX (a fake runner stands in for the VM), one fs_write whose frame is 64 MiB, and
// the daemon's peak resident size (VmHWM) before and after it, as a multiple of the frame size.
// A plain program printing figures; it borrows the daemon tests' harness.

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "box_api/server/harness.hpp"
#include "host/base64.hpp"

namespace {

using namespace tavrok::box_api::server::testing_support;

// VmHWM of a process in bytes.
std::uint64_t peak_resident_bytes(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

constexpr std::size_t kMib = 1024 * 1024;

}  // namespace

int main() {
    constexpr std::size_t kFrameBytes = 64 * kMib;
    DaemonFixture fixture;
    auto admin = fixture.admin_client();
    const auto box = fixture.new_box(*admin);
    fixture.start_box(*admin, box.box_id);

    // The frame's fixed part, then base64 data that brings the frame to exactly kFrameBytes.
    const std::string head = fmt::format(
        R"({{"type":"request","request":{{"type":"fs_write","request_id":"big","box_id":"{}","path":"/workspace/big","create_parents":false,"data":")",
        box.box_id.hyphenated());
    const std::string tail = "\"}}";
    const std::size_t data_chars = (kFrameBytes - head.size() - tail.size()) / 4 * 4;
    const std::vector<std::uint8_t> payload(data_chars / 4 * 3, 0x5a);
    std::string frame = head + tavrok::host::encode_base64_payload(payload) + tail;

    const auto before = peak_resident_bytes(fixture.daemon->pid());
    admin->send_text(frame);
    const auto answer = admin->event();
    const auto after = peak_resident_bytes(fixture.daemon->pid());
    if (!std::holds_alternative<tavrok::protocol::box_event::Response>(answer)) {
        std::fputs("fs_write was not answered with a response\n", stderr);
        return 1;
    }
    const double extra = static_cast<double>(after - before);
    std::printf(
        "frame %zu MiB: daemon peak resident %.1f MiB before, %.1f MiB after, extra %.1f MiB = %.2fx the "
        "frame\n",
        frame.size() / kMib, before / double(kMib), after / double(kMib), extra / double(kMib),
        extra / static_cast<double>(frame.size()));
    return 0;
}

/*
 * Builds console control messages as raw bytes and holds them in a bounded, mutex-protected queue.
 * The send functions all end in push(), which merges or appends and signals an eventfd so that the
 * consumer calls pop(). Messages come out in the order their slots were first taken, since a
 * merged message keeps the older one's place.
 */
#include "devices/virtio/console/console_control.hpp"

#include <algorithm>
#include <cstring>

#include "vmm_base/logging.hpp"

namespace devices::virtio::console {

namespace {

constexpr std::string_view kTarget = "devices::virtio::console::console_control";

std::vector<std::uint8_t> header_bytes(const VirtioConsoleControl& header) {
    std::vector<std::uint8_t> bytes(sizeof header);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

}  // namespace

std::shared_ptr<ConsoleControl> ConsoleControl::create() {
    auto event = vmm::utils::EventFd::create(vmm::utils::EventFd::Blocking::No);
    if (!event)
        vmm::fatal("Failed to create the ConsoleControl eventfd: " + vmm::os_error_text(event.error()));
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<ConsoleControl>(new ConsoleControl(std::move(*event)));
}

void ConsoleControl::push(std::vector<std::uint8_t> message) {
    {
        std::lock_guard lock(mutex_);
        const auto same_port_and_event = [&](const std::vector<std::uint8_t>& queued) {
            return queued.size() >= 8 && message.size() >= 8 &&
                   std::memcmp(queued.data(), message.data(), 6) == 0;
        };
        if (auto queued = std::find_if(messages_.begin(), messages_.end(), same_port_and_event);
            queued != messages_.end()) {
            *queued = std::move(message);
            // No signal is needed here: the message that held this slot already raised one.
            return;
        }
        if (messages_.size() >= kMaxQueuedMessages) {
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                            "ConsoleControl dropped a control message: {} are waiting for the driver",
                            messages_.size());
            return;
        }
        messages_.push_back(std::move(message));
    }
    // Written after the message is queued and the lock released, so a woken consumer finds it
    // without contention.
    if (auto written = queue_evt_.write(1); !written) {
        VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTarget, "ConsoleControl failed to write to notify {}",
                        vmm::os_error_text(written.error()));
    }
}

void ConsoleControl::send_control(VirtioConsoleControl header) { push(header_bytes(header)); }

void ConsoleControl::send_payload(std::vector<std::uint8_t> payload) { push(std::move(payload)); }

void ConsoleControl::send_resize(std::uint32_t port_id, std::uint16_t cols, std::uint16_t rows) {
    // The header fills bytes 0 to 7, columns go to 8 and 9, rows to 10 and 11.
    auto bytes = header_bytes({port_id, VIRTIO_CONSOLE_RESIZE, 0});
    bytes.resize(12);
    std::memcpy(bytes.data() + 8, &cols, 2);
    std::memcpy(bytes.data() + 10, &rows, 2);
    send_payload(std::move(bytes));
}

void ConsoleControl::send_port_name(std::uint32_t port_id, std::span<const std::uint8_t> name) {
    auto bytes = header_bytes({port_id, VIRTIO_CONSOLE_PORT_NAME, 1});
    // The name carries no terminator; its length follows from the message size.
    bytes.insert(bytes.end(), name.begin(), name.end());
    send_payload(std::move(bytes));
}

std::optional<std::vector<std::uint8_t>> ConsoleControl::pop() {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return std::nullopt;
    auto message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

}  // namespace devices::virtio::console

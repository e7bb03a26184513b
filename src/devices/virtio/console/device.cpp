/*
 * Implements the console device's side of virtio: setting up ports and config space, activation
 * and reset, and the two control queues. Commands from the driver arrive in process_control_tx(),
 * which answers by queuing messages in the shared ConsoleControl; process_control_rx() later
 * copies those into buffers the driver has posted. Port data does not pass through here: when the
 * driver opens a port, its pair of queues is moved out of the device and handed to that port. Both
 * control functions need an activated device, since they use its memory and queues unchecked.
 */
#include "devices/virtio/console/device.hpp"

#include <cstring>

#include "vmm_base/logging.hpp"

namespace devices::virtio::console {

namespace {

constexpr std::string_view kTarget = "devices::virtio::console::device";

}  // namespace

std::expected<Console, IoError> Console::create(std::vector<PortDescription> descriptions) {
    // Port 0 is dereferenced below for the window size, so an empty list cannot be accepted.
    if (descriptions.empty()) vmm::fatal("Expected at least 1 port");
    Console console;
    const std::size_t n = descriptions.size();
    // One receive and transmit pair per port plus one pair for control, each with a maximum size
    // of 32: one port gives 4 queues, two give 6.
    console.queue_max_sizes_.assign(2 * (n + 1), 32);
    for (std::size_t i = 0; i < n; ++i) {
        // The position in ports_ is the port id the driver uses, so the order of the descriptions
        // is visible to the guest.
        console.ports_.push_back(
            std::make_unique<ConsolePort>(static_cast<std::uint32_t>(i), std::move(descriptions[i])));
    }
    // Stays 0 by 0 when port 0 is not a terminal.
    std::pair<std::uint16_t, std::uint16_t> size{0, 0};
    if (auto* terminal = console.ports_[0]->terminal()) size = terminal->get_win_size();
    console.control_ = ConsoleControl::create();
    auto activate = vmm::utils::EventFd::create(vmm::utils::EventFd::Blocking::No);
    if (!activate) return std::unexpected(IoError::from_errno(activate.error()));
    auto sigwinch = vmm::utils::EventFd::create(vmm::utils::EventFd::Blocking::No);
    if (!sigwinch) return std::unexpected(IoError::from_errno(sigwinch.error()));
    console.activate_evt_ = std::move(*activate);
    console.sigwinch_evt_ = std::move(*sigwinch);
    const std::uint32_t ports = static_cast<std::uint32_t>(n);
    // Config space layout: columns in bytes 0 and 1, rows in 2 and 3, the number of ports in 4 to
    // 7.
    std::memcpy(console.config_.data(), &size.first, 2);
    std::memcpy(console.config_.data() + 2, &size.second, 2);
    std::memcpy(console.config_.data() + 4, &ports, 4);
    return console;
}

void Console::read_config(std::uint64_t offset, std::span<std::uint8_t> data) {
    read_config_space(config_, offset, data, kTarget);
}

void Console::write_config(std::uint64_t offset, std::span<const std::uint8_t> data) {
    VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                    "console: guest driver attempted to write device config (offset={:x}, len={:x})", offset,
                    data.size());
}

std::expected<void, ActivateError> Console::activate(GuestMemory memory,
                                                     std::shared_ptr<DeviceInterrupt> interrupt,
                                                     std::vector<ActiveQueue> queues) {
    // Done before any state changes, so a failure leaves the previous queues untouched.
    if (!activate_evt_->write(1)) {
        vmm::log_error(kTarget, "Cannot write to activate_evt");
        return std::unexpected(ActivateError{ActivateError::Kind::BadActivate});
    }
    queue_evts_.clear();
    queues_.clear();
    for (auto& queue : queues) {
        // The event is kept separately because the queue entry itself is emptied once its port
        // starts, while the event must stay reachable.
        queue_evts_.push_back(queue.event);
        queues_.emplace_back(std::move(queue));
    }
    // A second copy that reset() does not clear, so the events of the last activation remain known
    // afterwards.
    known_queue_evts_ = queue_evts_;
    device_state_.activate(std::move(memory), std::move(interrupt));
    return {};
}

bool Console::reset() {
    // Ports are shut down first, since started ones hold queues and guest memory of their own;
    // only then is the device's state dropped.
    for (auto& port : ports_) port->shutdown();
    queues_.clear();
    queue_evts_.clear();
    device_state_.deactivate();
    return true;
}

void Console::on_vmm_exit() {
    (void)reset();
    VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTarget, "Console on_vmm_exit finished");
}

// Handles every command waiting on the control transmit queue, then starts the ports opened among
// them. Returns whether any buffer was taken.
bool Console::process_control_tx() {
    VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTarget, "process_control_tx");
    const auto& memory = device_state_.activated()->memory;
    Queue& queue = queues_[kControlTxQueue]->queue;
    std::vector<std::uint32_t> to_start;
    bool took = false;
    while (auto head = queue.pop(memory)) {
        took = true;
        auto header = memory.read_obj<VirtioConsoleControl>(head->addr);
        if (!header) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget,
                            "Failed to read VirtioConsoleControl struct: {}, struct len = {}, head.len = {}",
                            header.error().text(), sizeof(VirtioConsoleControl), head->len);
            continue;
        }
        // The command has already been copied out of guest memory, so the driver may reuse the
        // buffer while it is being handled.
        if (auto added = queue.add_used(memory, head->index, sizeof(VirtioConsoleControl)); !added) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "failed to add used elements to the queue: {}",
                            added.error().debug_text());
        }
        const VirtioConsoleControl cmd = *header;
        VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTarget,
                        "VirtioConsoleControl cmd: VirtioConsoleControl {{ id: {}, event: {}, value: {} }}",
                        cmd.id, cmd.event, cmd.value);
        // The id comes from the guest and has to be checked before it indexes ports_.
        const bool known_port = cmd.id < ports_.size();
        switch (cmd.event) {
            case VIRTIO_CONSOLE_DEVICE_READY:
                VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "Device is ready: initialization {}",
                                cmd.value == 1 ? "ok" : "failed");
                // Announces every port; the driver then answers with PORT_READY for the ones it
                // has set up.
                for (std::uint32_t p = 0; p < ports_.size(); ++p) {
                    control_->send_control({p, VIRTIO_CONSOLE_DEVICE_ADD, 0});
                }
                break;
            case VIRTIO_CONSOLE_PORT_READY: {
                if (cmd.value != 1) {
                    VMM_LOG_LIMITED(
                        vmm::LogLevel::Error, kTarget,
                        "Port initialization failed: VirtioConsoleControl {{ id: {}, event: {}, value: {} }}",
                        cmd.id, cmd.event, cmd.value);
                    break;
                }
                if (!known_port) {
                    VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                                    "PORT_READY for port {}, which does not exist", cmd.id);
                    break;
                }
                const auto& port = *ports_[cmd.id];
                // A terminal is marked as a console, opened and given its current size, read
                // afresh because it may have changed since creation. Other ports are just opened.
                // These messages differ in event, so none replaces another in the control queue.
                if (auto* terminal = port.terminal()) {
                    control_->send_control({cmd.id, VIRTIO_CONSOLE_CONSOLE_PORT, 1});
                    control_->send_control({cmd.id, VIRTIO_CONSOLE_PORT_OPEN, 1});
                    const auto [cols, rows] = terminal->get_win_size();
                    control_->send_resize(cmd.id, cols, rows);
                } else {
                    control_->send_control({cmd.id, VIRTIO_CONSOLE_PORT_OPEN, 1});
                }
                VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTarget, "Port ready {}: {}", cmd.id, port.name());
                if (!port.name().empty()) {
                    control_->send_port_name(
                        cmd.id, std::span(reinterpret_cast<const std::uint8_t*>(port.name().data()),
                                          port.name().size()));
                }
                break;
            }
            case VIRTIO_CONSOLE_PORT_OPEN:
                // Closing is only logged: the port keeps its queues and goes on running.
                if (cmd.value == 0) {
                    VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "Guest closed port {}", cmd.id);
                } else if (cmd.value == 1) {
                    // Deferred until the queue is drained, so replies to the whole batch are
                    // queued before a port starts its I/O.
                    to_start.push_back(cmd.id);
                } else {
                    VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget,
                                    "Invalid value ({}) for VIRTIO_CONSOLE_PORT_OPEN on port {}", cmd.value,
                                    cmd.id);
                }
                break;
            default:
                VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "Unknown console control event {:x}",
                                cmd.event);
        }
    }
    for (const std::uint32_t id : to_start) {
        VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTarget, "Starting port io for port {}", id);
        if (id >= ports_.size()) {
            VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget, "PORT_OPEN for port {}, which does not exist", id);
            continue;
        }
        auto& rx = queues_[rx_queue_of(id)];
        auto& tx = queues_[tx_queue_of(id)];
        // Empty slots mark a started port. Opening port 0 twice, even in one batch, starts it the
        // first time and lands here the second.
        if (!rx || !tx) {
            // Opened before: its queues are with its threads already.
            VMM_LOG_LIMITED(vmm::LogLevel::Debug, kTarget, "port {} is already started", id);
            continue;
        }
        Queue rx_queue = std::move(rx->queue);
        Queue tx_queue = std::move(tx->queue);
        // Clearing the slots records the handover; the next activation fills them again.
        rx.reset();
        tx.reset();
        const auto* state = device_state_.activated();
        // The port takes the queues for itself but shares the interrupt and the control queue,
        // through which it can send messages too.
        ports_[id]->start(state->memory, std::move(rx_queue), std::move(tx_queue), state->interrupt,
                          control_);
    }
    return took;
}

// Pairs waiting messages with posted buffers until either runs out. Returns whether any buffer
// went back to the driver.
bool Console::process_control_rx() {
    VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTarget, "process_control_rx");
    const auto& memory = device_state_.activated()->memory;
    Queue& queue = queues_[kControlRxQueue]->queue;
    bool returned = false;
    while (auto head = queue.pop(memory)) {
        auto message = control_->pop();
        if (!message) {
            // Nothing to send, so the buffer is put back and stays available for the next message.
            queue.undo_pop();
            break;
        }
        // Never past the buffer the driver posted: a longer message is cut to it.
        const std::size_t length = std::min<std::size_t>(message->size(), head->len);
        if (auto written = memory.write(head->addr, std::span<const std::uint8_t>(message->data(), length));
            !written) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "process_control_rx failed to write: {}",
                            written.error().text());
            continue;
        }
        if (length != message->size()) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "process_control_rx: partial write");
        }
        VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTarget, "process_control_rx wrote {}", length);
        // The used length tells the driver how much to read: a 13-byte port name message in a
        // 10-byte buffer is reported as 10.
        if (auto added = queue.add_used(memory, head->index, static_cast<std::uint32_t>(length)); !added) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTarget, "failed to add used elements to the queue: {}",
                            added.error().debug_text());
        }
        returned = true;
    }
    return returned;
}

}  // namespace devices::virtio::console

/*
 * Moves a port's bytes between its host input or output and the guest's queues, with one thread
 * for each direction the port has. start hands each thread a context holding its queue and shared
 * handles; wake_rx and wake_tx unpark a thread that ran out of descriptor chains. A thread sleeps
 * on its parker when the queue is empty and on the host file when that is not ready, so shutdown
 * sets the stop flag first and then wakes both kinds of sleep before joining. The transmit side
 * may use a limited time to drain after a stop.
 */
#include "devices/virtio/console/port.hpp"

#include <pthread.h>

#include <cerrno>
#include <chrono>

#include "vmm_base/logging.hpp"

namespace devices::virtio::console {

namespace {

constexpr std::string_view kPortTarget = "devices::virtio::console::port";
constexpr std::string_view kRxTarget = "devices::virtio::console::process_rx";
constexpr std::string_view kTxTarget = "devices::virtio::console::process_tx";

// Everything the receive thread uses, owned by the thread itself, so it never reaches back into
// the ConsolePort. The shared input keeps the source alive for as long as the thread runs.
struct RxContext {
    GuestMemory memory;
    Queue queue;
    std::shared_ptr<DeviceInterrupt> interrupt;
    std::shared_ptr<ConsolePort::Shared> input;
    std::shared_ptr<ConsoleControl> control;
    std::uint32_t port_id;
    // Ends a wait on the host input; the parker below covers the other sleep, the one for guest
    // buffers. The stop flag tells the thread why it woke.
    vmm::utils::EventFd stop_evt;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<Parker> parker;
};

// The transmit counterpart of RxContext. It has no ConsoleControl, because this direction sends no
// control messages.
struct TxContext {
    GuestMemory memory;
    Queue queue;
    std::shared_ptr<DeviceInterrupt> interrupt;
    std::shared_ptr<ConsolePort::Shared> output;
    vmm::utils::EventFd stop_evt;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<Parker> parker;
};

// Once the port is stopping, how long the transmit thread goes on writing out what the guest
// queued to an output that takes it slowly or not at all.
constexpr std::chrono::milliseconds kDrainTimeout{2000};

// Fills guest buffers from the input until it reaches end of file or is stopped. Used chains are
// added without a signal; the driver is signalled once the queue runs empty, the input has nothing
// more, or the input ends, so a burst of chains can share one signal.
void process_rx(RxContext c) {
    // Held for the whole life of the thread, including its sleeps, so anything else that locks
    // this mutex waits until the thread returns.
    std::lock_guard input_lock(c.input->mutex);
    PortSource& input = *c.input->source;
    for (;;) {
        auto head = c.queue.pop(c.memory);
        if (!head) {
            c.interrupt->signal_used_queue();
            // The flag is tested before parking, and shutdown sets it before unparking, so a
            // thread that wakes here finds the flag on its next pass through the empty queue.
            if (c.stop->load()) return;
            c.parker->park();
            VMM_LOG_LIMITED(vmm::LogLevel::Trace, kRxTarget, "rx unparked, queue len {}",
                            c.queue.len(c.memory));
            continue;
        }
        std::uint64_t total = 0;
        bool eof = false;
        bool stop_walking = false;
        for_each_writable(*head, [&](const DescriptorChain& desc) {
            if (stop_walking) return;
            auto span = c.memory.slice(desc.addr, desc.len);
            if (!span) {
                VMM_LOG_LIMITED(vmm::LogLevel::Error, kRxTarget, "Failed to read: {}", span.error().text());
                return;
            }
            std::size_t filled = 0;
            std::optional<IoError> error;
            // Reads repeatedly because one read may return less than the buffer holds: with a
            // 4096-byte buffer and a first read of 100, the next read starts at offset 100 with
            // 3996 left. Would-block ends the loop without counting as an error.
            while (filled < span->size()) {
                auto n = input.read_volatile(VolatileSlice{span->data() + filled, span->size() - filled});
                if (!n) {
                    if (!n.error().would_block()) error = n.error();
                    break;
                }
                if (*n == 0) {
                    eof = true;
                    break;
                }
                filled += *n;
            }
            if (error) {
                VMM_LOG_LIMITED(vmm::LogLevel::Error, kRxTarget, "Failed to read: {}", error->text());
                return;
            }
            if (filled == 0) {
                // An empty read means the input has nothing for now, so the remaining descriptors
                // of the chain are passed over. The lambda cannot break out of for_each_writable,
                // hence the flag.
                stop_walking = true;
                return;
            }
            total += filled;
        });
        if (total > 0) {
            VMM_LOG_LIMITED(vmm::LogLevel::Trace, kRxTarget, "Rx {} bytes queue len{}", total,
                            c.queue.len(c.memory));
            if (auto added = c.queue.add_used(c.memory, head->index, static_cast<std::uint32_t>(total));
                !added) {
                VMM_LOG_LIMITED(vmm::LogLevel::Error, kRxTarget,
                                "failed to add used elements to the queue: {}", added.error().debug_text());
            }
        }
        // End of file can come in the same pass as data: 100 bytes followed by a read of 0 first
        // completes the chain with length 100, then signals the driver, and only then reports the
        // port closed. The thread ends here and later wake-ups have no effect.
        if (eof) {
            // A chain that got nothing in this pass goes back to the guest's ring: it is neither
            // lost nor completed empty.
            if (total == 0) c.queue.undo_pop();
            c.interrupt->signal_used_queue();
            VMM_LOG_LIMITED(vmm::LogLevel::Trace, kRxTarget, "signaling EOF on port {}", c.port_id);
            c.control->send_control({c.port_id, VIRTIO_CONSOLE_PORT_OPEN, 0});
            return;
        }
        if (total == 0) {
            // The chain goes back first so that the next pass pops the same one again once input
            // is there. The wait also ends when the port stops.
            c.queue.undo_pop();
            c.interrupt->signal_used_queue();
            input.wait_until_readable(&c.stop_evt);
        }
        // Checked after every chain, so an input that always has data cannot keep the thread from
        // stopping.
        if (c.stop->load()) return;
    }
}

// Writes the guest's chains to the output. After a stop it carries on until the queue is empty or
// the drain deadline passes, whichever comes first; a broken pipe ends it at once.
void process_tx(TxContext c) {
    std::optional<std::chrono::steady_clock::time_point> drain_deadline;
    bool gave_up = false;
    for (;;) {
        if (c.stop->load()) {
            // Stopping: what the guest queued goes out within the drain time-out, no later.
            const auto now = std::chrono::steady_clock::now();
            // The deadline is fixed when the stop is first noticed, here or in the blocked write
            // below, and is never moved, so both places share a single budget of 2000 ms.
            if (!drain_deadline) drain_deadline = now + kDrainTimeout;
            if (now >= *drain_deadline) return;
        }
        auto head = c.queue.pop(c.memory);
        if (!head) {
            c.interrupt->signal_used_queue();
            if (c.stop->load()) return;
            c.parker->park();
            VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTxTarget, "tx unparked, queue len {}",
                            c.queue.len(c.memory));
            continue;
        }
        std::uint64_t total = 0;
        bool broken_pipe = false;
        std::optional<DescriptorChain> desc = *head;
        // Output lies in the readable descriptors, which virtio places ahead of the writable ones,
        // so the walk can end at the first write-only descriptor.
        while (desc && !desc->is_write_only()) {
            auto span = c.memory.slice(desc->addr, desc->len);
            if (!span) {
                VMM_LOG_LIMITED(vmm::LogLevel::Error, kTxTarget, "Failed to write output: {}",
                                span.error().text());
                // A descriptor whose address range cannot be mapped is skipped, and the rest of
                // the chain is still written.
                desc = desc->next_descriptor();
                continue;
            }
            std::size_t written = 0;
            {
                // Taken anew for each descriptor and kept through the waits below, so the bytes of
                // one descriptor are not mixed with those of another user of this output.
                std::lock_guard output_lock(c.output->mutex);
                PortSink& output = *c.output->sink;
                while (written < span->size()) {
                    const VolatileSlice rest{span->data() + written, span->size() - written};
                    VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTxTarget, "Tx {}, write_volatile {} bytes",
                                    static_cast<const void*>(rest.data), rest.size);
                    auto n = output.write_volatile(rest);
                    if (!n) {
                        if (n.error().would_block()) {
                            VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTxTarget,
                                            "Tx wait for output (would block)");
                            // Chains completed earlier have not been signalled yet. Doing it
                            // before a wait of unknown length lets the guest reclaim them
                            // meanwhile.
                            c.interrupt->signal_used_queue();
                            if (!c.stop->load()) {
                                // Woken by the output or by the port stopping.
                                output.wait_until_writable(&c.stop_evt, -1);
                                continue;
                            }
                            const auto now = std::chrono::steady_clock::now();
                            if (!drain_deadline) drain_deadline = now + kDrainTimeout;
                            if (now >= *drain_deadline) {
                                VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTxTarget,
                                                "Tx output does not drain: {} bytes of the guest's "
                                                "output are dropped",
                                                span->size() - written);
                                gave_up = true;
                                break;
                            }
                            // What remains of the budget: if the stop was noticed 500 ms ago, 1500
                            // ms are left. Rounding up turns a remainder of 0.4 ms into 1 rather
                            // than 0, which would make the wait return at once and the loop spin.
                            const auto left =
                                std::chrono::ceil<std::chrono::milliseconds>(*drain_deadline - now);
                            // The stop eventfd is not passed this time: it has already been
                            // written to, and a readable descriptor would end the wait immediately
                            // instead of letting the output drain.
                            output.wait_until_writable(nullptr, static_cast<int>(left.count()));
                            continue;
                        }
                        VMM_LOG_LIMITED(vmm::LogLevel::Error, kTxTarget, "Failed to write output: {}",
                                        n.error().text());
                        // Only EPIPE ends the thread, since no reader is left to take later
                        // output. Other errors are logged and the thread goes on with the queue.
                        broken_pipe = n.error().kind == IoError::Kind::Os && n.error().os_error == EPIPE;
                        break;
                    }
                    if (*n == 0) break;
                    written += *n;
                }
            }
            if (broken_pipe || gave_up) return;  // the chain in progress is not returned
            if (written == 0) break;
            total += written;
            desc = desc->next_descriptor();
        }
        // A chain of which nothing was written goes back used with length 0: put back, it would
        // be taken again at once without end.
        VMM_LOG_LIMITED(vmm::LogLevel::Trace, kTxTarget, "Tx add used {}", total);
        // No signal is raised here; it follows when the queue is found empty or the output blocks.
        if (auto added = c.queue.add_used(c.memory, head->index, static_cast<std::uint32_t>(total)); !added) {
            VMM_LOG_LIMITED(vmm::LogLevel::Error, kTxTarget, "failed to add used elements to the queue: {}",
                            added.error().debug_text());
        }
    }
}

}  // namespace

// A direction that the description leaves out keeps a null pointer, and start then creates no
// thread for it.
ConsolePort::ConsolePort(std::uint32_t port_id, PortDescription description)
    : name_(std::move(description.name)), terminal_(std::move(description.terminal)), port_id_(port_id) {
    if (description.input) {
        input_ = std::make_shared<Shared>();
        input_->source = std::move(description.input);
    }
    if (description.output) {
        output_ = std::make_shared<Shared>();
        output_->sink = std::move(description.output);
    }
}

// Joins the threads before the members are destroyed.
ConsolePort::~ConsolePort() { shutdown(); }

// Starts the threads on the given queues, stopping an earlier run first. Each run gets a new stop
// flag and eventfd, because those of the previous run stay set after shutdown. Failure to create
// the eventfd, its duplicates or a thread is fatal, so there is no half-started port to undo.
void ConsolePort::start(GuestMemory memory, Queue rx, Queue tx, std::shared_ptr<DeviceInterrupt> interrupt,
                        std::shared_ptr<ConsoleControl> control) {
    if (running_) shutdown();
    auto stop_evt = vmm::utils::EventFd::create(vmm::utils::EventFd::Blocking::No);
    if (!stop_evt) vmm::fatal("Failed to create EventFd for interrupt_evt");
    Running running{std::make_shared<vmm::utils::EventFd>(std::move(*stop_evt)),
                    std::nullopt,
                    std::nullopt,
                    std::make_shared<Parker>(),
                    std::make_shared<Parker>(),
                    std::make_shared<std::atomic<bool>>(false)};
    try {
        if (input_) {
            // Each thread owns a duplicate of the stop eventfd, so the single write in shutdown
            // reaches whichever of them is waiting on its host file.
            auto stop_copy = running.stop_evt->try_clone();
            if (!stop_copy) vmm::fatal("Failed to duplicate the port's stop eventfd");
            running.rx_thread.emplace(
                [context = RxContext{memory, std::move(rx), interrupt, input_, control, port_id_,
                                     std::move(*stop_copy), running.stop, running.rx_parker}]() mutable {
                    ::pthread_setname_np(::pthread_self(), "console port");
                    // The lambda is mutable so that the context, with its queue and eventfd, can
                    // be moved out of the capture.
                    process_rx(std::move(context));
                });
        }
        if (output_) {
            auto stop_copy = running.stop_evt->try_clone();
            if (!stop_copy) vmm::fatal("Failed to duplicate the port's stop eventfd");
            running.tx_thread.emplace(
                [context = TxContext{memory, std::move(tx), interrupt, output_, std::move(*stop_copy),
                                     running.stop, running.tx_parker}]() mutable {
                    process_tx(std::move(context));
                });
        }
    } catch (const std::system_error&) {
        vmm::fatal("failed to spawn thread");
    }
    VMM_LOG_LIMITED(vmm::LogLevel::Debug, kPortTarget, "port {} started", port_id_);
    // Moving this is harmless to the running threads, which hold their own shared pointers to the
    // flag and parkers.
    running_ = std::move(running);
}

// Returns only after both threads have ended, which can take about as long as the drain time-out.
// A repeated call finds no threads left to join, and before the first start it does nothing.
void ConsolePort::shutdown() {
    if (!running_) return;
    // Must precede the eventfd write and both unparks: a thread woken while the flag is still
    // false would go back to sleep, and the join would hang.
    running_->stop->store(true);
    if (!running_->stop_evt->write(1)) vmm::fatal("Failed to signal the port's stop eventfd");
    // The transmit thread writes out what the guest queued, for at most the drain time-out.
    if (running_->tx_thread && running_->tx_thread->joinable()) {
        running_->tx_parker->unpark();
        running_->tx_thread->join();
    }
    running_->tx_thread.reset();
    if (running_->rx_thread && running_->rx_thread->joinable()) {
        // The receive thread may be parked for buffers or waiting on its input; this covers the
        // first case and the eventfd write above the second.
        running_->rx_parker->unpark();
        running_->rx_thread->join();
    }
    running_->rx_thread.reset();
}

// Does nothing before start, after shutdown, or for a port without an input: running_ remains set
// after shutdown, so the thread itself has to be tested too.
void ConsolePort::wake_rx() {
    if (running_ && running_->rx_thread) running_->rx_parker->unpark();
}

void ConsolePort::wake_tx() {
    if (running_ && running_->tx_thread) running_->tx_parker->unpark();
}

}  // namespace devices::virtio::console

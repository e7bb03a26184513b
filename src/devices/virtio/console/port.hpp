#pragma once

// One port of the console: a name, a host input and output, optionally a terminal whose size
// the guest is told. When the guest opens the port it gets two threads: the receive thread
// copies host input into the guest's receive buffers, the transmit thread copies the guest's
// transmit buffers to the host output. Both sleep when idle and are woken by the console.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "devices/virtio/console/console_control.hpp"
#include "devices/virtio/console/port_io.hpp"
#include "devices/virtio/device.hpp"

namespace devices::virtio::console {

struct PortDescription {
    std::string name;
    std::unique_ptr<PortSource> input;
    std::unique_ptr<PortSink> output;
    std::unique_ptr<PortTerminal> terminal;
};

// Sleep and wake for one thread; a wake that comes before the sleep is not lost.
class Parker {
public:
    void park() {
        std::unique_lock lock(mutex_);
        woken_.wait(lock, [&] { return token_; });
        token_ = false;
    }
    void unpark() {
        {
            std::lock_guard lock(mutex_);
            token_ = true;
        }
        woken_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool token_ = false;
};

class ConsolePort {
public:
    ConsolePort(std::uint32_t port_id, PortDescription description);
    ~ConsolePort();
    ConsolePort(const ConsolePort&) = delete;
    ConsolePort& operator=(const ConsolePort&) = delete;

    const std::string& name() const { return name_; }
    PortTerminal* terminal() const { return terminal_.get(); }
    bool is_running() const { return running_.has_value(); }

    void start(GuestMemory memory, Queue rx, Queue tx, std::shared_ptr<DeviceInterrupt> interrupt,
               std::shared_ptr<ConsoleControl> control);
    // Stops and joins both threads; the transmit thread first writes out what the guest queued.
    void shutdown();
    // Wakes the thread of one direction, when it runs.
    void wake_rx();
    void wake_tx();

    struct Shared {
        std::mutex mutex;
        std::unique_ptr<PortSource> source;
        std::unique_ptr<PortSink> sink;
    };

private:
    struct Running {
        std::shared_ptr<vmm::utils::EventFd> stop_evt;
        std::optional<std::thread> rx_thread;
        std::optional<std::thread> tx_thread;
        std::shared_ptr<Parker> rx_parker;
        std::shared_ptr<Parker> tx_parker;
        std::shared_ptr<std::atomic<bool>> stop;
    };

    std::string name_;
    std::optional<Running> running_;
    std::shared_ptr<Shared> input_;   // null without input
    std::shared_ptr<Shared> output_;  // null without output
    std::unique_ptr<PortTerminal> terminal_;
    std::uint32_t port_id_;
};

}  // namespace devices::virtio::console

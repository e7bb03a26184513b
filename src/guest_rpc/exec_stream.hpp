#pragma once

// What a running command and an interactive shell hand back: their event types, the per-sandbox
// exec permit, the exec's event stream and the opened shell with its control object. Header-only,
// below both the guest RPC client, which routes these events, and the runtime, which hands them on.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/bounded_queue.hpp"
#include "host/async.hpp"
#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/uuid.hpp"

namespace tavrok::guest_rpc {

namespace asio = host::asio;
using host::ExecStatus;
using host::ExecStream;
using host::Result;
using host::Task;
using host::Uuid;

// Exec and shell queues hold at most this many events; a full queue makes its producer wait.
inline constexpr std::size_t kEventQueueCapacity = 64;

namespace exec_event {
struct Output {
    std::vector<std::uint8_t> data;
    ExecStream stream = ExecStream::Stdout;
    bool operator==(const Output&) const = default;
};
struct Exit {
    ExecStatus status;
    bool operator==(const Exit&) const = default;
};
}  // namespace exec_event

// One event of a running command: a chunk of its output or its end.
using ExecEvent = std::variant<exec_event::Output, exec_event::Exit>;

namespace shell_event {
struct Output {
    std::vector<std::uint8_t> data;
    bool operator==(const Output&) const = default;
};
struct Exit {
    std::int32_t code = 0;
    bool operator==(const Exit&) const = default;
};
}  // namespace shell_event

// One event of an interactive shell: a chunk of its output or its exit code.
using ShellEvent = std::variant<shell_event::Output, shell_event::Exit>;

class ExecPermits;

// One taken permit of a sandbox's exec semaphore; given back when it is destroyed.
class ExecPermit {
public:
    ExecPermit(ExecPermit&& other) noexcept = default;
    ExecPermit& operator=(ExecPermit&& other) noexcept {
        if (this != &other) {
            release();
            owner_ = std::move(other.owner_);
        }
        return *this;
    }
    ExecPermit(const ExecPermit&) = delete;
    ExecPermit& operator=(const ExecPermit&) = delete;
    ~ExecPermit() { release(); }

private:
    friend class ExecPermits;
    explicit ExecPermit(std::shared_ptr<ExecPermits> owner) : owner_(std::move(owner)) {}
    inline void release();
    std::shared_ptr<ExecPermits> owner_;
};

// The counting semaphore that allows one exec per sandbox. Permits are only ever taken without
// waiting: a second exec is refused, not queued.
class ExecPermits : public std::enable_shared_from_this<ExecPermits> {
public:
    static std::shared_ptr<ExecPermits> create(std::size_t permits = 1) {
        return std::shared_ptr<ExecPermits>(new ExecPermits(permits));
    }

    // A permit if one is free now; none otherwise.
    std::optional<ExecPermit> try_acquire() {
        std::size_t free = available_.load();
        while (free > 0) {
            if (available_.compare_exchange_weak(free, free - 1)) return ExecPermit(shared_from_this());
        }
        return std::nullopt;
    }
    std::size_t available() const { return available_.load(); }

private:
    friend class ExecPermit;
    explicit ExecPermits(std::size_t permits) : available_(permits) {}
    void give_back() { available_.fetch_add(1); }
    std::atomic<std::size_t> available_;
};

inline void ExecPermit::release() {
    if (owner_) std::exchange(owner_, nullptr)->give_back();
}

// The events of one exec, in arrival order, and the sandbox's exec permit when this stream is
// the one handed to the caller. Dropping the stream ends the queue and frees the permit, which
// lets the next exec of the sandbox start.
class ExecEventStream {
public:
    ExecEventStream() = default;
    explicit ExecEventStream(base::QueueReceiver<ExecEvent> events,
                             std::optional<ExecPermit> permit = std::nullopt)
        : events_(std::move(events)), permit_(std::move(permit)) {}

    // The next event; none once the producer has gone and every queued event has been taken.
    Task<std::optional<ExecEvent>> recv() { return events_.recv(); }
    bool holds_permit() const { return permit_.has_value(); }

private:
    base::QueueReceiver<ExecEvent> events_;
    std::optional<ExecPermit> permit_;
};

// A queue of kEventQueueCapacity exec events.
inline base::BoundedQueue<ExecEvent> make_exec_event_queue(asio::any_io_executor executor) {
    return base::make_bounded_queue<ExecEvent>(std::move(executor), kEventQueueCapacity);
}

// A queue of kEventQueueCapacity shell events.
inline base::BoundedQueue<ShellEvent> make_shell_event_queue(asio::any_io_executor executor) {
    return base::make_bounded_queue<ShellEvent>(std::move(executor), kEventQueueCapacity);
}

// The control object of interactive shells in one sandbox. It keeps no session of its own: each
// call names its shell, and the caller keeps the id beside the driver. The shell's output never
// passes through here; it arrives on the shell's event queue.
class ShellSessionDriver {
public:
    virtual ~ShellSessionDriver() = default;

    virtual Task<Result<void>> send_input(Uuid session_id, std::vector<std::uint8_t> data) = 0;
    virtual Task<Result<void>> resize(Uuid session_id, std::uint16_t cols, std::uint16_t rows) = 0;
    // Asks the guest to end the shell; the shell's queue ends when the guest reports its exit.
    virtual Task<Result<void>> close(Uuid session_id) = 0;
};

// An interactive shell that the guest has opened.
struct OpenedShell {
    Uuid session_id;
    base::QueueReceiver<ShellEvent> events;
    std::shared_ptr<ShellSessionDriver> driver;
};

}  // namespace tavrok::guest_rpc

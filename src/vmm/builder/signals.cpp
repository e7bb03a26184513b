/*
 * Routes SIGINT and SIGWINCH to sets of eventfds and counts the users of raw terminals. Joining a
 * set claims a slot under the set's mutex and returns a hold whose deleter gives that slot back.
 * The signal path takes no lock: it reads the atomic slots and announces itself in a running
 * counter, which a leaving hold waits on. Terminals follow the same first-in, last-out counting,
 * in a map keyed by descriptor under its own mutex.
 */
#include "vmm/builder/signals.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "vmm/linux/vstate.hpp"

namespace vmm::builder {
namespace {

constexpr std::size_t kForwardingSlots = 64;

// One signal's forwarding: the eventfds it writes, and what its handler replaced.
struct Forwarding {
    int signal;
    void (*handler)(int, siginfo_t*, void*);
    // A value of -1 marks a free slot, since 0 is a valid descriptor.
    std::array<std::atomic<int>, kForwardingSlots> slots;
    // Handlers running now; a place is free for reuse once none that could have read it runs.
    std::atomic<int> running{0};
    // Guards slot claims, `holds` and `replaced`. The handler must not take it, because it may
    // have interrupted the very thread that owns it.
    std::mutex mutex;
    int holds = 0;
    struct sigaction replaced {};

    Forwarding(int signal, void (*handler)(int, siginfo_t*, void*)) : signal(signal), handler(handler) {
        for (auto& slot : slots) slot.store(-1);
    }
};

void forward(int expected, int signal, const siginfo_t* info, Forwarding& forwarding);

// Declared ahead because the objects below store these addresses while the handler bodies refer
// back to the objects.
void on_sigint(int signal, siginfo_t* info, void* context);
void on_sigwinch(int signal, siginfo_t* info, void* context);

Forwarding sigint_forwarding(SIGINT, on_sigint);
Forwarding sigwinch_forwarding(SIGWINCH, on_sigwinch);

void on_sigint(int signal, siginfo_t* info, void*) { forward(SIGINT, signal, info, sigint_forwarding); }
void on_sigwinch(int signal, siginfo_t* info, void*) { forward(SIGWINCH, signal, info, sigwinch_forwarding); }

void forward(int expected, int signal, const siginfo_t* info, Forwarding& forwarding) {
    if (signal != expected || info == nullptr || info->si_signo != expected) {
        // A process that outlives its VMs is not ended by a misrouted signal.
        if (vstate::vcpu_faults_contained()) return;
        ::_exit(2);
    }
    // Must come before the first slot is read: a leaving hold clears its slot and then reads this
    // counter, so either the handler sees -1 or the leaver sees a nonzero count and waits.
    forwarding.running.fetch_add(1);
    // The interrupted code may be about to read errno, which a failing write would change.
    const int saved = errno;
    for (const auto& slot : forwarding.slots) {
        const int fd = slot.load();
        if (fd < 0) continue;
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    errno = saved;
    forwarding.running.fetch_sub(1);
}

// Gives up the place; restores the replaced disposition when it was the last.
void leave(Forwarding& forwarding, std::size_t place) {
    std::lock_guard lock(forwarding.mutex);
    forwarding.slots[place].store(-1);
    // A handler that read the descriptor before it left may still be writing it.
    while (forwarding.running.load() != 0) std::this_thread::yield();
    if (--forwarding.holds == 0) (void)::sigaction(forwarding.signal, &forwarding.replaced, nullptr);
}

std::expected<ForwardingHold, int> join(Forwarding& forwarding, int eventfd,
                                        std::shared_ptr<const void> keep) {
    std::lock_guard lock(forwarding.mutex);
    // Takes the lowest free slot, so places do not follow joining order: with 0, 1 and 2 taken and
    // 1 given back, the next join gets 1.
    std::size_t place = 0;
    while (place < kForwardingSlots && forwarding.slots[place].load() >= 0) ++place;
    if (place == kForwardingSlots) return std::unexpected(ENOSPC);
    // The descriptor is in the set before the handler can run.
    forwarding.slots[place].store(eventfd);
    if (forwarding.holds == 0) {
        struct sigaction action {};
        action.sa_sigaction = forwarding.handler;
        // Makes the kernel pass the siginfo that `forward` checks. SA_RESTART is not set, so a
        // blocking call the signal interrupts can fail with EINTR.
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (::sigaction(forwarding.signal, &action, &forwarding.replaced) != 0) {
            const int error = errno;
            forwarding.slots[place].store(-1);
            return std::unexpected(error);
        }
    }
    // Counted only after installation succeeded, so a failed first join leaves 0 and the next one
    // tries to install again.
    ++forwarding.holds;
    Forwarding* held = &forwarding;
    // The int is only a token that gives the shared_ptr something to delete. `keep` lives in the
    // deleter, so the descriptor stays open until `leave` has returned.
    return ForwardingHold(new int(0), [held, place, keep = std::move(keep)](int* token) {
        delete token;
        leave(*held, place);
    });
}

// Reads without the mutex, so a concurrent join or leave may or may not show in the result.
std::vector<int> fds_of(const Forwarding& forwarding) {
    std::vector<int> fds;
    for (const auto& slot : forwarding.slots) {
        if (const int fd = slot.load(); fd >= 0) fds.push_back(fd);
    }
    return fds;
}

struct RawTerminal {
    int holds = 0;
    termios saved{};
};
std::mutex terminals_mutex;
std::map<int, RawTerminal> raw_terminals;

}  // namespace

void forward_sigint(int signal, siginfo_t* info, void* context) { on_sigint(signal, info, context); }
void forward_sigwinch(int signal, siginfo_t* info, void* context) { on_sigwinch(signal, info, context); }

std::expected<ForwardingHold, int> forward_sigint_to(std::shared_ptr<const utils::EventFd> eventfd) {
    // Read before the call, because the order in which arguments are evaluated would not guarantee
    // it happens before the move.
    const int fd = eventfd->fd();
    return join(sigint_forwarding, fd, std::move(eventfd));
}

std::expected<ForwardingHold, int> forward_sigwinch_to(int eventfd) {
    return join(sigwinch_forwarding, eventfd, nullptr);
}

std::vector<int> sigint_forwarding_fds() { return fds_of(sigint_forwarding); }
std::vector<int> sigwinch_forwarding_fds() { return fds_of(sigwinch_forwarding); }

// Only the first hold's `keep_signals` takes effect; later holds share the mode already set.
std::expected<RawTerminalHold, int> RawTerminalHold::enter(int fd, bool keep_signals) {
    std::lock_guard lock(terminals_mutex);
    if (auto it = raw_terminals.find(fd); it != raw_terminals.end()) {
        // Raw already for another VM: the attributes to give back are the ones it saved.
        ++it->second.holds;
        return RawTerminalHold(fd);
    }
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return std::unexpected(errno);
    termios raw = saved;
    ::cfmakeraw(&raw);
    // cfmakeraw clears ISIG, which would deliver Ctrl-C as a plain byte instead of raising SIGINT.
    if (keep_signals) raw.c_lflag |= ISIG;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return std::unexpected(errno);
    // Recorded only once the terminal is raw, so a failed enter leaves no entry behind.
    raw_terminals.emplace(fd, RawTerminal{.holds = 1, .saved = saved});
    return RawTerminalHold(fd);
}

int RawTerminalHold::release() {
    if (fd_ < 0) return 0;
    // Emptying `fd_` first makes a second release, or the destructor after one, return 0 without
    // lowering the count again.
    const int fd = std::exchange(fd_, -1);
    std::lock_guard lock(terminals_mutex);
    auto it = raw_terminals.find(fd);
    if (it == raw_terminals.end() || --it->second.holds > 0) return 0;
    const termios saved = it->second.saved;
    // Erased before the restore, so even if that fails the next enter starts afresh and saves the
    // attributes it finds.
    raw_terminals.erase(it);
    if (::tcsetattr(fd, TCSANOW, &saved) != 0) return errno;
    return 0;
}

}  // namespace vmm::builder

#include "vmm/builder/signals.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace vmm::builder {
namespace {

std::atomic<int> sigint_slot{-1};
std::atomic<int> sigwinch_slot{-1};
std::shared_ptr<const utils::EventFd> sigint_eventfd;

void forward(int expected, int signal, const siginfo_t* info, const std::atomic<int>& slot) {
    if (signal != expected || info == nullptr || info->si_signo != expected) ::_exit(2);
    const int fd = slot.load(std::memory_order_acquire);
    if (fd < 0) return;
    const std::uint64_t one = 1;
    const int saved = errno;
    (void)!::write(fd, &one, sizeof one);
    errno = saved;
}

std::expected<void, int> install(int signal, void (*handler)(int, siginfo_t*, void*), std::atomic<int>& slot,
                                 int eventfd) {
    // The slot is written before the handler can read it.
    slot.store(eventfd, std::memory_order_release);
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, nullptr) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace

void forward_sigint(int signal, siginfo_t* info, void*) { forward(SIGINT, signal, info, sigint_slot); }
void forward_sigwinch(int signal, siginfo_t* info, void*) { forward(SIGWINCH, signal, info, sigwinch_slot); }

std::expected<void, int> install_sigint_forwarding(std::shared_ptr<const utils::EventFd> eventfd) {
    auto installed = install(SIGINT, forward_sigint, sigint_slot, eventfd->fd());
    if (installed) sigint_eventfd = std::move(eventfd);
    return installed;
}
std::expected<void, int> install_sigwinch_forwarding(int eventfd) {
    return install(SIGWINCH, forward_sigwinch, sigwinch_slot, eventfd);
}

int sigint_eventfd_slot() { return sigint_slot.load(); }
int sigwinch_eventfd_slot() { return sigwinch_slot.load(); }

}  // namespace vmm::builder

// tavrok-guest-agent: answers the guest RPC on a vsock port inside a BOX's VM.
//
//   tavrok-guest-agent [--unix PATH] [--workspace DIR] [--no-setuid]
//
// Settings come from TAVROK_GUEST_VSOCK_PORT, TAVROK_GUEST_MAX_PROCESSES, TAVROK_GUEST_NETWORK,
// TAVROK_GUEST_TMPFS_MIB, TAVROK_GUEST_UID and TAVROK_GUEST_GID.

#include <linux/magic.h>
#include <linux/vm_sockets.h>
#include <malloc.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent.hpp"

namespace tg = tavrok::guest_agent;

namespace {

template <typename T>
bool env_number(const char* name, T& out) {
    const char* text = std::getenv(name);
    if (!text || !*text) return true;
    T value{};
    auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
    if (error != std::errc{} || *end != '\0') {
        std::fprintf(stderr, "tavrok-guest-agent: %s is not a decimal number: %s\n", name, text);
        return false;
    }
    out = value;
    return true;
}

bool load_config(int argc, char** argv, tg::AgentConfig& config) {
    std::uint32_t uid = config.uid, gid = config.gid, network = 0;
    if (!env_number("TAVROK_GUEST_VSOCK_PORT", config.vsock_port) ||
        !env_number("TAVROK_GUEST_MAX_PROCESSES", config.max_processes) ||
        !env_number("TAVROK_GUEST_NETWORK", network) ||
        !env_number("TAVROK_GUEST_TMPFS_MIB", config.tmpfs_mib) || !env_number("TAVROK_GUEST_UID", uid) ||
        !env_number("TAVROK_GUEST_GID", gid)) {
        return false;
    }
    config.network = network != 0;
    config.uid = uid;
    config.gid = gid;
    bool no_setuid = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--unix" && i + 1 < argc)
            config.unix_socket = argv[++i];
        else if (arg == "--workspace" && i + 1 < argc)
            config.workspace = argv[++i];
        else if (arg == "--no-setuid")
            no_setuid = true;
        else {
            std::fprintf(stderr, "usage: tavrok-guest-agent [--unix PATH] [--workspace DIR] [--no-setuid]\n");
            return false;
        }
    }
    config.drop_privileges = !no_setuid && ::geteuid() == 0;
    return true;
}

void warn(const char* what) {
    std::fprintf(stderr, "tavrok-guest-agent: %s: %s\n", what, std::strerror(errno));
}

// The guest has no network device: only the loopback interface is brought up, whatever the
// network setting says.
void bring_up_loopback() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return warn("opening socket for lo");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) warn("reading flags of lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) warn("bringing up lo");
    ::close(fd);
}

// Guest-wide preparation, done only as root inside the VM.
void prepare_guest(const tg::AgentConfig& config) {
    bring_up_loopback();
    auto options = "size=" + std::to_string(config.tmpfs_mib) + "m,mode=1777";
    // A /tmp that the image or init already made a tmpfs is resized in place, not covered.
    struct statfs tmp {};
    bool is_tmpfs = ::statfs("/tmp", &tmp) == 0 && tmp.f_type == TMPFS_MAGIC;
    unsigned long flags = MS_NOSUID | MS_NODEV | (is_tmpfs ? MS_REMOUNT : 0);
    if (::mount("tmpfs", "/tmp", "tmpfs", flags, options.c_str()) != 0) warn("mounting /tmp");
}

int listen_socket(const tg::AgentConfig& config) {
    int fd;
    if (config.unix_socket) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        auto path = config.unix_socket->string();
        if (fd < 0 || path.size() >= sizeof address.sun_path) return -1;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    } else {
        fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_vm address{};
        address.svm_family = AF_VSOCK;
        address.svm_cid = VMADDR_CID_ANY;
        address.svm_port = config.vsock_port;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    }
    if (::listen(fd, 16) != 0) return -1;
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    // Large buffers (file transfers, long commands) come from their own mappings and go back to
    // the guest's memory when freed; by default the allocator raises this threshold after such a
    // buffer is freed, and later ones stay in the heap for good.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    tg::AgentConfig config;
    if (!load_config(argc, argv, config)) return 2;
    ::signal(SIGPIPE, SIG_IGN);
    if (::chdir("/") != 0) warn("changing to /");  // relative request paths are taken from "/"
    if (!config.unix_socket && ::geteuid() == 0) prepare_guest(config);
    // The workspace belongs to the user that every exec and shell runs as.
    if (config.drop_privileges && ::chown(config.workspace.c_str(), config.uid, config.gid) != 0) {
        warn("giving the workspace to the user");
    }
    int listener = listen_socket(config);
    if (listener < 0) {
        warn("listening for the host");
        return 1;
    }
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            warn("accepting a host connection");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::thread([&config, fd] {
            auto connection = std::make_shared<tg::Connection>(fd);
            if (!tg::serve_connection(config, connection)) return;
            // Shutdown: the answer is out; flush everything and end. The guest's init sees its
            // program end, reports the status to the host and ends the VM.
            ::sync();
            std::_Exit(0);
        }).detach();
    }
}

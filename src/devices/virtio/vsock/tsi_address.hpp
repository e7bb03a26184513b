#pragma once

// Addresses and requests of the socket-impersonation channel: the guest hands its inet and unix
// socket calls to the host as datagrams on eight control ports, and the host opens the sockets.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/fd.hpp"
#include "devices/virtio/vsock/packet.hpp"

namespace devices::virtio::vsock {

// tsi_features bits: which families a guest may have the host open sockets of.
inline constexpr std::uint32_t HIJACK_INET = 1;
inline constexpr std::uint32_t HIJACK_UNIX = 2;

// The control ports (on the host CID).
inline constexpr std::uint32_t kTsiProxyCreatePort = 1024;
inline constexpr std::uint32_t kTsiGetnamePort = 1026;
inline constexpr std::uint32_t kTsiSendtoAddrPort = 1027;
inline constexpr std::uint32_t kTsiSendtoDataPort = 1028;
inline constexpr std::uint32_t kTsiListenPort = 1029;
inline constexpr std::uint32_t kTsiAcceptPort = 1030;
inline constexpr std::uint32_t kTsiReleasePort = 1031;

// A socket address in the platform layout, in a zeroed 128-byte area.
struct TsiSockaddr {
    std::array<std::uint8_t, 128> storage{};
    // The given length, kept for unix-domain addresses.
    std::uint32_t unix_len = 0;

    std::uint16_t family() const { return static_cast<std::uint16_t>(storage[0] | (storage[1] << 8)); }
    // The length handed to the system: the given one for AF_UNIX, the whole area otherwise.
    socklen_t length() const { return family() == AF_UNIX ? unix_len : storage.size(); }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(storage.data()); }
    std::string debug_text() const;
};

// Reads an address of `addr_len` bytes from the start of `bytes`.
std::optional<TsiSockaddr> parse_address(std::span<const std::uint8_t> bytes, std::uint32_t addr_len);

struct TsiConnectReq {
    std::uint32_t peer_port = 0;
    TsiSockaddr addr;
    static std::optional<TsiConnectReq> parse(const VsockPacket& packet);
};

struct TsiSendtoAddr {
    std::uint32_t peer_port = 0;
    TsiSockaddr addr;
    static std::optional<TsiSendtoAddr> parse(const VsockPacket& packet);
};

struct TsiListenReq {
    std::uint32_t peer_port = 0;
    std::uint32_t vm_port = 0;
    std::int32_t backlog = 0;
    TsiSockaddr addr;
    static std::optional<TsiListenReq> parse(const VsockPacket& packet);
};

// The one host directory a VM's impersonated unix sockets may live in. A guest names its socket
// by its full host path; only a plain name directly inside this directory is let through, so a
// guest can neither reach nor remove another program's socket. Names are resolved against the
// directory's descriptor, and nothing in it is followed as a link.
class TsiUnixDir {
public:
    static std::expected<std::shared_ptr<const TsiUnixDir>, int> open(const std::filesystem::path& dir);

    // The name inside the directory that `addr` (AF_UNIX) names, or -EACCES.
    std::expected<std::string, int> confine(const TsiSockaddr& addr) const;
    // Whether `name` is a socket (not a link) in the directory.
    bool is_socket(const std::string& name) const;
    // Removes `name` from the directory; whether it was removed.
    bool remove(const std::string& name) const;
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

private:
    TsiUnixDir(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    base::Fd fd_;
    std::string path_;
};
using SharedTsiUnixDir = std::shared_ptr<const TsiUnixDir>;

// 0 when `addr` may be used as given: any non-unix address, or a unix address confined to `dir`.
// -EACCES otherwise (also for every unix address when there is no directory).
int check_tsi_address(const SharedTsiUnixDir& dir, const TsiSockaddr& addr);

}  // namespace devices::virtio::vsock

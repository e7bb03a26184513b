/*
 * Reads the guest's connect, sendto and listen requests out of packet payloads, and decides which
 * unix socket paths such a request may name. The parsers share one routine that checks the payload
 * size, then the address length and family, before a request is filled in. Unix addresses are
 * confined to a directory that is opened once; later checks work on a bare file name relative to
 * that descriptor. Parse failures answer nullopt, refused addresses a negative errno.
 */
#include "devices/virtio/vsock/tsi_address.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vmm_base/logging.hpp"

namespace devices::virtio::vsock {

namespace {
constexpr std::string_view kTarget = "devices::virtio::vsock::packet";
// The largest unix-domain address: the family and a 108-byte path.
constexpr std::uint32_t kMaxUnixLen = 110;

// The caller must ensure that four bytes exist at `at`. The copy allows any alignment and keeps
// the host's byte order.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

std::span<const std::uint8_t> payload(const VsockPacket& packet) {
    const auto buffer = packet.buf();
    if (!buffer) return {};
    // The length is read from guest memory again and may have changed since the chain was parsed,
    // so the buffer's size caps it.
    return buffer->first(std::min<std::size_t>(buffer->size(), packet.len()));
}
}  // namespace

std::string TsiSockaddr::debug_text() const {
    return fmt::format("TsiSockaddr {{ family: {}, len: {} }}", family(), length());
}

std::optional<TsiSockaddr> parse_address(std::span<const std::uint8_t> bytes, std::uint32_t addr_len) {
    // The address must hold at least its two family bytes and lie wholly within the payload.
    if (addr_len < 2 || addr_len > 128 || bytes.size() < addr_len) return std::nullopt;
    TsiSockaddr address;
    std::memcpy(address.storage.data(), bytes.data(), addr_len);
    switch (address.family()) {
        case AF_UNIX:
            address.unix_len = addr_len;
            vmm::log_debug(kTarget, "parse_address: AF_UNIX");
            return address;
        case AF_INET:
            vmm::log_debug(kTarget, "parse_address: AF_INET");
            return address;
        case AF_INET6:
            vmm::log_debug(kTarget, "parse_address: AF_INET6");
            return address;
        case AF_NETLINK:
            vmm::log_warn(kTarget, "parse_address: unsupported family {}", "Netlink");
            return std::nullopt;
        case AF_PACKET:
            vmm::log_warn(kTarget, "parse_address: unsupported family {}", "Packet");
            return std::nullopt;
        case AF_VSOCK:
            vmm::log_warn(kTarget, "parse_address: unsupported family {}", "Vsock");
            return std::nullopt;
        default:
            vmm::log_warn(kTarget, "parse_address: error parsing family");
            return std::nullopt;
    }
}

namespace {
// peer_port, addr_len, then the address at `addr_at`.
template <typename Request>
std::optional<Request> parse_addressed(const VsockPacket& packet, std::size_t len_at, std::size_t addr_at) {
    const auto bytes = payload(packet);
    // This also covers the length field, because in both layouts it ends where the address begins:
    // 4 + 4 = 8 and 12 + 4 = 16.
    if (bytes.size() < addr_at) return std::nullopt;
    const std::uint32_t addr_len = read_u32(bytes, len_at);
    auto address = parse_address(bytes.subspan(addr_at), addr_len);
    if (!address) return std::nullopt;
    Request request;
    request.peer_port = read_u32(bytes, 0);
    request.addr = *address;
    return request;
}
}  // namespace

std::optional<TsiConnectReq> TsiConnectReq::parse(const VsockPacket& packet) {
    return parse_addressed<TsiConnectReq>(packet, 4, 8);
}

std::optional<TsiSendtoAddr> TsiSendtoAddr::parse(const VsockPacket& packet) {
    return parse_addressed<TsiSendtoAddr>(packet, 4, 8);
}

std::optional<TsiListenReq> TsiListenReq::parse(const VsockPacket& packet) {
    // Here the port and backlog sit between peer_port and the address length, at offsets 4 and 8,
    // inside the 16 bytes whose presence this call checks.
    auto request = parse_addressed<TsiListenReq>(packet, 12, 16);
    if (!request) return std::nullopt;
    const auto bytes = payload(packet);
    request->vm_port = read_u32(bytes, 4);
    request->backlog = static_cast<std::int32_t>(read_u32(bytes, 8));
    return request;
}

std::expected<SharedTsiUnixDir, int> TsiUnixDir::open(const std::filesystem::path& dir) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(dir, error).lexically_normal();
    if (error) return std::unexpected(error.value());
    std::string path = absolute.string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // O_PATH gives a handle that serves only as a base for the *at calls. With O_DIRECTORY and
    // O_NOFOLLOW, a path whose last component is a symbolic link fails to open. The error returned
    // is a positive errno, unlike the negative codes of confine.
    base::Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(errno);
    return std::shared_ptr<const TsiUnixDir>(new TsiUnixDir(std::move(fd), std::move(path)));
}

// Answers the bare file name of an address directly inside the directory. For the directory
// /run/s, "/run/s/a.sock" gives "a.sock", while "/run/sx/a" fails the prefix test and "/run/s/x/y"
// the slash test. The comparison is purely textual, so another spelling of the same directory is
// refused.
std::expected<std::string, int> TsiUnixDir::confine(const TsiSockaddr& addr) const {
    if (addr.family() != AF_UNIX || addr.unix_len <= 2 || addr.unix_len > kMaxUnixLen) {
        return std::unexpected(-EACCES);
    }
    const char* raw = reinterpret_cast<const char*>(addr.storage.data() + 2);
    // Unnamed and abstract addresses are outside every directory.
    if (raw[0] == '\0') return std::unexpected(-EACCES);
    // The path need not end in a NUL, so the search stops at the length the address states.
    const std::string given(raw, ::strnlen(raw, addr.unix_len - 2));
    const std::string prefix = path_ + "/";
    if (!given.starts_with(prefix)) return std::unexpected(-EACCES);
    std::string name = given.substr(prefix.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return std::unexpected(-EACCES);
    }
    return name;
}

bool TsiUnixDir::is_socket(const std::string& name) const {
    struct stat st {};
    // The entry itself is examined, so a symbolic link to a socket answers false.
    return ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode);
}

// With flags 0, unlinkat does not remove directories.
bool TsiUnixDir::remove(const std::string& name) const { return ::unlinkat(fd_.get(), name.c_str(), 0) == 0; }

// Answers 0 for a permitted address. Other families pass unchecked, and without a configured
// directory every unix address is refused. A name that does not exist yet passes too, because only
// a successful stat that shows a link refuses it.
int check_tsi_address(const SharedTsiUnixDir& dir, const TsiSockaddr& addr) {
    if (addr.family() != AF_UNIX) return 0;
    if (!dir) return -EACCES;
    auto name = dir->confine(addr);
    if (!name) return name.error();
    // A link in the directory is never followed, whatever it points at.
    struct stat st {};
    if (::fstatat(dir->fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return -EACCES;
    }
    return 0;
}

}  // namespace devices::virtio::vsock

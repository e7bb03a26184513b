#pragma once

// The FUSE protocol server of the virtio file-system device (kernel protocol 7.27 framing with
// the virtio-fs mapping requests). One call serves one request: it reads the request from the
// chain's device-readable part, calls the passthrough file system and writes one reply (none for
// the requests that take none) into the chain's device-writable part.
//
// Entry points, for the device's worker and for anything else that carries FUSE requests to the
// same server (a /dev/fuse adapter, a fuzzer):
//   - `FuseServer::handle_chain` takes one descriptor chain of guest memory, builds its reader
//     and writer, and serves it;
//   - `FuseServer::handle_message` serves a request from an already built reader and writer.
// Both answer the bytes written into the reply (0 for requests without a reply) or a
// `FuseServerError`, in which case no complete reply was written. Requests are served one at a
// time: a server must not be called from two threads at once.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/virtio/descriptor_utils.hpp"
#include "devices/virtio/device.hpp"
#include "devices/virtio/fs/filesystem.hpp"
#include "devices/virtio/fs/linux/passthrough.hpp"

namespace devices::virtio::fs {

inline constexpr std::uint32_t kMaxRequestLength = 0x101000;
inline constexpr std::uint32_t kMaxBufferSize = 0x100000;
inline constexpr std::uint64_t kCapableMask = 0x107fbffffffULL;
inline constexpr std::uint64_t kDefaultOptions = 0x10058449829ULL;
inline constexpr std::uint64_t kReadOnlyWantedMask = 0x7a3ba67d6ULL;
inline constexpr std::uint64_t FUSE_INIT_EXT = 1ULL << 30;
inline constexpr std::uint64_t FUSE_SECURITY_CTX = 1ULL << 32;
inline constexpr std::uint64_t FUSE_CREATE_SUPP_GROUP = 1ULL << 34;

struct FuseServerError {
    enum class Kind : std::uint8_t {
        DecodeMessage,
        EncodeMessage,
        EventFd,
        MissingExtension,
        MissingParameter,
        InvalidCString,
        InvalidCString2,
        InvalidHeaderLength,
        InvalidXattrSize,
        QueueReader,
        QueueWriter,
    };
    Kind kind;
    IoError io{};            // DecodeMessage, EncodeMessage, EventFd
    std::string detail{};    // the string or descriptor error's text
    std::uint32_t size = 0;  // InvalidXattrSize
    std::uint64_t length = 0;

    // The variant form: "DecodeMessage(failed to fill whole buffer)", "InvalidXattrSize(3, 4)".
    std::string debug_text() const;
};

using ServerResult = std::expected<std::uint64_t, FuseServerError>;

enum class ServerMode : std::uint8_t { ReadWrite, ReadOnly };

// The error number reported to the guest for the server's own errors: numbers the guest's
// kernel does not know become EIO.
int guest_errno(int error);
int guest_errno(const IoError& error);

// The security context of a creating request's extension area (`start` is just past the last
// name's NUL in `body`). None unless the negotiated options allow one.
std::expected<std::optional<SecurityContext>, FuseServerError> parse_request_extensions(
    std::uint64_t options, std::size_t start, std::span<const std::uint8_t> body);

class FuseServer {
public:
    explicit FuseServer(std::unique_ptr<PassthroughFs> fs, ServerMode mode = ServerMode::ReadWrite)
        : fs_(std::move(fs)), mode_(mode) {}

    ServerResult handle_message(DescriptorReader& reader, DescriptorWriter& writer,
                                const std::optional<VirtioShmRegion>& window, const VmmExitCode& exit_code);
    ServerResult handle_chain(const GuestMemory& memory, const DescriptorChain& chain,
                              const std::optional<VirtioShmRegion>& window, const VmmExitCode& exit_code);

    PassthroughFs& fs() { return *fs_; }
    // The options the last successful INIT enabled (flags2 in the high half).
    std::uint64_t options() const { return options_; }

private:
    struct Request;
    ServerResult dispatch(Request& request);
    ServerResult fuse_init(Request& request);

    std::unique_ptr<PassthroughFs> fs_;
    ServerMode mode_;
    std::uint64_t options_ = 0;
};

}  // namespace devices::virtio::fs

#pragma once

// What the FUSE server and the passthrough file system hand each other: the caller of a request,
// the entry of a looked-up or created name, attribute answers, directory entries, and the VM's
// exit-code cell that the guest writes through an ioctl.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "devices/virtio/io_error.hpp"

namespace devices::virtio::fs {

// The exit code the guest reports, shared with the VMM's exit handler; kExitCodeUnset until the
// guest stores one.
using VmmExitCode = std::shared_ptr<std::atomic<std::int32_t>>;
inline constexpr std::int32_t kExitCodeUnset = std::numeric_limits<std::int32_t>::max();

// File-system operations answer an errno value on failure.
template <typename T>
using FsResult = std::expected<T, int>;

struct RequestContext {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t pid = 0;
};

struct Timeout {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

inline constexpr std::uint32_t kAttrSubmount = 1;

struct Entry {
    std::uint64_t inode = 0;
    std::uint64_t generation = 0;
    struct stat attr {};
    std::uint32_t attr_flags = 0;
    Timeout entry_timeout{};
    Timeout attr_timeout{};
};

struct AttrReply {
    struct stat attr {};
    Timeout timeout{};
};

struct SecurityContext {
    std::string name;
    std::vector<std::uint8_t> value;
};

// One name of a directory listing as the host gave it.
struct DirEntry {
    std::uint64_t ino = 0;
    std::uint64_t offset = 0;
    std::uint32_t type = 0;
    std::span<const std::uint8_t> name;
};

// Appends one listing entry (with its `Entry` for READDIRPLUS) to the reply; answers the bytes
// added, 0 when it no longer fits.
using DirEntrySink = std::function<IoResult<std::size_t>(const DirEntry&, const Entry*)>;

// getxattr and listxattr answer the size needed when asked with size 0, else the bytes.
using XattrReply = std::variant<std::uint32_t, std::vector<std::uint8_t>>;

struct OpenReply {
    std::optional<std::uint64_t> handle;
    std::uint32_t open_flags = 0;
};

struct CreateReply {
    Entry entry;
    std::optional<std::uint64_t> handle;
    std::uint32_t open_flags = 0;
};

// The open-reply flags.
inline constexpr std::uint32_t kOpenDirectIo = 1;
inline constexpr std::uint32_t kOpenKeepCache = 2;
inline constexpr std::uint32_t kOpenCacheDir = 8;

}  // namespace devices::virtio::fs

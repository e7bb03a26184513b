/*
 * Puts guest images carried in the program onto the host's disk and tells a kernel's format from
 * its leading bytes. resolve_guest_asset chooses between a configured path and a table entry; for
 * an entry it awaits extract_embedded_asset, which hands extract_blocking to the thread pool so
 * that decompression and disk work do not hold up the coroutine's own thread. extract_blocking
 * makes the directory, has write_asset_bytes fill a temporary file, sets the mode and commits the
 * file under its final name. detect_kernel_format stands apart: it reads on the calling thread and
 * reports trouble only as the caller's fallback.
 */
#include "bundle/extract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "host/file.hpp"

namespace tavrok::bundle {
namespace {

using host::IoError;

using host::io_failure;

using base::Fd;
using base::write_all;

// Streams the asset's bytes into `fd`, decompressing them on the way when they are zstd.
Result<void> write_asset_bytes(int fd, const EmbeddedAsset& asset) {
    const std::string writing = fmt::format("writing embedded asset {}", asset.name);
    if (!asset.compressed) {
        // write_all hands back 0 or an errno value, so the error is built from its result and not
        // from errno.
        if (int error = write_all(fd, asset.data.data(), asset.data.size()); error != 0)
            return io_failure(writing, IoError::from_errno(error));
        return {};
    }
    const auto corrupt = [&](std::string_view reason) {
        return std::unexpected(host::backend_failure_error(
            fmt::format("decompressing embedded asset {}: {}", asset.name, reason)));
    };
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context) return corrupt("out of memory");
    std::vector<char> buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{asset.data.data(), asset.data.size(), 0};
    std::size_t pending = 1;  // non-zero until a frame has been decoded and flushed whole
    // Both conditions are needed: the input can be used up while decoded bytes still wait for room
    // in the buffer, and a finished frame (pending 0) can be followed by another one. An empty
    // asset still enters the loop once, because pending starts at 1, and so fails instead of
    // giving an empty file.
    while (input.pos < input.size || pending != 0) {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        const auto consumed_before = input.pos;
        pending = ZSTD_decompressStream(context.get(), &output, &input);
        // The result is an error code, 0 for a finished frame, or a hint for the next input size;
        // the hint serves only as "not done yet".
        if (ZSTD_isError(pending)) return corrupt(ZSTD_getErrorName(pending));
        if (int error = write_all(fd, buffer.data(), output.pos); error != 0)
            return io_failure(writing, IoError::from_errno(error));
        // No progress with all input consumed: the stream ends inside a frame.
        if (output.pos == 0 && input.pos == consumed_before) return corrupt("truncated zstd stream");
    }
    return {};
}

Result<std::filesystem::path> extract_blocking(const std::filesystem::path& directory,
                                               const EmbeddedAsset& asset) {
    const auto created = base::create_private_directories(directory);
    if (created)
        return io_failure("creating embedded bundle directory", IoError::from_errno(created.value()));

    const auto target = directory / asset.name;
    const std::string writing = fmt::format("writing embedded asset {}", asset.name);
    auto replacement = base::FileReplacement::begin(target, base::temporary_sibling(target));
    if (!replacement) return host::replace_failure(writing, replacement.error());
    TRY(write_asset_bytes(replacement->fd(), asset));
    // Set through the descriptor, the mode is not narrowed by the umask, and set before the commit
    // it is in place when the name appears. The mask drops file type bits: 0100644 becomes 0644.
    if (::fchmod(replacement->fd(), asset.mode & 07777) != 0)
        return io_failure(fmt::format("setting embedded asset mode {}", asset.name),
                          IoError::last_os_error());
    // Synced before and after the rename, so that a crash never leaves an empty image under the
    // name; the rename replaces the name only: a running VM keeps reading the inode it opened.
    if (auto committed = replacement->commit(); !committed)
        return host::replace_failure(writing, committed.error());
    return target;
}

}  // namespace

Task<Result<std::filesystem::path>> extract_embedded_asset(asio::thread_pool& pool,
                                                           std::filesystem::path directory,
                                                           EmbeddedAsset asset) {
    // The job holds its own copies, and asset stays usable here for the error message below.
    auto job = [directory, asset] { return extract_blocking(directory, asset); };
    auto outcome = co_await base::run_blocking(pool, std::move(job));
    // Two layers of failure: the outer one means the job gave no result at all, the inner one is
    // extract_blocking's own and is passed on as it is.
    if (!outcome) {
        co_return std::unexpected(host::backend_failure_error(fmt::format(
            "joining embedded asset decompression task for {}: {}", asset.name, outcome.error().reason)));
    }
    co_return std::move(*outcome);
}

Task<Result<std::filesystem::path>> resolve_guest_asset(asio::thread_pool& pool,
                                                        std::filesystem::path directory,
                                                        std::filesystem::path configured, AssetSlot slot,
                                                        const EmbeddedAssetTable& table) {
    // Returned without a look at the disk, so a wrong path shows up only when it is used.
    if (!configured.empty()) co_return configured;
    const auto& asset = slot == AssetSlot::Kernel           ? table.kernel
                        : slot == AssetSlot::RootFileSystem ? table.root_file_system
                                                            : table.firmware;
    if (asset) {
        auto extracted = extract_embedded_asset(pool, std::move(directory), *asset);
        co_return co_await std::move(extracted);
    }
    if (slot == AssetSlot::RootFileSystem) {
        co_return std::unexpected(host::invalid_configuration_error(
            fmt::format("missing required embedded asset and no explicit path was configured for {}",
                        directory.string())));
    }
    co_return std::filesystem::path();
}

host::KernelFormat detect_kernel_format(const std::filesystem::path& kernel, host::KernelFormat fallback) {
    if (kernel.empty()) return fallback;
    Fd fd(::open(kernel.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fallback;
    // One read call: only what it delivers is examined (a short read is not continued).
    std::string head(kKernelProbeBytes, '\0');
    ssize_t n;
    do {
        n = ::read(fd.get(), head.data(), head.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fallback;
    // Cut to what was read, so the zero filling is not searched; an empty file leaves an empty
    // head, which ends in the fallback.
    head.resize(static_cast<std::size_t>(n));
    const std::string_view bytes(head);
    // The literal is split because a hex escape takes in every hex digit after it, and 'E' is one.
    if (bytes.starts_with("\x7f"
                          "ELF"))
        return host::KernelFormat::Elf;
    if (!bytes.starts_with("MZ")) return fallback;
    // The markers are looked for anywhere in the head, not at a fixed offset, and the order
    // decides: a head holding both the gzip and the bzip2 marker gives ImageGz.
    if (bytes.find("\x1f\x8b\x08") != std::string_view::npos) return host::KernelFormat::ImageGz;
    if (bytes.find("BZh") != std::string_view::npos) return host::KernelFormat::ImageBz2;
    if (bytes.find("\x28\xb5\x2f\xfd") != std::string_view::npos) return host::KernelFormat::ImageZstd;
    return fallback;
}

}  // namespace tavrok::bundle

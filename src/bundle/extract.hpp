#pragma once

// Turning the embedded guest assets into host files at daemon start, and telling a kernel image's
// format from its first bytes.

#include <filesystem>
#include <optional>
#include <string_view>

#include "host/async.hpp"
#include "host/enums.hpp"
#include "host/error.hpp"
#include "images/embedded_assets.hpp"

namespace tavrok::bundle {

using host::Result;
using host::Task;
namespace asio = host::asio;
using images::AssetSlot;
using images::embedded_asset_table;
using images::EmbeddedAsset;
using images::EmbeddedAssetTable;
using images::kAssetMode;
using images::kKernelAssetName;
using images::kRootFileSystemAssetName;

// How much of a kernel image the format detection reads.
inline constexpr std::size_t kKernelProbeBytes = 64 * 1024;

// Writes `asset` as `directory`/<name> and returns that path. Decompression streams straight into
// a temporary sibling that is renamed over the target once whole, so a VM that still has the old
// file open keeps its inode intact and no reader ever sees a partial image.
//   Io "creating embedded bundle directory"; BackendFailure "decompressing embedded asset {}: {}";
//   Io "writing embedded asset {}"; Io "setting embedded asset mode {}";
//   BackendFailure "joining embedded asset decompression task for {}: {}".
Task<Result<std::filesystem::path>> extract_embedded_asset(asio::thread_pool& pool,
                                                           std::filesystem::path directory,
                                                           EmbeddedAsset asset);

// One slot's host path: a configured path that is not empty wins untouched; else the slot's asset
// is extracted into `directory`; else an empty path (kernel, firmware: none) or, for the root file
// system, InvalidConfiguration "missing required embedded asset and no explicit path was
// configured for {directory}".
Task<Result<std::filesystem::path>> resolve_guest_asset(asio::thread_pool& pool,
                                                        std::filesystem::path directory,
                                                        std::filesystem::path configured, AssetSlot slot,
                                                        const EmbeddedAssetTable& table);

// The same against the assets linked into this program.
inline Task<Result<std::filesystem::path>> resolve_guest_asset(asio::thread_pool& pool,
                                                               std::filesystem::path directory,
                                                               std::filesystem::path configured,
                                                               AssetSlot slot) {
    return resolve_guest_asset(pool, std::move(directory), std::move(configured), slot,
                               embedded_asset_table());
}

// The format of a kernel image from at most its first 64 KiB: ELF; or, behind "MZ", a gzip,
// bzip2 or zstd stream (ImageGz, ImageBz2, ImageZstd); anything else, an empty path or an
// unreadable file gives `fallback`.
host::KernelFormat detect_kernel_format(const std::filesystem::path& kernel, host::KernelFormat fallback);

}  // namespace tavrok::bundle

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavrok::images {

// One guest asset carried inside the program, extracted under `name` at daemon start.
struct EmbeddedAsset {
    std::string_view name;
    std::span<const std::byte> data;
    // File mode of the extracted file, type bits included.
    std::uint32_t mode;
    // True when `data` is a zstd stream to decompress, false when it is written unchanged.
    bool compressed;
};

enum class AssetSlot : std::uint8_t { Kernel, RootFileSystem, Firmware };

// The three slots, each holding an asset or nothing.
struct EmbeddedAssetTable {
    std::optional<EmbeddedAsset> kernel;
    std::optional<EmbeddedAsset> root_file_system;
    std::optional<EmbeddedAsset> firmware;

    const std::optional<EmbeddedAsset>& slot(AssetSlot slot) const;
};

inline constexpr std::string_view kKernelAssetName = "vmlinuz-virt";
inline constexpr std::string_view kRootFileSystemAssetName = "rootfs.raw";
inline constexpr std::uint32_t kAssetMode = 0100644;

// The table of the assets linked into this program: the real guest images, or
// the small stand-ins of test programs (both libraries provide the same symbols).
const EmbeddedAssetTable& embedded_asset_table();

// The asset of any slot whose name is `name`.
std::optional<EmbeddedAsset> find_embedded_asset(std::string_view name);

// The guest kernel's flat memory image (see images/guest_kernel_layout.hpp for
// its load address, entry and size), page-aligned in writable memory because
// the guest runs it in place. Zero-filled in test programs.
std::span<std::byte> builtin_kernel_image();

// The guest init program served to the guest as "init.zerp"; empty when the
// program was built without one.
std::span<const std::byte> init_program();

}  // namespace tavrok::images

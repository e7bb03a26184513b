/*
 * Gives typed views of byte ranges linked into the program, each bounded by a start and an end
 * symbol. The kernel and root file system assets are gathered into a table where a missing one is
 * nullopt, and lookup by name searches that table. The built-in kernel image and the init program
 * bypass it and are returned directly as spans. No bytes are copied; the spans point into the
 * program's own memory.
 */
#include "images/embedded_assets.hpp"

#include <utility>

#include "images/guest_kernel_layout.hpp"

// Defined by embedded_assets.S; an absent asset has start == end.
extern "C" {
extern const std::byte tavrok_asset_kernel_start[];
extern const std::byte tavrok_asset_kernel_end[];
extern const std::byte tavrok_asset_rootfs_start[];
extern const std::byte tavrok_asset_rootfs_end[];
// Not const, unlike the other symbols, because builtin_kernel_image hands out a writable span over
// this range.
extern std::byte tavrok_builtin_kernel_start[];
extern std::byte tavrok_builtin_kernel_end[];
extern const std::byte tavrok_init_program_start[];
extern const std::byte tavrok_init_program_end[];
}

namespace tavrok::images {
namespace {

std::span<const std::byte> between(const std::byte* start, const std::byte* end) {
    return {start, static_cast<std::size_t>(end - start)};
}

std::optional<EmbeddedAsset> compressed_asset(std::string_view name, std::span<const std::byte> data) {
    // A zstd frame is never empty, so no bytes means no asset in this slot.
    if (data.empty()) {
        return std::nullopt;
    }
    return EmbeddedAsset{.name = name, .data = data, .mode = kAssetMode, .compressed = true};
}

}  // namespace

const std::optional<EmbeddedAsset>& EmbeddedAssetTable::slot(AssetSlot which) const {
    switch (which) {
        case AssetSlot::Kernel:
            return kernel;
        case AssetSlot::RootFileSystem:
            return root_file_system;
        case AssetSlot::Firmware:
            return firmware;
    }
    // Every current enumerator returns above; a new AssetSlot value without its own case would
    // reach this and be undefined behaviour.
    std::unreachable();
}

const EmbeddedAssetTable& embedded_asset_table() {
    // Built on the first call, which the language makes thread-safe, and never changed afterwards,
    // so returned references stay valid while the program runs.
    static const EmbeddedAssetTable table{
        .kernel =
            compressed_asset(kKernelAssetName, between(tavrok_asset_kernel_start, tavrok_asset_kernel_end)),
        .root_file_system = compressed_asset(kRootFileSystemAssetName,
                                             between(tavrok_asset_rootfs_start, tavrok_asset_rootfs_end)),
        .firmware = std::nullopt,
    };
    return table;
}

std::optional<EmbeddedAsset> find_embedded_asset(std::string_view name) {
    const auto& table = embedded_asset_table();
    for (auto which : {AssetSlot::Kernel, AssetSlot::RootFileSystem, AssetSlot::Firmware}) {
        const auto& asset = table.slot(which);
        // An empty slot is ruled out before its name is read, since dereferencing an empty
        // optional is undefined.
        if (asset && asset->name == name) {
            return asset;
        }
    }
    return std::nullopt;
}

std::span<std::byte> builtin_kernel_image() {
    // Tests the layout constant at compile time; the length returned comes from the two symbols.
    static_assert(kGuestKernelSize % 4096 == 0, "the built-in kernel must span whole pages");
    return {tavrok_builtin_kernel_start,
            static_cast<std::size_t>(tavrok_builtin_kernel_end - tavrok_builtin_kernel_start)};
}

std::span<const std::byte> init_program() {
    return between(tavrok_init_program_start, tavrok_init_program_end);
}

}  // namespace tavrok::images

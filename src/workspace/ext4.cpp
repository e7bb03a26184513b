#include "workspace/ext4.hpp"

#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>

#include "base/fd.hpp"
#include "host/identifier.hpp"
#include "host/process.hpp"

namespace tavrok::workspace {
namespace {

using host::IoError;

constexpr unsigned kBlockSize = 4096;
constexpr unsigned kLogBlockSize = 2;  // 1024 << 2
constexpr unsigned kInodeSize = 256;
constexpr unsigned kSectorSize = 512;
constexpr std::string_view kVolumeLabel = "workspace";

std::string ext2_error_text(errcode_t code) {
    static std::once_flag registered;
    std::call_once(registered, [] { initialize_ext2_error_table(); });
    return error_message(code);
}

host::HostError format_failure(errcode_t code) {
    return host::backend_failure_error(
        fmt::format("formatting ext4 workspace image: {}", ext2_error_text(code)));
}

// Closes the file system without writing it back, unless it was handed to ext2fs_close_free.
struct FilesystemHandle {
    ext2_filsys fs = nullptr;
    ~FilesystemHandle() {
        if (fs != nullptr) ext2fs_free(fs);
    }
};

// The feature set of an ext4 file system as mke2fs makes one; the journal feature is set when the
// journal is added.
void set_ext4_features(ext2_super_block& super) {
    ext2fs_set_feature_xattr(&super);
    ext2fs_set_feature_resize_inode(&super);
    ext2fs_set_feature_dir_index(&super);
    ext2fs_set_feature_filetype(&super);
    ext2fs_set_feature_extents(&super);
    ext2fs_set_feature_flex_bg(&super);
    ext2fs_set_feature_64bit(&super);
    ext2fs_set_feature_sparse_super(&super);
    ext2fs_set_feature_large_file(&super);
    ext2fs_set_feature_huge_file(&super);
    ext2fs_set_feature_dir_nlink(&super);
    ext2fs_set_feature_extra_isize(&super);
    ext2fs_set_feature_metadata_csum(&super);
}

errcode_t create_lost_and_found(ext2_filsys fs) {
    constexpr const char* kName = "lost+found";
    if (errcode_t rc = ext2fs_mkdir(fs, EXT2_ROOT_INO, 0, kName); rc != 0) return rc;
    ext2_ino_t inode = 0;
    if (errcode_t rc = ext2fs_lookup(fs, EXT2_ROOT_INO, kName, std::strlen(kName), nullptr, &inode);
        rc != 0) {
        return rc;
    }
    // e2fsck wants room in lost+found without allocating: 16 KiB, as mke2fs leaves it.
    for (unsigned size = kBlockSize; size < 16 * 1024; size += kBlockSize) {
        if (errcode_t rc = ext2fs_expand_dir(fs, inode); rc != 0) return rc;
    }
    return 0;
}

errcode_t build_filesystem(ext2_filsys fs) {
    ext2_super_block& super = *fs->super;
    std::memset(super.s_volume_name, 0, sizeof super.s_volume_name);
    std::memcpy(super.s_volume_name, kVolumeLabel.data(), kVolumeLabel.size());
    uuid_generate(super.s_uuid);
    ext2fs_init_csum_seed(fs);
    uuid_generate(reinterpret_cast<unsigned char*>(super.s_hash_seed));
    super.s_def_hash_version = EXT2_HASH_HALF_MD4;
    super.s_checksum_type = EXT2_CRC32C_CHKSUM;

    if (errcode_t rc = ext2fs_allocate_tables(fs); rc != 0) return rc;
    if (errcode_t rc = ext2fs_convert_subcluster_bitmap(fs, &fs->block_map); rc != 0) return rc;
    // The image is a fresh sparse file: its inode tables already read as zeros, so they are marked
    // zeroed instead of written (which would also allocate every table block of the image).
    for (dgrp_t group = 0; group < fs->group_desc_count; ++group) {
        ext2fs_bg_flags_set(fs, group, EXT2_BG_INODE_ZEROED);
        ext2fs_group_desc_csum_set(fs, group);
    }

    if (errcode_t rc = ext2fs_mkdir(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, nullptr); rc != 0) return rc;
    if (errcode_t rc = create_lost_and_found(fs); rc != 0) return rc;
    // Inodes below the first ordinary one are reserved.
    for (ext2_ino_t inode = EXT2_ROOT_INO + 1; inode < EXT2_FIRST_INODE(fs->super); ++inode) {
        ext2fs_inode_alloc_stats2(fs, inode, +1, 0);
    }
    ext2fs_mark_ib_dirty(fs);
    ext2fs_mark_inode_bitmap2(fs->inode_map, EXT2_BAD_INO);
    ext2fs_inode_alloc_stats2(fs, EXT2_BAD_INO, +1, 0);
    if (errcode_t rc = ext2fs_update_bb_inode(fs, nullptr); rc != 0) return rc;
    if (errcode_t rc = ext2fs_create_resize_inode(fs); rc != 0) return rc;

    const int journal_blocks = ext2fs_default_journal_size(ext2fs_blocks_count(fs->super));
    if (journal_blocks > 0) {
        // Lazy: the journal's blocks are zeros already, only its superblock is written.
        if (errcode_t rc =
                ext2fs_add_journal_inode(fs, static_cast<blk_t>(journal_blocks), EXT2_MKJOURNAL_LAZYINIT);
            rc != 0) {
            return rc;
        }
    }
    return 0;
}

// The candidates of one tool, in order: the bare name on PATH, then the fallback directory.
Result<void> run_tool(std::string_view tool, const std::vector<std::string>& args,
                      std::span<const int> success_codes, std::string_view not_found_message,
                      const Ext4Tooling& tooling) {
    const std::string candidates[] = {std::string(tool), tooling.fallback_dir + std::string(tool)};
    for (const auto& program : candidates) {
        host::ProcessSpec spec;
        spec.program = program;
        spec.args = args;
        // The tools write where the daemon's own output goes.
        spec.stdin_stream = host::Stdio::inherit();
        spec.stdout_stream = host::Stdio::inherit();
        spec.stderr_stream = host::Stdio::inherit();
        auto child = host::spawn_process(spec);
        if (!child) {
            const auto* io = child.error().as_io();
            if (io != nullptr && io->source.os_error() == ENOENT) continue;
            return std::unexpected(std::move(child).error());
        }
        const auto status = TRY(child->wait());
        if (status.exit_code && std::ranges::find(success_codes, *status.exit_code) != success_codes.end())
            return {};
        // A failing tool counts like a missing one: the next candidate gets its turn.
    }
    return std::unexpected(host::unsupported_host_error(not_found_message));
}

std::string display(const std::filesystem::path& path) { return path.string(); }

// The tool sequence of a resize, on an image known to exist. The size compared with the request is
// the file system's own (its superblock) together with the file's length: after a grow whose
// resize2fs failed the file is already long enough but the file system is not.
Result<void> resize_image(const std::filesystem::path& image, std::uint64_t new_size_mib,
                          const Ext4Tooling& tooling) {
    struct stat metadata {};
    if (::stat(image.c_str(), &metadata) != 0) {
        return host::io_failure("reading workspace disk metadata", IoError::last_os_error());
    }
    const std::uint64_t file_mib = static_cast<std::uint64_t>(metadata.st_size) / kMib;
    const std::uint64_t filesystem_mib = TRY(read_ext4_size_mib(image));
    if (file_mib == new_size_mib && filesystem_mib == new_size_mib) return {};

    TRY(run_e2fsck(image, tooling));
    if (new_size_mib >= filesystem_mib) {
        // The file first, so the file system never extends past the end of the file.
        TRY(resize_disk_file(image, new_size_mib));
        TRY(run_resize2fs(image, new_size_mib, tooling));
    } else {
        TRY(run_resize2fs(image, new_size_mib, tooling));
        TRY(resize_disk_file(image, new_size_mib));
        TRY(run_e2fsck(image, tooling));
    }
    return {};
}

}  // namespace

Result<void> format_ext4_image(const std::filesystem::path& image) {
    const base::Fd fd(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(host::backend_failure_error(
            fmt::format("opening ext4 workspace image: {}", IoError::last_os_error().text())));
    }
    struct stat metadata {};
    if (::fstat(fd.get(), &metadata) != 0) {
        return std::unexpected(host::backend_failure_error(
            fmt::format("opening ext4 workspace image: {}", IoError::last_os_error().text())));
    }

    // The image is a device of 512-byte sectors; the file system covers all of them.
    const std::uint64_t sectors = static_cast<std::uint64_t>(metadata.st_size) / kSectorSize;
    ext2_super_block params{};
    ext2fs_blocks_count_set(&params, sectors * kSectorSize / kBlockSize);
    params.s_log_block_size = kLogBlockSize;
    params.s_rev_level = EXT2_DYNAMIC_REV;
    params.s_inode_size = kInodeSize;
    params.s_log_groups_per_flex = 4;
    params.s_min_extra_isize = params.s_want_extra_isize = 32;
    set_ext4_features(params);

    FilesystemHandle handle;
    if (errcode_t rc =
            ext2fs_initialize(image.c_str(), EXT2_FLAG_64BITS, &params, unix_io_manager, &handle.fs);
        rc != 0) {
        handle.fs = nullptr;
        return std::unexpected(format_failure(rc));
    }
    if (errcode_t rc = build_filesystem(handle.fs); rc != 0) return std::unexpected(format_failure(rc));
    // Writes superblocks, descriptors and bitmaps, flushes, syncs and frees, whatever it returns.
    if (errcode_t rc = ext2fs_close_free(&handle.fs); rc != 0) return std::unexpected(format_failure(rc));
    return {};
}

Result<std::uint64_t> read_ext4_size_mib(const std::filesystem::path& image) {
    FilesystemHandle handle;
    if (errcode_t rc = ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &handle.fs);
        rc != 0) {
        handle.fs = nullptr;
        return std::unexpected(host::backend_failure_error(
            fmt::format("reading ext4 workspace image: {}", ext2_error_text(rc))));
    }
    const std::uint64_t bytes =
        ext2fs_blocks_count(handle.fs->super) * static_cast<std::uint64_t>(handle.fs->blocksize);
    return bytes / kMib;
}

Result<void> run_e2fsck(const std::filesystem::path& image, const Ext4Tooling& tooling) {
    static constexpr int kSuccess[] = {0, 1};  // 1: errors found and corrected
    return run_tool("e2fsck", {"-f", "-y", display(image)}, kSuccess,
                    "ext4 consistency tooling not found; install e2fsck", tooling);
}

Result<void> run_resize2fs(const std::filesystem::path& image, std::uint64_t size_mib,
                           const Ext4Tooling& tooling) {
    static constexpr int kSuccess[] = {0};
    return run_tool("resize2fs", {display(image), fmt::format("{}M", size_mib)}, kSuccess,
                    "ext4 resize tooling not found; install resize2fs", tooling);
}

Result<void> resize_disk_file(const std::filesystem::path& image, std::uint64_t size_mib) {
    const base::Fd fd(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return host::io_failure("opening workspace disk for resize", IoError::last_os_error());
    if (::ftruncate(fd.get(), static_cast<off_t>(size_mib * kMib)) != 0)
        return host::io_failure("resizing workspace disk file", IoError::last_os_error());
    return {};
}

Task<Result<void>> resize_workspace_disk(asio::thread_pool& pool, WorkspaceStore store,
                                         std::string workspace_id, std::uint64_t new_size_mib,
                                         Ext4Tooling tooling) {
    CO_TRY_VOID(host::validate_identifier(workspace_id, "workspace_id"));
    if (new_size_mib < kMinimumWorkspaceMib) {
        co_return std::unexpected(
            host::invalid_configuration_error("workspace disk must be at least 64 MiB"));
    }
    CO_TRY(const auto lease, co_await ensure_workspace_disk(pool, store, workspace_id));
    auto work = [image = lease.disk_path, new_size_mib, tooling = std::move(tooling)] {
        return resize_image(image, new_size_mib, tooling);
    };
    co_return co_await host::run_blocking(pool, "resizing workspace disk file", std::move(work));
}

}  // namespace tavrok::workspace

#pragma once

// The passthrough file system: serves one host directory to the guest by turning each FUSE
// operation into system calls on host descriptors. Every inode is an O_PATH descriptor opened
// relative to its parent without following links; real opens go through /proc/self/fd. Names
// are single path components, so no request reaches outside the shared directory.
//
// Beyond plain passthrough it serves "init.zerp" (the guest init program carried by this
// program) in every directory, the exit-code and root-removal ioctls, and the mappings of the
// shared-memory window.
//
// A guest must gain nothing on the host through a writable shared directory, even when the VMM
// runs as root: no device nodes, no set-user-ID or set-group-ID files, no capability or trusted
// extended attributes, no opens of anything but regular files and directories, and the process
// umask is never touched (the thread that serves requests gets a file-system context of its own).

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "devices/virtio/descriptor_utils.hpp"
#include "devices/virtio/fs/filesystem.hpp"

namespace devices::virtio::fs {

inline constexpr std::uint64_t ROOT_INODE = 1;
inline constexpr std::uint64_t INIT_INODE = 2;
inline constexpr std::uint64_t INIT_HANDLE = 0;
inline constexpr std::string_view kInitFileName = "init.zerp";

inline constexpr std::uint32_t EXIT_CODE_IOCTL = 0x7602;
inline constexpr std::uint32_t REMOVE_ROOT_IOCTL = 0x7603;
inline constexpr std::uint32_t EXPORT_FD_IOCTL = 0x80107601;

// The FUSE option flags the file system itself asks for.
inline constexpr std::uint64_t FUSE_DO_READDIRPLUS = 0x2000;
inline constexpr std::uint64_t FUSE_READDIRPLUS_AUTO = 0x4000;
inline constexpr std::uint64_t FUSE_WRITEBACK_CACHE = 0x10000;
inline constexpr std::uint64_t FUSE_SUBMOUNTS = 0x8000000;

// setattr validity bits.
inline constexpr std::uint32_t FATTR_MODE = 0x1;
inline constexpr std::uint32_t FATTR_UID = 0x2;
inline constexpr std::uint32_t FATTR_GID = 0x4;
inline constexpr std::uint32_t FATTR_SIZE = 0x8;
inline constexpr std::uint32_t FATTR_ATIME = 0x10;
inline constexpr std::uint32_t FATTR_MTIME = 0x20;
inline constexpr std::uint32_t FATTR_ATIME_NOW = 0x80;
inline constexpr std::uint32_t FATTR_MTIME_NOW = 0x100;

enum class CachePolicy : std::uint8_t { Never = 0, Auto = 1, Always = 2 };

// The file system's host descriptors (one per inode the guest holds, one per open handle) are at
// most a quarter of the process's limit, and never more than this: the rest stay for the other
// devices and the socket device's connections.
inline constexpr std::size_t kMaxFsDescriptors = 16384;

struct PassthroughConfig {
    std::string root_dir;
    std::optional<int> proc_sfd_rawfd;
    Timeout entry_timeout{5, 0};
    Timeout attr_timeout{5, 0};
    bool writeback = false;
    bool xattr_enabled = true;
    bool allow_root_removal = false;
    CachePolicy cache_policy = CachePolicy::Auto;
    // How many host descriptors the guest may make the file system hold; none: the default above.
    // Past it, lookups of new inodes and opens answer ENFILE.
    std::optional<std::size_t> max_descriptors = std::nullopt;
    // How many bytes the regular files of the shared directory may take (each counts its size in
    // whole 4 KiB blocks, or its allocation when larger); none: unbounded. A write, fallocate,
    // copy_file_range or truncation that could pass it answers ENOSPC and leaves the file as it was.
    std::optional<std::uint64_t> byte_budget = std::nullopt;
};

// The init program's bytes ("init.zerp"): those this program carries.
std::span<const std::uint8_t> init_program();

// Removes `path` and everything below it, walking by descriptors: a symbolic link is removed
// itself, never followed, and nothing on another mount is entered or removed (the walk then
// fails with EBUSY). Answers 0 or the errno of the failing step.
int remove_tree(const std::string& path);

// Calls `visit` with the status of every entry below the directory `directory` (a descriptor it
// leaves open), walking by descriptors: links are never followed and nothing on another mount is
// entered. Answers 0 or the errno of the failing step.
int visit_tree(int directory, const std::function<void(const struct stat&)>& visit);

// The calling thread gets a file-system context (umask, working directory) of its own with umask
// 0, so that creating requests apply the guest's umask alone while the process umask stays as it
// is. Once per thread; answers 0 or the errno of unshare.
int use_private_umask();

class PassthroughFs {
public:
    static std::expected<std::unique_ptr<PassthroughFs>, IoError> create(PassthroughConfig config);
    ~PassthroughFs();
    PassthroughFs(const PassthroughFs&) = delete;
    PassthroughFs& operator=(const PassthroughFs&) = delete;

    const PassthroughConfig& config() const { return cfg_; }

    FsResult<std::uint64_t> init(std::uint64_t capable);
    void destroy();

    FsResult<Entry> lookup(const RequestContext& context, std::uint64_t parent, std::string_view name);
    void forget(const RequestContext& context, std::uint64_t inode, std::uint64_t count);
    void batch_forget(const RequestContext& context,
                      std::span<const std::pair<std::uint64_t, std::uint64_t>> list);

    FsResult<AttrReply> getattr(std::uint64_t inode);
    FsResult<AttrReply> setattr(std::uint64_t inode, const struct stat& attr,
                                std::optional<std::uint64_t> handle, std::uint32_t valid);
    FsResult<std::vector<std::uint8_t>> readlink(std::uint64_t inode);
    FsResult<Entry> symlink(const RequestContext& context, std::string_view target, std::uint64_t parent,
                            std::string_view name, const std::optional<SecurityContext>& security);
    FsResult<Entry> mknod(const RequestContext& context, std::uint64_t parent, std::string_view name,
                          std::uint32_t mode, std::uint32_t rdev, std::uint32_t umask,
                          const std::optional<SecurityContext>& security);
    FsResult<Entry> mkdir(const RequestContext& context, std::uint64_t parent, std::string_view name,
                          std::uint32_t mode, std::uint32_t umask,
                          const std::optional<SecurityContext>& security);
    FsResult<CreateReply> create(const RequestContext& context, std::uint64_t parent, std::string_view name,
                                 std::uint32_t mode, bool kill_priv, std::uint32_t flags, std::uint32_t umask,
                                 const std::optional<SecurityContext>& security);
    FsResult<void> unlink(std::uint64_t parent, std::string_view name);
    FsResult<void> rmdir(std::uint64_t parent, std::string_view name);
    FsResult<void> rename(const RequestContext& context, std::uint64_t old_parent, std::string_view old_name,
                          std::uint64_t new_parent, std::string_view new_name, std::uint32_t flags);
    FsResult<Entry> link(const RequestContext& context, std::uint64_t inode, std::uint64_t new_parent,
                         std::string_view new_name);

    FsResult<OpenReply> open(const RequestContext& context, std::uint64_t inode, bool kill_priv,
                             std::uint32_t flags);
    FsResult<OpenReply> opendir(const RequestContext& context, std::uint64_t inode, std::uint32_t flags);
    FsResult<void> release(std::uint64_t inode, std::uint64_t handle);
    FsResult<void> releasedir(std::uint64_t inode, std::uint64_t handle) { return release(inode, handle); }
    FsResult<std::size_t> read(const RequestContext& context, std::uint64_t inode, std::uint64_t handle,
                               DescriptorWriter& writer, std::uint32_t size, std::uint64_t offset);
    FsResult<std::size_t> write(const RequestContext& context, std::uint64_t inode, std::uint64_t handle,
                                DescriptorReader& reader, std::uint32_t size, std::uint64_t offset,
                                bool kill_priv);
    FsResult<struct statvfs> statfs(std::uint64_t inode);
    FsResult<void> flush(std::uint64_t inode, std::uint64_t handle);
    FsResult<void> fsync(std::uint64_t inode, bool datasync, std::uint64_t handle);
    FsResult<void> fsyncdir(std::uint64_t inode, bool datasync, std::uint64_t handle) {
        return fsync(inode, datasync, handle);
    }

    FsResult<XattrReply> getxattr(std::uint64_t inode, std::string_view name, std::uint32_t size);
    FsResult<XattrReply> listxattr(std::uint64_t inode, std::uint32_t size);
    FsResult<void> setxattr(std::uint64_t inode, std::string_view name, std::span<const std::uint8_t> value,
                            std::uint32_t flags);
    FsResult<void> removexattr(std::uint64_t inode, std::string_view name);

    FsResult<void> readdir(std::uint64_t inode, std::uint64_t handle, std::uint32_t size,
                           std::uint64_t offset, const DirEntrySink& sink);
    FsResult<void> readdirplus(std::uint64_t inode, std::uint64_t handle, std::uint32_t size,
                               std::uint64_t offset, const DirEntrySink& sink);
    FsResult<void> access(const RequestContext& context, std::uint64_t inode, std::uint32_t mask);
    FsResult<std::uint64_t> lseek(std::uint64_t inode, std::uint64_t handle, std::uint64_t offset,
                                  std::uint32_t whence);
    FsResult<void> fallocate(std::uint64_t inode, std::uint64_t handle, std::uint32_t mode,
                             std::uint64_t offset, std::uint64_t length);
    FsResult<std::size_t> copy_file_range(std::uint64_t inode_in, std::uint64_t handle_in,
                                          std::uint64_t offset_in, std::uint64_t inode_out,
                                          std::uint64_t handle_out, std::uint64_t offset_out,
                                          std::uint64_t length, std::uint64_t flags);

    FsResult<std::vector<std::uint8_t>> ioctl(std::uint64_t inode, std::uint64_t handle, std::uint32_t flags,
                                              std::uint32_t cmd, std::uint64_t arg, std::uint32_t in_size,
                                              std::uint32_t out_size, const VmmExitCode& exit_code);
    FsResult<void> setupmapping(std::uint64_t inode, std::uint64_t handle, std::uint64_t foffset,
                                std::uint64_t length, std::uint64_t flags, std::uint64_t moffset,
                                std::uint64_t host_addr, std::uint64_t window_size);
    FsResult<void> removemapping(std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges,
                                 std::uint64_t host_addr, std::uint64_t window_size);

    // The lookup count of an inode; none when it is not in the table. For tests and diagnostics.
    std::optional<std::uint64_t> lookup_count(std::uint64_t inode) const;
    bool has_handle(std::uint64_t handle) const;

private:
    struct InodeData {
        std::uint64_t inode = 0;
        std::uint64_t ino = 0;
        std::uint64_t dev = 0;
        std::uint64_t mnt_id = 0;
        std::atomic<std::uint64_t> refcount{0};
        base::Fd file;
    };
    struct HandleData {
        std::uint64_t inode = 0;
        base::Fd file;
        std::shared_mutex lock;
    };
    using AltKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

    explicit PassthroughFs(PassthroughConfig config) : cfg_(std::move(config)) {}

    std::shared_ptr<InodeData> find_inode(std::uint64_t inode) const;
    FsResult<std::shared_ptr<HandleData>> find_handle(std::uint64_t inode, std::uint64_t handle) const;
    FsResult<Entry> do_lookup(std::uint64_t parent, std::string_view name);
    FsResult<OpenReply> do_open(std::uint64_t inode, bool kill_priv, std::uint32_t flags);
    FsResult<base::Fd> open_inode(std::uint64_t inode, int flags);
    // A descriptor for the f*xattr calls, or, for what is never opened (symbolic links, FIFOs,
    // sockets), the /proc path of its O_PATH descriptor for the path calls that follow links: that
    // link resolves to the node itself, never further, while the l*xattr calls would reach the
    // /proc link instead.
    FsResult<std::variant<base::Fd, std::string>> open_inode_or_path(std::uint64_t inode);
    std::uint64_t insert_handle(std::uint64_t inode, base::Fd file);
    // Whether `more` descriptors fit under the limit; logs the refusal (rate-limited) when not.
    bool room_for_descriptors(std::size_t more) const;
    // Charges the growth of the regular file `fd` up to `new_end` bytes to the byte budget;
    // ENOSPC when it does not fit. Nothing without a budget.
    FsResult<void> charge_growth(int fd, std::uint64_t new_end);
    // The bytes the shared directory's regular files take now, the files the guest holds after
    // unlinking them included; each file once.
    std::uint64_t count_file_bytes() const;
    void forget_one(std::uint64_t inode, std::uint64_t count);
    FsResult<void> do_readdir(std::uint64_t inode, std::uint64_t handle, std::uint32_t size,
                              std::uint64_t offset, const DirEntrySink& sink, bool plus);
    std::uint32_t open_reply_flags(bool directory) const;
    std::string proc_name(const InodeData& data) const { return std::to_string(data.file.get()); }

    // Switches the calling thread's effective gid and uid to the caller's for a creating request;
    // the guard switches them back.
    class Credentials;
    FsResult<Credentials> set_creds(std::uint32_t uid, std::uint32_t gid) const;
    // Makes the entry `name` in `parent` as the caller (`make(parent_fd, name)` answers 0, or -1
    // with errno set) and looks it up.
    template <typename Make>
    FsResult<Entry> make_entry(const RequestContext& context, std::uint64_t parent, std::string_view name,
                               Make make);

    PassthroughConfig cfg_;
    std::size_t max_descriptors_ = kMaxFsDescriptors;
    std::optional<std::uint32_t> uid_override_;
    std::optional<std::uint32_t> gid_override_;
    bool has_fowner_ = false;

    mutable std::shared_mutex inodes_lock_;
    std::map<std::uint64_t, std::shared_ptr<InodeData>> inodes_;
    std::map<AltKey, std::shared_ptr<InodeData>> inodes_by_key_;
    std::atomic<std::uint64_t> next_inode_{3};

    mutable std::shared_mutex handles_lock_;
    std::map<std::uint64_t, std::shared_ptr<HandleData>> handles_;
    std::atomic<std::uint64_t> next_handle_{1};

    base::Fd proc_self_fd_;
    // The bytes charged to the budget: counted when first needed, then grown by every charge, and
    // counted again when a charge would not fit (removals and truncations are seen then).
    std::mutex budget_mutex_;
    std::optional<std::uint64_t> budget_used_;

    std::atomic<bool> writeback_enabled_{false};
    std::atomic<bool> announce_submounts_{false};
};

}  // namespace devices::virtio::fs

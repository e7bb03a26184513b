// The init file, the exit-code and root-removal ioctls, and the shared-memory window.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "devices/virtio/fs/linux/passthrough.hpp"
#include "images/embedded_assets.hpp"
#include "vmm_base/logging.hpp"

namespace devices::virtio::fs {
namespace {

constexpr std::string_view kTarget = "devices::virtio::fs::linux::passthrough";

std::unexpected<int> fail(int error) { return std::unexpected(error); }

// The second comparison subtracts instead of adding moffset and length, a sum that could wrap past
// 64 bits. With a window of 0x1000, moffset 0xf00 and length 0x100 fit exactly and length 0x101
// does not. The subtraction cannot underflow, because the first comparison has passed.
bool inside_window(std::uint64_t moffset, std::uint64_t length, std::uint64_t window_size) {
    return moffset <= window_size && length <= window_size - moffset;
}

// With a name it asks about that entry of the directory fd, with an empty name and AT_EMPTY_PATH
// about fd itself. Callers read errno after nullopt, so nothing that may change it can run in
// between.
std::optional<std::uint64_t> mount_id(int fd, const char* name, int flags) {
    struct statx sx {};
    if (::statx(fd, name, flags | AT_SYMLINK_NOFOLLOW, 0x1000 /* STATX_MNT_ID */ | STATX_TYPE, &sx) != 0)
        return std::nullopt;
    return sx.stx_mnt_id;
}

// One directory being emptied: its listing (whose descriptor serves the *at calls too, so a
// level costs one descriptor) and its name in the directory above.
struct Level {
    DIR* listing = nullptr;
    std::string name;
    Level(DIR* opened, std::string entry) : listing(opened), name(std::move(entry)) {}
    // The vector moves levels when it grows; the source gives up its listing so that its
    // destructor does not close the one in use.
    Level(Level&& other) noexcept
        : listing(std::exchange(other.listing, nullptr)), name(std::move(other.name)) {}
    Level& operator=(Level&&) = delete;
    ~Level() {
        if (listing != nullptr) ::closedir(listing);
    }
    int fd() const { return ::dirfd(listing); }
};

// Opens the directory `name` below `parent` for emptying; never through a link, never onto
// another mount.
std::expected<Level, int> open_level(int parent, const std::string& name, std::uint64_t root_mount) {
    base::Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail(errno);
    // Checked on the opened descriptor rather than on the name, so the directory that passed the
    // test is the one that gets listed.
    const auto mount = mount_id(fd.get(), "", AT_EMPTY_PATH);
    if (!mount) return fail(errno);
    if (*mount != root_mount) return fail(EBUSY);
    DIR* listing = ::fdopendir(fd.get());
    if (listing == nullptr) return fail(errno);
    (void)fd.release();  // the listing owns it now
    return Level(listing, name);
}

}  // namespace

std::span<const std::uint8_t> init_program() {
    const auto bytes = tavrok::images::init_program();
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Removes a directory tree, or a single entry that is not a directory, and answers 0 or an errno
// value. It stops at the first error and leaves in place what is not yet removed.
int remove_tree(const std::string& path) {
    const std::filesystem::path target = std::filesystem::path(path).lexically_normal();
    std::filesystem::path name = target.filename();
    std::filesystem::path parent_path = target.parent_path();
    // The path "/srv/share/" has an empty filename and the parent "/srv/share", so name and parent
    // are taken one step further up.
    if (name.empty()) {  // a trailing separator
        name = parent_path.filename();
        parent_path = parent_path.parent_path();
    }
    if (name.empty() || name == "." || name == "..") return EINVAL;
    if (parent_path.empty()) parent_path = ".";
    base::Fd parent(::open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return errno;
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // A link at the path is removed itself, as the call above does not follow it.
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent.get(), name.c_str(), 0) == 0 ? 0 : errno;

    const auto root_mount = mount_id(parent.get(), name.c_str(), 0);
    if (!root_mount) return errno;
    // Depth first without recursion, so that a deep tree costs descriptors, not stack: a level is
    // removed from the one above once its listing has run out.
    std::vector<Level> stack;
    auto root = open_level(parent.get(), name.string(), *root_mount);
    if (!root) return root.error();
    stack.push_back(std::move(*root));
    for (;;) {
        // Fetched again on each turn, because a push or pop below can leave the reference
        // dangling.
        Level& level = stack.back();
        // readdir returns null both at the end and on an error; clearing errno beforehand tells
        // the two apart.
        errno = 0;
        const dirent* entry = ::readdir(level.listing);
        if (entry == nullptr) {
            if (errno != 0) return errno;
            if (stack.size() == 1) break;
            // Copied out before the pop destroys the level that holds it. The pop also closes the
            // listing, and the emptied directory is then removed through the level above.
            const std::string done = level.name;
            stack.pop_back();
            if (::unlinkat(stack.back().fd(), done.c_str(), AT_REMOVEDIR) != 0) return errno;
            continue;
        }
        const std::string child(entry->d_name);
        if (child == "." || child == "..") continue;
        struct stat child_st {};
        if (::fstatat(level.fd(), child.c_str(), &child_st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (!S_ISDIR(child_st.st_mode)) {
            if (::unlinkat(level.fd(), child.c_str(), 0) != 0) return errno;
            continue;
        }
        auto opened = open_level(level.fd(), child, *root_mount);
        if (!opened) return opened.error();
        stack.push_back(std::move(*opened));
    }
    stack.clear();
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return errno;
    return 0;
}

// Calls visit for the entries below directory, a directory before its contents and the top itself
// not at all, and answers 0 or an errno value. A mount point is visited but not entered, and
// entries that vanish during the walk are passed over.
int visit_tree(int directory, const std::function<void(const struct stat&)>& visit) {
    // Opens "." anew instead of listing through directory itself, which may be an O_PATH
    // descriptor that cannot be read and would share its position with the caller.
    base::Fd top(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid()) return errno;
    const auto root_mount = mount_id(top.get(), "", AT_EMPTY_PATH);
    if (!root_mount) return errno;
    DIR* listing = ::fdopendir(top.get());
    if (listing == nullptr) return errno;
    (void)top.release();  // the listing owns it now
    std::vector<Level> stack;
    stack.emplace_back(listing, std::string());
    while (!stack.empty()) {
        Level& level = stack.back();
        errno = 0;
        const dirent* entry = ::readdir(level.listing);
        if (entry == nullptr) {
            if (errno != 0) return errno;
            stack.pop_back();
            continue;
        }
        const std::string child(entry->d_name);
        if (child == "." || child == "..") continue;
        struct stat child_st {};
        if (::fstatat(level.fd(), child.c_str(), &child_st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            return errno;
        }
        visit(child_st);
        if (!S_ISDIR(child_st.st_mode)) continue;
        auto opened = open_level(level.fd(), child, *root_mount);
        if (!opened) {
            if (opened.error() == EBUSY || opened.error() == ENOENT) continue;  // another mount, or gone
            return opened.error();
        }
        stack.push_back(std::move(*opened));
    }
    return 0;
}

FsResult<std::vector<std::uint8_t>> PassthroughFs::ioctl(std::uint64_t, std::uint64_t, std::uint32_t,
                                                         std::uint32_t cmd, std::uint64_t arg, std::uint32_t,
                                                         std::uint32_t out_size,
                                                         const VmmExitCode& exit_code) {
    switch (cmd) {
        case EXPORT_FD_IOCTL:
            return fail(out_size != 16 ? EINVAL : EOPNOTSUPP);
        case EXIT_CODE_IOCTL:
            // The argument is cut to its low 32 bits and read as signed: 0xffffffff stores -1.
            exit_code->store(static_cast<std::int32_t>(static_cast<std::uint32_t>(arg)),
                             std::memory_order_seq_cst);
            return std::vector<std::uint8_t>{};
        case REMOVE_ROOT_IOCTL:
            if (!cfg_.allow_root_removal) return fail(EOPNOTSUPP);
            if (int error = remove_tree(cfg_.root_dir); error != 0) return fail(error);
            return std::vector<std::uint8_t>{};
        default:
            return fail(EOPNOTSUPP);
    }
}

FsResult<void> PassthroughFs::setupmapping(std::uint64_t inode, std::uint64_t, std::uint64_t foffset,
                                           std::uint64_t length, std::uint64_t flags, std::uint64_t moffset,
                                           std::uint64_t host_addr, std::uint64_t window_size) {
    // Checked before mapping, because MAP_FIXED replaces whatever lies at the address, including
    // memory outside the window.
    if (!inside_window(moffset, length, window_size)) return fail(EINVAL);
    const std::uint64_t addr = host_addr + moffset;
    vmm::log_debug(kTarget, "setupmapping: ino {} addr={:x} len={}", inode, addr, length);
    void* at = reinterpret_cast<void*>(addr);
    if (inode == INIT_INODE) {
        // The init program has no host file behind it, so an anonymous private mapping receives a
        // copy. Bytes past the program's end stay zero, and guest writes change that copy alone.
        void* mapped =
            ::mmap(at, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (mapped == MAP_FAILED) return fail(errno);
        const auto program = init_program();
        std::memcpy(mapped, program.data(), std::min<std::uint64_t>(length, program.size()));
        return {};
    }
    // Bit 0 asks for write access, which needs both a writable descriptor and PROT_WRITE: a shared
    // writable mapping of a read-only descriptor fails.
    const bool writable = (flags & 1) != 0;
    auto file = open_inode(inode, writable ? O_RDWR : O_RDONLY);
    if (!file) return fail(file.error());
    // The mapping holds its own reference to the file, so closing the descriptor on return does
    // not undo it.
    void* mapped = ::mmap(at, length, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED | MAP_FIXED,
                          file->get(), static_cast<off_t>(foffset));
    if (mapped == MAP_FAILED) return fail(errno);
    return {};
}

FsResult<void> PassthroughFs::removemapping(std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges,
                                            std::uint64_t host_addr, std::uint64_t window_size) {
    for (const auto& [moffset, length] : ranges) {
        if (!inside_window(moffset, length, window_size)) return fail(EINVAL);
        const std::uint64_t addr = host_addr + moffset;
        vmm::log_debug(kTarget, "removemapping: addr={:x} len={}", addr, length);
        // Covers the range with inaccessible memory rather than unmapping it, so the addresses
        // stay reserved and an unrelated mmap cannot land inside the window. Ranges before a
        // failing one stay removed.
        if (::mmap(reinterpret_cast<void*>(addr), length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                   -1, 0) == MAP_FAILED)
            return fail(errno);
    }
    return {};
}

}  // namespace devices::virtio::fs

/*
 * Carries out the guest's file requests on a host directory tree through descriptors. A lookup
 * opens a name with O_PATH and enters it in the inode table; later requests find the entry by
 * number and reopen it through /proc/self/fd when they need real access. Open files live in a
 * second table keyed by handle, and both tables count against one descriptor limit. Creating a
 * file, directory, node or symlink runs under the caller's ids, and writes, size changes,
 * allocations and range copies are charged to an optional byte budget first. init() must run
 * before lookups, as it enters the root.
 */
#include "devices/virtio/fs/linux/passthrough.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/falloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "vmm_base/logging.hpp"

namespace devices::virtio::fs {
namespace {

constexpr std::string_view kTarget = "devices::virtio::fs::linux::passthrough";
// The mount id is asked for because a bind mount shows the same device and inode number as its
// source; it is the third part of the inode key.
constexpr unsigned kStatxMask = STATX_BASIC_STATS | 0x1000;  // with STATX_MNT_ID

std::unexpected<int> fail(int error) { return std::unexpected(error); }
std::unexpected<int> fail_errno() { return std::unexpected(errno); }

// A name the guest may use under a directory: one path component.
bool valid_name(std::string_view name) {
    // A slash would let openat walk into other directories, ".." would climb above the parent, and
    // a NUL would cut the name short once it is passed as a C string, so that the checked name and
    // the used one differ.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

struct StatRecord {
    struct stat st {};
    std::uint64_t mnt_id = 0;
};

// With the defaults it describes fd itself, which also works for O_PATH descriptors and for links.
// The fields are copied one by one into a struct stat, which has no room for the mount id, so that
// travels beside it.
FsResult<StatRecord> statx_inode(int fd, const char* path = "", int flags = AT_EMPTY_PATH) {
    struct statx sx {};
    if (::statx(fd, path, flags | AT_SYMLINK_NOFOLLOW, kStatxMask, &sx) != 0) return fail_errno();
    StatRecord record;
    auto& st = record.st;
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_nlink = sx.stx_nlink;
    st.st_mode = sx.stx_mode;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = sx.stx_blksize;
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    record.mnt_id = sx.stx_mnt_id;
    return record;
}

// The capability sets of the calling thread.
struct CapabilitySets {
    // Version 3 of the interface spreads the capabilities over two 32-bit words, hence two data
    // elements; pid 0 in the header means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
};
FsResult<CapabilitySets> capabilities() {
    CapabilitySets sets;
    if (::syscall(SYS_capget, &sets.header, sets.data) != 0) return fail_errno();
    return sets;
}
FsResult<bool> has_effective(int capability) {
    auto sets = capabilities();
    if (!sets) return fail(sets.error());
    // Capability 38 would be bit 6 of word 1: 38 / 32 is 1 and 38 % 32 is 6.
    return (sets->data[capability / 32].effective & (1u << (capability % 32))) != 0;
}
FsResult<void> set_effective(int capability, bool on) {
    // The current sets are read first and written back with one effective bit changed. The
    // permitted set stays as it was, which is what lets a cleared capability be raised again.
    auto sets = capabilities();
    if (!sets) return fail(sets.error());
    auto& word = sets->data[capability / 32].effective;
    if (on) {
        word |= 1u << (capability % 32);
    } else {
        word &= ~(1u << (capability % 32));
    }
    if (::syscall(SYS_capset, &sets->header, sets->data) != 0) return fail_errno();
    return {};
}

// CAP_FSETID dropped from the thread's effective set for as long as it lives, when it was held.
class DroppedCapability {
public:
    DroppedCapability() = default;
    DroppedCapability(DroppedCapability&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    DroppedCapability& operator=(DroppedCapability&&) = delete;
    ~DroppedCapability() {
        // Going on after a failed restore would leave the thread without the capability for later
        // requests that did not ask to lose it, so the process ends instead.
        if (!held_) return;
        if (auto raised = set_effective(CAP_FSETID, true); !raised)
            vmm::fatal("couldn't restore CAP_FSETID capability: " + vmm::os_error_text(raised.error()));
    }
    static FsResult<DroppedCapability> drop_fsetid() {
        auto held = has_effective(CAP_FSETID);
        if (!held) {
            vmm::log_error(kTarget, "couldn't check CAP_FSETID capability: {}",
                           vmm::os_error_text(held.error()));
            return fail(EINVAL);
        }
        DroppedCapability dropped;
        if (!*held) return dropped;
        if (auto cleared = set_effective(CAP_FSETID, false); !cleared) {
            vmm::log_error(kTarget, "couldn't drop CAP_FSETID capability: {}",
                           vmm::os_error_text(cleared.error()));
            return fail(EINVAL);
        }
        dropped.held_ = true;
        return dropped;
    }

private:
    bool held_ = false;
};

// The caller keeps the result in a local for the length of the operation: while CAP_FSETID is
// absent, the kernel clears the set-user-ID and set-group-ID bits of an executable that is written
// or truncated. An empty optional means that nothing was asked for.
FsResult<std::optional<DroppedCapability>> maybe_drop_fsetid(bool kill_priv) {
    if (!kill_priv) return std::optional<DroppedCapability>{};
    auto dropped = DroppedCapability::drop_fsetid();
    if (!dropped) return fail(dropped.error());
    return std::optional<DroppedCapability>(std::move(*dropped));
}

constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// `a + b`, or the largest value when that would not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Files take whole blocks of the host file system: a one-byte file takes one.
constexpr std::uint64_t kBudgetBlock = 4096;
// Rounds up to a multiple of 4096: 0 stays 0, 1 and 4096 give 4096, 4097 gives 8192. Near the top
// the sum saturates, so the result is the largest multiple rather than a small wrapped number.
std::uint64_t whole_blocks(std::uint64_t bytes) {
    return saturating_add(bytes, kBudgetBlock - 1) / kBudgetBlock * kBudgetBlock;
}

// What a regular file takes: its size in whole blocks, or its allocation when larger (blocks
// allocated past its end are taken too).
std::uint64_t file_bytes(const struct stat& st) {
    // st_blocks counts units of 512 bytes. A file of 100 bytes with 16 blocks takes max(4096,
    // 8192) = 8192. A sparse file counts by its size, so filling its holes later needs no further
    // charge.
    return std::max<std::uint64_t>(whole_blocks(static_cast<std::uint64_t>(st.st_size)),
                                   static_cast<std::uint64_t>(st.st_blocks) * 512);
}

// A quarter of the process's descriptor limit, at most kMaxFsDescriptors.
std::size_t default_max_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
    return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur / 4, kMaxFsDescriptors));
}

// Names the host refuses to set for the guest: file capabilities would grant privileges to
// whoever runs the file on the host, and trusted.* is the host administrator's namespace.
bool refused_xattr(std::string_view name) {
    return name == "security.capability" || name.starts_with("trusted.");
}

}  // namespace

int use_private_umask() {
    // The flag belongs to the thread, as does the effect of unshare, so a thread that serves
    // requests needs its own call. It is set after success, so a failed attempt is tried again
    // next time.
    thread_local bool done = false;
    if (done) return 0;
    // Threads share one umask until CLONE_FS is unshared; clearing it without this step would
    // change it for the other threads too.
    if (::unshare(CLONE_FS) != 0) return errno;
    ::umask(0);
    done = true;
    return 0;
}

// Undoes a switch of the effective ids made by set_creds(), putting 0 back when it goes out of
// scope. The raw system calls change the calling thread alone, whereas the C library's wrappers
// apply the change to the whole process. The flags tell which ids were switched, so a
// default-constructed or moved-from object restores nothing.
class PassthroughFs::Credentials {
public:
    Credentials() = default;
    Credentials(bool gid_changed, bool uid_changed) : gid_(gid_changed), uid_(uid_changed) {}
    Credentials(Credentials&& other) noexcept
        : gid_(std::exchange(other.gid_, false)), uid_(std::exchange(other.uid_, false)) {}
    Credentials& operator=(Credentials&&) = delete;
    ~Credentials() {
        if (gid_ && ::syscall(SYS_setresgid, -1, 0, -1) != 0)
            vmm::log_error(kTarget, "failed to change credentials back to root: {}",
                           vmm::os_error_text(errno));
        if (uid_ && ::syscall(SYS_setresuid, -1, 0, -1) != 0)
            vmm::log_error(kTarget, "failed to change credentials back to root: {}",
                           vmm::os_error_text(errno));
    }

private:
    bool gid_ = false;
    bool uid_ = false;
};

std::expected<std::unique_ptr<PassthroughFs>, IoError> PassthroughFs::create(PassthroughConfig config) {
    std::unique_ptr<PassthroughFs> fs(new PassthroughFs(std::move(config)));
    fs->max_descriptors_ = fs->cfg_.max_descriptors.value_or(default_max_descriptors());
    if (fs->cfg_.proc_sfd_rawfd) {
        fs->proc_self_fd_.reset(*fs->cfg_.proc_sfd_rawfd);
    } else {
        fs->proc_self_fd_.reset(::open("/proc/self/fd", O_PATH | O_CLOEXEC | O_NOFOLLOW));
        if (!fs->proc_self_fd_.valid()) return std::unexpected(IoError::from_errno(errno));
    }
    auto setuid = has_effective(CAP_SETUID);
    // Without the capability the thread cannot switch users, so its own uid is noted and
    // set_creds() accepts just that uid or 0 from the guest. A failed query counts as not having
    // it; the group is handled alike.
    if (!setuid || !*setuid) fs->uid_override_ = ::getuid();
    auto setgid = has_effective(CAP_SETGID);
    if (!setgid || !*setgid) fs->gid_override_ = ::getgid();
    auto fowner = has_effective(CAP_FOWNER);
    fs->has_fowner_ = fowner && *fowner;
    return fs;
}

PassthroughFs::~PassthroughFs() = default;

FsResult<std::uint64_t> PassthroughFs::init(std::uint64_t capable) {
    if (cfg_.root_dir.find('\0') != std::string::npos)
        vmm::fatal("the shared directory's path holds a NUL byte");
    base::Fd root(::open(cfg_.root_dir.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
    if (!root.valid()) return fail_errno();
    auto st = statx_inode(root.get());
    if (!st) return fail(st.error());
    // The guest's umask is applied per request; the process umask is left alone.
    if (int error = use_private_umask(); error != 0)
        vmm::log_error(kTarget, "cannot give the file-system thread its own umask: {}",
                       vmm::os_error_text(error));
    {
        std::unique_lock lock(inodes_lock_);
        // The root is entered by hand under its fixed number, because do_lookup() needs a parent
        // that is already in the table.
        auto data = std::make_shared<InodeData>();
        data->inode = ROOT_INODE;
        data->ino = st->st.st_ino;
        data->dev = st->st.st_dev;
        data->mnt_id = st->mnt_id;
        data->refcount = 2;
        data->file = std::move(root);
        // Both maps share one InodeData: the key finds a file that is already known, the number
        // serves the guest's requests. They change together under the exclusive lock.
        inodes_by_key_[{data->ino, data->dev, data->mnt_id}] = data;
        inodes_[ROOT_INODE] = std::move(data);
    }
    // Writeback and submounts are answered only when the guest offers them, and writeback also
    // needs the configuration to allow it. The two members set here later steer open_inode() and
    // do_lookup().
    std::uint64_t enabled = FUSE_DO_READDIRPLUS | FUSE_READDIRPLUS_AUTO;
    if ((capable & FUSE_WRITEBACK_CACHE) != 0 && cfg_.writeback) {
        enabled |= FUSE_WRITEBACK_CACHE;
        writeback_enabled_ = true;
    }
    if ((capable & FUSE_SUBMOUNTS) != 0) {
        enabled |= FUSE_SUBMOUNTS;
        announce_submounts_ = true;
    }
    return enabled;
}

void PassthroughFs::destroy() {
    {
        std::unique_lock lock(handles_lock_);
        handles_.clear();
    }
    std::unique_lock lock(inodes_lock_);
    inodes_.clear();
    inodes_by_key_.clear();
}

// Returns a shared owner, so the descriptor stays open for the caller even if the inode is
// forgotten after the lock is released.
std::shared_ptr<PassthroughFs::InodeData> PassthroughFs::find_inode(std::uint64_t inode) const {
    std::shared_lock lock(inodes_lock_);
    auto found = inodes_.find(inode);
    return found == inodes_.end() ? nullptr : found->second;
}

FsResult<std::shared_ptr<PassthroughFs::HandleData>> PassthroughFs::find_handle(std::uint64_t inode,
                                                                                std::uint64_t handle) const {
    std::shared_lock lock(handles_lock_);
    auto found = handles_.find(handle);
    // A handle used with the wrong inode is refused like an unknown one, so a request cannot reach
    // a file through a mismatched pair.
    if (found == handles_.end() || found->second->inode != inode) return fail(EBADF);
    return found->second;
}

std::optional<std::uint64_t> PassthroughFs::lookup_count(std::uint64_t inode) const {
    auto data = find_inode(inode);
    if (!data) return std::nullopt;
    return data->refcount.load();
}

// Compares the entries of both tables, plus the number about to be added, with the limit: with 255
// held of 256, one more fits and two do not. Nothing is reserved by a true answer; the caller adds
// its entries afterwards.
bool PassthroughFs::room_for_descriptors(std::size_t more) const {
    std::size_t held = 0;
    {
        std::shared_lock lock(inodes_lock_);
        held += inodes_.size();
    }
    {
        std::shared_lock lock(handles_lock_);
        held += handles_.size();
    }
    if (held + more <= max_descriptors_) return true;
    VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                    "the guest holds {} host descriptors of the {} it may: answering ENFILE", held,
                    max_descriptors_);
    return false;
}

std::uint64_t PassthroughFs::count_file_bytes() const {
    std::set<std::pair<dev_t, ino_t>> seen;
    std::uint64_t total = 0;
    // The device and inode pair counts a file once, whether it is met through hard links, an open
    // handle or the tree walk. Directories and special files add nothing.
    auto add = [&](const struct stat& st) {
        if (S_ISREG(st.st_mode) && seen.emplace(st.st_dev, st.st_ino).second)
            total = saturating_add(total, file_bytes(st));
    };
    auto add_held = [&](int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) add(st);
    };
    // What the guest holds, unlinked files included, then the rest of the tree.
    std::shared_ptr<InodeData> root;
    {
        std::shared_lock lock(inodes_lock_);
        for (const auto& [inode, data] : inodes_) add_held(data->file.get());
        if (auto found = inodes_.find(ROOT_INODE); found != inodes_.end()) root = found->second;
    }
    {
        std::shared_lock lock(handles_lock_);
        for (const auto& [handle, data] : handles_) add_held(data->file.get());
    }
    if (root) {
        if (int error = visit_tree(root->file.get(), add); error != 0 && error != ENOENT)
            vmm::log_warn(kTarget, "counting the shared directory's bytes: {}", vmm::os_error_text(error));
    }
    return total;
}

// Checks that the file may grow to new_end and books the growth before the caller performs it.
// Growth is measured in whole blocks against what the file takes already: a file of 4096 bytes in
// 8 blocks that grows to 5000 needs 8192, so 4096 are booked. Without a budget, for a file that is
// not regular, or when the end fits what it takes, nothing is booked.
FsResult<void> PassthroughFs::charge_growth(int fd, std::uint64_t new_end) {
    if (!cfg_.byte_budget) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_errno();
    const std::uint64_t needed = whole_blocks(new_end);
    if (!S_ISREG(st.st_mode) || needed <= file_bytes(st)) return {};
    const std::uint64_t growth = needed - file_bytes(st);
    const std::uint64_t budget = *cfg_.byte_budget;
    std::lock_guard lock(budget_mutex_);
    // The running total does not go down on deletions or truncations, so it can be too high. A
    // full recount, which walks the tree, is made for the first charge and when the total would
    // refuse the growth, so that a refusal rests on a fresh figure.
    if (!budget_used_ || saturating_add(*budget_used_, growth) > budget) budget_used_ = count_file_bytes();
    if (saturating_add(*budget_used_, growth) > budget) {
        VMM_LOG_LIMITED(vmm::LogLevel::Warn, kTarget,
                        "the shared directory's files would pass their budget of {} bytes: answering ENOSPC",
                        budget);
        return fail(ENOSPC);
    }
    *budget_used_ += growth;
    return {};
}

bool PassthroughFs::has_handle(std::uint64_t handle) const {
    std::shared_lock lock(handles_lock_);
    return handles_.contains(handle);
}

// Finds or creates the inode of a name and adds one reference, which the guest gives back through
// forget. The name is opened first, and the inode number, device and mount id of what was opened
// form the key, so hard links and repeated lookups within a mount lead to the same entry.
FsResult<Entry> PassthroughFs::do_lookup(std::uint64_t parent, std::string_view name) {
    if (!valid_name(name)) return fail(EINVAL);
    auto parent_data = find_inode(parent);
    if (!parent_data) return fail(EBADF);
    const std::string text(name);
    base::Fd file(::openat(parent_data->file.get(), text.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) return fail_errno();
    auto st = statx_inode(file.get());
    if (!st) return fail(st.error());
    // A change of device shows a different file system; a change of mount id also catches a bind
    // mount of the same one.
    const bool submount = S_ISDIR(st->st.st_mode) && announce_submounts_ &&
                          (st->st.st_dev != parent_data->dev || st->mnt_id != parent_data->mnt_id);
    const AltKey key{st->st.st_ino, st->st.st_dev, st->mnt_id};
    std::uint64_t inode = 0;
    {
        std::shared_lock lock(inodes_lock_);
        if (auto found = inodes_by_key_.find(key); found != inodes_by_key_.end()) {
            // The reference is added while the shared lock is held. Forgetting takes the lock
            // exclusively, so the entry cannot be dropped between being found and being counted.
            found->second->refcount.fetch_add(1);
            inode = found->second->inode;
        }
    }
    // A new inode keeps its descriptor until the guest forgets it.
    if (inode == 0 && !room_for_descriptors(1)) return fail(ENFILE);
    if (inode == 0) {
        std::unique_lock lock(inodes_lock_);
        // Another lookup may have entered it between the two locks.
        if (auto found = inodes_by_key_.find(key); found != inodes_by_key_.end()) {
            found->second->refcount.fetch_add(1);
            inode = found->second->inode;
        } else {
            auto data = std::make_shared<InodeData>();
            data->inode = inode = next_inode_.fetch_add(1);
            data->ino = st->st.st_ino;
            data->dev = st->st.st_dev;
            data->mnt_id = st->mnt_id;
            data->refcount = 1;
            data->file = std::move(file);
            inodes_by_key_[key] = data;
            inodes_[inode] = std::move(data);
        }
    }
    vmm::log_debug(kTarget, "do_lookup: {}, inode: {}", text, inode);
    return Entry{.inode = inode,
                 .generation = 0,
                 .attr = st->st,
                 .attr_flags = submount ? kAttrSubmount : 0u,
                 .entry_timeout = cfg_.entry_timeout,
                 .attr_timeout = cfg_.attr_timeout};
}

FsResult<Entry> PassthroughFs::lookup(const RequestContext&, std::uint64_t parent, std::string_view name) {
    vmm::log_debug(kTarget, "do_lookup: {}", std::string(name));
    if (name == kInitFileName) {
        // The init program is served from memory: its entry is made up here, adds nothing to the
        // inode table and takes no descriptor, so no reference is counted for it.
        Entry entry;
        entry.inode = INIT_INODE;
        entry.attr.st_ino = INIT_INODE;
        entry.attr.st_mode = S_IFREG | 0755;
        entry.attr.st_size = static_cast<off_t>(init_program().size());
        entry.entry_timeout = cfg_.entry_timeout;
        entry.attr_timeout = cfg_.attr_timeout;
        return entry;
    }
    return do_lookup(parent, name);
}

// The caller must hold inodes_lock_ exclusively. A plain load and store are enough then, because
// references are added with that lock at least shared. With 5 references, forgetting 2 leaves 3,
// and forgetting 5 or more erases the entry, so that the next lookup of the file gives it a new
// number.
void PassthroughFs::forget_one(std::uint64_t inode, std::uint64_t count) {
    auto found = inodes_.find(inode);
    if (found == inodes_.end()) return;
    auto& data = *found->second;
    const std::uint64_t old = data.refcount.load();
    // The root never goes, whatever the guest forgets: every name is looked up from it.
    if (inode == ROOT_INODE) {
        data.refcount.store(old > count ? old - count : 1);
        return;
    }
    data.refcount.store(old > count ? old - count : 0);
    if (old <= count) {
        // The key map goes first: the key is built from data, which erasing from inodes_ can
        // destroy.
        inodes_by_key_.erase({data.ino, data.dev, data.mnt_id});
        inodes_.erase(found);
    }
}

void PassthroughFs::forget(const RequestContext&, std::uint64_t inode, std::uint64_t count) {
    std::unique_lock lock(inodes_lock_);
    forget_one(inode, count);
}

void PassthroughFs::batch_forget(const RequestContext&,
                                 std::span<const std::pair<std::uint64_t, std::uint64_t>> list) {
    std::unique_lock lock(inodes_lock_);
    for (const auto& [inode, count] : list) forget_one(inode, count);
}

// Turns the table's O_PATH descriptor, which cannot read or write, into a real one with the given
// flags by opening its link in /proc/self/fd. That reaches the same file even after a rename or
// unlink, without walking its path again.
FsResult<base::Fd> PassthroughFs::open_inode(std::uint64_t inode, int flags) {
    auto data = find_inode(inode);
    if (!data) return fail(EBADF);
    // Only regular files and directories are opened: a FIFO would block the single worker and a
    // device node would reach the host's device.
    struct stat st {};
    if (::fstat(data->file.get(), &st) != 0) return fail_errno();
    if (S_ISLNK(st.st_mode)) return fail(ELOOP);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(ENXIO);
    if (writeback_enabled_) {
        // With the writeback cache the guest kernel works out where appended data goes and sends
        // explicit offsets, which O_APPEND would override. It also reads a page before changing
        // part of it, so a write-only open becomes read-write.
        flags &= ~O_APPEND;
        if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    }
    const std::string name = proc_name(*data);
    // The entry in /proc/self/fd is itself a link, so O_NOFOLLOW would make the open fail; the
    // type of the file behind it was checked above.
    base::Fd file(::openat(proc_self_fd_.get(), name.c_str(), (flags & ~O_NOFOLLOW) | O_CLOEXEC));
    if (!file.valid()) return fail_errno();
    return file;
}

FsResult<std::variant<base::Fd, std::string>> PassthroughFs::open_inode_or_path(std::uint64_t inode) {
    auto file = open_inode(inode, O_RDONLY | O_NONBLOCK);
    if (file) return std::variant<base::Fd, std::string>(std::move(*file));
    // ELOOP and ENXIO are what open_inode() answers for links and special files. Those are
    // addressed by their /proc/self/fd path instead, so that their extended attributes can be
    // reached without opening them. Other errors are passed on.
    if (file.error() != ELOOP && file.error() != ENXIO) return fail(file.error());
    auto data = find_inode(inode);
    if (!data) return fail(EBADF);
    return std::variant<base::Fd, std::string>("/proc/self/fd/" + proc_name(*data));
}

std::uint32_t PassthroughFs::open_reply_flags(bool directory) const {
    // Never makes files bypass the guest's page cache and gives directories no flag, Always keeps
    // cached data across opens, and Auto sets no flag for either.
    switch (cfg_.cache_policy) {
        case CachePolicy::Never:
            return directory ? 0 : kOpenDirectIo;
        case CachePolicy::Auto:
            return 0;
        case CachePolicy::Always:
            return directory ? kOpenCacheDir : kOpenKeepCache;
    }
    return 0;
}

std::uint64_t PassthroughFs::insert_handle(std::uint64_t inode, base::Fd file) {
    const std::uint64_t handle = next_handle_.fetch_add(1);
    auto data = std::make_shared<HandleData>();
    data->inode = inode;
    data->file = std::move(file);
    std::unique_lock lock(handles_lock_);
    handles_[handle] = std::move(data);
    return handle;
}

FsResult<OpenReply> PassthroughFs::do_open(std::uint64_t inode, bool kill_priv, std::uint32_t flags) {
    vmm::log_debug(kTarget, "do_open: {}", inode);
    // The kernel refuses O_NOATIME with EPERM to a caller that neither owns the file nor has
    // CAP_FOWNER; without the flag the open can go through.
    if (!has_fowner_) flags &= ~static_cast<std::uint32_t>(O_NOATIME);
    // Dropped before the open because O_TRUNC changes the file right there; the local keeps it
    // dropped until the function returns.
    auto dropped = maybe_drop_fsetid(kill_priv);
    if (!dropped) return fail(dropped.error());
    if (!room_for_descriptors(1)) return fail(ENFILE);
    auto file = open_inode(inode, static_cast<int>(flags));
    if (!file) return fail(file.error());
    const std::uint64_t handle = insert_handle(inode, std::move(*file));
    return OpenReply{handle, open_reply_flags((flags & O_DIRECTORY) != 0)};
}

FsResult<OpenReply> PassthroughFs::open(const RequestContext&, std::uint64_t inode, bool kill_priv,
                                        std::uint32_t flags) {
    if (inode == INIT_INODE) return OpenReply{INIT_HANDLE, 0};
    return do_open(inode, kill_priv, flags);
}

FsResult<OpenReply> PassthroughFs::opendir(const RequestContext&, std::uint64_t inode, std::uint32_t flags) {
    return do_open(inode, false, flags | O_DIRECTORY);
}

FsResult<void> PassthroughFs::release(std::uint64_t inode, std::uint64_t handle) {
    std::unique_lock lock(handles_lock_);
    auto found = handles_.find(handle);
    if (found == handles_.end() || found->second->inode != inode) return fail(EBADF);
    // Requests already running on the handle own a share of it, so the file closes when the last
    // of them is done.
    handles_.erase(found);
    return {};
}

// Switches the effective ids to the caller's or, without the capability, checks that they equal
// the process's own. The group goes first: once the effective user is no longer root, the thread
// has lost the right to change its group. Id 0 needs no switch. The new ids last as long as the
// returned object.
FsResult<PassthroughFs::Credentials> PassthroughFs::set_creds(std::uint32_t uid, std::uint32_t gid) const {
    bool gid_changed = false;
    if (gid != 0) {
        if (gid_override_) {
            if (gid != *gid_override_) return fail(EPERM);
        } else {
            if (::syscall(SYS_setresgid, -1, gid, -1) != 0) return fail_errno();
            gid_changed = true;
        }
    }
    bool uid_changed = false;
    if (uid != 0) {
        int error = 0;
        if (uid_override_) {
            if (uid != *uid_override_) error = EPERM;
        } else if (::syscall(SYS_setresuid, -1, uid, -1) != 0) {
            error = errno;
        } else {
            uid_changed = true;
        }
        if (error != 0) {
            // Puts the group back at the end of this scope, so a refused user id leaves the thread
            // as it was.
            Credentials undo(gid_changed, false);
            return fail(error);
        }
    }
    return Credentials(gid_changed, uid_changed);
}

FsResult<AttrReply> PassthroughFs::getattr(std::uint64_t inode) {
    auto data = find_inode(inode);
    if (!data) return fail(EBADF);
    struct stat st {};
    if (::fstatat(data->file.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
    return AttrReply{st, cfg_.attr_timeout};
}

// Applies the fields that valid names in a fixed order: mode, owner, size, times. The times come
// last because a truncation sets the modification time itself. A failure part-way leaves the
// earlier changes in place. The attributes returned are read back from the host.
FsResult<AttrReply> PassthroughFs::setattr(std::uint64_t inode, const struct stat& attr,
                                           std::optional<std::uint64_t> handle, std::uint32_t valid) {
    auto data = find_inode(inode);
    if (!data) return fail(EBADF);
    std::shared_ptr<HandleData> handle_data;
    int handle_fd = -1;
    if (handle) {
        auto found = find_handle(inode, *handle);
        if (!found) return fail(found.error());
        handle_data = *found;
        // The lock covers fetching the number; handle_data then keeps the file open until the
        // function ends.
        std::shared_lock lock(handle_data->lock);
        handle_fd = handle_data->file.get();
    }
    const std::string name = proc_name(*data);
    if ((valid & FATTR_MODE) != 0) {
        // Set-user-ID and set-group-ID bits are never granted to guest files.
        const mode_t mode = attr.st_mode & ~kSetIdBits & 07777;
        // fchmod rejects O_PATH descriptors, so without a handle the file is reached through its
        // /proc/self/fd link.
        const int done = handle_fd >= 0 ? ::fchmod(handle_fd, mode)
                                        : ::fchmodat(proc_self_fd_.get(), name.c_str(), mode, 0);
        if (done != 0) return fail_errno();
    }
    if ((valid & (FATTR_UID | FATTR_GID)) != 0) {
        const uid_t uid = (valid & FATTR_UID) != 0 ? attr.st_uid : static_cast<uid_t>(-1);
        const gid_t gid = (valid & FATTR_GID) != 0 ? attr.st_gid : static_cast<gid_t>(-1);
        if (::fchownat(data->file.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
            return fail_errno();
        // A change of owner clears the set-ID bits whatever the host kernel kept.
        struct stat st {};
        if (::fstat(data->file.get(), &st) != 0) return fail_errno();
        if ((st.st_mode & kSetIdBits) != 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            if (::fchmodat(proc_self_fd_.get(), name.c_str(), st.st_mode & 07777 & ~kSetIdBits, 0) != 0)
                return fail_errno();
        }
    }
    if ((valid & FATTR_SIZE) != 0) {
        std::optional<base::Fd> opened;
        // Changing the size needs a writable descriptor, so one is opened when no handle was
        // given; with a handle opened for reading, ftruncate fails.
        if (handle_fd < 0) {
            auto file = open_inode(inode, O_RDWR | O_NONBLOCK);
            if (!file) return fail(file.error());
            opened = std::move(*file);
        }
        const int fd = handle_fd >= 0 ? handle_fd : opened->get();
        if (attr.st_size < 0) return fail(EINVAL);
        // Extending is charged like a write; shrinking books nothing, as the new end fits what the
        // file already takes.
        if (auto charged = charge_growth(fd, static_cast<std::uint64_t>(attr.st_size)); !charged)
            return fail(charged.error());
        if (::ftruncate(fd, attr.st_size) != 0) return fail_errno();
    }
    if ((valid & (FATTR_ATIME | FATTR_MTIME)) != 0) {
        timespec times[2];
        // UTIME_NOW takes the host's clock, UTIME_OMIT keeps a time that the request did not name,
        // and otherwise the guest's value is used.
        times[0] = (valid & FATTR_ATIME_NOW) != 0 ? timespec{0, UTIME_NOW}
                   : (valid & FATTR_ATIME) != 0   ? attr.st_atim
                                                  : timespec{0, UTIME_OMIT};
        times[1] = (valid & FATTR_MTIME_NOW) != 0 ? timespec{0, UTIME_NOW}
                   : (valid & FATTR_MTIME) != 0   ? attr.st_mtim
                                                  : timespec{0, UTIME_OMIT};
        const int done = handle_fd >= 0 ? ::futimens(handle_fd, times)
                                        : ::utimensat(proc_self_fd_.get(), name.c_str(), times, 0);
        if (done != 0) return fail_errno();
    }
    return getattr(inode);
}

FsResult<std::vector<std::uint8_t>> PassthroughFs::readlink(std::uint64_t inode) {
    auto data = find_inode(inode);
    if (!data) return fail(EBADF);
    std::vector<std::uint8_t> buffer(4096, 0);
    const ssize_t n =
        ::readlinkat(data->file.get(), "", reinterpret_cast<char*>(buffer.data()), buffer.size());
    if (n < 0) return fail_errno();
    // readlinkat writes no terminator, so its count gives the target's length. The empty name in
    // the call reads the link that the descriptor itself refers to.
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

// Runs make, a creating system call, in the parent directory under the caller's ids, so that the
// new object belongs to the guest's user, then looks the name up for its entry. Callers check the
// name first, since the lookup's own check comes after the creation. make must return 0 on success
// and leave errno set otherwise. The ids are restored on return.
template <typename Make>
FsResult<Entry> PassthroughFs::make_entry(const RequestContext& context, std::uint64_t parent,
                                          std::string_view name, Make make) {
    auto creds = set_creds(context.uid, context.gid);
    if (!creds) return fail(creds.error());
    auto data = find_inode(parent);
    if (!data) return fail(EBADF);
    const std::string text(name);
    if (make(data->file.get(), text.c_str()) != 0) return fail_errno();
    return do_lookup(parent, name);
}

FsResult<Entry> PassthroughFs::symlink(const RequestContext& context, std::string_view target,
                                       std::uint64_t parent, std::string_view name,
                                       const std::optional<SecurityContext>& security) {
    if (security) return fail(EOPNOTSUPP);
    if (!valid_name(name)) return fail(EINVAL);
    const std::string link(target);
    return make_entry(context, parent, name,
                      [&](int dir, const char* entry) { return ::symlinkat(link.c_str(), dir, entry); });
}

FsResult<Entry> PassthroughFs::mknod(const RequestContext& context, std::uint64_t parent,
                                     std::string_view name, std::uint32_t mode, std::uint32_t rdev,
                                     std::uint32_t umask, const std::optional<SecurityContext>& security) {
    if (security) return fail(EOPNOTSUPP);
    if (!valid_name(name)) return fail(EINVAL);
    // Device nodes would hand the guest the host's devices.
    if (S_ISCHR(mode) || S_ISBLK(mode)) return fail(EPERM);
    return make_entry(context, parent, name, [&](int dir, const char* entry) {
        // init() gives the thread a umask of 0, so the guest's own is applied here: mode 0666 with
        // umask 022 gives 0644.
        return ::mknodat(dir, entry, (mode & ~umask) & ~kSetIdBits, rdev);
    });
}

FsResult<Entry> PassthroughFs::mkdir(const RequestContext& context, std::uint64_t parent,
                                     std::string_view name, std::uint32_t mode, std::uint32_t umask,
                                     const std::optional<SecurityContext>& security) {
    if (security) return fail(EOPNOTSUPP);
    if (!valid_name(name)) return fail(EINVAL);
    return make_entry(context, parent, name, [&](int dir, const char* entry) {
        return ::mkdirat(dir, entry, (mode & ~umask) & ~kSetIdBits);
    });
}

FsResult<CreateReply> PassthroughFs::create(const RequestContext& context, std::uint64_t parent,
                                            std::string_view name, std::uint32_t mode, bool kill_priv,
                                            std::uint32_t flags, std::uint32_t umask,
                                            const std::optional<SecurityContext>& security) {
    if (security) return fail(EOPNOTSUPP);
    if (!valid_name(name)) return fail(EINVAL);
    auto creds = set_creds(context.uid, context.gid);
    if (!creds) return fail(creds.error());
    auto dropped = maybe_drop_fsetid(kill_priv);
    if (!dropped) return fail(dropped.error());
    auto data = find_inode(parent);
    if (!data) return fail(EBADF);
    // The handle and, for a new name, its inode.
    if (!room_for_descriptors(2)) return fail(ENFILE);
    const std::string text(name);
    // The umask reaches the nine permission bits alone: mode 0100666 with umask 022 loses 022, and
    // the last mask removes the file type, which leaves 0644.
    const mode_t created_mode = (mode & (~umask | ~0777u)) & ~kSetIdBits & 07777;
    // The name may exist already: opened without blocking (a FIFO would hold the only worker until
    // a writer came), and handed out only when it is a regular file, with the guest's own flags.
    base::Fd file(::openat(data->file.get(), text.c_str(),
                           static_cast<int>(flags) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           created_mode));
    if (!file.valid()) return fail_errno();
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail_errno();
    if (!S_ISREG(st.st_mode)) return fail(ENXIO);
    if ((flags & O_NONBLOCK) == 0) {
        // O_NONBLOCK was added for the open and is taken off again unless the guest asked for it,
        // because the flag would stay with the handle.
        const int status = ::fcntl(file.get(), F_GETFL);
        if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return fail_errno();
    }
    // The lookup opens the name a second time, with O_PATH, for the inode table; the descriptor
    // opened above serves the handle.
    auto entry = do_lookup(parent, name);
    if (!entry) return fail(entry.error());
    const std::uint64_t handle = insert_handle(entry->inode, std::move(file));
    return CreateReply{*entry, handle, open_reply_flags(false)};
}

FsResult<void> PassthroughFs::unlink(std::uint64_t parent, std::string_view name) {
    if (!valid_name(name)) return fail(EINVAL);
    auto data = find_inode(parent);
    if (!data) return fail(EBADF);
    // The temporary string supplies the NUL that a string_view may lack, and lives until the call
    // is over.
    if (::unlinkat(data->file.get(), std::string(name).c_str(), 0) != 0) return fail_errno();
    return {};
}

FsResult<void> PassthroughFs::rmdir(std::uint64_t parent, std::string_view name) {
    if (!valid_name(name)) return fail(EINVAL);
    auto data = find_inode(parent);
    if (!data) return fail(EBADF);
    if (::unlinkat(data->file.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) return fail_errno();
    return {};
}

FsResult<void> PassthroughFs::rename(const RequestContext&, std::uint64_t old_parent,
                                     std::string_view old_name, std::uint64_t new_parent,
                                     std::string_view new_name, std::uint32_t flags) {
    if (!valid_name(old_name) || !valid_name(new_name)) return fail(EINVAL);
    auto old_data = find_inode(old_parent);
    auto new_data = find_inode(new_parent);
    if (!old_data || !new_data) return fail(EBADF);
    if (::syscall(SYS_renameat2, old_data->file.get(), std::string(old_name).c_str(), new_data->file.get(),
                  std::string(new_name).c_str(), flags) != 0)
        return fail_errno();
    return {};
}

FsResult<Entry> PassthroughFs::link(const RequestContext&, std::uint64_t inode, std::uint64_t new_parent,
                                    std::string_view new_name) {
    if (!valid_name(new_name)) return fail(EINVAL);
    auto data = find_inode(inode);
    auto parent = find_inode(new_parent);
    if (!data || !parent) return fail(EBADF);
    // Linking the descriptor directly with an empty path can need a further capability, so the
    // source is named by its /proc/self/fd link, and AT_SYMLINK_FOLLOW makes the call link the
    // file behind it.
    if (::linkat(proc_self_fd_.get(), proc_name(*data).c_str(), parent->file.get(),
                 std::string(new_name).c_str(), AT_SYMLINK_FOLLOW) != 0)
        return fail_errno();
    return do_lookup(new_parent, new_name);
}

FsResult<std::size_t> PassthroughFs::read(const RequestContext&, std::uint64_t inode, std::uint64_t handle,
                                          DescriptorWriter& writer, std::uint32_t size,
                                          std::uint64_t offset) {
    vmm::log_debug(kTarget, "read: {}", inode);
    if (inode == INIT_INODE) {
        const auto program = init_program();
        // Reading at or past the end gives 0 bytes. Otherwise the range is cut at the end: offset
        // 900 and size 200 in a program of 1000 bytes give an end of 1000, so 100 bytes. The sum
        // cannot overflow, as offset is below the program's size.
        if (offset >= program.size()) return 0;
        const std::size_t end = std::min<std::uint64_t>(offset + size, program.size());
        auto written = writer.write(program.subspan(offset, end - offset));
        if (!written) return fail(written.error().kind == IoError::Kind::Os ? written.error().os_error : EIO);
        return *written;
    }
    auto data = find_handle(inode, handle);
    if (!data) return fail(data.error());
    // Shared is enough, since the offset is passed along and the file position is not used;
    // do_readdir() takes the lock exclusively because it moves that position.
    std::shared_lock lock((*data)->lock);
    FileVolatileIo file((*data)->file.get());
    auto moved = writer.write_from_at(file, size, offset);
    if (!moved) return fail(moved.error().kind == IoError::Kind::Os ? moved.error().os_error : EIO);
    return *moved;
}

FsResult<std::size_t> PassthroughFs::write(const RequestContext&, std::uint64_t inode, std::uint64_t handle,
                                           DescriptorReader& reader, std::uint32_t size, std::uint64_t offset,
                                           bool kill_priv) {
    auto dropped = maybe_drop_fsetid(kill_priv);
    if (!dropped) return fail(dropped.error());
    auto data = find_handle(inode, handle);
    if (!data) return fail(data.error());
    std::shared_lock lock((*data)->lock);
    const int fd = (*data)->file.get();
    if (cfg_.byte_budget) {
        // An appending write ends past the file's end, wherever its offset points.
        const int status = ::fcntl(fd, F_GETFL);
        struct stat st {};
        if (status < 0 || ::fstat(fd, &st) != 0) return fail_errno();
        const std::uint64_t start =
            (status & O_APPEND) != 0 ? static_cast<std::uint64_t>(st.st_size) : offset;
        // Appending 100 bytes to a file of 8192 bytes in 16 blocks ends at 8292, which needs three
        // blocks of 4096, so 4096 bytes are booked whatever the offset says.
        if (auto charged = charge_growth(fd, saturating_add(start, size)); !charged)
            return fail(charged.error());
    }
    FileVolatileIo file(fd);
    auto moved = reader.read_to_at(file, size, offset);
    if (!moved) return fail(moved.error().kind == IoError::Kind::Os ? moved.error().os_error : EIO);
    return *moved;
}

FsResult<struct statvfs> PassthroughFs::statfs(std::uint64_t inode) {
    auto data = find_inode(inode);
    if (!data) return fail(EBADF);
    struct statvfs st {};
    if (::fstatvfs(data->file.get(), &st) != 0) return fail_errno();
    return st;
}

FsResult<void> PassthroughFs::flush(std::uint64_t inode, std::uint64_t handle) {
    auto data = find_handle(inode, handle);
    if (!data) return fail(data.error());
    int fd = -1;
    {
        std::shared_lock lock((*data)->lock);
        // Closing a duplicate makes the host run its flush on close, which can report delayed
        // write errors, while the handle itself stays open. The result of close is checked because
        // that is where such an error appears.
        fd = ::dup((*data)->file.get());
    }
    if (fd < 0) return fail_errno();
    if (::close(fd) != 0) return fail_errno();
    return {};
}

FsResult<void> PassthroughFs::fsync(std::uint64_t inode, bool datasync, std::uint64_t handle) {
    auto data = find_handle(inode, handle);
    if (!data) return fail(data.error());
    int fd = -1;
    {
        std::shared_lock lock((*data)->lock);
        fd = (*data)->file.get();
    }
    if ((datasync ? ::fdatasync(fd) : ::fsync(fd)) != 0) return fail_errno();
    return {};
}

namespace {

// Picks the call by what open_inode_or_path() returned: a descriptor for files and directories, a
// path for links and special files. Both callbacks must return the same type.
template <typename WithFd, typename WithPath>
auto on_target(std::variant<base::Fd, std::string>& target, WithFd with_fd, WithPath with_path) {
    if (auto* fd = std::get_if<base::Fd>(&target)) return with_fd(fd->get());
    return with_path(std::get<std::string>(target).c_str());
}

// errno is read here, so nothing that may change it can stand between the system call and this
// one. With size 0 the host reports the length needed; otherwise the buffer shrinks to the bytes
// written, for instance from 256 to 20.
FsResult<XattrReply> xattr_answer(ssize_t n, std::uint32_t size, std::vector<std::uint8_t>& buffer) {
    if (n < 0) return fail_errno();
    if (size == 0) return XattrReply(static_cast<std::uint32_t>(n));
    buffer.resize(static_cast<std::size_t>(n));
    return XattrReply(std::move(buffer));
}

}  // namespace

FsResult<XattrReply> PassthroughFs::getxattr(std::uint64_t inode, std::string_view name, std::uint32_t size) {
    if (!cfg_.xattr_enabled) return fail(ENOSYS);
    if (inode == INIT_INODE) return fail(ENODATA);
    auto target = open_inode_or_path(inode);
    if (!target) return fail(target.error());
    const std::string key(name);
    std::vector<std::uint8_t> buffer(size);
    const ssize_t n = on_target(
        *target, [&](int fd) { return ::fgetxattr(fd, key.c_str(), buffer.data(), size); },
        [&](const char* path) { return ::getxattr(path, key.c_str(), buffer.data(), size); });
    return xattr_answer(n, size, buffer);
}

FsResult<XattrReply> PassthroughFs::listxattr(std::uint64_t inode, std::uint32_t size) {
    if (!cfg_.xattr_enabled) return fail(ENOSYS);
    auto target = open_inode_or_path(inode);
    if (!target) return fail(target.error());
    std::vector<std::uint8_t> buffer(size);
    const ssize_t n = on_target(
        *target, [&](int fd) { return ::flistxattr(fd, reinterpret_cast<char*>(buffer.data()), size); },
        [&](const char* path) { return ::listxattr(path, reinterpret_cast<char*>(buffer.data()), size); });
    return xattr_answer(n, size, buffer);
}

FsResult<void> PassthroughFs::setxattr(std::uint64_t inode, std::string_view name,
                                       std::span<const std::uint8_t> value, std::uint32_t flags) {
    if (!cfg_.xattr_enabled) return fail(ENOSYS);
    if (refused_xattr(name)) return fail(EPERM);
    auto target = open_inode_or_path(inode);
    if (!target) return fail(target.error());
    const std::string key(name);
    const int done = on_target(
        *target, [&](int fd) { return ::fsetxattr(fd, key.c_str(), value.data(), value.size(), flags); },
        [&](const char* path) { return ::setxattr(path, key.c_str(), value.data(), value.size(), flags); });
    if (done != 0) return fail_errno();
    return {};
}

FsResult<void> PassthroughFs::removexattr(std::uint64_t inode, std::string_view name) {
    if (!cfg_.xattr_enabled) return fail(ENOSYS);
    auto target = open_inode_or_path(inode);
    if (!target) return fail(target.error());
    const std::string key(name);
    const int done = on_target(
        *target, [&](int fd) { return ::fremovexattr(fd, key.c_str()); },
        [&](const char* path) { return ::removexattr(path, key.c_str()); });
    if (done != 0) return fail_errno();
    return {};
}

// Reads one batch of host entries from offset and passes them to sink until they run out, the
// reply is full or sink fails. An entry's own offset is the position after it, so the guest
// continues from the last one it received, and entries read here but not taken are read again.
FsResult<void> PassthroughFs::do_readdir(std::uint64_t inode, std::uint64_t handle, std::uint32_t size,
                                         std::uint64_t offset, const DirEntrySink& sink, bool plus) {
    if (size == 0) return {};
    auto data = find_handle(inode, handle);
    if (!data) return fail(data.error());
    std::vector<std::uint8_t> buffer(size, 0);
    long n = 0;
    {
        // Seek and read have to happen under one exclusive lock: another listing of the same
        // handle could otherwise move the position in between.
        std::unique_lock lock((*data)->lock);
        const int fd = (*data)->file.get();
        if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail_errno();
        n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
        if (n < 0) return fail_errno();
    }
    std::size_t at = 0;
    // A record holds the inode number at byte 0, the next position at 8, its length at 16, the
    // type at 18 and the name from 19 on. The numbers are copied out with memcpy, as the byte
    // buffer cannot be read through wider types.
    while (at + 19 < static_cast<std::size_t>(n)) {
        std::uint64_t ino = 0;
        std::int64_t off = 0;
        std::uint16_t reclen = 0;
        std::memcpy(&ino, buffer.data() + at, 8);
        std::memcpy(&off, buffer.data() + at + 8, 8);
        std::memcpy(&reclen, buffer.data() + at + 16, 2);
        const std::uint8_t type = buffer[at + 18];
        if (reclen == 0 || at + reclen > static_cast<std::size_t>(n)) break;
        const auto* name_start = buffer.data() + at + 19;
        const std::size_t name_room = reclen - 19;
        // Records are padded, so the name's length comes from its NUL: a record of 24 bytes leaves
        // 5 for the name, and "ab" takes 2 of them.
        const std::size_t name_length = ::strnlen(reinterpret_cast<const char*>(name_start), name_room);
        at += reclen;
        const std::string_view name(reinterpret_cast<const char*>(name_start), name_length);
        if (name == "." || name == "..") continue;
        const DirEntry entry{static_cast<std::uint64_t>(ino), static_cast<std::uint64_t>(off), type,
                             std::span<const std::uint8_t>(name_start, name_length)};
        IoResult<std::size_t> added = 0;
        if (plus) {
            // A plus listing hands the guest an entry that it has to forget later, so the lookup
            // adds one reference per name.
            auto looked_up = do_lookup(inode, name);
            if (!looked_up) return fail(looked_up.error());
            added = sink(entry, &*looked_up);
            // An entry left out of the reply never reaches the guest, which will never forget it.
            if (!added || *added == 0) {
                std::unique_lock lock(inodes_lock_);
                forget_one(looked_up->inode, 1);
            }
        } else {
            added = sink(entry, nullptr);
        }
        if (!added) return fail(added.error().kind == IoError::Kind::Os ? added.error().os_error : EIO);
        if (*added == 0) break;
    }
    return {};
}

FsResult<void> PassthroughFs::readdir(std::uint64_t inode, std::uint64_t handle, std::uint32_t size,
                                      std::uint64_t offset, const DirEntrySink& sink) {
    return do_readdir(inode, handle, size, offset, sink, false);
}

FsResult<void> PassthroughFs::readdirplus(std::uint64_t inode, std::uint64_t handle, std::uint32_t size,
                                          std::uint64_t offset, const DirEntrySink& sink) {
    return do_readdir(inode, handle, size, offset, sink, true);
}

FsResult<void> PassthroughFs::access(const RequestContext& context, std::uint64_t inode, std::uint32_t mask) {
    auto data = find_inode(inode);
    if (!data) return fail(EBADF);
    struct stat st {};
    if (::fstatat(data->file.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
    // A mask without these bits asks whether the file exists, which the stat above has answered.
    if ((mask & (R_OK | W_OK | X_OK)) == 0) return {};
    const bool owner = st.st_uid == context.uid;
    const bool group = st.st_gid == context.gid;
    // The owner's or group's bit counts when the caller matches. With mode 0640, a caller who
    // shares just the file's group may read through 040 but not write, since neither 020 nor 002
    // is set.
    auto allowed = [&](mode_t user_bit, mode_t group_bit, mode_t other_bit) {
        return (owner && (st.st_mode & user_bit) != 0) || (group && (st.st_mode & group_bit) != 0) ||
               (st.st_mode & other_bit) != 0;
    };
    if ((mask & R_OK) != 0 && context.uid != 0 && !allowed(S_IRUSR, S_IRGRP, S_IROTH)) return fail(EACCES);
    if ((mask & W_OK) != 0 && context.uid != 0 && !allowed(S_IWUSR, S_IWGRP, S_IWOTH)) return fail(EACCES);
    if ((mask & X_OK) != 0) {
        // User 0 passes read and write without a look at the mode, but may execute only if some
        // execute bit is set: 0644 is refused, 0744 is allowed.
        if (context.uid == 0 ? (st.st_mode & 0111) == 0 : !allowed(S_IXUSR, S_IXGRP, S_IXOTH))
            return fail(EACCES);
    }
    return {};
}

FsResult<std::uint64_t> PassthroughFs::lseek(std::uint64_t inode, std::uint64_t handle, std::uint64_t offset,
                                             std::uint32_t whence) {
    auto data = find_handle(inode, handle);
    if (!data) return fail(data.error());
    int fd = -1;
    {
        std::shared_lock lock((*data)->lock);
        fd = (*data)->file.get();
    }
    const off_t result = ::lseek(fd, static_cast<off_t>(offset), static_cast<int>(whence));
    if (result < 0) return fail_errno();
    return static_cast<std::uint64_t>(result);
}

FsResult<void> PassthroughFs::fallocate(std::uint64_t inode, std::uint64_t handle, std::uint32_t mode,
                                        std::uint64_t offset, std::uint64_t length) {
    auto data = find_handle(inode, handle);
    if (!data) return fail(data.error());
    int fd = -1;
    {
        std::shared_lock lock((*data)->lock);
        fd = (*data)->file.get();
    }
    // Punching a hole or collapsing a range only gives back; inserting a range moves the end.
    if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE)) == 0) {
        // The end counts even with FALLOC_FL_KEEP_SIZE, because blocks allocated past the file's
        // end take space as well.
        std::uint64_t end = saturating_add(offset, length);
        if ((mode & FALLOC_FL_INSERT_RANGE) != 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) return fail_errno();
            // Inserting shifts the tail: a file of 8192 bytes with 4096 inserted ends at 12288,
            // wherever the offset lies.
            end = saturating_add(static_cast<std::uint64_t>(st.st_size), length);
        }
        if (auto charged = charge_growth(fd, end); !charged) return fail(charged.error());
    }
    if (::fallocate(fd, static_cast<int>(mode), static_cast<off_t>(offset), static_cast<off_t>(length)) != 0)
        return fail_errno();
    return {};
}

FsResult<std::size_t> PassthroughFs::copy_file_range(std::uint64_t inode_in, std::uint64_t handle_in,
                                                     std::uint64_t offset_in, std::uint64_t inode_out,
                                                     std::uint64_t handle_out, std::uint64_t offset_out,
                                                     std::uint64_t length, std::uint64_t flags) {
    // The system call takes 32-bit flags; a larger value would lose its upper bits in the cast
    // below and pass unnoticed.
    if (flags > 0xffffffffULL) return fail(EINVAL);
    auto in = find_handle(inode_in, handle_in);
    if (!in) return fail(in.error());
    auto out = find_handle(inode_out, handle_out);
    if (!out) return fail(out.error());
    // Charged for the full length asked for, although the copy may turn out shorter; the excess
    // goes away at the next recount.
    if (auto charged = charge_growth((*out)->file.get(), saturating_add(offset_out, length)); !charged)
        return fail(charged.error());
    loff_t from = static_cast<loff_t>(offset_in);
    loff_t to = static_cast<loff_t>(offset_out);
    // Passing pointers to local offsets keeps both file positions where they are; the kernel
    // advances the locals, which are then dropped.
    const ssize_t n = ::copy_file_range((*in)->file.get(), &from, (*out)->file.get(), &to,
                                        static_cast<std::size_t>(length), static_cast<unsigned>(flags));
    if (n < 0) return fail_errno();
    return static_cast<std::size_t>(n);
}

}  // namespace devices::virtio::fs

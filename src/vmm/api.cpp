// The context table and every zerp_* configuration call.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "devices/virtio/fs/linux/passthrough.hpp"
#include "vmm/context.hpp"
#include "vmm/internal.hpp"
#include "vmm/zerp.h"
#include "vmm_base/logging.hpp"

// POSIX leaves this declaration to the program. It is read when zerp_set_exec gets no environment
// of its own.
extern char** environ;

namespace vmm {
namespace {

// Passed as the first argument of every log call in this file.
constexpr std::string_view kTarget = "zerp";
// Bounds the scan of a caller's array in case its NULL terminator is far away. Indices 0 to 4095
// are read; later entries are left out without an error.
constexpr std::size_t kMaxExecEntries = 4096;
// The largest int32_t. Ids go back to callers as int32_t with negative values kept for errors, so
// the last id handed out is 2147483646.
constexpr std::uint32_t kExhaustedId = 2147483647;

// Guards the map and, through with_context, the contents of the contexts stored in it.
std::mutex table_mutex;
std::map<std::uint32_t, ZerpContext> table;  // guarded by table_mutex
// Only counts up, so the id of a released context is not given out again. The first id is 0, which
// means callers must treat only negative results as failures.
std::atomic<std::uint32_t> next_context_id{0};

// For states the process cannot continue from: writes the message to standard error and aborts,
// without unwinding or returning to the caller.
[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// Runs `change` on the context under the table lock; -2 when there is none.
template <typename F>
std::int32_t with_context(std::int32_t ctx, F change) {
    // Must come before the cast below, which would turn -1 into the key 4294967295.
    if (ctx < 0) return -ENOENT;
    // The lock is held until `change` has returned. `change` must therefore not call anything that
    // locks table_mutex again, such as context_snapshot, because std::mutex is not recursive.
    std::lock_guard lock(table_mutex);
    auto it = table.find(static_cast<std::uint32_t>(ctx));
    if (it == table.end()) return -ENOENT;
    // The callback's status becomes the result of the API call, so each callback returns 0 or a
    // negative errno value.
    return change(it->second);
}

// Adds the surrounding quotes but does not escape quotes inside the text. first_entry_with_quote
// finds the entries for which that matters.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return out;
}

// Reads a NULL-terminated array (at most 4096 entries) into quoted entries joined by one space.
std::expected<std::string, std::string> join_quoted(const char* const* entries) {
    std::string out;
    // The bound is tested before the entry is read. The array {"a", "b c", NULL} gives "a" "b c"
    // with the quotes included, and an array that starts with NULL gives an empty string.
    // `entries` itself must not be null.
    for (std::size_t i = 0; i < kMaxExecEntries && entries[i] != nullptr; ++i) {
        const std::string_view entry(entries[i]);
        // One bad entry fails the whole array, and the text joined so far is dropped.
        if (auto bad = utf8_error(entry)) return std::unexpected(*bad);
        if (i > 0) out.push_back(' ');
        out += quoted(entry);
    }
    return out;
}

// The whole process environment: " NAME=\"value\"" per variable, in the environment's order.
std::string process_environment_text() {
    std::string out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Only the first '=' separates name and value, so A=b=c becomes A="b=c" with the later '='
        // kept in the value.
        const auto eq = text.find('=');
        out.push_back(' ');
        // When there is no '=', eq is npos and substr yields the whole entry as the name; the
        // value is then written as an empty pair of quotes.
        out.append(text.substr(0, eq));
        out.push_back('=');
        out += quoted(eq == std::string_view::npos ? std::string_view{} : text.substr(eq + 1));
    }
    return out;
}

// The first of at most 4096 entries that holds a double quote.
std::optional<std::string> first_entry_with_quote(const char* const* entries) {
    // The null test lets callers pass an omitted argv straight through; the result is then
    // nullopt.
    for (std::size_t i = 0; entries != nullptr && i < kMaxExecEntries && entries[i] != nullptr; ++i) {
        if (std::string_view(entries[i]).find('"') != std::string_view::npos) return std::string(entries[i]);
    }
    return std::nullopt;
}

// An empty TMPDIR counts as unset, and both cases fall back to /tmp.
std::string temporary_directory() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? std::string(tmpdir) : std::string("/tmp");
}

// The guest's empty root: parents made as needed, the directory itself created fresh and private
// (never an existing one, which somebody else could have prepared).
std::expected<std::string, std::string> create_empty_root() {
    const std::filesystem::path parent = temporary_directory();
    std::error_code error;
    // A parent that already exists is not an error, so only a real failure to create it stops
    // here.
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(error.message());
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer. After
    // success `pattern` holds the real name, and the directory has mode 0700.
    std::string pattern = (parent / "zerp-empty-root-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(os_error_text(errno)));
    return pattern;
}

}  // namespace

// The page checks of a kernel bundle.
std::expected<void, KernelBundleError> check_kernel_bundle(const KernelBundle& bundle) {
    // sysconf returns -1 on failure; 4096 is then used so that the remainders below never divide
    // by zero.
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t page_size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
    // Zero needs its own test because it is a multiple of every page size. With 4096-byte pages
    // 0x2000 passes and 0x2800 is refused. For the guest address zero is allowed, since only its
    // alignment is checked.
    if (bundle.host_addr == 0 || bundle.host_addr % page_size != 0) {
        return std::unexpected(KernelBundleError::InvalidHostAddress);
    }
    if (bundle.guest_addr % page_size != 0) return std::unexpected(KernelBundleError::InvalidGuestAddress);
    return {};
}

// Returns nullopt for valid text, otherwise a message with the index of the sequence's first byte,
// even when a later byte of it is the bad one. Callers test the result as "is there an error", so
// a set optional means failure.
std::optional<std::string> utf8_error(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xe0) == 0xc0) {
            length = 2;
            code = byte & 0x1f;
        } else if ((byte & 0xf0) == 0xe0) {
            length = 3;
            code = byte & 0x0f;
        } else if ((byte & 0xf8) == 0xf0) {
            length = 4;
            code = byte & 0x07;
        }
        // A length of 0 means the byte cannot start a sequence, such as a stray continuation byte.
        // The size test comes before the loop so that a sequence cut off at the end is refused
        // without reading past the text.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xc0) == 0x80;
            // Each continuation byte adds six bits. For E2 82 AC the code goes from 0x2 to 0x82
            // and then to 0x20AC.
            code = (code << 6) | (next & 0x3f);
        }
        if (valid) {
            // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 that a
            // two-byte sequence needs. The next line also refuses surrogates and codes above
            // 0x10FFFF, such as F4 90 80 80, which decodes to 0x110000.
            const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
            valid = code >= minimum && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
        }
        if (!valid) return "invalid utf-8 sequence from index " + std::to_string(i);
        i += length;
    }
    return std::nullopt;
}

// Returns a copy made under the lock, so the caller can read it without locking and does not see
// later configuration calls. The context stays in the table.
std::optional<ZerpContext> context_snapshot(std::int32_t ctx) {
    if (ctx < 0) return std::nullopt;
    std::lock_guard lock(table_mutex);
    auto it = table.find(static_cast<std::uint32_t>(ctx));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Removes the context and passes it to the caller. Of two threads taking the same id only one gets
// it; the other sees nullopt.
std::optional<ZerpContext> take_context(std::int32_t ctx) {
    if (ctx < 0) return std::nullopt;
    std::lock_guard lock(table_mutex);
    auto node = table.extract(static_cast<std::uint32_t>(ctx));
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

// Lets go of this context's hold on the kernel mapping only. Directories on disk are left alone,
// unlike in discard_context.
void drop_context(ZerpContext& context) { context.resources.kernel_bundle.reset(); }

void discard_context(ZerpContext& context) {
    drop_context(context);
    for (const auto& fs : context.resources.fs_devices) {
        // Only directories marked when the entry was made are deleted, as
        // zerp_set_root_disk_remount does for its own empty root. Other shared directories belong
        // to the user and must survive.
        if (!fs.allow_root_removal) continue;
        // A directory that is already gone counts as removed. Any other failure is logged and the
        // loop goes on to the next device.
        if (const int error = devices::virtio::fs::remove_tree(fs.shared_dir); error != 0 && error != ENOENT)
            log_error(kTarget, "Failed to remove the empty root directory {}: {}", fs.shared_dir,
                      os_error_text(error));
    }
}

// Ties munmap to the last shared_ptr copy. The length is captured because munmap needs it and the
// pointer does not carry it; it must be the length that was mapped.
std::shared_ptr<const void> own_mapping(void* address, std::size_t length) {
    return std::shared_ptr<const void>(
        address, [length](const void* mapped) { ::munmap(const_cast<void*>(mapped), length); });
}

}  // namespace vmm

using namespace vmm;

// Returns the new id, counting from 0. fetch_add gives each concurrent call a different number, so
// the lock can be released between the check and the insertion without another call taking the
// same id.
extern "C" int32_t zerp_create_ctx(void) {
    const std::uint32_t id = next_context_id.fetch_add(1);
    if (id >= kExhaustedId) fatal("Context ID namespace exhausted");
    {
        std::lock_guard lock(table_mutex);
        if (!table.empty() && table.contains(id)) fatal("Context ID namespace exhausted");
    }
    std::lock_guard lock(table_mutex);
    table.emplace(id, ZerpContext{});
    return static_cast<int32_t>(id);
}

// Takes the context out first, so the directory removal runs without the table lock. A second
// release of the same id returns -ENOENT.
extern "C" int32_t zerp_release_ctx(int32_t ctx) {
    auto context = take_context(ctx);
    if (!context) return -ENOENT;
    discard_context(*context);
    return 0;
}

// Both values must be non-zero, and both are checked before either is stored, so a refused call
// leaves the earlier configuration intact.
extern "C" int32_t zerp_set_vm_config(int32_t ctx, uint8_t num_vcpus, uint32_t ram_mib) {
    return with_context(ctx, [&](ZerpContext& context) {
        if (num_vcpus == 0 || ram_mib == 0) return -EINVAL;
        context.resources.vcpu_count = num_vcpus;
        context.resources.mem_size_mib = ram_mib;
        return 0;
    });
}

// The path must be a non-null, NUL-terminated string; it is copied, so the caller may free it
// afterwards.
extern "C" int32_t zerp_set_console_output(int32_t ctx, const char* path) {
    const std::string_view text(path);
    if (utf8_error(text)) return -EINVAL;
    return with_context(ctx, [&](ZerpContext& context) {
        // Can be set once per context; a second call is refused and the first path stays.
        if (context.console_output) return -EINVAL;
        context.console_output = std::string(text);
        return 0;
    });
}

// Unlike the console output path, a later call replaces the name.
extern "C" int32_t zerp_set_kernel_console(int32_t ctx, const char* name) {
    const std::string_view text(name);
    if (utf8_error(text)) return -EINVAL;
    return with_context(ctx, [&](ZerpContext& context) {
        context.resources.kernel_console = std::string(text);
        return 0;
    });
}

extern "C" int32_t zerp_set_workdir(int32_t ctx, const char* path) {
    const std::string_view text(path);
    if (utf8_error(text)) return -EINVAL;
    return with_context(ctx, [&](ZerpContext& context) {
        context.workdir = std::string(text);
        return 0;
    });
}

// Everything is parsed into locals before the context is touched, so a failure leaves the previous
// exec settings whole. A null argv means no arguments and a null envp means the environment of
// this process, while an envp holding only NULL means an empty environment.
extern "C" int32_t zerp_set_exec(int32_t ctx, const char* exec_path, const char* const* argv,
                                 const char* const* envp) {
    const std::string_view path(exec_path);
    if (auto bad = utf8_error(path)) {
        log_debug(kTarget, "Error parsing exec_path: {}", *bad);
        return -EINVAL;
    }
    std::string args;
    if (argv != nullptr) {
        auto joined = join_quoted(argv);
        if (!joined) {
            log_debug(kTarget, "Error parsing args: {}", joined.error());
            return -EINVAL;
        }
        args = std::move(*joined);
    }
    std::string env;
    if (envp != nullptr) {
        auto joined = join_quoted(envp);
        if (!joined) {
            log_debug(kTarget, "Error parsing args: {}", joined.error());
            return -EINVAL;
        }
        env = std::move(*joined);
    } else {
        // The two sources give differently shaped text: an envp entry A=1 is quoted whole as
        // "A=1", while the inherited variable becomes A="1" with a space in front.
        env = process_environment_text();
    }
    // Arguments are searched before the environment and only the first hit is kept. The call still
    // succeeds; the entry is merely recorded in the context.
    auto with_quote = first_entry_with_quote(argv);
    if (!with_quote) with_quote = first_entry_with_quote(envp != nullptr ? envp : environ);
    return with_context(ctx, [&](ZerpContext& context) {
        context.exec_path = std::string(path);
        context.args = std::move(args);
        context.env = std::move(env);
        context.exec_entry_with_quote = std::move(with_quote);
        return 0;
    });
}

// Stores the path without opening the file, so a missing file is not noticed here.
extern "C" int32_t zerp_set_firmware(int32_t ctx, const char* path) {
    const std::string_view text(path);
    if (auto bad = utf8_error(text)) {
        log_error(kTarget, "Error parsing firmware_path: {}", *bad);
        return -EINVAL;
    }
    return with_context(ctx, [&](ZerpContext& context) {
        context.resources.firmware_path = std::string(text);
        return 0;
    });
}

// A Raw kernel is mapped into this process at once and kept as a bundle; for the other formats
// only the path, format and options are recorded. The Raw branch returns before initramfs_path and
// cmdline are looked at.
extern "C" int32_t zerp_set_kernel(int32_t ctx, const char* kernel_path, uint32_t kernel_format,
                                   const char* initramfs_path, const char* cmdline) {
    const std::string_view path(kernel_path);
    if (auto bad = utf8_error(path)) {
        log_error(kTarget, "Error parsing kernel_path: {}", *bad);
        return -EINVAL;
    }
    if (kernel_format == static_cast<std::uint32_t>(KernelFormat::Raw)) {
        const int fd = ::open(kernel_path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            log_error(kTarget, "Error opening external kernel: {}", os_error_text(errno));
            return -EINVAL;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            // errno is read before close, which may overwrite it.
            log_error(kTarget, "Error opening external kernel: {}", os_error_text(errno));
            ::close(fd);
            return -EINVAL;
        }
        const auto size = static_cast<std::uint64_t>(info.st_size);
        // Private and writable: the guest writes its own data pages in place, and those writes
        // must reach neither the file nor another mapping of it.
        void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        ::close(fd);  // the mapping stays
        // An empty file also ends here, because mmap refuses a length of 0.
        if (mapping == MAP_FAILED) {
            log_error(kTarget, "Can't load kernel into process map");
            return -EINVAL;
        }
        // From here own_mapping holds the mapping, so every later return unmaps it unless the
        // bundle was moved into the context. Load address and entry address are the same, so
        // execution begins at the first byte of the image.
        KernelBundle bundle{
            .host_addr = reinterpret_cast<std::uint64_t>(mapping),
            .guest_addr = kRawKernelGuestAddr,
            .entry_addr = kRawKernelGuestAddr,
            .size = size,
            .view = own_mapping(mapping, size),
        };
        // A replaced bundle's mapping goes with its last holder; a refused one goes here.
        return with_context(ctx, [&](ZerpContext& context) {
            if (!check_kernel_bundle(bundle)) return -EINVAL;
            context.resources.kernel_bundle = std::move(bundle);
            return 0;
        });
    }
    // Keeps the cast to KernelFormat below within the known formats.
    if (kernel_format > static_cast<std::uint32_t>(KernelFormat::ImageZstd)) return -EINVAL;

    ExternalKernel kernel;
    kernel.kernel_path = std::string(path);
    kernel.format = static_cast<KernelFormat>(kernel_format);
    if (initramfs_path != nullptr) {
        const std::string_view initramfs(initramfs_path);
        if (auto bad = utf8_error(initramfs)) {
            log_error(kTarget, "Error parsing initramfs path: {}", *bad);
            return -EINVAL;
        }
        struct stat info {};
        // The size is taken now and stored with the path, so the file should not change between
        // this call and its use.
        if (::stat(initramfs_path, &info) != 0) {
            log_error(kTarget, "Can't read initramfs metadata: {}", os_error_text(errno));
            return -EINVAL;
        }
        kernel.initramfs_path = std::string(initramfs);
        kernel.initramfs_size = static_cast<std::uint64_t>(info.st_size);
    }
    if (cmdline != nullptr) {
        const std::string_view text(cmdline);
        if (auto bad = utf8_error(text)) {
            log_error(kTarget, "Error parsing kernel cmdline: {}", *bad);
            return -EINVAL;
        }
        kernel.cmdline = std::string(text);
    }
    return with_context(ctx, [&](ZerpContext& context) {
        context.resources.external_kernel = std::move(kernel);
        return 0;
    });
}

// Makes a disk the guest's root by way of an empty shared directory. At least one disk must have
// been added with zerp_add_disk3 first, and no root file system may be configured, which also
// makes a second call fail.
extern "C" int32_t zerp_set_root_disk_remount(int32_t ctx, const char* device, const char* fstype,
                                              const char* options) {
    const std::string_view device_text(device);
    if (auto bad = utf8_error(device_text)) {
        log_error(kTarget, "Error parsing device path: {}", *bad);
        return -EINVAL;
    }
    std::optional<std::string> fstype_text;
    if (fstype != nullptr) {
        if (auto bad = utf8_error(fstype)) {
            log_error(kTarget, "Error parsing fstype: {}", *bad);
            return -EINVAL;
        }
        // "auto" is stored as no type at all, the same as passing null.
        if (std::string_view(fstype) != "auto") fstype_text = fstype;
    }
    std::optional<std::string> options_text;
    if (options != nullptr) {
        if (auto bad = utf8_error(options)) {
            log_error(kTarget, "Error parsing options: {}", *bad);
            return -EINVAL;
        }
        options_text = options;
    }
    return with_context(ctx, [&](ZerpContext& context) {
        for (const auto& fs : context.resources.fs_devices) {
            if (fs.fs_id == kRootFsTag) {
                log_error(kTarget, "Root filesystem already configured");
                return -EINVAL;
            }
        }
        if (context.block_configs.empty()) {
            log_error(kTarget, "No block devices configured");
            return -EINVAL;
        }
        // Made only after both checks have passed, so a refused call leaves no directory behind.
        auto root = create_empty_root();
        if (!root) {
            log_error(kTarget, "Failed to create empty root directory: {}", root.error());
            return -EINVAL;
        }
        // allow_root_removal is what lets discard_context delete this directory when the context
        // is released.
        context.resources.fs_devices.push_back(FsDeviceConfig{
            .fs_id = kRootFsTag,
            .shared_dir = std::move(*root),
            .shm_size = kRootFsShmSize,
            .allow_root_removal = true,
            .read_only = false,
            .byte_budget = kRootFsByteBudget,
        });
        context.block_root_device = std::string(device_text);
        context.block_root_fstype = std::move(fstype_text);
        context.block_root_options = std::move(options_text);
        return 0;
    });
}

// Appends a disk, so the order of calls is the order of the devices. Block ids are not compared
// with earlier ones.
extern "C" int32_t zerp_add_disk3(int32_t ctx, const char* block_id, const char* disk_path,
                                  uint32_t disk_format, bool read_only, bool direct_io, uint32_t sync_mode) {
    const std::string_view path(disk_path);
    const std::string_view id(block_id);
    if (utf8_error(path) || utf8_error(id)) return -EINVAL;
    // The limit also makes the narrowing to uint8_t below lossless; without it 256 would be stored
    // as 0.
    if (disk_format > 2 || sync_mode > 2) return -EINVAL;
    return with_context(ctx, [&](ZerpContext& context) {
        context.block_configs.push_back(BlockDeviceConfig{
            .block_id = std::string(id),
            .disk_path = std::string(path),
            .disk_format = static_cast<std::uint8_t>(disk_format),
            .read_only = read_only,
            .direct_io = direct_io,
            .sync_mode = static_cast<std::uint8_t>(sync_mode),
            .cache_type = 1,
        });
        return 0;
    });
}

// Has to come before zerp_add_vsock, which accepts only a context in the Disabled mode.
extern "C" int32_t zerp_disable_implicit_vsock(int32_t ctx) {
    return with_context(ctx, [](ZerpContext& context) {
        context.vsock_mode = VsockMode::Disabled;
        return 0;
    });
}

extern "C" int32_t zerp_add_vsock(int32_t ctx, uint32_t tsi_features) {
    // Leaves the values 0 to 3, the combinations of the two lowest bits.
    if (tsi_features > 3) return -EINVAL;
    return with_context(ctx, [&](ZerpContext& context) {
        // After a successful call the mode is Explicit, so adding a second vsock also returns
        // -EEXIST.
        if (context.vsock_mode != VsockMode::Disabled) return -EEXIST;
        context.vsock_mode = VsockMode::Explicit;
        context.tsi_features = tsi_features;
        return 0;
    });
}

extern "C" int32_t zerp_add_vsock_port2(int32_t ctx, uint32_t port, const char* path, bool listen) {
    const std::string_view text(path);
    if (utf8_error(text)) return -EINVAL;
    if (listen) {
        struct stat info {};
        // lstat does not follow symbolic links, so even a dangling link counts as an existing
        // path. Only ENOENT lets a listening entry through; another error, such as a denied
        // directory, gives -EINVAL.
        if (::lstat(path, &info) == 0) return -EEXIST;
        if (errno != ENOENT) return -EINVAL;
    }
    return with_context(ctx, [&](ZerpContext& context) {
        if (context.vsock_mode == VsockMode::Disabled) return -ENODEV;
        // The map is made with the first port. Adding the same port again replaces its entry.
        if (!context.port_map) context.port_map.emplace();
        (*context.port_map)[port] = VsockPortEntry{.path = std::string(text), .listen = listen};
        return 0;
    });
}

// Gives no descriptor for any context: -EINVAL for a known id, -ENOENT for an unknown one.
extern "C" int32_t zerp_get_shutdown_eventfd(int32_t ctx) {
    return with_context(ctx, [](ZerpContext&) { return -EINVAL; });
}

// Needs no context and does not take the table lock.
extern "C" int32_t zerp_init_log(int target_fd, uint32_t level, uint32_t style, uint32_t options) {
    return vmm::init_log(target_fd, level, style, options);
}

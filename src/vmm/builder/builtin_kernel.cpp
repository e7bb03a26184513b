/*
 * Hands out private copy-on-write views of the kernel image built into the program and finds the
 * file that holds those bytes. A request goes from builtin_kernel_bundle to image_source, which
 * chooses once per process between the program file, located through /proc/self/maps, and a sealed
 * memfd copy; map_view then maps the chosen descriptor. Both choices sit in function-local
 * statics, so their descriptors stay open as long as the process runs, and a failure is remembered
 * just like a success. file_view_of runs the same lookup for bytes of the caller's choice but
 * keeps nothing: it opens, maps and closes on each call.
 */
#include "vmm/builder/builtin_kernel.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "images/embedded_assets.hpp"
#include "images/guest_kernel_layout.hpp"

namespace vmm::builder {
namespace {

// A descriptor and an offset from which a view of the image is mapped.
struct ImageSource {
    int fd = -1;
    std::uint64_t offset = 0;
    // The errno of a failure, which goes with a negative `fd`. It is stored because the source may
    // be cached and read long after errno itself has changed.
    int error = 0;
};

// Reads errno, so it has to run before any other call that could change it.
ImageSource failed_source() { return {.error = errno}; }

// Copies the image into a memfd, seals it against change, and gives the program's own pages of
// the image back to the kernel (they are clean file pages: nothing is lost).
ImageSource make_image_copy() {
    const auto image = tavrok::images::builtin_kernel_image();
    // Without MFD_ALLOW_SEALING the kernel would refuse the F_ADD_SEALS below.
    const int fd = ::memfd_create("tavrok-guest-kernel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return failed_source();
    auto fail = [fd] {
        // errno is taken before close, which may overwrite it.
        const int error = errno;
        ::close(fd);
        return ImageSource{.error = error};
    };
    if (::ftruncate(fd, static_cast<off_t>(image.size())) != 0) return fail();
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = ::pwrite(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure too, since repeating it could loop forever.
        if (n <= 0) return fail();
        done += static_cast<std::size_t>(n);
    }
    // The seals go on after the last write, as F_SEAL_WRITE would make pwrite fail. They still
    // permit map_view's writable mapping, because that one is private and never writes to the
    // memfd. F_SEAL_SEAL fixes the set of seals.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return fail();
    const long page = ::sysconf(_SC_PAGESIZE);
    // madvise needs a page-aligned start. The length is rounded down to whole pages so that a last
    // page shared with other data, whose changes would be lost, is left alone: with 4096-byte
    // pages, an image of 10000 bytes gives back 8192.
    if (page > 0 && reinterpret_cast<std::uintptr_t>(image.data()) % static_cast<std::uintptr_t>(page) == 0) {
        ::madvise(image.data(), image.size() - image.size() % static_cast<std::size_t>(page), MADV_DONTNEED);
    }
    return {.fd = fd};
}

// The static is initialised once, even with several threads calling, so all views of the copy
// share one descriptor. A failed copy is not tried again.
const ImageSource& image_copy() {
    static const ImageSource copy = make_image_copy();
    return copy;
}

// Reads until the end because procfs hands the text out in pieces. If the file cannot be opened
// the text is empty, and file_backing_of finds no mapping in it.
std::string read_maps() {
    std::string text;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

bool page_aligned(std::uint64_t value) {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 && value % static_cast<std::uint64_t>(page) == 0;
}

// The program file behind `bytes`, opened and checked, with the offset of their first byte.
ImageSource backing_source(std::span<const std::byte> bytes) {
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
    // Whole pages are required at both ends: mmap works in pages, so a view of anything else would
    // also show neighbouring bytes.
    if (bytes.empty() || !page_aligned(start) || !page_aligned(bytes.size())) {
        // errno is set by hand because failed_source takes its error from there.
        errno = EINVAL;
        return failed_source();
    }
    const std::string maps = read_maps();
    const auto first = file_backing_of(maps, start);
    // Looks up the last byte, not the one after it, which may belong to another mapping. For
    // 0x2000 bytes at 0x10000 that is 0x11fff, and its file offset must be the first byte's plus
    // 0x1fff.
    const auto last = file_backing_of(maps, start + bytes.size() - 1);
    // Both ends in one file, at the same distance there as here: the bytes lie in it unbroken.
    if (!first || !last || last->device != first->device || last->inode != first->inode ||
        last->offset != first->offset + bytes.size() - 1 || !page_aligned(first->offset)) {
        errno = ENOENT;
        return failed_source();
    }
    // From here on the caller owns the descriptor: image_source keeps it, file_view_of closes it.
    const int fd = open_backing_file(*first, bytes.size());
    if (fd < 0) return failed_source();
    return {.fd = fd, .offset = first->offset};
}

// The image's source for every view of this process: the program file when it holds the image,
// else the process's own copy.
const ImageSource& image_source() {
    // Whatever rules out the program file, its errno is dropped and the copy is used, so the error
    // a caller sees is the copy's.
    static const ImageSource source = [] {
#ifndef TAVROK_BUILTIN_KERNEL_PER_PROCESS_COPY  // a benchmark's reference build
        if (ImageSource shared = backing_source(tavrok::images::builtin_kernel_image()); shared.fd >= 0)
            return shared;
#endif
        return image_copy();
    }();
    return source;
}

std::uint64_t map_view(const ImageSource& source, std::uint64_t length) {
    // PROT_WRITE works on a read-only descriptor because the mapping is private: a written page
    // becomes this view's own and the file keeps its content.
    void* view = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, source.fd,
                        static_cast<off_t>(source.offset));
    if (view == MAP_FAILED) return 0;
    return reinterpret_cast<std::uint64_t>(view);
}

bool parse_hex(std::string_view text, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole text must be digits. An empty text fails, and so does "0x10", where parsing stops
    // at the "x".
    return error == std::errc() && end == text.data() + text.size();
}

// Splits off the next field separated by blanks.
std::string_view next_field(std::string_view& rest) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    // When no blank follows, `end` is npos and the field is all that remains. From "r-xp 00001000"
    // the field is "r-xp", and `rest` keeps " 00001000" for the next call.
    const auto field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
}

}  // namespace

// Goes to image_copy directly, so the copy is made even when the views come from the program file.
// The descriptor is the cached one: closing it would break later views of the copy.
int builtin_kernel_memfd() { return image_copy().fd; }

std::uint64_t builtin_kernel_bundle(std::uint64_t* load_address, std::uint64_t* entry_address,
                                    std::uint64_t* size) {
    // The outputs are written before the view is attempted, so they are set even when the result
    // is 0.
    if (load_address != nullptr) *load_address = tavrok::images::kGuestKernelLoadAddress;
    if (entry_address != nullptr) *entry_address = tavrok::images::kGuestKernelEntryAddress;
    if (size != nullptr) *size = tavrok::images::kGuestKernelSize;
    const ImageSource& source = image_source();
    if (source.fd < 0) {
        // The failure may date from an earlier call, so errno is restored from the cached source.
        errno = source.error;
        return 0;
    }
    return map_view(source, tavrok::images::kGuestKernelSize);
}

// Goes through the text line by line and lets the line whose range holds the address decide. Lines
// that do not parse are skipped, so one odd line does not end the search.
std::optional<FileBacking> file_backing_of(std::string_view maps, std::uintptr_t address) {
    while (!maps.empty()) {
        const auto newline = maps.find('\n');
        std::string_view rest = maps.substr(0, newline);
        // A last line without a newline empties `maps`, which ends the loop.
        maps.remove_prefix(newline == std::string_view::npos ? maps.size() : newline + 1);

        // start-end perms offset major:minor inode [path]
        const auto range = next_field(rest);
        next_field(rest);  // permissions
        const auto offset_text = next_field(rest);
        const auto device_text = next_field(rest);
        const auto inode_text = next_field(rest);
        const auto dash = range.find('-');
        const auto colon = device_text.find(':');
        std::uint64_t start = 0, end = 0, offset = 0, major = 0, minor = 0, inode = 0;
        if (dash == std::string_view::npos || colon == std::string_view::npos ||
            !parse_hex(range.substr(0, dash), start) || !parse_hex(range.substr(dash + 1), end) ||
            !parse_hex(offset_text, offset) || !parse_hex(device_text.substr(0, colon), major) ||
            !parse_hex(device_text.substr(colon + 1), minor)) {
            continue;
        }
        // The inode is written in decimal, unlike the other numbers of the line, so parse_hex
        // would misread it.
        const auto [inode_end, inode_error] =
            std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode);
        if (inode_error != std::errc() || inode_end != inode_text.data() + inode_text.size()) continue;
        // The end of a range is exclusive: in 10000-12000, address 0x11fff lies inside and 0x12000
        // does not.
        if (address < start || address >= end) continue;
        // Anonymous memory, the heap, the stack and the vDSO have no inode.
        const auto path_begin = rest.find_first_not_of(' ');
        // The search stops here because mappings do not overlap: no later line can hold the
        // address.
        if (inode == 0 || path_begin == std::string_view::npos || rest[path_begin] != '/')
            return std::nullopt;
        // The path is the whole rest of the line, so blanks inside it survive. For a mapping at
        // 0x10000 with file offset 0x3000, address 0x10800 gives offset 0x3000 + 0x800 = 0x3800.
        // makedev builds the number that open_backing_file compares with st_dev.
        return FileBacking{.path = std::string(rest.substr(path_begin)),
                           .device = static_cast<std::uint64_t>(::makedev(major, minor)),
                           .inode = inode,
                           .offset = offset + (address - start)};
    }
    return std::nullopt;
}

int open_backing_file(const FileBacking& backing, std::uint64_t length) {
    // The program's own file first: it stays reachable there even once its path names another
    // file or none.
    for (const std::string& path : {std::string("/proc/self/exe"), backing.path}) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat status {};
        // Both numbers are compared because an inode number is unique only within its device.
        if (::fstat(fd, &status) != 0 || static_cast<std::uint64_t>(status.st_dev) != backing.device ||
            static_cast<std::uint64_t>(status.st_ino) != backing.inode || !S_ISREG(status.st_mode)) {
            ::close(fd);
            continue;
        }
        // The offset is checked first so that the subtraction cannot wrap. With a file of 0x5000
        // bytes and offset 0x3000, a length of 0x2000 just fits.
        if (backing.offset > static_cast<std::uint64_t>(status.st_size) ||
            static_cast<std::uint64_t>(status.st_size) - backing.offset < length) {
            ::close(fd);
            // Set after close, which could change errno. The search ends here, since this is the
            // right file and it is too short.
            errno = ENODATA;
            return -1;
        }
        return fd;
    }
    // Also the result when neither path could be opened.
    errno = ESTALE;
    return -1;
}

std::uint64_t file_view_of(std::span<const std::byte> bytes) {
    const ImageSource source = backing_source(bytes);
    if (source.fd < 0) {
        errno = source.error;
        return 0;
    }
    const std::uint64_t view = map_view(source, bytes.size());
    // The mapping stays valid once the descriptor is closed. map_view's errno is carried past
    // close so that the caller sees why a view failed.
    const int error = errno;
    ::close(source.fd);
    errno = error;
    return view;
}

}  // namespace vmm::builder

// The built-in kernel: its layout, and one private copy-on-write view per VM.

#include "vmm/builder/builtin_kernel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include "images/embedded_assets.hpp"
#include "images/guest_kernel_layout.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vmm::builder {
namespace {

// The three output pointers may be null independently of the mapping itself. The first call has
// nowhere to report the size, so its view is unmapped at the end with the size from the second
// call.
TEST(BuiltinKernelTest, LayoutThroughTheOptionalPointers) {
    const std::uint64_t bare = builtin_kernel_bundle(nullptr, nullptr, nullptr);
    ASSERT_NE(bare, 0u);
    // The view has to start on a page boundary, which munmap below also demands of the address it
    // is given.
    EXPECT_EQ(bare % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
    std::uint64_t load = 0, entry = 0, size = 0;
    const std::uint64_t view = builtin_kernel_bundle(&load, &entry, &size);
    ASSERT_NE(view, 0u);
    EXPECT_EQ(load, tavrok::images::kGuestKernelLoadAddress);
    EXPECT_EQ(entry, tavrok::images::kGuestKernelEntryAddress);
    EXPECT_EQ(size, tavrok::images::kGuestKernelSize);
    EXPECT_EQ(size, tavrok::images::builtin_kernel_image().size());
    ::munmap(reinterpret_cast<void*>(bare), size);
    ::munmap(reinterpret_cast<void*>(view), size);
}

// Two views are taken from separate calls, one is changed at both ends, and the other, the image
// and a later view are checked for the old bytes. A failed call returns 0, which the casts turn
// into the null pointers tested here.
TEST(BuiltinKernelTest, EachVmWritesItsOwnView) {
    std::uint64_t size = 0;
    auto* first = reinterpret_cast<std::uint8_t*>(builtin_kernel_bundle(nullptr, nullptr, &size));
    auto* second = reinterpret_cast<std::uint8_t*>(builtin_kernel_bundle(nullptr, nullptr, nullptr));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first, second);
    const auto image = tavrok::images::builtin_kernel_image();
    // The old values are saved before the write. XOR with 0xff flips all eight bits, so the
    // changed byte differs from the saved one whatever the image holds, even if it is zero.
    const std::uint8_t original_first = first[0];
    const std::uint8_t original_last = first[size - 1];
    EXPECT_EQ(std::memcmp(first, image.data(), size), 0);

    // The guest writes its data pages in place.
    first[0] = static_cast<std::uint8_t>(original_first ^ 0xff);
    // The last byte lies in the view's final page, so copy-on-write is checked at both ends of the
    // mapping and not just in its first page.
    first[size - 1] = static_cast<std::uint8_t>(original_last ^ 0xff);
    EXPECT_EQ(second[0], original_first);
    EXPECT_EQ(second[size - 1], original_last);
    EXPECT_EQ(static_cast<std::uint8_t>(image[0]), original_first);
    // A view made after the write starts from the image again.
    auto* third = reinterpret_cast<std::uint8_t*>(builtin_kernel_bundle(nullptr, nullptr, nullptr));
    EXPECT_EQ(third[0], original_first);
    for (auto* view : {first, second, third}) ::munmap(view, size);
}

// The descriptor belongs to the process and later calls return it again, so the test must not
// close it.
TEST(BuiltinKernelTest, TheSharedCopyIsSealed) {
    const int fd = builtin_kernel_memfd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(builtin_kernel_memfd(), fd);  // one copy per process
    const char byte = 'x';
    // EPERM is what a write seal gives. A descriptor merely opened read-only would fail with EBADF
    // instead, so the errno check tells the two apart.
    EXPECT_EQ(::pwrite(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    // The seal also rules out a shared writable mapping, which would otherwise be a way to change
    // the copy under the views taken from it. Private writable mappings remain possible.
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
}

// A compile-time constant, because alignas and the array sizes below need one; sysconf gives its
// answer only at run time.
constexpr std::size_t kPage = 4096;

// Two pages of this program's initialised data, which the program file holds, and a page of its
// zero-filled data, which no file holds.
constexpr std::array<std::uint8_t, 2 * kPage> pattern_pages() {
    std::array<std::uint8_t, 2 * kPage> pages{};
    // The value wraps at 256: index 0 gives 1, index 36 gives 253 and index 37 gives 260, stored
    // as 4. The function is constexpr so that the array below can be initialised at compile time
    // and its bytes stored in the program file.
    for (std::size_t i = 0; i < pages.size(); ++i) pages[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return pages;
}
// Page alignment matters because file_view_of refuses bytes that start inside a page. The array is
// not const, since a test below changes it to make memory and file differ.
alignas(kPage) std::array<std::uint8_t, 2 * kPage> file_backed_pages = pattern_pages();
alignas(kPage) std::array<std::uint8_t, kPage> zero_filled_pages{};

std::span<const std::byte> bytes_of(const auto& pages) { return std::as_bytes(std::span(pages)); }

// The text is a snapshot, so it must be read after the mapping under test has been made.
std::string self_maps() { return tavrok::test_support::read_file("/proc/self/maps"); }

// The parser gets fixed text in place of the live maps, so addresses, devices and inodes are known
// in advance. The unparsable line and the last line's missing newline must not disturb the
// lookups.
TEST(BuiltinKernelFileTest, FileBackingOfAMapsLine) {
    const std::string maps =
        "55d0c0000000-55d0c0002000 r--p 00000000 fd:01 1311 /usr/bin/tavrok\n"
        "55d0c0002000-55d0c0005000 rw-p 0000a000 fd:01 1311 /usr/bin/tavrok\n"
        "55d0c0005000-55d0c0006000 rw-p 00000000 00:00 0 \n"
        "7f0000000000-7f0000001000 r-xp 00003000 103:02 42 /opt/my tools/lib thing.so (deleted)\n"
        "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n"
        "garbage line without fields\n"
        "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]";
    struct Case {
        std::uintptr_t address;
        bool backed;
        std::string path;
        std::uint64_t device;
        std::uint64_t inode;
        std::uint64_t offset;
    };
    // Device numbers are hexadecimal in the text and inodes decimal, so 103:02 becomes
    // makedev(0x103, 2). For 0x55d0c0003010 the distance into its mapping is 0x1010, and adding
    // the mapping's offset 0xa000 gives 0xb010. Spaces and the deleted suffix stay part of the
    // path.
    const Case cases[] = {
        {0x55d0c0000000, true, "/usr/bin/tavrok", ::makedev(0xfd, 1), 1311, 0},
        {0x55d0c0001fff, true, "/usr/bin/tavrok", ::makedev(0xfd, 1), 1311, 0x1fff},
        // The offset is the mapping's own plus the distance into it.
        {0x55d0c0003010, true, "/usr/bin/tavrok", ::makedev(0xfd, 1), 1311, 0xb010},
        // End addresses are exclusive: the next line's anonymous page.
        {0x55d0c0005000, false, "", 0, 0, 0},
        {0x7f0000000800, true, "/opt/my tools/lib thing.so (deleted)", ::makedev(0x103, 2), 42, 0x3800},
        {0x7ffd00000010, false, "", 0, 0, 0},
        {0x10000, false, "", 0, 0, 0},
        {0xffffffffff600000, false, "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto backing = file_backing_of(maps, c.address);
        // This stops the test on a mismatch, since the lines below dereference the result.
        ASSERT_EQ(backing.has_value(), c.backed);
        if (!c.backed) continue;
        EXPECT_EQ(backing->path, c.path);
        EXPECT_EQ(backing->device, c.device);
        EXPECT_EQ(backing->inode, c.inode);
        EXPECT_EQ(backing->offset, c.offset);
    }
}

// Both files exist at the same time in one directory, so they have different inodes, and the
// identity cases can vary one field at a time.
TEST(BuiltinKernelFileTest, TheBackingFileMustBeTheSameFileAndLongEnough) {
    tavrok::test_support::TempDir dir;
    const auto path = dir.path() / "image";
    const auto other = dir.path() / "other";
    tavrok::test_support::write_file(path, std::string(3 * kPage, 'k'));
    tavrok::test_support::write_file(other, std::string(3 * kPage, 'o'));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    struct stat other_status {};
    ASSERT_EQ(::stat(other.c_str(), &other_status), 0);
    const auto device = static_cast<std::uint64_t>(status.st_dev);
    struct Case {
        const char* name;
        FileBacking backing;
        std::uint64_t length;
        int error;  // 0: opened
    };
    // The file has 12288 bytes. Offset 8192 plus 4096 ends exactly there and is accepted, while
    // 4096 plus 8193 needs 12289 and gives ENODATA. A missing path counts as a changed file, so it
    // reports ESTALE and not ENOENT.
    const Case cases[] = {
        {"whole file", {path.string(), device, status.st_ino, 0}, 3 * kPage, 0},
        {"its last page", {path.string(), device, status.st_ino, 2 * kPage}, kPage, 0},
        {"one byte short", {path.string(), device, status.st_ino, kPage}, 2 * kPage + 1, ENODATA},
        {"offset past the end", {path.string(), device, status.st_ino, 4 * kPage}, 1, ENODATA},
        // The path now names another file than the one mapped.
        {"another inode", {path.string(), device, other_status.st_ino, 0}, kPage, ESTALE},
        {"another device", {path.string(), device + 1, status.st_ino, 0}, kPage, ESTALE},
        {"gone", {(dir.path() / "missing").string(), device, status.st_ino, 0}, kPage, ESTALE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that an error left by the previous case cannot satisfy the check below.
        errno = 0;
        const int fd = open_backing_file(c.backing, c.length);
        if (c.error == 0) {
            ASSERT_GE(fd, 0);
            struct stat opened {};
            ASSERT_EQ(::fstat(fd, &opened), 0);
            EXPECT_EQ(opened.st_ino, status.st_ino);
            // Read access is enough even for writable private mappings, since their writes never
            // reach the file. Close-on-exec keeps the descriptor from passing to a program started
            // later.
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            ::close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
        }
    }
}

TEST(BuiltinKernelFileTest, AViewOfProgramDataComesFromTheProgramFileAndStaysPrivate) {
    const auto bytes = bytes_of(file_backed_pages);
    auto* first = reinterpret_cast<std::uint8_t*>(file_view_of(bytes));
    auto* second = reinterpret_cast<std::uint8_t*>(file_view_of(bytes));
    ASSERT_NE(first, nullptr) << std::strerror(errno);
    ASSERT_NE(second, nullptr) << std::strerror(errno);
    EXPECT_EQ(std::memcmp(first, file_backed_pages.data(), bytes.size()), 0);

    // The view maps the program's own file, whose pages every process of the program shares.
    struct stat program {};
    ASSERT_EQ(::stat("/proc/self/exe", &program), 0);
    const auto backing = file_backing_of(self_maps(), reinterpret_cast<std::uintptr_t>(first));
    ASSERT_TRUE(backing.has_value());
    EXPECT_EQ(backing->inode, program.st_ino);
    EXPECT_EQ(backing->device, static_cast<std::uint64_t>(program.st_dev));

    // A write lands in that view alone: not in the other view, the program's data or the file.
    first[0] ^= 0xff;
    // Index 8191 is in the second page, so both pages of the view get a private copy.
    first[bytes.size() - 1] ^= 0xff;
    EXPECT_EQ(second[0], file_backed_pages[0]);
    EXPECT_EQ(second[bytes.size() - 1], file_backed_pages[bytes.size() - 1]);
    auto* third = reinterpret_cast<std::uint8_t*>(file_view_of(bytes));
    ASSERT_NE(third, nullptr);
    // The comparison uses a freshly computed pattern, so it does not depend on what the program's
    // own array holds at this point.
    EXPECT_EQ(std::memcmp(third, pattern_pages().data(), bytes.size()), 0);

    // What the program itself wrote to its data stays out of later views too.
    file_backed_pages[5] ^= 0xff;
    // The file still has 5 * 7 + 1 = 36 at index 5, while the program's memory now has 219.
    // Reading 36 shows that the view comes from the file and not from memory.
    auto* fourth = reinterpret_cast<std::uint8_t*>(file_view_of(bytes));
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(fourth[5], pattern_pages()[5]);
    // A second XOR restores the byte, so the array is unchanged for tests that run later in this
    // process.
    file_backed_pages[5] ^= 0xff;
    for (auto* view : {first, second, third, fourth}) ::munmap(view, bytes.size());
}

TEST(BuiltinKernelFileTest, BytesWithoutAFileBehindThemGetNoView) {
    void* anonymous = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anonymous, MAP_FAILED);
    struct Case {
        const char* name;
        std::span<const std::byte> bytes;
    };
    // The cases isolate one obstacle each. The subspan is a whole page long but starts 16 bytes
    // into one; the 4097-byte span starts on a page boundary but has one byte too many.
    const Case cases[] = {
        {"zero-filled data", bytes_of(zero_filled_pages)},
        {"anonymous memory", {static_cast<const std::byte*>(anonymous), kPage}},
        {"not page-aligned", bytes_of(file_backed_pages).subspan(16, kPage)},
        {"not whole pages", bytes_of(file_backed_pages).first(kPage + 1)},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(file_view_of(c.bytes), 0u);
        // Callers can rely on errno being set along with the 0 result; which error it is stays
        // open here.
        EXPECT_NE(errno, 0);
    }
    ::munmap(anonymous, kPage);
}

// Without a program file behind the image (these test programs carry a zero-filled stand-in), the
// views still come, from the process's one sealed copy.
TEST(BuiltinKernelFileTest, AStandInImageIsViewedThroughTheProcessCopy) {
    std::uint64_t size = 0;
    const std::uint64_t view = builtin_kernel_bundle(nullptr, nullptr, &size);
    ASSERT_NE(view, 0u);
    const auto backing = file_backing_of(self_maps(), view);
    struct stat copy {};
    // The inode in the maps line of a memfd mapping is the one fstat reports for the descriptor,
    // so equality ties the view to that copy.
    ASSERT_EQ(::fstat(builtin_kernel_memfd(), &copy), 0);
    ASSERT_TRUE(backing.has_value());
    EXPECT_EQ(backing->inode, copy.st_ino);
    ::munmap(reinterpret_cast<void*>(view), size);
}

}  // namespace
}  // namespace vmm::builder

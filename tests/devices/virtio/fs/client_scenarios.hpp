/*
 * Drives a directory through system calls and ordinary tools such as tar and Python, and turns
 * results, attributes and contents into text lines in a Journal. The stat, read and listing
 * helpers return errors as text too, so a failing step is recorded and the scenario goes on. Steps
 * build on the state left by earlier ones, so their order is part of each scenario. make_archive
 * has to run before the scenarios that unpack its archive, and scenarios() hands out the table
 * that ties names to functions.
 */
#pragma once

// What real programs do to a file system, as a table of scenarios: each runs the same steps in a
// given root and writes what it observes to a journal, so that a file system under test can be
// held against a plain directory.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/fs_scenario.hpp"

namespace fs_client {

namespace fs = std::filesystem;
using test_support::Journal;

// Made once per test outside both roots: a tar archive of a varied tree.
struct Inputs {
    // Pasted between single quotes into shell commands, so the path must not contain a single
    // quote itself.
    fs::path archive;
};

// A scenario should touch nothing outside root and should keep root's own path out of the journal,
// since journals written in different roots are compared.
struct Scenario {
    const char* name;
    std::function<void(const fs::path& root, const Inputs& inputs, Journal& journal)> run;
};

// Describes the path itself unless follow is set, so a symlink shows its own type and size. A
// failure becomes text such as "stat ENOENT".
inline std::string stat_line(const fs::path& path, bool follow = false) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        return std::string("stat ") + ::strerrorname_np(errno);
    }
    char text[160];
    // The type is the top of st_mode in octal: 10 for a regular file, 4 for a directory, 12 for a
    // symlink. Link count and size of a directory are printed as 0, because file systems count
    // those differently.
    std::snprintf(text, sizeof text, "type=%o mode=%04o nlink=%lu uid=%u gid=%u size=%lld", st.st_mode >> 12,
                  st.st_mode & 07777, static_cast<unsigned long>(S_ISDIR(st.st_mode) ? 0 : st.st_nlink),
                  st.st_uid, st.st_gid, static_cast<long long>(S_ISDIR(st.st_mode) ? 0 : st.st_size));
    return text;
}

// Returns 0 or -1 in the manner of a system call, so the result can go straight to the journal; a
// short write counts as failure. Flags that are passed replace the default, so a caller giving
// O_APPEND alone neither creates nor truncates.
inline long write_text(const fs::path& path, std::string_view text, int flags = O_CREAT | O_TRUNC,
                       mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, mode);
    if (fd < 0) return -1;
    ssize_t n = ::write(fd, text.data(), text.size());
    // close may change errno, so the value left by the write is kept and put back for the caller.
    int error = errno;
    ::close(fd);
    errno = error;
    return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

// Makes a single read of at most 64 KiB, so longer files are cut there. Use content_hash for
// those. Errors come back as text in place of the contents.
inline std::string read_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("open ") + ::strerrorname_np(errno);
    std::string text(1 << 16, '\0');
    ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n < 0) return "read failed";
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// The standard fixes the output of mt19937 for a given seed, so runs in different roots write the
// same bytes. The low 8 bits of each number are kept.
inline std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// The names in a directory, sorted, with their d_type.
inline std::vector<std::string> listing(const fs::path& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    // A directory that can't be opened gives a list with the error as its one entry, so the
    // failure reaches the journal like a name would.
    if (dir == nullptr) return {std::string("opendir ") + ::strerrorname_np(errno)};
    while (dirent* entry = ::readdir(dir)) {
        // A file system may list "." and ".." or leave them out (ours does); they are no names.
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // A name can't contain a slash, so it separates name and type without doubt: "b/4" is a
        // directory b, "f/8" a regular file f.
        names.push_back(name + "/" + std::to_string(entry->d_type));
    }
    ::closedir(dir);
    // readdir returns names in whatever order the file system likes, so unsorted lists couldn't be
    // compared.
    std::sort(names.begin(), names.end());
    return names;
}

inline void create_and_remove(const fs::path& root, const Inputs&, Journal& j) {
    j.result("mkdir a", ::mkdir((root / "a").c_str(), 0755));
    j.result("mkdir a again", ::mkdir((root / "a").c_str(), 0755));
    // The parent a/b doesn't exist yet, so this has to fail; mkdir creates one level at a time.
    j.result("mkdir a/b/c without b", ::mkdir((root / "a/b/c").c_str(), 0755));
    j.result("mkdir a/b", ::mkdir((root / "a/b").c_str(), 0700));
    j.result("create a/b/f", write_text(root / "a/b/f", "hello\n"));
    // O_EXCL makes the open fail on the existing file, so the "x" must not appear in the contents
    // read below.
    j.result("create a/b/f exclusively", write_text(root / "a/b/f", "x", O_CREAT | O_EXCL));
    // Opened without O_TRUNC, so the file then holds "hello" and "more" on two lines, 11 bytes in
    // all.
    j.result("append a/b/f", write_text(root / "a/b/f", "more\n", O_APPEND));
    j.note("a/b/f holds " + read_text(root / "a/b/f"));
    j.note("a/b/f " + stat_line(root / "a/b/f"));
    j.note("a/b " + stat_line(root / "a/b"));
    j.result("open a/b/f as a directory", ::open((root / "a/b/f").c_str(), O_RDONLY | O_DIRECTORY));
    j.result("mkdir under a file", ::mkdir((root / "a/b/f/x").c_str(), 0755));
    // The next three calls must be refused and leave a, a/b and a/b/f in place, because the later
    // steps remove them properly.
    j.result("rmdir a (not empty)", ::rmdir((root / "a").c_str()));
    j.result("unlink a directory", ::unlink((root / "a/b").c_str()));
    j.result("rmdir a file", ::rmdir((root / "a/b/f").c_str()));
    j.result("mkfifo a/pipe", ::mkfifo((root / "a/pipe").c_str(), 0640));
    j.result("unlink a/b/f", ::unlink((root / "a/b/f").c_str()));
    j.result("unlink a/b/f again", ::unlink((root / "a/b/f").c_str()));
    j.result("rmdir a/b", ::rmdir((root / "a/b").c_str()));
    j.note("a " + stat_line(root / "a"));
    // By now the pipe is all that's left in a.
    for (const auto& name : listing(root / "a")) j.note("a holds " + name);
    // Linux file systems commonly limit a name to 255 bytes, so this pair sits on both sides of
    // the limit.
    j.result("write a file of a long name", write_text(root / std::string(255, 'n'), "x"));
    j.result("write a file of a too long name", write_text(root / std::string(256, 'n'), "x"));
}

inline void rename_files(const fs::path& root, const Inputs&, Journal& j) {
    ::mkdir((root / "d1").c_str(), 0755);
    ::mkdir((root / "d2").c_str(), 0755);
    ::mkdir((root / "full").c_str(), 0755);
    // Keeps "full" from being empty for the directory rename below and later serves as the plain
    // file in the mixed renames.
    write_text(root / "full/inside", "i");
    write_text(root / "one", "1");
    write_text(root / "two", "2");
    write_text(root / "three", "3");
    j.result("rename one to uno", ::rename((root / "one").c_str(), (root / "uno").c_str()));
    j.note("one " + stat_line(root / "one") + ", uno holds " + read_text(root / "uno"));
    j.result("rename uno over two", ::rename((root / "uno").c_str(), (root / "two").c_str()));
    j.note("two holds " + read_text(root / "two"));
    j.result("rename two into d1", ::rename((root / "two").c_str(), (root / "d1/two").c_str()));
    // d1/two exists, so RENAME_NOREPLACE must fail and leave "three" where it is; the next call
    // moves it to a free name.
    j.result("no-replace rename of three over d1/two",
             ::renameat2(AT_FDCWD, (root / "three").c_str(), AT_FDCWD, (root / "d1/two").c_str(),
                         RENAME_NOREPLACE));
    j.result("no-replace rename of three to d1/three",
             ::renameat2(AT_FDCWD, (root / "three").c_str(), AT_FDCWD, (root / "d1/three").c_str(),
                         RENAME_NOREPLACE));
    // Swaps the two names in one step. "two" held "1" since uno replaced it, so afterwards d1/two
    // holds "3" and d1/three holds "1".
    j.result("exchange d1/two and d1/three", ::renameat2(AT_FDCWD, (root / "d1/two").c_str(), AT_FDCWD,
                                                         (root / "d1/three").c_str(), RENAME_EXCHANGE));
    j.note("d1/two holds " + read_text(root / "d1/two") + ", d1/three holds " + read_text(root / "d1/three"));
    // A directory may replace an empty one. From here on d1 is gone and d2 holds both files, which
    // the refused renames below must leave untouched.
    j.result("rename d1 over empty d2", ::rename((root / "d1").c_str(), (root / "d2").c_str()));
    j.result("rename d2 over non-empty full", ::rename((root / "d2").c_str(), (root / "full").c_str()));
    j.result("rename d2 over a file", ::rename((root / "d2").c_str(), (root / "full/inside").c_str()));
    j.result("rename a file over d2", ::rename((root / "full/inside").c_str(), (root / "d2").c_str()));
    j.result("rename d2 into itself", ::rename((root / "d2").c_str(), (root / "d2/sub").c_str()));
    j.result("rename a missing name", ::rename((root / "missing").c_str(), (root / "other").c_str()));
    // Renaming a file to its own name succeeds and changes nothing.
    j.result("rename full/inside to its own name",
             ::rename((root / "full/inside").c_str(), (root / "full/inside").c_str()));
}

inline void links(const fs::path& root, const Inputs&, Journal& j) {
    write_text(root / "target", "linked\n");
    ::mkdir((root / "dir").c_str(), 0755);
    j.result("link target to hard", ::link((root / "target").c_str(), (root / "hard").c_str()));
    j.result("link target to dir/hard2", ::link((root / "target").c_str(), (root / "dir/hard2").c_str()));
    // Three names now share one inode, so the link count is 3. It must fall to 2 once target is
    // unlinked.
    j.note("target " + stat_line(root / "target"));
    // Truncates and rewrites the shared inode without replacing the name, so the new text must be
    // visible through target too.
    j.result("write through hard", write_text(root / "hard", "changed\n"));
    j.note("target holds " + read_text(root / "target"));
    j.result("link over an existing name", ::link((root / "target").c_str(), (root / "hard").c_str()));
    j.result("link a directory", ::link((root / "dir").c_str(), (root / "dirlink").c_str()));
    j.result("unlink target", ::unlink((root / "target").c_str()));
    j.note("hard " + stat_line(root / "hard"));
    // The targets are relative and are resolved from the link's own directory, so they work in any
    // root and put no root path into the journal.
    j.result("symlink to hard", ::symlink("hard", (root / "soft").c_str()));
    j.result("symlink to dir", ::symlink("dir", (root / "dirsoft").c_str()));
    j.result("dangling symlink", ::symlink("nowhere/at/all", (root / "dangling").c_str()));
    j.result("symlink over an existing name", ::symlink("x", (root / "soft").c_str()));
    j.note("soft " + stat_line(root / "soft") + " followed " + stat_line(root / "soft", true));
    j.note("soft holds " + read_text(root / "soft"));
    j.note("dirsoft/hard2 holds " + read_text(root / "dirsoft/hard2"));
    j.note("dangling followed " + stat_line(root / "dangling", true));
    // readlink doesn't add a terminating zero. The zeroed array supplies it for a target shorter
    // than 256 bytes, here the 4 bytes of "hard".
    char target[256] = {};
    j.result("readlink soft", ::readlink((root / "soft").c_str(), target, sizeof target));
    j.note(std::string("soft points at ") + target);
    j.result("readlink a file", ::readlink((root / "hard").c_str(), target, sizeof target));
    // Without AT_SYMLINK_FOLLOW, linkat links the symlink itself, so soft2 is a second name for
    // the symlink and not for the file it points at.
    j.result("hard link of a symlink",
             ::linkat(AT_FDCWD, (root / "soft").c_str(), AT_FDCWD, (root / "soft2").c_str(), 0));
    j.note("soft2 " + stat_line(root / "soft2"));
    // 4000 bytes stay just below Linux's path limit of 4096. The size of a symlink is the length
    // of its target, so the line below shows whether it was stored whole.
    j.result("symlink with a long target",
             ::symlink(std::string(4000, 't').c_str(), (root / "long").c_str()));
    j.note("long " + stat_line(root / "long"));
}

inline void permissions_and_ownership(const fs::path& root, const Inputs&, Journal& j) {
    // Created with wide modes, 0666 here and 0777 for the directory, so the recorded lines show
    // how the umask was applied.
    write_text(root / "f", "data", O_CREAT | O_TRUNC, 0666);
    ::mkdir((root / "d").c_str(), 0777);
    j.note("f as created " + stat_line(root / "f"));
    j.note("d as created " + stat_line(root / "d"));
    const mode_t modes[] = {0600, 0755, 0444, 0000, 01777, 0640};
    for (mode_t mode : modes) {
        // The label carries the mode in decimal, so 0600 appears as "chmod f 384".
        j.result("chmod f " + std::to_string(mode), ::chmod((root / "f").c_str(), mode));
        j.note("f " + stat_line(root / "f"));
    }
    j.result("chmod d 01777", ::chmod((root / "d").c_str(), 01777));
    j.note("d " + stat_line(root / "d"));
    j.result("chown f 1000:1000", ::chown((root / "f").c_str(), 1000, 1000));
    j.note("f " + stat_line(root / "f"));
    // An id of -1 means leave it alone. After this call and the next, f belongs to 2000:3000,
    // which proves that neither call disturbed the other's half.
    j.result("chown f owner only", ::chown((root / "f").c_str(), 2000, static_cast<gid_t>(-1)));
    j.result("chown f group only", ::chown((root / "f").c_str(), static_cast<uid_t>(-1), 3000));
    j.note("f " + stat_line(root / "f"));
    j.result("symlink l", ::symlink("f", (root / "l").c_str()));
    // lchown changes the symlink's own owner. Both owners go into one line because f has to keep
    // 2000:3000.
    j.result("lchown l", ::lchown((root / "l").c_str(), 4000, 4000));
    j.note("l " + stat_line(root / "l") + ", f " + stat_line(root / "f"));
    j.result("chown d", ::chown((root / "d").c_str(), 5, 6));
    j.note("d " + stat_line(root / "d"));
    // Creation as another user, as a program that dropped its privileges would.
    auto made = test_support::run_shell(
        "setpriv --reuid=1234 --regid=1234 --clear-groups sh -c 'umask 027; echo x > d/byuser; mkdir "
        "d/userdir; "
        "touch f 2>&1 || true'",
        root);
    // Drops the text up to the first colon, the name a tool puts before its message. Without a
    // colon find returns npos, npos + 1 wraps to 0 and the whole output is kept.
    j.note("as user 1234: status " + std::to_string(made.status) + " " +
           made.output.substr(made.output.find(':') + 1));
    // d still has mode 01777, so user 1234 may create in it. With umask 027 the file gets 0640 and
    // the directory 0750.
    j.note("d/byuser " + stat_line(root / "d/byuser") + ", d/userdir " + stat_line(root / "d/userdir"));
    // In a sticky directory a file can be removed by its owner, the directory's owner or a
    // privileged user. User 99 is none of these: the file belongs to 1234 and d to 5.
    auto removed =
        test_support::run_shell("setpriv --reuid=99 --regid=99 --clear-groups rm -f d/byuser 2>&1", root);
    j.note("sticky directory refuses another user: status " + std::to_string(removed.status));
    // Fixed times, set and read back.
    timespec times[2] = {{1000000, 123456789}, {2000000, 987654321}};
    // The first time is the access time, the second the modification time. Only the second is
    // recorded, since reading can move the first.
    j.result("utimensat f", ::utimensat(AT_FDCWD, (root / "f").c_str(), times, 0));
    struct stat st {};
    ::stat((root / "f").c_str(), &st);
    // Should read 2000000.987654321; a file system that stores coarser times loses digits here.
    j.note("f mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
}

inline void truncation(const fs::path& root, const Inputs&, Journal& j) {
    write_text(root / "t", "0123456789abcdef");
    // Shrinking and growing alternate because bytes gained by growing must read as zeros. Going
    // from 3 bytes to 1 MiB must not bring back anything that was there before.
    const off_t sizes[] = {10, 0, 4096, 3, 1 << 20, 5};
    for (off_t size : sizes) {
        j.result("truncate t to " + std::to_string(size), ::truncate((root / "t").c_str(), size));
        j.note("t " + stat_line(root / "t") + " " + test_support::content_hash(root / "t"));
    }
    int fd = ::open((root / "t").c_str(), O_RDWR | O_CLOEXEC);
    j.result("ftruncate to 100000", ::ftruncate(fd, 100000));
    // Leaves a gap of zeros up to offset 200000 and ends the file at 200003. The cut to 150000
    // then removes "end" again.
    j.result("pwrite past the end", ::pwrite(fd, "end", 3, 200000));
    j.result("ftruncate to 150000", ::ftruncate(fd, 150000));
    ::close(fd);
    j.note("t " + stat_line(root / "t") + " " + test_support::content_hash(root / "t"));
    j.result("open with O_TRUNC", write_text(root / "t", "new", O_TRUNC));
    j.note("t " + stat_line(root / "t") + " holds " + read_text(root / "t"));
    j.result("truncate to a negative size", ::truncate((root / "t").c_str(), -1));
    ::mkdir((root / "dir").c_str(), 0755);
    j.result("truncate a directory", ::truncate((root / "dir").c_str(), 0));
    int ro = ::open((root / "t").c_str(), O_RDONLY | O_CLOEXEC);
    // ftruncate needs a descriptor open for writing, whatever the file's permissions are.
    j.result("ftruncate a read-only descriptor", ::ftruncate(ro, 0));
    ::close(ro);
}

inline void sparse_writes(const fs::path& root, const Inputs&, Journal& j) {
    int fd = ::open((root / "s").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Out of order on purpose of coverage: later writes fall both before and after existing data.
    // The one at 4095 covers bytes 4095 to 4100 and so crosses a 4096-byte page, and the one at 96
    // MiB sets the size to 100663302.
    const off_t offsets[] = {5 << 20, 64 << 20, 4095, 96 << 20};
    for (off_t offset : offsets) {
        j.result("pwrite at " + std::to_string(offset), ::pwrite(fd, "sparse", 6, offset));
    }
    ::fsync(fd);
    j.note("s " + stat_line(root / "s") + " " + test_support::content_hash(root / "s"));
    char buffer[16] = {};
    // Sixteen bytes from 5 below the 5 MiB mark: 5 zeros of the hole, the 6 bytes written there,
    // then 5 more zeros.
    j.result("pread across the first write", ::pread(fd, buffer, sizeof buffer, (5 << 20) - 5));
    j.note("read " + test_support::fnv1a(buffer, sizeof buffer));
    j.note("first data at " + std::to_string(::lseek(fd, 0, SEEK_DATA)));
    j.note("first hole after 5 MiB at " + std::to_string(::lseek(fd, 5 << 20, SEEK_HOLE)));
    // The offset equals the file size, where no data can follow, so lseek fails and -1 is
    // recorded.
    j.note("data after the end: " + std::to_string(::lseek(fd, (96 << 20) + 6, SEEK_DATA)));
    // Turns the page with the write at 64 MiB into zeros. Linux demands KEEP_SIZE along with
    // PUNCH_HOLE, so the size stays.
    j.result("punch a hole", ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 64 << 20, 4096));
    // Mode 0 also extends the file when the range ends past it: 100 MiB + 4096 is 104861696 bytes.
    j.result("preallocate", ::fallocate(fd, 0, 100 << 20, 4096));
    ::close(fd);
    j.note("s " + stat_line(root / "s") + " " + test_support::content_hash(root / "s"));
}

inline void large_reads(const fs::path& root, const Inputs&, Journal& j) {
    const std::size_t size = 24 << 20;
    auto bytes = random_bytes(size, 7);
    int fd = ::open((root / "big").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Eight writes of 3 MiB each; the min would shorten the last one if the size were no multiple
    // of that.
    for (std::size_t at = 0; at < size; at += 3 << 20) {
        ::pwrite(fd, bytes.data() + at, std::min<std::size_t>(3 << 20, size - at), static_cast<off_t>(at));
    }
    ::close(fd);
    j.note("big " + stat_line(root / "big"));
    j.note("written " + test_support::fnv1a(bytes.data(), size));
    fd = ::open((root / "big").c_str(), O_RDONLY | O_CLOEXEC);
    // The 100 spare bytes let the loop ask for more after all 24 MiB have arrived, so it meets the
    // real end of the file, and a file that is too long shows in the total.
    std::vector<std::uint8_t> back(size + 100);
    std::size_t total = 0;
    while (true) {
        ssize_t n = ::read(fd, back.data() + total, back.size() - total);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    j.note("read in one go: " + std::to_string(total) + " " + test_support::fnv1a(back.data(), total));
    struct Range {
        off_t offset;
        std::size_t length;
    };
    // The first range starts 7 bytes before 1 MiB and ends 6 bytes after 3 MiB, so neither end is
    // aligned. The third has 3 bytes left to return and the fourth starts at the end and returns
    // 0.
    const Range ranges[] = {{(1 << 20) - 7, (2 << 20) + 13},
                            {0, 1},
                            {static_cast<off_t>(size) - 3, 4096},
                            {static_cast<off_t>(size), 10},
                            {12345, 1 << 20}};
    for (const auto& range : ranges) {
        ssize_t n = ::pread(fd, back.data(), range.length, range.offset);
        j.note("pread " + std::to_string(range.offset) + "+" + std::to_string(range.length) + ": " +
               std::to_string(n) + " " +
               test_support::fnv1a(back.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    // A mapping brings the data in through page faults and not through read calls, so the hash
    // checks another path to the same bytes and should equal the written one.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped != MAP_FAILED) {
        j.note("mapped " + test_support::fnv1a(mapped, size));
        ::munmap(mapped, size);
    } else {
        j.result("mmap big", -1);
    }
    ::close(fd);
    auto copied = test_support::run_shell("cat big > copy && cmp big copy && echo same", root);
    j.note("cat and cmp: " + copied.output);
}

inline void many_entries(const fs::path& root, const Inputs&, Journal& j) {
    const fs::path dir = root / "many";
    ::mkdir(dir.c_str(), 0755);
    const int count = 3000;
    for (int i = 0; i < count; ++i) {
        // Names of every length up to 200 bytes, with spaces and UTF-8, so that entries pack
        // differently into each listing reply.
        std::string name =
            "entry " + std::to_string(i) + " \xc3\xa9" + std::string(static_cast<std::size_t>(i % 190), 'x');
        // A number divisible by both 7 and 11, such as 77, becomes a directory because this test
        // comes first. The removal loop has to repeat it to choose between rmdir and unlink.
        if (i % 7 == 0) {
            ::mkdir((dir / name).c_str(), 0755);
        } else if (i % 11 == 0) {
            ::symlink("elsewhere", (dir / name).c_str());
        } else {
            write_text(dir / name, std::to_string(i));
        }
    }
    auto first = listing(dir);
    j.note("listed " + std::to_string(first.size()));
    std::string all;
    for (const auto& name : first) all += name + "\n";
    j.note("listing " + test_support::fnv1a(all.data(), all.size()));
    // A listing resumed where telldir left it gives the same remainder as the first pass, and
    // the two parts together are the whole listing.
    DIR* stream = ::opendir(dir.c_str());
    // Skips the same entries and builds the same text as listing(), so its results can be compared
    // with that function's.
    const auto next_name = [&]() -> std::optional<std::string> {
        while (dirent* entry = ::readdir(stream)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") return name + "/" + std::to_string(entry->d_type);
        }
        return std::nullopt;
    };
    std::vector<std::string> head;
    // A stream that ends early yields "?", which can't match a real entry and so shows up as a
    // difference.
    for (int i = 0; i < 1000; ++i) head.push_back(next_name().value_or("?"));
    // Has to be taken right after the 1000th name and used on this same stream, as a telldir
    // position means nothing to another one.
    const long position = ::telldir(stream);
    std::vector<std::string> rest;
    while (auto name = next_name()) rest.push_back(*name);
    ::seekdir(stream, position);
    std::vector<std::string> again;
    while (auto name = next_name()) again.push_back(*name);
    ::closedir(stream);
    // Sorting head and rest together and comparing with the first listing shows both missing and
    // repeated names. rest and again are compared unsorted, so the order after seekdir counts as
    // well.
    std::vector<std::string> whole = head;
    whole.insert(whole.end(), rest.begin(), rest.end());
    std::sort(whole.begin(), whole.end());
    j.note("resumed listing matches: " + std::string(rest == again ? "yes" : "no") + ", " +
           std::to_string(rest.size()) +
           " after the first 1000, together the whole listing: " + (whole == first ? "yes" : "no"));
    // Removes 0, 3, 6 up to 2997, which is 1000 entries and leaves 2000. The name must be built
    // exactly as at creation.
    for (int i = 0; i < count; i += 3) {
        std::string name =
            "entry " + std::to_string(i) + " \xc3\xa9" + std::string(static_cast<std::size_t>(i % 190), 'x');
        if (i % 7 == 0) {
            ::rmdir((dir / name).c_str());
        } else {
            ::unlink((dir / name).c_str());
        }
    }
    auto second = listing(dir);
    all.clear();
    for (const auto& name : second) all += name + "\n";
    j.note("after removing a third: " + std::to_string(second.size()) + " " +
           test_support::fnv1a(all.data(), all.size()));
    // Names hold no newline, so lines equal entries: 2000 from ls. find also counts "many" itself,
    // so 286 remaining directories give 287.
    auto counted = test_support::run_shell("ls -A many | wc -l; find many -type d | wc -l", root);
    j.note("ls and find: " + counted.output);
}

inline void extended_attributes(const fs::path& root, const Inputs&, Journal& j) {
    write_text(root / "f", "x");
    ::mkdir((root / "d").c_str(), 0755);
    ::symlink("f", (root / "l").c_str());
    const std::string big(4000, 'v');
    j.result("set user.a", ::setxattr((root / "f").c_str(), "user.a", "alpha", 5, 0));
    j.result("set user.big", ::setxattr((root / "f").c_str(), "user.big", big.data(), big.size(), 0));
    j.result("set user.empty", ::setxattr((root / "f").c_str(), "user.empty", "", 0, 0));
    // XATTR_CREATE must fail on a name that exists and XATTR_REPLACE on one that doesn't. Neither
    // failure may change the stored attributes, which the later list would show.
    j.result("create user.a again", ::setxattr((root / "f").c_str(), "user.a", "b", 1, XATTR_CREATE));
    j.result("replace user.none", ::setxattr((root / "f").c_str(), "user.none", "b", 1, XATTR_REPLACE));
    j.result("replace user.a", ::setxattr((root / "f").c_str(), "user.a", "beta!", 5, XATTR_REPLACE));
    char value[8192];
    ssize_t n = ::getxattr((root / "f").c_str(), "user.a", value, sizeof value);
    // An attribute value has no terminating zero, so the string is built from the returned length.
    j.note("user.a = " + std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0));
    // A size of 0 asks for the length without copying anything, here 4000. The following call with
    // too small a buffer must fail and not cut the value.
    j.note("user.big size probe " + std::to_string(::getxattr((root / "f").c_str(), "user.big", nullptr, 0)));
    j.result("get user.big into 10 bytes", ::getxattr((root / "f").c_str(), "user.big", value, 10));
    j.result("get user.missing", ::getxattr((root / "f").c_str(), "user.missing", value, sizeof value));
    j.note("user.empty size " +
           std::to_string(::getxattr((root / "f").c_str(), "user.empty", value, sizeof value)));
    j.result("set an unknown namespace", ::setxattr((root / "f").c_str(), "bogus.a", "x", 1, 0));
    // Linux allows user.* attributes on regular files and directories, so setting one on the
    // symlink itself is refused.
    j.result("set user.* on a symlink", ::lsetxattr((root / "l").c_str(), "user.a", "x", 1, 0));
    j.result("set user.d on a directory", ::setxattr((root / "d").c_str(), "user.d", "dir", 3, 0));
    // Names are listed with their terminating zeros, so the three user attributes take 7 + 9 + 11
    // = 27 bytes, and the 4-byte buffer below can't hold them.
    j.note("list size probe " + std::to_string(::listxattr((root / "f").c_str(), nullptr, 0)));
    j.result("list into 4 bytes", ::listxattr((root / "f").c_str(), value, 4));
    j.note("f:" + test_support::user_xattrs(root / "f") + " d:" + test_support::user_xattrs(root / "d"));
    j.result("remove user.a", ::removexattr((root / "f").c_str(), "user.a"));
    j.result("remove user.a again", ::removexattr((root / "f").c_str(), "user.a"));
    // Linux caps a value at 65536 bytes, so 70000 must be refused and leave no attribute behind.
    j.result("set a value over 64 KiB",
             ::setxattr((root / "f").c_str(), "user.huge", std::string(70000, 'h').data(), 70000, 0));
    j.note("f:" + test_support::user_xattrs(root / "f"));
    // Python lists the names sorted because the order in which a file system returns them isn't
    // fixed.
    auto tools = test_support::run_shell(
        "python3 -c 'import os; os.setxattr(\"f\", \"user.tool\", b\"fromtool\"); "
        "print(sorted(os.listxattr(\"f\")))' 2>&1",
        root);
    j.note("python's xattr calls: " + std::to_string(tools.status) + " " + tools.output);
}

inline void tar_round_trip(const fs::path& root, const Inputs& inputs, Journal& j) {
    ::mkdir((root / "x").c_str(), 0755);
    const std::string archive = inputs.archive.string();
    // -p restores modes regardless of the umask and -S writes holes for the sparse member. Error
    // output is merged in, so tar's warnings become part of the journal.
    auto extracted = test_support::run_shell(
        "tar --xattrs --xattrs-include='user.*' --numeric-owner -xpSf '" + archive + "' -C x 2>&1", root);
    j.note("extract: " + std::to_string(extracted.status) + " " + extracted.output);
    // Re-created without the times that reading itself changes; the pax header names default to
    // carrying the process id.
    const auto create = [](const std::string& options) {
        // Sorting by name removes the dependence on directory order. The caller's options go
        // before -C so that an exclusion applies to the tree that follows.
        return "tar --xattrs --xattrs-include='user.*' --numeric-owner --sort=name --format=posix "
               "--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime " +
               options + " -cSf - -C x . ";
    };
    // The status of a pipeline is that of its last command, so the number recorded is the listing
    // tar's.
    auto listed = test_support::run_shell(create("") + "| tar -tvf - --numeric-owner --full-time 2>&1", root);
    j.note("re-created listing (" + std::to_string(listed.status) + "):\n" + listed.output);
    // A sparse member's header carries tar's process id; the rest is byte for byte the same.
    auto hashed = test_support::run_shell(create("--exclude=./sparse") + "| sha256sum", root);
    j.note("re-created archive without the sparse file " + hashed.output);
    // Checks the extracted tree against the original archive on disk, which finds damage that
    // re-reading the tree alone would merely repeat.
    auto compared = test_support::run_shell("tar --numeric-owner -dSf '" + archive + "' -C x 2>&1", root);
    j.note("compare with the archive: " + std::to_string(compared.status) + " " + compared.output);
}

inline void python_copytree(const fs::path& root, const Inputs& inputs, Journal& j) {
    ::mkdir((root / "tree").c_str(), 0755);
    test_support::run_shell(
        "tar --xattrs --xattrs-include='user.*' -xpSf '" + inputs.archive.string() + "' -C tree", root);
    // The first copy keeps symlinks, the second follows them. The archive holds a dangling link,
    // on which the second would raise an error without the ignore option.
    auto copied = test_support::run_shell(
        "python3 -c 'import shutil; shutil.copytree(\"tree\", \"copy\", symlinks=True); "
        "shutil.copytree(\"tree\", \"followed\", ignore_dangling_symlinks=True)' 2>&1",
        root);
    j.note("copytree: " + std::to_string(copied.status) + " " + copied.output);
    // copytree carries modification times over, and they are printed in nanoseconds so that lost
    // precision is seen. lstat reports a symlink's own time, not its target's.
    auto times = test_support::run_shell(
        "python3 -c 'import os\nfor d, _, fs in sorted(os.walk(\"copy\")):\n  for f in sorted(fs):\n"
        "    p = os.path.join(d, f); s = os.lstat(p); print(p, s.st_mtime_ns)' 2>&1",
        root);
    j.note("copy mtimes:\n" + times.output);
    auto removed =
        test_support::run_shell("python3 -c 'import shutil; shutil.rmtree(\"followed\")' 2>&1", root);
    j.note("rmtree: " + std::to_string(removed.status) + " " + removed.output);
}

// The table is built on the first call and lives until the program ends, so references and name
// pointers taken from it stay valid.
inline const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> table = {
        {"CreateAndRemove", create_and_remove},
        {"Rename", rename_files},
        {"Links", links},
        {"PermissionsAndOwnership", permissions_and_ownership},
        {"Truncation", truncation},
        {"SparseWrites", sparse_writes},
        {"LargeReads", large_reads},
        {"ThousandsOfEntries", many_entries},
        {"ExtendedAttributes", extended_attributes},
        {"TarRoundTrip", tar_round_trip},
        {"PythonCopytree", python_copytree},
    };
    return table;
}

// The archive the tar and copytree scenarios start from: nested directories, modes, owners,
// fixed times, hard and symbolic links, a sparse file, extended attributes, an empty directory.
inline fs::path make_archive(const fs::path& work) {
    const fs::path source = work / "archive-source";
    // set -e ends the script at the first failing command, which gives a non-zero status. touch
    // runs after all other changes to the tree, since they would move the times again, and -h
    // stamps the links themselves. One file is random on each run, so results can be compared only
    // between roots that unpack the same archive.
    const std::string script =
        "set -e; mkdir -p src/a/b/c src/empty src/modes; cd src; "
        "printf 'plain\\n' > a/file; printf 'deep\\n' > a/b/c/deep; "
        "head -c 300000 /dev/urandom > a/b/random; "
        "truncate -s 8M sparse; printf 'tail' | dd of=sparse bs=1 seek=4000000 conv=notrunc 2>/dev/null; "
        "ln a/file a/hardlink; ln -s b/c/deep a/symlink; ln -s ../nowhere a/dangling; "
        "for m in 600 640 700 750 444 1755; do echo $m > modes/m$m; chmod $m modes/m$m; done; "
        "chown 1234:5678 a/file; chown 42:43 a/b; "
        "python3 -c \"import os; os.setxattr('a/file', 'user.note', b'kept'); os.setxattr('a/b', 'user.dir', "
        "b'yes')\"; "
        "find . -exec touch -h -d '2020-02-02 02:02:02.123456789' {} +; "
        "cd ..; tar --xattrs --xattrs-include='user.*' --numeric-owner --sort=name --format=posix -cSf "
        "archive.tar -C src .";
    ::mkdir(source.c_str(), 0755);
    // Needs the right to change owners, and runs inside the new directory, where the script's last
    // "cd .." puts archive.tar next to src.
    auto made = test_support::run_shell(script, source);
    // An empty path tells the caller that there is no archive, so it must be checked before a
    // scenario uses it.
    if (made.status != 0) return {};
    return source / "archive.tar";
}

}  // namespace fs_client

/*
 * Tests copying workspace disks: the copy must match the source byte for byte, stay sparse, and
 * take the destination's place as a whole. The tests build small or sparse sources, copy them,
 * then compare content, length, allocated space, mode and inode. Directory listings show whether
 * temporaries were left behind, after successful and failed copies alike.
 */
#include "workspace/file_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"
#include "workspace/lineage.hpp"
#include "workspace/workspace_store.hpp"

namespace tavrok::workspace {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(DiskCopy, KeepsHolesAndCopiesEveryByte) {
    TempDir dir;
    const auto source = dir.path() / "source.raw";
    write_file(source, "");
    fs::resize_file(source, 128 * kMib);
    // Data at the very start, in the middle across a block boundary, and in the last block; holes
    // between and at no end.
    write_at(source, 0, "head of the image");
    // Starts 3 bytes before the 40 MiB mark and ends 3 bytes before 42 MiB, so neither edge falls
    // on a block boundary.
    write_at(source, 40 * kMib - 3, std::string(2 * kMib, 'm'));
    write_at(source, 128 * kMib - 5, "tail!");
    const auto destination = dir.path() / "copy.raw";

    ASSERT_TRUE(copy_workspace_disk(source, destination, "checkpoint"));
    EXPECT_EQ(file_length(destination), 128 * kMib);
    EXPECT_TRUE(same_content(source, destination));
    // The relative bound alone would also pass if the source itself were stored without holes. The
    // 4 MiB limit below rules that out: about 2 MiB of data is written into a 128 MiB file.
    EXPECT_LE(allocated_bytes(destination), allocated_bytes(source) + allocated_bytes(source) / 10);
    EXPECT_LT(allocated_bytes(destination), 4 * kMib);
}

TEST(DiskCopy, AFormattedWorkspaceCostsMegabytesNotItsLength) {
    TempDir dir;
    const WorkspaceStore store(dir.path(), 128);
    auto lease = run(ensure_workspace_disk(pool(), store, "ws"));
    ASSERT_TRUE(lease);
    const auto destination = dir.path() / "copy.raw";
    ASSERT_TRUE(copy_workspace_disk(lease->disk_path, destination, "checkpoint"));
    EXPECT_TRUE(same_content(lease->disk_path, destination));
    // The copy may take up to a tenth more space than the source, which leaves room for
    // differences in how blocks are allocated.
    EXPECT_LE(allocated_bytes(destination),
              allocated_bytes(lease->disk_path) + allocated_bytes(lease->disk_path) / 10);
    EXPECT_EQ(e2fsck_check(destination), 0);
}

TEST(DiskCopy, AnEndingHoleKeepsTheLengthAndAnEmptyFileCopies) {
    TempDir dir;
    // At 3 MiB the five data bytes are followed by a hole up to the end, so a copy that stopped
    // after the last data would come out 5 bytes long. From the second round on, the copy also
    // replaces the previous one.
    for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{5}, 3 * kMib}) {
        const auto source = dir.path() / "source.raw";
        write_file(source, length == 0 ? "" : "12345");
        fs::resize_file(source, length);
        const auto destination = dir.path() / "copy.raw";
        ASSERT_TRUE(copy_workspace_disk(source, destination, "checkpoint")) << length;
        EXPECT_EQ(file_length(destination), length);
        EXPECT_TRUE(same_content(source, destination)) << length;
    }
}

TEST(DiskCopy, ReplacesTheDestinationWholeWithTheSourceMode) {
    TempDir dir;
    const auto source = dir.path() / "source.raw";
    write_file(source, "new");
    // The two modes differ, so 0640 on the result can only have come from the source and not from
    // the file being replaced.
    fs::permissions(source, fs::perms(0640));
    const auto destination = dir.path() / "copy.raw";
    // Longer than "new", so writing over it in place without truncating would leave old bytes at
    // the end.
    write_file(destination, "older and longer content");
    fs::permissions(destination, fs::perms(0600));
    struct stat before {};
    ASSERT_EQ(::stat(destination.c_str(), &before), 0);

    ASSERT_TRUE(copy_workspace_disk(source, destination, "checkpoint workspace"));
    EXPECT_EQ(read_file(destination), "new");
    EXPECT_EQ(mode_bits(destination), 0640u);
    // A new file took the old one's place: a reader holding the old file keeps whole old content.
    struct stat after {};
    ASSERT_EQ(::stat(destination.c_str(), &after), 0);
    // A different inode number means that the old file was not rewritten.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"copy.raw", "source.raw"}));
}

TEST(DiskCopy, AFailedCopyLeavesTheDestinationAndNoTemporary) {
    TempDir dir;
    const auto destination = dir.path() / "copy.raw";
    write_file(destination, "keep me");
    auto missing = copy_workspace_disk(dir.path() / "missing.raw", destination, "checkpoint");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "copying disk for checkpoint: No such file or directory (os error 2)");
    // Here the source is readable but the destination's directory is absent. Both failures give
    // the same text, built from the label passed by the caller.
    auto no_directory = copy_workspace_disk(destination, dir.path() / "absent/copy.raw", "checkpoint");
    ASSERT_FALSE(no_directory);
    EXPECT_EQ(no_directory.error().text(),
              "copying disk for checkpoint: No such file or directory (os error 2)");
    EXPECT_EQ(read_file(destination), "keep me");
    EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"copy.raw"});
}

}  // namespace
}  // namespace tavrok::workspace

/*
 * Tests the file helpers on a real file system, mostly inside a fresh temporary directory.
 * Fixtures are written by write_text, which goes through replace_file, and read by text_of, which
 * goes through read_file, so a fault in either shows up in many tests. The replacement tests
 * follow one path: begin opens a temporary file, write fills it and commit renames it over the
 * target, which keeps its old content until then. Created modes depend on the process umask, which
 * Umask changes for a scope.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/killed_writer.hpp"
#include "support/temp_dir.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;
using tavrok::test_support::TempDir;

// ASSERT_TRUE returns from this helper alone, so after a failed write the calling test carries on
// with the failure recorded. The temporary is the path with "~" added, and a successful
// replacement leaves no such file behind.
void write_text(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(replace_file(path, path.string() + "~", text).has_value());
}

// A failed read is recorded as a test failure and turned into an empty string, so callers can
// compare the result without unwrapping it.
std::string text_of(const fs::path& path) {
    auto text = read_file(path);
    EXPECT_TRUE(text.has_value()) << path;
    return text.value_or("");
}

// The names in `directory`, sorted.
std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no set order, so comparing with a fixed list needs the
    // sort.
    std::ranges::sort(names);
    return names;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: 0100640 for a
// regular file becomes 0640. The status starts zeroed, so a failed stat gives 0 and not garbage.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// Sets the umask for one scope.
class Umask {
public:
    // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
    // whole process, so files created by other threads during the scope are affected too.
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(PathExists, TellsAbsentFromPresentAndReportsEveryOtherFailure) {
    TempDir dir;
    const auto file = dir.path() / "file";
    write_text(file, "x");
    fs::create_symlink(file, dir.path() / "link");
    fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");

    struct Case {
        fs::path path;
        Links links;
        std::optional<bool> exists;  // none: an error
        int error = 0;
    };
    // Following a link asks about its target, so a dangling link is absent with Follow but present
    // with NoFollow. A missing parent directory counts as absence, while a regular file used as a
    // directory gives ENOTDIR, an error and not a plain "no".
    const Case cases[] = {
        {file, Links::Follow, true},
        {file, Links::NoFollow, true},
        {dir.path() / "missing", Links::Follow, false},
        {dir.path() / "missing", Links::NoFollow, false},
        {dir.path() / "link", Links::Follow, true},
        {dir.path() / "link", Links::NoFollow, true},
        {dir.path() / "dangling", Links::Follow, false},
        {dir.path() / "dangling", Links::NoFollow, true},
        {dir.path() / "missing/below", Links::Follow, false},
        {file / "below", Links::Follow, std::nullopt, ENOTDIR},
        {file / "below", Links::NoFollow, std::nullopt, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + (c.links == Links::Follow ? " following" : " not following"));
        const auto exists = path_exists(c.path, c.links);
        if (c.exists) {
            ASSERT_TRUE(exists.has_value()) << exists.error().message();
            EXPECT_EQ(*exists, *c.exists);
        } else {
            ASSERT_FALSE(exists.has_value());
            EXPECT_EQ(exists.error().value(), c.error);
        }
    }
}

TEST(PathExists, ADirectoryThatMayNotBeSearchedIsAnError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root searches every directory";
    TempDir dir;
    const auto closed = dir.path() / "closed";
    fs::create_directory(closed);
    write_text(closed / "file", "x");
    fs::permissions(closed, fs::perms::none);
    const auto exists = path_exists(closed / "file", Links::Follow);
    // Access comes back before the assertions, because a failing ASSERT leaves the test at once
    // and an ordinary user cannot empty a directory that is closed to them.
    fs::permissions(closed, fs::perms::owner_all);
    ASSERT_FALSE(exists.has_value());
    EXPECT_EQ(exists.error(), std::errc::permission_denied);
}

TEST(CreatePrivateDirectories, MakesEveryMissingDirectoryOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    const auto present = dir.path() / "present";
    fs::create_directory(present);
    // 0750 differs from the 0700 given to new directories, so the check after each case would
    // notice if an existing directory were changed too.
    fs::permissions(present, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_text(dir.path() / "file", "x");
    struct Case {
        std::string_view name;
        mode_t umask;
        fs::path path;
        std::vector<fs::path> made;
    };
    // The trailing slash in "d/" must not count as one more component. The last case creates
    // nothing and still has to succeed, so the call can be repeated.
    const Case cases[] = {
        {"open umask", 0, present / "a" / "b", {present / "a", present / "a" / "b"}},
        // mkdir alone would give no bits at all here.
        {"closed umask", 0777, present / "c" / "d/", {present / "c", present / "c" / "d"}},
        {"already there", 0, present, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        {
            // The mask covers just the call under test. With 0777 still in force, anything created
            // afterwards would have no permissions.
            Umask mask(c.umask);
            error = create_private_directories(c.path);
        }
        EXPECT_FALSE(error) << error.message();
        for (const auto& made : c.made) EXPECT_EQ(mode_of(made), 0700u) << made;
        // What was there before keeps its mode.
        EXPECT_EQ(mode_of(present), 0750u);
    }

    // A regular file is refused both in the middle of the path and as its last component:
    // something already there is accepted only when it is a directory.
    EXPECT_EQ(create_private_directories(dir.path() / "file" / "below"), std::errc::not_a_directory);
    EXPECT_EQ(create_private_directories(dir.path() / "file"), std::errc::not_a_directory);
    EXPECT_EQ(create_private_directories(""), std::errc::no_such_file_or_directory);
}

TEST(ReadFile, ReadsEveryByteOrReportsWhyNot) {
    TempDir dir;
    std::string content(70000, '\0');
    // As 7 is odd, i * 7 runs through all 256 byte values before it repeats, so NUL, line feed and
    // bytes above 127 are all read back. 70000 bytes is also more than a 64 KiB buffer holds.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    write_text(dir.path() / "data", content);
    write_text(dir.path() / "empty", "");
    EXPECT_EQ(text_of(dir.path() / "data"), content);
    EXPECT_EQ(text_of(dir.path() / "empty"), "");

    EXPECT_EQ(read_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(read_file(dir.path()).error(), std::errc::is_a_directory);
}

TEST(TemporarySibling, NamesAFreshFileBesideThePath) {
    const fs::path target = "/state/boxes/record.json";
    const auto first = temporary_sibling(target);
    const auto second = temporary_sibling(target);
    // Staying in the same directory keeps the temporary on the target's file system in the usual
    // case; rename cannot move a file between file systems.
    EXPECT_EQ(first.parent_path(), target.parent_path());
    EXPECT_TRUE(std::regex_match(first.filename().string(), std::regex(R"(record\.json\.tmp-[0-9a-f]{16})")))
        << first;
    EXPECT_NE(first, second);
    EXPECT_EQ(temporary_sibling("bare").parent_path(), "");
}

TEST(ReplaceFile, CreatesOrReplacesTheTargetAndLeavesNothingElse) {
    TempDir dir;
    const auto target = dir.path() / "record.json";
    ASSERT_TRUE(replace_file(target, temporary_sibling(target), "first"));
    EXPECT_EQ(text_of(target), "first");

    // A reader that opened the old file keeps reading the old content: the name moves, the file
    // is not rewritten.
    const int old_reader = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(replace_file(target, temporary_sibling(target), "second, longer"));
    EXPECT_EQ(text_of(target), "second, longer");
    std::string old_text;
    ASSERT_EQ(read_all(old_reader, old_text), 0);
    ::close(old_reader);
    EXPECT_EQ(old_text, "first");

    // A left-over temporary of the same name is overwritten.
    const auto fixed = dir.path() / "record.json.tmp";
    write_text(fixed, "left over from a crash, much longer than the record");
    ASSERT_TRUE(replace_file(target, fixed, "third"));
    EXPECT_EQ(text_of(target), "third");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record.json"});
}

TEST(ReplaceFile, GivesThePermissionsAsked) {
    TempDir dir;
    Umask mask(027);
    struct Case {
        mode_t mode;
        Permissions permissions;
        mode_t expected;
    };
    // Under umask 027, FromUmask gives 0666 & ~027 = 0640. Exact has to get past the mask, which
    // would otherwise turn 0644 into 0640 and 0755 into 0750.
    for (const Case& c : {Case{0666, Permissions::FromUmask, 0640}, Case{0600, Permissions::Exact, 0600},
                          Case{0644, Permissions::Exact, 0644}, Case{0755, Permissions::Exact, 0755}}) {
        // The mode appears in decimal, so 0666 gives "file-438"; the name only has to differ from
        // case to case.
        const auto target = dir.path() / ("file-" + std::to_string(c.mode));
        ASSERT_TRUE(replace_file(target, temporary_sibling(target), "x", c.mode, c.permissions));
        EXPECT_EQ(mode_of(target), c.expected) << std::oct << c.mode;
    }
}

TEST(ReplaceFile, AFailedStepLeavesTheTargetAsItWasAndNoTemporary) {
    TempDir dir;
    const auto target = dir.path() / "record.json";
    write_text(target, "old");
    const auto blocked = dir.path() / "blocked";
    // rename cannot put a file over a directory, so this target lets the temporary be opened and
    // written and makes the last step fail.
    fs::create_directories(blocked / "not-empty");

    struct Case {
        const char* name;
        fs::path target;
        fs::path temporary;
        ReplaceStep step;
        std::errc error;
    };
    const Case cases[] = {
        {"temporary in a missing directory", target, dir.path() / "missing/record.json.tmp",
         ReplaceStep::Open, std::errc::no_such_file_or_directory},
        {"target is a directory that is not empty", blocked, dir.path() / "blocked.tmp", ReplaceStep::Rename,
         std::errc::is_a_directory},
    };
    for (const auto& c : cases) {
        const auto replaced = replace_file(c.target, c.temporary, "new");
        ASSERT_FALSE(replaced.has_value()) << c.name;
        EXPECT_EQ(replaced.error().step, c.step) << c.name;
        EXPECT_EQ(replaced.error().error, c.error) << c.name << ": " << replaced.error().error.message();
    }
    EXPECT_EQ(text_of(target), "old");
    // In the second case the temporary existed by the time the rename failed, so the missing
    // "blocked.tmp" shows that the failure path removed it.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked", "record.json"}));
}

TEST(ReplaceFile, AReplacementDroppedBeforeItsCommitRemovesItsTemporary) {
    TempDir dir;
    const auto target = dir.path() / "image";
    write_text(target, "old");
    {
        auto replacement = FileReplacement::begin(target, temporary_sibling(target));
        ASSERT_TRUE(replacement.has_value());
        ASSERT_TRUE(replacement->write("half of the new"));
        // The target and the temporary: this proves there is something to remove before the later
        // check finds it gone.
        EXPECT_EQ(names_in(dir.path()).size(), 2u);
        // Writing goes on through the new object, which now owns the temporary. Both objects are
        // destroyed at the end of the scope, and the target must still hold its old content
        // afterwards.
        auto moved = std::move(*replacement);
        ASSERT_TRUE(moved.write(" content"));
    }
    EXPECT_EQ(text_of(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"image"});

    // Written through the descriptor, then committed.
    auto replacement = FileReplacement::begin(target, temporary_sibling(target));
    ASSERT_TRUE(replacement.has_value());
    // ftruncate grows the empty temporary to 8192 bytes that read as zeros, so commit has to keep
    // content that never went through write.
    ASSERT_EQ(::ftruncate(replacement->fd(), 8192), 0);
    ASSERT_TRUE(replacement->commit());
    EXPECT_EQ(text_of(target), std::string(8192, '\0'));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"image"});
}

TEST(ReplaceFile, AWriterKilledAtAnyPointLeavesTheOldFileOrTheNewOne) {
    TempDir dir;
    const auto target = dir.path() / "record.json";
    // Two contents that differ in every byte and in length, each written in several calls.
    const std::string versions[] = {std::string(300 * 1024, 'a'), std::string(200 * 1024, 'b')};
    // The parity of i picks the content, so consecutive saves replace one version with the other.
    auto save = [&](unsigned i) {
        const auto& content = versions[i % 2];
        auto replacement = FileReplacement::begin(target, temporary_sibling(target));
        if (!replacement) return false;
        // Pieces of 64 KiB: 300 KiB takes five writes, the last of 44 KiB, and 200 KiB takes four,
        // the last of 8 KiB. A kill can therefore land between two writes of one file.
        for (std::size_t at = 0; at < content.size(); at += 64 * 1024) {
            if (!replacement->write(std::string_view(content).substr(at, 64 * 1024))) return false;
        }
        return replacement->commit().has_value();
    };
    // Looks at the target alone and not at the directory's names: a killed process runs no
    // destructors, so its temporary may stay behind. A target that cannot be read fails as well,
    // since text_of then gives an empty string.
    auto check = [&] {
        const auto text = text_of(target);
        EXPECT_TRUE(text == versions[0] || text == versions[1])
            << "torn file of " << text.size() << " bytes starting with " << text.substr(0, 8);
    };
    tavrok::test_support::kill_writer_at_random_points(save, check);
}

}  // namespace
}  // namespace base

/*
 * Exercises file replacement, temporary names and whole-file reads on real files in a temporary
 * directory. Each helper takes a context string, and the failure tests check that it leads the
 * error text, followed by the system's message. Files are read back with plain streams and stat,
 * so the helpers are not checked only by each other.
 */
#include "host/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tavrok::host {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A file that cannot be opened gives an empty string here, not a failure.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so sorting makes the comparison stable.
    std::ranges::sort(names);
    return names;
}

TEST(ReplacingWrite, WritesTheWholeContentThroughAUniqueTemporary) {
    TempDir dir;
    const auto path = dir.path() / "head.json";
    ASSERT_TRUE(replace_file(path, "first", "writing workspace metadata"));
    // Shorter than "first", so overwriting without truncation would show up as "2ndst".
    ASSERT_TRUE(replace_file(path, "2nd", "writing workspace metadata"));
    EXPECT_EQ(contents(path), "2nd");
    // Also proves that no temporary file is left beside the target.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"head.json"});

    auto failed = replace_file(dir.path() / "absent/head.json", "x", "writing workspace metadata");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "writing workspace metadata: No such file or directory (os error 2)");

    std::set<std::string> names;
    for (int i = 0; i < 100; ++i) names.insert(base::temporary_sibling(path).filename().string());
    EXPECT_EQ(names.size(), 100u);
    EXPECT_TRUE(names.begin()->starts_with("head.json.tmp-")) << *names.begin();
}

TEST(ReplacingWrite, OwnerOnlyBitsHoldWhateverTheUmask) {
    TempDir dir;
    const auto path = dir.path() / "registry.json";
    // A umask of 0077 would cut 0640 down to 0600 at creation. It applies to the whole process, so
    // it is restored before an ASSERT can leave the test.
    const mode_t previous = ::umask(0077);
    auto written = host::replace_file(path, "{}", "writing admin registry", 0640, base::Permissions::Exact);
    ::umask(previous);
    ASSERT_TRUE(written);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(WholeFileReads, ReportFailuresUnderTheCallersContext) {
    TempDir dir;
    const auto path = dir.path() / "present";
    ASSERT_TRUE(replace_file(path, "bytes", "writing"));
    EXPECT_EQ(read_text_file(path, "reading").value_or(""), "bytes");
    // The fallback is the opposite of the expected answer, so an error cannot pass as a result.
    EXPECT_EQ(path_exists(path, "checking").value_or(false), true);
    EXPECT_EQ(path_exists(dir.path() / "absent", "checking").value_or(true), false);

    auto missing = read_text_file(dir.path() / "absent", "reading BOX registry entry");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "reading BOX registry entry: No such file or directory (os error 2)");
    // Looking below a regular file is an error, not a plain "does not exist".
    auto through_a_file = path_exists(path / "below", "checking BOX registry entry");
    ASSERT_FALSE(through_a_file);
    EXPECT_EQ(through_a_file.error().text(), "checking BOX registry entry: Not a directory (os error 20)");
}

}  // namespace
}  // namespace tavrok::host

/*
 * Exercises descriptor ownership and the read, write and pipe helpers on real kernel descriptors.
 * The ownership tests keep the plain number from get() or release() and ask the kernel through
 * is_open whether it is still open, since the owner forgets it after a move, release or close. The
 * I/O helpers return an errno number, with 0 for success, so their results are compared with
 * constants directly.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.hpp"

namespace base {
namespace {

// fcntl gives -1 with EBADF when the number is not an open descriptor; errno is looked at only
// after a -1. A closed number can be handed out again by the next open, so a check for closure has
// to come before anything else is opened.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, ClosesWhatItOwnsWhenItGoes) {
    int number;
    {
        Fd fd(open_null());
        number = fd.get();
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(is_open(number));
    }
    EXPECT_FALSE(is_open(number));
}

TEST(Fd, MovesOwnershipAndClosesWhatItHeldBefore) {
    Fd first(open_null());
    Fd second(open_null());
    const int first_number = first.get();
    const int second_number = second.get();

    second = std::move(first);
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), first_number);
    EXPECT_FALSE(is_open(second_number));

    Fd third(std::move(second));
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(third.get(), first_number);
    EXPECT_TRUE(is_open(first_number));
}

TEST(Fd, ReleaseGivesUpWithoutClosingAndResetTakesANewNumber) {
    Fd fd(open_null());
    const int released = fd.release();
    EXPECT_FALSE(fd.valid());
    EXPECT_TRUE(is_open(released));

    // Opened while released is still open, so the two numbers must differ. Otherwise the check
    // that released is closed could look at a reused number.
    const int other = open_null();
    fd.reset(released);
    fd.reset(other);
    EXPECT_FALSE(is_open(released));
    EXPECT_EQ(fd.get(), other);
    fd.reset();
    EXPECT_FALSE(is_open(other));
}

TEST(Fd, CloseReportsItsOutcomeAndGivesTheNumberUp) {
    Fd fd(open_null());
    const int number = fd.get();
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd.valid());
    EXPECT_FALSE(is_open(number));
    // With no descriptor left to close, the result is an error number and not a second success.
    EXPECT_EQ(fd.close(), EBADF);
}

TEST(FdIo, WritesAndReadsBackMoreThanOneBuffer) {
    tavrok::test_support::TempDir dir;
    std::string content;
    // The NUL after each number shows that the content is handled by length and does not stop at a
    // terminator.
    for (int i = 0; content.size() < 100000; ++i) content += std::to_string(i) + '\0';
    const auto path = dir.path() / "data";
    {
        Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_EQ(write_all(out.get(), content), 0);
        ASSERT_EQ(out.close(), 0);
    }
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The text already in the string must survive: read_all appends.
    std::string read = "kept:";
    ASSERT_EQ(read_all(in.get(), read), 0);
    EXPECT_EQ(read, "kept:" + content);
}

TEST(FdIo, ReportsTheErrnoOfAFailedCall) {
    Fd read_only(open_null());
    Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    struct Case {
        const char* name;
        int fd;
        int error;
    };
    for (const Case& c : {Case{"read-only descriptor", read_only.get(), EBADF},
                          Case{"full device", full.get(), ENOSPC}, Case{"no descriptor", -1, EBADF}}) {
        EXPECT_EQ(write_all(c.fd, std::string(10, 'x')), c.error) << c.name;
    }
    EXPECT_EQ(write_all(full.get(), ""), 0) << "nothing to write is no failure";

    Fd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string sink;
    EXPECT_EQ(read_all(directory.get(), sink), EISDIR);
}

TEST(Pipe, OpensOwnedEndsWithTheFlagsAndEndsWhenTheWriterGoes) {
    Pipe ends;
    ASSERT_EQ(open_pipe(ends, O_CLOEXEC), 0);
    ASSERT_TRUE(ends.read.valid() && ends.write.valid());
    for (const Fd* end : {&ends.read, &ends.write}) EXPECT_EQ(::fcntl(end->get(), F_GETFD), FD_CLOEXEC);
    ASSERT_EQ(write_all(ends.write.get(), "through"), 0);
    // A pipe reader meets end of file only when no write end is open. Without this reset, read_all
    // would wait forever.
    ends.write.reset();
    std::string read;
    ASSERT_EQ(read_all(ends.read.get(), read), 0);
    EXPECT_EQ(read, "through");
}

TEST(Pipe, AFailedOpenReportsItsErrnoAndLeavesTheEndsAsTheyWere) {
    Pipe ends;
    ASSERT_EQ(open_pipe(ends, 0), 0);
    const int read_before = ends.read.get(), write_before = ends.write.get();
    // -1 sets all flag bits at once, which is not a valid set of pipe flags.
    EXPECT_EQ(open_pipe(ends, -1), EINVAL);
    EXPECT_EQ(ends.read.get(), read_before);
    EXPECT_EQ(ends.write.get(), write_before);
    EXPECT_TRUE(is_open(read_before) && is_open(write_before));
}

}  // namespace
}  // namespace base

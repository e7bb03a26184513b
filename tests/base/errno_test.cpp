/*
 * Checks both directions between errno numbers and std::error_code: making a code from a number or
 * from the current errno, and getting the number back out of a code.
 */
#include "base/errno.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace base {
namespace {

TEST(Errno, ErrorCodesCarryTheErrnoValue) {
    EXPECT_EQ(errno_code(ENOENT), std::errc::no_such_file_or_directory);
    EXPECT_EQ(errno_code(ENOENT).message(), "No such file or directory");
    errno = EACCES;
    EXPECT_EQ(last_errno_code(), std::errc::permission_denied);

    struct Case {
        const char* name;
        std::error_code code;
        int expected;
    };
    // A code from a category other than system or generic holds no errno number, so broken_promise
    // is expected to give 0, just like no error.
    for (const Case& c : {
             Case{"system category", std::error_code(ENOTDIR, std::system_category()), ENOTDIR},
             Case{"generic category", std::make_error_code(std::errc::file_exists), EEXIST},
             Case{"no error", std::error_code(), 0},
             Case{"other category", std::make_error_code(std::future_errc::broken_promise), 0},
         }) {
        EXPECT_EQ(errno_of(c.code), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace base

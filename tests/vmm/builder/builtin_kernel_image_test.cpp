// The built-in kernel of a program that carries the real guest images: every view of it maps the
// program's own file, so all processes of the program share the image's unwritten pages.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>

#include "images/embedded_assets.hpp"
#include "images/guest_kernel_layout.hpp"
#include "support/files.hpp"
#include "vmm/builder/builtin_kernel.hpp"

namespace vmm::builder {
namespace {

TEST(BuiltinKernelImageTest, ViewsOfTheRealImageMapTheProgramFile) {
    if (!tavrok::images::kGuestKernelBuilt) GTEST_SKIP() << "this build carries no guest kernel";
    std::uint64_t size = 0;
    const std::uint64_t first = builtin_kernel_bundle(nullptr, nullptr, &size);
    const std::uint64_t second = builtin_kernel_bundle(nullptr, nullptr, nullptr);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    const auto image = tavrok::images::builtin_kernel_image();
    ASSERT_EQ(size, image.size());

    struct stat program {};
    ASSERT_EQ(::stat("/proc/self/exe", &program), 0);
    const std::string maps = tavrok::test_support::read_file("/proc/self/maps");
    for (const std::uint64_t view : {first, second}) {
        for (const std::uint64_t address : {view, view + size - 1}) {
            const auto backing = file_backing_of(maps, address);
            ASSERT_TRUE(backing.has_value());
            EXPECT_EQ(backing->inode, program.st_ino);
            EXPECT_EQ(backing->device, static_cast<std::uint64_t>(program.st_dev));
        }
    }
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(first), image.data(), size), 0);
    ::munmap(reinterpret_cast<void*>(first), size);
    ::munmap(reinterpret_cast<void*>(second), size);
}

}  // namespace
}  // namespace vmm::builder
